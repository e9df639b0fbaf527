#include "platform/accounts/token.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "platform/accounts/access.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/domain.h"
#include "platform/accounts/privileges.h"
#include "platform/accounts/profile.h"
#include "platform/fs/root.h"
#include "platform/fs/winpath.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/registry/accountrules.h"
#include "platform/sync/threadstate.h"
#include "platform/text/utf.h"

namespace kes::accounts {
namespace {

using machine::Machine;

constexpr DWORD kGroupEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

thread_local TokenPtr tThreadToken;
// A pooled thread's next function starts impersonating nobody, however the last one ended.
[[maybe_unused]] const bool tokenReset = sync::registerThreadStateReset(
    [] { tThreadToken = nullptr; },
    []() -> sync::ThreadStateRestore { return [kept = std::exchange(tThreadToken, nullptr)] { tThreadToken = kept; }; });
// Paths to another computer's drives are refused to a token that may not reach it.
[[maybe_unused]] const bool computersAuthorized = fs::authorizeComputersWith(authorizeComputer);
// The stores below the tokens ask them who may change what.
[[maybe_unused]] const bool storeWritesAuthorized = machine::authorizeWritesWith(authorizeWrite);
[[maybe_unused]] const bool registryRulesHandedIn =
    registry::accounts::handInRules({authorizeRegistryWrite, currentUserHive});

struct ProcessState {
  std::mutex mu;
  bool service = false;
  std::string key;
  TokenPtr token;
  // A service's one SYSTEM token, so privileges it enables stay enabled; made again when the root changes.
  std::string serviceKey;
  TokenPtr serviceToken;
  TokenPtr adopted;  // the token our launcher registered this process with
  // Whether there is one: the computer check runs at every store and registry call, and most processes
  // never adopt one, so it takes mu only when there is.
  std::atomic<bool> anyAdopted{false};
};

ProcessState& processState() {
  static ProcessState* state = new ProcessState;  // outlives every user, even those in other statics
  return *state;
}

std::vector<TokenPrivilege> privilegesOf(const std::vector<std::u16string>& rights) {
  std::vector<TokenPrivilege> out;
  for (const auto& p : privilegeNames())
    if (std::any_of(rights.begin(), rights.end(), [&](const auto& r) { return text::equalsNoCase(r, p.name); }))
      out.push_back({std::u16string(p.name), LUID{p.luid, 0},
                     p.enabledByDefault ? SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED : 0u});
  return out;
}

Sid logonGroup(DWORD logonType) {
  switch (logonType) {
    case LOGON32_LOGON_NETWORK: return sids::network();
    case LOGON32_LOGON_BATCH: return Sid(5, {3});
    case LOGON32_LOGON_SERVICE: return sids::service();
    default: return sids::interactive();
  }
}

LUID nextLogonId(const Machine& machine) {
  std::uint64_t id = 0;
  machine.nextId("logon", id);
  return LUID{static_cast<DWORD>(0x10000 + id), static_cast<LONG>(id >> 32)};
}

std::u16string controllerOf(const Machine& machine, std::u16string_view domain) {
  std::u16string dc;
  if (machine::ComputerIdentity(machine).netGetAnyDCName(domain, dc) == ERROR_SUCCESS && dc.starts_with(u"\\\\"))
    return dc.substr(2);
  return {};
}

bool accountExpired(std::u16string_view text) {
  const std::string s = text::toUtf8(text);
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value >= TIMEQ_FOREVER) return false;
  return value <= machine::fileTimeNow();
}

// Fills the groups (well-known ones, local groups of the computer) and privileges of a token whose user,
// names and domain groups are set.
DWORD completeToken(const Machine& machine, const std::vector<Sid>& domainGroups, TokenInfo& info) {
  std::vector<Sid> held{info.user, sids::everyone(), logonGroup(info.logonType), sids::authenticatedUsers()};
  held.insert(held.end(), domainGroups.begin(), domainGroups.end());
  for (std::size_t i = 1; i < held.size(); ++i) info.groups.push_back({held[i], kGroupEnabled});
  const LocalAccounts accounts(machine);
  std::vector<LocalGroupRecord> local;
  if (const DWORD err = accounts.groupsHolding(held, local)) return err;
  for (const LocalGroupRecord& group : local) {
    const bool owner = group.sid == sids::builtinGroup(DOMAIN_ALIAS_RID_ADMINS);
    info.groups.push_back({group.sid, kGroupEnabled | (owner ? SE_GROUP_OWNER : 0u)});
    held.push_back(group.sid);
  }
  std::vector<std::u16string> rights;
  if (const DWORD err = accounts.rightsOf(held, rights)) return err;
  info.privileges = privilegesOf(rights);
  return ERROR_SUCCESS;
}

DWORD localUserToken(const Machine& machine, const UserRecord& user, const std::u16string& computer, DWORD logonType,
                     DWORD sessionId, TokenPtr& out) {
  TokenInfo info;
  info.user = user.sid;
  info.domain = computer;
  info.name = user.name;
  info.computer = computer;
  info.fullName = user.fullName;
  info.sessionId = sessionId;
  info.logonType = logonType;
  info.logonServer = computer;
  if (const DWORD err = completeToken(machine, {}, info)) return err;
  info.logonId = nextLogonId(machine);
  out = std::make_shared<Token>(std::move(info));
  return ERROR_SUCCESS;
}

DWORD domainUserToken(const Machine& machine, const DomainAccount& account, const std::u16string& computer,
                      DWORD logonType, DWORD sessionId, TokenPtr& out) {
  TokenInfo info;
  info.user = account.sid;
  info.domain = account.domain;
  info.name = account.name;
  info.computer = computer;
  info.sessionId = sessionId;
  info.logonType = logonType;
  info.dnsDomain = account.dnsDomain;
  if (account.entry) {
    info.dn = account.entry->dn();
    info.principalName = account.entry->text(u"userPrincipalName");
    info.fullName = account.entry->text(u"displayName");
    if (info.fullName.empty()) info.fullName = account.entry->text(u"cn");
  }
  info.logonServer = controllerOf(machine, account.domain);
  if (info.logonServer.empty()) info.logonServer = computer;
  if (const DWORD err = completeToken(machine, domainGroupsOf(account), info)) return err;
  info.logonId = nextLogonId(machine);
  out = std::make_shared<Token>(std::move(info));
  return ERROR_SUCCESS;
}

// LOCAL SERVICE and NETWORK SERVICE.
DWORD serviceAccountToken(const Machine& machine, const Sid& user, DWORD sessionId, TokenPtr& out) {
  TokenInfo info;
  info.user = user;
  info.domain = u"NT AUTHORITY";
  info.name = user == sids::localService() ? u"LOCAL SERVICE" : u"NETWORK SERVICE";
  info.computer = LocalAccounts(machine).computerName();
  info.sessionId = sessionId;
  info.logonType = LOGON32_LOGON_SERVICE;
  info.logonServer = info.computer;
  if (const DWORD err = completeToken(machine, {}, info)) return err;
  info.logonId = LUID{user == sids::localService() ? 0x3E5u : 0x3E4u, 0};
  out = std::make_shared<Token>(std::move(info));
  return ERROR_SUCCESS;
}

DWORD checkLocalAccount(const UserRecord& user, bool lockoutApplies = true) {
  if (user.flags & UF_ACCOUNTDISABLE) return ERROR_ACCOUNT_DISABLED;
  if ((user.flags & UF_LOCKOUT) && lockoutApplies) return ERROR_ACCOUNT_LOCKED_OUT;
  if (user.accountExpires && user.accountExpires <= machine::fileTimeNow()) return ERROR_ACCOUNT_EXPIRED;
  if (user.flags & UF_PASSWORD_EXPIRED) return ERROR_PASSWORD_EXPIRED;
  return ERROR_SUCCESS;
}

DWORD checkDomainAccount(const DomainAccount& account) {
  if (account.userAccountControl & UF_ACCOUNTDISABLE) return ERROR_ACCOUNT_DISABLED;
  if (account.userAccountControl & UF_LOCKOUT) return ERROR_ACCOUNT_LOCKED_OUT;
  if (account.entry && accountExpired(account.entry->text(u"accountExpires"))) return ERROR_ACCOUNT_EXPIRED;
  if (account.userAccountControl & UF_PASSWORD_EXPIRED) return ERROR_PASSWORD_EXPIRED;
  return ERROR_SUCCESS;
}

// The interactive logon's profile and bookkeeping, done by the system.
DWORD finishLogon(const Machine& machine, const TokenPtr& token) {
  ScopedImpersonation system(systemToken());
  if (token->info().logonType == LOGON32_LOGON_INTERACTIVE) return ensureProfile(machine, *token);
  return ERROR_SUCCESS;
}

// The account a logon names, found as LogonUser finds it: one of the computer's own users, or a domain's.
struct NamedAccount {
  bool local = false;
  UserRecord user;
  DomainAccount account;
};

// A computer keeps its domain's accounts only while it is a member of that domain.
DWORD keptDomainAccount(const Machine& machine, DWORD found, const DomainAccount& account) {
  if (found) return ERROR_LOGON_FAILURE;
  machine::IdentityRecord identity;
  if (machine::ComputerIdentity(machine).read(identity) || identity.joinStatus != NetSetupDomainName ||
      !text::equalsNoCase(identity.domainName, account.domain))
    return ERROR_LOGON_FAILURE;
  return ERROR_SUCCESS;
}

DWORD findNamedAccount(const Machine& machine, const LocalAccounts& accounts, std::u16string_view user,
                       std::u16string_view domain, NamedAccount& out) {
  if (domain.empty() && user.find(u'@') != std::u16string_view::npos)
    return keptDomainAccount(machine, findDomainPrincipal(user, out.account), out.account);
  if (domain == u"." || domain.empty() || text::equalsNoCase(domain, accounts.computerName())) {
    const DWORD found = accounts.getUser(user, out.user);
    if (found != NERR_UserNotFound || !domain.empty()) {
      if (found) return found == NERR_UserNotFound ? ERROR_LOGON_FAILURE : found;
      out.local = true;
      return ERROR_SUCCESS;
    }
    machine::IdentityRecord identity;
    if (machine::ComputerIdentity(machine).read(identity) || identity.joinStatus != NetSetupDomainName)
      return ERROR_LOGON_FAILURE;
    return findNamedAccount(machine, accounts, user, identity.domainName, out);
  }
  return keptDomainAccount(machine, findDomainAccount(domain, user, out.account), out.account);
}

bool isDomainUser(const DomainAccount& account) {
  return account.use == SidTypeUser && account.entry && !account.entry->hasClass(u"computer");
}

// While an account is locked out every logon naming it is answered so, and its password is not even
// checked: a right and a wrong one cannot be told apart. The lock-out's read, the check and its count are
// one step at the account's gate.
DWORD logonLocal(const Machine& machine, const LocalAccounts& accounts, const UserRecord& user,
                 std::u16string_view password, DWORD logonType, LogonOrigin origin, TokenPtr& out) {
  // Only a password typed at the console keeps the built-in Administrator its console.
  const bool console = origin == LogonOrigin::Local && logonType == LOGON32_LOGON_INTERACTIVE;
  const bool lockoutApplies = !(console && user.rid == DOMAIN_USER_RID_ADMIN);
  LogonAttempt attempt;
  if (const DWORD err = enterGate(machine, user.name, lockoutApplies, attempt))
    return err == NERR_UserNotFound ? ERROR_LOGON_FAILURE : err;
  // The password is the account's whose token this logon makes: one renamed meanwhile, or another that took
  // its name, is no logon at all, and no guess either.
  bool matches = false;
  DWORD rc = accounts.checkPassword(user.rid, user.name, password, matches);
  if (rc == NERR_UserNotFound) {
    attempt.withdraw();
    return ERROR_LOGON_FAILURE;
  }
  if (rc == ERROR_SUCCESS && !matches) return ERROR_LOGON_FAILURE;
  if (rc == ERROR_SUCCESS) {
    rc = checkLocalAccount(user, lockoutApplies);
    if (rc == ERROR_SUCCESS) rc = localUserToken(machine, user, accounts.computerName(), logonType, 0, out);
    // The password was right: an account that may not log on is refused, not counted as guessed.
    if (rc) attempt.withdraw();
  }
  if (rc) return rc == NERR_UserNotFound ? ERROR_LOGON_FAILURE : rc;
  // The logon's own record starts the row of failures again: the gate has nothing more to write.
  {
    ScopedImpersonation system(systemToken());
    rc = accounts.recordLogon(user.rid, user.name);
  }
  if (rc) attempt.settle(true);
  else attempt.recorded();
  if (rc) return rc;
  return finishLogon(machine, out);
}

DWORD logonDomain(const Machine& machine, const DomainAccount& named, std::u16string_view password,
                  DWORD logonType, TokenPtr& out) {
  if (!isDomainUser(named)) return ERROR_LOGON_FAILURE;
  LogonAttempt attempt;
  DomainAccount account;
  if (const DWORD err = enterGate(named, attempt, account)) return err == ERROR_NONE_MAPPED ? ERROR_LOGON_FAILURE : err;
  if (!domainPasswordMatches(account, password)) return ERROR_LOGON_FAILURE;
  DWORD rc = checkDomainAccount(account);
  // Settled before the token is made: making it writes the computer's store, whose writers may wait for
  // this account's gate (a join checking its credentials).
  if (rc == ERROR_SUCCESS)
    attempt.settle(true);
  else
    attempt.withdraw();  // a right password of an account that may not log on is no guess
  if (rc == ERROR_SUCCESS)
    rc = domainUserToken(machine, account, LocalAccounts(machine).computerName(), logonType, 0, out);
  if (rc) return rc;
  return finishLogon(machine, out);
}

// The process's own account on this computer: a directory user when fs::userName() names one, else a
// local user of that name, made an administrator when it does not exist yet.
TokenPtr makeProcessToken() {
  ScopedImpersonation system(systemToken());
  Machine machine;
  if (Machine::open({}, machine)) return nullptr;
  const std::u16string full = fs::userName();
  const std::size_t slash = full.rfind(u'\\');
  const std::u16string name = slash == std::u16string::npos ? full : full.substr(slash + 1);
  TokenPtr token;
  if (slash != std::u16string::npos) {
    DomainAccount account;
    if (findDomainAccount(full.substr(0, slash), name, account) == ERROR_SUCCESS && account.use == SidTypeUser &&
        domainUserToken(machine, account, LocalAccounts(machine).computerName(), LOGON32_LOGON_INTERACTIVE, 1,
                        token) == ERROR_SUCCESS)
      return token;
  }
  if (!validAccountName(name)) return nullptr;
  const LocalAccounts accounts(machine);
  UserRecord user;
  // Found, or made with its membership, in one transaction: no other thread or process sees it half made.
  const DWORD err = machine.store().transact(machine, true, [&](machine::Transaction&) -> DWORD {
    const DWORD found = accounts.getUser(name, user);
    if (found != NERR_UserNotFound) return found;
    NewUser account;
    account.name = name;
    account.comment = u"The account this process runs as";
    Sid sid;
    LocalGroupRecord admins;
    if (const DWORD e = accounts.addUser(account, &sid)) return e;
    if (const DWORD e = accounts.getGroup(sids::builtinGroup(DOMAIN_ALIAS_RID_ADMINS), admins)) return e;
    if (const DWORD e = accounts.addMembers(admins.name, {sid})) return e;
    return accounts.getUser(name, user);
  });
  if (err) return nullptr;
  if (localUserToken(machine, user, accounts.computerName(), LOGON32_LOGON_INTERACTIVE, 1, token)) return nullptr;
  return token;
}

}  // namespace

