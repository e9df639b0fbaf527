#include "collectors/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "collectors/desktopgrant.h"
#include "collectors/processes.h"
#include "collectors/registrypath.h"
#include "core/messagetable.h"
#include "core/product.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/machine/identity.h"
#include "platform/machine/journal.h"
#include "platform/processes/processes.h"
#include "platform/tools/tools.h"
#include "platform/registry/environment.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/sessions/sessions.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "platform/win32/messages.h"
#include "platform/win32/sysinfo.h"

extern char** environ;

namespace kes::collectors {
namespace {

constexpr DWORD kInfinite = 0xFFFFFFFFu;
constexpr DWORD kWaitTimeout = 1460;
constexpr DWORD kNoProcess = 128;
constexpr DWORD kLaunchStillActive = 259;
constexpr DWORD kReapMs = 5000;
constexpr char16_t kStars[] = u"******************************************************************";
constexpr std::u16string_view kProgramExtensions[] = {u"cmd", u"bat", u"pif", u"scf", u"exe", u"com", u"src", u"vbs"};

bool IsAbsoluteWindowsPath(std::u16string_view path) {
  return (path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) ||
         (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\');
}

// The host file a Windows path of the computer names; empty when it maps nowhere.
std::filesystem::path HostPath(const machine::Machine& computer, std::u16string_view path) {
  if (!IsAbsoluteWindowsPath(path)) return {};
  const fs::PathResult mapped = fs::fromWindowsPath(path, computer.name());
  return mapped ? mapped.path : std::filesystem::path();
}

bool Exists(const machine::Machine& computer, std::u16string_view path) {
  const std::filesystem::path host = HostPath(computer, path);
  struct stat st {};
  return !host.empty() && fs::statMappedPath(host, st) == 0;
}

std::u16string Lower(std::u16string_view text) { return text::toLower(text); }

std::u16string FolderOf(std::u16string_view path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, slash));
}

// PathIsURL: a scheme of two or more characters before a colon.
bool IsUrl(std::u16string_view path) {
  const std::size_t colon = path.find(u':');
  if (colon == std::u16string_view::npos || colon < 2) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char16_t c = path[i];
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (!letter && !(i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'))) return false;
  }
  return true;
}

// The folders a bare program name is looked for in: the system folders, then the system's Path.
std::vector<std::u16string> SearchFolders(const machine::Machine& computer) {
  std::vector<std::u16string> folders = {u"C:\\Windows\\System32", u"C:\\Windows"};
  std::u16string path;
  if (GetSystemEnvironmentVariable(computer, u"Path", path) == 0) {
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t semicolon = path.find(u';', start);
      const std::u16string entry = path.substr(start, semicolon == std::u16string::npos ? std::u16string::npos : semicolon - start);
      if (!entry.empty()) folders.push_back(entry);
      if (semicolon == std::u16string::npos) break;
      start = semicolon + 1;
    }
  }
  return folders;
}

bool SearchPath(const machine::Machine& computer, std::u16string_view name, std::u16string& found) {
  if (name.empty()) return false;
  if (IsAbsoluteWindowsPath(name)) {
    if (!Exists(computer, name)) return false;
    found = name;
    return true;
  }
  for (const std::u16string& folder : SearchFolders(computer)) {
    std::u16string candidate = folder;
    if (!candidate.empty() && candidate.back() != u'\\') candidate += u'\\';
    candidate += name;
    if (Exists(computer, candidate)) {
      found = candidate;
      return true;
    }
  }
  return false;
}

// A file search with wildcards in the last part: the first match's full path.
bool FindFile(const machine::Machine& computer, std::u16string_view path, std::u16string& found) {
  if (path.find_first_of(u"*?") == std::u16string_view::npos) {
    if (!Exists(computer, path)) return false;
    found = path;
    return true;
  }
  const std::u16string folder = FolderOf(path);
  const std::u16string pattern = Lower(path.substr(folder.size() + 1));
  const std::filesystem::path host = HostPath(computer, folder);
  std::vector<fs::MappedEntry> entries;
  if (host.empty() || fs::listMappedFolder(host, entries) != 0) return false;
  std::vector<std::u16string> names;
  for (const fs::MappedEntry& entry : entries) names.push_back(text::toUtf16(entry.name));
  std::sort(names.begin(), names.end());
  for (const std::u16string& name : names) {
    if (!fs::isFileName(name)) continue;  // joined to the folder, it would name another file
    // A '?' matches one character, '*' any run.
    const std::u16string lower = Lower(name);
    std::size_t p = 0, n = 0, star = std::u16string::npos, mark = 0;
    while (n < lower.size()) {
      if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == lower[n])) {
        ++p;
        ++n;
      } else if (p < pattern.size() && pattern[p] == u'*') {
        star = p++;
        mark = n;
      } else if (star != std::u16string::npos) {
        p = star + 1;
        n = ++mark;
      } else {
        break;
      }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    if (n == lower.size() && p == pattern.size()) {
      found = folder + u"\\" + name;
      return true;
    }
  }
  return false;
}

// One start: a stand-in's answer, a real process of the host, or a simulated process.
struct Started {
  bool tool = false;
  DWORD toolExit = 0;
  pid_t pid = 0;
  int pidfd = -1;
  DWORD simulated = 0;
  std::shared_ptr<ExitCodeChannel> channel;  // our own programs report their code through it

