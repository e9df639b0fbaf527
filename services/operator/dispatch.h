// The Operator service's request table: one row per request name, in the order the dispatcher compares
// them, naming the server half and, for operations that follow the query or action skeleton, the
// parameters the skeleton needs (cache kind and sub-key rule, record or list, reply key, inventory type,
// user node, "luo" rule, record class, the KesBase call). A row without a server half is an operation
// not built yet: the dispatcher answers it like an unknown name. Read-only data; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "core/srvrequest.h"
#include "outside/kesbase/objects/computer.h"
#include "records/networkhandle.h"
#include "records/queryresult.h"
#include "services/inventory/inventoryservice.h"
#include "services/operator/operatorcache.h"

namespace Services::KCoS::Operator {

class IOperatorImpl;
struct DispatchRow;

// The data a query delivers: one record or a list. Copies share the caller's bodies.
struct QueryOutput {
  bool isList = false;
  CoreObjects::ODataObject record;
  CoreObjects::ODataObjectList list;

  static QueryOutput Record(CoreObjects::ODataObject record) { return {false, std::move(record), {}}; }
  static QueryOutput List(CoreObjects::ODataObjectList list) { return {true, {}, std::move(list)}; }
};

// How a query's cache sub-key comes from its request keys.
enum class SubKeyRule {
  Zero,      // always 0
  Flag,      // 1 when the key's 4-byte value is not 0, else 0
  Number,    // the key's 32-bit value
  Text,      // the key's text
  UserName,       // the "UNCName" of the user handle under the key
  BoundUserName,  // as UserName when that handle has a "BindString", else 0: the console's user is asked then
};

// When an answer from the inventory carries "luo".
enum class LuoRule {
  Always,    // whenever the read succeeded
  WhenRows,  // only when at least one row came back
};

// What one run of the query skeleton works with; the departures of a row read and write it.
struct QueryShape;
struct QueryContext {
  IOperatorImpl& service;
  const QueryShape& shape;
  CoreObjects::ODataObject params;
  CKesComputer& computer;
  Datastore::IInventoryData* inventory;  // null without a session record
  const Datastore::NETOBJ_INFO& node;
  Datastore::NETOBJ_INFO userNode;  // oType 0 when the query names no user
  QueryOutput output;
  CoreObjects::ODataObject reply;
  OQryResult result;
  // Set by a store step that ends before it has a result: "irc" then stays unset.
  bool inventoryUnset = false;
};

struct QueryShape {
  std::int32_t cacheKind = 0;
  SubKeyRule subKey = SubKeyRule::Zero;
  const char* subKeyArg = nullptr;
  bool list = false;
  const char* replyKey = "info";
  // 0: a live-only query, which neither writes nor reads the inventory.
  std::int32_t inventoryType = 0;
  // The request key of the user handle whose node the user-level inventory operations take.
  const char* userKey = nullptr;
  LuoRule luo = LuoRule::Always;
  // The record class's view of a bag (its defaults included); null: the bag as it is.
  CoreObjects::ODataObject (*asRecord)(CoreObjects::ODataObject bag) = nullptr;
  // The live step: fills the output and returns KesBase's result.
  HRESULT (*live)(CKesComputer& computer, const CoreObjects::ODataObject& params, QueryOutput& output) = nullptr;
  // Departures from the inventory steps; null takes the skeleton's. Each returns what becomes "irc".
  retcode (*store)(QueryContext& context) = nullptr;
  retcode (*read)(QueryContext& context) = nullptr;
  // A flag key that selects another cache kind when set.
  const char* kindFlag = nullptr;
  std::int32_t flaggedKind = 0;
  // A live code (compared on its low 32 bits) that answers like a live success; 0: none.
  std::uint32_t liveAnswerCode = 0;
  // After a live answer "lrc" keeps the live call's own result instead of code 0.
  bool keepLiveResult = false;
  // Reworks the rows of an inventory read, in place, before they answer.
  void (*reworkRows)(CoreObjects::ODataObjectList& rows) = nullptr;
  // The live step runs in every query mode, not only in modes 1 and 3.
  bool liveInAnyMode = false;
  // The user node is made from the user handle even when it has no "BindString".
  bool userNodeAlways = false;
};

struct ActionShape {
  HRESULT (*exec)(CKesComputer& computer, const CoreObjects::ODataObject& params) = nullptr;
  // An action that posts a reply before its result: the call fills `reply`, which is posted (more to
  // come) once the state is released; it takes the place of exec.
  HRESULT (*execReply)(CKesComputer& computer, const CoreObjects::ODataObject& params,
                       CoreObjects::ODataObject& reply) = nullptr;
  // The reply posted when the handle cannot be bound; null: nothing is posted then.
  void (*unboundReply)(CoreObjects::ODataObject& reply) = nullptr;
};

using ServerHalf = void (*)(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);

struct DispatchRow {
  const char* name;
  ServerHalf serverHalf = nullptr;
  const QueryShape* query = nullptr;
  const ActionShape* action = nullptr;
};

// Every request name, in comparison order.
std::span<const DispatchRow> DispatchTable();
// The first row whose name equals the text without regard to ASCII case; null when none does.
const DispatchRow* FindDispatchRow(const char* name);

// The cache kind and sub-key of a query with these request keys.
std::int32_t CacheKindOf(const QueryShape& shape, const CoreObjects::ODataObject& params);
CacheSubKey CacheSubKeyOf(const QueryShape& shape, const CoreObjects::ODataObject& params);

// The skeletons' server halves.
void QueryServerHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void ActionServerHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);

