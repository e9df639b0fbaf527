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
// A wrong password for a user or computer account of the directory, counted there: badPwdCount grows
// (starting again when the last failure lies the domain's lockOutObservationWindow back), badPasswordTime
// is now, and the count reaching the domain's lockoutThreshold sets lockoutTime, which locks the account
// out for the domain's lockoutDuration (0: until lockoutTime is cleared). The domain's root entry keeps
// that policy, its intervals negative in 100 ns as the directory writes them (ten minutes when not set);
// no threshold locks no one out. Guessing on at a locked-out account counts nothing.
DWORD recordDomainBadPassword(const DomainAccount& account);
// A logon about to have the account's password checked, counted as a wrong password in the directory's
// write that reads the lock-out: ERROR_ACCOUNT_LOCKED_OUT (nothing counted) while one holds,
// ERROR_NONE_MAPPED for an account that keeps no count.
DWORD countDomainLogonAttempt(const DomainAccount& account, LogonCount& out);
// Takes that count back: a right password starts the row again, a password never checked leaves it as it
// was; either way a lock-out that count set ends.
DWORD settleDomainLogonAttempt(const DomainAccount& account, const LogonCount& count, bool right);
// A successful logon: the row of failures starts again, and a lock-out that has run its time ends.
DWORD clearDomainBadPasswords(const DomainAccount& account);
// The account's password is one of its userPassword values.
bool domainPasswordMatches(const DomainAccount& account, std::u16string_view password);

}  // namespace kes::accounts