  DWORD processId() const { return pid ? static_cast<DWORD>(pid) : simulated; }
};

// Reaps a real process nobody waits for, so it leaves no zombie.
void ReapLater(pid_t pid, int pidfd) {
  std::thread([pid, pidfd] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
  }).detach();
}

// Where a program of the drive waits for the child, opened: above the standard descriptors and the exit-code
// channel's.
constexpr int kProgramDescriptor = 4;

// What a start holds open until the child has them.
struct Descriptors {
  int program = -1, folder = -1;
  Descriptors() = default;
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;
  ~Descriptors() {
    for (const int fd : {program, folder})
      if (fd >= 0) ::close(fd);
  }
};

// Opened beneath the drive, and kept clear of the descriptors a child is given, so no dup2 of the start
// lands on another's source.
DWORD OpenBeneath(const std::filesystem::path& path, int flags, unsigned mode, int& fd) {
  int opened = -1;
  if (const DWORD rc = fs::openMappedPath(path, flags, mode, opened)) return rc;
  fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 10);
  const int error = errno;
  ::close(opened);
  return fd < 0 ? win32::errnoToWin32(error) : 0;
}

// A capture's name is known ahead and cleared before the start: whatever stands there by the time it is
// opened was put there by another, and a link there would turn the output onto the file it names.
constexpr int kCaptureFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;

// One console capture: its name, and the file made there, kept open from its making. The program being run
// may put anything at the name before it ends; what is read back is the file it was given.
struct CaptureFile {
  std::filesystem::path path;
  int fd = -1;
};

// The capture files of one run: unique, so concurrent runs never share them.
struct Capture {
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Gone on every way out, a time-out or a failed start too; a program still running keeps writing to
  // the file it holds open.
  ~Capture() {
    for (const CaptureFile* file : {&out, &err}) {
      if (file->fd >= 0) ::close(file->fd);
      if (!file->path.empty()) fs::removeMappedPath(file->path, false);
    }
  }
  CaptureFile out, err;
};

// A capture a start without a console leaves: there and empty. Something already at the name was put there by
// another and would be read back as the program's output.
DWORD MakeEmpty(Capture& capture) {
  for (CaptureFile* file : {&capture.out, &capture.err}) {
    if (file->path.empty()) continue;
    if (const DWORD rc = OpenBeneath(file->path, kCaptureFlags, 0600, file->fd); rc == ERROR_ALREADY_EXISTS) return rc;
  }
  return 0;
}

// Whether the process is to run as the starter's own account, in the starter's session.
bool StartsAsItself(const accounts::TokenPtr& starter, const LaunchOptions& options, std::u16string_view user,
                    std::u16string_view domain) {
  return starter && starter->sessionId() == options.sessionId && text::equalsNoCase(starter->name(), user) &&
         text::equalsNoCase(starter->domain(), domain);
}

