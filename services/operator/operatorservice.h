// IOperatorImpl: the Operator service. Its client halves pack their arguments into a named request and
// run it through the service's own dispatcher, which finds the server half in the request table
// (dispatch.h); server halves bind the target through the object map and call KesBase. Queries pass the
// result cache on the way and may fall back to the session record's inventory service.
// Thread-safe: client halves may be called from any thread; each Call runs its server half on a thread
// of its own, and the destructor stops the service and waits for them before anything else goes.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "core/centralservices.h"
#include "core/proxyservice.h"
#include "core/startup.h"
#include "database/pool.h"
#include "platform/sync/event.h"
#include "services/inventory/inventoryservice.h"
#include "services/operator/dispatch.h"
#include "services/operator/ioperator.h"
#include "services/operator/objectstates.h"
#include "services/operator/operatorcache.h"

namespace Services::KCoS::Operator {

// The one process-wide operator mutex (the Wake-on-LAN table's class-wide mutex); made on first use.
kes::sync::Mutex& OperatorMutex();

// What the service asks of its surroundings; tests replace them. Empty members take the defaults.
struct OperatorServiceHooks {
  // The result cache's clock, in seconds since 1970.
  COperatorCache::Clock cacheClock;
  // Sees every request the dispatcher runs, before (entering) and after its server half.
  std::function<void(const char* name, bool entering)> dispatchTap;
  // The central database's adapters for the schema check and the Wake-on-LAN cache; null: the process's.
  KestravaDL::DBAdapterPool* databasePool = nullptr;
  // Sees every request's parameters as its server half will read them, before it runs.
  std::function<void(const char* name, const CoreObjects::ODataObject& params)> requestTap;
};

class IOperatorImpl final : public IOperator, public CProxyService {
 public:
  static constexpr char16_t kServiceName[] = u"Operator Service";

  explicit IOperatorImpl(OperatorServiceHooks hooks = {});
  ~IOperatorImpl() override;

  // --- IOperator --------------------------------------------------------------------------------------
  IActiveDirectory* GetActiveDirectoryService() override;
  void SetQueryMode(int mode, bool temporary) override;
  void ClearTemporaryQueryMode() override;
  int GetQueryMode() override;

  retcode getNetworkObjectHandle(int type, const char16_t* name, ONetworkObjectHandle handle, bool disableCaching,
                                 bool disableUI, int port) override;
  void closeNetworkObjectHandle(ONetworkObjectHandle handle) override;
  void disableNetworkObjectCaching(ONetworkObjectHandle handle, bool disable) override;
  void resetNetworkObjectCachedInfo(ONetworkObjectHandle handle) override;
  bool agentsCheckConnect(ONetworkObjectHandle handle, int timeMs, int port) override;
  void disableUIGeneration(ONetworkObjectHandle handle, bool disable) override;
  retcode getComputer_IPAddress(ONetworkObjectHandle handle, OString address, OSignal abort) override;

  void execIVP_clearCacheStaleObjects() override;
  bool getIVP_IsAMTReady(const char16_t* host, bool* tls, OSignal abort) override;
  OString getIVP_WebPortalURL(const char16_t* host, OSignal abort) override;
  retcode getIVP_PowerState(const char16_t* host, IntelVPro::PowerState& state, OSignal abort) override;
  retcode getIVP_IsPowerMountedImageHost(const char16_t* host, OString image, OSignal abort) override;
  retcode getIVP_PowerImageMountedHosts(OStringList hosts, OSignal abort) override;
  retcode execIVP_PowerOn(ONetworkObjectHandle handle, OSignal abort) override;
  retcode execIVP_PowerOff(ONetworkObjectHandle handle, OSignal abort) override;
  retcode execIVP_PowerRestart(ONetworkObjectHandle handle, OSignal abort) override;
  retcode execIVP_PowerRestartToBIOS(ONetworkObjectHandle handle, OSignal abort) override;
  retcode execIVP_PowerRestartToImage(ONetworkObjectHandle handle, const char16_t* image, OSignal abort) override;
  retcode execIVP_PowerMountImage(ONetworkObjectHandle handle, const char16_t* image, OSignal abort) override;
  retcode execIVP_PowerUnMountImage(ONetworkObjectHandle handle, OSignal abort) override;

  bool getComputer_PingStatus(ONetworkObjectHandle handle, OString address, std::int32_t* timeMs,
                              OSignal abort) override;
  OString get_NetworkFriendlyName(ONetworkObjectHandle handle, bool fullyQualified, OSignal abort) override;
  retcode credentialsRegister(ONetworkObjectHandle handle, NetworkCom::OCredentials credentials, bool flag) override;
  retcode credentialsRemove(ONetworkObjectHandle handle) override;
  retcode agentsInstallUpdate(ONetworkObjectHandle handle, bool reinstall, OSignal abort) override;
  retcode agentsRemove(ONetworkObjectHandle handle, OSignal abort) override;
  OQryResult getComputer_AgentsInfo(ONetworkObjectHandle handle, OKesAgentInfo info, OSignal abort) override;

