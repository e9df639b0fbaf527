// The local accounts of a simulated computer, as the network-management and LSA calls see them: users,
// local groups and their members, the computer's own SID, account names and SIDs looked up on it (and
// through it in its domain's directory), and LSA account rights. Kept in the `accounts` facility of
// machine.db; passwords are set and compared there, never handed out. LocalAccounts is a small copyable
// handle; every operation is thread-safe and shared with the computer's other processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/lockout.h"
#include "platform/accounts/sid.h"
#include "platform/machine/machine.h"

namespace kes::accounts {

// The `accounts` facility: tables account_domain (the computer's SID; made at first use when the seed
// leaves it empty), user, localgroup, member and lsa_right. Members and rights name an account by SID
// text, or one of the computer's own accounts by its relative id alone ("500").
const machine::Facility& accountsFacility();

// NetUserGetInfo's whole record (level 4 without the password).
struct UserRecord {
  std::u16string name;
  std::u16string fullName;
  std::u16string comment;
  std::u16string homeDir;
  std::u16string profilePath;
  std::u16string scriptPath;
  DWORD rid = 0;
  Sid sid;
  DWORD flags = 0;            // UF_*
  DWORD privilege = 0;        // USER_PRIV_GUEST, USER_PRIV_USER or USER_PRIV_ADMIN from the local groups
  DWORD primaryGroupId = 0;
  DWORD logonCount = 0;
  DWORD badPasswordCount = 0;
  ULONGLONG passwordLastSet = 0;  // FILETIME; 0 never
  DWORD passwordAge = 0;          // seconds since then
  ULONGLONG lastLogon = 0;        // FILETIME; 0 never
  ULONGLONG accountExpires = 0;   // FILETIME; 0 never
  ULONGLONG badPasswordTime = 0;  // FILETIME of the last failed logon; 0 none
  ULONGLONG lockoutTime = 0;      // FILETIME the account was locked out; 0 none or set by hand
};

// NetUserModals' lock-out policy of a computer's own accounts.
struct LockoutPolicy {
  DWORD threshold = 0;          // failed logons in a row that lock an account out; 0 never
  DWORD durationSeconds = 600;  // how long a lock-out lasts; 0 until it is lifted by hand
  DWORD windowSeconds = 600;    // a failed logon this long after the last one starts the row again
};

// NetUserAdd's record.
struct NewUser {
  std::u16string name;
  std::u16string password;
  std::u16string fullName;
  std::u16string comment;
  std::u16string homeDir;
  std::u16string scriptPath;
  DWORD flags = 0x0201;  // UF_SCRIPT | UF_NORMAL_ACCOUNT
};

// NetUserSetInfo: each field given is changed. A new name renames the account (its SID stays).
struct UserChange {
  std::optional<std::u16string> name;
  std::optional<std::u16string> password;
  std::optional<std::u16string> fullName;
  std::optional<std::u16string> comment;
  std::optional<std::u16string> homeDir;
  std::optional<std::u16string> profilePath;
  std::optional<std::u16string> scriptPath;
  std::optional<DWORD> flags;
  std::optional<DWORD> primaryGroupId;
  std::optional<ULONGLONG> accountExpires;  // FILETIME; 0 never
};

struct LocalGroupRecord {
  std::u16string name;
  std::u16string comment;
  DWORD rid = 0;
  Sid sid;
  bool builtin = false;  // S-1-5-32-<rid>, domain "BUILTIN"
};

// NetLocalGroupGetMembers level 2: the member's SID, its type and "DOMAIN\name" ("" for a member that no
// longer resolves, typed SidTypeDeletedAccount or SidTypeUnknown).
struct GroupMember {
  Sid sid;
  SID_NAME_USE use = SidTypeUnknown;
  std::u16string domainAndName;
};

// LookupAccountName and LookupAccountSid.
struct AccountName {
  Sid sid;
  std::u16string domain;
  std::u16string name;
  SID_NAME_USE use = SidTypeInvalid;
};

class LocalAccounts {
 public:
  LocalAccounts() = default;
  explicit LocalAccounts(machine::Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, LocalAccounts& out);
  const machine::Machine& machine() const { return machine_; }

  // The computer's own SID (S-1-5-21-x-y-z), the domain of its local users and groups.
  DWORD machineSid(Sid& out) const;
  // The computer's NetBIOS name, the domain part of its accounts' names.
  std::u16string computerName() const;

  // addUser, deleteUser and setUser keep the NTLM user file in step with a password or name they change: when
  // the file cannot follow, the store's change stands and the file's code is returned.
  // NetUserAdd: NERR_UserExists, NERR_GroupExists for a local group of that name, ERROR_INVALID_ACCOUNT_NAME
  // for a name Windows refuses. The new account gets the next free relative id from 1000.
  DWORD addUser(const NewUser& user, Sid* sid = nullptr) const;
  // NetUserDel: NERR_UserNotFound; ERROR_SPECIAL_ACCOUNT for Administrator and Guest. Its group
  // memberships and rights go with it.
  DWORD deleteUser(std::u16string_view name) const;
  DWORD getUser(std::u16string_view name, UserRecord& out) const;
  DWORD getUser(const Sid& sid, UserRecord& out) const;
  DWORD setUser(std::u16string_view name, const UserChange& change) const;
  DWORD users(std::vector<UserRecord>& out) const;
  // Whether the password is the account's own (an account without one takes only the empty password).
  DWORD checkPassword(std::u16string_view name, std::u16string_view password, bool& matches) const;
  // The same of the user with relative id `rid` while it still has that name: NERR_UserNotFound once it was
  // renamed or another account took the name.
  DWORD checkPassword(DWORD rid, std::u16string_view name, std::u16string_view password, bool& matches) const;