DWORD SpawnReal(const machine::Machine& computer, std::u16string_view program, std::u16string_view arguments,
                std::u16string_view workFolder, Capture& capture, const LaunchOptions& options, Started& started) {
  const fs::PathResult mapped =
      options.hostProgram ? fs::PathResult{ERROR_SUCCESS, std::filesystem::path(text::toUtf8(program))}
                          : fs::fromWindowsPath(program, computer.name());
  if (!mapped) return mapped.error;
  // Half a surrogate pair has no UTF-8 form: the program would get another argument than asked.
  if (text::hasLoneSurrogate(program) || text::hasLoneSurrogate(arguments)) return ERROR_INVALID_PARAMETER;
  // A program of the drive is started from the file opened beneath it, never by its name again.
  Descriptors held;
  std::string image = mapped.path.string();
  std::string script = image;
  if (!options.hostProgram) {
    if (const DWORD rc = OpenBeneath(mapped.path, O_PATH, 0, held.program))
      return rc == ERROR_BAD_PATHNAME ? rc : ERROR_FILE_NOT_FOUND;
    struct stat st {};
    if (::fstat(held.program, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    image = script = "/proc/self/fd/" + std::to_string(kProgramDescriptor);
  } else {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(mapped.path, ec)) return ERROR_FILE_NOT_FOUND;
  }
  std::vector<std::string> argv;
  const std::u16string extension = program.size() >= 4 ? Lower(program.substr(program.size() - 4)) : u"";
  const bool batch = extension == u".bat" || extension == u".cmd";
  if (batch) {
    argv.push_back("/bin/sh");
    image = "/bin/sh";
  }
  argv.push_back(batch ? script : mapped.path.string());
  for (const std::u16string& argument : SplitWindowsArguments(arguments)) argv.push_back(text::toUtf8(argument));
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  // The captures and the working folder too are opened beneath the drive, and handed to the child open.
  for (CaptureFile* file : {&capture.out, &capture.err})
    if (!file->path.empty())
      if (const DWORD rc = OpenBeneath(file->path, kCaptureFlags, 0600, file->fd)) return rc;
  if (!workFolder.empty())
    if (const fs::PathResult work = fs::fromWindowsPath(workFolder, computer.name())) {
      const DWORD rc = OpenBeneath(work.path, O_PATH | O_DIRECTORY, 0, held.folder);
      if (rc == ERROR_BAD_PATHNAME) return rc;
    }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (held.program >= 0) posix_spawn_file_actions_adddup2(&actions, held.program, kProgramDescriptor);
  for (const auto& [fd, standard] :
       {std::pair{capture.out.fd, STDOUT_FILENO}, std::pair{capture.err.fd, STDERR_FILENO}})
    if (fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, fd, standard);
    else
      posix_spawn_file_actions_addopen(&actions, standard, "/dev/null", O_WRONLY, 0);
  if (held.folder >= 0) posix_spawn_file_actions_addfchdir_np(&actions, held.folder);
  // Only our own programs get the exit-code channel; no other child inherits its variable. They serve
  // the root they were started for, whatever this process serves.
  std::vector<std::string> environment;
  auto named = [](std::string_view entry, std::string_view variable) {
    return entry.size() > variable.size() && entry.starts_with(variable) && entry[variable.size()] == '=';
  };
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (named(entry, kExitCodeVariable)) continue;
    if (options.hostProgram && (named(entry, "KESTRAVA_COMPUTERNAME") || named(entry, "KESTRAVA_ROOT"))) continue;
    environment.emplace_back(entry);
  }
  std::shared_ptr<ExitCodeChannel> channel;
  if (options.hostProgram) {
    channel = std::make_shared<ExitCodeChannel>();
    if (const DWORD rc = channel->open()) {
      posix_spawn_file_actions_destroy(&actions);
      return rc;
    }
    posix_spawn_file_actions_adddup2(&actions, channel->childEnd(), ExitCodeChannel::childDescriptor());
    environment.push_back(ExitCodeChannel::environmentEntry());
    environment.push_back("KESTRAVA_COMPUTERNAME=" + text::toUtf8(computer.name()));
    environment.push_back("KESTRAVA_ROOT=" + computer.folder().parent_path().parent_path().string());
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, image.c_str(), &actions, nullptr, raw.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return win32::errnoToWin32(rc);
  if (channel) channel->started();
  started.channel = channel;
  started.pid = pid;
  started.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const bool system = options.user.empty();
  const std::u16string_view user = system ? std::u16string_view(u"SYSTEM") : options.user;
  const std::u16string_view domain = system ? std::u16string_view(u"NT AUTHORITY") : options.domain;
  // Any account may start programs as itself: the row is the system's own record, written with its rights
  // and journalled as the starter's. Naming another account takes the starter's own right to the table.
  const accounts::TokenPtr starter = accounts::currentToken();
  const bool asItself = StartsAsItself(starter, options, user, domain);
  DWORD registered = 0;
  {
    std::optional<machine::ScopedActor> actor;
    std::optional<accounts::ScopedImpersonation> recorder;
    if (asItself) {
      actor.emplace(machine::actor().empty() ? starter->user().text() : machine::actor());
      recorder.emplace(accounts::systemToken());
    }
    registered =
        processes::Processes(computer).registerLaunched(static_cast<DWORD>(pid), options.sessionId, user, domain);
  }
  // A starter without the right to name another account cannot record the program: it runs unlisted as
  // anyone's, with that starter's own rights.
  if (!channel && !asItself && registered == ERROR_ACCESS_DENIED) return 0;
  // A child that ended before it could be registered (a bad command line) did nothing as anyone.
  siginfo_t ended{};
  if (registered && ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      ended.si_pid == pid)
    return 0;
  if (registered) {
    // A program of ours that could not be given its identity must not act as anyone else, and no other
    // may run unrecorded where the starter had the right to record it: nobody could end it. Held stopped,
    // it forks no more while what it started already is ended, before any of those goes to another parent.
    ::kill(pid, SIGSTOP);
    EndProcessDescendants(pid);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (started.pidfd >= 0) ::close(started.pidfd);
    started = Started();
    return registered;
  }
  if (channel) channel->registered();
  return 0;
}

DWORD Launch(const machine::Machine& computer, std::u16string_view program, std::u16string_view arguments,
             std::u16string_view workFolder, Capture& capture, const LaunchOptions& options, Started& started) {
  started = Started();
  // A NUL ends the name or an argument early where the program starts: it would run with others than asked.
  if (program.find(u'\0') != std::u16string_view::npos || arguments.find(u'\0') != std::u16string_view::npos)
    return ERROR_INVALID_PARAMETER;
  std::u16string commandLine = program.find(u' ') != std::u16string_view::npos && !program.starts_with(u"\"")
                                   ? u"\"" + std::u16string(program) + u"\""
                                   : std::u16string(program);
  if (!arguments.empty()) commandLine += u" " + std::u16string(arguments);
  bool handled = false;
  DWORD exitCode = 0;
  if (options.hostProgram) return SpawnReal(computer, program, arguments, {}, capture, options, started);
  if (const DWORD rc = processes::runTool(computer, commandLine, handled, exitCode); handled || rc) {
    if (rc) return rc;
    started.tool = true;
    started.toolExit = exitCode;
    // A stand-in writes no console; its capture files exist and are empty.
    return MakeEmpty(capture);
  }
  if (computer.live()) return SpawnReal(computer, program, arguments, workFolder, capture, options, started);
  processes::StartRequest request;
  request.imagePath = program;
  request.commandLine = commandLine;
  request.sessionId = options.sessionId;
  request.user = options.user;
  request.domain = options.domain;
  if (const DWORD rc = MakeEmpty(capture)) return rc;
  return processes::Processes(computer).start(request, started.simulated);
}

// A program with the channel gives the code it wrote; any other keeps the plain rule.
DWORD ExitCodeOf(Started& started, int status) {
  if (started.channel) return started.channel->codeFor(status);
  return WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 1;
}

// Waits for a started program: 0 with its exit code, or 1460 with 259 when the time ran out.
DWORD WaitFor(const machine::Machine& computer, Started& started, DWORD timeoutMs, DWORD& exitCode) {
  exitCode = 0;
  if (started.tool) {
    exitCode = started.toolExit;
    return 0;
  }
  if (started.simulated) {
    // Nothing runs behind a simulated process: it has done its work once started.
    processes::Processes(computer).terminate(started.simulated, 0);
    return 0;
  }
  if (started.pidfd >= 0) {
    pollfd fd{started.pidfd, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&fd, 1, timeoutMs == kInfinite ? -1 : static_cast<int>(std::min<DWORD>(timeoutMs, 0x7FFFFFFF)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      exitCode = kLaunchStillActive;
      return kWaitTimeout;
    }
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (::waitpid(started.pid, &status, WNOHANG) == 0) {
      if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) {
        exitCode = kLaunchStillActive;
        return kWaitTimeout;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exitCode = ExitCodeOf(started, status);
    started.pid = 0;
    return 0;
  }
  int status = 0;
  while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(started.pidfd);
  started.pidfd = -1;
  exitCode = ExitCodeOf(started, status);
  started.pid = 0;
  return 0;
}

// Leaves a real process that is not waited for to the reaper.
void Release(Started& started) {
  if (started.pid) ReapLater(started.pid, started.pidfd);
  started = Started();
}

std::u16string Message(UINT id) { return FormatResourceString(id).toStdU16String(); }

std::u16string Banner(const machine::Machine& computer, std::u16string_view program, std::u16string_view arguments) {
  std::u16string name;
  machine::ComputerIdentity(computer).getComputerNameEx(ComputerNameNetBIOS, name);
  const std::u16string shownArguments = arguments.empty() ? Message(90005) : std::u16string(arguments);
  const std::u16string shownProgram(program);
  return std::u16string(kStars) + u"\n" + Message(90040) + FormatResourceString(90041, name.c_str()).toStdU16String() +
         FormatResourceString(90042, shownProgram.c_str(), shownArguments.c_str()).toStdU16String() + kStars + u"\n\n";
}

bool MakeCapture(const machine::Machine& computer, Capture& capture) {
  static std::atomic<std::uint64_t> runs{0};
  const fs::PathResult temp = fs::fromWindowsPath(u"C:\\Windows\\Temp", computer.name());
  if (!temp || fs::makeMappedFolders(temp.path) != 0) return false;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++runs);
  capture.out.path = temp.path / ("kesRunConsoleOut-" + tag + ".txt");
  capture.err.path = temp.path / ("kesRunConsoleOutErr-" + tag + ".txt");
  // A leftover that stays would fail the start: the run goes on without its output instead.
  for (const CaptureFile* file : {&capture.out, &capture.err})
    if (const DWORD rc = fs::removeMappedPath(file->path, false); rc != 0 && rc != ERROR_FILE_NOT_FOUND) {
      capture.out.path.clear();
      capture.err.path.clear();
      return false;
    }
  return true;
}

// The most a capture is read back: an answer frame carries at most 256 MiB, and the output and error texts,
// two bytes a character, stay well within it.
constexpr std::size_t kCaptureLimit = 32u << 20;

// The capture's bytes from its start as UTF-8 text; the Win32 code why it could not be read.
DWORD ReadCaptured(const machine::Machine& computer, const CaptureFile& file, std::u16string& text) {
  text.clear();
  // Scripted faults stand for what another process holding the file would cause.
  if (const DWORD rc = computer.read(processes::processesFacility(), "ReadConsoleOutput", file.path.filename().u16string(),
                                     [](machine::Transaction&) -> DWORD { return 0; }))
    return rc;
  if (file.fd < 0) return ERROR_FILE_NOT_FOUND;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return win32::errnoToWin32(errno);
  if (static_cast<std::uint64_t>(st.st_size) > kCaptureLimit) return ERROR_FILE_TOO_LARGE;
  // The program's own descriptor shares the offset: read by position, from the start.
  std::string bytes;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file.fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return win32::errnoToWin32(errno);
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kCaptureLimit) return ERROR_FILE_TOO_LARGE;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  text = text::toUtf16(bytes);
  return 0;
}

constexpr DWORD kDesktopGrantFailed = 1627;  // ERROR_FUNCTION_FAILED

bool IsShellItem(DWORD kind) {
  return kind == PATH_KIND_URL || kind == PATH_KIND_ROOT || kind == PATH_KIND_DOCUMENT || kind == PATH_KIND_EXISTING;
}

// The class whose open command the shell runs for an item: a URL's scheme, "Drive" for a drive root,
// "Folder" for a folder or a share root, else the ProgID its extension names.
DWORD ShellClass(const machine::Machine& computer, std::u16string_view item, DWORD kind, std::u16string& out) {
  constexpr std::u16string_view kClasses = u"HKEY_LOCAL_MACHINE\\Software\\Classes\\";
  if (kind == PATH_KIND_URL) {
    out = item.substr(0, item.find(u':'));
    return 0;
  }
  if (kind == PATH_KIND_ROOT) {
    out = item.starts_with(u"\\\\") ? u"Folder" : u"Drive";
    return 0;
  }
  const std::filesystem::path host = HostPath(computer, item);
  struct stat st {};
  if (kind == PATH_KIND_EXISTING && !host.empty() && fs::statMappedPath(host, st) == 0 && S_ISDIR(st.st_mode)) {
    out = u"Folder";
    return 0;
  }
  // A document named by its full path must be there to be opened.
  if (IsAbsoluteWindowsPath(item) && !Exists(computer, item)) return ERROR_FILE_NOT_FOUND;
  const std::size_t dot = item.find_last_of(u".\\/");
  if (dot == std::u16string_view::npos || item[dot] != u'.') return ERROR_NO_ASSOCIATION;
  std::u16string progId;
  if (RegReadValueTextByPath(computer, std::u16string(kClasses) + std::u16string(item.substr(dot)), u"", progId) != 0 ||
      progId.empty())
    return ERROR_NO_ASSOCIATION;
  out = std::move(progId);
  return 0;
}

// The computer's registered association opens the item: its class's open command with the item in place
// of %1 (or %L), or after it. ERROR_NO_ASSOCIATION when there is none.
DWORD AssociatedCommand(const machine::Machine& computer, std::u16string_view item, DWORD kind,
                        std::u16string& program, std::u16string& arguments) {
  std::u16string cls;
  if (const DWORD rc = ShellClass(computer, item, kind, cls)) return rc;
  std::u16string command;
  if (RegReadValueTextByPath(computer, u"HKEY_LOCAL_MACHINE\\Software\\Classes\\" + cls + u"\\shell\\open\\command",
                             u"", command) != 0 ||
      command.empty())
    return ERROR_NO_ASSOCIATION;
  bool placed = false;
  for (const std::u16string_view marker : {std::u16string_view(u"%1"), std::u16string_view(u"%L"), std::u16string_view(u"%l")})
    for (std::size_t at = command.find(marker); at != std::u16string::npos; at = command.find(marker, at + item.size())) {
      command.replace(at, marker.size(), item);
      placed = true;
    }
  if (!placed) command += u" \"" + std::u16string(item) + u"\"";
  const std::size_t first = command.find_first_not_of(u' ');
  if (first == std::u16string::npos) return ERROR_NO_ASSOCIATION;
  std::size_t end = 0;
  if (command[first] == u'"') {
    end = command.find(u'"', first + 1);
    if (end == std::u16string::npos) return ERROR_NO_ASSOCIATION;
    program = command.substr(first + 1, end - first - 1);
    ++end;
  } else {
    end = std::min(command.find(u' ', first), command.size());
    program = command.substr(first, end - first);
  }
  const std::size_t rest = command.find_first_not_of(u' ', end);
  arguments = rest == std::u16string::npos ? std::u16string() : command.substr(rest);
  return program.empty() ? ERROR_NO_ASSOCIATION : 0;
}

// The domain a named-user mode logs on in: "." for the computer itself.
std::u16string NamedModeDomain(const machine::Machine& computer, std::u16string_view domain) {
  std::u16string where = Lower(domain);
  while (!where.empty() && where.front() == u'\\') where.erase(0, 1);
  std::u16string name;
  machine::ComputerIdentity(computer).getComputerNameEx(ComputerNameNetBIOS, name);
  if (!name.empty() && where.starts_with(Lower(name))) where = u".";
  return where;
}

// Who the mode runs as: SYSTEM in session 0, the console session's user, or a named user.
DWORD ModeIdentity(const machine::Machine& computer, std::u16string_view mode, std::u16string_view domain,
                   std::u16string_view password, LaunchOptions& options) {
  if (text::equalsNoCase(mode, u"AS_LOCAL_SYSTEM")) return 0;
  accounts::TokenPtr token;
  if (text::equalsNoCase(mode, u"AS_REMOTE_USER")) {
    // The user of the starter's own session: a helper running as that user is the user already; a
    // helper as SYSTEM takes its session's user; the agent in session 0 the console's.
    const accounts::TokenPtr own = accounts::processToken();
    DWORD session = own ? own->sessionId() : 0;
    if (own && session != 0 && !own->isSystem()) {
      token = own;
    } else {
      sessions::Sessions table;
      if (const DWORD rc = sessions::Sessions::open(computer.name(), table)) return rc;
      if (session == 0)
        if (const DWORD rc = table.activeConsole(session)) return rc;
      if (const DWORD rc = table.userToken(session, token)) return rc;
    }
  } else {
    // The password came in a request: never one typed at the computer.
    if (const DWORD rc = accounts::logonUser(computer, mode, NamedModeDomain(computer, domain), password,
                                             LOGON32_LOGON_INTERACTIVE, token, accounts::LogonOrigin::Network))
      return rc;
    // The user's own token must be able to open the interactive desktop; the agent grants it as itself.
    const accounts::ScopedImpersonation self(nullptr);
    if (!GrantDesktopAccessToDomainUsers(computer, *token)) return kDesktopGrantFailed;
  }
  options.sessionId = token->sessionId();
  options.user = token->name();
  options.domain = token->domain();
  return 0;
}

}  // namespace