bool Token::isMember(const Sid& sid) const {
  if (sid == info_.user) return true;
  return std::any_of(info_.groups.begin(), info_.groups.end(),
                     [&](const TokenGroup& g) { return g.sid == sid && (g.attributes & SE_GROUP_ENABLED); });
}

bool Token::isSystem() const { return info_.user == sids::localSystem(); }

bool Token::isAdministrator() const { return isSystem() || isMember(sids::builtinGroup(DOMAIN_ALIAS_RID_ADMINS)); }

std::vector<TokenPrivilege> Token::privileges() const {
  std::lock_guard lock(mu_);
  return info_.privileges;
}

bool Token::privilegeEnabled(std::u16string_view name) const {
  std::lock_guard lock(mu_);
  return std::any_of(info_.privileges.begin(), info_.privileges.end(), [&](const TokenPrivilege& p) {
    return text::equalsNoCase(p.name, name) && (p.attributes & SE_PRIVILEGE_ENABLED);
  });
}

DWORD Token::adjustPrivilege(std::u16string_view name, bool enable) {
  LUID luid;
  if (const DWORD err = lookupPrivilegeValue(name, luid)) return err;
  std::lock_guard lock(mu_);
  for (TokenPrivilege& p : info_.privileges)
    if (p.luid == luid) {
      p.attributes = enable ? (p.attributes | SE_PRIVILEGE_ENABLED) : (p.attributes & ~SE_PRIVILEGE_ENABLED);
      return ERROR_SUCCESS;
    }
  return ERROR_NOT_ALL_ASSIGNED;
}

