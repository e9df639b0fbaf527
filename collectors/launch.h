// Starting programs on one computer for the administrator and for the agent's own needs: %VARIABLE%
// expansion, program kinds, splitting a program from its arguments, Windows command-line splitting,
// starts that wait with a time-out and may end the program's tree, and runs that capture the console.
// The programs the system starts that never run here answer from the stand-in table; on the Linux host's
// root other programs are real processes reached through the path map (a ".bat" or ".cmd" runs as a
// /bin/sh script), started without a shell and registered with the process table; on any other root a
// start adds a simulated process. Our own programs are real registered children on every root.
// Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/paths.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/startup/startcheck.h"
#include "platform/win32/types.h"

namespace kes::collectors {

enum PathKind : DWORD {
  PATH_KIND_URL = 19680,
  PATH_KIND_EXISTING = 19681,
  PATH_KIND_ROOT = 19682,
  PATH_KIND_PROGRAM = 19683,
  PATH_KIND_DOCUMENT = 19684,
};

// A PathKind, or ERROR_INVALID_PARAMETER when nothing matched; programs found on the search path or by
// a file search replace `path` with their full path.
DWORD ResolveProgramPath(const machine::Machine& computer, std::u16string& path);
// SearchPath: a name in the system folders, then in the system's Path; an absolute path when it exists.
bool SearchProgramPath(const machine::Machine& computer, std::u16string_view name, std::u16string& found);
// The program ends after the first extension of two or more letters followed by the end, a blank or a
// quote. False for an empty text or one starting with ".".
bool SplitProgramAndArguments(std::u16string_view text, std::u16string& program, std::u16string& arguments);
// A command line split as Windows programs split it: blanks separate, double quotes group, 2n
// backslashes before a quote give n and the quote acts, 2n+1 give n and a literal quote, "" inside
// quotes is one quote.
std::vector<std::u16string> SplitWindowsArguments(std::u16string_view commandLine);
// One argument as SplitWindowsArguments reads it back: in quotes, with the backslashes before a quote, or
// before the closing quote, doubled and a quote escaped.
std::u16string QuotedWindowsArgument(std::u16string_view argument);
// The same, left bare when it is a plain word: not empty, without blank, tab or quote.
std::u16string WindowsArgument(std::u16string_view argument);

// How a start acts.
struct LaunchOptions {
  bool show = false;
  bool wait = false;
  DWORD timeoutMs = 0xFFFFFFFFu;  // without limit
  DWORD sessionId = 0;
  std::u16string user;  // the account the process runs as; empty: SYSTEM
  std::u16string domain;
  // The program is a path of the Linux host (one of our own programs), started as it is on the host's
  // own root: no path map, no stand-in.
  bool hostProgram = false;
};

// Starts the program and waits as asked: 0, WAIT_TIMEOUT (1460, the program keeps running) or the
// platform's error. exitCode is 259 after a time-out. processId (may be null) receives the started
// process's id, also when the call does not wait. A host program (one of ours) runs on any root as a real
// process serving that root (KESTRAVA_COMPUTERNAME and KESTRAVA_ROOT), registered in its process table
// with the options' session and account (SYSTEM when none) before it may act; a program that cannot be
// registered is ended and the registration's error returned; so is any program that runs as its starter's
// own account, whose row the system writes for any starter. A NUL in the program or the arguments starts
// nothing (87), nor does half a surrogate pair where a real process would get another character for it.
DWORD StartProcessAndWait(const machine::Machine& computer, std::u16string_view program, std::u16string_view arguments,
                          const LaunchOptions& options, DWORD& exitCode, DWORD* processId = nullptr);

// Command 18: mode "AS_LOCAL_SYSTEM", "AS_REMOTE_USER" (the user of the starter's own session; for a
// starter in session 0, the console's) or a user name with the domain and password. With wait and
// output, the console is captured into files of this run alone and returned after the banner (left out
// when quiet). 1460 when the wait ran out (the tree ended when
// asked), 128 without a process to wait for.
DWORD RunProgram(const machine::Machine& computer, std::u16string_view program, std::u16string_view arguments,
                 std::u16string_view domain, std::u16string_view mode, std::u16string_view password, bool wait,
                 DWORD timeoutMs, bool killOnTimeout, bool returnOutput, std::u16string& output, bool hidden,
                 bool quiet);
// Whether a command 18 mode names a user, and the account such a mode logs on, before any password is
// checked.
bool IsNamedUserMode(std::u16string_view mode);
accounts::LogonTarget NamedModeTarget(const machine::Machine& computer, std::u16string_view mode,
                                      std::u16string_view domain);
// gpupdate for the computer side, the user side or both, forced when asked.
DWORD RunGpUpdate(const machine::Machine& computer, bool computerSide, bool userSide, bool force, bool wait);

// Win32 exit codes of our own programs. A Linux exit status holds 8 bits, and 1063 or 1200 do not fit, so
// the starter names a descriptor in the environment (kExitCodeVariable) and the program writes its 32-bit
// code there, little-endian, before it ends. The starter prefers that code to the exit status.
inline constexpr char kExitCodeVariable[] = "KESTRAVA_EXIT_CODE_FD";
inline constexpr DWORD kProcessAborted = 1067;  // ended by a signal before it wrote its code

using startup::ExitStatusForCode;
// Program side: writes the code to the descriptor the starter named (nothing when none was named or it is
// unusable) and returns ExitStatusForCode(code), the status to end with.
int ReportExitCode(DWORD code);
// Program side, before acting: waits until the starter has registered this process, then makes the token
// its row names (same pid and start time) the process token. ERROR_NOT_FOUND when no starter of ours
// registered it: the process keeps its own token (the mapped Linux user).
DWORD AdoptRegisteredToken(const machine::Machine& computer);

// Starter side: the pipe behind the descriptor. open() makes it; the child gets childEnd() as descriptor
// childDescriptor() with the variable set to its number (environmentEntry()); after the start the parent
// calls started(). Not thread-safe; one per child.
class ExitCodeChannel {
 public:
  ExitCodeChannel() = default;
  ~ExitCodeChannel();
  ExitCodeChannel(const ExitCodeChannel&) = delete;
  ExitCodeChannel& operator=(const ExitCodeChannel&) = delete;

