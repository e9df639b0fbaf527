// Roles, their rights and their assignments to service groups and accounts: the statement texts and the
// workers behind the role operations of the account service. Each worker runs on the adapter its caller
// holds and assumes the caller's access has been checked; a failing query counts as an empty result.
// Stateless.
#pragma once

#include <cstdint>
#include <string>

#include "core/retcode.h"
#include "database/adapter.h"
#include "database/table.h"
#include "database/tablerow.h"
#include "platform/win32/types.h"
#include "services/accounts/accountobjects.h"

namespace Services::KCoS::KesActManagement {

using CoreObjects::ODataObjectList;
using KestravaDL::DBAdapter;

std::u16string BuildRoleRightsSQL(std::int32_t roleId);
// The roles account A holds in group G (only role R when R is not 0): the roles the group tree gives G,
// and the roles assigned to A in G while A belongs to G.
std::u16string BuildAccountRolesSQL(std::int32_t groupId, std::int32_t roleId, std::int32_t accountId);
std::u16string BuildServiceGroupRolesSQL(std::int32_t groupId);
std::u16string BuildAccountRoleRefsSQL(std::int32_t roleId);
std::u16string BuildServiceGroupRoleRefsSQL(std::int32_t roleId);

// The built-in rights, each inserted at the head of the list. Always kind 7 code 0.
retcode ListBuiltInRights(ODataObjectList list);
// Every stored role at the head of the list ("system" from "IsSystemRole"); 37 when there is none.
retcode ListRoles(DBAdapter* adapter, ODataObjectList list);
// The rights of the stored role matching the role's columns; 28 when none matches.
retcode ListRoleRights(DBAdapter* adapter, OAccountRole role, ODataObjectList list);

// Sets the row's "ID" to the table's next ID and inserts it; a failed allocation inserts nothing.
retcode InsertWithNextId(KestravaDL::DBTableBase& table, KestravaDL::DBTableRow& row);

bool RoleNameExists(DBAdapter* adapter, const ODataObject& role);
// The ID of the stored role of the value's name, which every change of a role's rights or assignments
// acts on: the value's own "ID" may be another role's. -1 when no role has the name. systemRole, when
// given, tells whether the stored role is built in (its "IsSystemRole"), whatever the object says.
std::int32_t StoredRoleId(DBAdapter* adapter, const ODataObject& role, bool* systemRole = nullptr);

// A new "Roles" row from the role's columns with the next ID; 18 when the name exists. Not built in.
retcode InsertRole(DBAdapter* adapter, OAccountRole role);
// In one transaction: 47 when the role is referenced and force is not 1; 20 when no role has the name;
// 45 for a built-in role; otherwise the role's row goes, and with force its assignments and rights too.
retcode DeleteRoleAndReferences(DBAdapter* adapter, OAccountRole role, BOOL force);
bool RoleHasReferences(std::int32_t roleId, DBAdapter* adapter);

retcode InsertRoleRight(DBAdapter* adapter, std::int32_t roleId, OAccountRight right);
retcode DeleteRoleRight(DBAdapter* adapter, std::int32_t roleId, OAccountRight right);
retcode InsertServiceGroupRole(DBAdapter* adapter, std::int32_t groupId, std::int32_t roleId, std::uint8_t applyToChildren);
retcode DeleteServiceGroupRole(DBAdapter* adapter, std::int32_t groupId, std::int32_t roleId);
retcode InsertAccountRole(DBAdapter* adapter, std::int32_t accountId, OAccountRole role, std::int32_t groupId);
retcode DeleteAccountRole(DBAdapter* adapter, std::int32_t accountId, OAccountRole role, std::int32_t groupId);

bool AccountHoldsRoleInGroup(std::int32_t groupId, std::int32_t roleId, DBAdapter* adapter, std::int32_t accountId);
void SelectAccountRolesInGroup(std::int32_t groupId, std::int32_t accountId, ODataObjectList list, DBAdapter* adapter);
void SelectServiceGroupRoles(std::int32_t groupId, ODataObjectList list, DBAdapter* adapter);

}  // namespace Services::KCoS::KesActManagement
