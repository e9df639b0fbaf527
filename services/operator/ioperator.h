// IOperator: the Operator service's interface, the operations on computers and users of the network
// that consoles and scope objects call. Every request-sending operation is the client half of a named
// request; its server half runs behind the service's dispatcher (operatorservice.h). The declaration
// order is the slot order callers rely on. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/dataobject.h"
#include "core/refobject.h"
#include "core/retcode.h"
#include "core/srvrequest.h"
#include "outside/kesbase/objects/vpro.h"
#include "records/inventoryrecords.h"
#include "records/networkhandle.h"
#include "records/queryresult.h"
#include "services/operator/operatorrecords.h"
#include "transport/address.h"
#include "transport/layer.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using CoreObjects::OSignal;
using CoreObjects::OString;
using CoreObjects::OStringList;

// Windows Update's result of one download or install.
enum OperationResultCode : std::int32_t {
  orcNotStarted = 0,
  orcInProgress = 1,
  orcSucceeded = 2,
  orcSucceededWithErrors = 3,
  orcFailed = 4,
  orcAborted = 5,
};

// Receives every status object the Active Directory service posts, with the listener's context.
using ADStatusCallback = std::function<void(const char* feed, ODataObject status, int context)>;

// The Active Directory service object the Operator service hands out; the caller owns it.
class IActiveDirectory {
 public:
  virtual ~IActiveDirectory() = default;
  virtual void StartStatusListener(ADStatusCallback callback, OSignal stop, int context) = 0;
  virtual retcode getDcDomainName(NetworkCom::ONetAddress dc, std::u16string* domain, OSignal abort) = 0;
  virtual void enumContainerObjects(CoreObjects::OSrvRequest request) = 0;
};

class IOperator {
 public:
  virtual ~IOperator() = default;

  // --- service ------------------------------------------------------------------------------------
  virtual IActiveDirectory* GetActiveDirectoryService() = 0;
  virtual void SetQueryMode(int mode, bool temporary) = 0;
  virtual void ClearTemporaryQueryMode() = 0;
  virtual int GetQueryMode() = 0;

  // --- handles ------------------------------------------------------------------------------------
  virtual retcode getNetworkObjectHandle(int type, const char16_t* name, ONetworkObjectHandle handle, bool disableCaching,
                                         bool disableUI, int port) = 0;
  virtual void closeNetworkObjectHandle(ONetworkObjectHandle handle) = 0;
  virtual void disableNetworkObjectCaching(ONetworkObjectHandle handle, bool disable) = 0;
  virtual void resetNetworkObjectCachedInfo(ONetworkObjectHandle handle) = 0;
  virtual bool agentsCheckConnect(ONetworkObjectHandle handle, int timeMs, int port) = 0;
  virtual void disableUIGeneration(ONetworkObjectHandle handle, bool disable) = 0;
  virtual retcode getComputer_IPAddress(ONetworkObjectHandle handle, OString address, OSignal abort) = 0;

  // --- Intel vPro -----------------------------------------------------------------------------------
  virtual void execIVP_clearCacheStaleObjects() = 0;
  virtual bool getIVP_IsAMTReady(const char16_t* host, bool* tls, OSignal abort) = 0;
  virtual OString getIVP_WebPortalURL(const char16_t* host, OSignal abort) = 0;
  virtual retcode getIVP_PowerState(const char16_t* host, IntelVPro::PowerState& state, OSignal abort) = 0;
  virtual retcode getIVP_IsPowerMountedImageHost(const char16_t* host, OString image, OSignal abort) = 0;
  virtual retcode getIVP_PowerImageMountedHosts(OStringList hosts, OSignal abort) = 0;
  virtual retcode execIVP_PowerOn(ONetworkObjectHandle handle, OSignal abort) = 0;
  virtual retcode execIVP_PowerOff(ONetworkObjectHandle handle, OSignal abort) = 0;
  virtual retcode execIVP_PowerRestart(ONetworkObjectHandle handle, OSignal abort) = 0;
  virtual retcode execIVP_PowerRestartToBIOS(ONetworkObjectHandle handle, OSignal abort) = 0;
  virtual retcode execIVP_PowerRestartToImage(ONetworkObjectHandle handle, const char16_t* image, OSignal abort) = 0;
  virtual retcode execIVP_PowerMountImage(ONetworkObjectHandle handle, const char16_t* image, OSignal abort) = 0;
  virtual retcode execIVP_PowerUnMountImage(ONetworkObjectHandle handle, OSignal abort) = 0;

