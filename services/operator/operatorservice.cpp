#include "services/operator/operatorservice.h"

#include <algorithm>
#include <exception>
#include <new>

#include "records/replies.h"
#include "services/operator/activedirectory.h"

namespace Services::KCoS::Operator {

using CoreObjects::OSrvRequest;

namespace {

constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);

// What an operation whose halves are not built yet answers.
OQryResult NotBuiltQuery() {
  OQryResult result;
  result.SetListRetcode(HResult(kNotBuilt));
  result.SetInventoryRetcode(HResult(kNotBuilt));
  return result;
}
retcode NotBuilt() { return HResult(kNotBuilt); }

void SetText(OString& out, const char16_t* text) { out.SetString(text ? text : u""); }

}  // namespace

kes::sync::Mutex& OperatorMutex() {
  static kes::sync::Mutex mutex;
  return mutex;
}

IOperatorImpl::IOperatorImpl(OperatorServiceHooks hooks)
    : CProxyService(kOperatorServiceId), hooks_(std::move(hooks)), cache_(hooks_.cacheClock) {
  OperatorMutex();
}

IOperatorImpl::~IOperatorImpl() {
  // The server halves still running use the map, the cache and the hooks: they end first.
  StopService();
  objects_.FreeAllObjectStates();
  cache_.Clear();
}

// --- service ---------------------------------------------------------------------------------------

IActiveDirectory* IOperatorImpl::GetActiveDirectoryService() {
  CProxyService* sub = CreateSubService(kActiveDirectoryServiceId);
  return sub ? dynamic_cast<IActiveDirectory*>(sub) : nullptr;
}

CProxyService* IOperatorImpl::CreateSubService(int id) {
  return id == kActiveDirectoryServiceId ? new (std::nothrow) IActiveDirectoryImpl() : nullptr;
}

void IOperatorImpl::SetQueryMode(int mode, bool temporary) {
  if (temporary) {
    temporaryMode_ = mode;
    return;
  }
  defaultMode_ = mode;
  temporaryMode_ = 0;
}

void IOperatorImpl::ClearTemporaryQueryMode() { temporaryMode_ = 0; }

int IOperatorImpl::GetQueryMode() { return defaultMode_; }

int IOperatorImpl::EffectiveQueryMode() const {
  const int temporary = temporaryMode_;
  return temporary != 0 ? temporary : defaultMode_.load();
}

Datastore::IInventoryData* IOperatorImpl::Inventory() const { return Datastore::GetInventoryService(); }

void IOperatorImpl::DispatchRequest(const char* name, OSrvRequest request) {
  if (hooks_.dispatchTap) hooks_.dispatchTap(name, true);
  const DispatchRow* row = FindDispatchRow(name);
  try {
    if (row && row->serverHalf)
      row->serverHalf(*this, request, *row);
    else
      request.SetResult(HResult(kNotBuilt), false);
  } catch (const std::exception&) {
    request.SetResult(HResult(kUnexpected), false);
  }
  if (hooks_.dispatchTap) hooks_.dispatchTap(name, false);
}

// --- client skeletons --------------------------------------------------------------------------------

OQryResult IOperatorImpl::QueryClient(const char* name, const ONetworkObjectHandle& handle, QueryOutput output,
                                      const std::function<void(ODataObject&)>& keys, OSignal abort) {
  if (output.isList) output.list.RemoveAll();
  const DispatchRow* row = FindDispatchRow(name);
  if (!row || !row->serverHalf || !row->query) return NotBuiltQuery();
  const QueryShape& shape = *row->query;

  OSrvRequest request;
  ODataObject params = request.GetParameters();
  params.SetObject("_oh", handle);
  if (keys) keys(params);
  const std::int32_t kind = CacheKindOf(shape, params);
  const CacheSubKey subKey = CacheSubKeyOf(shape, params);

  OQryResult result;
  const bool hit = output.isList ? cache_.LookupList(handle, kind, subKey, result, output.list)
                                 : cache_.Lookup(handle, kind, subKey, result, output.record);
  if (hit) return result;

  Call(name, request, false, abort);
  const retcode rc = request.GetResult();
  if (!rc.IsSuccess()) {
    result.SetListRetcode(rc);
    result.SetInventoryRetcode(rc);
    return result;
  }
  const ODataObject reply = request.PopData();
  result.CopyFrom(reply.GetObject("results"));
  if (result.Succeeded()) {
    if (output.isList)
      reply.ReadList(shape.replyKey, output.list);
    else
      reply.ReadObject(shape.replyKey, output.record);
  }
  if (output.isList)
    cache_.StoreList(subKey, handle, kind, result, output.list);
  else
    cache_.Store(subKey, handle, kind, result, output.record);
  return result;
}

