// The inventory data service: keeps the hardware and software inventory of the network's computers and
// of their users in the central database, one set of rows per node and inventory type. It gives node
// identity (the NetworkObjects and NetworkObjUsers rows), transactions, the rights check, the refresh
// bookkeeping and the result codes; each inventory type's rows are read and written by a category store
// (inventorystores.h). Updates may be queued for the service's one worker thread.
//
// Thread-safe: operations run on their callers' threads, each on its own pooled adapter; the queue, the
// enabled flag and the settings cache are guarded. Writers are serialised by database transactions.
#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/dataobject.h"
#include "core/proxyservice.h"
#include "core/queuedwrites.h"
#include "core/retcode.h"
#include "core/srvrequest.h"
#include "database/dbmanagement.h"
#include "database/pool.h"
#include "platform/sync/thread.h"
#include "services/inventory/inventorystores.h"
#include "services/inventory/inventorytypes.h"
#include "services/inventory/schemaupgrade.h"
#include "services/inventory/tables.h"

namespace Services::KCoS::Datastore {

// One queued asynchronous update: "netObj" and "userobj" (nodes in their data-object form), "invType"
// and "oUpdateInvdata" (the objects to store). Shares the body it is made from.
class OAsyncInvUpdateObject : public CoreObjects::ODataObject {
 public:
  OAsyncInvUpdateObject() = default;
  OAsyncInvUpdateObject(const CoreObjects::ODataObject& object) : ODataObject(object) {}

