#include "services/inventory/inventoryservice.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "core/centralservices.h"
#include "core/console.h"
#include "core/trace.h"
#include "database/boundinsert.h"
#include "services/inventory/serviceparts.h"
#include "services/inventory/tables.h"

namespace Services::KCoS::Datastore {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using KestravaDL::DBAdapter;
using KestravaDL::DBAdapterGuard;

namespace {

std::mutex& RightCheckLock() {
  static std::mutex lock;
  return lock;
}
std::function<bool()>& RightCheck() {
  static std::function<bool()> check;
  return check;
}

// The check the central services' start-up sets; without one no account holds the right, so nothing
// is deleted and no setting changes without it.
bool AccountServiceGrantsInventoryRight() {
  std::function<bool()> check;
  {
    std::lock_guard lock(RightCheckLock());
    check = RightCheck();
  }
  return check && check();
}

std::int64_t SystemNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void SetInventoryRightCheck(std::function<bool()> check) {
  std::lock_guard lock(RightCheckLock());
  RightCheck() = std::move(check);
}

IInventoryDataImpl::IInventoryDataImpl(KestravaDL::DBAdapterPool& pool, InventoryServiceHooks hooks)
    : CProxyService(kInventoryServiceId), pool_(pool), hooks_(std::move(hooks)), random_(std::random_device{}()) {
  if (!hooks_.hasInventoryRight) hooks_.hasInventoryRight = AccountServiceGrantsInventoryRight;
  if (!hooks_.now) hooks_.now = SystemNow;
  if (!hooks_.pause) hooks_.pause = Sleep;
  if (!hooks_.queueFull) hooks_.queueFull = [] {};
  worker_ = kes::sync::Thread::start([this] { AsyncUpdateThread(); });
}

IInventoryDataImpl::~IInventoryDataImpl() {
  StopService();
  {
    std::unique_lock hold(settleLock_);
    stopping_ = true;
    settled_.notify_all();
    settled_.wait(hold, [this] { return enqueuing_ == 0; });
  }
  stop_.Set();
  worker_.wait(INFINITE);
}

// --- start-up and enable state ---------------------------------------------------------------------

retcode IInventoryDataImpl::Initialize(bool createOrUpgrade) {
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  DBAdapter* adapter = guard.GetAdapter();

  const retcode rc = EnsureSchema(adapter, createOrUpgrade);
  if (!rc.IsSuccess() && rc.GetCode() != kSchemaNewerBuild) return rc;

  {
    // A change of the settings made meanwhile is not overwritten by this older read.
    std::lock_guard changing(settingsLock_);
    std::vector<ODataObject> settings;
    if (ReadRefreshSettings(adapter, settings).IsSuccess()) ReplaceSettingsCache(settings);
  }
  enabled_ = ReadServiceEnabled(adapter);
  return rc;
}

retcode IInventoryDataImpl::SetInventoryEnabled(bool enabled) {
  DBAdapterGuard guard(pool_);
  if (!guard) return MakeInventoryRetcode(kInvNoConnection);
  const retcode rc = WriteServiceMetadata(guard.GetAdapter(), enabled);
  enabled_ = enabled;
  if (Failed(rc)) {
    PostConsoleMessage(MB_ICONINFORMATION, QStringLiteral("Failed to apply inventory enable status in Database."));
    return rc;
  }
  return Success();
}

// --- nodes ---------------------------------------------------------------------------------------

namespace {

// The ID of the first row of the table holding the values that match sets; kind 5 code 16 when none.
// forWrite: the caller writes on the answer in its transaction (DBTableBase::FindRowIDForWrite).
template <typename Table, typename Match>
retcode FindRow(Table& table, const Match& match, std::int32_t& id, bool forWrite = false) {
  const auto row = table.CreateRow();
  match(*row);
  std::int32_t found = -1;
  const retcode rc = forWrite ? table.FindRowIDForWrite(*row, found) : table.FindRowID(*row, found);
  if (Failed(rc)) return rc;
  if (found < 0) return NotRegistered();
  id = found;
  return Success();
}

// The same, or a new row with the table's next ID, the values of match and those of extra. An existing
// row is left as it is; created, when given, is set once a row is made. Every update names its computer's
// rows: the connection keeps their IDs for its later transactions. The look-up and the insert run in one
// write transaction, the caller's when it has one open, so that two writers of one new row cannot both
// miss it and make two.
template <typename Table, typename Match, typename Extra>
retcode FindOrCreateRow(Table& table, const Match& match, const Extra& extra, std::int32_t& id, bool* created) {
  DBAdapter* adapter = table.GetAdapter();
  if (!adapter) return MakeDatabaseRetcode(3);
  // An ID the connection keeps needs no transaction: most updates name rows their computer already has.
  KestravaDL::QtSqlConnection* connection = adapter->GetConnection();
  std::string key;
  if (connection) {
    const auto probe = table.CreateRow();
    match(*probe);
    const CoreObjects::OMemObject values = probe->Serialize();
    key.assign(reinterpret_cast<const char*>(values.Bytes()), values.GetSize());
    if (KestravaDL::FindKeptId(*connection, table.Schema().TableName(), key, id)) return Success();
  }
  return adapter->RunInTransaction([&] {
    retcode rc = FindRow(table, match, id, true);
    if (rc == NotRegistered()) {
      std::int32_t newId = 0;
      if (rc = table.GetNextID(newId); Failed(rc)) return rc;
      const auto row = table.CreateRow();
      row->SetInt32("ID", newId);
      match(*row);
      extra(*row);
      if (rc = table.InsertRow(*row); Failed(rc)) return rc;
      id = newId;
      if (created) *created = true;
      rc = Success();
    }
    if (!Failed(rc) && connection) KestravaDL::KeepId(*connection, table.Schema().TableName(), key, id);
    return rc;
  });
}

auto NodeMatch(const NETOBJ_INFO& node) {
  return [&node](ODataObject& row) {
    row.SetInt32("Type", node.oType);
    row.SetStringW("BindString", node.sBindstring);
  };
}

auto PairMatch(std::int32_t machineId, std::int32_t userId) {
  return [machineId, userId](ODataObject& row) {
    row.SetInt32("MachineID", machineId);
    row.SetInt32("UserID", userId);
  };
}

}  // namespace

retcode IInventoryDataImpl::FindNetworkObject(DBAdapter* adapter, const NETOBJ_INFO& node, std::int32_t& id) {
  NetworkObjectTable table(adapter);
  return FindRow(table, NodeMatch(node), id);
}

retcode IInventoryDataImpl::FindOrCreateNetworkObject(DBAdapter* adapter, const NETOBJ_INFO& node, std::int32_t& id,
                                                      bool* created) {
  NetworkObjectTable table(adapter);
  return FindOrCreateNetworkObject(table, node, id, created);
}

retcode IInventoryDataImpl::FindOrCreateNetworkObject(NetworkObjectTable& table, const NETOBJ_INFO& node,
                                                      std::int32_t& id, bool* created) {
  return FindOrCreateRow(
      table, NodeMatch(node), [&node](ODataObject& row) { row.SetStringW("DisplayName", node.sDisplayName); }, id,
      created);
}

retcode IInventoryDataImpl::FindNetObjUser(DBAdapter* adapter, std::int32_t machineId, std::int32_t userId,
                                           std::int32_t& id) {
  NetworkObjUsersTable table(adapter);
  return FindRow(table, PairMatch(machineId, userId), id);
}

retcode IInventoryDataImpl::FindOrCreateNetObjUser(DBAdapter* adapter, std::int32_t machineId, std::int32_t userId,
                                                   std::int32_t& id, bool* created) {
  NetworkObjUsersTable table(adapter);
  return FindOrCreateRow(table, PairMatch(machineId, userId), [](ODataObject&) {}, id, created);
}

bool IInventoryDataImpl::HasInventoryRight() { return hooks_.hasInventoryRight(); }

// --- the update worker ---------------------------------------------------------------------------

// Never called by the worker: it would wait for room only it can make.
retcode IInventoryDataImpl::Enqueue(OAsyncInvUpdateObject request) {
  std::unique_lock hold(settleLock_);
  if (stopping_) return MakeInventoryRetcode(kInvUpdateFailed);
  ++enqueuing_;
  const auto room = [this] { return stopping_ || queued_ - processed_ < kQueueLimit; };
  if (!room()) {
    hold.unlock();
    hooks_.queueFull();
    hold.lock();
    settled_.wait(hold, room);
  }
  // Refused, not dropped: the service going is told to the producer. The queue's own lock is never held
  // while this one is taken, so the push goes under it.
  const bool refused = stopping_;
  if (!refused) {
    ++queued_;
    queue_.Push(request);
  }
  if (--enqueuing_ == 0 && stopping_) settled_.notify_all();
  return refused ? MakeInventoryRetcode(kInvUpdateFailed) : Success();
}

std::uint64_t IInventoryDataImpl::QueuedWritesMark() {
  const std::lock_guard hold(settleLock_);
  return givenUp_;
}

std::vector<UnwrittenWrite> IInventoryDataImpl::SettleQueuedWrites(std::uint64_t since, std::stop_token stop) {
  std::unique_lock hold(settleLock_);
  const std::uint64_t queued = queued_;
  settled_.wait(hold, stop, [&] { return processed_ >= queued; });
  std::vector<std::pair<std::uint64_t, const UnwrittenWrite*>> given;
  for (const auto& [which, write] : unwritten_)
    if (write.first > since) given.emplace_back(write.first, &write.second);
  std::sort(given.begin(), given.end());
  std::vector<UnwrittenWrite> unwritten;
  unwritten.reserve(given.size());
  for (const auto& [number, write] : given) unwritten.push_back(*write);
  return unwritten;
}

// The queue's signal comes first, so every request still queued is processed before a stop ends the
// worker. A run's nodes queue their updates a few at a time as they end, so the worker lets them gather
// for a moment (not once stopping) and takes what has queued up as one batch, in queue order: one commit
// and one sync of the database for many nodes rather than one each.
void IInventoryDataImpl::AsyncUpdateThread() {
  std::vector<OAsyncInvUpdateObject> batch;
  while (CoreObjects::WaitForTwo(queue_.hasData, stop_, false) == 2) {
    batch.clear();
    const auto take = [&] {
      while (batch.size() < kBatchLimit) {
        const OAsyncInvUpdateObject request(queue_.Pop());
        if (request.IsEmpty()) return;
        batch.push_back(request);
      }
    };
    take();
    if (batch.size() < kBatchLimit && !stop_.Wait(kGatherMs)) take();
    ProcessBatch(batch);
    const std::lock_guard hold(settleLock_);
    processed_ += batch.size();
    settled_.notify_all();
  }
}

// One commit, and so one sync of the database, for the whole batch. A batch that cannot be kept whole
// loses nothing: each of its updates is then processed alone, so only one that fails on its own fails.
void IInventoryDataImpl::ProcessBatch(const std::vector<OAsyncInvUpdateObject>& batch) {
  const auto oneByOne = [&] {
    for (const OAsyncInvUpdateObject& request : batch) ProcessQueuedUpdate(request);
  };
  if (batch.size() < 2) return oneByOne();
  {
    DBAdapterGuard guard(pool_);
    if (guard) {
      DBAdapter* adapter = guard.GetAdapter();
      Transaction transaction(adapter);
      bool whole = transaction.IsOpen();
      Shared shared;
      for (std::size_t i = 0; whole && i < batch.size(); ++i) {
        const OAsyncInvUpdateObject& request = batch[i];
        const std::int32_t type = request.GetInt32("invType");
        const NETOBJ_INFO machine = request.GetNetObj();
        StoreOutcome outcome;
        retcode rc = MakeDatabaseRetcode(14);
        if (!machine.sBindstring.empty())
          rc = IsUserInventoryType(type)
                   ? StoreUser(adapter, machine, request.GetUserObj(), type, request.GetUpdateData(), outcome)
                   : StoreMachine(adapter, machine, type, request.GetUpdateData(), outcome, shared);
        whole = !Failed(rc) && outcome != StoreOutcome::NotDueAfterCreating;
      }
      if (whole && !Failed(transaction.Commit())) return;
    }
  }
  oneByOne();
}

void IInventoryDataImpl::ProcessQueuedUpdate(const OAsyncInvUpdateObject& request) {
  constexpr unsigned kAttempts = 3;
  std::uniform_int_distribution<DWORD> pause(0, 1999);

  const std::int32_t type = request.GetInt32("invType");
  const NETOBJ_INFO machine = request.GetNetObj();
  const std::u16string typeName = GetInventoryTypeName(type);
  for (unsigned attempt = 1;; ++attempt) {
    const retcode rc = IsUserInventoryType(type)
                           ? UpdateUser(machine, request.GetUserObj(), type, request.GetUpdateData())
                           : UpdateMachine(machine, type, request.GetUpdateData());
    if (rc.IsSuccess()) {
      if (attempt > 1)
        SendConsoleMsg(u"Update for %s inventory for node %s successful in attempt %u.", typeName.c_str(),
                       machine.sBindstring.c_str(), attempt);
      return;
    }
    SendConsoleMsg(attempt < kAttempts
                       ? u"Update for %s inventory failed for node %s in attempt %u. Reattempting update."
                       : u"Update for %s inventory failed for node %s in attempt %u. Skipping this inventory update.",
                   typeName.c_str(), machine.sBindstring.c_str(), attempt);
    std::u16string error;
    FormatRetcodeMessage(error, rc);
    WriteTraceLine(u"Update for %s inventory failed for node %s in attempt [%u]. The error was [%s]",
                   typeName.c_str(), machine.sBindstring.c_str(), attempt, error.c_str());
    if (attempt == kAttempts) {
      const std::lock_guard hold(settleLock_);
      unwritten_[{machine.sBindstring, typeName}] = {
          ++givenUp_, UnwrittenWrite{machine.sBindstring, machine.sDisplayName,
                                     u"The " + typeName + u" inventory could not be stored in the central database: " +
                                         error}};
      return;
    }
    hooks_.pause(pause(random_));
  }
}

// --- registration --------------------------------------------------------------------------------

void RegisterInventoryService() {
  SetRetcodeFormatter(RCK_INVENTORY, &FormatInventoryRetcode);
  RegisterServiceFactory(ServiceKind::Inventory, []() -> CProxyService* { return new (std::nothrow) IInventoryDataImpl(); });
}

IInventoryDataImpl* CreateInventoryService() {
  IInventoryDataImpl* service = new (std::nothrow) IInventoryDataImpl();
  if (service) service->CreateRemoteInterface();
  return service;
}

IInventoryDataImpl* GetInventoryService() {
  return static_cast<IInventoryDataImpl*>(GetSessionService(ServiceKind::Inventory));
}

}  // namespace Services::KCoS::Datastore
