#include "platform/shell/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace kes::shell {

namespace {

std::mutex hookMutex;
OpenHook& hookSlot() {
  static OpenHook hook;
  return hook;
}

std::intptr_t xdgOpen(const std::filesystem::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's chatter never reaches our console.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = file.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return SE_ERR_NOASSOC;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return kOpenStarted;
}

}  // namespace

void setOpenHook(OpenHook hook) {
  std::lock_guard lock(hookMutex);
  hookSlot() = std::move(hook);
}

std::intptr_t openFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return SE_ERR_FNF;
  OpenHook hook;
  {
    std::lock_guard lock(hookMutex);
    hook = hookSlot();
  }
  return hook ? hook(file) : xdgOpen(file);
}

}  // namespace kes::shell
