#include "platform/fs/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/win32/errors.h"

namespace kes::fs {
namespace {

namespace stdfs = std::filesystem;

DWORD fromErrno(int error) {
  return error == EXDEV || error == ELOOP ? ERROR_BAD_PATHNAME : win32::errnoToWin32(error);
}

// Where a path may lie: only on a drive, or anywhere on this host (beneath the drive when on one).
enum class Reach { Drive, Host };

DWORD openPath(const stdfs::path& path, int flags, unsigned mode, int& fd, Reach reach) {
  return reach == Reach::Host ? openHostPath(path, flags, mode, fd) : openMappedPath(path, flags, mode, fd);
}

}  // namespace

MappedName::~MappedName() {
  if (folder_ >= 0) ::close(folder_);
}

MappedName::MappedName(MappedName&& other) noexcept : folder_(other.folder_), name_(std::move(other.name_)) {
  other.folder_ = -1;
}

MappedName& MappedName::operator=(MappedName&& other) noexcept {
  if (this != &other) {
    if (folder_ >= 0) ::close(folder_);
    folder_ = other.folder_;
    name_ = std::move(other.name_);
    other.folder_ = -1;
  }
  return *this;
}

DWORD openMappedName(const stdfs::path& mapped, MappedName& out) {
  out = MappedName();
  const std::string name = mapped.filename().string();
  if (name.empty() || name == "." || name == "..") return ERROR_BAD_PATHNAME;
  int fd = -1;
  if (const DWORD rc = openMappedPath(mapped.parent_path(), O_PATH | O_DIRECTORY, 0, fd))
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
  out.folder_ = fd;
  out.name_ = name;
  return ERROR_SUCCESS;
}

DWORD openHostName(const stdfs::path& path, MappedName& out) {
  if (onDrive(path)) return openMappedName(path, out);
  out = MappedName();
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return ERROR_BAD_PATHNAME;
  const stdfs::path parent = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
  const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : win32::errnoToWin32(errno);
  out.folder_ = fd;
  out.name_ = name;
  return ERROR_SUCCESS;
}

namespace {

DWORD openName(const stdfs::path& path, MappedName& out, Reach reach) {
  return reach == Reach::Host ? openHostName(path, out) : openMappedName(path, out);
}

DWORD statPath(const stdfs::path& mapped, struct stat& out, LastLink last, Reach reach) {
  int fd = -1;
  if (const DWORD rc = openPath(mapped, O_PATH | (last == LastLink::Name ? O_NOFOLLOW : 0), 0, fd, reach)) return rc;
  const int rc = ::fstat(fd, &out);
  const int error = errno;
  ::close(fd);
  return rc == 0 ? ERROR_SUCCESS : fromErrno(error);
}

DWORD makeFolder(const stdfs::path& mapped, unsigned mode, Reach reach) {
  MappedName at;
  if (const DWORD rc = openName(mapped, at, reach)) return rc;
  if (::mkdirat(at.folder(), at.name().c_str(), mode) == 0) return ERROR_SUCCESS;
  return errno == ENOENT ? ERROR_PATH_NOT_FOUND : fromErrno(errno);
}

// A file in the way of a folder above the one wanted leaves no path to it.
DWORD makeFolders(const stdfs::path& mapped, unsigned mode, bool wanted, Reach reach) {
  struct stat st {};
  DWORD rc = statPath(mapped, st, LastLink::Follow, reach);
  if (rc == ERROR_SUCCESS)
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : wanted ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND;
  if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return rc;
  // A drive's own folder is made where the machine root keeps drives; nothing a path names leads there.
  const std::string name = mapped.filename().string();
  if (name.size() == 7 && name.starts_with("drive_") && mapped.parent_path().parent_path().filename() == "hosts") {
    if (::mkdir(mapped.c_str(), mode) == 0 || errno == EEXIST) return ERROR_SUCCESS;
    return fromErrno(errno);
  }
  if (mapped.has_relative_path() && mapped.parent_path() != mapped && !mapped.parent_path().empty()) {
    rc = makeFolders(mapped.parent_path(), mode, false, reach);
    if (rc != ERROR_SUCCESS) return rc;
  }
  rc = makeFolder(mapped, mode, reach);
  return rc == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : rc;
}

DWORD removePath(const stdfs::path& mapped, bool folder, Reach reach) {
  MappedName at;
  if (const DWORD rc = openName(mapped, at, reach)) return rc;
  if (::unlinkat(at.folder(), at.name().c_str(), folder ? AT_REMOVEDIR : 0) == 0) return ERROR_SUCCESS;
  return fromErrno(errno);
}

// Each entry of an open folder but "." and "..", with its status as the folder holds it (nullptr when it
// cannot be looked at), until visit answers false. Takes the descriptor, and closes it.
DWORD eachEntry(int fd, const std::function<bool(int folder, const char* name, const struct stat* st)>& visit) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return fromErrno(error);
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      struct stat st {};
      const bool seen = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!visit(::dirfd(dir), entry->d_name, seen ? &st : nullptr)) {
        errno = 0;
        break;
      }
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  return error ? fromErrno(error) : ERROR_SUCCESS;
}

