// Access tokens of the simulated computers: the acting account (its SID and names), the groups and
// privileges that come with it on the computer that made the token, its logon and session. A thread acts
// with the token it impersonates, else with the process token: SYSTEM in a service process, else the
// account fs::userName() names on this computer, made an administrator at first use. Tokens are shared
// between threads; all their operations are thread-safe (only the privileges' states change).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/logongate.h"
#include "platform/accounts/sid.h"
#include "platform/machine/machine.h"

namespace kes::accounts {

struct TokenGroup {
  Sid sid;
  DWORD attributes = 0;  // SE_GROUP_*
};

struct TokenPrivilege {
  std::u16string name;
  LUID luid;
  DWORD attributes = 0;  // SE_PRIVILEGE_*
};

// What a token is made of.
struct TokenInfo {
  Sid user;
  std::u16string domain;    // "PC01", "KESTRAVA", "NT AUTHORITY"
  std::u16string name;      // the account name
  std::u16string computer;  // the computer whose accounts made the token
  std::vector<TokenGroup> groups;
  std::vector<TokenPrivilege> privileges;
  DWORD sessionId = 0;
  DWORD logonType = LOGON32_LOGON_INTERACTIVE;
  LUID logonId;
  std::u16string logonServer;  // the computer, or the domain's controller: "DC01"
  std::u16string fullName;
  std::u16string dnsDomain;      // domain accounts only
  std::u16string principalName;  // domain accounts only: "anna@kestrava.test"
  std::u16string dn;             // domain accounts only: the directory entry's name
};

class Token {
 public:
  explicit Token(TokenInfo info) : info_(std::move(info)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  const Sid& user() const { return info_.user; }
  const std::u16string& domain() const { return info_.domain; }
  const std::u16string& name() const { return info_.name; }
  const std::u16string& computer() const { return info_.computer; }
  DWORD sessionId() const { return info_.sessionId; }
  // Everything but the privileges, which privileges() reads under the token's lock.
  const TokenInfo& info() const { return info_; }

  // CheckTokenMembership: the user itself or one of the enabled groups.
  bool isMember(const Sid& sid) const;
  bool isSystem() const;
  // SYSTEM, or a member of the Administrators group of the computer that made the token.
  bool isAdministrator() const;

  std::vector<TokenPrivilege> privileges() const;
  bool privilegeEnabled(std::u16string_view name) const;
  // AdjustTokenPrivileges for one privilege: ERROR_NO_SUCH_PRIVILEGE for an unknown name,
  // ERROR_NOT_ALL_ASSIGNED when the token does not hold it.
  DWORD adjustPrivilege(std::u16string_view name, bool enable);

  // DuplicateTokenEx with the session id set (SetTokenInformation TokenSessionId).
  std::shared_ptr<Token> duplicate(DWORD sessionId) const;

 private:
  TokenInfo info_;
  mutable std::mutex mu_;  // guards info_.privileges
};

using TokenPtr = std::shared_ptr<Token>;

// The local system account's token, on this computer, in session 0.
TokenPtr systemToken();

// The token of an account of a computer: one of its own users, a domain account, SYSTEM, LOCAL SERVICE or
// NETWORK SERVICE. Groups: the domain groups of a domain account (closed over nesting), Everyone,
// Authenticated Users and the logon type's group, then every local group of the computer holding any of
// those; privileges: those the computer's LSA rights grant to any of them. ERROR_NONE_MAPPED for another
// SID, NERR_UserNotFound for a local SID without its user.
DWORD makeToken(const machine::Machine& machine, const Sid& user, DWORD logonType, DWORD sessionId, TokenPtr& out);

// Where the password of a logon was given: typed at the computer itself, or sent in a request that came
// over the network (a run-as request to the agent, say). Every caller says which: only a password typed
// at the console keeps the built-in Administrator its console.
enum class LogonOrigin { Local, Network };

// LogonUser on a computer: "." or the computer's name as domain logs on one of its own users; another
// domain (or a principal name "anna@kestrava.test") one of the directory's; no domain tries the
// computer's own users, then its domain's. ERROR_INVALID_PARAMETER for an empty user name,
// ERROR_LOGON_FAILURE for an unknown account or a wrong password, then ERROR_ACCOUNT_DISABLED,
// ERROR_ACCOUNT_EXPIRED and ERROR_PASSWORD_EXPIRED. A locked-out account answers ERROR_ACCOUNT_LOCKED_OUT
// whatever the password, which is not checked then (nor counted). A successful interactive logon makes
// the user's profile on that computer when it has none, and is counted as the user's last logon there.
// The built-in Administrator (relative id 500) is never locked out of an interactive logon whose password
// was typed at the computer (LogonOrigin::Local): failures from elsewhere cannot take its console from its
// owner.
DWORD logonUser(const machine::Machine& machine, std::u16string_view user, std::u16string_view domain,
                std::u16string_view password, DWORD logonType, TokenPtr& out, LogonOrigin origin);

// The account a logon names, found as logonUser finds it, before any password is checked.
struct LogonTarget {
  // Its SID text; for a name that finds no user, "DOMAIN\USER" (the computer's name for "." or none), so
  // that one account is one key however it is spelled.
  std::u16string key;
  bool lockedOut = false;  // the account store holds it locked out now
  // A store of this computer (of the network, for a network target) keeps the account: a logon naming
  // anything else is refused unheard, and takes no place in the logon brake.
  bool kept = false;
};
LogonTarget logonTarget(const machine::Machine& machine, std::u16string_view user, std::u16string_view domain);

// Whether an account may log on now, asked once its password is known to be right: ERROR_ACCOUNT_DISABLED,
// ERROR_ACCOUNT_LOCKED_OUT, ERROR_ACCOUNT_EXPIRED or ERROR_PASSWORD_EXPIRED as logonUser answers them, read
// from the account store as it is at the call; ERROR_NONE_MAPPED for a SID that is neither one of the
// computer's users nor a user of its directory.
DWORD checkLogonAllowed(const machine::Machine& machine, const Sid& user);

// Any account of the network, "DOMAIN\user", asked of the store that keeps it: the directory for a domain
// of the directory (users and computers, "KESTRAVA\WS01$"), else the accounts of the computer the domain
// names ("PC01\pat"); a computer in a workgroup logs on as "WORKGROUP\NAME$", an account that computer
// keeps no record of (nothing refuses it, no failure counts). For a server that serves every account of
// the network by name.
// Whether it may log on, asked once its password is known to be right: as checkLogonAllowed, with
// ERROR_NONE_MAPPED for no such account or computer.
DWORD checkNetworkLogonAllowed(std::u16string_view domain, std::u16string_view user);
// The account as logonTarget finds it, in that store.
LogonTarget networkLogonTarget(std::u16string_view domain, std::u16string_view user);

// A logon whose password is about to be checked by someone else (a security package), taken into the gate
// of the account it names (logongate.h) in the store that keeps it: no other logon of the account, through
// any door or process, can come between the lock-out read, the check and its count. settle() with the
// check's outcome counts it.
// ERROR_ACCOUNT_LOCKED_OUT while the account is locked out, nothing held; an account no store keeps (an
// unknown name) holds nothing and answers success, its password failing anyway. For an account named
// as logonUser names it on that computer.
DWORD beginLogonAttempt(const machine::Machine& machine, std::u16string_view user, std::u16string_view domain,
                        LogonAttempt& out);
// For a user of the directory only, "DOMAIN\user" or a principal name with no domain, as a domain join
// checks its credentials: nothing else is counted, such a check refusing it unheard.
LogonTarget domainLogonTarget(std::u16string_view user, std::u16string_view domain);
DWORD beginDomainLogonAttempt(std::u16string_view user, std::u16string_view domain, LogonAttempt& out);
// For any account of the network, as checkNetworkLogonAllowed finds it.
DWORD beginNetworkLogonAttempt(std::u16string_view domain, std::u16string_view user, LogonAttempt& out);

// This process runs as a service: its process token is SYSTEM. The service host says so once at start.
void setServiceProcess(bool service);
bool isServiceProcess();

// The process token; null when the account fs::userName() names cannot be found or made.
TokenPtr processToken();
// A child of ours takes the token its launcher registered it with as its process token, ahead of the
// service and Linux-user rules; null goes back to those.
void setProcessToken(TokenPtr token);
// The token of the account fs::userName() names, made as processToken() makes it, also in a service
// process: the Linux user at the host's console; null when it cannot be found or made.
TokenPtr hostUserToken();
// The token the calling thread impersonates; null when it does not.
TokenPtr threadToken();
// The thread's token, else the process token.
TokenPtr currentToken();
// ImpersonateLoggedOnUser and RevertToSelf for the calling thread.
void impersonate(TokenPtr token);
void revertToSelf();

// Impersonates a token for its lifetime, then goes back to what the thread had before.
class ScopedImpersonation {
 public:
  explicit ScopedImpersonation(TokenPtr token);
  ~ScopedImpersonation();
  ScopedImpersonation(const ScopedImpersonation&) = delete;
  ScopedImpersonation& operator=(const ScopedImpersonation&) = delete;

 private:
  TokenPtr previous_;
};

}  // namespace kes::accounts
