// The terminal-server sessions of a simulated computer: session 0 of the services, the console and remote
// sessions with their user, client, logon, lock state and the shell process a user session has (its id
// from the computer's process counter), as the WTS calls see them; logon for fixtures and tests, logoff,
// reset, the console's session, install mode and the end of all sessions at a restart. Kept in the
// `sessions` facility of machine.db; terminal services that are absent are a scripted fault answering
// ERROR_NOT_SUPPORTED. Sessions is a small copyable handle; every operation is thread-safe and shared with
// the computer's other processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/wts.h"

namespace kes::sessions {

// The `sessions` facility: tables session and terminal (the console's session and the install mode). On
// the Linux host's own root the console session is its Linux user's.
const machine::Facility& sessionsFacility();

// One session, whole.
struct SessionRecord {
  DWORD id = 0;
  std::u16string station;  // "Services", "Console", "RDP-Tcp#0"
  WTS_CONNECTSTATE_CLASS state = WTSInit;
  std::u16string user;  // empty when nobody is logged on
  std::u16string domain;
  accounts::Sid sid;
  std::u16string clientName;
  WTS_CLIENT_ADDRESS clientAddress;
  ULONGLONG logonTime = 0;  // FILETIME
  LUID logonId;
  bool locked = false;
  std::u16string shell;  // "explorer.exe", "progman.exe", or empty for none
  DWORD shellPid = 0;
};

// WTSQuerySessionInformation's answer: text for the names, number for the state, address for the client.
struct SessionInformation {
  std::u16string text;
  DWORD number = 0;
  WTS_CLIENT_ADDRESS address;
};

// What a fixture or test logs on: the user's token, the station ("Console" for the console session, else a
// new remote session "RDP-Tcp#<n>"), the client and the shell.
struct LogonRequest {
  accounts::TokenPtr token;
  std::u16string station = u"Console";
  std::u16string clientName;
  WTS_CLIENT_ADDRESS clientAddress;
  std::u16string shell = u"explorer.exe";
};

class Sessions {
 public:
  Sessions() = default;
  explicit Sessions(machine::Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, Sessions& out);
  const machine::Machine& machine() const { return machine_; }

  // WTSEnumerateSessions with every record, in id order.
  DWORD enumerate(std::vector<SessionRecord>& out) const;
  // ERROR_NO_SUCH_LOGON_SESSION for an unknown id.
  DWORD query(DWORD id, SessionRecord& out) const;
  // WTSQuerySessionInformation for WTSUserName, WTSWinStationName, WTSDomainName, WTSConnectState,
  // WTSClientName and WTSClientAddress; ERROR_INVALID_PARAMETER for another class.
  DWORD queryInformation(DWORD id, DWORD infoClass, SessionInformation& out) const;

  // WTSLogoffSession: the user and the shell go; the services' session and the console stay (the console
  // waits for the next user), every other session ends. ERROR_NO_SUCH_LOGON_SESSION.
  DWORD logoff(DWORD id) const;
  // The console session's reset, as "reset session" does: the same for the user, the console waiting
  // again.
  DWORD reset(DWORD id) const;
  // The session's shell process ends (TerminateProcess on it): its user stays logged on, without a shell
  // until the next logon. ERROR_INVALID_PARAMETER when no session's shell has that process id.
  DWORD endShell(DWORD pid) const;
  // WTSGetActiveConsoleSessionId: kNoConsoleSession while the console is detached.
  DWORD activeConsole(DWORD& id) const;
  // Attaches the console to a session (kNoConsoleSession detaches it). ERROR_NO_SUCH_LOGON_SESSION.
  DWORD attachConsole(DWORD id) const;
  DWORD setLocked(DWORD id, bool locked) const;
  DWORD installMode(bool& out) const;
  DWORD setInstallMode(bool install) const;

  // Logs a user on for fixtures and tests: its profile is made when missing, the shell gets a process id,
  // the session is active. ERROR_BUSY when the console has a user already; `id` is the session's.
  DWORD logon(const LogonRequest& request, DWORD& id) const;
  // The restart's part: every user logged off at once. One journal entry.
  DWORD endAll() const;

  // WTSQueryUserToken: the token of the session's user in that session. ERROR_NOT_LOGGED_ON when nobody
  // is logged on or the session has no shell; ERROR_NO_SUCH_LOGON_SESSION.
  DWORD userToken(DWORD id, accounts::TokenPtr& out) const;

 private:
  machine::Machine machine_;
};

}  // namespace kes::sessions