retcode IOperatorImpl::ActionClient(const char* name, const ONetworkObjectHandle& handle,
                                    const std::function<void(ODataObject&)>& keys, OSignal abort) {
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  params.SetObject("_oh", handle);
  if (keys) keys(params);
  Call(name, request, false, abort);
  return request.GetResult();
}

// --- handles ------------------------------------------------------------------------------------------

retcode IOperatorImpl::getNetworkObjectHandle(int type, const char16_t* name, ONetworkObjectHandle handle,
                                              bool disableCaching, bool disableUI, int port) {
  handle.Clear();
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  params.SetInt32("_tp", type);
  WriteText(params, "_tn", name);
  params.SetBool("_dc", disableCaching);
  params.SetBool("_dui", disableUI);
  params.SetInt32("_cp", port);
  Execute(request, "getNetworkObjectHandle");
  const retcode rc = request.GetResult();
  if (rc.GetCode() != 0) return rc;
  const OHandleReply reply(request.PopData());
  if (!reply.HasHandle()) return HResult(kUnbindable);
  reply.ReadObject("noh", handle);
  cache_.SetCachingDisabled(handle, disableCaching);
  return HResult(0);
}

void IOperatorImpl::closeNetworkObjectHandle(ONetworkObjectHandle handle) {
  if (!handle.HasBindString()) return;
  cache_.Reset(handle);
  OSrvRequest request;
  request.GetParameters().SetObject("_oh", handle);
  Execute(request, "closeNetworkObjectHandle");
  handle.Clear();
}

bool IOperatorImpl::agentsCheckConnect(ONetworkObjectHandle handle, int timeMs, int port) {
  if (!handle.HasBindString()) return false;
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  params.SetObject("_oh", handle);
  params.SetInt32("_to", timeMs);
  params.SetInt32("_prt", port);
  CoreObjects::OSignalTimer timer(static_cast<DWORD>(std::max(timeMs, 0)) + 50);
  Call("agentsCheckConnect", request, false, timer);
  if (!request.GetResult().IsSuccess()) return false;
  return request.PopData().GetInt32("reachable") != 0;
}

retcode IOperatorImpl::getComputer_IPAddress(ONetworkObjectHandle handle, OString address, OSignal abort) {
  SetText(address, u"");
  if (!handle.HasBindString()) return HResult(kUnbindable);
  OSrvRequest request;
  request.GetParameters().SetObject("_oh", handle);
  Call("getComputer_IPAddress", request, false, abort);
  const retcode rc = request.GetResult();
  if (rc.IsSuccess()) address.SetString(OValueReply(request.PopData()).GetValue().GetWString().c_str());
  return rc;
}

// --- live-or-inventory queries --------------------------------------------------------------------------

OQryResult IOperatorImpl::getComputer_NetworkConfig(ONetworkObjectHandle handle, OSysNetConfig config,
                                                    OSignal abort) {
  return QueryClient("getComputer_NetworkConfig", handle, QueryOutput::Record(config), {}, abort);
}

OQryResult IOperatorImpl::getComputer_OSInfo(ONetworkObjectHandle handle, OOSInfoSnapshot info, bool fast,
                                             OSignal abort) {
  return QueryClient("getComputer_OSInfo", handle, QueryOutput::Record(info),
                     [fast](ODataObject& params) { params.SetBool("_fi", fast); }, abort);
}

// --- operations whose halves are not built yet -----------------------------------------------------------

