#include "services/accounts/accounttables.h"

#include <vector>

namespace Services::KCoS::KesActManagement {

using KestravaDL::ColumnType;
using KestravaDL::TableSpec;

namespace {
constexpr ColumnType kInt = ColumnType::Int;
constexpr ColumnType kId = ColumnType::Id;
constexpr ColumnType kText = ColumnType::Text;
constexpr ColumnType kBool = ColumnType::Bool;
}  // namespace

const TableSpec kKesAccountsSpec{
    u"KesAccounts",
    {{u"ID", kId, 0}, {u"Type", kInt, 0}, {u"Bindstring", kText, 0}, {u"isDeleted", kBool, 0},
     {u"displayName", kText, 0}},
    true,
    {}};

const TableSpec kServiceGroupsSpec{
    u"ServiceGroups",
    {{u"ID", kId, 0}, {u"Name", kText, 0}, {u"Bindstring", kText, 1}, {u"Description", kText, 1},
     {u"ParentGroupID", kId, 0}, {u"isDeleted", kBool, 0}},
    true,
    {{u"ParentGroupID", u"ID", u"ServiceGroups"}}};

const TableSpec kServiceGroupAccountsSpec{
    u"ServiceGroupAccounts",
    {{u"ID", kId, 0}, {u"ServiceGroupID", kId, 0}, {u"KesAccountID", kId, 0}, {u"isDeleted", kBool, 0}},
    true,
    {{u"ServiceGroupID", u"ID", u"ServiceGroups"}, {u"KesAccountID", u"ID", u"KesAccounts"}}};

const TableSpec kRolesSpec{
    u"Roles",
    {{u"ID", kId, 0}, {u"Name", kText, 0}, {u"Description", kText, 1}, {u"IsSystemRole", kBool, 1}},
    true,
    {}};

const TableSpec kRightsSpec{
    u"Rights",
    {{u"ID", kId, 0}, {u"Name", kText, 0}, {u"Description", kText, 1}, {u"Category", kText, 0}},
    true,
    {}};

const TableSpec kRoleRightsSpec{u"RoleRights",
                                {{u"RoleID", kId, 0}, {u"RightID", kId, 0}},
                                false,
                                {{u"RoleID", u"ID", u"Roles"}, {u"RightID", u"ID", u"Rights"}}};

const TableSpec kServiceGroupRolesSpec{
    u"ServiceGroupRoles",
    {{u"ID", kId, 0}, {u"RoleID", kId, 0}, {u"ServiceGroupID", kId, 0}, {u"ApplyToChildren", kBool, 1}},
    true,
    {{u"RoleID", u"ID", u"Roles"}, {u"ServiceGroupID", u"ID", u"ServiceGroups"}}};

const TableSpec kKesAccountRolesSpec{
    u"KesAccountRoles",
    {{u"ID", kId, 0}, {u"AccountID", kId, 0}, {u"RoleID", kId, 0}, {u"ServiceGroupID", kId, 0}},
    true,
    {{u"AccountID", u"ID", u"KesAccounts"},
     {u"RoleID", u"ID", u"Roles"},
     {u"ServiceGroupID", u"ID", u"ServiceGroups"}}};
}  // namespace Services::KCoS::KesActManagement