DWORD listFolder(const stdfs::path& mapped, std::vector<MappedEntry>& entries, Reach reach) {
  entries.clear();
  int fd = -1;
  if (const DWORD rc = openPath(mapped, O_RDONLY | O_DIRECTORY, 0, fd, reach))
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
  return eachEntry(fd, [&](int, const char* name, const struct stat* st) {
    MappedEntry out;
    out.name = name;
    out.directory = st && S_ISDIR(st->st_mode);
    out.link = st && S_ISLNK(st->st_mode);
    entries.push_back(std::move(out));
    return true;
  });
}

// Deeper than this no Windows path could name a tree's entries.
constexpr std::size_t kWalkDepth = 256;

// What ends a walk rather than leaving one folder out: the tree is too deep, or the descriptors ran out.
bool endsWalk(DWORD rc) { return rc == ERROR_FILENAME_EXCED_RANGE || rc == ERROR_TOO_MANY_OPEN_FILES; }

// A folder the walk is in or above: which it is, to know it again on the way back up, its name in the one
// above, and the folders below it still to walk.
struct WalkLevel {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  std::vector<std::string> below;
};

bool isFolder(int fd, const WalkLevel& level) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == level.device && st.st_ino == level.inode;
}

// What a walk does in each folder it comes to, open (it stays open), with its name in the one above: adds it
// as the walk's next level, with the folders below it still to walk.
using EnterFolder = std::function<DWORD(int fd, std::string name, std::vector<WalkLevel>& levels)>;
// What it does once a folder below the first was walked whole, with the folder above it open.
using LeaveFolder = std::function<void(int above, const std::string& name)>;

// Lists an open folder, which stays open, and adds it as the walk's next level: each entry as the folder
// holds it (nullptr when it cannot be looked at) goes to `seen`, which answers whether to walk below it.
DWORD enterFolder(int fd, std::string name, const std::function<bool(const char* entry, const struct stat* st)>& seen,
                  std::vector<WalkLevel>& levels) {
  struct stat self {};
  if (::fstat(fd, &self) != 0) return fromErrno(errno);
  const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return fromErrno(errno);
  WalkLevel level{self.st_dev, self.st_ino, std::move(name), {}};
  const DWORD rc = eachEntry(listing, [&](int, const char* entry, const struct stat* st) {
    if (seen(entry, st)) level.below.emplace_back(entry);
    return true;
  });
  levels.push_back(std::move(level));
  return rc;
}