void IOperatorImpl::disableNetworkObjectCaching(ONetworkObjectHandle, bool) {}
void IOperatorImpl::resetNetworkObjectCachedInfo(ONetworkObjectHandle) {}
void IOperatorImpl::disableUIGeneration(ONetworkObjectHandle, bool) {}
void IOperatorImpl::execIVP_clearCacheStaleObjects() {}
bool IOperatorImpl::getIVP_IsAMTReady(const char16_t*, bool* tls, OSignal) {
  if (tls) *tls = false;
  return false;
}
OString IOperatorImpl::getIVP_WebPortalURL(const char16_t*, OSignal) { return OString(u""); }
retcode IOperatorImpl::getIVP_PowerState(const char16_t*, IntelVPro::PowerState&, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::getIVP_IsPowerMountedImageHost(const char16_t*, OString, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::getIVP_PowerImageMountedHosts(OStringList, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execIVP_PowerOn(ONetworkObjectHandle, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execIVP_PowerOff(ONetworkObjectHandle, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execIVP_PowerRestart(ONetworkObjectHandle, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execIVP_PowerRestartToBIOS(ONetworkObjectHandle, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execIVP_PowerRestartToImage(ONetworkObjectHandle, const char16_t*, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execIVP_PowerMountImage(ONetworkObjectHandle, const char16_t*, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execIVP_PowerUnMountImage(ONetworkObjectHandle, OSignal) { return NotBuilt(); }
bool IOperatorImpl::getComputer_PingStatus(ONetworkObjectHandle, OString, std::int32_t*, OSignal) { return false; }
OString IOperatorImpl::get_NetworkFriendlyName(ONetworkObjectHandle, bool, OSignal) { return OString(u""); }
retcode IOperatorImpl::credentialsRegister(ONetworkObjectHandle, NetworkCom::OCredentials, bool) { return NotBuilt(); }
retcode IOperatorImpl::credentialsRemove(ONetworkObjectHandle) { return NotBuilt(); }
retcode IOperatorImpl::agentsInstallUpdate(ONetworkObjectHandle, bool, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::agentsRemove(ONetworkObjectHandle, OSignal) { return NotBuilt(); }
OQryResult IOperatorImpl::getComputer_AgentsInfo(ONetworkObjectHandle, OKesAgentInfo, OSignal) {
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_AccountInfo(ONetworkObjectHandle, OMacAccountInfo, OSignal) {
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_AutoLoginInfo(ONetworkObjectHandle, OWAutoLoginInfo, OSignal) {
  return NotBuiltQuery();
}
retcode IOperatorImpl::execComputer_SetAutoLoginInfo(ONetworkObjectHandle, OWAutoLoginInfo, OSignal) {
  return NotBuilt();
}
OQryResult IOperatorImpl::getComputer_wusSettings(ONetworkObjectHandle, OMacWUS_Settings, OSignal) {
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_wusGetUpdates(ONetworkObjectHandle, ODataObjectList updates, int, OSignal) {
  updates.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_wusGetHistory(ONetworkObjectHandle, ODataObjectList history, std::uint32_t,
                                                    OSignal) {
  history.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_Services(ONetworkObjectHandle, bool, ODataObjectList services, OSignal) {
  services.RemoveAll();
  return NotBuiltQuery();
}
retcode IOperatorImpl::getComputer_ServiceInfo(ONetworkObjectHandle, const char16_t*, OMacService, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::getComputer_WinSessionState(ONetworkObjectHandle, OWinSessionState, OSignal) {
  return NotBuilt();
}
OQryResult IOperatorImpl::getComputer_WinStartupPrograms(ONetworkObjectHandle, ODataObjectList programs, OSignal) {
  programs.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_HardwareSnapshot(ONetworkObjectHandle, OSysHardwareInfo, OSignal) {
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_VideoOuts(ONetworkObjectHandle, ODataObjectList outputs, OSignal) {
  outputs.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_MemoryInfo(ONetworkObjectHandle, OMacMemoryInfo, OSignal) {
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_MOBOInformation(ONetworkObjectHandle, OMacBaseBoardInfo, OSignal) {
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_CPUs(ONetworkObjectHandle, ODataObjectList cpus, OSignal) {
  cpus.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_SystemSlots(ONetworkObjectHandle, ODataObjectList slotList, OSignal) {
  slotList.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_BusDevices(ONetworkObjectHandle, ODataObjectList devices, OSignal) {
  devices.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_PnPDevices(ONetworkObjectHandle, ODataObjectList devices, OSignal) {
  devices.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_PortConnectors(ONetworkObjectHandle, ODataObjectList connectors, OSignal) {
  connectors.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_Printers(ONetworkObjectHandle, OUserObjectHandle, ODataObjectList printers,
                                               OSignal) {
  printers.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_UserPrinters(ONetworkObjectHandle, OUserObjectHandle, ODataObjectList printers,
                                                   OSignal) {
  printers.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_Drives(ONetworkObjectHandle, ODataObjectList drives, OSignal) {
  drives.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_UserDriveMaps(ONetworkObjectHandle, OUserObjectHandle, ODataObjectList mappings,
                                                    OSignal) {
  mappings.RemoveAll();
  return NotBuiltQuery();
}
retcode IOperatorImpl::getComputer_SystemRoot(ONetworkObjectHandle, OString root, OSignal) {
  SetText(root, u"");
  return NotBuilt();
}
OQryResult IOperatorImpl::getComputer_Shares(ONetworkObjectHandle, ODataObjectList shares, OSignal) {
  shares.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_ShareConnections(ONetworkObjectHandle, ODataObjectList connections,
                                                       const char16_t*, OSignal) {
  connections.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_OpenedSessions(ONetworkObjectHandle, ODataObjectList sessions, OSignal) {
  sessions.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_OpenedFiles(ONetworkObjectHandle, ODataObjectList files, OSignal) {
  files.RemoveAll();
  return NotBuiltQuery();
}
OQryResult IOperatorImpl::getComputer_PowerActionScheduled(ONetworkObjectHandle, std::int32_t*, std::int64_t*,
                                                           std::int32_t*, OSignal) {
  return NotBuiltQuery();
}
bool IOperatorImpl::execComputer_IsPingable(ONetworkObjectHandle, bool, int, OSignal) { return false; }
retcode IOperatorImpl::execComputer_fwSetFirewallOn(ONetworkObjectHandle, bool, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execComputer_Service_Action(ONetworkObjectHandle, const char16_t*, int, bool, std::uint32_t,
                                                   OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_Service_SetInfo(ONetworkObjectHandle, OMacService, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execComputer_Service_setStartUpType(ONetworkObjectHandle, const char16_t*, std::int32_t,
                                                           OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_Service_setLogonAsSys(ONetworkObjectHandle, const char16_t*, int, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_Service_setLogonAs(ONetworkObjectHandle, const char16_t*, const char16_t*,
                                                       const char16_t*, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_Service_Uninstall(ONetworkObjectHandle, const char16_t*, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_wusSetSettings(ONetworkObjectHandle, int, int, int, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execComputer_wusDownloadAllUpt(ONetworkObjectHandle, int, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execComputer_wusInstallAllUpt(ONetworkObjectHandle, int, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execComputer_wusDownloadUpt(ONetworkObjectHandle, const char16_t*, std::int32_t,
                                                   OperationResultCode*, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_wusDownloadUpts(ONetworkObjectHandle, OStringList, OperationResultCode*, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_wusInstallUpt(ONetworkObjectHandle, const char16_t*, std::int32_t,
                                                  OperationResultCode*, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_wusInstallUpts(ONetworkObjectHandle, OStringList, OperationResultCode*, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_wusStartWUSsvc(ONetworkObjectHandle, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execComputer_fileReceiveFile(ONetworkObjectHandle, const char16_t*, const char16_t*, int,
                                                    const char16_t*, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_PowerAction(ONetworkObjectHandle, OPowerActionSettings, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_CancelPowerActionSched(ONetworkObjectHandle, OSignal) { return NotBuilt(); }
retcode IOperatorImpl::execComputer_PnPDisableDevice(ONetworkObjectHandle, OMacPnPDevice, BOOL, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_PnPScanHardwareChange(ONetworkObjectHandle, BOOL, const char16_t*, const char16_t*,
                                                          OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_PnPRemoveDevice(ONetworkObjectHandle, const char16_t*, std::int32_t*, OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_PnPRollbackDeviceDriver(ONetworkObjectHandle, const char16_t*, std::int32_t*,
                                                            OSignal) {
  return NotBuilt();
}
retcode IOperatorImpl::execComputer_PnPUpdateDriverPnpDevice(ONetworkObjectHandle, const char16_t*, const char16_t*,
                                                             BOOL, BOOL, std::int32_t*, OSignal) {
  return NotBuilt();
}

// --- the service in the process ------------------------------------------------------------------------

LibraryStartup::Step OperatorServiceStep() {
  return {"Operator service",
          [] { RegisterServiceFactory(ServiceKind::Operator, []() -> CProxyService* { return CreateOperatorService(); }); },
          [] { RegisterServiceFactory(ServiceKind::Operator, nullptr); }};
}

}  // namespace Services::KCoS::Operator

namespace Services::KCoS {

Operator::IOperatorImpl* CreateOperatorService() { return new (std::nothrow) Operator::IOperatorImpl(); }

Operator::IOperator* GetOperatorService() {
  return static_cast<Operator::IOperatorImpl*>(GetSessionService(ServiceKind::Operator));
}

}  // namespace Services::KCoS
