// The role, right and assignment operations of the account service: the caller's checks, then the
// workers of roles.cpp on the operation's adapter.
#include "services/accounts/accesschecks.h"
#include "services/accounts/accountservice.h"
#include "services/accounts/roles.h"
#include "services/accounts/serviceframe.h"

namespace Services::KCoS::KesActManagement {
namespace {

constexpr std::int32_t kOpRoleMissing = 20;

// 20 when no role has the name, 44 without the right to manage accounts in the root group or for a
// built-in role, else 0 with roleId the stored role's.
retcode CheckRoleChangeAllowed(DBAdapter* adapter, const OAccountRole& role, std::int32_t& roleId) {
  bool systemRole = false;
  roleId = StoredRoleId(adapter, role, &systemRole);
  if (roleId == -1) return MakeAccountRetcode(kOpRoleMissing);
  if (!AccountHasRight(adapter, RootServiceGroup(), kRightManageAccounts, OKesAccount()))
    return MakeAccountRetcode(kAccessDenied);
  if (systemRole) return MakeAccountRetcode(kAccessDenied);
  return MakeAccountRetcode(kAccountOk);
}

// The checks a group's role assignment passes before it changes: 9 and 20; stored receives the group's
// row and roleId the stored role's. The group's rights are read by its ID, so its path must be that of
// the same group. The caller's check is the management check: a role the group carries counts for
// whoever asks the rights query, so the caller must be a live member of the group as well.
retcode CheckGroupRoleChange(DBAdapter* adapter, const OKesServiceGroup& group, const OAccountRole& role,
                             OKesServiceGroup& stored, std::int32_t& roleId) {
  if (!FindLiveGroup(adapter, group, stored)) return MakeAccountRetcode(kGroupMissing);
  roleId = StoredRoleId(adapter, role);
  if (roleId == -1) return MakeAccountRetcode(kOpRoleMissing);
  return MakeAccountRetcode(kAccountOk);
}

// The checks an account's role assignment passes: not the caller's own (45), the management check on the
// group, a stored account (6, whose stored ID is given back).
retcode CheckAccountRoleChange(IKesActManagerImpl& service, DBAdapter* adapter, OKesAccount account,
                               const OKesServiceGroup& group, std::int32_t& storedId) {
  const OKesAccount caller = service.GetCurrentAccount();
  if (OKesAccount::GetID(caller) == OKesAccount::GetID(account)) return MakeAccountRetcode(kNotAllowed);
  if (const retcode rc = CheckManagementAccess(adapter, group, caller); !IsZeroCode(rc)) return rc;
  if (!FindActiveAccount(adapter, account, &storedId)) return MakeAccountRetcode(kAccountMissing);
  // The assignment goes to the account the path names: the caller's own path under another ID is still
  // the caller.
  if (storedId == OKesAccount::GetID(caller)) return MakeAccountRetcode(kNotAllowed);
  return MakeAccountRetcode(kAccountOk);
}

}  // namespace

retcode IKesActManagerImpl::GetRights(ODataObjectList list) { return ListBuiltInRights(list); }

retcode IKesActManagerImpl::GetRoles(ODataObjectList list) {
  return WithAdapter([&](DBAdapter* adapter) { return ListRoles(adapter, list); });
}

retcode IKesActManagerImpl::GetRoleRights(OAccountRole role, ODataObjectList list) {
  return WithAdapter([&](DBAdapter* adapter) { return ListRoleRights(adapter, role, list); });
}

retcode IKesActManagerImpl::CreateRole(OAccountRole role) {
  return WithAdapter([&](DBAdapter* adapter) {
    if (RoleNameExists(adapter, role)) return MakeAccountRetcode(18);
    if (!AccountHasRight(adapter, RootServiceGroup(), kRightManageAccounts, OKesAccount()))
      return MakeAccountRetcode(kAccessDenied);
    return InsertRole(adapter, role);
  });
}

retcode IKesActManagerImpl::DeleteRole(OAccountRole role, BOOL force) {
  return WithAdapter([&](DBAdapter* adapter) {
    if (const retcode rc = CheckManagementAccess(adapter, RootServiceGroup(), GetCurrentAccount()); !IsZeroCode(rc))
      return rc;
    return DeleteRoleAndReferences(adapter, role, force);
  });
}

retcode IKesActManagerImpl::AddRightToRole(OAccountRole role, OAccountRight right) {
  return WithAdapter([&](DBAdapter* adapter) {
    std::int32_t roleId = -1;
    if (const retcode rc = CheckRoleChangeAllowed(adapter, role, roleId); !IsZeroCode(rc)) return rc;
    return InsertRoleRight(adapter, roleId, right);
  });
}

retcode IKesActManagerImpl::RemoveRightFromRole(OAccountRole role, OAccountRight right) {
  return WithAdapter([&](DBAdapter* adapter) {
    std::int32_t roleId = -1;
    if (const retcode rc = CheckRoleChangeAllowed(adapter, role, roleId); !IsZeroCode(rc)) return rc;
    return DeleteRoleRight(adapter, roleId, right);
  });
}

retcode IKesActManagerImpl::AddRoleToServiceGroup(OKesServiceGroup group, OAccountRole role, bool applyToChildren) {
  return WithAdapter([&](DBAdapter* adapter) {
    OKesServiceGroup stored;
    std::int32_t roleId = -1;
    if (const retcode rc = CheckGroupRoleChange(adapter, group, role, stored, roleId); !IsZeroCode(rc)) return rc;
    if (IsRootGroup(stored)) return MakeAccountRetcode(kNotAllowed);
    if (const retcode rc = CheckManagementAccess(adapter, group, GetCurrentAccount()); !IsZeroCode(rc)) return rc;
    return InsertServiceGroupRole(adapter, OKesAccount::GetID(group), roleId, applyToChildren ? 1 : 0);
  });
}

retcode IKesActManagerImpl::RemoveRoleFromServiceGroup(OKesServiceGroup group, OAccountRole role) {
  return WithAdapter([&](DBAdapter* adapter) {
    OKesServiceGroup stored;
    std::int32_t roleId = -1;
    if (const retcode rc = CheckGroupRoleChange(adapter, group, role, stored, roleId); !IsZeroCode(rc)) return rc;
    if (const retcode rc = CheckManagementAccess(adapter, group, GetCurrentAccount()); !IsZeroCode(rc)) return rc;
    return DeleteServiceGroupRole(adapter, OKesAccount::GetID(group), roleId);
  });
}

retcode IKesActManagerImpl::GetServiceGroupRoles(OKesServiceGroup group, ODataObjectList list) {
  return WithAdapter([&](DBAdapter* adapter) {
    if (!ServiceGroupExists(GetBindstringText(group), adapter)) return MakeAccountRetcode(kGroupMissing);
    ODataObjectList found;
    SelectServiceGroupRoles(OKesAccount::GetID(group), found, adapter);
    for (int position = found.GetHeadPosition(); position != 0;) list.AddTail(OAccountRole(found.GetNext(position).Clone()));
    return MakeAccountRetcode(kAccountOk);
  });
}

retcode IKesActManagerImpl::AddRoleToAccount(OKesAccount account, OAccountRole role, OKesServiceGroup group) {
  return WithAdapter([&](DBAdapter* adapter) {
    std::int32_t storedId = -1;
    if (const retcode rc = CheckAccountRoleChange(*this, adapter, account, group, storedId); !IsZeroCode(rc)) return rc;
    return InsertAccountRole(adapter, storedId, role, OKesAccount::GetID(group));
  });
}

retcode IKesActManagerImpl::RemoveRoleFromAccount(OKesServiceGroup group, OKesAccount account, OAccountRole role) {
  return WithAdapter([&](DBAdapter* adapter) {
    std::int32_t storedId = -1;
    if (const retcode rc = CheckAccountRoleChange(*this, adapter, account, group, storedId); !IsZeroCode(rc)) return rc;
    return DeleteAccountRole(adapter, storedId, role, OKesAccount::GetID(group));
  });
}

retcode IKesActManagerImpl::GetAccountRoles(OKesServiceGroup group, OKesAccount account, ODataObjectList list) {
  return WithAdapter([&](DBAdapter* adapter) {
    std::int32_t storedId = -1;
    if (!FindActiveAccount(adapter, account, &storedId)) return MakeAccountRetcode(kAccountMissing);
    const std::u16string path = GetBindstringText(group);
    if (!ServiceGroupExists(path, adapter)) return MakeAccountRetcode(kGroupMissing);
    const std::int32_t groupId = OKesAccount::GetID(group);
    if (!IsServiceGroupMember(groupId, storedId, adapter, path)) return MakeAccountRetcode(kNotMember);
    ODataObjectList found;
    SelectAccountRolesInGroup(groupId, storedId, found, adapter);
    for (int position = found.GetHeadPosition(); position != 0;) list.AddTail(OAccountRole(found.GetNext(position).Clone()));
    return MakeAccountRetcode(kAccountOk);
  });
}

}  // namespace Services::KCoS::KesActManagement
