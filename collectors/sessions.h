// The terminal-server sessions of one computer as the agent and KesBase read and act on them: session
// records and their text lines, user sessions, logoff and reset, the console and active interactive
// session, whether a session is alive or can show programs, the install mode, and the logged-on user.
// Calls run as the machine context's own identity unless they say otherwise; results are Win32 codes,
// ERROR_NOT_SUPPORTED wherever terminal services are absent. Stateless functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "platform/win32/wts.h"

namespace kes::collectors {

// One session as the agent reports it; cleared it has id -1 and state WTSInit.
struct TS_SESSION_INFO {
  DWORD id = static_cast<DWORD>(-1);
  std::u16string station;
  DWORD state = WTSInit;
  std::u16string clientAddress;
  std::u16string clientName;
  std::u16string user;
  std::u16string domain;

  void Reset() { *this = TS_SESSION_INFO{}; }
  bool IsConnected() const { return id != static_cast<DWORD>(-1) && state <= WTSConnectQuery; }
};

// The waits for a console to attach and for sessions to settle end after limitMs, polling on the
// machines' clock.
struct SessionWait {
  DWORD limitMs = 30000;
};

// Empty for no address, dotted for IPv4, else all twenty bytes in hex separated by colons.
std::u16string FormatClientAddress(const WTS_CLIENT_ADDRESS& address);
// "DOMAIN\user|id|console|station|state|client"; a "|" inside a text becomes "!".
std::u16string FormatSessionLine(const TS_SESSION_INFO& session);

// Every session that can be queried, in id order. ERROR_ACCESS_DENIED when the enumeration is denied,
// ERROR_NOT_SUPPORTED for every other failure.
DWORD EnumerateWtsSessions(const machine::Machine& computer, std::vector<TS_SESSION_INFO>& list);
DWORD QueryWtsSessionInfo(const machine::Machine& computer, DWORD sessionId, TS_SESSION_INFO& record);
// Active, connected and disconnected sessions with a user; with includeConsole also the console without
// one.
DWORD EnumerateUserSessions(const machine::Machine& computer, std::vector<TS_SESSION_INFO>& list, bool includeConsole);
DWORD LogoffWtsSession(const machine::Machine& computer, DWORD sessionId, bool wait);
// "reset session <id>" as the batch the agent runs; the command's own exit code is not reported.
DWORD ResetWtsSession(const machine::Machine& computer, DWORD sessionId);
// "change logon /DISABLE" and "change user /install", or "change user /execute" and "change logon /ENABLE".
void SetTerminalServerInstallMode(const machine::Machine& computer, bool install);

bool IsTerminalServicesSuite(const machine::Machine& computer);
// 1 single-user terminal services, 2 terminal server, 0 neither or unknown.
DWORD GetTerminalSuiteKind(const machine::Machine& computer);
bool IsMultipleTSSessionsAllowed(const machine::Machine& computer);

// With wait, polls every 100 ms while no session is attached, up to the wait's limit. False when none
// was found; without terminal services the session is 0.
bool GetActiveConsoleSessionId(const machine::Machine& computer, DWORD& sessionId, bool wait,
                               const SessionWait& limit = {});
// The console (wait bounded), the active interactive session; 0 for anything else or a failure.
DWORD FindActiveInteractiveSession(const machine::Machine& computer, const SessionWait& limit = {});
// Kind 0 the console, 1 the active interactive session, 2 the agent's own session; 0 otherwise.
DWORD GetSessionIdByKind(const machine::Machine& computer, DWORD kind, const SessionWait& limit = {});
// The session of the context's own token; 0 when it cannot be read.
DWORD GetOwnTokenSessionId();
bool IsSessionAlive(const machine::Machine& computer, DWORD sessionId);
bool IsSessionInteractive(const machine::Machine& computer, DWORD sessionId);

// The calling thread's user in a session (-1: the agent's own) as "DOMAIN\user"; empty with success
// when nobody is logged on there.
DWORD GetLoggedOnUser(const machine::Machine& computer, std::u16string& name, DWORD sessionId);
// The user sessions; when they cannot be enumerated, the active interactive session's user alone.
DWORD GetLoggedOnSessions(const machine::Machine& computer, std::vector<TS_SESSION_INFO>& list);

}  // namespace kes::collectors
