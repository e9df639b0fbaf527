#include "collectors/accounts.h"

#include <algorithm>

#include "collectors/sessions.h"
#include "collectors/sessionuser.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/privileges.h"
#include "platform/accounts/profile.h"
#include "platform/machine/identity.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::collectors {
namespace {

constexpr std::size_t kMaxTextSubAuthorities = 8;

// The computer's accounts, or those of a server named "\\NAME" or "NAME".
DWORD OpenAccounts(const machine::Machine& computer, std::u16string_view server, accounts::LocalAccounts& out) {
  if (server.empty()) {
    out = accounts::LocalAccounts(computer);
    return 0;
  }
  return accounts::LocalAccounts::open(server, out);
}

// A decimal field, kept in its low 32 bits; false for an empty field or anything but digits.
bool ReadDecimal(std::u16string_view field, DWORD& value) {
  if (field.empty()) return false;
  value = 0;
  for (char16_t c : field) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + static_cast<DWORD>(c - u'0');
  }
  return true;
}

// The calling user's logon server; none when that is the computer that made its token: an account of a
// computer logs on at that computer, which stands for the one being asked.
std::u16string CallerLogonServer() {
  std::u16string server, domain;
  if (GetLogonServerAndDomain(server, domain)) return {};
  const accounts::TokenPtr caller = accounts::currentToken();
  std::u16string_view name(server);
  while (name.starts_with(u'\\')) name.remove_prefix(1);
  if (caller && text::equalsNoCase(name, caller->computer())) return {};
  return server;
}

bool IsGroupKind(DWORD sidType) {
  return sidType == SidTypeGroup || sidType == SidTypeAlias || sidType == SidTypeWellKnownGroup;
}

}  // namespace

DWORD EnableProcessPrivilege(std::u16string_view name, bool enable) {
  const accounts::TokenPtr token = accounts::processToken();
  if (!token) return ERROR_NO_TOKEN;
  LUID luid;
  if (const DWORD rc = accounts::lookupPrivilegeValue(name, luid)) return rc;
  return token->adjustPrivilege(name, enable);
}

bool SidToText(const accounts::Sid& sid, std::u16string& text) {
  text.clear();
  if (!sid) return false;
  text = u"S-1-";
  const ULONGLONG authority = sid.authority();
  if (authority <= 3 || authority == 5)
    text += static_cast<char16_t>(u'0' + authority);
  else
    text += u"UnknownAuthority!";
  for (DWORD sub : sid.subAuthorities())
    if (sub != 0xFFFFFFFFu) text += u"-" + text::toUtf16(std::to_string(sub));
  return true;
}

accounts::Sid TextToSid(std::u16string_view text) {
  const auto reject = [] {
    win32::setLastError(ERROR_INVALID_PARAMETER);
    return accounts::Sid();
  };
  if (text.size() < 5 || (text[0] != u'S' && text[0] != u's')) return reject();
  // The revision is passed over: the SID is built with revision 1 whatever the text says.
  const std::size_t revisionEnd = text.find(u'-', 2);
  if (revisionEnd == std::u16string_view::npos) return reject();
  const std::u16string_view rest = text.substr(revisionEnd + 1);
  const std::size_t authorityEnd = rest.find(u'-');
  if (authorityEnd == std::u16string_view::npos) return reject();
  std::u16string_view authorityText = rest.substr(0, authorityEnd);
  while (authorityText.size() > 1 && authorityText.front() == u'0') authorityText.remove_prefix(1);
  DWORD authority = 0;
  if (authorityText.size() != 1 || !ReadDecimal(authorityText, authority) || authority == 4 || authority > 5)
    return reject();

  std::vector<DWORD> subs;
  std::u16string_view fields = rest.substr(authorityEnd + 1);
  while (true) {
    const std::size_t dash = fields.find(u'-');
    DWORD value = 0;
    if (!ReadDecimal(fields.substr(0, dash), value) || subs.size() == kMaxTextSubAuthorities) return reject();
    subs.push_back(value);
    if (dash == std::u16string_view::npos) break;
    fields.remove_prefix(dash + 1);
  }

  std::vector<BYTE> bytes{1, static_cast<BYTE>(subs.size()), 0, 0, 0, 0, 0, static_cast<BYTE>(authority)};
  for (DWORD sub : subs)
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<BYTE>(sub >> shift));
  accounts::Sid sid;
  if (accounts::Sid::fromBytes(bytes, sid)) return reject();
  return sid;
}

