#include "services/accounts/roles.h"

#include "platform/text/utf.h"
#include "services/accounts/accounttables.h"
#include "services/accounts/builtin.h"

namespace Services::KCoS::KesActManagement {
namespace {

std::u16string Number(std::int32_t value) { return kes::text::toUtf16(std::to_string(value)); }

retcode Code(std::int32_t code) { return MakeAccountRetcode(code); }

enum RoleCode : std::int32_t {
  kRoleExists = 18,
  kRoleMissing = 20,
  kGroupRoleExists = 21,
  kRightMissingToAdd = 23,
  kRoleHasRight = 24,
  kAccountHasRole = 26,
  kRoleUnknown = 28,
  kGroupLacksRole = 34,
  kRightMissingToRemove = 36,
  kNoRoles = 37,
  kRoleLacksRight = 39,
  kRoleReferenced = 47,
};

// The rows of a statement read by the columns, appended to the list; a failing query appends nothing.
bool AppendRows(DBAdapter* adapter, const std::u16string& statement, const std::vector<const KestravaDL::ColumnDef*>& columns,
                ODataObjectList list) {
  ODataObject result;
  if (!adapter->ExecuteQuery(statement, columns, result).IsSuccess()) return false;
  const ODataObjectList rows = result.GetList("Rows");
  for (int position = rows.GetHeadPosition(); position != 0;) list.AddTail(rows.GetNext(position));
  return true;
}

bool AnyRow(DBAdapter* adapter, const std::u16string& statement, const char16_t* column) {
  const KestravaDL::ColumnDef id(column, KestravaDL::ColumnType::Id);
  ODataObjectList rows;
  return AppendRows(adapter, statement, {&id}, rows) && rows.GetCount() > 0;
}

// The stored role of that name, every column; false when there is none.
bool FindStoredRole(DBAdapter* adapter, const ODataObject& role, ODataObject& stored) {
  RolesTable roles(adapter);
  const std::u16string statement =
      u"SELECT ID, Name, Description, IsSystemRole FROM Roles WHERE Name = " + KestravaDL::QuoteText(GetNameText(role));
  ODataObjectList rows;
  if (!AppendRows(adapter, statement, roles.Schema().ColumnList(), rows) || rows.GetCount() == 0) return false;
  stored = rows.GetHead();
  return true;
}

// The ID of the stored right matching every value the right carries; -1 when none.
std::int32_t FindRightId(DBAdapter* adapter, const OAccountRight& right) {
  RightsTable rights(adapter);
  auto row = rights.CreateRow();
  row->FillFrom(right);
  std::int32_t id = -1;
  if (!rights.FindRowID(*row, id).IsSuccess()) return -1;
  return id;
}

std::unique_ptr<RoleRightsTableRow> RoleRightRow(RoleRightsTable& table, std::int32_t roleId, std::int32_t rightId) {
  auto row = table.CreateRow();
  row->SetInt32("RoleID", roleId);
  row->SetInt32("RightID", rightId);
  return row;
}

bool GroupListsRole(DBAdapter* adapter, std::int32_t groupId, std::int32_t roleId) {
  ODataObjectList roles;
  SelectServiceGroupRoles(groupId, roles, adapter);
  for (int position = roles.GetHeadPosition(); position != 0;)
    if (OKesAccount::GetID(roles.GetNext(position)) == roleId) return true;
  return false;
}

std::unique_ptr<KesAccountRolesTableRow> AccountRoleRow(KesAccountRolesTable& table, std::int32_t accountId,
                                                       std::int32_t roleId, std::int32_t groupId) {
  auto row = table.CreateRow();
  row->SetInt32("AccountID", accountId);
  row->SetInt32("RoleID", roleId);
  row->SetInt32("ServiceGroupID", groupId);
  return row;
}

}  // namespace

retcode InsertWithNextId(KestravaDL::DBTableBase& table, KestravaDL::DBTableRow& row) {
  std::int32_t id = 0;
  if (const retcode rc = table.GetNextID(id); !rc.IsSuccess()) return rc;
  row.SetInt32("ID", id);
  return table.InsertRow(row);
}

std::u16string BuildRoleRightsSQL(std::int32_t roleId) {
  return u"Select ID, Name, Description, Category from Rights Where ID IN ( Select RightID from RoleRights where RoleID = " +
         Number(roleId) + u" )";
}

std::u16string BuildAccountRolesSQL(std::int32_t groupId, std::int32_t roleId, std::int32_t accountId) {
  const std::u16string g = Number(groupId);
  std::u16string sql =
      u"Select * from Roles Where ID IN  ( Select DISTINCT RoleID from  (  select RoleID, RefServiceGroupId from "
      u"GroupTreeRolesView where  RefServiceGroupId = " +
      g +
      u" UNION  Select KesAccountRoles.RoleID, GroupTreeUsersView.RefServiceGroupId  from GroupTreeUsersView,  "
      u"KesAccountRoles  where  GroupTreeUsersView.KesAccountID = " +
      Number(accountId) + u" AND GroupTreeUsersView.RefServiceGroupId = " + g +
      u" AND (GroupTreeUsersView.KesAccountID = KesAccountRoles.AccountID AND  KesAccountRoles.ServiceGroupID = "
      u"GroupTreeUsersView.RefServiceGroupId)  ) as T ";
  if (roleId != 0) sql += u" , Roles where T.RoleId = " + Number(roleId);
  return sql + u" ) ";
}

std::u16string BuildServiceGroupRolesSQL(std::int32_t groupId) {
  return u"SELECT DISTINCT ID, Name , Description, IsSystemRole from Roles where Roles.ID IN ( select DISTINCT RoleId "
         u"from GroupTreeRolesView where RefServiceGroupId = " +
         Number(groupId) + u") ";
}

std::u16string BuildAccountRoleRefsSQL(std::int32_t roleId) {
  return u"SELECT ID FROM KesAccountRoles  WHERE RoleID = " + Number(roleId);
}

std::u16string BuildServiceGroupRoleRefsSQL(std::int32_t roleId) {
  return u"SELECT ID FROM ServiceGroupRoles  WHERE RoleID = " + Number(roleId);
}

retcode ListBuiltInRights(ODataObjectList list) {
  for (const BuiltInRight& entry : BuiltInRights()) {
    OAccountRight right;
    right.SetInt32("ID", entry.id);
    right.SetStringW("Name", entry.name);
    right.SetStringW("Category", entry.category);
    right.SetStringW("Description", entry.description);
    list.AddHead(right.Clone());
  }
  return Code(kAccountOk);
}

retcode ListRoles(DBAdapter* adapter, ODataObjectList list) {
  RolesTable roles(adapter);
  std::vector<std::unique_ptr<RolesTableRow>> rows;
  roles.SelectAllRows(rows);
  if (rows.empty()) return Code(kNoRoles);
  for (const auto& row : rows) {
    OAccountRole role;
    role.SetStringW("Name", row->GetStringW("Name"));
    role.SetStringW("Description", row->GetStringW("Description"));
    role.SetBool("system", row->GetBool("IsSystemRole"));
    role.SetInt32("ID", row->GetInt32("ID"));
    list.AddHead(role);
  }
  return Code(kAccountOk);
}

retcode ListRoleRights(DBAdapter* adapter, OAccountRole role, ODataObjectList list) {
  RolesTable roles(adapter);
  auto row = roles.CreateRow();
  row->FillFrom(role);
  std::int32_t id = -1;
  if (!roles.FindRowID(*row, id).IsSuccess() || id == -1) return Code(kRoleUnknown);
  RightsTable rights(adapter);
  ODataObjectList found;
  AppendRows(adapter, BuildRoleRightsSQL(id), rights.Schema().ColumnList(), found);
  for (int position = found.GetHeadPosition(); position != 0;) list.AddTail(OAccountRight(found.GetNext(position).Clone()));
  return Code(kAccountOk);
}

bool RoleNameExists(DBAdapter* adapter, const ODataObject& role) {
  ODataObject stored;
  return FindStoredRole(adapter, role, stored);
}

std::int32_t StoredRoleId(DBAdapter* adapter, const ODataObject& role, bool* systemRole) {
  ODataObject stored;
  const bool found = FindStoredRole(adapter, role, stored);
  if (systemRole) *systemRole = found && stored.GetBool("IsSystemRole");
  return found ? OKesAccount::GetID(stored) : -1;
}

retcode InsertRole(DBAdapter* adapter, OAccountRole role) {
  if (RoleNameExists(adapter, role)) return Code(kRoleExists);
  RolesTable roles(adapter);
  auto row = roles.CreateRow();
  row->FillFrom(role.Clone());
  // A role made here is never built in, whatever the caller's object carries.
  row->SetBool("IsSystemRole", false);
  return InsertWithNextId(roles, *row);
}

bool RoleHasReferences(std::int32_t roleId, DBAdapter* adapter) {
  return AnyRow(adapter, BuildAccountRoleRefsSQL(roleId), u"ID") ||
         AnyRow(adapter, BuildServiceGroupRoleRefsSQL(roleId), u"ID");
}

retcode DeleteRoleAndReferences(DBAdapter* adapter, OAccountRole role, BOOL force) {
  if (const retcode rc = adapter->BeginTransaction(); !rc.IsSuccess()) return rc;
  const auto refuse = [adapter](retcode rc) {
    adapter->RollbackTransaction();
    return rc;
  };
  ODataObject stored;
  const bool exists = FindStoredRole(adapter, role, stored);
  // The stored role's own ID, so that a caller's object with a stale ID reaches the right rows.
  const std::int32_t id = exists ? OKesAccount::GetID(stored) : OKesAccount::GetID(role);
  if (RoleHasReferences(id, adapter) && force != 1) return refuse(Code(kRoleReferenced));
  if (!exists) return refuse(Code(kRoleMissing));
  if (stored.GetBool("IsSystemRole")) return refuse(Code(kNotAllowed));
  const std::u16string where = u" WHERE RoleID = " + Number(id);
  for (const char16_t* table : {u"KesAccountRoles", u"ServiceGroupRoles", u"RoleRights"}) {
    if (const retcode rc = adapter->ExecuteScalar(u"DELETE FROM " + std::u16string(table) + where); !rc.IsSuccess())
      return refuse(rc);
  }
  if (const retcode rc = adapter->ExecuteScalar(u"DELETE FROM Roles WHERE ID = " + Number(id)); !rc.IsSuccess())
    return refuse(rc);
  return adapter->CommitTransaction();
}

retcode InsertRoleRight(DBAdapter* adapter, std::int32_t roleId, OAccountRight right) {
  const std::int32_t rightId = FindRightId(adapter, right);
  if (rightId == -1) return Code(kRightMissingToAdd);
  RoleRightsTable links(adapter);
  auto row = RoleRightRow(links, roleId, rightId);
  bool exists = false;
  links.RowExists(*row, exists);
  if (exists) return Code(kRoleHasRight);
  return links.InsertRow(*row);
}

retcode DeleteRoleRight(DBAdapter* adapter, std::int32_t roleId, OAccountRight right) {
  const std::int32_t rightId = FindRightId(adapter, right);
  if (rightId == -1) return Code(kRightMissingToRemove);
  RoleRightsTable links(adapter);
  auto row = RoleRightRow(links, roleId, rightId);
  bool exists = false;
  links.RowExists(*row, exists);
  if (!exists) return Code(kRoleLacksRight);
  return links.DeleteRow(*row);
}

retcode InsertServiceGroupRole(DBAdapter* adapter, std::int32_t groupId, std::int32_t roleId, std::uint8_t applyToChildren) {
  if (groupId == 0 || roleId == 0) return Code(kInvalidParameters);
  if (GroupListsRole(adapter, groupId, roleId)) return Code(kGroupRoleExists);
  ServiceGroupRolesTable table(adapter);
  auto row = table.CreateRow();
  row->SetInt32("RoleID", roleId);
  row->SetInt32("ServiceGroupID", groupId);
  row->SetInt32("ApplyToChildren", applyToChildren);
  return InsertWithNextId(table, *row);
}

retcode DeleteServiceGroupRole(DBAdapter* adapter, std::int32_t groupId, std::int32_t roleId) {
  if (groupId == 0 || roleId == 0) return Code(kInvalidParameters);
  if (!GroupListsRole(adapter, groupId, roleId)) return Code(kGroupLacksRole);
  ServiceGroupRolesTable table(adapter);
  auto row = table.CreateRow();
  row->SetInt32("RoleID", roleId);
  row->SetInt32("ServiceGroupID", groupId);
  return table.DeleteRow(*row);
}

retcode InsertAccountRole(DBAdapter* adapter, std::int32_t accountId, OAccountRole role, std::int32_t groupId) {
  if (accountId == 0 || groupId == 0) return Code(kInvalidParameters);
  const std::int32_t roleId = StoredRoleId(adapter, role);
  if (roleId == -1) return Code(kRoleUnknown);
  if (AccountHoldsRoleInGroup(groupId, roleId, adapter, accountId)) return Code(kAccountHasRole);
  KesAccountRolesTable table(adapter);
  return InsertWithNextId(table, *AccountRoleRow(table, accountId, roleId, groupId));
}

retcode DeleteAccountRole(DBAdapter* adapter, std::int32_t accountId, OAccountRole role, std::int32_t groupId) {
  if (accountId == 0 || groupId == 0) return Code(kInvalidParameters);
  const std::int32_t roleId = StoredRoleId(adapter, role);
  if (roleId == -1) return Code(kRoleUnknown);
  if (!AccountHoldsRoleInGroup(groupId, roleId, adapter, accountId)) return Code(kRoleMissing);
  KesAccountRolesTable table(adapter);
  return table.DeleteRow(*AccountRoleRow(table, accountId, roleId, groupId));
}

bool AccountHoldsRoleInGroup(std::int32_t groupId, std::int32_t roleId, DBAdapter* adapter, std::int32_t accountId) {
  return AnyRow(adapter, BuildAccountRolesSQL(groupId, roleId, accountId), u"RoleID");
}

void SelectAccountRolesInGroup(std::int32_t groupId, std::int32_t accountId, ODataObjectList list, DBAdapter* adapter) {
  RolesTable roles(adapter);
  AppendRows(adapter, BuildAccountRolesSQL(groupId, 0, accountId), roles.Schema().ColumnList(), list);
}

void SelectServiceGroupRoles(std::int32_t groupId, ODataObjectList list, DBAdapter* adapter) {
  RolesTable roles(adapter);
  AppendRows(adapter, BuildServiceGroupRolesSQL(groupId), roles.Schema().ColumnList(), list);
}

}  // namespace Services::KCoS::KesActManagement