  // --- reachability, credentials, agents -----------------------------------------------------------
  virtual bool getComputer_PingStatus(ONetworkObjectHandle handle, OString address, std::int32_t* timeMs,
                                      OSignal abort) = 0;
  virtual OString get_NetworkFriendlyName(ONetworkObjectHandle handle, bool fullyQualified, OSignal abort) = 0;
  virtual retcode credentialsRegister(ONetworkObjectHandle handle, NetworkCom::OCredentials credentials, bool flag) = 0;
  virtual retcode credentialsRemove(ONetworkObjectHandle handle) = 0;
  virtual retcode agentsInstallUpdate(ONetworkObjectHandle handle, bool reinstall, OSignal abort) = 0;
  virtual retcode agentsRemove(ONetworkObjectHandle handle, OSignal abort) = 0;
  virtual OQryResult getComputer_AgentsInfo(ONetworkObjectHandle handle, OKesAgentInfo info, OSignal abort) = 0;

  // --- logon, updates, services ----------------------------------------------------------------------
  virtual OQryResult getComputer_AccountInfo(ONetworkObjectHandle handle, OMacAccountInfo info, OSignal abort) = 0;
  virtual OQryResult getComputer_AutoLoginInfo(ONetworkObjectHandle handle, OWAutoLoginInfo info, OSignal abort) = 0;
  virtual retcode execComputer_SetAutoLoginInfo(ONetworkObjectHandle handle, OWAutoLoginInfo info, OSignal abort) = 0;
  virtual OQryResult getComputer_wusSettings(ONetworkObjectHandle handle, OMacWUS_Settings settings, OSignal abort) = 0;
  virtual OQryResult getComputer_wusGetUpdates(ONetworkObjectHandle handle, ODataObjectList updates, int option,
                                               OSignal abort) = 0;
  virtual OQryResult getComputer_wusGetHistory(ONetworkObjectHandle handle, ODataObjectList history,
                                               std::uint32_t maxCount, OSignal abort) = 0;
  virtual OQryResult getComputer_Services(ONetworkObjectHandle handle, bool drivers, ODataObjectList services,
                                          OSignal abort) = 0;
  virtual retcode getComputer_ServiceInfo(ONetworkObjectHandle handle, const char16_t* serviceName, OMacService service,
                                          OSignal abort) = 0;
  virtual retcode getComputer_WinSessionState(ONetworkObjectHandle handle, OWinSessionState state, OSignal abort) = 0;

  // --- computer queries --------------------------------------------------------------------------------
  virtual OQryResult getComputer_NetworkConfig(ONetworkObjectHandle handle, OSysNetConfig config, OSignal abort) = 0;
  virtual OQryResult getComputer_OSInfo(ONetworkObjectHandle handle, OOSInfoSnapshot info, bool fast,
                                        OSignal abort) = 0;
  virtual OQryResult getComputer_WinLoginEvents(ONetworkObjectHandle handle, ODataObjectList events, OSignal abort) = 0;
  virtual OQryResult getComputer_RCEvents(ONetworkObjectHandle handle, ODataObjectList events, OSignal abort) = 0;
  virtual OQryResult getComputer_WinStartupPrograms(ONetworkObjectHandle handle, ODataObjectList programs,
                                                    OSignal abort) = 0;
  virtual OQryResult getComputer_LoggedInUsers(ONetworkObjectHandle handle, ODataObjectList users, OSignal abort) = 0;
  virtual OQryResult getComputer_SoftwareProducts(ONetworkObjectHandle handle, ODataObjectList products,
                                                  OSignal abort) = 0;
  virtual OQryResult getComputer_HardwareSnapshot(ONetworkObjectHandle handle, OSysHardwareInfo info,
                                                  OSignal abort) = 0;
  virtual OQryResult getComputer_VideoOuts(ONetworkObjectHandle handle, ODataObjectList outputs, OSignal abort) = 0;
  virtual OQryResult getComputer_MemoryInfo(ONetworkObjectHandle handle, OMacMemoryInfo info, OSignal abort) = 0;
  virtual OQryResult getComputer_MOBOInformation(ONetworkObjectHandle handle, OMacBaseBoardInfo info,
                                                 OSignal abort) = 0;
  virtual OQryResult getComputer_CPUs(ONetworkObjectHandle handle, ODataObjectList cpus, OSignal abort) = 0;
  virtual OQryResult getComputer_SystemSlots(ONetworkObjectHandle handle, ODataObjectList slotList, OSignal abort) = 0;
  virtual OQryResult getComputer_BusDevices(ONetworkObjectHandle handle, ODataObjectList devices, OSignal abort) = 0;
  virtual OQryResult getComputer_PnPDevices(ONetworkObjectHandle handle, ODataObjectList devices, OSignal abort) = 0;
  virtual OQryResult getComputer_PortConnectors(ONetworkObjectHandle handle, ODataObjectList connectors,
                                                OSignal abort) = 0;
  virtual OQryResult getComputer_Printers(ONetworkObjectHandle handle, OUserObjectHandle user, ODataObjectList printers,
                                          OSignal abort) = 0;
  virtual OQryResult getComputer_UserPrinters(ONetworkObjectHandle handle, OUserObjectHandle user,
                                              ODataObjectList printers, OSignal abort) = 0;
  virtual OQryResult getComputer_Drives(ONetworkObjectHandle handle, ODataObjectList drives, OSignal abort) = 0;
  virtual OQryResult getComputer_UserDriveMaps(ONetworkObjectHandle handle, OUserObjectHandle user,
                                               ODataObjectList mappings, OSignal abort) = 0;
  virtual retcode getComputer_SystemRoot(ONetworkObjectHandle handle, OString root, OSignal abort) = 0;
  virtual OQryResult getComputer_EnvVar_Usr(ONetworkObjectHandle handle, OUserObjectHandle user, ODataObjectList vars,
                                            OSignal abort) = 0;
  virtual OQryResult getComputer_EnvVar_Sys(ONetworkObjectHandle handle, ODataObjectList vars, OSignal abort) = 0;
  virtual OQryResult getComputer_Shares(ONetworkObjectHandle handle, ODataObjectList shares, OSignal abort) = 0;
  virtual OQryResult getComputer_ShareConnections(ONetworkObjectHandle handle, ODataObjectList connections,
                                                  const char16_t* shareName, OSignal abort) = 0;
  virtual OQryResult getComputer_OpenedSessions(ONetworkObjectHandle handle, ODataObjectList sessions,
                                                OSignal abort) = 0;
  virtual OQryResult getComputer_OpenedFiles(ONetworkObjectHandle handle, ODataObjectList files, OSignal abort) = 0;
  virtual OQryResult getComputer_PowerActionScheduled(ONetworkObjectHandle handle, std::int32_t* scheduled,
                                                      std::int64_t* time, std::int32_t* actionType,
                                                      OSignal abort) = 0;

