// Test support: kesconsole started as a process of its own, with its output in files, and waits on it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kes::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

// One kesconsole process (or another program's) with its output in files of its own; killed and awaited
// when it goes.
class Process {
 public:
  Process(const std::filesystem::path& folder, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const char* program = KESCONSOLE_PROGRAM) {
    static int counter = 0;
    const std::string tag = std::to_string(++counter);
    out_ = folder / ("out" + tag);
    err_ = folder / ("err" + tag);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    // The variables given replace the inherited ones.
    const auto replaced = [&](std::string_view variable) {
      return variable.starts_with("KESTRAVA_PROGRAM_DIR=") ||
             std::any_of(env.begin(), env.end(), [&](const std::string& given) {
               return variable.substr(0, variable.find('=') + 1) == given.substr(0, given.find('=') + 1);
             });
    };
    for (char** e = environ; *e; ++e)
      if (!replaced(*e)) envp.emplace_back(*e);
    envp.insert(envp.end(), env.begin(), env.end());
    std::vector<char*> rawArgs, rawEnv;
    for (std::string& a : argv) rawArgs.push_back(a.data());
    for (std::string& e : envp) rawEnv.push_back(e.data());
    rawArgs.push_back(nullptr);
    rawEnv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::posix_spawn(&pid_, rawArgs[0], &actions, nullptr, rawArgs.data(), rawEnv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  Outcome Wait() {
    Outcome outcome;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    pid_ = -1;
    outcome.out = ReadFile(out_);
    outcome.err = ReadFile(err_);
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

// Polls every 10 ms until ready answers true; false after the limit.
inline bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kes::testing
