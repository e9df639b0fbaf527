#include "platform/fs/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/errors.h"

namespace kes::fs {
namespace {

namespace stdfs = std::filesystem;

DWORD fromErrno(int error) {
  return error == EXDEV || error == ELOOP ? ERROR_BAD_PATHNAME : win32::errnoToWin32(error);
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

DWORD statMappedPath(const stdfs::path& mapped, struct stat& out, LastLink last) {
  int fd = -1;
  if (const DWORD rc = openMappedPath(mapped, O_PATH | (last == LastLink::Name ? O_NOFOLLOW : 0), 0, fd)) return rc;
  const int rc = ::fstat(fd, &out);
  const int error = errno;
  ::close(fd);
  return rc == 0 ? ERROR_SUCCESS : fromErrno(error);
}

DWORD makeMappedFolder(const stdfs::path& mapped, unsigned mode) {
  MappedName at;
  if (const DWORD rc = openMappedName(mapped, at)) return rc;
  if (::mkdirat(at.folder(), at.name().c_str(), mode) == 0) return ERROR_SUCCESS;
  return errno == ENOENT ? ERROR_PATH_NOT_FOUND : fromErrno(errno);
}

namespace {

// A file in the way of a folder above the one wanted leaves no path to it.
DWORD makeFolders(const stdfs::path& mapped, unsigned mode, bool wanted) {
  struct stat st {};
  DWORD rc = statMappedPath(mapped, st);
  if (rc == ERROR_SUCCESS)
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : wanted ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND;
  if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return rc;
  // A drive's own folder is made where the machine root keeps drives; nothing a path names leads there.
  const std::string name = mapped.filename().string();
  if (name.size() == 7 && name.starts_with("drive_") && mapped.parent_path().parent_path().filename() == "hosts") {
    if (::mkdir(mapped.c_str(), mode) == 0 || errno == EEXIST) return ERROR_SUCCESS;
    return fromErrno(errno);
  }
  if (mapped.has_relative_path() && mapped.parent_path() != mapped) {
    rc = makeFolders(mapped.parent_path(), mode, false);
    if (rc != ERROR_SUCCESS) return rc;
  }
  rc = makeMappedFolder(mapped, mode);
  return rc == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : rc;
}

}  // namespace

DWORD makeMappedFolders(const stdfs::path& mapped, unsigned mode) { return makeFolders(mapped, mode, true); }

DWORD removeMappedPath(const stdfs::path& mapped, bool folder) {
  MappedName at;
  if (const DWORD rc = openMappedName(mapped, at)) return rc;
  if (::unlinkat(at.folder(), at.name().c_str(), folder ? AT_REMOVEDIR : 0) == 0) return ERROR_SUCCESS;
  return fromErrno(errno);
}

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

DWORD listMappedFolder(const stdfs::path& mapped, std::vector<MappedEntry>& entries) {
  entries.clear();
  int fd = -1;
  if (const DWORD rc = openMappedPath(mapped, O_RDONLY | O_DIRECTORY, 0, fd))
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return fromErrno(error);
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      MappedEntry out;
      out.name = entry->d_name;
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out.directory = S_ISDIR(st.st_mode);
        out.link = S_ISLNK(st.st_mode);
      }
      entries.push_back(std::move(out));
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  return error ? fromErrno(error) : ERROR_SUCCESS;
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
  if (target >= 0) ::close(target);
  ::close(source);
  return rc;
}

}  // namespace kes::fs
