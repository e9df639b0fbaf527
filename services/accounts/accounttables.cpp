#include "services/accounts/accounttables.h"

#include <vector>

namespace Services::KCoS::KesActManagement {

using KestravaDL::ColumnType;
using KestravaDL::KeyKind;

struct ColumnSpec {
  const char16_t* name;
  ColumnType type;
  std::uint8_t flag;
};

// A foreign key: the column, the referenced column and the referenced table.
struct ForeignKeySpec {
  const char16_t* column;
  const char16_t* refColumn;
  const char16_t* refTable;
};

struct AccountTableSpec {
  const char16_t* name;
  std::vector<ColumnSpec> columns;
  bool primaryKeyOnId;
  std::vector<ForeignKeySpec> foreignKeys;
};

namespace {
constexpr ColumnType kInt = ColumnType::Int;
constexpr ColumnType kId = ColumnType::Id;
constexpr ColumnType kText = ColumnType::Text;
constexpr ColumnType kBool = ColumnType::Bool;
}  // namespace

const AccountTableSpec kKesAccountsSpec{
    u"KesAccounts",
    {{u"ID", kId, 0}, {u"Type", kInt, 0}, {u"Bindstring", kText, 0}, {u"isDeleted", kBool, 0},
     {u"displayName", kText, 0}},
    true,
    {}};

const AccountTableSpec kServiceGroupsSpec{
    u"ServiceGroups",
    {{u"ID", kId, 0}, {u"Name", kText, 0}, {u"Bindstring", kText, 1}, {u"Description", kText, 1},
     {u"ParentGroupID", kId, 0}, {u"isDeleted", kBool, 0}},
    true,
    {{u"ParentGroupID", u"ID", u"ServiceGroups"}}};

const AccountTableSpec kServiceGroupAccountsSpec{
    u"ServiceGroupAccounts",
    {{u"ID", kId, 0}, {u"ServiceGroupID", kId, 0}, {u"KesAccountID", kId, 0}, {u"isDeleted", kBool, 0}},
    true,
    {{u"ServiceGroupID", u"ID", u"ServiceGroups"}, {u"KesAccountID", u"ID", u"KesAccounts"}}};

const AccountTableSpec kRolesSpec{
    u"Roles",
    {{u"ID", kId, 0}, {u"Name", kText, 0}, {u"Description", kText, 1}, {u"IsSystemRole", kBool, 1}},
    true,
    {}};

const AccountTableSpec kRightsSpec{
    u"Rights",
    {{u"ID", kId, 0}, {u"Name", kText, 0}, {u"Description", kText, 1}, {u"Category", kText, 0}},
    true,
    {}};

const AccountTableSpec kRoleRightsSpec{u"RoleRights",
                                       {{u"RoleID", kId, 0}, {u"RightID", kId, 0}},
                                       false,
                                       {{u"RoleID", u"ID", u"Roles"}, {u"RightID", u"ID", u"Rights"}}};

const AccountTableSpec kServiceGroupRolesSpec{
    u"ServiceGroupRoles",
    {{u"ID", kId, 0}, {u"RoleID", kId, 0}, {u"ServiceGroupID", kId, 0}, {u"ApplyToChildren", kBool, 1}},
    true,
    {{u"RoleID", u"ID", u"Roles"}, {u"ServiceGroupID", u"ID", u"ServiceGroups"}}};

const AccountTableSpec kKesAccountRolesSpec{
    u"KesAccountRoles",
    {{u"ID", kId, 0}, {u"AccountID", kId, 0}, {u"RoleID", kId, 0}, {u"ServiceGroupID", kId, 0}},
    true,
    {{u"AccountID", u"ID", u"KesAccounts"},
     {u"RoleID", u"ID", u"Roles"},
     {u"ServiceGroupID", u"ID", u"ServiceGroups"}}};

void DeclareAccountTable(KestravaDL::DBTableSchema& schema, const AccountTableSpec& spec) {
  schema.SetTableName(spec.name);
  for (const ColumnSpec& column : spec.columns) schema.AddColumn(column.name, column.type, column.flag);
  if (spec.primaryKeyOnId) schema.AddKey(KeyKind::PrimaryKey, u"ID", spec.name, u"");
  for (const ForeignKeySpec& key : spec.foreignKeys)
    schema.AddKey(KeyKind::ForeignKey, key.column, key.refColumn, key.refTable);
}

}  // namespace Services::KCoS::KesActManagement
