// Test support: a full disk for the code under test, made in a child process whose files may not grow past
// a limit (RLIMIT_FSIZE, with SIGXFSZ ignored, so that a write past it fails as on a full disk).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

namespace kes::testing {

// Room on the disk again, in the child.
inline void roomBack() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Runs `body` in a child where no file grows past `bytes`: the child's exit status is what `body` returns
// (255 when it ended otherwise), `said` what it wrote on stderr.
inline int onFullDisk(std::size_t bytes, const std::function<int()>& body, std::string& said) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return 255;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe[1], STDERR_FILENO);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // A throw must not carry the child on into the rest of the test binary.
    int status = 255;
    try {
      status = body();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(pipe[1]);
  said.clear();
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  ::close(pipe[0]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

}  // namespace kes::testing
