// A network from the demo's generator in a temporary root, removed when the bench ends, however it ends.
// Benches only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "demo/network.h"

namespace kes::bench {

namespace fs = std::filesystem;

// Removes a folder when this process ends, however it ends: a child of its own process group (so a ^C
// to the bench's group spares it) waits for the end of a pipe only this process holds, then runs rm.
class Janitor {
 public:
  explicit Janitor(const fs::path& folder) {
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
      ::close(ends[1]);
      char byte;
      ssize_t got;
      do got = ::read(ends[0], &byte, 1);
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

// A generated network root, the process pointed at it, removed at the end (by the janitor when the bench
// is killed or crashes).
class BenchNetwork {
 public:
  BenchNetwork(std::size_t computers, DWORD delayMs, const char* description) {
    std::string pattern = (fs::temp_directory_path() / "kes-scopeaction-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    if (!root_.empty()) janitor_ = std::make_unique<Janitor>(root_);
    ::setenv("KESTRAVA_ROOT", root_.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "BENCHHOST", 1);
    ::setenv("KESTRAVA_USER", "KESDEMO\\benchadmin", 1);
    kes::demo::NetworkOptions options;
    options.description = description;
    options.root = root_;
    options.computers = computers;
    options.adminComputer = "BENCHHOST";
    options.adminUser = "benchadmin";
    options.specials = false;
    options.delayMs = delayMs;
    options.tempFiles = false;
    error_ = kes::demo::makeNetwork(options, network_, message_);
  }
  ~BenchNetwork() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  bool ok() const { return error_ == 0 && !root_.empty(); }
  const fs::path& root() const { return root_; }
  const std::string& message() const { return message_; }
  const kes::demo::Network& network() const { return network_; }

 private:
  fs::path root_;
  std::unique_ptr<Janitor> janitor_;
  kes::demo::Network network_;
  DWORD error_ = 0;
  std::string message_;
};

}  // namespace kes::bench