std::shared_ptr<Token> Token::duplicate(DWORD sessionId) const {
  TokenInfo copy;
  {
    // The privileges are copied with the rest: another thread may be adjusting them.
    std::lock_guard lock(mu_);
    copy = info_;
  }
  copy.sessionId = sessionId;
  return std::make_shared<Token>(std::move(copy));
}

TokenPtr systemToken() {
  TokenInfo info;
  info.user = sids::localSystem();
  info.domain = u"NT AUTHORITY";
  info.name = u"SYSTEM";
  info.computer = fs::computerName();
  info.logonType = LOGON32_LOGON_SERVICE;
  info.logonId = LUID{0x3E7, 0};
  info.logonServer = info.computer;
  info.groups = {{sids::builtinGroup(DOMAIN_ALIAS_RID_ADMINS), kGroupEnabled | SE_GROUP_OWNER},
                 {sids::everyone(), kGroupEnabled},
                 {sids::authenticatedUsers(), kGroupEnabled}};
  for (const auto& p : privilegeNames())
    info.privileges.push_back({std::u16string(p.name), LUID{p.luid, 0},
                               p.enabledByDefault ? SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED : 0u});
  return std::make_shared<Token>(std::move(info));
}

DWORD makeToken(const Machine& machine, const Sid& user, DWORD logonType, DWORD sessionId, TokenPtr& out) {
  out = nullptr;
  if (!machine) return ERROR_INVALID_HANDLE;
  if (!user) return ERROR_INVALID_PARAMETER;
  if (user == sids::localSystem()) {
    out = systemToken()->duplicate(sessionId);
    return ERROR_SUCCESS;
  }
  if (user == sids::localService() || user == sids::networkService())
    return serviceAccountToken(machine, user, sessionId, out);
  const LocalAccounts accounts(machine);
  Sid machineSid;
  if (const DWORD err = accounts.machineSid(machineSid)) return err;
  if (machineSid.isDomainOf(user)) {
    UserRecord record;
    if (const DWORD err = accounts.getUser(user, record)) return err;
    return localUserToken(machine, record, accounts.computerName(), logonType, sessionId, out);
  }
  DomainAccount account;
  if (findDomainSid(user, account) || account.use != SidTypeUser) return ERROR_NONE_MAPPED;
  return domainUserToken(machine, account, accounts.computerName(), logonType, sessionId, out);
}

