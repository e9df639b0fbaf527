// The domain accounts that tokens and lookups meet, read from the network's directory: a user, group or
// computer found by name, principal name or SID, the domain's own SID, and the groups of an account closed
// over nesting (with the domain's users group every user belongs to). Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/accounts.h"
#include "platform/accounts/sid.h"
#include "platform/directory/directory.h"

namespace kes::accounts {

constexpr std::u16string_view kDomainUsersName = u"Domain Users";

struct DomainAccount {
  std::shared_ptr<const directory::Directory> directory;
  const directory::DirectoryEntry* entry = nullptr;  // null for the domain itself and for "Domain Users"
  Sid sid;
  Sid domainSid;
  std::u16string domain;     // NetBIOS name
  std::u16string dnsDomain;  // "kestrava.test"
  std::u16string name;       // sAMAccountName; the domain's name for the domain itself
  SID_NAME_USE use = SidTypeInvalid;
  DWORD userAccountControl = 0;  // with UF_LOCKOUT while its lockoutTime holds
};

// A domain by NetBIOS or DNS name: ERROR_NO_SUCH_DOMAIN. `out` names the domain itself (SidTypeDomain).
DWORD findDomain(std::u16string_view domain, DomainAccount& out);
// An account of that domain: ERROR_NO_SUCH_DOMAIN, ERROR_NONE_MAPPED. An account without an objectSid
// cannot be mapped and answers ERROR_NONE_MAPPED too; `out` still names its entry.
DWORD findDomainAccount(std::u16string_view domain, std::u16string_view name, DomainAccount& out);
// By userPrincipalName ("anna@kestrava.test"): ERROR_NONE_MAPPED.
DWORD findDomainPrincipal(std::u16string_view upn, DomainAccount& out);
// A domain's SID or the SID of one of its accounts: ERROR_NONE_MAPPED.
DWORD findDomainSid(const Sid& sid, DomainAccount& out);
// The SIDs of an account's groups: the groups holding it, directly or through others, and for a user its
// domain's users group.
std::vector<Sid> domainGroupsOf(const DomainAccount& account);
// A user or computer account's row of wrong passwords and its domain's policy, as the lock-out rule reads
// them from the directory as loaded: the domain's root entry keeps the policy, its intervals negative in
// 100 ns as the directory writes them (ten minutes when not set; no threshold locks no one out); the
// account its badPwdCount, badPasswordTime and lockoutTime (0 none). ERROR_NONE_MAPPED for an account
// that keeps no count.
DWORD domainLockout(const DomainAccount& account, LockoutRule& rule, LockoutState& out);
// What a logon whose password was checked makes of that row (the lock-out rule), read and written in one
// edit of the directory; a right password writes only when there is something to clear.
DWORD recordDomainLogonOutcome(const DomainAccount& account, bool right);
// A wrong password, and a right one, as recordDomainLogonOutcome.
inline DWORD recordDomainBadPassword(const DomainAccount& account) { return recordDomainLogonOutcome(account, false); }
inline DWORD clearDomainBadPasswords(const DomainAccount& account) { return recordDomainLogonOutcome(account, true); }
// The account's password is one of its userPassword values.
bool domainPasswordMatches(const DomainAccount& account, std::u16string_view password);

}  // namespace kes::accounts