  OQryResult getComputer_AccountInfo(ONetworkObjectHandle handle, OMacAccountInfo info, OSignal abort) override;
  OQryResult getComputer_AutoLoginInfo(ONetworkObjectHandle handle, OWAutoLoginInfo info, OSignal abort) override;
  retcode execComputer_SetAutoLoginInfo(ONetworkObjectHandle handle, OWAutoLoginInfo info, OSignal abort) override;
  OQryResult getComputer_wusSettings(ONetworkObjectHandle handle, OMacWUS_Settings settings, OSignal abort) override;
  OQryResult getComputer_wusGetUpdates(ONetworkObjectHandle handle, ODataObjectList updates, int option,
                                       OSignal abort) override;
  OQryResult getComputer_wusGetHistory(ONetworkObjectHandle handle, ODataObjectList history, std::uint32_t maxCount,
                                       OSignal abort) override;
  OQryResult getComputer_Services(ONetworkObjectHandle handle, bool drivers, ODataObjectList services,
                                  OSignal abort) override;
  retcode getComputer_ServiceInfo(ONetworkObjectHandle handle, const char16_t* serviceName, OMacService service,
                                  OSignal abort) override;
  retcode getComputer_WinSessionState(ONetworkObjectHandle handle, OWinSessionState state, OSignal abort) override;

  OQryResult getComputer_NetworkConfig(ONetworkObjectHandle handle, OSysNetConfig config, OSignal abort) override;
  OQryResult getComputer_OSInfo(ONetworkObjectHandle handle, OOSInfoSnapshot info, bool fast, OSignal abort) override;
  OQryResult getComputer_WinLoginEvents(ONetworkObjectHandle handle, ODataObjectList events, OSignal abort) override;
  OQryResult getComputer_RCEvents(ONetworkObjectHandle handle, ODataObjectList events, OSignal abort) override;
  OQryResult getComputer_WinStartupPrograms(ONetworkObjectHandle handle, ODataObjectList programs,
                                            OSignal abort) override;
  OQryResult getComputer_LoggedInUsers(ONetworkObjectHandle handle, ODataObjectList users, OSignal abort) override;
  OQryResult getComputer_SoftwareProducts(ONetworkObjectHandle handle, ODataObjectList products,
                                          OSignal abort) override;
  OQryResult getComputer_HardwareSnapshot(ONetworkObjectHandle handle, OSysHardwareInfo info, OSignal abort) override;
  OQryResult getComputer_VideoOuts(ONetworkObjectHandle handle, ODataObjectList outputs, OSignal abort) override;
  OQryResult getComputer_MemoryInfo(ONetworkObjectHandle handle, OMacMemoryInfo info, OSignal abort) override;
  OQryResult getComputer_MOBOInformation(ONetworkObjectHandle handle, OMacBaseBoardInfo info, OSignal abort) override;
  OQryResult getComputer_CPUs(ONetworkObjectHandle handle, ODataObjectList cpus, OSignal abort) override;
  OQryResult getComputer_SystemSlots(ONetworkObjectHandle handle, ODataObjectList slotList, OSignal abort) override;
  OQryResult getComputer_BusDevices(ONetworkObjectHandle handle, ODataObjectList devices, OSignal abort) override;
  OQryResult getComputer_PnPDevices(ONetworkObjectHandle handle, ODataObjectList devices, OSignal abort) override;
  OQryResult getComputer_PortConnectors(ONetworkObjectHandle handle, ODataObjectList connectors,
                                        OSignal abort) override;
  OQryResult getComputer_Printers(ONetworkObjectHandle handle, OUserObjectHandle user, ODataObjectList printers,
                                  OSignal abort) override;
  OQryResult getComputer_UserPrinters(ONetworkObjectHandle handle, OUserObjectHandle user, ODataObjectList printers,
                                      OSignal abort) override;
  OQryResult getComputer_Drives(ONetworkObjectHandle handle, ODataObjectList drives, OSignal abort) override;
  OQryResult getComputer_UserDriveMaps(ONetworkObjectHandle handle, OUserObjectHandle user, ODataObjectList mappings,
                                       OSignal abort) override;
  retcode getComputer_SystemRoot(ONetworkObjectHandle handle, OString root, OSignal abort) override;
  OQryResult getComputer_EnvVar_Usr(ONetworkObjectHandle handle, OUserObjectHandle user, ODataObjectList vars,
                                    OSignal abort) override;
  OQryResult getComputer_EnvVar_Sys(ONetworkObjectHandle handle, ODataObjectList vars, OSignal abort) override;
  OQryResult getComputer_Shares(ONetworkObjectHandle handle, ODataObjectList shares, OSignal abort) override;
  OQryResult getComputer_ShareConnections(ONetworkObjectHandle handle, ODataObjectList connections,
                                          const char16_t* shareName, OSignal abort) override;
  OQryResult getComputer_OpenedSessions(ONetworkObjectHandle handle, ODataObjectList sessions, OSignal abort) override;
  OQryResult getComputer_OpenedFiles(ONetworkObjectHandle handle, ODataObjectList files, OSignal abort) override;
  OQryResult getComputer_PowerActionScheduled(ONetworkObjectHandle handle, std::int32_t* scheduled, std::int64_t* time,
                                              std::int32_t* actionType, OSignal abort) override;

