#include "collectors/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <optional>
#include <system_error>
#include <utility>

#include "collectors/launch.h"
#include "collectors/paths.h"
#include "platform/fs/beneath.h"
#include "platform/fs/fileid.h"
#include "platform/files/files.h"
#include "platform/fs/winpath.h"
#include "platform/text/utf.h"
#include "platform/volumes/volumes.h"
#include "platform/win32/errors.h"

namespace kes::collectors {
namespace {

namespace stdfs = std::filesystem;
using machine::Arg;
using machine::Transaction;

constexpr DWORD kResourceDataNotFound = 1812;
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// Only a path on one of the computer's drives or shares: a relative one would name the host's own
// working folder.
DWORD Local(const machine::Machine& computer, std::u16string_view windowsPath, stdfs::path& out,
            fs::LastLink last = fs::LastLink::Follow) {
  const fs::PathResult mapped = fs::fromWindowsPath(windowsPath, computer.name(), last);
  if (!mapped) return mapped.error;
  if (!mapped.path.is_absolute()) return ERROR_BAD_PATHNAME;
  out = mapped.path;
  return 0;
}

// The path as the computer's drive holds it: "." and "..", doubled separators and a drive's share
// resolved, so that a check on it holds however the path is written (a link keeps its own name). The
// text itself when it maps nowhere.
std::u16string Resolved(const machine::Machine& computer, std::u16string_view windowsPath) {
  stdfs::path local;
  if (Local(computer, windowsPath, local) != 0) return std::u16string(windowsPath);
  fs::WindowsPathResult back = fs::toWindowsPath(local, computer.name());
  return back ? std::move(back.path) : std::u16string(windowsPath);
}

// A mapped path as the drive really holds it, the links on the way resolved (the last name's own too with
// LastLink::Follow): the key of kept facts, which no other spelling of the path, through a link to a folder
// either, may miss. The text when it maps nowhere.
std::u16string RealPath(const machine::Machine& computer, const stdfs::path& local, std::u16string_view text,
                        fs::LastLink last) {
  std::error_code ec;
  const stdfs::path real = last == fs::LastLink::Follow ? stdfs::canonical(local, ec)
                                                        : stdfs::canonical(local.parent_path(), ec) / local.filename();
  fs::WindowsPathResult back = fs::toWindowsPath(ec ? local : real, computer.name());
  if (!back && !ec) back = fs::toWindowsPath(local, computer.name());
  return back ? std::move(back.path) : std::u16string(text);
}

// Whether two keys of kept facts are one.
bool SameKey(std::u16string_view a, std::u16string_view b) {
  return text::equalsNoCase(files::canonicalFilePath(a), files::canonicalFilePath(b));
}

// The keys an entry's kept facts may stand under: its path as the drive holds it (the key they are kept
// under), then the one given when spelled otherwise ("." or "..", a link to a folder on the way).
std::vector<std::u16string> FactKeys(const machine::Machine& computer, const stdfs::path& local,
                                     std::u16string_view text, fs::LastLink last) {
  std::vector<std::u16string> keys{RealPath(computer, local, text, last)};
  if (!SameKey(keys.front(), text)) keys.emplace_back(text);
  return keys;
}

// Whether two paths lead to one file (links followed); false when either leads nowhere.
bool SameFile(const machine::Machine& computer, std::u16string_view a, std::u16string_view b) {
  stdfs::path first, second;
  if (Local(computer, a, first) || Local(computer, b, second)) return false;
  const std::optional<fs::FileIdentity> identity = fs::fileIdentity(first);
  return identity && identity == fs::fileIdentity(second);
}

// Whether two paths name one entry: a link and what it leads to are two.
bool SameEntry(const machine::Machine& computer, std::u16string_view a, std::u16string_view b) {
  stdfs::path first, second;
  struct stat one {}, other {};
  return Local(computer, a, first, fs::LastLink::Name) == 0 && Local(computer, b, second, fs::LastLink::Name) == 0 &&
         fs::statMappedPath(first, one, fs::LastLink::Name) == 0 &&
         fs::statMappedPath(second, other, fs::LastLink::Name) == 0 && one.st_dev == other.st_dev &&
         one.st_ino == other.st_ino;
}

// A drive's root however it is named: "C:", "C:\Windows\..", "\\PC01\C$" or a link that leads there.
bool NamesDriveRoot(const machine::Machine& computer, std::u16string_view path) {
  if (IsDriveRoot(path)) return true;
  // Resolved, the path starts with its drive: "C:\" or "\\HOST\C$\".
  const std::u16string resolved = Resolved(computer, path);
  std::size_t end = 3;
  if (resolved.starts_with(u"\\\\")) {
    const std::size_t host = resolved.find(u'\\', 2);
    end = host == std::u16string::npos ? host : resolved.find(u'\\', host + 1);
    if (end != std::u16string::npos) ++end;
  } else if (!IsDriveRoot(resolved.substr(0, 3))) {
    return false;
  }
  return end != std::u16string::npos && SameFile(computer, path, resolved.substr(0, end));
}

// "*" and "?" against a name, without case; "*.*" matches every name, as on Windows.
bool Matches(std::u16string_view pattern, std::u16string_view name) {
  if (pattern == u"*.*") return true;
  const std::u16string p = text::toUpper(pattern), n = text::toUpper(name);
  std::size_t pi = 0, ni = 0, star = std::u16string::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::u16string::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

bool HasWildcard(std::u16string_view name) { return name.find_first_of(u"*?") != std::u16string_view::npos; }

// A folder's path and one name in it; ERROR_INVALID_NAME for anything but one name.
DWORD Join(std::u16string_view folder, std::u16string_view name, std::u16string& out) {
  out.clear();
  if (!fs::isFileName(name)) return ERROR_INVALID_NAME;
  out = folder;
  if (!out.ends_with(u'\\')) out += u'\\';
  out += name;
  return 0;
}

// One entry of a folder, told apart as the folder holds it: a link is neither a folder nor descended into.
struct Entry {
  std::u16string name;
  std::u16string path;  // the folder's Windows path joined with the name
  bool directory = false;
  bool link = false;
};

// The entries of an existing folder matching a pattern, in name order. A name that Join refuses is left
// out: every listing and walk goes through here, and such a name joined to the folder's path would name
// another file.
DWORD Enumerate(const machine::Machine& computer, std::u16string_view folder, std::u16string_view pattern,
                std::vector<Entry>& entries) {
  entries.clear();
  stdfs::path local;
  if (const DWORD rc = Local(computer, folder, local)) return rc;
  std::vector<fs::MappedEntry> listed;
  if (const DWORD rc = fs::listMappedFolder(local, listed)) return rc;
  for (fs::MappedEntry& found : listed) {
    Entry entry;
    entry.name = text::toUtf16(found.name);
    if (!Matches(pattern.empty() ? u"*.*" : pattern, entry.name) || Join(folder, entry.name, entry.path)) continue;
    entry.link = found.link;
    entry.directory = found.directory;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return text::compareNoCase(a.name, b.name) < 0; });
  return 0;
}

// Every path a pattern matches; the pattern itself when none does, so that its error is reported.
std::vector<std::u16string> MatchPaths(const machine::Machine& computer, const std::u16string& pattern) {
  std::u16string folder, name;
  if (SplitFullPath(pattern, folder, name) == 0 && HasWildcard(name) && !folder.empty()) {
    std::vector<Entry> entries;
    if (Enumerate(computer, folder, name, entries) == 0 && !entries.empty()) {
      std::vector<std::u16string> out;
      for (Entry& entry : entries) out.push_back(std::move(entry.path));
      return out;
    }
  }
  return {pattern};
}

DWORD Change(const machine::Machine& computer, std::string_view op, std::u16string_view key,
             std::vector<Arg> args, const machine::Machine::Body& body) {
  return computer.write(files::filesFacility(), op, files::canonicalFilePath(key), args, body);
}

DWORD KeptFacts(const machine::Machine& computer, std::u16string_view path, files::FileFacts& facts) {
  bool found = false;
  if (const DWORD rc = files::readFileFacts(computer, path, facts, found)) return rc;
  return found ? 0 : ERROR_FILE_NOT_FOUND;
}

// The kept facts of a path by the key they are kept under, else by the spelling given, which older facts
// may still stand under.
DWORD KeptFactsOf(const machine::Machine& computer, std::u16string_view path, fs::LastLink last,
                  files::FileFacts& facts) {
  stdfs::path local;
  if (Local(computer, path, local, last) != 0) return KeptFacts(computer, path, facts);
  for (const std::u16string& key : FactKeys(computer, local, path, last))
    if (const DWORD rc = KeptFacts(computer, key, facts); rc != ERROR_FILE_NOT_FOUND) return rc;
  return ERROR_FILE_NOT_FOUND;
}

std::int64_t UnixSeconds(std::uint64_t fileTime) {
  return static_cast<std::int64_t>(fileTime / 10000000ULL) - static_cast<std::int64_t>(kUnixEpochAsFileTime / 10000000ULL);
}

// Removes one file or empty folder and its facts, inside one journalled change; a file marked read-only
// stays when keepReadOnly. A link is removed itself, wherever it leads.
DWORD RemoveEntry(const machine::Machine& computer, std::u16string_view path, bool folder, bool keepReadOnly = false) {
  stdfs::path local;
  if (const DWORD rc = Local(computer, path, local, fs::LastLink::Name)) return rc;
  const std::vector<std::u16string> keys = FactKeys(computer, local, path, fs::LastLink::Name);
  return Change(computer, folder ? "rmdir" : "delete", path, {{u"path", std::u16string(path)}},
                [&](Transaction& tx) -> DWORD {
                  if (keepReadOnly)
                    for (const std::u16string& name : keys) {
                      files::FileFacts facts;
                      bool found = false;
                      if (const DWORD rc = files::readFileFacts(tx, name, facts, found)) return rc;
                      if (found && (facts.attributes & files::FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
                    }
                  struct stat st {};
                  const DWORD found = fs::statMappedPath(local, st, fs::LastLink::Name);
                  if (found == ERROR_FILE_NOT_FOUND || found == ERROR_PATH_NOT_FOUND)
                    return folder ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
                  if (found) return found;
                  const bool link = S_ISLNK(st.st_mode);
                  if (!link && folder != S_ISDIR(st.st_mode)) return folder ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED;
                  const DWORD removed = fs::removeMappedPath(local, folder && !link);
                  if (removed == ERROR_ALREADY_EXISTS) return ERROR_DIR_NOT_EMPTY;
                  if (removed) return removed;
                  for (const std::u16string& name : keys)
                    if (const DWORD rc = files::removeFileFacts(tx, name)) return rc;
                  return 0;
                });
}

bool IsLink(const machine::Machine& computer, std::u16string_view path) {
  stdfs::path local;
  struct stat st {};
  return Local(computer, path, local, fs::LastLink::Name) == 0 &&
         fs::statMappedPath(local, st, fs::LastLink::Name) == 0 && S_ISLNK(st.st_mode);
}

// Deletes a file, dropping its read-only mark first when asked to.
DWORD DeleteFileEntry(const machine::Machine& computer, std::u16string_view path, bool clearReadOnly) {
  return RemoveEntry(computer, path, false, !clearReadOnly);
}

// Copies a file, or moves it (across drives by copy and delete), with its facts. Without overwrite a file
// at the destination stays, however late it came (ERROR_FILE_EXISTS).
DWORD TransferFile(const machine::Machine& computer, const std::u16string& source, const std::u16string& destination,
                   bool overwrite, bool move) {
  stdfs::path from, to;
  if (const DWORD rc = Local(computer, source, from)) return rc;
  if (const DWORD rc = Local(computer, destination, to)) return rc;
  // The facts go by the paths as the drive holds them, which "." or ".." in the ones given would miss.
  const std::u16string sourceKey = RealPath(computer, from, source, fs::LastLink::Name);
  const std::u16string destinationKey = RealPath(computer, to, destination, fs::LastLink::Name);
  return Change(
      computer, move ? "move" : "copy", source, {{u"source", source}, {u"destination", destination}},
      [&](Transaction& tx) -> DWORD {
        struct stat original {}, st {};
        const DWORD read = fs::statMappedPath(from, original);
        if (read == ERROR_BAD_PATHNAME) return read;
        if (read || !S_ISREG(original.st_mode)) return ERROR_FILE_NOT_FOUND;
        const DWORD there = fs::statMappedPath(to, st);
        if (there == ERROR_BAD_PATHNAME) return there;
        if (!overwrite && there == 0) return ERROR_FILE_EXISTS;
        if (there == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        // The same file under another name: opening the copy would empty what it is copied from.
        const bool itself = there == 0 && original.st_dev == st.st_dev && original.st_ino == st.st_ino;
        if (move) {
          DWORD rc = fs::renameMappedPath(from, to, overwrite);
          if (rc == ERROR_NOT_SAME_DEVICE && itself) return ERROR_SHARING_VIOLATION;
          if (rc == ERROR_NOT_SAME_DEVICE) {
            rc = fs::copyMappedFile(from, to, overwrite);
            if (rc == 0) rc = fs::removeMappedPath(from, false);
          }
          if (rc == ERROR_ALREADY_EXISTS) return ERROR_FILE_EXISTS;
          if (rc) return rc;
          return files::copyFileFacts(tx, sourceKey, destinationKey, true);
        }
        if (itself) return ERROR_SHARING_VIOLATION;
        if (const DWORD rc = fs::copyMappedFile(from, to, overwrite)) return rc;
        if (const DWORD rc = files::copyFileFacts(tx, sourceKey, destinationKey, false)) return rc;
        // A copy is a new file: it takes its creation time from the file system.
        files::FileFacts facts;
        bool found = false;
        if (const DWORD rc = files::readFileFacts(tx, destinationKey, facts, found)) return rc;
        if (!found) return 0;
        facts.created = 0;
        return files::writeFileFacts(tx, destinationKey, facts);
      });
}

FILETIME ToFileTime(const struct timespec& time) {
  const std::int64_t ticks = static_cast<std::int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100 +
                             win32::kFileTimeUnixEpoch;
  const ULONGLONG value = ticks < 0 ? 0 : static_cast<ULONGLONG>(ticks);
  return {static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

DWORD MakeFolders(const machine::Machine& computer, const std::u16string& folder) {
  stdfs::path local;
  if (const DWORD rc = Local(computer, folder, local)) return rc;
  struct stat st {};
  if (fs::statMappedPath(local, st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return Change(computer, "mkdir", folder, {{u"path", folder}},
                [&](Transaction&) -> DWORD { return fs::makeMappedFolders(local); });
}

bool SameText(std::u16string_view a, std::u16string_view b) { return text::equalsNoCase(a, b); }

// A file of the drive opened for reading beneath it: ERROR_ACCESS_DENIED for a folder, and a missing file
// told from a missing folder.
DWORD OpenLocalForRead(const stdfs::path& local, int& fd) {
  fd = -1;
  int opened = -1;
  const DWORD rc = fs::openMappedPath(local, O_RDONLY, 0, opened);
  if (rc == ERROR_FILE_NOT_FOUND) {
    struct stat parent {};
    const bool folder = fs::statMappedPath(local.parent_path(), parent) == 0 && S_ISDIR(parent.st_mode);
    return folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  if (rc) return rc;
  struct stat st {};
  if (::fstat(opened, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(opened);
    return ERROR_ACCESS_DENIED;
  }
  fd = opened;
  return 0;
}

DWORD ReadBytes(const machine::Machine& computer, std::u16string_view path, std::vector<BYTE>& bytes) {
  bytes.clear();
  stdfs::path local;
  if (const DWORD rc = Local(computer, path, local)) return rc;
  int fd = -1;
  if (const DWORD rc = OpenLocalForRead(local, fd)) return rc;
  DWORD rc = 0;
  BYTE chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = ERROR_READ_FAULT;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return rc;
}

std::u16string FromUtf16(std::span<const BYTE> bytes, bool bigEndian) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(bigEndian ? static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1])
                            : static_cast<char16_t>(bytes[i + 1] << 8 | bytes[i]));
  return out;
}

// The lines of a text (CR, LF or CR LF ending each) joined by "\n"; a final line end adds no line.
std::u16string JoinLines(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c != u'\r' && c != u'\n') {
      out.push_back(c);
      continue;
    }
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    if (i + 1 < text.size()) out.push_back(u'\n');
  }
  return out;
}

}  // namespace

bool IsDriveRoot(std::u16string_view path) { return (path.size() == 2 || path.size() == 3) && path[1] == u':'; }

namespace {

using FileId = std::pair<dev_t, ino_t>;

constexpr std::u16string_view kSystemFolders[] = {u"", u"\\SYSTEM64", u"\\SYSTEM32", u"\\SYSTEM"};

// The Windows folder and the system folders in it, as the files they are now.
std::vector<FileId> SystemFolderFiles(const machine::Machine& computer, const std::u16string& windows) {
  std::vector<FileId> files;
  for (const std::u16string_view below : kSystemFolders) {
    stdfs::path local;
    struct stat st {};
    if (Local(computer, windows + std::u16string(below), local) == 0 && fs::statMappedPath(local, st) == 0)
      files.emplace_back(st.st_dev, st.st_ino);
  }
  return files;
}

// Whether a folder is a system one: one of `systemFiles`, or marked system or read-only in its kept facts,
// looked up as written and by the folder it leads to, so that "C:\Windows\." or a link to a folder is that
// folder too.
bool SystemFolder(const machine::Machine& computer, std::u16string_view path, const std::vector<FileId>& systemFiles) {
  stdfs::path local;
  struct stat st {};
  if (Local(computer, path, local) || fs::statMappedPath(local, st) || !S_ISDIR(st.st_mode)) return false;
  if (std::find(systemFiles.begin(), systemFiles.end(), FileId(st.st_dev, st.st_ino)) != systemFiles.end())
    return true;
  for (const std::u16string& name : {std::u16string(path), RealPath(computer, local, path, fs::LastLink::Follow)}) {
    files::FileFacts facts;
    if (KeptFacts(computer, name, facts) == 0 &&
        (facts.attributes & (files::FILE_ATTRIBUTE_SYSTEM | files::FILE_ATTRIBUTE_READONLY)))
      return true;
  }
  return false;
}

// The checks below on a path expanded already: a name in it like "%OS%" is that name, never expanded again
// into another's.
bool SystemFolderAt(const machine::Machine& computer, std::u16string path) {
  if (path.ends_with(u'\\')) path.pop_back();
  std::u16string windows;
  if (!GetWindowsFolder(computer, windows)) return SystemFolder(computer, path, {});
  for (const std::u16string_view below : kSystemFolders)
    if (SameText(path, windows + std::u16string(below))) return true;
  return SystemFolder(computer, path, SystemFolderFiles(computer, windows));
}

bool ExistsAt(const machine::Machine& computer, std::u16string_view pathOrPattern) {
  std::u16string folder, name;
  if (SplitFullPath(pathOrPattern, folder, name) == 0 && HasWildcard(name)) {
    std::vector<Entry> entries;
    return Enumerate(computer, folder, name, entries) == 0 && !entries.empty();
  }
  stdfs::path local;
  struct stat st {};
  return Local(computer, pathOrPattern, local) == 0 && fs::statMappedPath(local, st) == 0;
}

bool DirectoryAt(const machine::Machine& computer, std::u16string_view path) {
  stdfs::path local;
  struct stat st {};
  return Local(computer, path, local) == 0 && fs::statMappedPath(local, st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool IsSystemFolder(const machine::Machine& computer, std::u16string_view path) {
  return SystemFolderAt(computer, ExpandPathVariables(computer, path));
}

bool FileSystemObjectExists(const machine::Machine& computer, std::u16string_view pathOrPattern) {
  return ExistsAt(computer, ExpandPathVariables(computer, pathOrPattern));
}

bool IsDirectory(const machine::Machine& computer, std::u16string_view path) {
  return DirectoryAt(computer, ExpandPathVariables(computer, path));
}

namespace {

// The size, times and free room of a path already expanded.
DWORD SizeAt(const machine::Machine& computer, std::u16string_view expanded, std::uint64_t& size) {
  size = 0;
  stdfs::path local;
  if (const DWORD rc = Local(computer, expanded, local)) return rc;
  struct stat st {};
  if (const DWORD rc = fs::statMappedPath(local, st)) return rc;
  if (S_ISDIR(st.st_mode)) return win32::errnoToWin32(EISDIR);
  if (!S_ISREG(st.st_mode)) return win32::errnoToWin32(ENOTSUP);
  size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

DWORD TimesAt(const machine::Machine& computer, const std::u16string& expanded, FILETIME& lastWrite,
              FILETIME* lastAccess, FILETIME* creation) {
  lastWrite = {};
  if (lastAccess) *lastAccess = {};
  if (creation) *creation = {};
  stdfs::path local;
  if (const DWORD rc = Local(computer, expanded, local)) return rc;
  struct stat st {};
  if (const DWORD rc = fs::statMappedPath(local, st)) {
    struct stat parent {};
    if (rc == ERROR_FILE_NOT_FOUND && !(fs::statMappedPath(local.parent_path(), parent) == 0 && S_ISDIR(parent.st_mode)))
      return ERROR_PATH_NOT_FOUND;
    return rc;
  }
  lastWrite = ToFileTime(st.st_mtim);
  if (lastAccess) *lastAccess = ToFileTime(st.st_atim);
  if (creation) {
    files::FileFacts facts;
    *creation = lastWrite;
    if (KeptFactsOf(computer, expanded, fs::LastLink::Follow, facts) == 0 && facts.created)
      *creation = {static_cast<DWORD>(facts.created & 0xFFFFFFFFu), static_cast<DWORD>(facts.created >> 32)};
  }
  return 0;
}

DWORD FreeSpaceAt(const machine::Machine& computer, std::u16string root, std::uint64_t& freeBytes) {
  freeBytes = 0;
  if (root.starts_with(u"\\\\")) {
    const std::size_t host = root.find(u'\\', 2);
    const std::size_t share = host == std::u16string::npos ? host : root.find(u'\\', host + 1);
    if (host == std::u16string::npos) return ERROR_BAD_PATHNAME;
    root = root.substr(0, share) + u"\\";
  } else if (root.size() >= 2 && root[1] == u':') {
    root.resize(2);
  } else {
    return ERROR_BAD_PATHNAME;
  }
  volumes::Volumes drives;
  if (const DWORD rc = volumes::Volumes::open(computer.name(), drives)) return rc;
  volumes::DiskSpace space;
  if (const DWORD rc = drives.diskFreeSpace(root, space)) return rc;
  freeBytes = space.totalFreeBytes;
  return 0;
}

}  // namespace

DWORD GetFileSize64(const machine::Machine& computer, std::u16string_view path, std::uint64_t& size) {
  return SizeAt(computer, ExpandPathVariables(computer, path), size);
}

DWORD GetFileTimes(const machine::Machine& computer, std::u16string_view path, FILETIME& lastWrite,
                   FILETIME* lastAccess, FILETIME* creation) {
  return TimesAt(computer, ExpandPathVariables(computer, path), lastWrite, lastAccess, creation);
}

DWORD GetDiskFreeSpace(const machine::Machine& computer, std::u16string_view path, std::uint64_t& freeBytes) {
  return FreeSpaceAt(computer, ExpandPathVariables(computer, path), freeBytes);
}

bool GetFileVersions(const machine::Machine& computer, std::u16string_view file, std::u16string& fileVersion,
                     std::u16string& productVersion) {
  fileVersion.clear();
  productVersion.clear();
  files::FileFacts facts;
  if (KeptFactsOf(computer, ExpandPathVariables(computer, file), fs::LastLink::Follow, facts) != 0) return false;
  if (facts.fileVersion.empty() && facts.productVersion.empty()) return false;
  fileVersion = facts.fileVersion;
  productVersion = facts.productVersion;
  return true;
}

bool GetFileOwner(const machine::Machine& computer, std::u16string_view path, std::u16string& owner) {
  owner.clear();
  files::FileFacts facts;
  if (KeptFactsOf(computer, ExpandPathVariables(computer, path), fs::LastLink::Follow, facts) != 0) return false;
  owner = facts.owner;
  return !owner.empty();
}

DWORD ReadFileVersionStrings(const machine::Machine& computer, std::u16string_view path, FileVersionStrings& out) {
  out = {};
  std::u16string file(path);
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  while (!file.empty() && blank(file.back())) file.pop_back();
  while (!file.empty() && blank(file.front())) file.erase(0, 1);
  if (file.size() >= 2 && file.front() == u'"' && file.back() == u'"') file = file.substr(1, file.size() - 2);
  file = ExpandPathVariables(computer, file);
  stdfs::path local;
  if (const DWORD rc = Local(computer, file, local)) return rc;
  struct stat st {};
  if (fs::statMappedPath(local, st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  files::FileFacts facts;
  if (KeptFactsOf(computer, file, fs::LastLink::Follow, facts) != 0 ||
      (facts.fileVersion.empty() && facts.productVersion.empty() && facts.company.empty() &&
       facts.product.empty() && facts.description.empty()))
    return kResourceDataNotFound;
  out.company = facts.company;
  out.product = facts.product;
  out.description = facts.description;
  out.productVersion = facts.productVersion;
  out.fileVersion = facts.fileVersion;
  return 0;
}

DWORD ListFolderObjects(const machine::Machine& computer, std::u16string_view folder,
                        CoreObjects::ODataObjectList& list) {
  return ListExpandedFolderObjects(computer, ExpandPathVariables(computer, folder), list);
}

DWORD ListExpandedFolderObjects(const machine::Machine& computer, const std::u16string& expanded,
                                CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  std::vector<Entry> entries;
  if (const DWORD rc = Enumerate(computer, expanded, u"*.*", entries)) return rc;
  stdfs::path localFolder;
  if (const DWORD rc = Local(computer, expanded, localFolder)) return rc;
  for (const Entry& entry : entries) {
    const std::u16string& path = entry.path;
    OFileSystemObject record;
    record.SetName(entry.name);
    // The entry as the folder holds it: a link is told as a link, never as what it leads to.
    struct stat st {};
    const bool read = fs::statMappedPath(localFolder / text::toUtf8(entry.name), st, fs::LastLink::Name) == 0;
    const bool directory = read && S_ISDIR(st.st_mode);
    const bool link = read && S_ISLNK(st.st_mode);
    record.SetIsDir(directory);
    if (read) {
      files::FileFacts facts;
      const bool kept = KeptFactsOf(computer, path, fs::LastLink::Name, facts) == 0;
      DWORD attributes = facts.attributes;
      if (directory) attributes |= files::FILE_ATTRIBUTE_DIRECTORY;
      if (!kept && !directory) attributes = files::FILE_ATTRIBUTE_ARCHIVE;
      if (link) attributes |= files::FILE_ATTRIBUTE_REPARSE_POINT;
      if (attributes == 0) attributes = files::FILE_ATTRIBUTE_NORMAL;
      record.SetAtr(static_cast<std::int32_t>(attributes));
      record.SetDateC(static_cast<std::uint64_t>(facts.created ? UnixSeconds(facts.created) : st.st_mtime));
      record.SetDateM(static_cast<std::uint64_t>(st.st_mtime));
      record.SetDateA(static_cast<std::uint64_t>(st.st_atime));
      record.SetSize(directory || link ? 0 : static_cast<std::uint64_t>(st.st_size));
      record.SetFileVers(facts.fileVersion);
      record.SetProdVers(facts.productVersion);
      record.SetOwner(facts.owner);
    }
    list.AddTail(record);  // its folder is serialised empty: a caller that shows one sets it
  }
  return 0;
}

DWORD ListFolderEntries(const machine::Machine& computer, std::u16string_view folder,
                        std::vector<std::u16string>& names, std::u16string_view pattern) {
  names.clear();
  std::vector<Entry> entries;
  if (const DWORD rc = Enumerate(computer, ExpandPathVariables(computer, folder), pattern, entries)) return rc;
  for (Entry& entry : entries) names.push_back(std::move(entry.name));
  return 0;
}

namespace {

// The folders below are counted by their names as they are, never expanded again.
int CountExpandedFiles(const machine::Machine& computer, const std::u16string& folder, bool recursive,
                       std::u16string_view pattern) {
  std::vector<Entry> entries;
  if (Enumerate(computer, folder, pattern, entries) != 0) return 0;
  int count = 0;
  for (const Entry& entry : entries) {
    if (!entry.directory)
      ++count;
    else if (recursive)
      count += CountExpandedFiles(computer, entry.path, true, pattern);
  }
  return count;
}

}  // namespace

int CountFiles(const machine::Machine& computer, std::u16string_view folder, bool recursive,
               std::u16string_view pattern) {
  return CountExpandedFiles(computer, ExpandPathVariables(computer, folder), recursive, pattern);
}

namespace {

struct FolderCopy {
  bool overwrite, move, recursive, continueOnError;
  bool* hadErrors;
  DWORD* failures;
  std::optional<fs::FileIdentity> target;  // the destination's top folder, never copied into itself
};

DWORD CopyExpandedFolder(const machine::Machine& computer, const std::u16string& from, const std::u16string& to,
                         FolderCopy job, std::u16string* expandedDestination);
DWORD DeleteFolderMatch(const machine::Machine& computer, const std::u16string& match, bool onlyEmpty,
                        bool allowSystem, bool* refused = nullptr);

// A file or folder copied, its paths expanded already: a name in a tree walked, like "%OS%.txt", is taken
// as it is, never expanded again into another file's name.
DWORD CopyExpandedObject(const machine::Machine& computer, const std::u16string& from, std::u16string to,
                         bool overwrite, bool createFolder, bool move, std::u16string* expandedDestination) {
  if (DirectoryAt(computer, from))
    return CopyExpandedFolder(computer, from, to, FolderCopy{overwrite, move, true, false, nullptr, nullptr, std::nullopt},
                              expandedDestination);
  std::u16string fromFolder, fromName, toFolder, toName;
  if (const DWORD rc = SplitFullPath(from, fromFolder, fromName)) return rc;
  if (const DWORD rc = SplitFullPath(to, toFolder, toName)) return rc;
  if (toFolder.empty()) {
    toFolder = fromFolder;
    if (const DWORD rc = Join(toFolder, toName, to)) return rc;
  }
  if (expandedDestination) *expandedDestination = to;
  if (move && SameText(fromFolder, toFolder) && fromName == toName) return 0;
  // A rename that only changes case names the same file.
  const bool caseRename = move && SameText(from, to);
  // Another spelling of its own path (".", ".."): a rename there would only carry its facts to that text.
  if (move && !caseRename && SameEntry(computer, from, to)) return 0;
  if (!overwrite && !caseRename && ExistsAt(computer, to)) return ERROR_FILE_EXISTS;
  if (!createFolder && !DirectoryAt(computer, toFolder)) return ERROR_PATH_NOT_FOUND;
  if (const DWORD rc = MakeFolders(computer, toFolder)) return rc;
  // A rename that only changes case replaces the name it is already known by.
  return TransferFile(computer, from, to, overwrite || caseRename, move);
}

// One folder of a copy, its paths expanded already: the copy's own destination, when it lies in the
// source, is left where it is, so a copy into a folder of its own source ends.
DWORD CopyFolderTree(const machine::Machine& computer, const std::u16string& from, const std::u16string& to,
                     FolderCopy& job) {
  std::vector<Entry> entries;
  if (const DWORD rc = Enumerate(computer, from, u"*.*", entries)) return rc;
  if (const DWORD rc = MakeFolders(computer, to)) return rc;
  stdfs::path local;
  if (!job.target && Local(computer, to, local) == 0) job.target = fs::fileIdentity(local);
  bool kept = false;  // something stays in the source: a skipped file, or a folder not descended into
  DWORD arrived = 0;  // a sub-folder kept what reached it after its listing
  for (const Entry& entry : entries) {
    const std::u16string& entryFrom = entry.path;
    std::u16string entryTo;
    if (const DWORD rc = Join(to, entry.name, entryTo)) return rc;
    if (entry.link && DirectoryAt(computer, entryFrom)) {
      kept = true;  // a link to a folder is not descended into
      continue;
    }
    DWORD rc = 0;
    if (entry.directory) {
      if (!job.recursive || (job.target && Local(computer, entryFrom, local) == 0 && fs::fileIdentity(local) == job.target)) {
        kept = true;
        continue;
      }
      rc = CopyFolderTree(computer, entryFrom, entryTo, job);
      if (rc == 0 && job.move && DirectoryAt(computer, entryFrom)) kept = true;
      if (rc == ERROR_DIR_NOT_EMPTY) {
        kept = true;
        arrived = rc;
        continue;
      }
      if (rc) return rc;
      continue;
    }
    rc = CopyExpandedObject(computer, entryFrom, entryTo, job.overwrite, true, job.move, nullptr);
    if (rc == ERROR_FILE_EXISTS) {
      kept = true;
      continue;
    }
    if (rc == 0) continue;
    if (!job.continueOnError) return rc;
    kept = true;
    if (job.hadErrors) *job.hadErrors = true;
    if (job.failures) ++*job.failures;
  }
  // Only an empty folder goes: what arrived after the listing was not moved.
  if (job.move && !kept) return DeleteFolderMatch(computer, from, true, false);
  return arrived;
}

DWORD CopyExpandedFolder(const machine::Machine& computer, const std::u16string& from, const std::u16string& to,
                         FolderCopy job, std::u16string* expandedDestination) {
  if (expandedDestination) *expandedDestination = to;
  // Moved onto itself, each file would stay where it is and the emptied source folder, the destination
  // itself, would then go; through a link to it (or from one), the folder is there already.
  if (job.move && SameFile(computer, from, to)) return SameEntry(computer, from, to) ? 0 : ERROR_ALREADY_EXISTS;
  return CopyFolderTree(computer, from, to, job);
}

}  // namespace

DWORD CopyFileSystemObject(const machine::Machine& computer, std::u16string_view source,
                           std::u16string_view destination, bool overwrite, bool createFolder, bool move,
                           std::u16string* expandedDestination) {
  return CopyExpandedObject(computer, ExpandPathVariables(computer, source), ExpandPathVariables(computer, destination),
                            overwrite, createFolder, move, expandedDestination);
}

DWORD CopyFolder(const machine::Machine& computer, std::u16string_view source, std::u16string_view destination,
                 bool overwrite, bool move, bool recursive, std::u16string* expandedDestination,
                 bool continueOnError, bool* hadErrors, DWORD* failures) {
  return CopyExpandedFolder(computer, ExpandPathVariables(computer, source), ExpandPathVariables(computer, destination),
                            FolderCopy{overwrite, move, recursive, continueOnError, hadErrors, failures, std::nullopt},
                            expandedDestination);
}

DWORD CreateDirectoryPath(const machine::Machine& computer, std::u16string_view path) {
  std::u16string folder = ExpandPathVariables(computer, path);
  RemoveTrailingBackslashes(folder);
  if (DirectoryAt(computer, folder) || ExistsAt(computer, folder)) return ERROR_ALREADY_EXISTS;
  return MakeFolders(computer, folder);
}

DWORD DeleteOneFile(const machine::Machine& computer, std::u16string_view path) {
  return DeleteFileEntry(computer, ExpandPathVariables(computer, path), false);
}

DWORD DeleteFileSystemObjects(const machine::Machine& computer, std::u16string_view pathOrPattern) {
  DWORD last = 0;
  for (const std::u16string& match : MatchPaths(computer, ExpandPathVariables(computer, pathOrPattern))) {
    std::u16string folder, name;
    SplitFullPath(match, folder, name);
    // A pattern nothing matched names no file.
    // A link goes itself, whatever it leads to.
    const DWORD rc = HasWildcard(name)                                     ? ERROR_FILE_NOT_FOUND
                     : DirectoryAt(computer, match) && !IsLink(computer, match) ? DeleteFolderMatch(computer, match, false, true)
                                                                           : DeleteFileEntry(computer, match, true);
    if (rc) last = rc;
  }
  return last;
}

namespace {

// What DeleteFolderTree removes, below the checks of the folder it was given; names in the tree are taken
// as they are, never expanded. systemFiles, unless null, are the files of the system folders that stay.
DWORD DeleteTree(const machine::Machine& computer, const std::u16string& root, bool removeItself, bool recurse,
                 bool continueOnError, const std::vector<FileId>* systemFiles) {
  std::vector<Entry> entries;
  if (const DWORD rc = Enumerate(computer, root, u"*.*", entries)) return rc;
  DWORD remembered = 0;
  for (const Entry& entry : entries) {
    const std::u16string& path = entry.path;
    DWORD rc = 0;
    if (!entry.directory) {
      rc = DeleteFileEntry(computer, path, true);
    } else if (recurse) {
      // A folder in the tree is no drive's root, nor a link; it may still be a system folder.
      rc = systemFiles && SystemFolder(computer, path, *systemFiles)
               ? ERROR_CURRENT_DIRECTORY
               : DeleteTree(computer, path, false, true, continueOnError, systemFiles);
      if (rc == 0) rc = RemoveEntry(computer, path, true);
    }
    if (rc == 0) continue;
    if (!continueOnError) return rc;
    remembered = rc;
  }
  if (remembered) return remembered;
  return removeItself ? RemoveEntry(computer, root, true) : 0;
}

// A folder already found to be no drive's root nor, where that counts, a system folder, removed or emptied.
DWORD DeleteCheckedTree(const machine::Machine& computer, const std::u16string& root, bool removeItself, bool recurse,
                        bool continueOnError, bool allowSystem) {
  stdfs::path local;
  if (const DWORD rc = Local(computer, root, local)) return rc;
  // A link goes itself, as the links inside do: walked through, it would empty the folder it leads to.
  if (IsLink(computer, root)) return removeItself ? RemoveEntry(computer, root, true) : ERROR_DIRECTORY;
  // The system folders are found once for the whole walk.
  std::vector<FileId> systemFiles;
  std::u16string windows;
  if (!allowSystem && GetWindowsFolder(computer, windows)) systemFiles = SystemFolderFiles(computer, windows);
  return DeleteTree(computer, root, removeItself, recurse, continueOnError, allowSystem ? nullptr : &systemFiles);
}

// One folder a pattern matched, its name taken as it is: expanded again, a name like "%OS%" would lead to
// another folder.
DWORD DeleteFolderMatch(const machine::Machine& computer, const std::u16string& match, bool onlyEmpty,
                        bool allowSystem, bool* refused) {
  const bool refuse = NamesDriveRoot(computer, match) || (!allowSystem && SystemFolderAt(computer, match));
  if (refused) *refused = refuse;
  if (refuse) return ERROR_CURRENT_DIRECTORY;
  return onlyEmpty ? RemoveEntry(computer, match, true)
                   : DeleteCheckedTree(computer, match, true, true, true, allowSystem);
}

}  // namespace

DWORD DeleteFolders(const machine::Machine& computer, std::u16string_view pathOrPattern, bool onlyEmpty,
                    bool allowSystem) {
  DWORD last = 0;
  for (const std::u16string& match : MatchPaths(computer, ExpandPathVariables(computer, pathOrPattern))) {
    bool refused = false;
    last = DeleteFolderMatch(computer, match, onlyEmpty, allowSystem, &refused);
    if (refused) return last;
  }
  return last;
}

DWORD DeleteFolderTree(const machine::Machine& computer, std::u16string_view folder, bool removeItself,
                       bool recurse, bool continueOnError, bool allowSystem) {
  const std::u16string root = ExpandPathVariables(computer, folder);
  if (NamesDriveRoot(computer, root) || (!allowSystem && SystemFolderAt(computer, root))) return ERROR_CURRENT_DIRECTORY;
  return DeleteCheckedTree(computer, root, removeItself, recurse, continueOnError, allowSystem);
}

DWORD WriteTextFile(const machine::Machine& computer, std::u16string_view path, std::u16string_view text,
                    int encoding, bool overwrite) {
  std::string bytes;
  if (encoding == 1) {
    bytes = text::toUtf8(text);
  } else {
    bytes = "\xFF\xFE";
    for (const char16_t c : text) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
  }
  return WriteFileSafely(computer, path, {reinterpret_cast<const BYTE*>(bytes.data()), bytes.size()}, overwrite);
}

DWORD ReadAnsiTextFile(const machine::Machine& computer, std::u16string_view path, std::u16string& text) {
  text.clear();
  std::vector<BYTE> bytes;
  if (const DWORD rc = ReadBytes(computer, ExpandPathVariables(computer, path), bytes)) return rc;
  text = text::toUtf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return 0;
}

DWORD ReadTextFile(const machine::Machine& computer, std::u16string_view path, std::u16string& text) {
  text.clear();
  std::vector<BYTE> bytes;
  if (const DWORD rc = ReadBytes(computer, ExpandPathVariables(computer, path), bytes)) return rc;
  return DecodeTextFile(bytes, text);
}

DWORD DecodeTextFile(std::span<const BYTE> bytes, std::u16string& text) {
  text.clear();
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return ERROR_INVALID_DATA;
  if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    text = JoinLines(FromUtf16(bytes.subspan(2), bytes[0] == 0xFE));
    return 0;
  }
  text = text::toUtf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return 0;
}

namespace {

constexpr char kTemporaryMarker[] = ".kes";
constexpr char kTemporarySuffix[] = ".part";
constexpr std::size_t kTemporaryExtra = 4 + 8 + 5;  // ".kes", 8 hex digits, ".part"

bool IsTemporaryName(std::string_view name) {
  if (name.size() <= kTemporaryExtra || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view tail = name.substr(name.size() - kTemporaryExtra);
  if (!tail.starts_with(kTemporaryMarker)) return false;
  return std::all_of(tail.begin() + 4, tail.begin() + 12, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// "<name>.kes<8 hex>.part", the name cut (at a character's start) so that the whole fits NAME_MAX.
std::string TemporaryName(const stdfs::path& target) {
  std::string base = target.filename().string();
  if (base.size() > NAME_MAX - kTemporaryExtra) {
    base.resize(NAME_MAX - kTemporaryExtra);
    while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) base.pop_back();
    if (!base.empty() && static_cast<unsigned char>(base.back()) >= 0xC0) base.pop_back();
  }
  static std::atomic<std::uint32_t> counter{0};
  std::random_device random;
  const std::uint32_t tag = random() ^ (counter.fetch_add(1) * 0x9E3779B9u);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", tag);
  return base + kTemporaryMarker + hex + kTemporarySuffix;
}

// Removes the temporaries of a folder that no writer holds: what a crash between naming one and renaming
// it left behind.
void SweepTemporaries(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryName(entry->d_name)) continue;
    const int file = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) continue;
    struct stat facts {};
    if (::fstat(file, &facts) == 0 && S_ISREG(facts.st_mode) && ::flock(file, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    ::close(file);
  }
  ::closedir(dir);
}

// An unnamed file of the open folder where the file system has them (a crash then leaves nothing), else a
// named temporary; either locked, so no sweep takes it while it is written.
int OpenTemporary(int folder, const std::string& target, mode_t mode, std::string& name, bool& named) {
  named = false;
  int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    name = TemporaryName(target);
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return -1;
    named = fd >= 0;
  }
  if (fd < 0) return -1;
  ::flock(fd, LOCK_EX | LOCK_NB);
  ::fchmod(fd, mode);
  return fd;
}

int CloseKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// Syncs a temporary's content and gives an unnamed one its name in the target's open folder.
DWORD SyncAndName(int fd, int folder, const std::string& target, std::string& temporary, bool& named) {
  if (::fsync(fd) != 0) return win32::errnoToWin32(errno);
  // An unnamed file gets its temporary name only now, just before it takes the target's.
  for (int attempt = 0; !named && attempt < 100; ++attempt) {
    temporary = TemporaryName(target);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) named = true;
    else if (errno != EEXIST) return win32::errnoToWin32(errno);
  }
  return named ? 0 : ERROR_FILE_EXISTS;
}

// The one step that changes the target. Without replace an existing target stays (ERROR_FILE_EXISTS).
DWORD PutInPlace(int folder, const std::string& temporary, const std::string& target, bool replace) {
  if (::renameat2(folder, temporary.c_str(), folder, target.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0) return 0;
  return errno == EEXIST ? ERROR_FILE_EXISTS : win32::errnoToWin32(errno);
}

// The rename itself reaches the disk.
void SyncFolder(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The folder a file of the drive is written in, opened beneath the drive, and the file's name there;
// ERROR_ACCESS_DENIED when the file is a folder.
DWORD OpenTargetFolder(const stdfs::path& local, fs::MappedName& at) {
  struct stat st {};
  const DWORD found = fs::statMappedPath(local, st);
  if (found == ERROR_BAD_PATHNAME) return found;
  if (found == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  return fs::openMappedName(local, at);
}

timespec TimeSpecOf(const FILETIME* time) {
  timespec out{0, UTIME_OMIT};
  if (!time) return out;
  const std::uint64_t value = std::uint64_t(time->dwHighDateTime) << 32 | time->dwLowDateTime;
  out.tv_sec = static_cast<time_t>(UnixSeconds(value));
  out.tv_nsec = static_cast<long>((value % 10000000ULL) * 100);
  return out;
}

}  // namespace

bool IsSafeWriteTemporary(std::u16string_view name) { return IsTemporaryName(text::toUtf8(name)); }

FileWriteHandle::~FileWriteHandle() { Discard(); }

FileWriteHandle::FileWriteHandle(FileWriteHandle&& other) noexcept { *this = std::move(other); }

FileWriteHandle& FileWriteHandle::operator=(FileWriteHandle&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    computer_ = std::move(other.computer_);
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    local_ = std::move(other.local_);
    folder_ = std::move(other.folder_);
    attributes_ = other.attributes_;
    named_ = std::exchange(other.named_, false);
  }
  return *this;
}

DWORD FileWriteHandle::Write(std::span<const BYTE> bytes) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return win32::errnoToWin32(errno);
    }
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

DWORD FileWriteHandle::Commit(bool replace) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  bool placed = false;
  DWORD rc = SyncAndName(fd_, folder_.folder(), folder_.name(), temporary_, named_);
  if (rc == 0)
    rc = Change(computer_, "replace", target_, {{u"path", target_}}, [&](Transaction& tx) -> DWORD {
      struct stat st {};
      if (fs::statMappedPath(local_, st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
      // The old file's facts go under every spelling; the new file's are kept under its own path.
      const std::vector<std::u16string> keys = FactKeys(computer_, local_, target_, fs::LastLink::Name);
      for (const std::u16string& key : keys)
        if (const DWORD removed = files::removeFileFacts(tx, key)) return removed;
      if (attributes_ != 0) {
        files::FileFacts facts;
        facts.attributes = attributes_;
        if (const DWORD written = files::writeFileFacts(tx, keys.front(), facts)) return written;
      }
      // Last, so that a failure before it changes nothing.
      if (const DWORD moved = PutInPlace(folder_.folder(), temporary_, folder_.name(), replace)) return moved;
      named_ = false;
      placed = true;
      return 0;
    });
  // The old file is gone once the new one has its name: a journal that failed after that undid only the
  // facts, which stay the old file's, and an error would tell the caller the old file is still there.
  if (placed) rc = 0;
  if (rc == 0) SyncFolder(folder_.folder());
  Discard();
  return rc;
}

void FileWriteHandle::Discard() {
  if (named_) ::unlinkat(folder_.folder(), temporary_.c_str(), 0);
  named_ = false;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  folder_ = fs::MappedName();
}

DWORD OpenFileForSafeWrite(const machine::Machine& computer, std::u16string_view path, FileWriteHandle& handle,
                           std::u16string& tmpName) {
  return OpenExpandedForSafeWrite(computer, ExpandPathVariables(computer, path), handle, tmpName);
}

DWORD OpenExpandedForSafeWrite(const machine::Machine& computer, const std::u16string& target, FileWriteHandle& handle,
                               std::u16string& tmpName) {
  handle.Discard();
  tmpName.clear();
  stdfs::path local;
  if (const DWORD rc = Local(computer, target, local)) return rc;
  DWORD attributes = 0;
  mode_t mode = 0644;
  struct stat old {};
  if (fs::statMappedPath(local, old) == 0 && S_ISREG(old.st_mode)) {
    files::FileFacts facts;
    if (KeptFactsOf(computer, target, fs::LastLink::Name, facts) == 0) attributes = facts.attributes;
    mode = old.st_mode & 07777;
  }
  int fd = -1;
  bool named = false;
  std::string temporary;
  fs::MappedName at;
  const DWORD rc = Change(computer, "create", target, {{u"path", target}}, [&](Transaction&) -> DWORD {
    if (const DWORD opened = OpenTargetFolder(local, at)) return opened;
    SweepTemporaries(at.folder());
    fd = OpenTemporary(at.folder(), at.name(), mode, temporary, named);
    return fd < 0 ? win32::errnoToWin32(errno) : 0;
  });
  if (rc != 0) {
    if (fd >= 0) CloseKeepingErrno(fd);
    if (named) ::unlinkat(at.folder(), temporary.c_str(), 0);
    return rc;
  }
  handle.fd_ = fd;
  handle.computer_ = computer;
  handle.target_ = target;
  handle.local_ = local;
  handle.temporary_ = temporary;
  handle.folder_ = std::move(at);
  handle.named_ = named;
  handle.attributes_ = attributes;
  std::u16string folder, name;
  SplitFullPath(target, folder, name);
  if (!folder.ends_with(u'\\')) folder += u'\\';
  tmpName = folder + text::toUtf16(named ? temporary : TemporaryName(local));
  return 0;
}

DWORD WriteFileSafely(const machine::Machine& computer, std::u16string_view path, std::span<const BYTE> bytes,
                      bool replace) {
  // Expanded once: the place checked is the place written.
  const std::u16string target = ExpandPathVariables(computer, path);
  if (!replace) {
    stdfs::path local;
    struct stat st {};
    if (Local(computer, target, local) == 0 && fs::statMappedPath(local, st) == 0) return ERROR_FILE_EXISTS;
  }
  FileWriteHandle handle;
  std::u16string temporary;
  if (const DWORD rc = OpenExpandedForSafeWrite(computer, target, handle, temporary)) return rc;
  if (const DWORD rc = handle.Write(bytes)) return rc;
  return handle.Commit(replace);
}

DWORD ReplaceFileContent(const std::filesystem::path& file, std::span<const BYTE> bytes) {
  fs::MappedName at;
  if (const DWORD rc = OpenTargetFolder(file, at)) return rc;
  struct stat old {};
  const mode_t mode = fs::statMappedPath(file, old) == 0 && S_ISREG(old.st_mode) ? old.st_mode & 07777 : 0644;
  SweepTemporaries(at.folder());
  std::string temporary;
  bool named = false;
  const int fd = OpenTemporary(at.folder(), at.name(), mode, temporary, named);
  if (fd < 0) return win32::errnoToWin32(errno);
  DWORD rc = 0;
  for (std::size_t done = 0; rc == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be asked again for ever.
    if (n <= 0) rc = n < 0 ? win32::errnoToWin32(errno) : ERROR_WRITE_FAULT;
    else done += static_cast<std::size_t>(n);
  }
  if (rc == 0) rc = SyncAndName(fd, at.folder(), at.name(), temporary, named);
  if (rc == 0 && (rc = PutInPlace(at.folder(), temporary, at.name(), true)) == 0) {
    named = false;
    SyncFolder(at.folder());
  }
  if (named) ::unlinkat(at.folder(), temporary.c_str(), 0);
  ::close(fd);
  return rc;
}

namespace {

DWORD SetTimesAt(const machine::Machine& computer, const std::u16string& target, const FILETIME* creation,
                 const FILETIME* lastAccess, const FILETIME* lastWrite) {
  stdfs::path local;
  if (const DWORD rc = Local(computer, target, local)) return rc;
  // The times are set on the file a last link leads to: its creation time is kept under that file's path.
  const std::u16string key = RealPath(computer, local, target, fs::LastLink::Follow);
  return Change(computer, "settimes", target, {{u"path", target}}, [&](Transaction& tx) -> DWORD {
    const timespec times[2] = {TimeSpecOf(lastAccess), TimeSpecOf(lastWrite)};
    int fd = -1;
    if (const DWORD rc = fs::openMappedPath(local, O_PATH, 0, fd)) return rc;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int set = ::utimensat(AT_FDCWD, self.c_str(), times, 0);
    const int error = errno;
    ::close(fd);
    if (set != 0) return win32::errnoToWin32(error);
    if (!creation) return 0;
    files::FileFacts facts;
    bool found = false;
    if (const DWORD rc = files::readFileFacts(tx, key, facts, found)) return rc;
    facts.created = std::uint64_t(creation->dwHighDateTime) << 32 | creation->dwLowDateTime;
    return files::writeFileFacts(tx, key, facts);
  });
}

DWORD CanCreateAt(const machine::Machine& computer, const std::u16string& target) {
  stdfs::path local;
  if (const DWORD rc = Local(computer, target, local)) return rc;
  std::u16string folder, name;
  if (const DWORD rc = SplitFullPath(target, folder, name)) return rc;
  if (!DirectoryAt(computer, folder)) return MakeFolders(computer, folder);
  // A file made beside the target and dropped: the target itself is never touched.
  FileWriteHandle probe;
  std::u16string temporary;
  return OpenExpandedForSafeWrite(computer, target, probe, temporary);
}

}  // namespace

DWORD CanCreateFile(const machine::Machine& computer, std::u16string_view path) {
  return CanCreateAt(computer, ExpandPathVariables(computer, path));
}

DWORD CheckFileReceivable(const machine::Machine& computer, std::u16string_view path, bool replaceDifferent,
                          std::uint64_t size, std::uint64_t lastWrite) {
  const std::u16string target = ExpandPathVariables(computer, path);
  if (ExistsAt(computer, target)) {
    std::uint64_t existingSize = 0;
    FILETIME existingWrite{};
    const bool same = SizeAt(computer, target, existingSize) == 0 && existingSize == size &&
                      TimesAt(computer, target, existingWrite, nullptr, nullptr) == 0 &&
                      (std::uint64_t(existingWrite.dwHighDateTime) << 32 | existingWrite.dwLowDateTime) == lastWrite;
    if (!replaceDifferent || same) return ERROR_FILE_EXISTS;
  }
  std::uint64_t free = 0;
  if (const DWORD rc = FreeSpaceAt(computer, target, free)) return rc;
  if (free <= size) return ERROR_DISK_FULL;
  return CanCreateAt(computer, target);
}

DWORD ReceiveFileSafely(const machine::Machine& computer, std::u16string_view path, const ReceivedFileTimes* times,
                        const std::function<DWORD(int fd)>& fill) {
  const std::u16string target = ExpandPathVariables(computer, path);
  FileWriteHandle handle;
  std::u16string temporary;
  if (const DWORD rc = OpenExpandedForSafeWrite(computer, target, handle, temporary)) return rc;
  DWORD rc = fill(handle.Descriptor());
  if (rc == 0 && times) {
    // On the new file before it takes the target's place: the file is never there with other times.
    const timespec stamps[2] = {TimeSpecOf(&times->accessed), TimeSpecOf(&times->written)};
    if (::futimens(handle.Descriptor(), stamps) != 0) rc = win32::errnoToWin32(errno);
  }
  if (rc != 0) return rc;
  if (const DWORD committed = handle.Commit()) return committed;
  return times ? SetTimesAt(computer, target, &times->created, nullptr, nullptr) : 0;
}

void ResolveExecutablePath(const machine::Machine& computer, std::u16string& program) {
  const std::u16string expanded = ExpandPathVariables(computer, program);
  std::u16string folder, file, found;
  if (SplitFullPath(expanded, folder, file) != 0 || !folder.empty()) return;
  if (SearchProgramPath(computer, expanded, found)) program = found;
}

bool GetWindowsFolder(const machine::Machine& computer, std::u16string& path) {
  path.clear();
  std::u16string windows;
  if (GetSystemEnvironmentVariable(computer, u"WINDIR", windows) != 0 || windows.empty())
    windows = ExpandPathVariables(computer, u"%SystemRoot%");
  if (windows.empty() || windows.find(u'%') != std::u16string::npos) return false;
  path = windows;
  return true;
}

DWORD SplitFullPath(std::u16string_view name, std::u16string& folder, std::u16string& file) {
  folder.clear();
  file.clear();
  if (name.empty()) return ERROR_INVALID_PARAMETER;
  const std::size_t slash = name.find_last_of(u"\\/");
  if (slash == std::u16string_view::npos) {
    file = name;
    return 0;
  }
  folder = name.substr(0, slash);
  if (folder.size() == 2 && folder[1] == u':') folder += u'\\';
  file = name.substr(slash + 1);
  return 0;
}

void RemoveTrailingBackslashes(std::u16string& path) {
  while (!path.empty() && path.back() == u'\\') path.pop_back();
}


DWORD OpenFileForRead(const machine::Machine& computer, std::u16string_view path, int& fd) {
  fd = -1;
  const std::u16string target = ExpandPathVariables(computer, path);
  stdfs::path local;
  if (const DWORD rc = Local(computer, target, local)) return rc;
  return OpenLocalForRead(local, fd);
}

DWORD SetFileTimes(const machine::Machine& computer, std::u16string_view path, const FILETIME* creation,
                   const FILETIME* lastAccess, const FILETIME* lastWrite) {
  return SetTimesAt(computer, ExpandPathVariables(computer, path), creation, lastAccess, lastWrite);
}

}  // namespace kes::collectors
