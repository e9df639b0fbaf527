#include "agent/host/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/win32/errors.h"

namespace kes::agent::host {

AgentInstanceLock::~AgentInstanceLock() {
  if (fd_ < 0) return;
  // Removed while still held: an agent that opened it meanwhile sees another file at the path and retries.
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  ::close(fd_);
}

DWORD AgentInstanceLock::Acquire(const std::filesystem::path& machineFolder, pid_t& holder) {
  holder = 0;
  const std::filesystem::path run = machineFolder / "run";
  std::error_code ec;
  std::filesystem::create_directories(run, ec);
  file_ = run / "agentwright.pid";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Never a file a link at the name leads to: it is truncated and written.
    const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return win32::errnoToWin32(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      char text[32] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      ::close(fd);
      if (error != EWOULDBLOCK) return win32::errnoToWin32(error);
      holder = n > 0 ? static_cast<pid_t>(std::strtol(text, nullptr, 10)) : 0;
      return ERROR_SERVICE_ALREADY_RUNNING;
    }
    // The holder before may have removed the file between our open and our lock: lock the file at the path.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(file_.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      const DWORD error = win32::errnoToWin32(errno);
      ::close(fd);
      return error;
    }
    fd_ = fd;
    return ERROR_SUCCESS;
  }
  return ERROR_SHARING_VIOLATION;
}

}  // namespace kes::agent::host
