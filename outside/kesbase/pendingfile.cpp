#include "outside/kesbase/pendingfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/win32/errors.h"

namespace kesbase {

namespace stdfs = std::filesystem;

DWORD PendingFile::Open(const stdfs::path& target, bool ownerOnly) {
  Discard();
  std::error_code ec;
  if (stdfs::is_directory(target, ec)) return ERROR_ACCESS_DENIED;
  const stdfs::path folder = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  if (!stdfs::is_directory(folder, ec)) return ERROR_PATH_NOT_FOUND;
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return kes::win32::errnoToWin32(errno);
  struct stat old {};
  ::fchmod(fd, ownerOnly ? 0600 : ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
  fd_ = fd;
  target_ = target;
  temp_ = temp;
  error_ = ERROR_SUCCESS;
  return ERROR_SUCCESS;
}

DWORD PendingFile::Write(std::string_view bytes) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  while (!bytes.empty() && error_ == ERROR_SUCCESS) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno != EINTR) error_ = kes::win32::errnoToWin32(errno);
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return error_;
}

DWORD PendingFile::Commit(bool replace) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  DWORD result = error_;
  if (result == ERROR_SUCCESS && ::fsync(fd_) != 0) result = kes::win32::errnoToWin32(errno);
  if (::close(fd_) != 0 && result == ERROR_SUCCESS) result = kes::win32::errnoToWin32(errno);
  fd_ = -1;
  if (result == ERROR_SUCCESS) {
    if (replace) {
      if (::rename(temp_.c_str(), target_.c_str()) != 0) result = kes::win32::errnoToWin32(errno);
    } else if (::link(temp_.c_str(), target_.c_str()) != 0) {
      // A link leaves an existing target alone, which a rename would not.
      result = errno == EEXIST ? ERROR_FILE_EXISTS : kes::win32::errnoToWin32(errno);
    }
  }
  ::unlink(temp_.c_str());
  temp_.clear();
  return result;
}

void PendingFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

DWORD WriteWholeFile(const stdfs::path& target, std::string_view bytes, bool replace, bool ownerOnly) {
  std::error_code ec;
  if (!replace && stdfs::exists(stdfs::symlink_status(target, ec))) return ERROR_FILE_EXISTS;
  PendingFile file;
  if (const DWORD rc = file.Open(target, ownerOnly); rc != ERROR_SUCCESS) return rc;
  file.Write(bytes);
  return file.Commit(replace);
}

}  // namespace kesbase
