// The account service's mode switch, its schema operations and its start-up: the schema brought into a
// usable state and the current user made a registered account (an administrator of the root group while
// every account is one).
#include <utility>

#include "services/accounts/accesschecks.h"
#include "services/accounts/accountschema.h"
#include "services/accounts/accountservice.h"
#include "services/accounts/accounttables.h"
#include "services/accounts/builtin.h"
#include "services/accounts/roles.h"
#include "services/accounts/serviceframe.h"
#include "services/accounts/servicemode.h"

namespace Services::KCoS::KesActManagement {
namespace {

retcode InsertAccountRow(DBAdapter* adapter, const OKesAccount& account, std::int32_t* id) {
  KesAccountsTable table(adapter);
  auto row = table.CreateRow();
  row->FillFrom(account);
  const retcode rc = InsertWithNextId(table, *row);
  if (rc.IsSuccess() && id) *id = OKesAccount::GetID(*row);
  return rc;
}

retcode RefreshAccountDisplayName(DBAdapter* adapter, const OKesAccount& account) {
  KesAccountsTable table(adapter);
  ODataObject condition;
  condition.SetStringW("Bindstring", GetBindstringText(account));
  condition.SetInt32("Type", account.GetInt32("Type"));
  condition.SetBool("isDeleted", account.GetBool("isDeleted"));
  auto values = table.CreateRow();
  values->SetStringW("displayName", account.GetStringW("displayName"));
  return table.UpdateRowsWhere(condition, *values);
}

retcode RegisterCurrentUserAsAdministrator(IKesActManagerImpl& service, DBAdapter* adapter) {
  std::int32_t id = 0;
  retcode rc = InsertAccountRow(adapter, service.GetCurrentAccount(), &id);
  if (rc.IsSuccess()) rc = AddAccountToRootGroup(adapter, id);
  if (rc.IsSuccess()) {
    rc = GrantRootAdministratorRole(adapter, id);
    if (!rc.IsSuccess()) rc = MakeAccountRetcode(rc.GetText().c_str(), kAccountDbNotReady);
  }
  return rc;
}

retcode InsertSharedAccount(DBAdapter* adapter) {
  KesAccountsTable table(adapter);
  auto row = table.CreateRow();
  row->FillFrom(SharedAccount());
  return table.InsertRow(*row);
}

// The account steps after the schema check: the current user registered (only while every account is an
// administrator), its display name refreshed, and in that mode its root-group administration restored.
retcode EnsureCurrentAccount(IKesActManagerImpl& service, DBAdapter* adapter, std::int32_t mode) {
  retcode rc = MakeAccountRetcode(kAccountOk);
  if (!FindActiveAccount(adapter, service.GetCurrentAccount(), nullptr)) {
    if (mode != kServiceModeAllAdministrators) return MakeAccountRetcode(kAccountMissing);
    rc = InsertAccountRow(adapter, service.GetCurrentAccount(), nullptr);
    if (!rc.IsSuccess()) return rc;
  }
  RefreshAccountDisplayName(adapter, service.GetCurrentAccount());
  if (mode == kServiceModeAllAdministrators) {
    const OKesAccount account = service.GetCurrentAccount();
    const std::int32_t id = OKesAccount::GetID(account);
    rc = RemoveMembershipsOutsideRoot(adapter);
    if (!IsAccountInRootGroup(adapter, account)) rc = AddAccountToRootGroup(adapter, id);
    if (!AccountHoldsRoleInGroup(kRootGroupId, kRoleAdministrator, adapter, id)) rc = GrantRootAdministratorRole(adapter, id);
  }
  return rc;
}

}  // namespace

// The switch rewrites every account's rights, as only a manager of the root group's accounts may.
retcode IKesActManagerImpl::SetServiceMode(std::int32_t mode) {
  const OKesAccount caller = GetCurrentAccount();
  return WithAdapter([&](DBAdapter* adapter) {
    Datastore::ServiceSchema schema = AccountSchema();
    return ApplyServiceMode(adapter, schema, mode, OKesAccount::GetID(caller),
                            [&] { return CheckManagementAccess(adapter, RootServiceGroup(), caller); });
  });
}

std::int32_t IKesActManagerImpl::GetServiceMode() {
  KestravaDL::DBAdapterGuard guard;
  // Without a row the service is taken to run as it does on a new schema.
  std::int32_t mode = kServiceModeAllAdministrators;
  if (!guard) return mode;
  std::string version;
  AccountSchema().ReadServiceVersionRow(guard.GetAdapter(), version, mode);
  return mode;
}

retcode IKesActManagerImpl::GetSchemaVersion(DBAdapter* adapter, std::string& version) {
  return AccountSchema().GetSchemaVersion(adapter, version);
}

retcode IKesActManagerImpl::ReadUpgradeScript(DBAdapter* adapter, std::string storedVersion) {
  return AccountSchema().ReadUpgradeScript(adapter, std::move(storedVersion));
}

retcode IKesActManagerImpl::UpgradeSchema(DBAdapter* adapter, std::string storedVersion) {
  return AccountSchema().UpgradeSchema(adapter, std::move(storedVersion));
}

retcode IKesActManagerImpl::Initialize(bool allowSchemaChanges) {
  return WithAdapter([&](DBAdapter* adapter) {
    Datastore::ServiceSchema schema = AccountSchema();
    std::string version;
    std::int32_t mode = kServiceModeAllAdministrators;
    retcode rc = schema.ReadServiceVersionRow(adapter, version, mode);
    if (rc.GetKind() == RCK_ACCOUNT && rc.GetCode() == kAccountNoSchema) {
      if (!allowSchemaChanges) return rc;
      bool made = false;
      rc = schema.CreateSchema(adapter, [&](DBAdapter* a) {
        made = true;
        const retcode registered = RegisterCurrentUserAsAdministrator(*this, a);
        return registered.IsSuccess() ? InsertSharedAccount(a) : registered;
      });
      if (!rc.IsSuccess() || made) return rc;
      // Another program made it while we looked: its accounts stand, ours is checked as on any start.
      rc = schema.ReadServiceVersionRow(adapter, version, mode);
    }
    if (!rc.IsSuccess()) return rc;
    rc = schema.CheckAndUpgradeSchema(adapter, version, allowSchemaChanges);
    const bool newerBuild = rc.GetCode() == Datastore::kSchemaNewerBuild;
    if (!rc.IsSuccess() && rc.GetCode() != Datastore::kSchemaMatching && !newerBuild) return rc;
    rc = EnsureCurrentAccount(*this, adapter, mode);
    if (rc.IsSuccess() && newerBuild) return retcode::Make(RCK_DATABASE, Datastore::kSchemaNewerBuild);
    return rc;
  });
}

}  // namespace Services::KCoS::KesActManagement
