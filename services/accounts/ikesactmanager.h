// IKesActManager: the operations of the account-management service, in the order of its interface. Values
// pass by value and share their body with the caller's, so an operation that fills an account or appends
// to a list fills the caller's. Every result is a retcode or a plain value; nothing throws.
#pragma once

#include <cstdint>
#include <string>

#include "core/dataobject.h"
#include "platform/win32/types.h"
#include "services/accounts/accountobjects.h"

namespace Services::KCoS::KesActManagement {

using CoreObjects::ODataObjectList;

class IKesActManager {
 public:
  virtual ~IKesActManager() = default;

  // Accounts.
  virtual OKesAccount GetCurrentAccount() = 0;
  virtual bool HasAccounts() = 0;
  virtual retcode GetAccountFromNTName(const char16_t* ntName, OKesAccount account) = 0;
  virtual retcode GetNTAccountName(OKesAccount account, std::u16string* name) = 0;
  virtual retcode AddAccount(OKesAccount account, std::int32_t* newId) = 0;
  virtual retcode DeleteAccount(OKesAccount account) = 0;
  virtual bool AccountExists(OKesAccount account, std::int32_t* id) = 0;
  virtual retcode GetAccounts(ODataObjectList list) = 0;

  // The service-group tree.
  virtual retcode CreateServiceGroup(OKesServiceGroup newGroup, OKesServiceGroup parent) = 0;
  virtual retcode DeleteServiceGroup(OKesServiceGroup group, BOOL refuseWhenChildren) = 0;
  virtual retcode RenameServiceGroup(OKesServiceGroup group, OString newName) = 0;
  virtual retcode SetServiceGroupDescription(OKesServiceGroup group, OString description) = 0;
  virtual retcode MoveServiceGroup(OKesServiceGroup group, OKesServiceGroup newParent) = 0;

  // Child groups and memberships.
  virtual bool HasChildServiceGroups(OKesServiceGroup group) = 0;
  virtual bool HasServiceGroupMembers(OKesServiceGroup group) = 0;
  virtual retcode GetChildServiceGroups(OKesServiceGroup group, ODataObjectList list) = 0;
  virtual retcode AddAccountToServiceGroup(OKesServiceGroup group, OKesAccount account) = 0;
  virtual retcode RemoveAccountFromServiceGroup(OKesServiceGroup group, OKesAccount account) = 0;
  virtual retcode GetServiceGroupMembers(OKesServiceGroup group, ODataObjectList list) = 0;

  // Rights and roles.
  virtual retcode GetRights(ODataObjectList list) = 0;
  virtual retcode GetRoles(ODataObjectList list) = 0;
  virtual retcode GetRoleRights(OAccountRole role, ODataObjectList list) = 0;
  virtual retcode CreateRole(OAccountRole role) = 0;
  virtual retcode DeleteRole(OAccountRole role, BOOL force) = 0;
  virtual retcode AddRightToRole(OAccountRole role, OAccountRight right) = 0;
  virtual retcode RemoveRightFromRole(OAccountRole role, OAccountRight right) = 0;
  virtual retcode AddRoleToServiceGroup(OKesServiceGroup group, OAccountRole role, bool applyToChildren) = 0;
  virtual retcode RemoveRoleFromServiceGroup(OKesServiceGroup group, OAccountRole role) = 0;
  virtual retcode GetServiceGroupRoles(OKesServiceGroup group, ODataObjectList list) = 0;
  virtual retcode AddRoleToAccount(OKesAccount account, OAccountRole role, OKesServiceGroup group) = 0;
  virtual retcode RemoveRoleFromAccount(OKesServiceGroup group, OKesAccount account, OAccountRole role) = 0;
  virtual retcode GetAccountRoles(OKesServiceGroup group, OKesAccount account, ODataObjectList list) = 0;
  virtual bool HasRight(OKesServiceGroup group, std::int32_t right, OKesAccount account) = 0;

  // Service mode and start-up.
  virtual retcode SetServiceMode(std::int32_t mode) = 0;
  virtual std::int32_t GetServiceMode() = 0;
  virtual retcode Initialize(bool allowSchemaChanges) = 0;

  virtual retcode GetAccountServiceGroups(OKesAccount account, ODataObjectList list, bool withTree) = 0;
};

}  // namespace Services::KCoS::KesActManagement
