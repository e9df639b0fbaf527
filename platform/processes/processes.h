// The processes of a simulated computer: rows kept in the `processes` facility (image, arguments, owner,
// session and logon, priority, counters), the shell of every user session, the real processes our
// launcher started for the computer (any root), and on the Linux host's own root its /proc as well. A
// real process is session 0 and SYSTEM unless our launcher registered it, and only such a registered
// process can be ended or reprioritised here: no other Linux process is ever signalled. Processes is a small copyable handle; every operation is thread-safe and shared with the
// computer's other processes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/processes.h"

namespace kes::processes {

// The `processes` facility: tables process (the simulated rows), launched (real pids our launcher
// started) and desktop_window (the processes' top-level windows).
const machine::Facility& processesFacility();

struct ProcessRecord {
  DWORD pid = 0;
  DWORD parentPid = 0;
  std::u16string name;  // the image's base name, "notepad.exe"
  std::u16string imagePath;
  std::u16string commandLine;
  std::u16string user;  // the token's user and domain; empty when unknown
  std::u16string domain;
  DWORD sessionId = 0;
  std::uint64_t logonId = 0;  // the session's logon the process belongs to; 0 in session 0
  DWORD priority = NORMAL_PRIORITY_CLASS;
  DWORD threads = 1;
  ULONGLONG workingSet = 0;  // bytes
  ULONGLONG creationTime = 0;  // FILETIME
  ULONGLONG cpuTime = 0;  // kernel plus user, 100-ns units
  DWORD handles = 0;  // a real process's open descriptors
  DWORD pageFaults = 0;
  ULONGLONG ioRead = 0, ioWritten = 0;  // bytes through any read or write call
  DWORD bitness = 64;  // 32 for a program that runs under WOW64 (an ELF32 program on the host)
  bool real = false;  // a Linux process of the host
};

// One top-level window of a process.
struct WindowRecord {
  DWORD handle = 0;
  DWORD pid = 0;
  DWORD sessionId = 0;  // its process's
  std::u16string title;
};

// What a start on a simulated computer makes: the owner is the account named, else the session's user
// (SYSTEM in session 0).
struct StartRequest {
  std::u16string imagePath;  // "C:\Windows\notepad.exe"
  std::u16string commandLine;
  DWORD sessionId = 0;
  std::u16string user;  // "pat"; empty: the session's user
  std::u16string domain;
  DWORD parentPid = 0;
  DWORD priority = NORMAL_PRIORITY_CLASS;
};

class Processes {
 public:
  Processes() = default;
  explicit Processes(machine::Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, Processes& out);
  const machine::Machine& machine() const { return machine_; }

  // Every process in pid order. A row of a session that has ended, or whose user logged on again since
  // (another logon id), is gone. A pid names one process: while a registered real process runs, it is the
  // one its pid names here and in the calls below, over a simulated row or shell of the same number.
  DWORD list(std::vector<ProcessRecord>& out) const;
  // ERROR_INVALID_PARAMETER for no such pid.
  DWORD query(DWORD pid, ProcessRecord& out) const;
  // The windows of the running processes (the `desktop_window` rows), in handle order.
  DWORD windows(std::vector<WindowRecord>& out) const;
  // TerminateProcess: ERROR_INVALID_PARAMETER for no such pid; ERROR_ACCESS_DENIED for a real process our
  // launcher did not register. A session's shell ends with its session left logged on (Sessions::endShell).
  DWORD terminate(DWORD pid, UINT exitCode) const;
  // SetPriorityClass: the same codes; ERROR_INVALID_PARAMETER for an unknown class. A real process keeps
  // the class in its row (its Linux scheduling is never changed).
  DWORD setPriority(DWORD pid, DWORD priorityClass) const;
  // Whether a pid names a running process: a real one counts while it exists and has not ended, even
  // when it cannot be opened.
  DWORD alive(DWORD pid, bool& out) const;

  // Starts a simulated process with a fresh pid. ERROR_NOT_SUPPORTED on the Linux host's root (real
  // programs start through the launcher), ERROR_NO_SUCH_LOGON_SESSION for a session without a user
  // (other than 0), ERROR_INVALID_PARAMETER for an empty image path, ERROR_ACCESS_DENIED for a caller that
  // is not an administrator and starts outside its own session.
  DWORD start(const StartRequest& request, DWORD& pid) const;
  // The launcher's registration of a Linux process it started for this computer (any root), in a session
  // and as a user; the row holds while that process (same pid and start time) runs. ERROR_INVALID_PARAMETER
  // for a pid that is not running.
  DWORD registerLaunched(DWORD pid, DWORD sessionId, std::u16string_view user, std::u16string_view domain) const;
  // The registered row of a running process (its pid and start time match); ERROR_NOT_FOUND when our
  // launcher did not register it. A child reads its own row to know the token it runs with.
  DWORD registered(DWORD pid, ProcessRecord& out) const;

  // The restart's part: every simulated process ends (real ones are not touched). One journal entry.
  DWORD endAll() const;

 private:
  machine::Machine machine_;
};

}  // namespace kes::processes
