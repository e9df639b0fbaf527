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
  CProxyService* sub = id == kActiveDirectoryServiceId ? new (std::nothrow) IActiveDirectoryImpl() : nullptr;
  if (sub) sub->CreateRemoteInterface(this);
  return sub;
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
  if (hooks_.requestTap) hooks_.requestTap(name, request.GetParameters());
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

  const COperatorCache::Fill fill(cache_, handle);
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
    cache_.StoreList(subKey, handle, kind, result, output.list, &fill);
  else
    cache_.Store(subKey, handle, kind, result, output.record, &fill);
  return result;
}

retcode IOperatorImpl::ActionClient(const char* name, const ONetworkObjectHandle& handle,
                                    const std::function<void(ODataObject&)>& keys, OSignal abort) {
  ODataObject posted;
  return ActionClient(name, handle, keys, abort, posted);
}

retcode IOperatorImpl::ActionClient(const char* name, const ONetworkObjectHandle& handle,
                                    const std::function<void(ODataObject&)>& keys, OSignal abort,
                                    ODataObject& posted) {
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  params.SetObject("_oh", handle);
  if (keys) keys(params);
  Call(name, request, false, abort);
  posted = request.PopData();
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
