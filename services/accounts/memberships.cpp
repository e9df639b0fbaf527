// Child groups and memberships of the account service.
#include "database/pool.h"
#include "services/accounts/accesschecks.h"
#include "services/accounts/accountservice.h"
#include "services/accounts/accountsql.h"
#include "services/accounts/accounttables.h"
#include "services/accounts/serviceframe.h"

namespace Services::KCoS::KesActManagement {

namespace {

// The rows of a statement, read by the table's columns.
template <typename Table>
retcode SelectRows(DBAdapter* adapter, const std::u16string& statement, std::vector<ODataObject>& rows) {
  Table table(adapter);
  return QueryRows(adapter, statement, table.Schema().ColumnList(), rows);
}

// A live row of the table carries the value's field under that column.
template <typename Table>
bool HasLiveRow(DBAdapter* adapter, const char* column, std::int32_t value) {
  Table table(adapter);
  const auto row = table.CreateRow();
  row->SetInt32(column, value);
  row->SetBool("isDeleted", false);
  std::int32_t id = -1;
  return FindRowId(table, *row, id);
}

retcode HResultSuccess() { return retcode::FromHRESULT(0); }

}  // namespace

bool IKesActManagerImpl::HasChildServiceGroups(OKesServiceGroup group) {
  KestravaDL::DBAdapterGuard guard;
  return !guard || HasChildServiceGroups(guard.GetAdapter(), group);
}

bool IKesActManagerImpl::HasChildServiceGroups(DBAdapter* adapter, OKesServiceGroup group) {
  return ServiceGroupExists(GetBindstringText(group), adapter) &&
         HasLiveRow<ServiceGroupsTable>(adapter, "ParentGroupID", OKesAccount::GetID(group));
}

bool IKesActManagerImpl::HasServiceGroupMembers(OKesServiceGroup group) {
  KestravaDL::DBAdapterGuard guard;
  if (!guard) return true;
  return ServiceGroupExists(GetBindstringText(group), guard.GetAdapter()) &&
         HasLiveRow<ServiceGroupAccountsTable>(guard.GetAdapter(), "ServiceGroupID", OKesAccount::GetID(group));
}

retcode IKesActManagerImpl::GetChildServiceGroups(OKesServiceGroup group, ODataObjectList list) {
  return WithAdapter([&](DBAdapter* adapter) { return GetChildServiceGroups(adapter, group, list); });
}

retcode IKesActManagerImpl::GetChildServiceGroups(DBAdapter* adapter, OKesServiceGroup group, ODataObjectList list) {
  if (!ServiceGroupExists(GetBindstringText(group), adapter)) return MakeAccountRetcode(kGroupMissing);
  std::vector<ODataObject> rows;
  const retcode rc = SelectRows<ServiceGroupsTable>(adapter, BuildChildGroupsSQL(OKesAccount::GetID(group)), rows);
  if (!rc.IsSuccess()) return rc;
  for (const ODataObject& row : rows) list.AddTail(OKesServiceGroup(row));
  return rc;
}

retcode IKesActManagerImpl::AddAccountToServiceGroup(OKesServiceGroup group, OKesAccount account) {
  return WithAdapter([&](DBAdapter* adapter) {
    const std::int32_t groupId = OKesAccount::GetID(group);
    const std::int32_t accountId = OKesAccount::GetID(account);
    OKesServiceGroup storedGroup;
    const retcode checked = CheckManagementAccess(adapter, group, GetCurrentAccount(), &storedGroup);
    if (!IsZeroCode(checked)) return checked;
    const std::u16string path = GetBindstringText(storedGroup);
    // Only a live account joins, under its own ID: a membership of an ID no account has yet would wait
    // for the account that gets it, and one under another account's ID would go to that account.
    std::int32_t stored = -1;
    if (!FindActiveAccount(adapter, account, &stored) || stored != accountId) return MakeAccountRetcode(kAccountMissing);
    if (IsServiceGroupMember(groupId, accountId, adapter, path)) return MakeAccountRetcode(kAlreadyMember);

    ServiceGroupAccountsTable table(adapter);
    const std::unique_ptr<ServiceGroupAccountsTableRow> row = table.CreateRow();
    row->SetInt32("ServiceGroupID", groupId);
    row->SetInt32("KesAccountID", accountId);
    row->SetBool("isDeleted", false);
    std::int32_t id = 0;
    return InsertWithNextId(table, *row, id);
  });
}

retcode IKesActManagerImpl::RemoveAccountFromServiceGroup(OKesServiceGroup group, OKesAccount account) {
  return WithAdapter([&](DBAdapter* adapter) { return RemoveAccountFromServiceGroup(adapter, group, account); });
}

retcode IKesActManagerImpl::RemoveAccountFromServiceGroup(DBAdapter* adapter, OKesServiceGroup group,
                                                          OKesAccount account) {
  const OKesAccount caller = GetCurrentAccount();
  const retcode checked = CheckManagementAccess(adapter, group, caller);
  if (!IsZeroCode(checked)) return checked;
  if (OKesAccount::GetID(caller) == OKesAccount::GetID(account)) return MakeAccountRetcode(kNotAllowed);

  ServiceGroupAccountsTable table(adapter);
  const std::unique_ptr<ServiceGroupAccountsTableRow> condition = table.CreateRow();
  condition->SetInt32("ServiceGroupID", OKesAccount::GetID(group));
  condition->SetInt32("KesAccountID", OKesAccount::GetID(account));
  condition->SetBool("isDeleted", false);
  const std::unique_ptr<ServiceGroupAccountsTableRow> values = table.CreateRow();
  values->SetBool("isDeleted", true);
  return table.UpdateRowsWhere(*condition, *values);
}

retcode IKesActManagerImpl::GetServiceGroupMembers(OKesServiceGroup group, ODataObjectList list) {
  return WithAdapter([&](DBAdapter* adapter) { return GetServiceGroupMembers(adapter, group, list); });
}

retcode IKesActManagerImpl::GetServiceGroupMembers(DBAdapter* adapter, OKesServiceGroup group, ODataObjectList list) {
  if (!ServiceGroupExists(GetBindstringText(group), adapter)) return MakeAccountRetcode(kGroupMissing);
  return SelectServiceGroupMembers(adapter, group, list);
}

retcode IKesActManagerImpl::SelectServiceGroupMembers(DBAdapter* adapter, OKesServiceGroup group, ODataObjectList list) {
  std::vector<ODataObject> rows;
  const retcode rc = SelectRows<KesAccountsTable>(adapter, BuildGroupMembersSQL(OKesAccount::GetID(group)), rows);
  if (!rc.IsSuccess()) return rc;
  if (rows.empty()) return MakeAccountRetcode(kGroupHasNoMembers);
  for (const ODataObject& row : rows) list.AddTail(OKesAccount(row));
  return rc;
}

retcode IKesActManagerImpl::GetAccountServiceGroups(OKesAccount account, ODataObjectList list, bool withTree) {
  return WithAdapter([&](DBAdapter* adapter) {
    std::vector<ODataObject> direct;
    retcode rc = SelectRows<ServiceGroupsTable>(adapter, BuildAccountGroupsSQL(OKesAccount::GetID(account)), direct);
    if (!rc.IsSuccess()) return rc;
    list.RemoveAll();
    for (const ODataObject& row : direct) list.AddTail(row);
    if (!withTree) return HResultSuccess();

    list.AddTail(RootServiceGroup());
    for (const ODataObject& row : direct) {
      std::vector<ODataObject> above;
      rc = SelectRows<ServiceGroupsTable>(adapter, BuildTreeGroupsSQL(OKesAccount::GetID(row)), above);
      if (!rc.IsSuccess()) return rc;
      for (const ODataObject& group : above)
        if (OKesAccount::GetID(group) != kRootGroupId) list.AddTail(OKesServiceGroup(group));
    }
    return HResultSuccess();
  });
}

}  // namespace Services::KCoS::KesActManagement