// The folder above the deepest level, opened again: by "..", or, when the deepest was moved meanwhile, by
// the names from the first folder down. ERROR_PATH_NOT_FOUND when neither leads to the folder the walk
// came from: the folders below it still to walk are out of reach.
DWORD reopenAbove(int top, int deepest, const std::vector<WalkLevel>& levels, int& out) {
  const std::size_t above = levels.size() - 2;
  out = ::openat(deepest, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out >= 0 && isFolder(out, levels[above])) return ERROR_SUCCESS;
  if (out >= 0) ::close(out);
  out = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  for (std::size_t i = 1; out >= 0 && i <= above; ++i) {
    const int next = ::openat(out, levels[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(out);
    out = next;
    errno = error;
    if (next >= 0 && !isFolder(next, levels[i])) {
      ::close(next);
      out = -1;
      errno = ENOENT;
    }
  }
  if (out >= 0) return ERROR_SUCCESS;
  return errno == EMFILE || errno == ENFILE ? fromErrno(errno) : ERROR_PATH_NOT_FOUND;
}

// Holds the first folder and the one being walked open, however deep the tree: walks run side by side,
// and a descriptor per level would let a few deep trees take all of a process's. `missed`, when given, gets
// the first failure of a folder below the first that could not be opened or read whole.
DWORD walkFrom(int top, const EnterFolder& enter, const LeaveFolder& leave, DWORD* missed = nullptr) {
  std::vector<WalkLevel> levels;
  const DWORD first = enter(top, {}, levels);
  if (levels.empty()) {
    ::close(top);
    return first;
  }
  DWORD ended = ERROR_SUCCESS;
  int current = top;
  while (!ended && !levels.empty()) {
    WalkLevel& level = levels.back();
    if (level.below.empty()) {
      if (levels.size() == 1) break;
      int up = -1;
      if ((ended = reopenAbove(top, current, levels, up))) break;
      if (leave) leave(up, level.name);
      if (current != top) ::close(current);
      current = up;
      levels.pop_back();
      continue;
    }
    if (levels.size() > kWalkDepth) {
      ended = ERROR_FILENAME_EXCED_RANGE;
      break;
    }
    std::string name = std::move(level.below.back());
    level.below.pop_back();
    const int below = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::size_t depth = levels.size();
    const DWORD walked = below >= 0 ? enter(below, std::move(name), levels) : fromErrno(errno);
    if (endsWalk(walked)) ended = walked;
    else if (walked && missed && !*missed) *missed = walked;
    if (levels.size() > depth) {
      if (current != top) ::close(current);
      current = below;
    } else if (below >= 0) {
      ::close(below);
    }
  }
  if (current != top) ::close(current);
  ::close(top);
  return ended ? ended : first;
}

}  // namespace

DWORD renameMappedPath(const stdfs::path& from, const stdfs::path& to, bool replace) {
  MappedName source, target;
  if (const DWORD rc = openMappedName(from, source)) return rc;
  if (const DWORD rc = openMappedName(to, target)) return rc;
  if (::renameat2(source.folder(), source.name().c_str(), target.folder(), target.name().c_str(),
                  replace ? 0 : RENAME_NOREPLACE) == 0)
    return ERROR_SUCCESS;
  // Both names are single steps inside open folders: here EXDEV can only mean two file systems.
  return errno == EXDEV ? ERROR_NOT_SAME_DEVICE : fromErrno(errno);
}

DWORD statMappedPath(const stdfs::path& mapped, struct stat& out, LastLink last) {
  return statPath(mapped, out, last, Reach::Drive);
}
DWORD statHostPath(const stdfs::path& path, struct stat& out, LastLink last) { return statPath(path, out, last, Reach::Host); }
DWORD makeMappedFolder(const stdfs::path& mapped, unsigned mode) { return makeFolder(mapped, mode, Reach::Drive); }
DWORD makeMappedFolders(const stdfs::path& mapped, unsigned mode) {
  return makeFolders(mapped, mode, true, Reach::Drive);
}
DWORD makeHostFolders(const stdfs::path& path, unsigned mode) { return makeFolders(path, mode, true, Reach::Host); }
DWORD removeMappedPath(const stdfs::path& mapped, bool folder) { return removePath(mapped, folder, Reach::Drive); }
DWORD removeHostPath(const stdfs::path& path, bool folder) { return removePath(path, folder, Reach::Host); }
DWORD listMappedFolder(const stdfs::path& mapped, std::vector<MappedEntry>& entries) {
  return listFolder(mapped, entries, Reach::Drive);
}
DWORD listHostFolder(const stdfs::path& path, std::vector<MappedEntry>& entries) {
  return listFolder(path, entries, Reach::Host);
}

DWORD walkHostFolder(const stdfs::path& folder, const std::function<void(const struct stat&)>& visit) {
  int fd = -1;
  if (const DWORD rc = openHostPath(folder, O_RDONLY | O_DIRECTORY, 0, fd))
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
  const auto seen = [&visit](const char*, const struct stat* st) {
    if (!st) return false;
    visit(*st);
    return S_ISDIR(st->st_mode);
  };
  return walkFrom(
      fd, [&](int at, std::string name, std::vector<WalkLevel>& levels) { return enterFolder(at, std::move(name), seen, levels); },
      {});
}

namespace {
std::atomic<EmptyingObserver> emptyingObserver{nullptr};
}  // namespace

void observeEmptying(EmptyingObserver observer) { emptyingObserver.store(observer); }

DWORD emptyHostFolder(const stdfs::path& folder, bool recursive) {
  int fd = -1;
  if (const DWORD rc = openHostPath(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, fd))
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
  DWORD first = ERROR_SUCCESS;
  const auto note = [&first](DWORD rc) {
    if (!first) first = rc;
  };
  // Everything is removed through the folder that holds it, so a folder swapped for a link meanwhile is
  // never gone into. What went meanwhile is as good as removed.
  const auto enter = [&](int at, std::string name, std::vector<WalkLevel>& levels) {
    std::vector<std::string> others;
    const DWORD rc = enterFolder(at, std::move(name), [&](const char* entry, const struct stat* st) {
      if (st && S_ISDIR(st->st_mode)) return recursive;
      others.emplace_back(entry);
      return false;
    }, levels);
    for (const std::string& other : others)
      if (::unlinkat(at, other.c_str(), 0) != 0 && errno != ENOENT) note(fromErrno(errno));
    if (const EmptyingObserver observer = emptyingObserver.load(std::memory_order_relaxed)) observer(at);
    return rc;
  };
  const auto leave = [&](int above, const std::string& name) {
    if (::unlinkat(above, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(fromErrno(errno));
  };
  const DWORD walked = walkFrom(fd, enter, leave, &first);
  return walked ? walked : first;
}

DWORD readDescriptor(int fd, std::string& out, std::size_t limit) {
  out.clear();
  DWORD rc = ERROR_SUCCESS;
  char chunk[65536];
  while (rc == ERROR_SUCCESS) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = ERROR_READ_FAULT;
    if (n <= 0) break;
    if (static_cast<std::size_t>(n) > limit - out.size()) rc = ERROR_FILE_TOO_LARGE;
    else out.append(chunk, static_cast<std::size_t>(n));
  }
  if (rc) out.clear();
  return rc;
}

DWORD readMappedFile(const stdfs::path& mapped, std::string& out, std::size_t limit) {
  out.clear();
  int fd = -1;
  if (const DWORD rc = openHostPath(mapped, O_RDONLY, 0, fd)) return rc;
  struct stat st {};
  const DWORD rc = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : readDescriptor(fd, out, limit);
  ::close(fd);
  return rc;
}

namespace {

// The name's file removed when it is still the one the descriptor holds, never another put in its place.
void removeIfHeld(const stdfs::path& mapped, int fd) {
  MappedName at;
  struct stat held {}, named {};
  if (openMappedName(mapped, at) || ::fstat(fd, &held) != 0 ||
      ::fstatat(at.folder(), at.name().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) ::unlinkat(at.folder(), at.name().c_str(), 0);
}

}  // namespace

DWORD copyMappedFile(const stdfs::path& from, const stdfs::path& to, bool replace) {
  int source = -1;
  if (const DWORD rc = openMappedPath(from, O_RDONLY, 0, source)) return rc;
  struct stat st {};
  if (::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(source);
    return ERROR_FILE_NOT_FOUND;
  }
  int target = -1;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | (replace ? 0 : O_EXCL);
  DWORD rc = openMappedPath(to, flags, st.st_mode & 07777, target);
  if (rc == ERROR_ALREADY_EXISTS) rc = ERROR_FILE_EXISTS;
  for (off_t offset = 0; rc == ERROR_SUCCESS;) {
    const ssize_t n = ::sendfile(target, source, &offset, 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = fromErrno(errno);
    if (n <= 0) break;
  }
  // A file this copy made and could not fill goes again: left, it would pass for the whole copy, and a
  // retry without overwrite would keep it.
  if (rc && target >= 0 && !replace) removeIfHeld(to, target);
  if (target >= 0) ::close(target);
  ::close(source);
  return rc;
}

DWORD FileReplacement::open(const stdfs::path& target, unsigned mode, bool keepMode) {
  discard();
  replacesLink_ = false;
  if (const DWORD rc = openHostName(target, at_)) return rc;
  struct stat old {};
  if (::fstatat(at_.folder(), at_.name().c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return ERROR_ACCESS_DENIED;
    replacesLink_ = S_ISLNK(old.st_mode);
    if (keepMode && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  }
  // A name nobody else picks: the target's, hidden, with random letters.
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return ERROR_GEN_FAILURE;
    std::string name = "." + at_.name() + ".";
    for (const unsigned char r : random) name += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[r % 62];
    fd_ = ::openat(at_.folder(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) temporary_ = std::move(name);
    else if (errno != EEXIST) return fromErrno(errno);
  }
  if (fd_ < 0) return ERROR_FILE_EXISTS;
  ::fchmod(fd_, mode);
  error_ = ERROR_SUCCESS;
  return ERROR_SUCCESS;
}

DWORD FileReplacement::write(std::string_view bytes) {
  if (fd_ < 0) return error_ ? error_ : ERROR_INVALID_HANDLE;
  while (!bytes.empty() && error_ == ERROR_SUCCESS) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // Nothing taken and no reason given: asked again, the disk would answer the same for ever.
    if (n == 0) error_ = ERROR_DISK_FULL;
    if (n < 0 && errno != EINTR) error_ = win32::errnoToWin32(errno);
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return error_;
}

DWORD FileReplacement::commit(bool replace, DWORD placeFailure, Sync sync) {
  if (fd_ < 0) return error_ ? error_ : ERROR_INVALID_HANDLE;
  DWORD rc = error_;
  if (rc == ERROR_SUCCESS && sync == Sync::Now && ::fsync(fd_) != 0) rc = win32::errnoToWin32(errno);
  if (::close(fd_) != 0 && rc == ERROR_SUCCESS) rc = win32::errnoToWin32(errno);
  fd_ = -1;
  if (rc == ERROR_SUCCESS) {
    const int folder = at_.folder();
    const char* name = at_.name().c_str();
    // A link leaves an existing target alone, which a rename would not.
    const int placed = replace ? ::renameat(folder, temporary_.c_str(), folder, name)
                               : ::linkat(folder, temporary_.c_str(), folder, name, 0);
    if (placed != 0) rc = !replace && errno == EEXIST ? ERROR_FILE_EXISTS : placeFailure ? placeFailure : fromErrno(errno);
    if (placed == 0 && replace) temporary_.clear();
  }
  if (rc == ERROR_SUCCESS && sync == Sync::Now) {
    const int synced = ::openat(at_.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (synced >= 0) {
      ::fsync(synced);
      ::close(synced);
    }
  }
  error_ = rc;
  discard();
  return rc;
}

void FileReplacement::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty() && at_.folder() >= 0) ::unlinkat(at_.folder(), temporary_.c_str(), 0);
  temporary_.clear();
}

DWORD replaceHostFile(const stdfs::path& target, std::string_view bytes, unsigned mode, bool keepMode) {
  FileReplacement file;
  if (const DWORD rc = file.open(target, mode, keepMode)) return rc;
  if (const DWORD rc = file.write(bytes)) return rc;
  return file.commit();
}

namespace {

constexpr char kFolderNames[] = "/proc/self/fd/";
constexpr char kSqliteVfs[] = "kestrava-beneath";

// The system's VFS (its methods keep their own data in it, so it is copied whole), but for a name
// through an open folder, which it takes as it is: resolving it would give SQLite the folder's path, to be
// looked up by name again.
sqlite3_vfs* systemVfs = nullptr;

int fullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (std::strncmp(name, kFolderNames, sizeof kFolderNames - 1) != 0)
    return systemVfs->xFullPathname(systemVfs, name, size, out);
  if (std::strlen(name) >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}

void registerSqliteVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    static sqlite3_vfs vfs;
    systemVfs = sqlite3_vfs_find(nullptr);
    if (!systemVfs) return;
    vfs = *systemVfs;
    vfs.zName = kSqliteVfs;
    vfs.xFullPathname = fullPathname;
    sqlite3_vfs_register(&vfs, 0);
  });
}

// The held folders, by identity: a descriptor and how many objects name files through it.
struct HeldFolders {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::pair<int, int>> folders;
};
HeldFolders& heldFolders() {
  static HeldFolders* held = new HeldFolders;  // outlives every object, static ones included
  return *held;
}

std::string uriEscaped(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

}  // namespace

DWORD SqliteFile::open(const stdfs::path& file) {
  close();
  registerSqliteVfs();
  MappedName at;
  if (const DWORD rc = openHostName(file, at)) return rc;
  struct stat st {};
  if (::fstat(at.folder(), &st) != 0) return fromErrno(errno);
  HeldFolders& held = heldFolders();
  const std::lock_guard lock(held.mutex);
  const auto [entry, fresh] = held.folders.try_emplace({st.st_dev, st.st_ino}, -1, 0);
  auto& [fd, users] = entry->second;
  if (fresh) {
    fd = ::fcntl(at.folder(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      const int error = errno;
      held.folders.erase(entry);
      return fromErrno(error);
    }
  }
  ++users;
  folder_ = fd;
  name_ = at.name();
  uri_ = "file:" + std::string(kFolderNames) + std::to_string(fd) + "/" + uriEscaped(name_) + "?vfs=" + kSqliteVfs;
  return ERROR_SUCCESS;
}

void SqliteFile::close() {
  if (folder_ < 0) return;
  struct stat st {};
  HeldFolders& held = heldFolders();
  const std::lock_guard lock(held.mutex);
  if (::fstat(folder_, &st) == 0)
    if (const auto it = held.folders.find({st.st_dev, st.st_ino}); it != held.folders.end() && --it->second.second == 0) {
      ::close(it->second.first);
      held.folders.erase(it);
    }
  folder_ = -1;
  name_.clear();
  uri_.clear();
}

DWORD SqliteFile::status(struct stat& out) const {
  if (folder_ < 0) return ERROR_INVALID_HANDLE;
  return ::fstatat(folder_, name_.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 ? ERROR_SUCCESS : fromErrno(errno);
}

}  // namespace kes::fs