// The skeleton's inventory steps, for departures that extend them.
retcode StoreInventory(QueryContext& context, std::int32_t type, const CoreObjects::ODataObjectList& data);
retcode ReadInventory(QueryContext& context, std::int32_t type, CoreObjects::ODataObjectList rows,
                      std::int64_t* lastUpdate);

// Server halves written by hand.
void GetNetworkObjectHandleHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void CloseNetworkObjectHandleHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void AgentsCheckConnectHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void GetComputerIPAddressHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);

// The rows' shapes.
extern const QueryShape kNetworkConfigQuery;
extern const QueryShape kOSInfoQuery;
// Computer list queries.
extern const QueryShape kLoggedInUsersQuery;
extern const QueryShape kLoginEventsQuery;
extern const QueryShape kRemoteControlEventsQuery;
extern const QueryShape kSoftwareProductsQuery;
extern const QueryShape kSysEnvVariablesQuery;
extern const QueryShape kUserEnvVariablesQuery;
// Remote resource actions.
extern const ActionShape kPrinterSetAsUserDefaultAction;
extern const ActionShape kPrinterShareAction;
extern const ActionShape kPrinterUnShareAction;
extern const ActionShape kPrinterRemoveAction;
extern const ActionShape kUserPrinterAddAction;
extern const ActionShape kUserPrinterRemoveAction;
extern const ActionShape kDriveMapAddAction;
extern const ActionShape kDriveMapSetPersistentAction;
extern const ActionShape kDriveMapRemoveAction;
extern const ActionShape kShareAddAction;
extern const ActionShape kShareModifyAction;
extern const ActionShape kShareRemoveAction;
extern const ActionShape kNetSessionDelAction;
extern const ActionShape kNetOFileDelAction;