bool IsNamedUserMode(std::u16string_view mode) {
  return !mode.empty() && !text::equalsNoCase(mode, u"AS_LOCAL_SYSTEM") && !text::equalsNoCase(mode, u"AS_REMOTE_USER");
}

accounts::LogonTarget NamedModeTarget(const machine::Machine& computer, std::u16string_view mode,
                                      std::u16string_view domain) {
  return accounts::logonTarget(computer, mode, NamedModeDomain(computer, domain));
}

bool SearchProgramPath(const machine::Machine& computer, std::u16string_view name, std::u16string& found) {
  return SearchPath(computer, name, found);
}

DWORD ResolveProgramPath(const machine::Machine& computer, std::u16string& path) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  if (IsUrl(path)) return PATH_KIND_URL;
  std::u16string extension;
  if (path.size() >= 5 && path[path.size() - 4] == u'.') extension = Lower(path.substr(path.size() - 3));
  if (!extension.empty()) {
    if (std::find(std::begin(kProgramExtensions), std::end(kProgramExtensions), extension) == std::end(kProgramExtensions))
      return PATH_KIND_DOCUMENT;
    std::u16string found;
    if (FindFile(computer, path, found) || SearchPath(computer, path, found)) path = found;
    return PATH_KIND_PROGRAM;
  }
  if (Exists(computer, path)) return PATH_KIND_EXISTING;
  if (path.size() < 4 && path.size() >= 2 && path[1] == u':') return PATH_KIND_ROOT;
  if (path.starts_with(u"\\\\"))
    return std::count(path.begin(), path.end(), u'\\') < 4 ? PATH_KIND_ROOT : ERROR_INVALID_PARAMETER;
  for (const char16_t* suffix : {u".exe", u".bat", u".com"}) {
    std::u16string found;
    if (SearchPath(computer, path + suffix, found)) {
      path = found;
      return PATH_KIND_PROGRAM;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

bool SplitProgramAndArguments(std::u16string_view text, std::u16string& program, std::u16string& arguments) {
  program.clear();
  arguments.clear();
  if (text.empty() || text.front() == u'.') return false;
  auto alnum = [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c > 0x7F && c != 0xA0);
  };
  bool found = false;
  std::size_t dot = text.find(u'.');
  while (dot != std::u16string_view::npos && !found) {
    std::size_t end = dot + 1;
    while (end < text.size() && alnum(text[end])) ++end;
    if (end - dot - 1 >= 2) {
      if (end == text.size()) {
        program = text;
        found = true;
        break;
      }
      const char16_t next = text[end];
      if (next == u' ' || next == u'"' || next == u'\'') {
        program = text.substr(0, end);
        arguments = text.substr(end + 1);
        found = true;
        break;
      }
      dot = text.find(u'.', end);
      continue;
    }
    dot = text.find(u'.', dot + 1);
  }
  auto trim = [](std::u16string& s) {
    const std::size_t first = s.find_first_not_of(u" \"'");
    if (first == std::u16string::npos) {
      s.clear();
      return;
    }
    s = s.substr(first, s.find_last_not_of(u" \"'") - first + 1);
  };
  trim(program);
  trim(arguments);
  if (!found) program = text;
  return true;
}

std::vector<std::u16string> SplitWindowsArguments(std::u16string_view line) {
  std::vector<std::u16string> out;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= line.size()) break;
    std::u16string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
      if (line[i] == u'\\') {
        std::size_t slashes = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++slashes;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          argument.append(slashes / 2, u'\\');
          if (slashes % 2) {
            argument += u'"';
            ++i;
          }
        } else {
          argument.append(slashes, u'\\');
        }
      } else if (line[i] == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          argument += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += line[i++];
      }
    }
    out.push_back(std::move(argument));
  }
  return out;
}

