#include "services/accounts/builtin.h"

#include "services/accounts/accounttables.h"

namespace Services::KCoS::KesActManagement {
namespace {

constexpr char16_t kAccountCategory[] = u"Kestrava Account Management";
constexpr char16_t kAdminCategory[] = u"Operator Rights - Admin & Diagnostics";
constexpr char16_t kScopeCategory[] = u"Operator Rights - Scope Actions";
constexpr char16_t kConfigCategory[] = u"Kestrava Configuration Objects";
constexpr char16_t kRemoteCategory[] = u"Operator Rights - Remote Control";

constexpr BuiltInRight kRights[] = {
    {0xE000, kAccountCategory, u"Kestrava Administrator Rights", u"Special access to all rights withing Kestrava."},
    {0xE001, kAccountCategory, u"Manage Kestrava Accounts", u"Allow to perform the management of Kestrava accounts."},
    {0xE002, kAccountCategory, u"Manage Kestrava Service Groups",
     u"Allow to perform the management of Kestrava Service Groups."},
    {0xE003, kAccountCategory, u"Manage Kestrava Roles",
     u"Allow to perform the management of Kestrava Roles and Roles assignments."},
    {0xE101, kAdminCategory, u"Use Chat feature",
     u"Allow to use the Kestrava Chat feature and open chat sessions with one or ore remote users."},
    {0xE102, kAdminCategory, u"Use ZILEX feature",
     u"Allow to use the Kestrava ZILEX feature and perform WMI based administration."},
    {0xE152, kScopeCategory, u"Create Scope Actions", u"Allow to create and share scope actions."},
    {0xE153, kScopeCategory, u"Execute Scope Actions", u"Allow to schedule and run scope actions."},
    {0xE154, kScopeCategory, u"Read Scope Actions Reports", u"Allow to view scope action reports."},
    {0xE300, kConfigCategory, u"Enforce Configuration Objects",
     u"Allow to enforce configuration objects on a service group."},
    {0xE301, kConfigCategory, u"Publish Configuration Objects",
     u"Allow to publish configuration objects on a service group."},
    {0xE201, kRemoteCategory, u"View the screen activitity of a remote machine",
     u"Allow to remote control remote machines in Observe Only mode."},
    {0xE202, kRemoteCategory, u"Control a remote machine's keyboard and mouse ",
     u"Allow the controlling of the keyboard and mouse during a remote control session."},
    {0xE203, kRemoteCategory, u"Capture the screen activity of a remote machine",
     u"Allow the image or video capturing of the screen activity on a remote machine during a remote control "
     u"session."},
    {0xE401, u"Kestrava database Management", u"Manage Inventory", u"Allow to perform operations on Inventory."},
};

constexpr std::int32_t kAdministratorRights[] = {0xE000};
constexpr std::int32_t kAccountManagerRights[] = {0xE001, 0xE002, 0xE003};
constexpr std::int32_t kEnterpriseRights[] = {0xE101, 0xE102, 0xE152, 0xE153, 0xE154, 0xE201, 0xE202, 0xE203};
constexpr std::int32_t kSystemsRights[] = {0xE152, 0xE153, 0xE154, 0xE201, 0xE202, 0xE203};
constexpr std::int32_t kRemoteControlRights[] = {0xE201, 0xE202, 0xE203};
constexpr std::int32_t kInventoryRights[] = {0xE401};

constexpr BuiltInRole kRoles[] = {
    {kRoleAdministrator, u"Kestrava Administrator - All Rights", u"Kestrava controls everything.", kAdministratorRights},
    {0xF001, u"Kestrava Account Manager",
     u"An Account Manager can create, modify and delete Kestrava service groups and accounts and assign roles "
     u"within the service group he/she belongs to.",
     kAccountManagerRights},
    {0xF002, u"Kestrava Operator - Enterprise Systems Management",
     u"An Operator Enterprise Systems Management level can access all features of the Kestrava Remote "
     u"Administration Suite including the Scope Action feature.",
     kEnterpriseRights},
    {kRoleSystemsManagement, u"Kestrava Operator - Systems Management",
     u"An Operator Systems Manaments level can remotely administrator and remote control remote machines, but "
     u"cannot perform global change management using the Kestrava Scope Action feature.",
     kSystemsRights},
    {0xF004, u"Kestrava Operator - Remote Control",
     u"An Operator Remote Control level can only remote control client machines", kRemoteControlRights},
    {0xF006, u"Inventory Manager",
     u"An Inventory Manager can insert,update and remove information of any Inventory type", kInventoryRights},
};

}  // namespace

std::span<const BuiltInRight> BuiltInRights() { return kRights; }
std::span<const BuiltInRole> BuiltInRoles() { return kRoles; }

OAccountRole BuiltInRoleObject(std::int32_t id) {
  OAccountRole role;
  for (const BuiltInRole& entry : kRoles) {
    if (entry.id != id) continue;
    role.SetInt32("ID", entry.id);
    role.SetStringW("Name", entry.name);
    role.SetStringW("Description", entry.description);
    role.SetBool("system", true);
  }
  return role;
}

namespace {

void SeedRows(KestravaDL::DBAdapter* adapter) {
  RightsTable rights(adapter);
  for (const BuiltInRight& entry : kRights) {
    auto row = rights.CreateRow();
    row->SetInt32("ID", entry.id);
    row->SetStringW("Name", entry.name);
    row->SetStringW("Description", entry.description);
    row->SetStringW("Category", entry.category);
    rights.InsertRow(*row);
  }
  RolesTable roles(adapter);
  RoleRightsTable links(adapter);
  for (const BuiltInRole& entry : kRoles) {
    auto row = roles.CreateRow();
    row->SetInt32("ID", entry.id);
    row->SetStringW("Description", entry.description);
    row->SetStringW("Name", entry.name);
    row->SetBool("IsSystemRole", true);
    // An existing role keeps its rights as they are.
    if (!roles.InsertRow(*row).IsSuccess()) continue;
    // The links carry no ID of their own: the table has no such column.
    for (const std::int32_t right : entry.rights) {
      auto link = links.CreateRow();
      link->SetInt32("RoleID", entry.id);
      link->SetInt32("RightID", right);
      links.InsertRow(*link);
    }
  }
}

}  // namespace

// In one transaction: each row on its own would be a commit, each with its syncs to disk. Without one
// to be had, row by row as before.
bool SeedBuiltInRightsAndRoles(KestravaDL::DBAdapter* adapter) {
  const retcode seeded = adapter->RunInTransaction([&] {
    SeedRows(adapter);
    return retcode();
  });
  if (!seeded.IsSuccess()) SeedRows(adapter);
  return true;
}

}  // namespace Services::KCoS::KesActManagement
