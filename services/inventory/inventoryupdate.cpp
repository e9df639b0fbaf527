// Storing a node's inventory of one type, the refresh decision and its time stamps, and the refresh
// settings.
#include <algorithm>
#include <limits>

#include "database/boundinsert.h"
#include "services/inventory/inventoryservice.h"
#include "services/inventory/inventorystores.h"
#include "services/inventory/serviceparts.h"
#include "services/inventory/tables.h"

namespace Services::KCoS::Datastore {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using KestravaDL::CompareOp;
using KestravaDL::DBAdapter;
using KestravaDL::DBAdapterGuard;
using KestravaDL::WhereCondition;

namespace {

// The statements of a computer's stamp (no user), as the stamps table's rows and look-ups write them; made
// once, not for every update.
const std::u16string& StampLookUp() {
  static const std::u16string text =
      u"SELECT  LastUpdatedOn  FROM InventoryUpdateTimestamps  WHERE  ((InventoryType = ?) AND (MachineID = ?)) ";
  return text;
}
const std::u16string& StampInsert() {
  static const std::u16string text =
      u"INSERT INTO InventoryUpdateTimestamps(MachineID,InventoryType,LastUpdatedOn) VALUES(?,?,?)";
  return text;
}
const std::u16string& StampUpdate() {
  static const std::u16string text =
      u"UPDATE InventoryUpdateTimestamps SET LastUpdatedOn = ? WHERE (MachineID = ? AND InventoryType = ?)";
  return text;
}

}  // namespace

retcode IInventoryDataImpl::UpdateInventory(NETOBJ_INFO node, std::int32_t type, ODataObjectList data, bool async) {
  if (!async) return UpdateMachine(node, type, data);
  OAsyncInvUpdateObject request;
  request.SetNetObj(node);
  request.SetInt32("invType", type);
  request.SetUpdateData(data);
  return Enqueue(request);
}

retcode IInventoryDataImpl::UpdateUserInventory(NETOBJ_INFO machine, NETOBJ_INFO user, std::int32_t type,
                                                ODataObjectList data, bool async) {
  if (!async) return UpdateUser(machine, user, type, data);
  OAsyncInvUpdateObject request;
  request.SetNetObj(machine);
  request.SetUserObj(user);
  request.SetInt32("invType", type);
  request.SetUpdateData(data);
  return Enqueue(request);
}

// Everything written here, node rows included, is rolled back unless the store's rows are committed.
retcode IInventoryDataImpl::UpdateMachine(const NETOBJ_INFO& node, std::int32_t type, ODataObjectList data) {
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  DBAdapter* adapter = guard.GetAdapter();
  if (node.sBindstring.empty()) return MakeDatabaseRetcode(14);

  Transaction transaction(adapter);
  if (!transaction.IsOpen()) return transaction.BeginResult();
  StoreOutcome outcome;
  Shared shared;
  const retcode rc = StoreMachine(adapter, node, type, data, outcome, shared);
  if (Failed(rc) || outcome != StoreOutcome::Stored) return rc;
  if (const retcode committed = transaction.Commit(); Failed(committed)) return committed;
  return rc;
}

retcode IInventoryDataImpl::UpdateUser(const NETOBJ_INFO& machine, const NETOBJ_INFO& user, std::int32_t type,
                                       ODataObjectList data) {
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  DBAdapter* adapter = guard.GetAdapter();
  if (machine.sBindstring.empty()) return MakeDatabaseRetcode(14);

  Transaction transaction(adapter);
  if (!transaction.IsOpen()) return transaction.BeginResult();
  StoreOutcome outcome;
  const retcode rc = StoreUser(adapter, machine, user, type, data, outcome);
  if (Failed(rc) || outcome != StoreOutcome::Stored) return rc;
  if (const retcode committed = transaction.Commit(); Failed(committed)) return committed;
  return rc;
}

retcode IInventoryDataImpl::StoreMachine(DBAdapter* adapter, const NETOBJ_INFO& node, std::int32_t type,
                                         ODataObjectList data, StoreOutcome& outcome, Shared& shared) {
  outcome = StoreOutcome::NotDue;
  bool created = false;
  std::int32_t machineId = 0;
  // A node row found or made earlier in this transaction stays: nothing else writes in it.
  const auto known = shared.nodes.find({node.oType, node.sBindstring});
  if (known != shared.nodes.end()) {
    machineId = known->second;
  } else {
    if (!shared.nodeTable) shared.nodeTable = std::make_unique<NetworkObjectTable>(adapter);
    if (const retcode rc = FindOrCreateNetworkObject(*shared.nodeTable, node, machineId, &created); Failed(rc))
      return rc;
    shared.nodes.emplace(std::pair(node.oType, node.sBindstring), machineId);
  }
  std::optional<bool> stamped;
  if (!IsUpdateDue(type, adapter, machineId, 0, &stamped)) {
    if (created) outcome = StoreOutcome::NotDueAfterCreating;
    return Success();
  }

  const std::size_t index = static_cast<std::size_t>(type - 1);
  if (index >= shared.stores.size()) return NoStore();
  std::unique_ptr<ICompInventory>& store = shared.stores[index];
  if (!store) store = CreateInventoryStore(type - 1, adapter);
  if (!store) return NoStore();
  const retcode rc = store->UpdateInventory(machineId, data);
  if (Failed(rc)) return rc;
  // A stamp that cannot be written only lets the next update through early.
  if (!shared.stampTable) shared.stampTable = std::make_unique<InventoryUpdateTimestampTable>(adapter);
  WriteUpdateTimestamp(*shared.stampTable, type, machineId, 0, stamped);
  outcome = StoreOutcome::Stored;
  return rc;
}

retcode IInventoryDataImpl::StoreUser(DBAdapter* adapter, const NETOBJ_INFO& machine, const NETOBJ_INFO& user,
                                      std::int32_t type, ODataObjectList data, StoreOutcome& outcome) {
  outcome = StoreOutcome::NotDue;
  bool created = false;
  std::int32_t machineId = 0, userId = 0, pairId = 0;
  if (const retcode rc = FindOrCreateNetworkObject(adapter, machine, machineId, &created); Failed(rc)) return rc;
  if (const retcode rc = FindOrCreateNetworkObject(adapter, user, userId, &created); Failed(rc)) return rc;
  if (const retcode rc = FindOrCreateNetObjUser(adapter, machineId, userId, pairId, &created); Failed(rc)) return rc;
  if (!IsUpdateDue(type, adapter, machineId, userId)) {
    if (created) outcome = StoreOutcome::NotDueAfterCreating;
    return Success();
  }

  const auto store = CreateUserInventoryStore(type - 4, adapter);
  if (!store) return NoStore();
  const retcode rc = store->UpdateInventory(machineId, pairId, data);
  if (Failed(rc)) return rc;
  WriteUpdateTimestamp(adapter, type, machineId, userId);
  outcome = StoreOutcome::Stored;
  return rc;
}

// --- refresh decision ----------------------------------------------------------------------------

bool IInventoryDataImpl::IsUpdateDue(std::int32_t type, DBAdapter* adapter, std::int32_t machineId,
                                     std::int32_t userId, std::optional<bool>* stamped) {
  if (!enabled_) return false;
  FillEmptySettingsCache(adapter);
  if (!IsTypeEnabled(type)) return false;
  const std::int64_t now = hooks_.now();
  // A stamp that cannot be read leaves the update due, as one never written does.
  std::int64_t stored = 0;
  ReadUpdateTimestamp(adapter, type, machineId, userId, stored, stamped);
  if (stored == 0) return true;
  // A stamp from the future (the clock was set back) holds updates back until the clock passes it.
  if (stored < 0 || stored > now) return false;
  return (now - stored) * 1000 >= GetTypeThreshold(type, adapter);
}

namespace {

// The first setting of the type; null when none.
template <typename Setting>
const Setting* FindSetting(const std::vector<Setting>& settings, std::int32_t type) {
  for (const Setting& setting : settings)
    if (setting.type == type) return &setting;
  return nullptr;
}

}  // namespace

bool IInventoryDataImpl::IsTypeEnabled(std::int32_t type) {
  if (!enabled_) return false;
  std::lock_guard lock(cacheLock_);
  const TypeSetting* setting = FindSetting(typeSettings_, type);
  return setting && setting->enabled;
}

// A cache left empty by a read that failed at the start is read again, rather than holding back every
// update while each still answers success. The read may be older than a cache a change of the settings
// put in meanwhile: it only fills one still empty.
void IInventoryDataImpl::FillEmptySettingsCache(DBAdapter* adapter) {
  {
    std::lock_guard lock(cacheLock_);
    if (!settingsCache_.empty()) return;
  }
  std::vector<ODataObject> settings;
  if (ReadRefreshSettings(adapter, settings).IsSuccess()) ReplaceSettingsCache(settings, true);
}

std::int32_t IInventoryDataImpl::GetTypeThreshold(std::int32_t type, DBAdapter* adapter) {
  FillEmptySettingsCache(adapter);
  std::lock_guard lock(cacheLock_);
  const TypeSetting* setting = FindSetting(typeSettings_, type);
  return setting ? setting->threshold : 0;
}

// --- time stamps ---------------------------------------------------------------------------------

retcode IInventoryDataImpl::ReadUpdateTimestamp(DBAdapter* adapter, std::int32_t type, std::int32_t machineId,
                                                std::int32_t userId, std::int64_t& stamp, std::optional<bool>* found) {
  stamp = 0;
  // The table's schema never changes: made once, not for every look-up of a stamp.
  static const KestravaDL::ColumnDef lastUpdated(u"LastUpdatedOn", KestravaDL::ColumnType::UInt64, 0);
  std::vector<ODataObject> rows;
  // Every update reads a computer's stamp: on SQLite through one statement kept for the run.
  retcode bound;
  if (userId == 0 && adapter->GetConnection() &&
      KestravaDL::SelectBound(*adapter->GetConnection(), StampLookUp(), {std::int64_t{type}, std::int64_t{machineId}},
                              {&lastUpdated}, rows, bound)) {
    if (!bound.IsSuccess()) return bound;
  } else {
    KestravaDL::SelectQuery query;
    query.tables = {GetInventoryTableDecl(InventoryTableId::InventoryUpdateTimestamps).name};
    query.SetColumns({&lastUpdated});
    query.where.AddConditionAtLevel(1, WhereCondition(u"InventoryType", CompareOp::Equal, Decimal(type)));
    query.where.AddConditionAtLevel(1, WhereCondition(u"MachineID", CompareOp::Equal, Decimal(machineId)));
    if (userId != 0) query.where.AddConditionAtLevel(1, WhereCondition(u"UserID", CompareOp::Equal, Decimal(userId)));
    if (const retcode rc = SelectRows(adapter, query, rows); !rc.IsSuccess()) return rc;
  }
  if (found) *found = !rows.empty();
  if (!rows.empty()) stamp = static_cast<std::int64_t>(rows.front().GetUInt64("LastUpdatedOn"));
  return Success();
}

retcode IInventoryDataImpl::WriteUpdateTimestamp(DBAdapter* adapter, std::int32_t type, std::int32_t machineId,
                                                 std::int32_t userId, std::optional<bool> stamped) {
  InventoryUpdateTimestampTable table(adapter);
  return WriteUpdateTimestamp(table, type, machineId, userId, stamped);
}

retcode IInventoryDataImpl::WriteUpdateTimestamp(InventoryUpdateTimestampTable& table, std::int32_t type,
                                                 std::int32_t machineId, std::int32_t userId,
                                                 std::optional<bool> stamped) {
  const auto now = static_cast<std::uint64_t>(hooks_.now());
  // The stamp written as its row and its condition would write it, through statements kept for the run.
  if (stamped && userId == 0 && now <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      table.GetAdapter() && table.GetAdapter()->GetConnection()) {
    const auto at = static_cast<std::int64_t>(now);
    const std::vector<KestravaDL::BoundValue> values =
        *stamped ? std::vector<KestravaDL::BoundValue>{at, std::int64_t{machineId}, std::int64_t{type}}
                 : std::vector<KestravaDL::BoundValue>{std::int64_t{machineId}, std::int64_t{type}, at};
    const std::u16string& statement = *stamped ? StampUpdate() : StampInsert();
    if (retcode rc; KestravaDL::ExecuteBound(*table.GetAdapter()->GetConnection(), statement, values, rc)) return rc;
  }
  return WriteUpdateTimestampRow(table, type, machineId, userId, stamped, now);
}

retcode IInventoryDataImpl::WriteUpdateTimestampRow(InventoryUpdateTimestampTable& table, std::int32_t type,
                                                    std::int32_t machineId, std::int32_t userId,
                                                    std::optional<bool> stamped, std::uint64_t now) {
  const auto row = table.CreateRow();
  row->SetInt32("MachineID", machineId);
  row->SetInt32("InventoryType", type);
  if (userId != 0) row->SetInt32("UserID", userId);

  bool exists = stamped.value_or(false);
  if (!stamped)
    if (const retcode rc = table.RowExists(*row, exists); Failed(rc)) return rc;
  if (exists) {
    const auto stamp = table.CreateRow();
    stamp->SetUInt64("LastUpdatedOn", now);
    return table.UpdateRowsWhere(*row, *stamp);
  }
  row->SetUInt64("LastUpdatedOn", now);
  return table.InsertRow(*row);
}

retcode IInventoryDataImpl::DeleteUpdateTimestamps(DBAdapter* adapter, std::int32_t type, std::int32_t machineId,
                                                   std::int32_t userId) {
  InventoryUpdateTimestampTable table(adapter);
  if (type == 0) return table.DeleteAllRows();
  KestravaDL::WhereClause where;
  where.AddConditionAtLevel(1, WhereCondition(u"InventoryType", CompareOp::Equal, Decimal(type)));
  if (machineId != 0) where.AddConditionAtLevel(1, WhereCondition(u"MachineID", CompareOp::Equal, Decimal(machineId)));
  if (userId != 0) where.AddConditionAtLevel(1, WhereCondition(u"UserID", CompareOp::Equal, Decimal(userId)));
  return table.DeleteWhere(where);
}

// --- refresh settings ----------------------------------------------------------------------------

retcode IInventoryDataImpl::ReadRefreshSettings(DBAdapter* adapter, std::vector<ODataObject>& settings) {
  InventoryUpdateRefreshTable table(adapter);
  KestravaDL::SelectQuery query;
  query.tables = {table.Schema().TableName()};
  query.SetColumns(table.Schema().ColumnList());
  return SelectRows(adapter, query, settings);
}

void IInventoryDataImpl::ReplaceSettingsCache(const std::vector<ODataObject>& settings, bool onlyWhenEmpty) {
  std::vector<ODataObject> copies;
  std::vector<TypeSetting> read;
  for (const ODataObject& setting : settings) {
    copies.push_back(setting.Clone());
    // Settings without any value are passed over.
    if (!copies.back().IsEmpty())
      read.push_back({setting.GetInt32("Type"), setting.GetInt32("Enabled") != 0, setting.GetInt32("Threshold")});
  }
  std::lock_guard lock(cacheLock_);
  if (onlyWhenEmpty && !settingsCache_.empty()) return;
  settingsCache_.swap(copies);
  typeSettings_.swap(read);
}

ODataObjectList IInventoryDataImpl::GetSettingsCache() {
  ODataObjectList list;
  std::lock_guard lock(cacheLock_);
  for (const ODataObject& setting : settingsCache_) list.AddTail(setting);
  return list;
}

retcode IInventoryDataImpl::GetInventorySettings(ODataObjectList settings, bool withStatistics) {
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  std::vector<ODataObject> rows;
  const retcode rc = ReadRefreshSettings(guard.GetAdapter(), rows);
  if (!rc.IsSuccess()) return rc;
  settings.RemoveAll();
  for (const ODataObject& row : rows) settings.AddTail(OInventoryTypeSetting(row));
  if (withStatistics) return GetDBStatistics(guard.GetAdapter(), settings);
  return rc;
}

// All the rows or none, and the cache then read back from the table: a list naming some types leaves the
// others' settings as they are, and a type named twice is cached as the table holds it. An element whose
// type has no row (or that names none) would change nothing: the list is refused rather than half taken.
retcode IInventoryDataImpl::SetInventorySettings(ODataObjectList settings) {
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  if (settings.GetCount() == 0) return MakeInventoryRetcode(kInvInvalidSettings);
  if (!HasInventoryRight()) return MakeInventoryRetcode(kInvNoRight);

  DBAdapter* adapter = guard.GetAdapter();
  std::vector<ODataObject> stored;
  // Held from the transaction to the cache: of two changes at once, the later committed is cached last.
  // Updates never take it, so it cannot wait on a transaction that waits on it.
  std::lock_guard changing(settingsLock_);
  const retcode rc = adapter->RunInTransaction([&] {
    InventoryUpdateRefreshTable table(adapter);
    retcode updated;
    for (int position = 1; position <= settings.GetCount(); ++position) {
      const ODataObject setting = settings.GetAt(position);
      const auto row = table.CreateRow();
      row->SetInt32("Type", setting.GetInt32("Type"));
      row->SetInt32("Threshold", setting.GetInt32("Threshold"));
      row->SetInt32("Enabled", setting.GetInt32("Enabled") != 0 ? 1 : 0);
      if (updated = table.UpdateRow(*row); Failed(updated)) return updated;
    }
    if (const retcode read = ReadRefreshSettings(adapter, stored); Failed(read)) return read;
    for (int position = 1; position <= settings.GetCount(); ++position) {
      const std::int32_t type = settings.GetAt(position).GetInt32("Type");
      const auto held = [type](const ODataObject& row) { return row.GetInt32("Type") == type; };
      if (std::none_of(stored.begin(), stored.end(), held)) return MakeInventoryRetcode(kInvInvalidSettings);
    }
    return updated;
  });
  if (Failed(rc)) return rc;
  ReplaceSettingsCache(stored);
  return rc;
}

// In one transaction: each row on its own would be a commit, each with its syncs to disk.
retcode IInventoryDataImpl::SeedRefreshSettings(DBAdapter* adapter) {
  return adapter->RunInTransaction([&] {
    InventoryUpdateRefreshTable table(adapter);
    retcode rc;
    for (std::int32_t type = 1; type <= kRefreshSettingCount; ++type) {
      const auto row = table.CreateRow();
      row->SetInt32("Type", type);
      row->SetInt32("Enabled", 1);
      row->SetInt32("Threshold", kDefaultThreshold);
      if (rc = table.InsertRow(*row); Failed(rc)) return rc;
    }
    return rc;
  });
}

}  // namespace Services::KCoS::Datastore
