#include "scopeaction/engine/record/runlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <string>

#include "outside/kesbase/uxfiles.h"
#include "platform/win32/errors.h"

namespace nsScopeActionData {

namespace {

constexpr int kAttempts = 16;

// The folders this process holds, by lock file: its descriptor, and how many hosts, runs or reports share
// it (reports never with the others).
struct Held {
  int fd = -1;
  int hosts = 0;
  int runs = 0;
  int reports = 0;
  int& Count(CKesSA_RunLock::HOLDER holder) {
    return holder == CKesSA_RunLock::RLH_HOST ? hosts : holder == CKesSA_RunLock::RLH_RUN ? runs : reports;
  }
};

std::mutex& HeldLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::filesystem::path, Held>& HeldFolders() {
  static std::map<std::filesystem::path, Held> held;
  return held;
}

bool SameFile(int fd, const std::filesystem::path& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

DWORD ReadHolder(int fd) {
  char text[16] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  DWORD pid = 0;
  if (got > 0) std::from_chars(text, text + got, pid);
  return pid;
}

// The holder's process id, for the message of the one refused; the lock itself does not depend on it.
void WriteHolder(int fd) {
  const std::string text = std::to_string(::getpid()) + '\n';
  if (::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

QString CKesSA_RunLock::LockPath(const QString& outputFolder) { return outputFolder + QStringLiteral("\\Run.lock"); }

QString CKesSA_RunLock::BusyText(const QString& name, DWORD holderPid, const QString& outputFolder) {
  const QString holder = holderPid ? QStringLiteral(" (process %1)").arg(holderPid) : QString();
  return QStringLiteral("The scope action \"%1\" is already running%2; its run record in %3 is left to that run.")
      .arg(name, holder, outputFolder);
}

DWORD CKesSA_RunLock::Acquire(const QString& outputFolder, HOLDER holder, DWORD* holderPid) {
  if (holderPid) *holderPid = 0;
  Release();
  // "\<name>" alone is no folder: nothing to hold, and nothing a run would write.
  if (Uxfiles::GetFilePathFromString(outputFolder).isEmpty()) return ERROR_PATH_NOT_FOUND;
  std::filesystem::path path;
  if (const DWORD error = Uxfiles::ResolvePath(LockPath(outputFolder), path)) return error;
  path = path.lexically_normal();

  std::lock_guard guard(HeldLock());
  auto& folders = HeldFolders();
  if (const auto found = folders.find(path); found != folders.end()) {
    Held& held = found->second;
    const bool report = holder == RLH_REPORT;
    if ((!report && held.Count(holder) > 0) || (report != (held.reports > 0))) {
      if (holderPid) *holderPid = static_cast<DWORD>(::getpid());
      return ERROR_SHARING_VIOLATION;
    }
    ++held.Count(holder);
    path_ = path;
    holder_ = holder;
    return 0;
  }
  // A holder that releases removes the file while still holding it; a file taken in between is gone
  // from its name by then, and is let go for the one named now.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return kes::win32::errnoToWin32(errno);
    struct flock whole {};
    whole.l_type = holder == RLH_REPORT ? F_RDLCK : F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
      const int error = errno;
      if (holderPid && (error == EAGAIN || error == EACCES)) *holderPid = ReadHolder(fd);
      ::close(fd);
      return error == EAGAIN || error == EACCES ? ERROR_SHARING_VIOLATION : kes::win32::errnoToWin32(error);
    }
    if (!SameFile(fd, path)) {
      ::close(fd);
      continue;
    }
    if (holder != RLH_REPORT) WriteHolder(fd);
    Held& held = folders[path];
    held.fd = fd;
    ++held.Count(holder);
    path_ = path;
    holder_ = holder;
    return 0;
  }
  return ERROR_SHARING_VIOLATION;
}

void CKesSA_RunLock::Release() {
  if (path_.empty()) return;
  std::lock_guard guard(HeldLock());
  auto& folders = HeldFolders();
  const auto found = folders.find(path_);
  if (found != folders.end()) {
    Held& held = found->second;
    --held.Count(holder_);
    if (held.hosts <= 0 && held.runs <= 0 && held.reports <= 0) {
      // A report's shared hold removes the file only when no other process holds it any more.
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      const bool alone = holder_ != RLH_REPORT || ::fcntl(held.fd, F_OFD_SETLK, &whole) == 0;
      if (alone && SameFile(held.fd, path_)) ::unlink(path_.c_str());
      ::close(held.fd);
      folders.erase(found);
    }
  }
  path_.clear();
}

}  // namespace nsScopeActionData