DWORD logonUser(const Machine& machine, std::u16string_view user, std::u16string_view domain,
                std::u16string_view password, DWORD logonType, TokenPtr& out, LogonOrigin origin) {
  out = nullptr;
  if (!machine) return ERROR_INVALID_HANDLE;
  if (user.empty()) return ERROR_INVALID_PARAMETER;
  const LocalAccounts accounts(machine);
  NamedAccount named;
  if (const DWORD err = findNamedAccount(machine, accounts, user, domain, named)) return err;
  if (named.local) return logonLocal(machine, accounts, named.user, password, logonType, origin, out);
  return logonDomain(machine, named.account, password, logonType, out);
}

LogonTarget logonTarget(const Machine& machine, std::u16string_view user, std::u16string_view domain) {
  LogonTarget out;
  const LocalAccounts accounts(machine);
  NamedAccount named;
  if (machine && !user.empty() && findNamedAccount(machine, accounts, user, domain, named) == ERROR_SUCCESS) {
    if (named.local) {
      out.key = named.user.sid.text();
      out.lockedOut = (named.user.flags & UF_LOCKOUT) != 0;
      out.kept = true;
      return out;
    }
    if (isDomainUser(named.account)) {
      out.key = named.account.sid.text();
      out.lockedOut = (named.account.userAccountControl & UF_LOCKOUT) != 0;
      out.kept = true;
      return out;
    }
  }
  const std::u16string where = domain.empty() || domain == u"." ? accounts.computerName() : std::u16string(domain);
  out.key = text::toUpper(where) + u"\\" + text::toUpper(user);
  return out;
}