  bool execComputer_IsPingable(ONetworkObjectHandle handle, bool fresh, int timeoutMs, OSignal abort) override;
  retcode execComputer_fwSetFirewallOn(ONetworkObjectHandle handle, bool on, OSignal abort) override;
  retcode execComputer_Service_Action(ONetworkObjectHandle handle, const char16_t* serviceName, int action, bool wait,
                                      std::uint32_t timeoutMs, OSignal abort) override;
  retcode execComputer_Service_SetInfo(ONetworkObjectHandle handle, OMacService service, OSignal abort) override;
  retcode execComputer_Service_setStartUpType(ONetworkObjectHandle handle, const char16_t* serviceName,
                                              std::int32_t startType, OSignal abort) override;
  retcode execComputer_Service_setLogonAsSys(ONetworkObjectHandle handle, const char16_t* serviceName, int interactive,
                                             OSignal abort) override;
  retcode execComputer_Service_setLogonAs(ONetworkObjectHandle handle, const char16_t* serviceName,
                                          const char16_t* account, const char16_t* password, OSignal abort) override;
  retcode execComputer_Service_Uninstall(ONetworkObjectHandle handle, const char16_t* serviceName,
                                         OSignal abort) override;
  retcode execComputer_wusSetSettings(ONetworkObjectHandle handle, int level, int day, int time,
                                      OSignal abort) override;
  retcode execComputer_wusDownloadAllUpt(ONetworkObjectHandle handle, int type, OSignal abort) override;
  retcode execComputer_wusInstallAllUpt(ONetworkObjectHandle handle, int type, OSignal abort) override;
  retcode execComputer_wusDownloadUpt(ONetworkObjectHandle handle, const char16_t* updateId, std::int32_t revision,
                                      OperationResultCode* result, OSignal abort) override;
  retcode execComputer_wusDownloadUpts(ONetworkObjectHandle handle, OStringList updateIds, OperationResultCode* result,
                                       OSignal abort) override;
  retcode execComputer_wusInstallUpt(ONetworkObjectHandle handle, const char16_t* updateId, std::int32_t revision,
                                     OperationResultCode* result, OSignal abort) override;
  retcode execComputer_wusInstallUpts(ONetworkObjectHandle handle, OStringList updateIds, OperationResultCode* result,
                                      OSignal abort) override;
  retcode execComputer_wusStartWUSsvc(ONetworkObjectHandle handle, OSignal abort) override;
  retcode execComputer_fileReceiveFile(ONetworkObjectHandle handle, const char16_t* remotePath,
                                       const char16_t* localPath, int overwrite, const char16_t* userId,
                                       OSignal abort) override;
  retcode execComputer_PowerAction(ONetworkObjectHandle handle, OPowerActionSettings settings, OSignal abort) override;
  retcode execComputer_CancelPowerActionSched(ONetworkObjectHandle handle, OSignal abort) override;
  retcode execComputer_PnPDisableDevice(ONetworkObjectHandle handle, OMacPnPDevice device, BOOL disable,
                                        OSignal abort) override;
  retcode execComputer_PnPScanHardwareChange(ONetworkObjectHandle handle, BOOL noUI, const char16_t* deviceId,
                                             const char16_t* childId, OSignal abort) override;
  retcode execComputer_PnPRemoveDevice(ONetworkObjectHandle handle, const char16_t* deviceId, std::int32_t* reboot,
                                       OSignal abort) override;
  retcode execComputer_PnPRollbackDeviceDriver(ONetworkObjectHandle handle, const char16_t* deviceId,
                                               std::int32_t* reboot, OSignal abort) override;
  retcode execComputer_PnPUpdateDriverPnpDevice(ONetworkObjectHandle handle, const char16_t* deviceId,
                                                const char16_t* infPath, BOOL force, BOOL rollbackOnFail,
                                                std::int32_t* reboot, OSignal abort) override;