std::u16string QuotedWindowsArgument(std::u16string_view argument) {
  std::u16string out = u"\"";
  std::size_t slashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++slashes;
    } else {
      if (c == u'"') out.append(slashes + 1, u'\\');
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, u'\\');
  return out + u'"';
}

std::u16string WindowsArgument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string_view::npos) return std::u16string(argument);
  return QuotedWindowsArgument(argument);
}

DWORD StartProcessAndWait(const machine::Machine& computer, std::u16string_view program, std::u16string_view arguments,
                          const LaunchOptions& options, DWORD& exitCode, DWORD* processId) {
  exitCode = 0;
  if (processId) *processId = 0;
  std::u16string path = options.hostProgram ? std::u16string(program) : ExpandPathVariables(computer, program);
  std::u16string resolved = path;
  if (!options.hostProgram && ResolveProgramPath(computer, resolved) == PATH_KIND_PROGRAM) path = resolved;
  Started started;
  Capture none;
  if (const DWORD rc = Launch(computer, path, arguments, FolderOf(path), none, options, started)) return rc;
  if (processId) *processId = started.processId();
  if (!options.wait) {
    Release(started);
    return 0;
  }
  const DWORD rc = WaitFor(computer, started, options.timeoutMs, exitCode);
  Release(started);
  return rc;
}

