// The service-group tree: create, delete, rename, describe and move groups, keeping each group's path its
// parent's path, "/" and its name.
#include "services/accounts/accesschecks.h"
#include "services/accounts/accountservice.h"
#include "services/accounts/accountsql.h"
#include "services/accounts/accounttables.h"
#include "services/accounts/grouppath.h"
#include "services/accounts/serviceframe.h"

namespace Services::KCoS::KesActManagement {

namespace {

// Sets the values on the live rows that carry every column the group value carries.
retcode UpdateGroupRow(DBAdapter* adapter, const OKesServiceGroup& group, const ODataObject& values) {
  ServiceGroupsTable table(adapter);
  const std::unique_ptr<ServiceGroupsTableRow> condition = table.CreateRow();
  condition->FillFrom(group);
  const std::unique_ptr<ServiceGroupsTableRow> update = table.CreateRow();
  update->FillFrom(values);
  return table.UpdateRowsWhere(*condition, *update);
}

}  // namespace

retcode IKesActManagerImpl::CreateServiceGroup(OKesServiceGroup newGroup, OKesServiceGroup namedParent) {
  return WithAdapter([&](DBAdapter* adapter) {
    OKesServiceGroup parent;
    const retcode checked = CheckManagementAccess(adapter, namedParent, GetCurrentAccount(), &parent);
    if (!IsZeroCode(checked)) return checked;
    return InsertServiceGroup(adapter, newGroup, OKesAccount::GetID(parent), GetBindstringText(parent));
  });
}

retcode IKesActManagerImpl::InsertServiceGroup(DBAdapter* adapter, OKesServiceGroup group, std::int32_t parentId,
                                               const std::u16string& parentPath) {
  const std::u16string name = GetNameText(group);
  // An empty name, or one holding "/", would give a path that reads as another place in the tree.
  if (!IsValidGroupName(name)) return MakeAccountRetcode(kInvalidParameters);
  const std::u16string path = parentPath + u'/' + name;
  if (PathHasComponent(parentPath, name) || ServiceGroupExists(path, adapter)) return MakeAccountRetcode(kGroupExists);

  ServiceGroupsTable table(adapter);
  const std::unique_ptr<ServiceGroupsTableRow> row = table.CreateRow();
  row->FillFrom(group);
  row->SetStringW("Bindstring", path);
  row->SetInt32("ParentGroupID", parentId);
  row->SetBool("isDeleted", false);
  std::int32_t id = 0;
  return InsertWithNextId(table, *row, id);
}

retcode IKesActManagerImpl::DeleteServiceGroup(OKesServiceGroup group, BOOL refuseWhenChildren) {
  return WithAdapter([&](DBAdapter* adapter) {
    OKesServiceGroup stored;
    const retcode checked = CheckGroupDeletion(adapter, group, refuseWhenChildren, stored);
    if (!IsZeroCode(checked)) return checked;
    return DeleteServiceGroupTree(adapter, stored);
  });
}

retcode IKesActManagerImpl::CheckGroupDeletion(DBAdapter* adapter, OKesServiceGroup group, BOOL refuseWhenChildren,
                                               OKesServiceGroup& stored) {
  const retcode checked = CheckManagementAccess(adapter, group, GetCurrentAccount(), &stored);
  if (!IsZeroCode(checked)) return checked;
  if (IsRootGroup(stored)) return MakeAccountRetcode(kNotAllowed);
  if (refuseWhenChildren == 1 && HasChildServiceGroups(adapter, stored)) return MakeAccountRetcode(kGroupNotEmpty);
  return checked;
}

// The whole subtree goes in one transaction: the first failure at any depth leaves every row as it was.
retcode IKesActManagerImpl::DeleteServiceGroupTree(DBAdapter* adapter, OKesServiceGroup group) {
  const retcode begun = adapter->BeginTransaction();
  if (!begun.IsSuccess()) return begun;
  const retcode rc = DeleteSubtreeRows(adapter, group);
  if (!rc.IsSuccess()) {
    adapter->RollbackTransaction();
    return rc;
  }
  if (const retcode committed = adapter->CommitTransaction(); !committed.IsSuccess()) return committed;
  return rc;
}

// A list that did not read leaves children or memberships unknown: marking the group deleted over them
// would leave them live under a deleted group.
retcode IKesActManagerImpl::DeleteSubtreeRows(DBAdapter* adapter, OKesServiceGroup group) {
  ODataObjectList children;
  if (const retcode rc = GetChildServiceGroups(adapter, group, children); !rc.IsSuccess()) return rc;
  int position = children.GetHeadPosition();
  while (position != 0) {
    OKesServiceGroup child;
    retcode rc = CheckGroupDeletion(adapter, children.GetNext(position), 0, child);
    if (IsZeroCode(rc)) rc = DeleteSubtreeRows(adapter, child);
    if (!IsZeroCode(rc)) return rc;
  }

  ODataObjectList members;
  if (const retcode rc = GetServiceGroupMembers(adapter, group, members);
      !rc.IsSuccess() && rc != MakeAccountRetcode(kGroupHasNoMembers))
    return rc;
  position = members.GetHeadPosition();
  while (position != 0) {
    const retcode rc = RemoveAccountFromServiceGroup(adapter, group, members.GetNext(position));
    if (!IsZeroCode(rc)) return rc;
  }

  group.SetBool("isDeleted", false);
  ODataObject deleted;
  deleted.SetBool("isDeleted", true);
  return UpdateGroupRow(adapter, group, deleted);
}

retcode IKesActManagerImpl::RenameServiceGroup(OKesServiceGroup named, OString newName) {
  return WithAdapter([&](DBAdapter* adapter) {
    OKesServiceGroup group;
    const retcode checked = CheckManagementAccess(adapter, named, GetCurrentAccount(), &group);
    if (!IsZeroCode(checked)) return checked;
    if (IsRootGroup(group)) return MakeAccountRetcode(kNotAllowed);
    const std::u16string name = newName.GetWString();
    if (!IsValidGroupName(name)) return MakeAccountRetcode(kInvalidParameters);

    const std::u16string oldPath = GetBindstringText(group);
    const std::u16string newPath = RenamedPath(oldPath, name);
    ODataObject values;
    values.SetStringW("Name", name);
    values.SetStringW("Bindstring", newPath);
    return RewriteGroupAndDescendants(adapter, group, values, oldPath, newPath, [&] {
      return IsZeroCode(CheckRenameTarget(adapter, group, newPath, name)) ? MakeAccountRetcode(kAccountOk)
                                                                           : MakeAccountRetcode(kGroupExists);
    });
  });
}

retcode IKesActManagerImpl::CheckRenameTarget(DBAdapter* adapter, OKesServiceGroup group, const std::u16string& newPath,
                                              const std::u16string& newName) {
  const std::u16string oldPath = GetBindstringText(group);
  if (PathHasComponent(oldPath, newName) || ServiceGroupExists(newPath, adapter))
    return MakeAccountRetcode(kGroupExists);
  ServiceGroupsTable table(adapter);
  std::vector<ODataObject> rows;
  const retcode rc =
      QueryRows(adapter, BuildFindNamedGroupSQL(ParentPrefix(oldPath), newName), table.Schema().ColumnList(), rows);
  if (!rc.IsSuccess()) return rc;
  return rows.empty() ? rc : MakeAccountRetcode(kGroupExists);
}

retcode IKesActManagerImpl::SetServiceGroupDescription(OKesServiceGroup group, OString description) {
  return WithAdapter([&](DBAdapter* adapter) {
    OKesServiceGroup stored;
    const retcode checked = CheckManagementAccess(adapter, group, GetCurrentAccount(), &stored);
    if (!IsZeroCode(checked)) return checked;
    if (IsRootGroup(stored)) return MakeAccountRetcode(kNotAllowed);

    ODataObject selection;
    selection.SetStringW("Name", GetNameText(group));
    selection.SetStringW("Bindstring", GetBindstringText(group));
    selection.SetStringW("Description", GetDescriptionText(group));
    selection.SetBool("isDeleted", false);
    ODataObject values;
    values.SetStringW("Description", description.GetWString());
    return UpdateGroupRow(adapter, selection, values);
  });
}

retcode IKesActManagerImpl::MoveServiceGroup(OKesServiceGroup named, OKesServiceGroup namedParent) {
  return WithAdapter([&](DBAdapter* adapter) {
    // The root stays in place whoever asks.
    if (IsRootGroup(named)) return MakeAccountRetcode(kNotAllowed);
    const OKesAccount caller = GetCurrentAccount();
    OKesServiceGroup group;
    OKesServiceGroup newParent;
    retcode checked = CheckManagementAccess(adapter, named, caller, &group);
    if (IsZeroCode(checked)) checked = CheckManagementAccess(adapter, namedParent, caller, &newParent);
    if (!IsZeroCode(checked)) return checked;
    // The value's path may name the root in another case.
    if (IsRootGroup(group)) return MakeAccountRetcode(kNotAllowed);
    return MoveServiceGroupRows(adapter, group, newParent);
  });
}

retcode IKesActManagerImpl::MoveServiceGroupRows(DBAdapter* adapter, OKesServiceGroup group, OKesServiceGroup newParent) {
  const std::u16string name = GetNameText(group);
  if (!IsValidGroupName(name)) return MakeAccountRetcode(kInvalidParameters);
  const std::u16string oldPath = GetBindstringText(group);
  const std::u16string parentPath = GetBindstringText(newParent);
  // The path test alone trusts the value's name; the place itself refuses a move into the group's own
  // subtree, which would cut it off from the root.
  if (PathHasComponent(parentPath, name) || IsSameOrBelow(parentPath, oldPath))
    return MakeAccountRetcode(kGroupMoveRefused);
  const std::u16string newPath = parentPath + u'/' + name;

  ODataObject values;
  values.SetInt32("ParentGroupID", OKesAccount::GetID(newParent));
  values.SetStringW("Bindstring", newPath);
  return RewriteGroupAndDescendants(adapter, group, values, oldPath, newPath, [&] {
    OKesServiceGroup parentNow;
    if (!FindLiveGroup(adapter, newParent, parentNow)) return MakeAccountRetcode(kGroupMissing);
    return ServiceGroupExists(newPath, adapter) ? MakeAccountRetcode(kGroupExists) : MakeAccountRetcode(kAccountOk);
  });
}

retcode IKesActManagerImpl::RewriteGroupAndDescendants(DBAdapter* adapter, OKesServiceGroup group,
                                                       const ODataObject& values, const std::u16string& oldPath,
                                                       const std::u16string& newPath,
                                                       const std::function<retcode()>& checkTarget) {
  const retcode begun = adapter->BeginTransaction();
  if (!begun.IsSuccess()) return begun;
  // Checked again while no other writer can change the tree: the group read before may have been moved,
  // renamed or deleted since, and rebasing the paths below an old place would tear the tree apart.
  OKesServiceGroup now;
  retcode rc = FindLiveGroup(adapter, group, now) ? checkTarget() : MakeAccountRetcode(kGroupMissing);
  if (IsZeroCode(rc)) {
    ODataObject place;
    place.SetInt32("ID", OKesAccount::GetID(group));
    place.SetStringW("Bindstring", oldPath);
    place.SetBool("isDeleted", false);
    rc = UpdateGroupRow(adapter, place, values);
  }
  if (rc.IsSuccess() && IsZeroCode(rc))
    rc = adapter->ExecuteScalar(BuildRebaseBindstringSQL(oldPath + u'/', newPath + u'/', newPath));
  if (!rc.IsSuccess() || !IsZeroCode(rc)) {
    adapter->RollbackTransaction();
    return rc;
  }
  if (const retcode committed = adapter->CommitTransaction(); !committed.IsSuccess()) return committed;
  return rc;
}

}  // namespace Services::KCoS::KesActManagement