DWORD GetTokenUserSid(const accounts::TokenPtr& token, accounts::Sid& sid) {
  sid = accounts::Sid();
  if (!token) return ERROR_INVALID_HANDLE;
  sid = token->user();
  return 0;
}

DWORD GetTokenUserName(const machine::Machine& computer, const accounts::TokenPtr& token, std::u16string& name) {
  name.clear();
  accounts::Sid sid;
  if (const DWORD rc = GetTokenUserSid(token, sid)) return rc;
  std::u16string sidText, account, domain;
  SidToText(sid, sidText);
  if (const DWORD rc = LookupAccountBySidText(computer, sidText, {}, account, domain)) return rc;
  name = domain + u"\\" + account;
  return 0;
}

DWORD LookupAccountBySidText(const machine::Machine& computer, std::u16string_view sidText,
                             std::u16string_view systemName, std::u16string& account, std::u16string& domain,
                             DWORD* sidType) {
  account.clear();
  domain.clear();
  const accounts::Sid sid = TextToSid(sidText);
  if (!sid) return ERROR_INVALID_PARAMETER;
  const accounts::ScopedImpersonation self(nullptr);
  accounts::LocalAccounts lsa;
  if (const DWORD rc = OpenAccounts(computer, systemName, lsa)) return rc;
  accounts::AccountName found;
  if (const DWORD rc = lsa.lookupSid(sid, found)) return rc;
  account = found.name;
  domain = found.domain;
  if (sidType) *sidType = found.use;
  return 0;
}

DWORD LookupAccountSidByName(const machine::Machine& computer, std::u16string_view name, accounts::Sid& sid,
                             std::u16string& domain, std::u16string_view server) {
  sid = accounts::Sid();
  domain.clear();
  if (name.empty()) return ERROR_INVALID_PARAMETER;
  std::u16string chosen(server);
  if (chosen.empty()) chosen = CallerLogonServer();
  const accounts::ScopedImpersonation self(nullptr);
  accounts::AccountName found;
  accounts::LocalAccounts lsa;
  DWORD rc = chosen.empty() ? ERROR_BAD_NETPATH : accounts::LocalAccounts::open(chosen, lsa);
  if (rc == 0) rc = lsa.lookupName(name, found);
  if (rc) rc = accounts::LocalAccounts(computer).lookupName(name, found);
  if (rc) return rc;
  sid = found.sid;
  domain = found.domain;
  return 0;
}

DWORD GetAccountSIDString(const machine::Machine& computer, std::u16string_view name, std::u16string& sidText,
                          std::u16string* domain, std::u16string_view server) {
  sidText.clear();
  if (name.empty()) return ERROR_INVALID_PARAMETER;
  accounts::Sid sid;
  std::u16string found;
  if (const DWORD rc = LookupAccountSidByName(computer, name, sid, found, server)) return rc;
  SidToText(sid, sidText);
  if (domain) *domain = found;
  return 0;
}

DWORD GetLocalGroupMembers(const machine::Machine& computer, std::u16string_view groupName,
                           std::vector<tagGRP_MEMBER>& members, std::u16string_view server) {
  members.clear();
  accounts::LocalAccounts lsa;
  if (const DWORD rc = OpenAccounts(computer, server, lsa)) return rc;
  std::vector<accounts::GroupMember> list;
  if (const DWORD rc = lsa.members(groupName, list)) return rc;
  for (const accounts::GroupMember& m : list) {
    tagGRP_MEMBER member;
    if (!SidToText(m.sid, member.sid)) continue;
    member.name = m.domainAndName;
    member.sidType = m.use;
    members.push_back(std::move(member));
  }
  return 0;
}

DWORD IsTokenInGroupByName(const machine::Machine& computer, const accounts::TokenPtr& token,
                           std::u16string_view accountName, bool& isMember) {
  isMember = false;
  if (!token) return ERROR_INVALID_HANDLE;
  const accounts::ScopedImpersonation self(nullptr);
  accounts::AccountName found;
  if (const DWORD rc = accounts::LocalAccounts(computer).lookupName(accountName, found)) return rc;
  // The groups the token was made with, not what the directory says now.
  const auto& groups = token->info().groups;
  isMember =
      std::any_of(groups.begin(), groups.end(), [&](const accounts::TokenGroup& g) { return g.sid == found.sid; });
  return 0;
}