DWORD RunProgram(const machine::Machine& computer, std::u16string_view programText, std::u16string_view argumentText,
                 std::u16string_view domain, std::u16string_view mode, std::u16string_view password, bool wait,
                 DWORD timeoutMs, bool killOnTimeout, bool returnOutput, std::u16string& output, bool hidden,
                 bool quiet) {
  accounts::revertToSelf();
  output.clear();
  std::optional<std::u16string> expanded = ExpandPathVariablesWithin(computer, programText);
  if (!expanded) return ERROR_FILENAME_EXCED_RANGE;
  std::u16string program = std::move(*expanded);
  std::u16string arguments;
  if (!argumentText.empty()) {
    // Arguments cut to nothing would start the program without them.
    expanded = ExpandPathVariablesWithin(computer, argumentText);
    if (!expanded) return ERROR_FILENAME_EXCED_RANGE;
    arguments = std::move(*expanded);
  } else {
    const std::u16string whole = program;
    std::u16string split;
    if (SplitProgramAndArguments(whole, program, split)) arguments = split;
  }
  std::u16string workFolder;
  std::u16string resolved = program;
  const DWORD kind = ResolveProgramPath(computer, resolved);
  if (kind == PATH_KIND_PROGRAM) {
    program = resolved;
    workFolder = FolderOf(program);
  } else if (IsShellItem(kind)) {
    // What is no program is opened: by the computer's association for the system, by the user's shell
    // otherwise, with the request's arguments after the item.
    const std::u16string item = program;
    if (text::equalsNoCase(mode, u"AS_LOCAL_SYSTEM")) {
      std::u16string associated;
      if (const DWORD rc = AssociatedCommand(computer, item, kind, program, associated)) return rc;
      if (!arguments.empty()) associated += (associated.empty() ? u"" : u" ") + arguments;
      arguments = std::move(associated);
    } else {
      program = u"explorer.exe";
      SearchPath(computer, program, program);
      arguments = arguments.empty() ? item : item + u" " + arguments;
    }
    workFolder = FolderOf(program);
  }
  Capture capture;
  bool capturing = false;
  if (wait && returnOutput) {
    if (!quiet) output += Banner(computer, programText, argumentText);
    capturing = MakeCapture(computer, capture);
    if (!capturing && !quiet) output += Message(90043);
  }
  LaunchOptions options;
  options.show = !hidden;
  if (const DWORD rc = ModeIdentity(computer, mode, domain, password, options)) return rc;
  Started started;
  if (const DWORD rc = Launch(computer, program, arguments, workFolder, capture, options, started))
    return rc;
  if (!wait) {
    Release(started);
    return 0;
  }
  if (!started.tool && !started.processId()) return kNoProcess;
  DWORD exitCode = 0;
  const DWORD processId = started.processId();
  if (WaitFor(computer, started, timeoutMs, exitCode) == kWaitTimeout) {
    if (killOnTimeout && KillProcess(computer, processId, true) == 0) {
      // Collected here, so an ended program leaves nothing behind once the answer is given.
      DWORD ignored = 0;
      WaitFor(computer, started, kReapMs, ignored);
    }
    Release(started);
    return kWaitTimeout;
  }
  if (!capturing) return 0;
  std::u16string text;
  if (const DWORD rc = ReadCaptured(computer, capture.out, text)) {
    output = rc == ERROR_FILE_NOT_FOUND
                 ? Message(90000)
                 : FormatResourceString(90001, win32::systemMessage(rc).c_str()).toStdU16String();
  } else {
    output += text;
  }
  std::u16string errors;
  if (ReadCaptured(computer, capture.err, errors) == 0 && !errors.empty()) output += errors + u"\n\n";
  return 0;
}