  DWORD open();
  int childEnd() const { return write_; }
  static int childDescriptor() { return 3; }
  static std::string environmentEntry();
  // Closes the parent's copy of the child's end, so the pipe ends with the child.
  void started();
  // Tells the child its row is in the process table (AdoptRegisteredToken waits for it).
  void registered();
  // After the child ended with waitpid's status: the code it wrote; else kProcessAborted when a signal
  // ended it; else its exit status.
  DWORD codeFor(int status);

 private:
  int read_ = -1;
  int write_ = -1;
};

// The agent's folder on the computer: the folder of the program the "Agentwright" service row names (its
// binary path without quotes and arguments), with exactly one trailing backslash when asked. Empty when
// the row or its path is missing.
std::u16string GetModuleFolder(const machine::Machine& computer, bool withBackslash);

// The programs the agent starts from its folder, and the program of ours that stands for each.
struct AgentProgram {
  std::u16string_view windowsName;  // "Bridgewright.exe"
  std::string_view binary;          // "bridgewright", beside agentwright
};
std::span<const AgentProgram> AgentPrograms();
// The folder of our own programs: KESTRAVA_PROGRAM_DIR when set, else the running program's folder.
std::filesystem::path OwnProgramFolder();
// The binary of ours a Windows path stands for: a program of the table in the agent's folder (names
// compared without case). Empty when the path names none.
std::filesystem::path AgentProgramBinary(const machine::Machine& computer, std::u16string_view windowsPath);

// A program of the host with its standard input, output and error on three pipes (the remote console):
// started in a session of its own (so in its own process group, without a controlling terminal), with
// only the three pipes inherited, and registered in the computer's process table with the options'
// session and account (SYSTEM when none). The agent's ends are close-on-exec and non-blocking; the
// caller owns them and the pidfd, and reaps the process.
struct RedirectedChild {
  int pid = 0;
  int pidfd = -1;   // readable when the process ended
  int input = -1;   // the child's standard input (write end)
  int output = -1;  // its standard output (read end)
  int error = -1;   // its standard error (read end)
};
// argv[0] is a host path; an empty work folder keeps the agent's, one on a drive is opened beneath it. 0 or a
// Win32 error, nothing left open.
DWORD StartRedirectedProcess(const machine::Machine& computer, const std::vector<std::string>& argv,
                             const std::filesystem::path& workFolder, const LaunchOptions& options,
                             RedirectedChild& out);
// Ends every descendant of a process our launcher started, each with its own descendants: stopped
// first, so none can fork away or be reparented before it is ended, and each held by a pidfd once seen
// as of the tree, so a pid another process takes meanwhile is never signalled. The process itself keeps
// running. 0, else the error of the process listing or of a pidfd; those stopped by then are ended all
// the same.
DWORD EndProcessDescendants(int pid);

}  // namespace kes::collectors