  NETOBJ_INFO GetNetObj() const { return NETOBJ_INFO::FromDataObject(GetObject("netObj")); }
  void SetNetObj(const NETOBJ_INFO& node) { SetObject("netObj", node.ToDataObject()); }
  NETOBJ_INFO GetUserObj() const { return NETOBJ_INFO::FromDataObject(GetObject("userobj")); }
  void SetUserObj(const NETOBJ_INFO& node) { SetObject("userobj", node.ToDataObject()); }
  CoreObjects::ODataObjectList GetUpdateData() const { return GetList("oUpdateInvdata"); }
  void SetUpdateData(const CoreObjects::ODataObjectList& data) { SetList("oUpdateInvdata", data); }
};

// The service's operations. Lists are handles: rows a query adds land in the caller's list.
class IInventoryData {
 public:
  virtual ~IInventoryData() = default;
  virtual retcode QueryUserInventory(NETOBJ_INFO machine, NETOBJ_INFO user, std::int32_t type,
                                     CoreObjects::ODataObjectList rows, std::int64_t* lastUpdatedOn) = 0;
  virtual retcode QueryInventory(NETOBJ_INFO node, std::int32_t type, CoreObjects::ODataObjectList rows,
                                 std::int64_t* lastUpdatedOn) = 0;
  virtual retcode UpdateUserInventory(NETOBJ_INFO machine, NETOBJ_INFO user, std::int32_t type,
                                      CoreObjects::ODataObjectList data, bool async) = 0;
  virtual retcode UpdateInventory(NETOBJ_INFO node, std::int32_t type, CoreObjects::ODataObjectList data,
                                  bool async) = 0;
  // Type 0: every user-level type.
  virtual retcode DeleteUserInventory(NETOBJ_INFO machine, NETOBJ_INFO user, std::int32_t type) = 0;
  // Type 0: every type, for every node.
  virtual retcode ClearInventoryType(std::int32_t type) = 0;
  // Type 0: every machine-level type of the node.
  virtual retcode DeleteInventory(NETOBJ_INFO node, std::int32_t type) = 0;
  virtual retcode Initialize(bool createOrUpgrade) = 0;
  virtual retcode GetInventorySettings(CoreObjects::ODataObjectList settings, bool withStatistics) = 0;
  virtual retcode SetInventorySettings(CoreObjects::ODataObjectList settings) = 0;
  virtual retcode SetInventoryEnabled(bool enabled) = 0;
};

// What the service asks of its surroundings; tests replace them. Empty members take the defaults.
struct InventoryServiceHooks {
  // Whether the current account holds the right to manage the inventory in the root service group.
  std::function<bool()> hasInventoryRight;
  // Seconds since 1970 (UTC).
  std::function<std::int64_t()> now;
  // The pause before a queued update is tried again.
  std::function<void(DWORD ms)> pause;
  // Called on an asynchronous update's thread when the queue is full, before the update waits for room.
  std::function<void()> queueFull;
};

// The right to manage the inventory.
inline constexpr std::int32_t kInventoryRightId = 0xE401;

// Whether the session account holds that right, for services made with the default hook; empty: no one.
void SetInventoryRightCheck(std::function<bool()> check);

class IInventoryDataImpl final : public IInventoryData,
                                 public CProxyService,
                                 public IDBManagement,
                                 public IQueuedWrites {
 public:
  static constexpr char16_t kServiceName[] = u"InventoryService";
  static constexpr char16_t kSqliteUpgradeScript[] = u"\\DBScripts\\SQLITE\\InventoryUpgrade_Sqlite.sql";
  static constexpr char16_t kSqlServerUpgradeScript[] = u"\\DBScripts\\SQLServer\\InventoryUpgrade_SqlServer.sql";
  // Refresh setting of a new schema.
  static constexpr std::int32_t kDefaultThreshold = 300;
  // Queued updates written in one transaction at most: the batch holds the database's write lock.
  static constexpr std::size_t kBatchLimit = 128;
  // How long queued updates gather before a batch is written: how late an asynchronous update may land.
  static constexpr DWORD kGatherMs = 100;
  // Asynchronous updates queued and not yet processed at most: one batch in hand and the next gathering. A
  // further update waits for room, so a database slower than its producers holds them back rather than
  // their updates piling up in memory.
  static constexpr std::size_t kQueueLimit = 2 * kBatchLimit;

  explicit IInventoryDataImpl(KestravaDL::DBAdapterPool& pool = KestravaDL::DBAdapterPool::Instance(),
                              InventoryServiceHooks hooks = {});
  // Processes every queued update, each with its attempts, before it returns.
  ~IInventoryDataImpl() override;

  retcode QueryUserInventory(NETOBJ_INFO machine, NETOBJ_INFO user, std::int32_t type,
                             CoreObjects::ODataObjectList rows, std::int64_t* lastUpdatedOn) override;
  retcode QueryInventory(NETOBJ_INFO node, std::int32_t type, CoreObjects::ODataObjectList rows,
                         std::int64_t* lastUpdatedOn) override;
  retcode UpdateUserInventory(NETOBJ_INFO machine, NETOBJ_INFO user, std::int32_t type,
                              CoreObjects::ODataObjectList data, bool async) override;
  retcode UpdateInventory(NETOBJ_INFO node, std::int32_t type, CoreObjects::ODataObjectList data,
                          bool async) override;
  retcode DeleteUserInventory(NETOBJ_INFO machine, NETOBJ_INFO user, std::int32_t type) override;
  retcode ClearInventoryType(std::int32_t type) override;
  retcode DeleteInventory(NETOBJ_INFO node, std::int32_t type) override;
  retcode Initialize(bool createOrUpgrade) override;
  retcode GetInventorySettings(CoreObjects::ODataObjectList settings, bool withStatistics) override;
  retcode SetInventorySettings(CoreObjects::ODataObjectList settings) override;
  // Applies the state to this process also when it cannot be recorded, and then returns the failure.
  retcode SetInventoryEnabled(bool enabled) override;

  // The queued updates given up on after their attempts, each for its machine node.
  std::uint64_t QueuedWritesMark() override;
  std::vector<UnwrittenWrite> SettleQueuedWrites(std::uint64_t since, std::stop_token stop) override;

  retcode GetSchemaVersion(KestravaDL::DBAdapter* adapter, std::string& version) override;
  // Writes nothing.
  retcode ReadUpgradeScript(KestravaDL::DBAdapter* adapter, std::string storedVersion) override;
  retcode UpgradeSchema(KestravaDL::DBAdapter* adapter, std::string storedVersion) override;

  // No sub-services; requests by name are dropped: the service is used through its operations.
  CProxyService* CreateSubService(int) override { return nullptr; }
  void DestroySelf() override { delete this; }
  void DispatchRequest(const char*, CoreObjects::OSrvRequest) override {}

  // --- schema ------------------------------------------------------------------------------------
  // Reads the stored version; creates the schema when it is missing, upgrades an older one and marks a
  // schema current, each only when changes are allowed.
  retcode EnsureSchema(KestravaDL::DBAdapter* adapter, bool allowChanges);
  // Creates the tables, the default refresh settings and the service's row, unless "NetworkObjects"
  // exists already.
  retcode CreateSchema(KestravaDL::DBAdapter* adapter);
  retcode WriteSchemaVersion(KestravaDL::DBAdapter* adapter);
  retcode WriteServiceMetadata(KestravaDL::DBAdapter* adapter, bool enabled);
  bool ReadServiceEnabled(KestravaDL::DBAdapter* adapter);
  static retcode SeedRefreshSettings(KestravaDL::DBAdapter* adapter);
  // The rows of "InventoryUpdateRefresh": "Type", "Enabled" and "Threshold".
  static retcode ReadRefreshSettings(KestravaDL::DBAdapter* adapter, std::vector<CoreObjects::ODataObject>& settings);
  // The lines of the upgrade script of the adapter's database kind; false when it has none or it
  // cannot be read.
  static bool ReadUpgradeScriptLines(KestravaDL::DBAdapter* adapter, std::vector<std::u16string>& lines);

  // --- refresh -----------------------------------------------------------------------------------
  // stamped, when given, learns whether the node has a time stamp of the type, when the stamp was read.
  bool IsUpdateDue(std::int32_t type, KestravaDL::DBAdapter* adapter, std::int32_t machineId, std::int32_t userId,
                   std::optional<bool>* stamped = nullptr);
  bool IsTypeEnabled(std::int32_t type);
  void FillEmptySettingsCache(KestravaDL::DBAdapter* adapter);
  std::int32_t GetTypeThreshold(std::int32_t type, KestravaDL::DBAdapter* adapter);
  bool IsEnabled() const { return enabled_; }
  // A copy of the settings cache.
  CoreObjects::ODataObjectList GetSettingsCache();

  // Time stamps; a user ID (and, for deletion, a machine ID) of 0 matches any.
  // stamp gets the stored time, 0 when there is none or the read failed; the read's result is returned.
  // found, when given, is set once the stamps were read: whether there is one.
  static retcode ReadUpdateTimestamp(KestravaDL::DBAdapter* adapter, std::int32_t type, std::int32_t machineId,
                                     std::int32_t userId, std::int64_t& stamp, std::optional<bool>* found = nullptr);
  // stamped: whether the stamp exists, known from a read in the same transaction; else it is looked up.
  retcode WriteUpdateTimestamp(KestravaDL::DBAdapter* adapter, std::int32_t type, std::int32_t machineId,
                               std::int32_t userId, std::optional<bool> stamped = std::nullopt);
  retcode WriteUpdateTimestamp(InventoryUpdateTimestampTable& table, std::int32_t type, std::int32_t machineId,
                               std::int32_t userId, std::optional<bool> stamped);
  retcode WriteUpdateTimestampRow(InventoryUpdateTimestampTable& table, std::int32_t type, std::int32_t machineId,
                                  std::int32_t userId, std::optional<bool> stamped, std::uint64_t now);
  static retcode DeleteUpdateTimestamps(KestravaDL::DBAdapter* adapter, std::int32_t type, std::int32_t machineId,
                                        std::int32_t userId);

  // --- nodes -------------------------------------------------------------------------------------
  // Kind 5 code 16 when the node has no row.
  static retcode FindNetworkObject(KestravaDL::DBAdapter* adapter, const NETOBJ_INFO& node, std::int32_t& id);
  // created, when given, is set when a row is made.
  static retcode FindOrCreateNetworkObject(KestravaDL::DBAdapter* adapter, const NETOBJ_INFO& node, std::int32_t& id,
                                           bool* created = nullptr);
  static retcode FindOrCreateNetworkObject(NetworkObjectTable& table, const NETOBJ_INFO& node, std::int32_t& id,
                                           bool* created);
  static retcode FindNetObjUser(KestravaDL::DBAdapter* adapter, std::int32_t machineId, std::int32_t userId,
                                std::int32_t& id);
  static retcode FindOrCreateNetObjUser(KestravaDL::DBAdapter* adapter, std::int32_t machineId,
                                        std::int32_t userId, std::int32_t& id, bool* created = nullptr);
  bool HasInventoryRight();

  // --- statistics --------------------------------------------------------------------------------
  // Hands the table statistics to the store of each setting's type, which adds "Dbstats" to it.
  static retcode GetDBStatistics(KestravaDL::DBAdapter* adapter, CoreObjects::ODataObjectList settings);
  // One row ("TableName", "RowCounts") per counted table, each inserted at the head of the list.
  static retcode GetTableRowCounts(KestravaDL::DBAdapter* adapter, CoreObjects::ODataObjectList rows);
  // The forty-five tables that the statistics count, in counting order.
  static std::vector<std::u16string> CountedTableNames();

 private:
  // The version check (18 to 23). An older schema whose upgrade script was read and holds nothing to run
  // sets current: only its version needs writing. An unreadable script is 18 without it.
  int CheckSchema(KestravaDL::DBAdapter* adapter, const std::string& version, bool& current);
  retcode UpdateMachine(const NETOBJ_INFO& node, std::int32_t type, CoreObjects::ODataObjectList data);
  retcode UpdateUser(const NETOBJ_INFO& machine, const NETOBJ_INFO& user, std::int32_t type,
                     CoreObjects::ODataObjectList data);
  // What an update did inside its caller's transaction; an update not due after it made node rows needs
  // them rolled back.
  enum class StoreOutcome { Stored, NotDue, NotDueAfterCreating };
  // What the updates of one transaction share: the stores made on its adapter, each kept for the next
  // update of its type, and the computers' node IDs found or made in it.
  struct Shared {
    std::array<std::unique_ptr<ICompInventory>, kInventoryTypeCount> stores;
    std::map<std::pair<std::int32_t, std::u16string>, std::int32_t> nodes;
    // The node and time-stamp tables on its adapter, made on first use.
    std::unique_ptr<NetworkObjectTable> nodeTable;
    std::unique_ptr<InventoryUpdateTimestampTable> stampTable;
  };
  retcode StoreMachine(KestravaDL::DBAdapter* adapter, const NETOBJ_INFO& node, std::int32_t type,
                       CoreObjects::ODataObjectList data, StoreOutcome& outcome, Shared& shared);
  retcode StoreUser(KestravaDL::DBAdapter* adapter, const NETOBJ_INFO& machine, const NETOBJ_INFO& user,
                    std::int32_t type, CoreObjects::ODataObjectList data, StoreOutcome& outcome);
  retcode ClearAllInventory(KestravaDL::DBAdapter* adapter);
  retcode Enqueue(OAsyncInvUpdateObject request);
  void AsyncUpdateThread();
  // The queued updates in one transaction; when any of them fails, or the batch cannot be committed,
  // it is rolled back and its updates are processed one by one.
  void ProcessBatch(const std::vector<OAsyncInvUpdateObject>& batch);
  void ProcessQueuedUpdate(const OAsyncInvUpdateObject& request);
  // onlyWhenEmpty: a cache filled meanwhile is kept.
  void ReplaceSettingsCache(const std::vector<CoreObjects::ODataObject>& settings, bool onlyWhenEmpty = false);

  KestravaDL::DBAdapterPool& pool_;
  InventoryServiceHooks hooks_;
  // Held by what reads the whole table into the cache (the start and a change of the settings), from before
  // its read or transaction until the cache is replaced; updates never take it. Taken before cacheLock_.
  std::mutex settingsLock_;
  std::mutex cacheLock_;
  std::vector<CoreObjects::ODataObject> settingsCache_;
  // What every update asks of the settings, read once from each setting that holds a value, in order.
  struct TypeSetting {
    std::int32_t type;
    bool enabled;
    std::int32_t threshold;
  };
  std::vector<TypeSetting> typeSettings_;
  std::atomic<bool> enabled_{false};
  CoreObjects::ODataObjectQueue queue_;
  // Requests queued and processed so far, and the updates given up on, each with its number. settled_ is
  // also what an update waiting for room in the queue waits on.
  std::mutex settleLock_;
  std::condition_variable_any settled_;
  std::uint64_t queued_ = 0, processed_ = 0, givenUp_ = 0;
  // Set as the service goes: no update is queued after it, and those on their way in are waited for, so
  // that none is pushed after the worker has drained the queue and gone.
  bool stopping_ = false;
  std::size_t enqueuing_ = 0;
  // The last given up on for each node and inventory type: bounded by the network, never dropped while a run
  // may still ask for it.
  std::map<std::pair<std::u16string, std::u16string>, std::pair<std::uint64_t, UnwrittenWrite>> unwritten_;
  CoreObjects::OSignal stop_;
  std::mt19937 random_;  // the worker's pauses between attempts
  kes::sync::Thread worker_;
};

// The kind-6 message formatter and the service factory, for the library's start-up.
void RegisterInventoryService();
// A new service on the process's pool, owned by the caller.
IInventoryDataImpl* CreateInventoryService();
// The session record's service, made on first use; null when no record is set.
IInventoryDataImpl* GetInventoryService();

// The statement that reads the table statistics on SQL Server.
extern const char16_t kInventorySpaceQuery[];

}  // namespace Services::KCoS::Datastore