  // --- computer actions ----------------------------------------------------------------------------------
  virtual bool execComputer_IsPingable(ONetworkObjectHandle handle, bool fresh, int timeoutMs, OSignal abort) = 0;
  virtual retcode execComputer_fwSetFirewallOn(ONetworkObjectHandle handle, bool on, OSignal abort) = 0;
  virtual retcode execComputer_Service_Action(ONetworkObjectHandle handle, const char16_t* serviceName, int action,
                                              bool wait, std::uint32_t timeoutMs, OSignal abort) = 0;
  virtual retcode execComputer_Service_SetInfo(ONetworkObjectHandle handle, OMacService service, OSignal abort) = 0;
  virtual retcode execComputer_Service_setStartUpType(ONetworkObjectHandle handle, const char16_t* serviceName,
                                                      std::int32_t startType, OSignal abort) = 0;
  virtual retcode execComputer_Service_setLogonAsSys(ONetworkObjectHandle handle, const char16_t* serviceName,
                                                     int interactive, OSignal abort) = 0;
  virtual retcode execComputer_Service_setLogonAs(ONetworkObjectHandle handle, const char16_t* serviceName,
                                                  const char16_t* account, const char16_t* password,
                                                  OSignal abort) = 0;
  virtual retcode execComputer_Service_Uninstall(ONetworkObjectHandle handle, const char16_t* serviceName,
                                                 OSignal abort) = 0;
  virtual retcode execComputer_wusSetSettings(ONetworkObjectHandle handle, int level, int day, int time,
                                              OSignal abort) = 0;
  virtual retcode execComputer_wusDownloadAllUpt(ONetworkObjectHandle handle, int type, OSignal abort) = 0;
  virtual retcode execComputer_wusInstallAllUpt(ONetworkObjectHandle handle, int type, OSignal abort) = 0;
  virtual retcode execComputer_wusDownloadUpt(ONetworkObjectHandle handle, const char16_t* updateId,
                                              std::int32_t revision, OperationResultCode* result, OSignal abort) = 0;
  virtual retcode execComputer_wusDownloadUpts(ONetworkObjectHandle handle, OStringList updateIds,
                                               OperationResultCode* result, OSignal abort) = 0;
  virtual retcode execComputer_wusInstallUpt(ONetworkObjectHandle handle, const char16_t* updateId,
                                             std::int32_t revision, OperationResultCode* result, OSignal abort) = 0;
  virtual retcode execComputer_wusInstallUpts(ONetworkObjectHandle handle, OStringList updateIds,
                                              OperationResultCode* result, OSignal abort) = 0;
  virtual retcode execComputer_wusStartWUSsvc(ONetworkObjectHandle handle, OSignal abort) = 0;
  virtual retcode execComputer_fileReceiveFile(ONetworkObjectHandle handle, const char16_t* remotePath,
                                               const char16_t* localPath, int overwrite, const char16_t* userId,
                                               OSignal abort) = 0;
  virtual retcode execComputer_PowerAction(ONetworkObjectHandle handle, OPowerActionSettings settings,
                                           OSignal abort) = 0;
  virtual retcode execComputer_CancelPowerActionSched(ONetworkObjectHandle handle, OSignal abort) = 0;
  virtual retcode execComputer_PnPDisableDevice(ONetworkObjectHandle handle, OMacPnPDevice device, BOOL disable,
                                                OSignal abort) = 0;
  virtual retcode execComputer_PnPScanHardwareChange(ONetworkObjectHandle handle, BOOL noUI, const char16_t* deviceId,
                                                     const char16_t* childId, OSignal abort) = 0;
  virtual retcode execComputer_PnPRemoveDevice(ONetworkObjectHandle handle, const char16_t* deviceId,
                                               std::int32_t* reboot, OSignal abort) = 0;
  virtual retcode execComputer_PnPRollbackDeviceDriver(ONetworkObjectHandle handle, const char16_t* deviceId,
                                                       std::int32_t* reboot, OSignal abort) = 0;
  virtual retcode execComputer_PnPUpdateDriverPnpDevice(ONetworkObjectHandle handle, const char16_t* deviceId,
                                                        const char16_t* infPath, BOOL force, BOOL rollbackOnFail,
                                                        std::int32_t* reboot, OSignal abort) = 0;

