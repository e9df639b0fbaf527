#include "collectors/sessionuser.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "collectors/launch.h"
#include "collectors/sessions.h"
#include "platform/accounts/profile.h"
#include "platform/processes/processes.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"

namespace kes::collectors {
namespace {

// Opening a session user's token and impersonating it happen under one lock, as the agent's do.
std::mutex& GlobalLock() {
  static std::mutex lock;
  return lock;
}

bool IsShellImage(std::u16string_view name) {
  const std::u16string lower = text::toLower(name);
  return lower.starts_with(u"explorer") || lower.starts_with(u"progman");
}

// Session to the first shell process in it, in process-list order, with the sessions in first-seen order.
DWORD SessionShellMap(const machine::Machine& computer, std::map<DWORD, DWORD>& shells, std::vector<DWORD>& order) {
  std::vector<processes::ProcessRecord> list;
  if (const DWORD rc = processes::Processes(computer).list(list)) return rc & 0xFFFF;
  for (const processes::ProcessRecord& p : list) {
    if (!IsShellImage(p.name)) continue;
    if (shells.emplace(p.sessionId, p.pid).second) order.push_back(p.sessionId);
  }
  return 0;
}
}  // namespace

DWORD GetProcessSessionId(const machine::Machine& computer, DWORD pid, DWORD& sessionId) {
  sessionId = 0;
  processes::ProcessRecord record;
  if (const DWORD rc = processes::Processes(computer).query(pid, record)) return rc;
  sessionId = record.sessionId;
  return 0;
}

DWORD GetCurrentSessionId(const machine::Machine& computer) {
  // Only the host's root runs this very process; elsewhere the agent's pid is not known.
  DWORD id = 0;
  if (computer.live() && GetProcessSessionId(computer, static_cast<DWORD>(::getpid()), id) == 0) return id;
  return GetSessionIdByKind(computer, 1);
}

DWORD OpenSessionUserToken(const machine::Machine& computer, accounts::TokenPtr& token, DWORD sessionId,
                           const SessionWait* limit) {
  token.reset();
  const accounts::ScopedImpersonation self(nullptr);
  std::map<DWORD, DWORD> shells;
  std::vector<DWORD> order;
  if (const DWORD rc = SessionShellMap(computer, shells, order)) return rc;
  DWORD chosen = sessionId;
  if (static_cast<LONG>(sessionId) >= 0) {
    if (!shells.count(sessionId)) return ERROR_NOT_LOGGED_ON;
  } else {
    if (shells.empty()) return ERROR_NOT_LOGGED_ON;
    if (shells.size() == 1) {
      chosen = order.front();
    } else {
      chosen = GetSessionIdByKind(computer, 1, limit ? *limit : SessionWait{});
      if (!shells.count(chosen)) chosen = order.front();
    }
  }
  return sessions::Sessions(computer).userToken(chosen, token);
}

DWORD ImpersonateWithToken(accounts::TokenPtr& token) {
  accounts::revertToSelf();
  if (!token) return ERROR_INVALID_HANDLE;
  accounts::TokenPtr duplicate = token->duplicate(token->sessionId());
  if (!duplicate) return ERROR_NOT_ENOUGH_MEMORY;
  token = std::move(duplicate);
  accounts::impersonate(token);
  return 0;
}

DWORD ImpersonateSessionUser(const machine::Machine& computer, DWORD sessionId) {
  if (sessionId == static_cast<DWORD>(-1)) sessionId = GetCurrentSessionId(computer);
  std::lock_guard lock(GlobalLock());
  accounts::TokenPtr token;
  if (const DWORD rc = OpenSessionUserToken(computer, token, sessionId)) return rc;
  return ImpersonateWithToken(token);
}

DWORD GetSessionUserName(const machine::Machine& computer, DWORD sessionId, std::u16string& name) {
  name.clear();
  const DWORD rc = ImpersonateSessionUser(computer, sessionId);
  if (rc) return rc;
  WKSTA_USER_INFO_1 info;
  const DWORD status = accounts::netWkstaUserGetInfo(*accounts::threadToken(), info);
  accounts::revertToSelf();
  if (status) return status;
  name = info.wkui1_logon_domain + u"\\" + info.wkui1_username;
  return 0;
}

DWORD GetLogonServerAndDomain(std::u16string& server, std::u16string& domain) {
  server.clear();
  domain.clear();
  const accounts::TokenPtr token = accounts::currentToken();
  if (!token) return ERROR_NO_TOKEN;
  WKSTA_USER_INFO_1 info;
  if (const DWORD rc = accounts::netWkstaUserGetInfo(*token, info)) return rc;
  server = info.wkui1_logon_server;
  if (server.size() > 1 && server.front() != u'\\') server = u"\\\\" + server;
  domain = info.wkui1_logon_domain;
  return 0;
}

namespace {

// "DOMAIN\user", or a user of the computer itself.
std::pair<std::u16string, std::u16string_view> SplitUserSpec(const machine::Machine& computer,
                                                             std::u16string_view userSpec) {
  const std::size_t slash = userSpec.find(u'\\');
  if (slash == std::u16string_view::npos) return {computer.name(), userSpec};
  return {std::u16string(userSpec.substr(0, slash)), userSpec.substr(slash + 1)};
}

}  // namespace

DWORD LogonUserByName(const machine::Machine& computer, std::u16string_view userSpec, std::u16string_view password,
                      accounts::TokenPtr& token) {
  token.reset();
  if (userSpec.empty()) return ERROR_INVALID_PARAMETER;
  const auto [domain, user] = SplitUserSpec(computer, userSpec);
  return accounts::logonUser(computer, user, domain, password, LOGON32_LOGON_INTERACTIVE, token,
                             accounts::LogonOrigin::Network);
}

accounts::LogonTarget LogonTargetByName(const machine::Machine& computer, std::u16string_view userSpec) {
  const auto [domain, user] = SplitUserSpec(computer, userSpec);
  return accounts::logonTarget(computer, user, domain);
}

DWORD RunAsToken(const machine::Machine& computer, std::int32_t type, std::u16string_view user,
                 std::u16string_view password, const accounts::TokenPtr& client, DWORD sessionId,
                 accounts::TokenPtr& token) {
  token.reset();
  switch (type) {
    case 0:
      token = accounts::systemToken();
      return 0;
    case 1:
      return OpenSessionUserToken(computer, token, sessionId);
    case 2:
      if (!client) return ERROR_INVALID_PARAMETER;
      token = client;
      return 0;
    case 3:
      return LogonUserByName(computer, user, password, token);
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

namespace {

DWORD EnableTcb() {
  const accounts::TokenPtr own = accounts::processToken();
  if (!own) return ERROR_NO_TOKEN;
  return own->adjustPrivilege(u"SeTcbPrivilege", true);
}

}  // namespace

DWORD DuplicateTokenForSession(const machine::Machine& computer, const accounts::TokenPtr& token,
                               accounts::TokenPtr& newToken, DWORD sessionId) {
  newToken.reset();
  if (!token) return ERROR_INVALID_HANDLE;
  if (sessionId == static_cast<DWORD>(-1)) sessionId = GetSessionIdByKind(computer, 1);
  const DWORD enabled = EnableTcb();
  newToken = token->duplicate(sessionId);
  if (!newToken) return ERROR_NOT_ENOUGH_MEMORY;
  return enabled;
}

DWORD CreateSystemTokenForSession(const machine::Machine& computer, accounts::TokenPtr& token, DWORD sessionId) {
  token.reset();
  if (const DWORD enabled = EnableTcb(); enabled != 0 && enabled != ERROR_NOT_ALL_ASSIGNED) return enabled;
  return DuplicateTokenForSession(computer, accounts::systemToken(), token, sessionId);
}

DWORD DuplicateProcessPrimaryToken(const machine::Machine& computer, accounts::TokenPtr& newToken, DWORD sessionId) {
  newToken.reset();
  accounts::TokenPtr user;
  if (const DWORD rc = OpenSessionUserToken(computer, user, sessionId)) return rc;
  newToken = user->duplicate(user->sessionId());
  return newToken ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

bool IsHelperProcess(const machine::Machine& computer, DWORD pid) {
  processes::ProcessRecord row;
  // By the launcher's own row: a seeded process may carry the same number, and the table shows it first.
  if (processes::Processes(computer).registered(pid, row) != 0) return false;
  std::u16string name = row.name;
  if (const std::size_t slash = name.find_last_of(u"\\/"); slash != std::u16string::npos) name.erase(0, slash + 1);
  for (const AgentProgram& program : AgentPrograms()) {
    if (program.binary == "bridgewright") continue;
    if (text::equalsNoCase(name, program.windowsName) || text::equalsNoCase(name, text::toUtf16(std::string(program.binary))))
      return true;
  }
  return false;
}

}  // namespace kes::collectors
