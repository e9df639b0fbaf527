#include "services/accounts/servicemode.h"

#include <vector>

#include "platform/text/utf.h"
#include "services/accounts/accountschema.h"
#include "services/accounts/accountsql.h"
#include "services/accounts/accounttables.h"
#include "services/accounts/builtin.h"
#include "services/accounts/roles.h"
#include "services/accounts/serviceframe.h"

namespace Services::KCoS::KesActManagement {
namespace {

std::u16string ModeNumber(std::int32_t value) { return kes::text::toUtf16(std::to_string(value)); }

// The live accounts; false when the query fails.
bool LiveAccounts(DBAdapter* adapter, std::vector<ODataObject>& accounts) {
  KesAccountsTable table(adapter);
  ODataObject result;
  if (!adapter->ExecuteQuery(BuildAccountsSQL(), table.Schema().ColumnList(), result).IsSuccess()) return false;
  const CoreObjects::ODataObjectList rows = result.GetList("Rows");
  for (int position = rows.GetHeadPosition(); position != 0;) accounts.push_back(rows.GetNext(position));
  return true;
}

retcode SwitchToAllAdministrators(DBAdapter* adapter, Datastore::ServiceSchema& schema) {
  std::vector<ODataObject> accounts;
  LiveAccounts(adapter, accounts);
  const OAccountRole administrator = BuiltInRoleObject(kRoleAdministrator);
  const OKesServiceGroup root = RootServiceGroup();
  // Each account is brought as far as it goes; one that cannot be changed stays as it was.
  for (const ODataObject& account : accounts) {
    const std::int32_t id = OKesAccount::GetID(account);
    if (!IsAccountInRootGroup(adapter, account)) AddAccountToRootGroup(adapter, id);
    if (!HoldsRole(adapter, root, account, administrator)) GrantRootAdministratorRole(adapter, id);
  }
  RemoveMembershipsOutsideRoot(adapter);
  return schema.WriteSchemaVersionAndMode(adapter, kServiceModeAllAdministrators);
}

retcode SwitchToRoles(DBAdapter* adapter, Datastore::ServiceSchema& schema, std::int32_t callerId) {
  const OAccountRole systems = BuiltInRoleObject(kRoleSystemsManagement);
  const OAccountRole administrator = BuiltInRoleObject(kRoleAdministrator);
  if (const retcode begun = adapter->BeginTransaction(); !begun.IsSuccess()) return begun;
  const auto fail = [adapter](retcode rc) {
    adapter->RollbackTransaction();
    return rc;
  };
  std::vector<ODataObject> accounts;
  if (LiveAccounts(adapter, accounts)) {
    for (const ODataObject& account : accounts) {
      const std::int32_t id = OKesAccount::GetID(account);
      if (id == callerId) continue;
      const retcode given = InsertAccountRole(adapter, id, systems, kRootGroupId);
      if (given.GetCode() != kAccountOk && given.GetCode() != 26) return fail(given);
      if (AccountHoldsRoleInGroup(kRootGroupId, kRoleAdministrator, adapter, id)) {
        const retcode taken = DeleteAccountRole(adapter, id, administrator, kRootGroupId);
        if (!taken.IsSuccess()) return fail(taken);
      }
    }
  }
  const retcode written = schema.WriteSchemaVersionAndMode(adapter, kServiceModeRoles);
  if (!written.IsSuccess()) return fail(written);
  if (const retcode committed = adapter->CommitTransaction(); !committed.IsSuccess()) return committed;
  return written;
}

}  // namespace

std::u16string BuildAccountInGroupSQL(std::int32_t groupId, std::int32_t accountId) {
  return u"select * from KesAccounts where ID IN(Select KesAccountID from ServiceGroupAccounts where ServiceGroupID = " +
         ModeNumber(groupId) + u" AND KesAccountID = " + ModeNumber(accountId) + u" AND isDeleted = 0)";
}

bool IsAccountInRootGroup(DBAdapter* adapter, const OKesAccount& account) {
  const KestravaDL::ColumnDef column(u"KesAccountID", KestravaDL::ColumnType::Id);
  ODataObject result;
  if (!adapter->ExecuteQuery(BuildAccountInGroupSQL(kRootGroupId, OKesAccount::GetID(account)), {&column}, result)
           .IsSuccess())
    return false;
  return result.GetList("Rows").GetCount() > 0;
}

retcode AddAccountToRootGroup(DBAdapter* adapter, std::int32_t accountId) {
  ServiceGroupAccountsTable table(adapter);
  auto row = table.CreateRow();
  row->SetInt32("ServiceGroupID", kRootGroupId);
  row->SetInt32("KesAccountID", accountId);
  return InsertWithNextId(table, *row);
}

retcode GrantRootAdministratorRole(DBAdapter* adapter, std::int32_t accountId) {
  KesAccountRolesTable table(adapter);
  auto row = table.CreateRow();
  row->SetInt32("AccountID", accountId);
  row->SetInt32("RoleID", kRoleAdministrator);
  row->SetInt32("ServiceGroupID", kRootGroupId);
  return InsertWithNextId(table, *row);
}

bool HoldsRole(DBAdapter* adapter, const ODataObject& group, const ODataObject& account, const ODataObject& role) {
  return AccountHoldsRoleInGroup(OKesAccount::GetID(group), OKesAccount::GetID(role), adapter, OKesAccount::GetID(account));
}

retcode RemoveMembershipsOutsideRoot(DBAdapter* adapter) {
  return adapter->ExecuteScalar(u"DELETE FROM ServiceGroupAccounts WHERE ServiceGroupID <> " + ModeNumber(kRootGroupId));
}

retcode ApplyServiceMode(DBAdapter* adapter, Datastore::ServiceSchema& schema, std::int32_t mode, std::int32_t callerId,
                         const std::function<retcode()>& callerMayManage) {
  std::string version;
  std::int32_t stored = kServiceModeAllAdministrators;
  if (const retcode rc = schema.ReadServiceVersionRow(adapter, version, stored); !rc.IsSuccess()) return rc;
  if (mode != kServiceModeAllAdministrators && mode != kServiceModeRoles) return MakeAccountRetcode(kInvalidParameters);
  if (stored == mode) return MakeAccountRetcode(kAccountOk);
  if (const retcode allowed = callerMayManage(); !IsZeroCode(allowed)) return allowed;
  return mode == kServiceModeAllAdministrators ? SwitchToAllAdministrators(adapter, schema)
                                               : SwitchToRoles(adapter, schema, callerId);
}

}  // namespace Services::KCoS::KesActManagement