DWORD checkLogonAllowed(const Machine& machine, const Sid& user) {
  if (!machine) return ERROR_INVALID_HANDLE;
  const LocalAccounts accounts(machine);
  Sid machineSid;
  if (const DWORD err = accounts.machineSid(machineSid)) return err;
  if (machineSid.isDomainOf(user)) {
    UserRecord record;
    if (const DWORD err = accounts.getUser(user, record)) return err == NERR_UserNotFound ? ERROR_NONE_MAPPED : err;
    return checkLocalAccount(record);
  }
  DomainAccount account;
  if (findDomainSid(user, account) || account.use != SidTypeUser) return ERROR_NONE_MAPPED;
  return checkDomainAccount(account);
}

namespace {

// Where an account of the network is kept.
enum class NetworkStore {
  Directory,  // `account` names its entry (the directory answers for accounts it gives no SID too)
  Computer,   // one of `computer`'s own users
  Workgroup,  // a computer in a workgroup, "WORKGROUP\NAME$": the computer itself, which keeps no record
};

// A computer of the network, never made for a name that only looks like one (nothing is made on disk for
// a logon that has not passed): "." and the loopback names are this computer, which has a root only once
// it was made.
DWORD openExisting(std::u16string_view name, Machine& out) {
  if (const fs::PathResult root = fs::existingMachineRoot(name); !root) return root.error;
  return Machine::open(name, out);
}

// ERROR_NONE_MAPPED when no store keeps the account.
DWORD findNetworkAccount(std::u16string_view domain, std::u16string_view user, NetworkStore& store,
                         DomainAccount& account, Machine& computer) {
  if (domain.empty() || user.empty()) return ERROR_NONE_MAPPED;
  store = NetworkStore::Directory;
  if (findDomainAccount(domain, user, account) != ERROR_NO_SUCH_DOMAIN)
    return account.entry && account.use == SidTypeUser ? ERROR_SUCCESS : ERROR_NONE_MAPPED;
  store = NetworkStore::Computer;
  if (openExisting(domain, computer) == ERROR_SUCCESS) return ERROR_SUCCESS;
  store = NetworkStore::Workgroup;
  machine::IdentityRecord identity;
  if (user.size() < 2 || user.back() != u'$' || openExisting(user.substr(0, user.size() - 1), computer) ||
      machine::ComputerIdentity(computer).read(identity) || identity.joinStatus != NetSetupWorkgroupName ||
      !text::equalsNoCase(identity.domainName, domain))
    return ERROR_NONE_MAPPED;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD checkNetworkLogonAllowed(std::u16string_view domain, std::u16string_view user) {
  NetworkStore store;
  DomainAccount account;
  Machine computer;
  if (findNetworkAccount(domain, user, store, account, computer)) return ERROR_NONE_MAPPED;
  if (store == NetworkStore::Directory) return checkDomainAccount(account);
  if (store == NetworkStore::Workgroup) return ERROR_SUCCESS;
  UserRecord record;
  if (const DWORD err = LocalAccounts(computer).getUser(user, record))
    return err == NERR_UserNotFound ? ERROR_NONE_MAPPED : err;
  return checkLocalAccount(record);
}

LogonTarget networkLogonTarget(std::u16string_view domain, std::u16string_view user) {
  LogonTarget out;
  out.key = text::toUpper(domain) + u"\\" + text::toUpper(user);
  NetworkStore store;
  DomainAccount account;
  Machine computer;
  UserRecord record;
  if (findNetworkAccount(domain, user, store, account, computer)) return out;
  if (store == NetworkStore::Directory) {
    out.key = account.sid ? account.sid.text() : text::toUpper(account.domain + u"\\" + account.name);
    out.lockedOut = (account.userAccountControl & UF_LOCKOUT) != 0;
    out.kept = true;
  } else if (store == NetworkStore::Computer && LocalAccounts(computer).getUser(user, record) == ERROR_SUCCESS) {
    out.key = record.sid.text();
    out.lockedOut = (record.flags & UF_LOCKOUT) != 0;
    out.kept = true;
  } else if (store == NetworkStore::Workgroup) {
    out.kept = true;  // the computer itself: its name is no guess
  }
  return out;
}

namespace {

// Into the gate; an account that keeps no count holds nothing and answers success.
DWORD enterLocal(const Machine& computer, const std::u16string& name, LogonAttempt& out) {
  const DWORD err = enterGate(computer, name, true, out);
  return err == NERR_UserNotFound ? ERROR_SUCCESS : err;
}

DWORD enterDomain(const DomainAccount& account, LogonAttempt& out) {
  DomainAccount current;
  const DWORD err = enterGate(account, out, current);
  return err == ERROR_NONE_MAPPED ? ERROR_SUCCESS : err;
}

}  // namespace

DWORD beginLogonAttempt(const Machine& machine, std::u16string_view user, std::u16string_view domain,
                        LogonAttempt& out) {
  out = LogonAttempt{};
  if (!machine || user.empty()) return ERROR_SUCCESS;
  const LocalAccounts accounts(machine);
  NamedAccount named;
  if (findNamedAccount(machine, accounts, user, domain, named)) return ERROR_SUCCESS;
  if (named.local) return enterLocal(machine, named.user.name, out);
  return enterDomain(named.account, out);
}

LogonTarget domainLogonTarget(std::u16string_view user, std::u16string_view domain) {
  LogonTarget out;
  out.key = text::toUpper(domain) + u"\\" + text::toUpper(user);
  DomainAccount account;
  const DWORD found = domain.empty() ? findDomainPrincipal(user, account) : findDomainAccount(domain, user, account);
  if (found || !isDomainUser(account)) return out;
  out.key = account.sid.text();
  out.lockedOut = (account.userAccountControl & UF_LOCKOUT) != 0;
  out.kept = true;
  return out;
}

DWORD beginDomainLogonAttempt(std::u16string_view user, std::u16string_view domain, LogonAttempt& out) {
  out = LogonAttempt{};
  DomainAccount account;
  const DWORD found = domain.empty() ? findDomainPrincipal(user, account) : findDomainAccount(domain, user, account);
  if (found || !isDomainUser(account)) return ERROR_SUCCESS;
  return enterDomain(account, out);
}

DWORD beginNetworkLogonAttempt(std::u16string_view domain, std::u16string_view user, LogonAttempt& out) {
  out = LogonAttempt{};
  NetworkStore store;
  DomainAccount account;
  Machine computer;
  UserRecord record;
  if (findNetworkAccount(domain, user, store, account, computer)) return ERROR_SUCCESS;
  if (store == NetworkStore::Directory) return enterDomain(account, out);
  if (store != NetworkStore::Computer || LocalAccounts(computer).getUser(user, record)) return ERROR_SUCCESS;
  return enterLocal(computer, record.name, out);
}

void setServiceProcess(bool service) {
  auto& state = processState();
  std::lock_guard lock(state.mu);
  state.service = service;
}

bool isServiceProcess() {
  auto& state = processState();
  std::lock_guard lock(state.mu);
  return state.service;
}

TokenPtr processToken() {
  auto& state = processState();
  // The token belongs to this computer's root and account, which tests switch between. What names them
  // is the environment (the host's name and Linux user stay for the process's life); read cheaply, as
  // every write asks.
  std::string key;
  for (const char* name : {"KESTRAVA_ROOT", "XDG_DATA_HOME", "HOME", "KESTRAVA_COMPUTERNAME", "KESTRAVA_USER"}) {
    const char* value = std::getenv(name);
    key += value ? value : "";
    key += '\n';
  }
  {
    std::lock_guard lock(state.mu);
    if (state.adopted) return state.adopted;
    if (state.service) {
      if (!state.serviceToken || state.serviceKey != key) {
        state.serviceToken = systemToken();
        state.serviceKey = key;
      }
      return state.serviceToken;
    }
    if (state.token && state.key == key) return state.token;
  }
  // Made outside the lock: making it writes stores whose transactions may wait for other threads.
  TokenPtr made = makeProcessToken();
  std::lock_guard lock(state.mu);
  if (state.token && state.key == key) return state.token;
  if (made) {
    state.key = key;
    state.token = made;
  }
  return made;
}

TokenPtr hostUserToken() { return makeProcessToken(); }

void setProcessToken(TokenPtr token) {
  auto& state = processState();
  std::lock_guard lock(state.mu);
  state.adopted = std::move(token);
  state.anyAdopted.store(state.adopted != nullptr, std::memory_order_release);
}

TokenPtr threadToken() { return tThreadToken; }

TokenPtr currentToken() { return tThreadToken ? tThreadToken : processToken(); }

void impersonate(TokenPtr token) { tThreadToken = std::move(token); }

void revertToSelf() { tThreadToken = nullptr; }

ScopedImpersonation::ScopedImpersonation(TokenPtr token) : previous_(std::move(tThreadToken)) {
  tThreadToken = std::move(token);
}

ScopedImpersonation::~ScopedImpersonation() { tThreadToken = std::move(previous_); }

DWORD authorizeWrite(std::u16string& actor) {
  const TokenPtr token = currentToken();
  actor = token ? token->user().text() : std::u16string();
  return token && token->isAdministrator() ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD authorizeComputer(std::u16string_view computer) {
  // The thread's token or the one our launcher gave the process: the process's own otherwise, which is
  // never a network logon's, and making it here could come back to this check.
  TokenPtr token = tThreadToken;
  if (auto& state = processState(); !token && state.anyAdopted.load(std::memory_order_acquire)) {
    std::lock_guard lock(state.mu);
    token = state.adopted;
  }
  if (!token || token->info().logonType != LOGON32_LOGON_NETWORK) return ERROR_SUCCESS;
  std::u16string target, made, self;
  if (const DWORD err = fs::canonicalComputerName(computer, target)) return err;
  if (fs::canonicalComputerName(token->computer(), made)) return ERROR_ACCESS_DENIED;
  // Only a logon made here is a client that reached this computer over the network. A network logon made
  // at another computer is this program's own session there, opened with credentials it holds for its
  // user (alternate credentials): it limits nothing this program may reach for that user.
  if (fs::canonicalComputerName(u"", self) || !text::equalsNoCase(made, self)) return ERROR_SUCCESS;
  if (text::equalsNoCase(target, made)) return ERROR_SUCCESS;
  // A renamed computer keeps its folder under its old name: the one folder is the one computer.
  const fs::PathResult asked = fs::existingMachineRoot(target), own = fs::existingMachineRoot(made);
  return asked && own && asked.path == own.path ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD authorizeRegistryWrite(std::u16string_view userHive) {
  const TokenPtr token = currentToken();
  if (!token) return ERROR_ACCESS_DENIED;
  if (token->isAdministrator()) return ERROR_SUCCESS;
  const std::u16string own = token->user().text();
  if (!userHive.empty() && (text::equalsNoCase(userHive, own) || text::equalsNoCase(userHive, own + u"_Classes")))
    return ERROR_SUCCESS;
  return ERROR_ACCESS_DENIED;
}

DWORD currentUserHive(std::u16string& out) {
  const TokenPtr token = currentToken();
  if (!token) return ERROR_INVALID_PARAMETER;
  out = token->user().text();
  return ERROR_SUCCESS;
}

}  // namespace kes::accounts
