#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "collectors/launch.h"
#include "platform/accounts/token.h"
#include "platform/fs/descriptor.h"
#include "platform/fs/winpath.h"
#include "platform/processes/processes.h"
#include "platform/win32/errors.h"

extern char** environ;

namespace kes::collectors {
namespace {

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int take(int& end) { return std::exchange(end, -1); }
};

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct ProcEntry {
  pid_t parent = 0;
  char state = 0;
};

// The parent and state of every process: from /proc/<pid>/stat, after the command's closing parenthesis.
DWORD ReadProcesses(std::map<pid_t, ProcEntry>& parents) {
  parents.clear();
  DIR* proc = ::opendir("/proc");
  if (!proc) return win32::errnoToWin32(errno);
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (rest >> state >> parent) parents[static_cast<pid_t>(pid)] = {static_cast<pid_t>(parent), state};
  }
  ::closedir(proc);
  return 0;
}

void Descendants(const std::map<pid_t, ProcEntry>& parents, pid_t root, std::set<pid_t>& out) {
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t at = pending.back();
    pending.pop_back();
    for (const auto& [pid, entry] : parents)
      if (entry.parent == at && out.insert(pid).second) pending.push_back(pid);
  }
}

}  // namespace

DWORD StartRedirectedProcess(const machine::Machine& computer, const std::vector<std::string>& argv,
                             const std::filesystem::path& workFolder, const LaunchOptions& options,
                             RedirectedChild& out) {
  out = RedirectedChild();
  if (argv.empty()) return ERROR_INVALID_PARAMETER;
  // A folder on a drive is opened beneath it: a link swapped in after its check cannot move the start.
  int folder = -1;
  if (!workFolder.empty())
    if (const DWORD rc = fs::openHostPath(workFolder, O_PATH | O_DIRECTORY, 0, folder)) return rc;
  const fs::Descriptor heldFolder(folder);
  Pipe input, output, error;
  for (Pipe* p : {&input, &output, &error}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return win32::errnoToWin32(errno);
    p->read = ends[0];
    p->write = ends[1];
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error.write, STDERR_FILENO);
  if (folder >= 0) posix_spawn_file_actions_addfchdir_np(&actions, folder);
  // Whatever the process holds without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> environment;
  const std::string_view exitVariable = kExitCodeVariable;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > exitVariable.size() && entry.starts_with(exitVariable) && entry[exitVariable.size()] == '=')
      continue;
    environment.emplace_back(entry);
  }
  std::vector<char*> envp, raw;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  for (std::string& a : arguments) raw.push_back(a.data());
  raw.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, raw[0], &actions, &attributes, raw.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return win32::errnoToWin32(rc);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const bool system = options.user.empty();
  DWORD result = pidfd < 0 ? win32::errnoToWin32(errno) : 0;
  if (!result) {
    // Any account may start a process: its row is the system's own record, not the caller's write.
    const accounts::ScopedImpersonation asSystem(accounts::systemToken());
    result = processes::Processes(computer).registerLaunched(static_cast<DWORD>(pid), options.sessionId,
                                                              system ? u"SYSTEM" : options.user,
                                                              system ? u"NT AUTHORITY" : options.domain);
  }
  if (!result && !(SetNonBlocking(input.write) && SetNonBlocking(output.read) && SetNonBlocking(error.read)))
    result = win32::errnoToWin32(errno);
  if (result) {
    // A process that cannot be given its identity must not run as anyone else.
    KillAndReap(pid);
    if (pidfd >= 0) ::close(pidfd);
    return result;
  }
  out.pid = pid;
  out.pidfd = pidfd;
  out.input = input.take(input.write);
  out.output = output.take(output.read);
  out.error = error.take(error.read);
  return 0;
}

DWORD EndProcessDescendants(int pid) {
  std::map<pid_t, ProcEntry> table;
  std::set<pid_t> stopped;
  // Stop until no new descendant shows up and every one is seen stopped: a stopped process neither forks
  // nor ends, so none is missed.
  for (int round = 0;; ++round) {
    if (const DWORD rc = ReadProcesses(table)) return rc;
    std::set<pid_t> found;
    Descendants(table, static_cast<pid_t>(pid), found);
    bool settled = true;
    for (pid_t child : found) {
      if (stopped.insert(child).second) {
        ::kill(child, SIGSTOP);
        settled = false;
      } else {
        const char state = table[child].state;
        if (state != 'T' && state != 't' && state != 'Z' && state != 'X') settled = false;
      }
    }
    // A process that ignores nothing still takes a moment to stop; one that never shows it is ended anyway.
    if (settled || round >= 1000) break;
    if (round > 0) ::usleep(1000);
  }
  for (pid_t child : stopped) ::kill(child, SIGKILL);
  return 0;
}

}  // namespace kes::collectors