  retcode execComputer_Printer_SetAsUserDefault(ONetworkObjectHandle handle, const char16_t* printer,
                                                OUserObjectHandle user, OSignal abort) override;
  retcode execComputer_Printer_Share(ONetworkObjectHandle handle, const char16_t* printer, const char16_t* shareName,
                                     OSignal abort) override;
  retcode execComputer_Printer_UnShare(ONetworkObjectHandle handle, const char16_t* printer, OSignal abort) override;
  retcode execComputer_Printer_Remove(ONetworkObjectHandle handle, const char16_t* printer, OSignal abort) override;
  retcode execComputer_userPrinter_Add(ONetworkObjectHandle handle, const char16_t* printer, int allUsers,
                                       OUserObjectHandle user, OSignal abort) override;
  retcode execComputer_userPrinter_Remove(ONetworkObjectHandle handle, const char16_t* printer, OUserObjectHandle user,
                                          OSignal abort) override;
  retcode execComputer_DriveMap_Add(ONetworkObjectHandle handle, OUserObjectHandle user, const char16_t* drive,
                                    const char16_t* remotePath, int persistent, const char16_t* userId,
                                    const char16_t* password, OSignal abort) override;
  retcode execComputer_DriveMap_SetPersistent(ONetworkObjectHandle handle, OUserObjectHandle user,
                                              const char16_t* drive, int persistent, OSignal abort) override;
  retcode execComputer_DriveMap_Remove(ONetworkObjectHandle handle, OUserObjectHandle user, const char16_t* drive,
                                       int force, OSignal abort) override;
  retcode execComputer_Share_Add(ONetworkObjectHandle handle, OMacShare share, OSignal abort) override;
  retcode execComputer_Share_Modify(ONetworkObjectHandle handle, OMacShare share, OSignal abort) override;
  retcode execComputer_Share_Remove(ONetworkObjectHandle handle, const char16_t* shareName, OSignal abort) override;
  retcode execComputer_NetSessionDel(ONetworkObjectHandle handle, const char16_t* clientName, const char16_t* userName,
                                     OSignal abort) override;
  retcode execComputer_NetOFileDel(ONetworkObjectHandle handle, std::uint32_t fileId, OSignal abort) override;

  retcode Initialize(bool allowChanges) override;
  ODataObjectList GetWOLCacheItems() override;
  retcode ClearWOLCache() override;
  bool FindWOLCacheItem(const char16_t* ipAddress, ODataObject entry) override;
  retcode RemoveWOLCacheItem(const char16_t* ipAddress) override;
  retcode SetWOLCacheItem(OWOL_CacheItem entry) override;

  // --- CProxyService ----------------------------------------------------------------------------------
  CProxyService* CreateSubService(int id) override;
  void DestroySelf() override { delete this; }
  void DispatchRequest(const char* name, CoreObjects::OSrvRequest request) override;

  // --- what the server halves use ---------------------------------------------------------------------
  // The temporary mode when one is set, else the default.
  int EffectiveQueryMode() const;
  CKesObjectStateMap& Objects() { return objects_; }
  COperatorCache& Cache() { return cache_; }
  // The session record's inventory service; null without a session record.
  Datastore::IInventoryData* Inventory() const;
  KestravaDL::DBAdapterPool& DatabasePool() const;

  // The client half of a query that follows the skeleton: the cache first, else the named request with
  // "_oh" and the keys `keys` adds. A list output is emptied first.
  OQryResult QueryClient(const char* name, const ONetworkObjectHandle& handle, QueryOutput output,
                         const std::function<void(ODataObject&)>& keys, OSignal abort);
  // The client half of an action: the request's result.
  retcode ActionClient(const char* name, const ONetworkObjectHandle& handle,
                       const std::function<void(ODataObject&)>& keys, OSignal abort);
  // The same, handing over the one posted data object (an empty object when none came).
  retcode ActionClient(const char* name, const ONetworkObjectHandle& handle,
                       const std::function<void(ODataObject&)>& keys, OSignal abort, ODataObject& posted);

 private:
  OperatorServiceHooks hooks_;
  COperatorCache cache_;
  CKesObjectStateMap objects_;
  std::atomic<int> defaultMode_{1};
  std::atomic<int> temporaryMode_{0};
};

// The start-up step that registers the service's factory for ServiceKind::Operator.
LibraryStartup::Step OperatorServiceStep();

}  // namespace Services::KCoS::Operator

namespace Services::KCoS {

// The Operator service of the global session record, created on first use; null without a record.
Operator::IOperator* GetOperatorService();
// A new service, owned by the caller (DestroySelf or delete); null when it cannot be made.
Operator::IOperatorImpl* CreateOperatorService();

}  // namespace Services::KCoS
