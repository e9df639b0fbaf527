// Operations on a path that fromWindowsPath mapped, done beneath its drive's folder as openMappedPath
// opens: the folder holding the last name is opened from the drive with no step allowed to leave it, and
// the operation acts on that name inside the open folder. A link swapped in after the path was mapped
// cannot take an operation off the drive. Results are Win32 codes: ERROR_BAD_PATHNAME for a step that would
// leave the drive (or a path on no drive), else the call's errno as a Win32 code. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/winpath.h"

namespace kes::fs {

// An open folder (a path-only descriptor, closed with the object) and one name in it.
class MappedName {
 public:
  MappedName() = default;
  ~MappedName();
  MappedName(MappedName&& other) noexcept;
  MappedName& operator=(MappedName&& other) noexcept;
  MappedName(const MappedName&) = delete;
  MappedName& operator=(const MappedName&) = delete;

  int folder() const { return folder_; }
  const std::string& name() const { return name_; }

 private:
  friend DWORD openMappedName(const std::filesystem::path& mapped, MappedName& out);
  friend DWORD openHostName(const std::filesystem::path& path, MappedName& out);
  int folder_ = -1;
  std::string name_;
};

// The folder holding the path's last name, opened beneath the drive. The drive's own folder has none
// there (ERROR_BAD_PATHNAME).
DWORD openMappedName(const std::filesystem::path& mapped, MappedName& out);
// The same for a path of this host that may lie on a drive: beneath it when it does, else the folder as
// its path names it ("." for a bare name). ERROR_PATH_NOT_FOUND for a missing folder.
DWORD openHostName(const std::filesystem::path& path, MappedName& out);

// stat(2) of the path, or with LastLink::Name of a last name that is a link, the link itself.
DWORD statMappedPath(const std::filesystem::path& mapped, struct stat& out, LastLink last = LastLink::Follow);
// mkdir(2): ERROR_ALREADY_EXISTS for anything already there, ERROR_PATH_NOT_FOUND for a missing parent.
DWORD makeMappedFolder(const std::filesystem::path& mapped, unsigned mode = 0755);
// The folder and the folders above it that are missing, made one by one beneath the drive.
DWORD makeMappedFolders(const std::filesystem::path& mapped, unsigned mode = 0755);
// unlink(2), or rmdir(2) for a folder; a link is removed itself, never what it leads to.
DWORD removeMappedPath(const std::filesystem::path& mapped, bool folder);
// rename(2); without replace an existing target is kept and ERROR_ALREADY_EXISTS answered; between file
// systems ERROR_NOT_SAME_DEVICE.
DWORD renameMappedPath(const std::filesystem::path& from, const std::filesystem::path& to, bool replace = true);
// One entry of a folder as the folder holds it: a link is neither a folder nor followed.
struct MappedEntry {
  std::string name;
  bool directory = false;
  bool link = false;
};
// The entries a folder holds, without "." and "..", in no order. ERROR_PATH_NOT_FOUND for a path that is
// no folder.
DWORD listMappedFolder(const std::filesystem::path& mapped, std::vector<MappedEntry>& entries);
// Every entry below a folder, each folder's entries before any of its subfolders', with its status as its folder
// holds it: a link is neither followed nor walked into, and each folder is opened from the one above it, the first as
// statHostPath finds it. A few descriptors at a time, however deep the tree. An entry that cannot be looked at is
// left out. ERROR_FILENAME_EXCED_RANGE for a tree whose folders go more than 256 below the first,
// ERROR_TOO_MANY_OPEN_FILES when a folder cannot be opened for want of descriptors, ERROR_PATH_NOT_FOUND when a
// folder the walk came down from was moved away meanwhile: the walk would not have seen the whole tree.
DWORD walkHostFolder(const std::filesystem::path& folder, const std::function<void(const struct stat&)>& visit);
// Removes what a folder (no link) holds, walked as walkHostFolder walks: every entry but a folder, a link as a
// link, and with recursive every folder below, emptied first. Each entry is removed through the folder holding
// it, so a folder swapped for a link meanwhile is never gone into. Goes on past a failure and answers the first;
// what went meanwhile counts as removed. ERROR_PATH_NOT_FOUND when there is no such folder.
DWORD emptyHostFolder(const std::filesystem::path& folder, bool recursive);
// For tests of the window between listing a folder and going into the folders it holds: the observer sees
// each folder emptyHostFolder has listed and emptied of all but its folders, open, on the calling thread.
// nullptr for none, as in every program.
using EmptyingObserver = void (*)(int folder);
void observeEmptying(EmptyingObserver observer);
// What an open descriptor has left to read, up to a limit: ERROR_FILE_TOO_LARGE beyond it (and nothing
// kept), ERROR_READ_FAULT when a read fails.
DWORD readDescriptor(int fd, std::string& out, std::size_t limit);
// The same for a path of this host that may lie on a drive: beneath it when it does, by its names when it
// does not (a program's own folder, a relative path).
DWORD statHostPath(const std::filesystem::path& path, struct stat& out, LastLink last = LastLink::Follow);
DWORD makeHostFolders(const std::filesystem::path& path, unsigned mode = 0755);
DWORD removeHostPath(const std::filesystem::path& path, bool folder);
DWORD listHostFolder(const std::filesystem::path& path, std::vector<MappedEntry>& entries);
// A file's whole content; ERROR_ACCESS_DENIED for a folder, ERROR_FILE_TOO_LARGE beyond the limit. A path
// on no drive is opened as it is (openHostPath).
DWORD readMappedFile(const std::filesystem::path& mapped, std::string& out, std::size_t limit = std::string().max_size());
// A regular file's content into a new or emptied file (with the source's permission bits when made);
// without replace an existing target is kept and ERROR_FILE_EXISTS answered.
DWORD copyMappedFile(const std::filesystem::path& from, const std::filesystem::path& to, bool replace = true);

// A file's new content, written beside it in its folder (opened as openHostName opens it), synced and put in
// its place whole, so a reader or a crash finds the old file or the new one, never a part. Not thread-safe.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement() { discard(); }
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // ERROR_ACCESS_DENIED for a folder in the target's place, ERROR_PATH_NOT_FOUND for a missing folder. The
  // new file takes `mode`, or with keepMode the old file's permission bits where it is a file.
  DWORD open(const std::filesystem::path& target, unsigned mode = 0644, bool keepMode = true);
  // The first failure stays the answer of every later call.
  DWORD write(std::string_view bytes);
  // Who makes the file and its name last: commit, or a caller that puts many files in place and syncs
  // each file before its name is given and each folder once after all are.
  enum class Sync { Now, ByCaller };
  // Synced (unless by the caller), and renamed over the target; without replace an existing target is kept
  // (ERROR_FILE_EXISTS).
  // placeFailure, when set, answers a failure to put the file in place instead of its errno.
  DWORD commit(bool replace = true, DWORD placeFailure = ERROR_SUCCESS, Sync sync = Sync::Now);
  void discard();
  int descriptor() const { return fd_; }
  // Whether the target's name held a link when opened: a commit replaces the link, never what it leads to.
  bool replacesLink() const { return replacesLink_; }

 private:
  MappedName at_;
  std::string temporary_;
  int fd_ = -1;
  bool replacesLink_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

// An SQLite database file named for SQLite through the folder that holds it: the folder is opened as
// openHostName opens it (beneath the drive when on one) and held while any object names it, one descriptor
// per folder and process, so every connection to the file names it alike. A link swapped in after the path
// was checked cannot move the database, nor its journal, -wal and -shm files, which lie beside it in that
// folder; the file itself is opened only when no link. Thread-safe.
class SqliteFile {
 public:
  SqliteFile() = default;
  ~SqliteFile() { close(); }
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  // Errors as openHostName's.
  DWORD open(const std::filesystem::path& file);
  void close();
  // For sqlite3_open_v2 with SQLITE_OPEN_URI: the file through the folder's descriptor, and the VFS that
  // takes that name as it is.
  const std::string& uri() const { return uri_; }
  // The file's status as its folder holds it, a link not followed.
  DWORD status(struct stat& out) const;

 private:
  int folder_ = -1;
  std::string name_, uri_;
};

// The whole content of a file, replaced as FileReplacement replaces it.
DWORD replaceHostFile(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644,
                      bool keepMode = true);

}  // namespace kes::fs