  // --- remote resource actions ---------------------------------------------------------------------------
  virtual retcode execComputer_Printer_SetAsUserDefault(ONetworkObjectHandle handle, const char16_t* printer,
                                                        OUserObjectHandle user, OSignal abort) = 0;
  virtual retcode execComputer_Printer_Share(ONetworkObjectHandle handle, const char16_t* printer,
                                             const char16_t* shareName, OSignal abort) = 0;
  virtual retcode execComputer_Printer_UnShare(ONetworkObjectHandle handle, const char16_t* printer,
                                               OSignal abort) = 0;
  virtual retcode execComputer_Printer_Remove(ONetworkObjectHandle handle, const char16_t* printer, OSignal abort) = 0;
  virtual retcode execComputer_userPrinter_Add(ONetworkObjectHandle handle, const char16_t* printer, int allUsers,
                                               OUserObjectHandle user, OSignal abort) = 0;
  virtual retcode execComputer_userPrinter_Remove(ONetworkObjectHandle handle, const char16_t* printer,
                                                  OUserObjectHandle user, OSignal abort) = 0;
  virtual retcode execComputer_DriveMap_Add(ONetworkObjectHandle handle, OUserObjectHandle user, const char16_t* drive,
                                            const char16_t* remotePath, int persistent, const char16_t* userId,
                                            const char16_t* password, OSignal abort) = 0;
  virtual retcode execComputer_DriveMap_SetPersistent(ONetworkObjectHandle handle, OUserObjectHandle user,
                                                      const char16_t* drive, int persistent, OSignal abort) = 0;
  virtual retcode execComputer_DriveMap_Remove(ONetworkObjectHandle handle, OUserObjectHandle user,
                                               const char16_t* drive, int force, OSignal abort) = 0;
  virtual retcode execComputer_Share_Add(ONetworkObjectHandle handle, OMacShare share, OSignal abort) = 0;
  virtual retcode execComputer_Share_Modify(ONetworkObjectHandle handle, OMacShare share, OSignal abort) = 0;
  virtual retcode execComputer_Share_Remove(ONetworkObjectHandle handle, const char16_t* shareName,
                                            OSignal abort) = 0;
  virtual retcode execComputer_NetSessionDel(ONetworkObjectHandle handle, const char16_t* clientName,
                                             const char16_t* userName, OSignal abort) = 0;
  virtual retcode execComputer_NetOFileDel(ONetworkObjectHandle handle, std::uint32_t fileId, OSignal abort) = 0;

  // --- schema and Wake-on-LAN cache ----------------------------------------------------------------------
  virtual retcode Initialize(bool allowChanges) = 0;
  virtual ODataObjectList GetWOLCacheItems() = 0;
  virtual retcode ClearWOLCache() = 0;
  virtual bool FindWOLCacheItem(const char16_t* ipAddress, ODataObject entry) = 0;
  virtual retcode RemoveWOLCacheItem(const char16_t* ipAddress) = 0;
  virtual retcode SetWOLCacheItem(OWOL_CacheItem entry) = 0;
};

}  // namespace Services::KCoS::Operator
