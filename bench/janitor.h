// Removes a bench's temporary folder when the bench ends, however it ends. Benches only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace kes::bench {

// Removes a folder when this process ends, however it ends: a child of its own process group (so a ^C
// to the bench's group spares it) waits for the end of a pipe only this process holds, then runs rm.
class Janitor {
 public:
  explicit Janitor(const std::filesystem::path& folder) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: after it, only calls safe in a forked child.
    const std::string path = folder.string();
    char rm[] = "/bin/rm";
    char flags[] = "-rf";
    char dashes[] = "--";
    std::vector<char> target(path.begin(), path.end());
    target.push_back('\0');
    char* argv[] = {rm, flags, dashes, target.data(), nullptr};
    child_ = ::fork();
    if (child_ == 0) {
      ::setpgid(0, 0);
      ::signal(SIGINT, SIG_IGN);
      // Only its own pipe's end stays open: a copy of another janitor's writing end would keep that one
      // waiting for ever, and this process with it.
      ::dup2(ends[0], STDIN_FILENO);
      ::close_range(3, ~0U, 0);
      char byte;
      ssize_t got;
      do got = ::read(STDIN_FILENO, &byte, 1);
      while (got < 0 && errno == EINTR);
      ::execv(rm, argv);
      ::_exit(127);
    }
    ::close(ends[0]);
    if (child_ < 0) {
      ::close(ends[1]);
      return;
    }
    held_ = ends[1];
  }
  ~Janitor() {
    if (held_ < 0) return;
    ::close(held_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

 private:
  pid_t child_ = -1;
  int held_ = -1;
};

// A new folder "kes-bench-XXXXXX" under the temporary folder, removed when the process ends, however it
// ends.
inline std::filesystem::path temporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kes-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("bench set-up failed: temporary folder");
    std::abort();
  }
  static std::mutex lock;
  static std::list<Janitor> janitors;
  const std::lock_guard hold(lock);
  janitors.emplace_back(pattern);
  return pattern;
}

}  // namespace kes::bench
