// An exclusive lock across processes on a file of its own, held from construction to destruction.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs/descriptor.h"
#include "platform/win32/errors.h"

namespace kes::fs {

class LockFile {
 public:
  // A link left at the name is refused: through it the lock would make or hold a file wherever it leads.
  explicit LockFile(const std::filesystem::path& path, unsigned mode = 0600)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode)) {
    if (fd_.get() < 0) {
      error_ = win32::errnoToWin32(errno);
      return;
    }
    while (::flock(fd_.get(), LOCK_EX) != 0)
      if (errno != EINTR) {
        error_ = win32::errnoToWin32(errno);
        return;
      }
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // 0 once held, else why not.
  DWORD error() const { return error_; }

 private:
  Descriptor fd_;
  DWORD error_ = 0;
};

}  // namespace kes::fs
