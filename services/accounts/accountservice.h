// IKesActManagerImpl: the account-management service of the central services. It keeps no state of its
// own: every operation that reaches the database takes an adapter from the process's pool, builds its
// table objects on it and gives it back before it returns. Operations run on the caller's thread;
// calls from several threads share nothing in memory but the session record's "ID".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/proxyservice.h"
#include "database/adapter.h"
#include "database/dbmanagement.h"
#include "services/accounts/ikesactmanager.h"

class LibraryStartup;

namespace Services::KCoS::KesActManagement {

using KestravaDL::DBAdapter;

class IKesActManagerImpl : public IKesActManager, public CProxyService, public Datastore::IDBManagement {
 public:
  IKesActManagerImpl();
  ~IKesActManagerImpl() override;

  // CProxyService: no sub-services and no named requests; everything goes through IKesActManager.
  CProxyService* CreateSubService(int id) override;
  void DestroySelf() override;
  void DispatchRequest(const char* name, OSrvRequest request) override;

  OKesAccount GetCurrentAccount() override;
  bool HasAccounts() override;
  retcode GetAccountFromNTName(const char16_t* ntName, OKesAccount account) override;
  retcode GetNTAccountName(OKesAccount account, std::u16string* name) override;
  retcode AddAccount(OKesAccount account, std::int32_t* newId) override;
  retcode DeleteAccount(OKesAccount account) override;
  bool AccountExists(OKesAccount account, std::int32_t* id) override;
  retcode GetAccounts(ODataObjectList list) override;

  retcode CreateServiceGroup(OKesServiceGroup newGroup, OKesServiceGroup parent) override;
  retcode DeleteServiceGroup(OKesServiceGroup group, BOOL refuseWhenChildren) override;
  retcode RenameServiceGroup(OKesServiceGroup group, OString newName) override;
  retcode SetServiceGroupDescription(OKesServiceGroup group, OString description) override;
  retcode MoveServiceGroup(OKesServiceGroup group, OKesServiceGroup newParent) override;

  bool HasChildServiceGroups(OKesServiceGroup group) override;
  bool HasServiceGroupMembers(OKesServiceGroup group) override;
  retcode GetChildServiceGroups(OKesServiceGroup group, ODataObjectList list) override;
  retcode AddAccountToServiceGroup(OKesServiceGroup group, OKesAccount account) override;
  retcode RemoveAccountFromServiceGroup(OKesServiceGroup group, OKesAccount account) override;
  retcode GetServiceGroupMembers(OKesServiceGroup group, ODataObjectList list) override;

  retcode GetRights(ODataObjectList list) override;
  retcode GetRoles(ODataObjectList list) override;
  retcode GetRoleRights(OAccountRole role, ODataObjectList list) override;
  retcode CreateRole(OAccountRole role) override;
  retcode DeleteRole(OAccountRole role, BOOL force) override;
  retcode AddRightToRole(OAccountRole role, OAccountRight right) override;
  retcode RemoveRightFromRole(OAccountRole role, OAccountRight right) override;
  retcode AddRoleToServiceGroup(OKesServiceGroup group, OAccountRole role, bool applyToChildren) override;
  retcode RemoveRoleFromServiceGroup(OKesServiceGroup group, OAccountRole role) override;
  retcode GetServiceGroupRoles(OKesServiceGroup group, ODataObjectList list) override;
  retcode AddRoleToAccount(OKesAccount account, OAccountRole role, OKesServiceGroup group) override;
  retcode RemoveRoleFromAccount(OKesServiceGroup group, OKesAccount account, OAccountRole role) override;
  retcode GetAccountRoles(OKesServiceGroup group, OKesAccount account, ODataObjectList list) override;
  bool HasRight(OKesServiceGroup group, std::int32_t right, OKesAccount account) override;
  // HasRight for an account that must also belong to the group, as the other services' checks ask it.
  bool MemberHasRight(OKesServiceGroup group, std::int32_t right, OKesAccount account);

  retcode SetServiceMode(std::int32_t mode) override;
  std::int32_t GetServiceMode() override;
  retcode Initialize(bool allowSchemaChanges) override;

  retcode GetAccountServiceGroups(OKesAccount account, ODataObjectList list, bool withTree) override;

  // The account schema's version row, check and upgrade.
  retcode GetSchemaVersion(DBAdapter* adapter, std::string& version) override;
  retcode ReadUpgradeScript(DBAdapter* adapter, std::string storedVersion) override;
  retcode UpgradeSchema(DBAdapter* adapter, std::string storedVersion) override;

  // The workers of the child-group and membership operations on an adapter the caller holds, so that
  // a group deletion runs them inside its own transaction.
  bool HasChildServiceGroups(DBAdapter* adapter, OKesServiceGroup group);
  retcode GetChildServiceGroups(DBAdapter* adapter, OKesServiceGroup group, ODataObjectList list);
  retcode GetServiceGroupMembers(DBAdapter* adapter, OKesServiceGroup group, ODataObjectList list);
  retcode RemoveAccountFromServiceGroup(DBAdapter* adapter, OKesServiceGroup group, OKesAccount account);

  const std::u16string& GetSqliteUpgradeScript() const { return sqliteUpgradeScript_; }
  const std::u16string& GetSqlServerUpgradeScript() const { return sqlServerUpgradeScript_; }
  const std::u16string& GetServiceName() const { return serviceName_; }

 private:
  retcode SelectServiceGroupMembers(DBAdapter* adapter, OKesServiceGroup group, ODataObjectList list);
  // The checks a group passes before it is deleted (stored receives its row when they pass), and the
  // deletion of its subtree in one transaction.
  retcode CheckGroupDeletion(DBAdapter* adapter, OKesServiceGroup group, BOOL refuseWhenChildren,
                             OKesServiceGroup& stored);
  retcode DeleteServiceGroupTree(DBAdapter* adapter, OKesServiceGroup group);
  retcode DeleteSubtreeRows(DBAdapter* adapter, OKesServiceGroup group);
  retcode InsertServiceGroup(DBAdapter* adapter, OKesServiceGroup group, std::int32_t parentId,
                             const std::u16string& parentPath);
  retcode CheckRenameTarget(DBAdapter* adapter, OKesServiceGroup group, const std::u16string& newPath,
                            const std::u16string& newName);
  retcode MoveServiceGroupRows(DBAdapter* adapter, OKesServiceGroup group, OKesServiceGroup newParent);
  // Updates the group's row to the values and rewrites the paths below it, in one transaction, when the
  // group is still live at oldPath and checkTarget passes in that transaction.
  retcode RewriteGroupAndDescendants(DBAdapter* adapter, OKesServiceGroup group, const ODataObject& values,
                                     const std::u16string& oldPath, const std::u16string& newPath,
                                     const std::function<retcode()>& checkTarget);

  std::u16string sqliteUpgradeScript_;
  std::u16string sqlServerUpgradeScript_;
  std::u16string serviceName_;
};

// A new service, owned by the caller (DestroySelf); null when it cannot be allocated.
IKesActManagerImpl* CreateAccountService();

// The session record's service, created on first use; null while no session record is set.
IKesActManagerImpl* GetAccountService();

// Adds the start-up step that registers the kind-7 message formatter and the service factory.
void AddAccountManagementStartup(LibraryStartup& startup);

}  // namespace Services::KCoS::KesActManagement