DWORD RunGpUpdate(const machine::Machine& computer, bool computerSide, bool userSide, bool force, bool wait) {
  std::u16string arguments;
  if (computerSide && !userSide) arguments = u"/Target:Computer";
  else if (!computerSide) arguments = u"/Target:User";
  if (force) arguments += u" /Force";
  LaunchOptions options;
  options.wait = wait;
  DWORD exitCode = 0;
  return StartProcessAndWait(computer, u"gpupdate.exe", arguments, options, exitCode);
}

namespace {

// The descriptor the starter named, when it is a pipe or socket: a stray number must not reach a file.
int NamedChannel() {
  const char* named = std::getenv(kExitCodeVariable);
  if (!named || !*named) return -1;
  char* end = nullptr;
  const long fd = std::strtol(named, &end, 10);
  struct stat info {};
  if (!end || *end != 0 || fd < 0 || fd > INT_MAX || ::fstat(static_cast<int>(fd), &info) != 0 ||
      !(S_ISSOCK(info.st_mode) || S_ISFIFO(info.st_mode)))
    return -1;
  return static_cast<int>(fd);
}

// The token of the row our launcher registered: SYSTEM, or an account of the computer or its domain.
DWORD TokenOfRow(const machine::Machine& computer, const processes::ProcessRecord& row, accounts::TokenPtr& out) {
  if (text::equalsNoCase(row.user, u"SYSTEM") && text::equalsNoCase(row.domain, u"NT AUTHORITY")) {
    out = accounts::systemToken()->duplicate(row.sessionId);
    return 0;
  }
  accounts::AccountName account;
  const std::u16string name = row.domain.empty() ? row.user : row.domain + u"\\" + row.user;
  if (const DWORD rc = accounts::LocalAccounts(computer).lookupName(name, account)) return rc;
  return accounts::makeToken(computer, account.sid, LOGON32_LOGON_INTERACTIVE, row.sessionId, out);
}

}  // namespace

