// Acting as the user of a session: the session of a process, the token of a session's shell user,
// impersonating it, the session user's name and logon server, and logon by name and password.
// Impersonation is the calling thread's; the caller reverts. Results are Win32 codes. Safe from any
// thread; opening and impersonating a session user is serialised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::collectors {

struct SessionWait;

// ERROR_INVALID_PARAMETER for a pid the computer does not run.
DWORD GetProcessSessionId(const machine::Machine& computer, DWORD pid, DWORD& sessionId);
// The agent process's session (on the host's root, this process), else the active interactive session.
DWORD GetCurrentSessionId(const machine::Machine& computer);
// The token of the first "explorer" or "progman" process of a session in process-list order; below 0
// (as -1) the only such session, else the active interactive one's, else the first. ERROR_NOT_LOGGED_ON
// when there is none.
DWORD OpenSessionUserToken(const machine::Machine& computer, accounts::TokenPtr& token, DWORD sessionId,
                           const SessionWait* limit = nullptr);
// Reverts, then impersonates a duplicate of the token, which replaces the caller's.
DWORD ImpersonateWithToken(accounts::TokenPtr& token);
// -1: the agent's own session. The thread is left impersonating on success.
DWORD ImpersonateSessionUser(const machine::Machine& computer, DWORD sessionId);
// "DOMAIN\user" of the session's user.
DWORD GetSessionUserName(const machine::Machine& computer, DWORD sessionId, std::u16string& name);
// The calling thread's logon server ("\\DC01") and logon domain.
DWORD GetLogonServerAndDomain(std::u16string& server, std::u16string& domain);
// "DOMAIN\user" or a bare user of the computer itself; interactive logon with a password that came in a
// request, never one typed at the computer. ERROR_INVALID_PARAMETER for an empty text.
DWORD LogonUserByName(const machine::Machine& computer, std::u16string_view userSpec, std::u16string_view password,
                      accounts::TokenPtr& token);
// The account LogonUserByName would log on, before any password is checked.
accounts::LogonTarget LogonTargetByName(const machine::Machine& computer, std::u16string_view userSpec);

// The identity a run-as request chooses: type 0 the agent (SYSTEM), 1 the user of the session (-1: the
// active interactive session's), 2 the client's own token, 3 the logon of "DOMAIN\user" with the
// password. ERROR_INVALID_PARAMETER for any other type, and for type 2 without a client token. Whether
// the client may take types 0 and 1 (an administrator of the computer) is the caller's to decide.
DWORD RunAsToken(const machine::Machine& computer, std::int32_t type, std::u16string_view user,
                 std::u16string_view password, const accounts::TokenPtr& client, DWORD sessionId,
                 accounts::TokenPtr& token);

// Tokens that start programs in a session. A session of -1 is the active interactive one. Both enable
// "SeTcbPrivilege" in the agent's own token first and answer its result (0, or ERROR_NOT_ALL_ASSIGNED
// when the agent lacks it) with the token made.
DWORD CreateSystemTokenForSession(const machine::Machine& computer, accounts::TokenPtr& token, DWORD sessionId);
DWORD DuplicateTokenForSession(const machine::Machine& computer, const accounts::TokenPtr& token,
                               accounts::TokenPtr& newToken, DWORD sessionId);
// The session user's token as a primary token of that session.
DWORD DuplicateProcessPrimaryToken(const machine::Machine& computer, accounts::TokenPtr& newToken, DWORD sessionId);
// A running process our launcher started for the computer whose image is one of the agent's helper
// programs ("KesSrvUI.exe", "KestaRMS.EXE", or our program standing for it), compared without case.
bool IsHelperProcess(const machine::Machine& computer, DWORD pid);

}  // namespace kes::collectors
