// Test support: a program started as a process of its own and awaited, killed and awaited when it goes;
// its output in files of a folder (Out, Err), or read through a pipe (ReadLine, ReadAll) with a pipe to its
// input. Waits are awaited with a limit that guards against a hang only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kes::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls every 10 ms until ready answers true; false after the limit.
inline bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Forks processes that wait on one pipe and are let go at the same moment, so that all of them meet the
// same state at once: each runs body with its index and exits with its answer (3 when it was never let go).
// Their exit statuses, -1 for one that did not exit.
inline std::vector<int> RunAtOnce(int processes, const std::function<int(int)>& body) {
  int go[2];
  if (::pipe(go) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      char byte = 0;
      ::_exit(::read(go[0], &byte, 1) == 1 ? body(i) : 3);
    }
    if (child > 0) children.push_back(child);
  }
  ::close(go[0]);
  const std::string bytes(children.size(), 'g');
  [[maybe_unused]] const ssize_t written = ::write(go[1], bytes.data(), bytes.size());
  ::close(go[1]);
  std::vector<int> statuses;
  for (const pid_t child : children) {
    int status = -1;
    const bool ended = ::waitpid(child, &status, 0) == child && WIFEXITED(status);
    statuses.push_back(ended ? WEXITSTATUS(status) : -1);
  }
  return statuses;
}

// A forked child's exit status, 128 + the signal for one a signal ended; -1 when it did not end within the
// limit (a hang guard: it is killed then).
inline int WaitForChild(pid_t child, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int status = 0;
  pid_t ended = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Spawned {
 public:
  // The program and its arguments in `args`. `env` changes the inherited environment: "NAME=value" sets a
  // variable, "NAME" alone leaves it out.
  struct Pipes {};
  // Output in files of the folder; the input reads nothing.
  Spawned(const std::filesystem::path& folder, std::vector<std::string> args,
          const std::vector<std::string>& env = {}) {
    static int counter = 0;
    const std::string tag = std::to_string(++counter);
    out_ = folder / ("out" + tag);
    err_ = folder / ("err" + tag);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Start(actions, std::move(args), env);
  }
  // Pipes to the input and from the output; standard error is the test's.
  Spawned(Pipes, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    Start(actions, std::move(args), env);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Spawned() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  bool Started() const { return started_; }
  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  // One line of the piped output without its line feed; empty at the end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // The rest of the piped output.
  std::string ReadAll() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(output_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The exit status, 128 + the signal for a process a signal ended; -1 when it did not end within the
  // limit (it is killed then) or never started.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return exit_;
    exit_ = WaitForChild(pid_, limit);
    pid_ = -1;
    return exit_;
  }

 private:
  void Start(posix_spawn_file_actions_t& actions, std::vector<std::string> args, const std::vector<std::string>& env) {
    std::vector<std::string> envp;
    const auto named = [](std::string_view variable) { return variable.substr(0, variable.find('=')); };
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const std::string& given : env) replaced = replaced || named(*e) == named(given);
      if (!replaced) envp.emplace_back(*e);
    }
    for (const std::string& given : env)
      if (given.find('=') != std::string::npos) envp.push_back(given);
    std::vector<char*> rawArgs, rawEnv;
    for (std::string& a : args) rawArgs.push_back(a.data());
    for (std::string& e : envp) rawEnv.push_back(e.data());
    rawArgs.push_back(nullptr);
    rawEnv.push_back(nullptr);
    started_ = ::posix_spawn(&pid_, rawArgs[0], &actions, nullptr, rawArgs.data(), rawEnv.data()) == 0;
    if (!started_) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  pid_t pid_ = -1;
  bool started_ = false;
  int exit_ = -1;
  int input_ = -1, output_ = -1;
  std::filesystem::path out_, err_;
};

}  // namespace kes::testing