DWORD IsTokenInLocalGroup(const machine::Machine& computer, const accounts::TokenPtr& token,
                          std::u16string_view groupName, bool& isMember, std::u16string_view server) {
  isMember = false;
  const accounts::ScopedImpersonation self(nullptr);
  accounts::Sid user;
  if (const DWORD rc = GetTokenUserSid(token, user)) return rc;
  std::u16string userText;
  SidToText(user, userText);
  std::vector<tagGRP_MEMBER> members;
  if (const DWORD rc = GetLocalGroupMembers(computer, groupName, members, server)) return rc;
  DWORD result = 0;
  for (const tagGRP_MEMBER& m : members) {
    if (m.sidType == SidTypeUser) {
      isMember = text::equalsNoCase(m.sid, userText);
    } else if (IsGroupKind(m.sidType)) {
      if (const DWORD rc = IsTokenInGroupByName(computer, token, m.name, isMember)) result = rc;
    }
    if (isMember) return 0;
  }
  return result;
}

DWORD IsTokenLocalAdmin(const machine::Machine& computer, const accounts::TokenPtr& token, bool& isAdmin) {
  isAdmin = false;
  if (!token) return 0;
  std::u16string group;
  {
    const accounts::ScopedImpersonation self(nullptr);
    accounts::AccountName found;
    if (const DWORD rc = accounts::LocalAccounts(computer).lookupSid(
            accounts::sids::builtinGroup(DOMAIN_ALIAS_RID_ADMINS), found))
      return rc;
    group = found.name;
  }
  return IsTokenInLocalGroup(computer, token, group, isAdmin);
}

DWORD GetDomainControllerName(const machine::Machine& computer, std::u16string& dcName, std::u16string& domainName) {
  dcName.clear();
  domainName.clear();
  const accounts::ScopedImpersonation self(nullptr);
  const machine::ComputerIdentity identity(computer);
  WKSTA_INFO_101 info;
  if (identity.netWkstaGetInfo(info) != 0 || info.wki101_computername.empty() || info.wki101_langroup.empty())
    return 0;
  domainName = info.wki101_langroup;
  DWORD rc = identity.netGetAnyDCName(domainName, dcName);
  if (rc) rc = identity.netGetDCName(domainName, dcName);
  return rc;
}

DWORD SetAccountRight(const machine::Machine& computer, std::u16string_view rightName,
                      std::u16string_view accountName, bool grant, bool enableInProcess) {
  accounts::Sid sid;
  std::u16string domain;
  if (const DWORD rc = LookupAccountSidByName(computer, accountName, sid, domain)) return rc;
  const accounts::LocalAccounts lsa(computer);
  const std::vector<std::u16string> rights{std::u16string(rightName)};
  if (const DWORD rc = grant ? lsa.addRights(sid, rights) : lsa.removeRights(sid, rights)) return rc;
  if (accounts::isLogonRight(rightName)) return 0;
  return EnableProcessPrivilege(rightName, enableInProcess);
}

std::u16string ExpandUserEnvironmentText(const machine::Machine& computer, std::u16string_view text) {
  std::u16string result(text);
  const accounts::ScopedImpersonation self(nullptr);
  {
    accounts::TokenPtr user;
    std::u16string expanded;
    // The agent's own session, whose user a service does not have: never the console's or another's.
    if (OpenSessionUserToken(computer, user, GetOwnTokenSessionId()) == 0 &&
        accounts::expandEnvironment(computer, *user, text, expanded) == 0 && !expanded.empty())
      result = std::move(expanded);
  }
  if (!text::equalsNoCase(result, text)) return result;
  // The agent runs as the computer's SYSTEM, whose environment is "the system's".
  accounts::TokenPtr system;
  if (accounts::makeToken(computer, accounts::sids::localSystem(), LOGON32_LOGON_SERVICE, 0, system)) return result;
  std::u16string expanded;
  if (accounts::expandEnvironment(computer, *system, text, expanded) == 0) result = std::move(expanded);
  if (!text::equalsNoCase(result, text)) return result;
  std::u16string unexpanded;
  if (accounts::unexpandEnvironment(computer, *system, text, unexpanded) == 0 && !unexpanded.empty())
    result = std::move(unexpanded);
  return result;
}

}  // namespace kes::collectors
