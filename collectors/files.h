// The file and folder operations of one computer over its machine root, as the agent's requests use
// them: tests, folder listings as records or names, copies and moves of files and trees, deletes that
// protect system folders and drive roots, text files, version strings and owners. Paths are Windows
// paths on the computer, expanded with ExpandPathVariables first. Changes act as the calling thread's
// token, are journalled by the `files` facility and carry the files' kept facts along; results are Win32
// codes. Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "platform/fs/beneath.h"
#include "platform/machine/machine.h"
#include "platform/win32/time.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

using Services::KCoS::Operator::OFileSystemObject;

// The new content of a file being replaced (OpenFileForSafeWrite): a temporary file beside the target
// until Commit syncs it and renames it over the target, so a crash at any moment leaves the old file or the
// whole new one. Dropped without Commit, the temporary goes and the target is as it was. Used by one
// thread at a time.
class FileWriteHandle {
 public:
  FileWriteHandle() = default;
  ~FileWriteHandle();
  FileWriteHandle(FileWriteHandle&& other) noexcept;
  FileWriteHandle& operator=(FileWriteHandle&& other) noexcept;
  FileWriteHandle(const FileWriteHandle&) = delete;
  FileWriteHandle& operator=(const FileWriteHandle&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  // The open descriptor of the temporary, for writers that stream into it; the handle keeps it.
  int Descriptor() const { return fd_; }
  // All of the bytes, or the error that stopped them.
  DWORD Write(std::span<const BYTE> bytes);
  // Syncs the new content and puts it in place of the target with the old file's attributes: 0, or the
  // error with the target untouched and the temporary gone. The handle is closed either way. Once in
  // place it is 0 even when the journal then fails, the old file's facts left standing.
  // Without replace, an existing target is kept and ERROR_FILE_EXISTS answered.
  DWORD Commit(bool replace = true);
  // Drops the new content; the target is untouched.
  void Discard();

 private:
  friend DWORD OpenExpandedForSafeWrite(const machine::Machine&, const std::u16string&, FileWriteHandle&,
                                        std::u16string&);
  int fd_ = -1;
  machine::Machine computer_;
  std::u16string target_;
  std::string temporary_;  // its name in the folder
  std::filesystem::path local_;
  fs::MappedName folder_;  // the target's folder, opened beneath its drive, and the target's name there
  DWORD attributes_ = 0;
  bool named_ = false;  // the temporary has a name in the folder (else it is an unnamed file until Commit)
};

// The marker of the temporaries of OpenFileForSafeWrite: "<name>.kes<8 hex digits>.part" in the target's
// folder. A writer holds a lock on its own; one that nobody holds is what a crash left, and the next safe
// write into that folder removes it.
bool IsSafeWriteTemporary(std::u16string_view name);

// The five strings of a program's version resource.
struct FileVersionStrings {
  std::u16string company, product, description, productVersion, fileVersion;
};

// Two or three characters whose second is ":".
bool IsDriveRoot(std::u16string_view path);
// A folder marked system or read-only, or the Windows folder or its SYSTEM64, SYSTEM32 or SYSTEM.
bool IsSystemFolder(const machine::Machine& computer, std::u16string_view path);
// A pattern may hold "*" and "?" in its last name.
bool FileSystemObjectExists(const machine::Machine& computer, std::u16string_view pathOrPattern);
bool IsDirectory(const machine::Machine& computer, std::u16string_view path);
DWORD GetFileSize64(const machine::Machine& computer, std::u16string_view path, std::uint64_t& size);
// The creation time is the kept one, else the last write's.
DWORD GetFileTimes(const machine::Machine& computer, std::u16string_view path, FILETIME& lastWrite,
                   FILETIME* lastAccess = nullptr, FILETIME* creation = nullptr);
// The kept version resource, as "%u.%u.%u.%u" texts; false without one.
bool GetFileVersions(const machine::Machine& computer, std::u16string_view file, std::u16string& fileVersion,
                     std::u16string& productVersion);
// "DOMAIN\account"; false when none is kept.
bool GetFileOwner(const machine::Machine& computer, std::u16string_view path, std::u16string& owner);
// ERROR_BAD_PATHNAME for a path without a drive or share.
DWORD GetDiskFreeSpace(const machine::Machine& computer, std::u16string_view path, std::uint64_t& freeBytes);
// The strings of the program a path names (quotes and blanks around it dropped): ERROR_FILE_NOT_FOUND
// for a missing file, ERROR_RESOURCE_DATA_NOT_FOUND for one without a version resource.
DWORD ReadFileVersionStrings(const machine::Machine& computer, std::u16string_view path, FileVersionStrings& out);

// One OFileSystemObject per entry; ERROR_PATH_NOT_FOUND for a missing folder.
DWORD ListFolderObjects(const machine::Machine& computer, std::u16string_view folder,
                        CoreObjects::ODataObjectList& list);
// As ListFolderObjects, of a folder expanded already: a name in its path, like "%APPDATA%", is the
// folder's own and is not expanded again.
DWORD ListExpandedFolderObjects(const machine::Machine& computer, const std::u16string& folder,
                                CoreObjects::ODataObjectList& list);
// The entry names matching the pattern ("*.*" when empty), in name order.
DWORD ListFolderEntries(const machine::Machine& computer, std::u16string_view folder,
                        std::vector<std::u16string>& names, std::u16string_view pattern = {});
int CountFiles(const machine::Machine& computer, std::u16string_view folder, bool recursive,
               std::u16string_view pattern = {});

// A file copied, moved or renamed, or a folder handed to CopyFolder. ERROR_FILE_EXISTS when the
// destination exists and overwrite is off; ERROR_PATH_NOT_FOUND when its folder is missing and
// createFolder is off. Moving a file onto its own path does nothing; copying it onto itself, however the
// destination is written, is ERROR_SHARING_VIOLATION and leaves it as it was.
DWORD CopyFileSystemObject(const machine::Machine& computer, std::u16string_view source,
                           std::u16string_view destination, bool overwrite, bool createFolder, bool move,
                           std::u16string* expandedDestination = nullptr);
// A folder's files (and with recursive its sub-folders) copied or moved. A file that exists at the
// destination without overwrite is skipped as no error; a move that skipped any keeps them and its
// source folder, and one whose source gained an entry after it was listed keeps that and answers
// ERROR_DIR_NOT_EMPTY; a move onto the folder itself, however written, does nothing. continueOnError goes on
// past failures and reports them in hadErrors, counting the files that failed in failures.
DWORD CopyFolder(const machine::Machine& computer, std::u16string_view source, std::u16string_view destination,
                 bool overwrite, bool move, bool recursive, std::u16string* expandedDestination = nullptr,
                 bool continueOnError = false, bool* hadErrors = nullptr, DWORD* failures = nullptr);
// A folder with the folders above it that are missing; ERROR_ALREADY_EXISTS when it exists.
DWORD CreateDirectoryPath(const machine::Machine& computer, std::u16string_view path);
// One file as DeleteFile deletes it: a read-only file is refused with ERROR_ACCESS_DENIED.
DWORD DeleteOneFile(const machine::Machine& computer, std::u16string_view path);
// Every match: folders with their trees (drive roots refused), files even when read-only. The code of
// the last failure.
DWORD DeleteFileSystemObjects(const machine::Machine& computer, std::u16string_view pathOrPattern);
// ERROR_CURRENT_DIRECTORY for a drive root, and for a system folder unless allowed.
DWORD DeleteFolders(const machine::Machine& computer, std::u16string_view pathOrPattern, bool onlyEmpty,
                    bool allowSystem);
DWORD DeleteFolderTree(const machine::Machine& computer, std::u16string_view folder, bool removeItself,
                       bool recurse, bool continueOnError, bool allowSystem);

// encoding 1: narrow text (the ANSI code page); else UTF-16LE after FF FE. ERROR_FILE_EXISTS when the
// file exists and overwrite is off.
DWORD WriteTextFile(const machine::Machine& computer, std::u16string_view path, std::u16string_view text,
                    int encoding, bool overwrite);
DWORD ReadAnsiTextFile(const machine::Machine& computer, std::u16string_view path, std::u16string& text);
// By the file's first bytes: FF FE UTF-16LE, FE FF UTF-16BE (their lines joined by "\n"), EF BB BF
// refused with ERROR_INVALID_DATA, anything else narrow text kept as it is.
DWORD ReadTextFile(const machine::Machine& computer, std::u16string_view path, std::u16string& text);
DWORD DecodeTextFile(std::span<const BYTE> bytes, std::u16string& text);

// Replaces a file safely: the new content goes to a temporary file in the target's folder (its Windows
// path in tmpName), which FileWriteHandle::Commit syncs and renames over the target; the old file stays
// in place until then. The target's folder must exist; a folder at the path is ERROR_ACCESS_DENIED.
// Temporaries a crash left in that folder are removed.
DWORD OpenFileForSafeWrite(const machine::Machine& computer, std::u16string_view path, FileWriteHandle& handle,
                           std::u16string& tmpName);
// The same for a path whose variables are expanded already: a value holding "%" is not expanded again, so
// the file opened is the one the caller checked.
DWORD OpenExpandedForSafeWrite(const machine::Machine& computer, const std::u16string& target, FileWriteHandle& handle,
                               std::u16string& tmpName);
// The whole file written as OpenFileForSafeWrite does: the old content or the new one, never a part.
// Without replace an existing file is kept (ERROR_FILE_EXISTS).
DWORD WriteFileSafely(const machine::Machine& computer, std::u16string_view path, std::span<const BYTE> bytes,
                      bool replace = true);
// The same write for a file outside the computer's journalled files (a user's own, written as that user):
// a local path, the old content or the new one after a crash, no facts kept.
DWORD ReplaceFileContent(const std::filesystem::path& file, std::span<const BYTE> bytes);
// 0 when a file can be made at the path, found by making and removing a temporary beside it; an existing
// file there is never touched. A missing folder is created with its parents.
DWORD CanCreateFile(const machine::Machine& computer, std::u16string_view path);
// A file opened for reading; the caller closes fd. ERROR_ACCESS_DENIED for a folder.
DWORD OpenFileForRead(const machine::Machine& computer, std::u16string_view path, int& fd);
// SetFileTime: each time given is set (the creation time is the kept one).
DWORD SetFileTimes(const machine::Machine& computer, std::u16string_view path, const FILETIME* creation,
                   const FILETIME* lastAccess, const FILETIME* lastWrite);
// Whether a file of that size and last write (a FILETIME as 64 bits) may be received at the path:
// ERROR_FILE_EXISTS when something is there and either replacing is off or it is the same file (size and
// last write); ERROR_DISK_FULL when its drive has no more room than the size; else CanCreateFile's answer.
// Nothing is left changed but a folder CanCreateFile made.
DWORD CheckFileReceivable(const machine::Machine& computer, std::u16string_view path, bool replaceDifferent,
                          std::uint64_t size, std::uint64_t lastWrite);
// The times a received file is given.
struct ReceivedFileTimes {
  FILETIME created{}, accessed{}, written{};
};
// A file received safely (OpenFileForSafeWrite): its bytes written by `fill` into the descriptor it gets
// (fill's Win32 code), the times set when given, then put in place. On any failure, and after a crash at
// any point, the previous file is there as it was. When the file cannot be made, fill is not called and
// the open's code is answered.
DWORD ReceiveFileSafely(const machine::Machine& computer, std::u16string_view path, const ReceivedFileTimes* times,
                        const std::function<DWORD(int fd)>& fill);
// A name without a folder becomes the full path SearchPath finds for it; anything else stays.
void ResolveExecutablePath(const machine::Machine& computer, std::u16string& program);
// %WINDIR%, else %SystemRoot%; false when neither names a folder.
bool GetWindowsFolder(const machine::Machine& computer, std::u16string& path);

// ERROR_INVALID_PARAMETER for an empty name; a name without "\" has an empty folder.
DWORD SplitFullPath(std::u16string_view name, std::u16string& folder, std::u16string& file);
void RemoveTrailingBackslashes(std::u16string& path);

}  // namespace kes::collectors