  // NetLocalGroupAdd: ERROR_ALIAS_EXISTS, NERR_UserExists for a user of that name.
  DWORD addGroup(std::u16string_view name, std::u16string_view comment, Sid* sid = nullptr) const;
  // NetLocalGroupDel: NERR_GroupNotFound; ERROR_SPECIAL_ACCOUNT for a built-in group.
  DWORD deleteGroup(std::u16string_view name) const;
  DWORD getGroup(std::u16string_view name, LocalGroupRecord& out) const;
  // By SID: ERROR_NO_SUCH_ALIAS when no local group has it.
  DWORD getGroup(const Sid& sid, LocalGroupRecord& out) const;
  // NetLocalGroupSetInfo: a new name (ERROR_ALIAS_EXISTS when taken) and comment, each when given.
  DWORD setGroup(std::u16string_view name, const std::optional<std::u16string>& newName,
                 const std::optional<std::u16string>& comment) const;
  DWORD groups(std::vector<LocalGroupRecord>& out) const;

  // NetLocalGroupGetMembers level 2, in the order they were added. NERR_GroupNotFound.
  DWORD members(std::u16string_view group, std::vector<GroupMember>& out) const;
  // NetLocalGroupAddMembers by SID: ERROR_NO_SUCH_MEMBER for a SID no lookup resolves, ERROR_MEMBER_IN_ALIAS,
  // ERROR_INVALID_MEMBER for a local group (they do not nest); all or none are added.
  DWORD addMembers(std::u16string_view group, const std::vector<Sid>& sids) const;
  // NetLocalGroupDelMembers: ERROR_MEMBER_NOT_IN_ALIAS; all or none are removed.
  DWORD deleteMembers(std::u16string_view group, const std::vector<Sid>& sids) const;
  // The local groups that hold any of the SIDs directly (a token's user and groups), in name order.
  DWORD groupsHolding(const std::vector<Sid>& sids, std::vector<LocalGroupRecord>& out) const;

  // LookupAccountName on this computer: "name", "DOMAIN\name" or "name@upn". Well-known accounts, the
  // BUILTIN groups, the computer's own accounts and its name, then its domain's accounts and the
  // directory's domains. ERROR_NONE_MAPPED when none matches; ERROR_INVALID_PARAMETER for an empty name.
  DWORD lookupName(std::u16string_view name, AccountName& out) const;
  // LookupAccountSid likewise; ERROR_INVALID_PARAMETER for no SID.
  DWORD lookupSid(const Sid& sid, AccountName& out) const;

  // LsaAddAccountRights: ERROR_NO_SUCH_PRIVILEGE for a name that is neither a privilege nor a logon right.
  DWORD addRights(const Sid& account, const std::vector<std::u16string>& rights) const;
  // LsaRemoveAccountRights: the named rights, or all of them.
  DWORD removeRights(const Sid& account, const std::vector<std::u16string>& rights, bool all = false) const;
  // LsaEnumerateAccountRights: ERROR_FILE_NOT_FOUND when the account holds none.
  DWORD rights(const Sid& account, std::vector<std::u16string>& out) const;
  // LsaEnumerateAccountsWithUserRight.
  DWORD accountsWithRight(std::u16string_view right, std::vector<Sid>& out) const;
  // The rights held by any of the SIDs, each once.
  DWORD rightsOf(const std::vector<Sid>& sids, std::vector<std::u16string>& out) const;

  // Bookkeeping of a successful logon (last logon, count; the failed ones in a row start again), journalled
  // as "logon".
  DWORD recordLogon(std::u16string_view name) const;
  // The same of the user with relative id `rid`, whatever its name now; `name` labels the journal entry.
  DWORD recordLogon(DWORD rid, std::u16string_view name) const;
  // The account's row of wrong passwords and the computer's policy, as the lock-out rule reads them:
  // NERR_UserNotFound.
  DWORD lockout(std::u16string_view name, LockoutRule& rule, LockoutState& out) const;
  // The same of the user with relative id `rid`, whatever its name now; `name` labels the journal entry.
  DWORD lockout(DWORD rid, std::u16string_view name, LockoutRule& rule, LockoutState& out) const;
  // What a logon whose password was checked makes of that row (the lock-out rule), journalled as
  // "badPassword" for a wrong password and "clearBadPasswords" for a right one. NERR_UserNotFound.
  DWORD recordLogonOutcome(std::u16string_view name, bool right) const;
  DWORD recordLogonOutcome(DWORD rid, std::u16string_view name, bool right) const;
  // A wrong password, as recordLogonOutcome.
  DWORD recordBadPassword(std::u16string_view name) const { return recordLogonOutcome(name, false); }
  // A right one, written only when there is a row of failures or a lapsed lock-out to clear.
  DWORD clearBadPasswords(std::u16string_view name) const;
  // NetUserModals' lock-out threshold: failed logons in a row that lock an account out; 0, never.
  DWORD lockoutThreshold(DWORD& out) const;
  DWORD setLockoutThreshold(DWORD threshold) const;
  DWORD lockoutPolicy(LockoutPolicy& out) const;
  // ERROR_INVALID_PARAMETER for a duration shorter than the window (a lock-out would end while its
  // failures still count).
  DWORD setLockoutPolicy(const LockoutPolicy& policy) const;

 private:
  machine::Machine machine_;
};

// Whether a name is one Windows accepts for an account: 1 to 20 characters, none of "\/[]:|<>+=;,?*@"
// nor control characters, not only dots and blanks.
bool validAccountName(std::u16string_view name);

}  // namespace kes::accounts
