// Acting as the user of a session: the session of a process, the token of a session's shell user,
// impersonating it, the session user's name and logon server, and logon by name and password.
// Impersonation is the calling thread's; the caller reverts. Results are Win32 codes. Safe from any
// thread; opening and impersonating a session user is serialised.
#pragma once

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
// "DOMAIN\user" or a bare user of the computer itself; interactive logon. ERROR_INVALID_PARAMETER for
// an empty text.
DWORD LogonUserByName(const machine::Machine& computer, std::u16string_view userSpec, std::u16string_view password,
                      accounts::TokenPtr& token);

}  // namespace kes::collectors
