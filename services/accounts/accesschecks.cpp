#include "services/accounts/accesschecks.h"

#include <mutex>

#include "core/centralservices.h"
#include "database/pool.h"
#include "services/accounts/accountsql.h"
#include "services/accounts/accounttables.h"
#include "services/accounts/serviceframe.h"

namespace Services::KCoS::KesActManagement {

using KestravaDL::ColumnDef;
using KestravaDL::ColumnType;

namespace {

// Guards the session record's "ID" between the threads that resolve it and those that copy the record.
std::mutex& RecordLock() {
  static std::mutex lock;
  return lock;
}

// Whether the statement ran and returned a row; its single column is read as an integer.
bool HasRows(DBAdapter* adapter, const std::u16string& statement, const char16_t* column) {
  const ColumnDef def(column, ColumnType::Id);
  std::vector<CoreObjects::ODataObject> rows;
  return QueryRows(adapter, statement, {&def}, rows).IsSuccess() && !rows.empty();
}

}  // namespace

OKesAccount OKesAccount::ConstructForCurrentUser() {
  IKCoS* record = GetGlobalIKCoS();
  if (!record) return OKesAccount();

  std::int32_t recordId;
  OKesAccount wanted;
  {
    std::lock_guard lock(RecordLock());
    recordId = record->GetInt32("ID");
    if (recordId == 0) wanted = OKesAccount(record->Clone());
  }
  if (recordId == 0) {
    // Without a free adapter the account goes out without an "ID", to be looked up on a later call.
    KestravaDL::DBAdapterGuard guard;
    if (guard) {
      KesAccountsTable table(guard.GetAdapter());
      const std::unique_ptr<KesAccountsTableRow> row = table.CreateRow();
      row->SetInt32("Type", wanted.GetInt32("Type"));
      row->SetStringW("Bindstring", GetBindstringText(wanted));
      row->SetBool("isDeleted", false);
      row->SetStringW("displayName", wanted.GetStringW("displayName"));
      std::int32_t id = -1;
      if (FindRowId(table, *row, id)) {
        std::lock_guard lock(RecordLock());
        record->SetInt32("ID", id);
      }
    }
  }
  std::lock_guard lock(RecordLock());
  return OKesAccount(record->Clone());
}

bool FindActiveAccount(DBAdapter* adapter, OKesAccount account, std::int32_t* id) {
  account.SetBool("isDeleted", false);
  KesAccountsTable table(adapter);
  const std::unique_ptr<KesAccountsTableRow> row = table.CreateRow();
  row->SetStringW("Bindstring", GetBindstringText(account));
  row->SetInt32("Type", account.GetInt32("Type"));
  row->SetBool("isDeleted", false);
  std::int32_t found = -1;
  const bool exists = FindRowId(table, *row, found);
  if (id) *id = exists ? found : -1;
  return exists;
}

bool ServiceGroupExists(const std::u16string& path, DBAdapter* adapter) {
  ServiceGroupsTable table(adapter);
  const std::unique_ptr<ServiceGroupsTableRow> row = table.CreateRow();
  row->SetStringW("Bindstring", path);
  row->SetBool("isDeleted", false);
  std::int32_t id = -1;
  return FindRowId(table, *row, id);
}

bool FindLiveGroup(DBAdapter* adapter, const OKesServiceGroup& group, OKesServiceGroup& stored) {
  ServiceGroupsTable table(adapter);
  std::vector<ODataObject> rows;
  if (!QueryRows(adapter, BuildLiveGroupSQL(OKesAccount::GetID(group), GetBindstringText(group)),
                 table.Schema().ColumnList(), rows)
           .IsSuccess() ||
      rows.size() != 1)
    return false;
  stored = OKesServiceGroup(rows.front());
  return true;
}

bool IsRootGroup(const OKesServiceGroup& group) {
  return GetBindstringText(group) == GetBindstringText(RootServiceGroup());
}

bool IsServiceGroupMember(std::int32_t groupId, std::int32_t accountId, DBAdapter* adapter,
                          const std::u16string& groupPath) {
  return HasRows(adapter, BuildMembershipSQL(accountId, groupId, groupPath + u"/"), u"KesAccountID");
}

bool AccountHasRight(DBAdapter* adapter, OKesServiceGroup group, std::int32_t right, OKesAccount account) {
  if (GetBindstringText(account).empty()) account = OKesAccount::ConstructForCurrentUser();
  const std::int32_t groupId = OKesAccount::GetID(group);
  const std::int32_t accountId = OKesAccount::GetID(account);
  if (groupId == 0 && accountId == 0) return false;
  return AnyRightInGroup(groupId, accountId, adapter, {kRightAdministrator, right});
}

bool AnyRightInGroup(std::int32_t groupId, std::int32_t accountId, DBAdapter* adapter,
                     const std::vector<std::int32_t>& rights) {
  return HasRows(adapter, BuildRightsInGroupSQL(groupId, accountId, rights), u"RightID");
}

bool MemberHasRight(DBAdapter* adapter, const OKesServiceGroup& group, std::int32_t right, OKesAccount account) {
  if (GetBindstringText(account).empty()) account = OKesAccount::ConstructForCurrentUser();
  ServiceGroupsTable table(adapter);
  std::vector<ODataObject> rows;
  if (!QueryRows(adapter, BuildLiveGroupByIdSQL(OKesAccount::GetID(group)), table.Schema().ColumnList(), rows)
           .IsSuccess() ||
      rows.size() != 1)
    return false;
  const OKesServiceGroup stored(rows.front());
  return IsServiceGroupMember(OKesAccount::GetID(stored), OKesAccount::GetID(account), adapter,
                              GetBindstringText(stored)) &&
         AccountHasRight(adapter, stored, right, account);
}

// The rights are read by the group's ID and the change may go by its path: a value whose path is another
// group's must not pass on the rights held in the group of its ID.
retcode CheckManagementAccess(DBAdapter* adapter, OKesServiceGroup group, OKesAccount account,
                              OKesServiceGroup* stored) {
  const std::int32_t accountId = OKesAccount::GetID(account);
  const std::int32_t groupId = OKesAccount::GetID(group);
  if (accountId == 0 || groupId == 0) return MakeAccountRetcode(kInvalidParameters);
  if (!FindActiveAccount(adapter, account, nullptr)) return MakeAccountRetcode(kAccountMissing);
  OKesServiceGroup live;
  if (!FindLiveGroup(adapter, group, live)) return MakeAccountRetcode(kGroupMissing);
  if (!IsServiceGroupMember(groupId, accountId, adapter, GetBindstringText(live))) return MakeAccountRetcode(kNotMember);
  if (!AccountHasRight(adapter, live, kRightManageAccounts, account)) return MakeAccountRetcode(kAccessDenied);
  if (stored) *stored = live;
  return MakeAccountRetcode(kAccountOk);
}

}  // namespace Services::KCoS::KesActManagement