DWORD AdoptRegisteredToken(const machine::Machine& computer) {
  const int fd = NamedChannel();
  if (fd < 0) return ERROR_NOT_FOUND;
  // The starter writes one byte once the row is in the table, or closes its end when it gives up.
  char ready = 0;
  ssize_t n = 0;
  for (;;) {
    n = ::recv(fd, &ready, 1, 0);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (errno != EINTR) {
      // Handed over non-blocking: the byte is waited for all the same.
      pollfd readable{fd, POLLIN, 0};
      ::poll(&readable, 1, -1);
    }
  }
  // Only a pipe (another starter's exit-code channel) is no starter of ours. A starter that closed without
  // the byte, or a channel that failed, named nobody; a row gone by now (ended with every process, or
  // another process's) names nobody either. None may leave the program acting as its own account.
  if (n < 0 && errno == ENOTSOCK) return ERROR_NOT_FOUND;
  if (n != 1) return ERROR_ACCESS_DENIED;
  processes::ProcessRecord row;
  if (processes::Processes(computer).registered(static_cast<DWORD>(::getpid()), row) != 0)
    return ERROR_ACCESS_DENIED;
  accounts::TokenPtr token;
  if (const DWORD rc = TokenOfRow(computer, row, token)) return rc;
  accounts::setProcessToken(std::move(token));
  return 0;
}

int ReportExitCode(DWORD code) {
  if (const int fd = NamedChannel(); fd >= 0) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(code), static_cast<unsigned char>(code >> 8),
                                    static_cast<unsigned char>(code >> 16), static_cast<unsigned char>(code >> 24)};
    // A starter that stopped listening must not end the program with SIGPIPE.
    const ssize_t n = ::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) (void)!::write(fd, bytes, sizeof bytes);
  }
  return ExitStatusForCode(code);
}

ExitCodeChannel::~ExitCodeChannel() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

DWORD ExitCodeChannel::open() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return win32::errnoToWin32(errno);
  read_ = ends[0];
  // Above the standard descriptors, so the child's dup2 onto descriptor 3 never meets itself.
  write_ = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  ::close(ends[1]);
  if (write_ < 0) return win32::errnoToWin32(errno);
  return 0;
}

void ExitCodeChannel::registered() {
  if (read_ < 0) return;
  const char ready = 1;
  // A child that has already ended cannot take it; that must not end the starter with SIGPIPE.
  ::send(read_, &ready, 1, MSG_NOSIGNAL);
  ::shutdown(read_, SHUT_WR);
}

std::string ExitCodeChannel::environmentEntry() {
  return std::string(kExitCodeVariable) + "=" + std::to_string(childDescriptor());
}

void ExitCodeChannel::started() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

DWORD ExitCodeChannel::codeFor(int status) {
  unsigned char bytes[4];
  std::size_t got = 0;
  if (read_ >= 0) {
    // The child has ended: what it wrote waits in the buffer, and nothing more comes from it, though a
    // grandchild may still hold the descriptor, so never wait.
    while (got < sizeof bytes) {
      const ssize_t n = ::recv(read_, bytes + got, sizeof bytes - got, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  if (got == sizeof bytes)
    return DWORD(bytes[0]) | DWORD(bytes[1]) << 8 | DWORD(bytes[2]) << 16 | DWORD(bytes[3]) << 24;
  if (WIFSIGNALED(status)) return kProcessAborted;
  return WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : kProcessAborted;
}

namespace {

constexpr AgentProgram kAgentPrograms[] = {
    {u"KesSrvUI.exe", "kessrvui"},
    {u"KestaRMS.EXE", "kestarms"},
    {u"Bridgewright.exe", "bridgewright"},
};

// The program of a command text: the quoted part, else the text up to its arguments.
std::u16string ProgramOfCommand(std::u16string_view command) {
  while (!command.empty() && command.front() == u' ') command.remove_prefix(1);
  if (!command.empty() && command.front() == u'"') {
    const std::size_t close = command.find(u'"', 1);
    return std::u16string(command.substr(1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1));
  }
  std::u16string program, arguments;
  if (SplitProgramAndArguments(command, program, arguments)) return program;
  return std::u16string(command.substr(0, command.find(u' ')));
}

}  // namespace

std::u16string GetModuleFolder(const machine::Machine& computer, bool withBackslash) {
  services::ServiceManager manager;
  services::Service service;
  services::ServiceConfig config;
  if (services::ServiceManager::open(computer, SC_MANAGER_CONNECT, manager) ||
      manager.openService(product::kAgentServiceName, SERVICE_QUERY_CONFIG, service) || service.config(config))
    return {};
  std::u16string folder = FolderOf(ProgramOfCommand(config.binaryPathName));
  while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  if (folder.empty()) return {};
  return withBackslash ? folder + u"\\" : folder;
}

std::span<const AgentProgram> AgentPrograms() { return kAgentPrograms; }

std::filesystem::path OwnProgramFolder() {
  if (const char* env = std::getenv("KESTRAVA_PROGRAM_DIR"); env && *env) return env;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

std::filesystem::path AgentProgramBinary(const machine::Machine& computer, std::u16string_view windowsPath) {
  const std::u16string path = ProgramOfCommand(windowsPath);
  const std::u16string folder = GetModuleFolder(computer, false);
  if (folder.empty() || !text::equalsNoCase(FolderOf(path), folder)) return {};
  const std::u16string_view name = std::u16string_view(path).substr(folder.size() + 1);
  for (const AgentProgram& program : kAgentPrograms)
    if (text::equalsNoCase(name, program.windowsName)) return OwnProgramFolder() / program.binary;
  return {};
}

}  // namespace kes::collectors
