// Reading a node's stored inventory back, and deleting it by node, by type or as a whole.
#include "services/inventory/inventoryservice.h"
#include "services/inventory/inventorystores.h"
#include "services/inventory/serviceparts.h"
#include "services/inventory/tables.h"

namespace Services::KCoS::Datastore {

using CoreObjects::ODataObjectList;
using KestravaDL::DBAdapter;
using KestravaDL::DBAdapterGuard;

namespace {

// An empty read is told apart by the time stamp: a category stored with no objects, or never stored. A
// read of the rows or of the stamp that failed says neither, and leaves no rows for an answer.
retcode ReadResult(const retcode& rc, const retcode& stampRead, ODataObjectList& rows, std::int64_t lastUpdatedOn) {
  if (!rc.IsSuccess() || !stampRead.IsSuccess()) rows.RemoveAll();
  if (!rc.IsSuccess()) return rc;
  if (!stampRead.IsSuccess()) return stampRead;
  if (rows.GetCount() != 0) return rc;
  return lastUpdatedOn != 0 ? Success() : NotRegistered();
}

}  // namespace

retcode IInventoryDataImpl::QueryInventory(NETOBJ_INFO node, std::int32_t type, ODataObjectList rows,
                                           std::int64_t* lastUpdatedOn) {
  if (lastUpdatedOn) *lastUpdatedOn = 0;
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  DBAdapter* adapter = guard.GetAdapter();

  std::int32_t machineId = 0;
  if (const retcode rc = FindNetworkObject(adapter, node, machineId); Failed(rc)) return rc;
  const auto store = CreateInventoryStore(type - 1, adapter);
  if (!store) return NoStore();
  const retcode rc = store->QueryInventory(node, rows);
  std::int64_t stamp = 0;
  const retcode stampRead = ReadUpdateTimestamp(adapter, type, machineId, 0, stamp);
  if (lastUpdatedOn) *lastUpdatedOn = stamp;
  return ReadResult(rc, stampRead, rows, stamp);
}

retcode IInventoryDataImpl::QueryUserInventory(NETOBJ_INFO machine, NETOBJ_INFO user, std::int32_t type,
                                               ODataObjectList rows, std::int64_t* lastUpdatedOn) {
  if (lastUpdatedOn) *lastUpdatedOn = 0;
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  DBAdapter* adapter = guard.GetAdapter();

  std::int32_t machineId = 0, userId = 0;
  if (const retcode rc = FindNetworkObject(adapter, machine, machineId); Failed(rc)) return rc;
  if (const retcode rc = FindNetworkObject(adapter, user, userId); Failed(rc)) return rc;
  const auto store = CreateUserInventoryStore(type - 4, adapter);
  if (!store) return NoStore();
  const retcode rc = store->QueryInventory(machineId, userId, rows);
  std::int64_t stamp = 0;
  const retcode stampRead = ReadUpdateTimestamp(adapter, type, machineId, userId, stamp);
  if (lastUpdatedOn) *lastUpdatedOn = stamp;
  return ReadResult(rc, stampRead, rows, stamp);
}

retcode IInventoryDataImpl::DeleteInventory(NETOBJ_INFO node, std::int32_t type) {
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  if (!HasInventoryRight()) return MakeInventoryRetcode(kInvNoRight);
  if (node.sBindstring.empty()) return MakeDatabaseRetcode(14);
  DBAdapter* adapter = guard.GetAdapter();

  Transaction transaction(adapter);
  if (!transaction.IsOpen()) return transaction.BeginResult();
  std::int32_t machineId = 0;
  if (const retcode rc = FindNetworkObject(adapter, node, machineId); Failed(rc)) return rc;

  if (type == 0) {
    // The user-level rows stay; the time stamps of every type of the machine, its users' included, go.
    retcode rc;
    for (std::int32_t t = 1; t <= kRefreshSettingCount; ++t) {
      if (const auto store = CreateInventoryStore(t - 1, adapter)) {
        if (rc = store->DeleteInventory(machineId); Failed(rc)) return rc;
      }
      if (rc = DeleteUpdateTimestamps(adapter, t, machineId, 0); Failed(rc)) return rc;
    }
    if (const retcode committed = transaction.Commit(); Failed(committed)) return committed;
    return rc;
  }

  const auto store = CreateInventoryStore(type - 1, adapter);
  if (!store) return Success();
  retcode rc = store->DeleteInventory(machineId);
  if (Failed(rc)) return rc;
  if (rc = DeleteUpdateTimestamps(adapter, type, machineId, 0); Failed(rc)) return rc;
  if (const retcode committed = transaction.Commit(); Failed(committed)) return committed;
  return rc;
}

retcode IInventoryDataImpl::DeleteUserInventory(NETOBJ_INFO machine, NETOBJ_INFO user, std::int32_t type) {
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  if (!HasInventoryRight()) return MakeInventoryRetcode(kInvNoRight);
  DBAdapter* adapter = guard.GetAdapter();

  std::int32_t machineId = 0, userId = 0, pairId = 0;
  if (const retcode rc = FindNetworkObject(adapter, machine, machineId); Failed(rc)) return rc;
  if (const retcode rc = FindNetworkObject(adapter, user, userId); Failed(rc)) return rc;
  if (const retcode rc = FindNetObjUser(adapter, machineId, userId, pairId); Failed(rc)) return rc;

  // The pair's row stays; each type's rows go with its time stamps.
  const auto deleteType = [&](ICompUserInventory& store, std::int32_t t) {
    const retcode rc = store.DeleteInventory(machineId, userId, pairId);
    return Failed(rc) ? rc : DeleteUpdateTimestamps(adapter, t, machineId, userId);
  };
  if (type != 0) {
    const auto store = CreateUserInventoryStore(type - 4, adapter);
    if (!store) return NoStore();
    Transaction transaction(adapter);
    if (!transaction.IsOpen()) return transaction.BeginResult();
    const retcode rc = deleteType(*store, type);
    if (Failed(rc)) return rc;
    if (const retcode committed = transaction.Commit(); Failed(committed)) return committed;
    return rc;
  }

  Transaction transaction(adapter);
  if (!transaction.IsOpen()) return transaction.BeginResult();
  retcode rc;
  for (std::int32_t t = 1; t <= kRefreshSettingCount; ++t) {
    const auto store = CreateUserInventoryStore(t - 4, adapter);
    if (!store) continue;
    if (rc = deleteType(*store, t); Failed(rc)) return rc;
  }
  if (const retcode committed = transaction.Commit(); Failed(committed)) return committed;
  return rc;
}

retcode IInventoryDataImpl::ClearInventoryType(std::int32_t type) {
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  if (!HasInventoryRight()) return MakeInventoryRetcode(kInvNoRight);
  DBAdapter* adapter = guard.GetAdapter();
  if (type == 0) return ClearAllInventory(adapter);

  Transaction transaction(adapter);
  if (!transaction.IsOpen()) return transaction.BeginResult();
  retcode rc;
  if (const auto store = CreateInventoryStore(type - 1, adapter)) {
    rc = store->ClearInventory();
  } else if (const auto userStore = CreateUserInventoryStore(type - 4, adapter)) {
    rc = userStore->ClearInventory();
  }
  if (Failed(rc)) return rc;
  // The rows are gone: the stamps go with them even when their deletion reports a failure.
  rc = DeleteUpdateTimestamps(adapter, type, 0, 0);
  if (const retcode committed = transaction.Commit(); Failed(committed)) return committed;
  return rc;
}

retcode IInventoryDataImpl::ClearAllInventory(DBAdapter* adapter) {
  if (!HasInventoryRight()) return MakeInventoryRetcode(kInvNoRight);
  Transaction transaction(adapter);
  if (!transaction.IsOpen()) return transaction.BeginResult();
  for (std::int32_t t = 1; t <= kRefreshSettingCount; ++t) {
    if (const auto store = CreateInventoryStore(t - 1, adapter)) {
      if (const retcode rc = store->ClearInventory(); Failed(rc)) return rc;
    }
    if (const auto store = CreateUserInventoryStore(t - 4, adapter)) {
      if (const retcode rc = store->ClearInventory(); Failed(rc)) return rc;
    }
  }
  NetworkObjUsersTable pairs(adapter);
  if (const retcode rc = pairs.DeleteAllRows(); Failed(rc)) return rc;
  const retcode rc = DeleteUpdateTimestamps(adapter, 0, 0, 0);
  if (const retcode committed = transaction.Commit(); Failed(committed)) return committed;
  return rc;
}

}  // namespace Services::KCoS::Datastore