// vPro, reachability and agents, logon, credentials and handle settings, updates, shares, services,
// power, hardware, devices, printers and drives.
void VProClearCacheHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void VProAMTReadyHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void VProPortalURLHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void VProPowerStateHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void VProMountedImageHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void VProMountedHostsHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void VProPowerActionHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void PingStatusHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void FriendlyNameHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void CachingSwitchHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void ResetCachedInfoHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void UISwitchHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void CredentialsRegisterHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void CredentialsRemoveHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
void SystemRootHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
extern const QueryShape kAgentsInfoQuery;
extern const QueryShape kAccountInfoQuery;
extern const QueryShape kAutoLoginInfoQuery;
extern const QueryShape kSharesQuery;
extern const QueryShape kShareConnectionsQuery;
extern const QueryShape kOpenedSessionsQuery;
extern const QueryShape kOpenedFilesQuery;
extern const QueryShape kServicesQuery;
extern const QueryShape kHardwareSnapshotQuery;
extern const QueryShape kVideoOutsQuery;
extern const QueryShape kMemoryInfoQuery;
extern const QueryShape kBoardInfoQuery;
extern const QueryShape kCPUsQuery;
extern const QueryShape kSystemSlotsQuery;
extern const QueryShape kBusDevicesQuery;
extern const QueryShape kPnPDevicesQuery;
extern const QueryShape kPortConnectorsQuery;
extern const QueryShape kPrintersQuery;
extern const QueryShape kUserPrintersQuery;
extern const QueryShape kDrivesQuery;
extern const QueryShape kUserDriveMapsQuery;
extern const QueryShape kPowerScheduledQuery;
extern const ActionShape kIsPingableAction;
extern const ActionShape kWinSessionStateAction;
extern const ActionShape kServiceInfoAction;
extern const QueryShape kStartupProgramsQuery;
extern const QueryShape kWusSettingsQuery;
extern const QueryShape kWusUpdatesQuery;
extern const QueryShape kWusHistoryQuery;
extern const ActionShape kAgentsInstallAction;
extern const ActionShape kAgentsRemoveAction;
extern const ActionShape kSetAutoLoginAction;
extern const ActionShape kPowerActionAction;
extern const ActionShape kCancelPowerActionAction;
void FileReceiveHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow& row);
extern const ActionShape kFirewallAction;
extern const ActionShape kServiceActionAction;
extern const ActionShape kServiceSetInfoAction;
extern const ActionShape kServiceStartUpTypeAction;
extern const ActionShape kServiceLogonAsSysAction;
extern const ActionShape kServiceLogonAsAction;
extern const ActionShape kServiceUninstallAction;
extern const ActionShape kWusSetSettingsAction;
extern const ActionShape kWusDownloadAllAction;
extern const ActionShape kWusInstallAllAction;
extern const ActionShape kWusDownloadOneAction;
extern const ActionShape kWusDownloadListAction;
extern const ActionShape kWusInstallOneAction;
extern const ActionShape kWusInstallListAction;
extern const ActionShape kWusStartServiceAction;
extern const ActionShape kPnPDisableAction;
extern const ActionShape kPnPScanAction;
extern const ActionShape kPnPRemoveAction;
extern const ActionShape kPnPRollbackAction;
extern const ActionShape kPnPUpdateDriverAction;

// A one-byte flag holding the low byte of the caller's value, so 256 reads back as false.
inline void WriteFlagByte(CoreObjects::ODataObject& bag, const char* key, int value) {
  const std::uint8_t low = static_cast<std::uint8_t>(value & 0xFF);
  bag.SetProperty(key, &low, 1, 0, CoreObjects::DT_BOOL);
}
// The text for KesBase, null where it is empty.
inline const char16_t* NullWhenEmpty(const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); }

// Kind 2 with the code, empty text.
inline retcode HResult(std::int64_t code) { return retcode::FromHRESULT(static_cast<HRESULT>(code)); }
inline constexpr HRESULT kNotBuilt = 50;       // ERROR_NOT_SUPPORTED: unknown request, source switched off
inline constexpr HRESULT kUnbindable = 13;     // ERROR_INVALID_DATA: the handle names nothing bindable
inline constexpr HRESULT kWrongObject = 87;    // ERROR_INVALID_PARAMETER

}  // namespace Services::KCoS::Operator
