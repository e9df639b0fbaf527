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
#include <tuple>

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

// A process's parent and state: from /proc/<pid>/stat, after the command's closing parenthesis.
bool ReadProcess(pid_t pid, ProcEntry& out) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long parent = 0;
  if (!(rest >> out.state >> parent)) return false;
  out.parent = static_cast<pid_t>(parent);
  return true;
}

DWORD ReadProcesses(std::map<pid_t, ProcEntry>& parents) {
  parents.clear();
  DIR* proc = ::opendir("/proc");
  if (!proc) return win32::errnoToWin32(errno);
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    if (ProcEntry found; ReadProcess(static_cast<pid_t>(pid), found)) parents[static_cast<pid_t>(pid)] = found;
  }
  ::closedir(proc);
  return 0;
}

bool Signal(int pidfd, int signal) { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

// The process a pid of the tree names, held by a pidfd so that a pid freed and taken again is never signalled
// in its place: it is the one found only if, while the pidfd holds it, its parent is still of the tree.
// -1 with errno ESRCH when the pid names no process of the tree any more.
int OpenDescendant(pid_t pid, pid_t root, const std::set<pid_t>& tree) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  ProcEntry entry;
  if (ReadProcess(pid, entry) && (entry.parent == root || tree.count(entry.parent)) && Signal(fd, 0)) return fd;
  ::close(fd);
  errno = ESRCH;
  return -1;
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
  std::map<pid_t, fs::Descriptor> stopped;
  DWORD result = 0;
  // Stop until no new descendant shows up and every one is seen stopped: a stopped process neither forks
  // nor ends, so none is missed.
  for (int round = 0; !result; ++round) {
    if ((result = ReadProcesses(table))) break;
    std::set<pid_t> found;
    Descendants(table, static_cast<pid_t>(pid), found);
    // One ended and reaped meanwhile (killed by another) leaves its number free for whoever comes next.
    std::erase_if(stopped, [](const auto& held) { return !Signal(held.second.get(), 0); });
    bool settled = true;
    for (pid_t child : found) {
      if (!stopped.count(child)) {
        const int fd = OpenDescendant(child, static_cast<pid_t>(pid), found);
        if (fd < 0 && errno == ESRCH) continue;
        if (fd < 0) {
          result = win32::errnoToWin32(errno);
          break;
        }
        Signal(fd, SIGSTOP);
        stopped.emplace(std::piecewise_construct, std::forward_as_tuple(child), std::forward_as_tuple(fd));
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
  // Those stopped are ended even when the walk failed: none is left stopped for good.
  for (const auto& [child, fd] : stopped) Signal(fd.get(), SIGKILL);
  return result;
}

}  // namespace kes::collectors
