// The Intel vPro operations: host queries that name a computer by a text and call KesBase's static vPro
// functions, the power actions on a handle's computer, and the clearing of KesBase's stale vPro objects.
#include <QStringList>

#include "outside/kesbase/widetext.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::OSrvRequest;

namespace {

std::u16string HostOf(const OSrvRequest& request) { return ReadText(request.GetParameters(), "_oh").GetWString(); }

// Posts "val" ahead of the result, so that only the result raises the done signal.
void PostValue(OSrvRequest& request, const ODataObject& value, const retcode& rc) {
  request.PostData(value, true);
  request.SetResult(rc, false);
}

ODataObject TextValue(const QString& text) {
  ODataObject value;
  value.SetOString("val", CoreObjects::OString(kesbase::ToWide(text)));
  return value;
}

using PowerCall = retcode (*)(CKesComputer& computer, const std::u16string& image);

struct PowerRow {
  const char* name;
  PowerCall call;
};

const PowerRow kPowerRows[] = {
    {"execIVP_PowerOn", [](CKesComputer& c, const std::u16string&) { return c.exec_IVPro_PowerOn(); }},
    {"execIVP_PowerOff", [](CKesComputer& c, const std::u16string&) { return c.exec_IVPro_PowerOff(); }},
    {"execIVP_PowerRestart", [](CKesComputer& c, const std::u16string&) { return c.exec_IVPro_PowerRestart(); }},
    {"execIVP_PowerRestartToBIOS",
     [](CKesComputer& c, const std::u16string&) { return c.exec_IVPro_PowerRestartToBIOS(); }},
    {"execIVP_PowerRestartToImage",
     [](CKesComputer& c, const std::u16string& image) { return c.exec_IVPro_PowerRestartToImage(image.c_str()); }},
    {"execIVP_PowerMountImage",
     [](CKesComputer& c, const std::u16string& image) { return c.exec_IVPro_PowerMountImage(image.c_str()); }},
    {"execIVP_PowerUnMountImage", [](CKesComputer& c, const std::u16string&) { return c.exec_IVPro_PowerUnMountImage(); }},
};

PowerCall PowerCallOf(const char* name) {
  for (const PowerRow& row : kPowerRows)
    if (std::string_view(row.name) == name) return row.call;
  return nullptr;
}

}  // namespace

// --- server halves ---------------------------------------------------------------------------------------

// The request completes once KesBase is done, so the caller's wait ends then (or at its 500 ms timer).
void VProClearCacheHalf(IOperatorImpl&, OSrvRequest request, const DispatchRow&) {
  IntelVPro::CIntelVProServices::clearCacheStaleObjects();
  request.SetResult(HResult(0), false);
}

void VProAMTReadyHalf(IOperatorImpl&, OSrvRequest request, const DispatchRow&) {
  const std::u16string host = HostOf(request);
  int tls = 0;
  const int ready = CKesComputer::get_IVPro_IsAMTReadyIP(host.c_str(), &tls, 0);
  ODataObject answer;
  answer.SetInt32("amtReady", ready != 0 ? 1 : 0);
  answer.SetInt32("amtTLS", tls != 0 ? 1 : 0);
  request.PostData(answer, false);
}

void VProPortalURLHalf(IOperatorImpl&, OSrvRequest request, const DispatchRow&) {
  PostValue(request, TextValue(CKesComputer::get_IVPro_WebPortalURL(HostOf(request).c_str())), HResult(0));
}

void VProPowerStateHalf(IOperatorImpl&, OSrvRequest request, const DispatchRow&) {
  IntelVPro::PowerState state = IntelVPro::PowerState_Unknown;
  const retcode rc = CKesComputer::get_IVPro_PowerState(HostOf(request).c_str(), state);
  ODataObject value;
  value.SetInt32("val", static_cast<std::int32_t>(state));
  PostValue(request, value, rc);
}

void VProMountedImageHalf(IOperatorImpl&, OSrvRequest request, const DispatchRow&) {
  PostValue(request, TextValue(CKesComputer::get_IVPro_IsPowerMountedImage(HostOf(request).c_str())), HResult(0));
}

// KesBase's own result is not the answer: the list, however long, is.
void VProMountedHostsHalf(IOperatorImpl&, OSrvRequest request, const DispatchRow&) {
  QStringList hosts;
  CKesComputer::get_IVPro_PowerImageMountedHosts(hosts);
  CoreObjects::OStringList list;
  for (const QString& host : hosts) list.Add(CoreObjects::OString(kesbase::ToWide(host)));
  ODataObject value;
  value.SetList("val", list);
  PostValue(request, value, HResult(0));
}

// Only a computer handle reaches KesBase; anything else, bound or not, answers 87.
void VProPowerActionHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow& row) {
  retcode rc = HResult(kWrongObject);
  const ODataObject params = request.GetParameters();
  const ONetworkObjectHandle handle(params.GetObject("_oh"));
  const PowerCall call = PowerCallOf(row.name);
  if (call && handle.GetType() == ONetworkObjectHandle::kComputer) {
    if (CKesObjectState* state = service.Objects().AcquireComputerState(handle)) {
      rc = call(*state->Computer(), ReadText(params, "_img").GetWString());
      service.Objects().ReleaseObjectState(state);
    }
  }
  request.SetResult(rc, false);
}

// --- client halves ---------------------------------------------------------------------------------------

void IOperatorImpl::execIVP_clearCacheStaleObjects() {
  OSrvRequest request;
  Call("execIVP_clearCacheStaleObjects", request, false, CoreObjects::OSignalTimer(500));
}

bool IOperatorImpl::getIVP_IsAMTReady(const char16_t* host, bool* tls, OSignal abort) {
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  WriteText(params, "_oh", host);
  Call("getIVP_IsAMTReady", request, false, abort);
  const ODataObject answer = request.PopData();
  if (tls) *tls = answer.GetInt32("amtTLS") != 0;
  return answer.GetInt32("amtReady") != 0;
}

OString IOperatorImpl::getIVP_WebPortalURL(const char16_t* host, OSignal abort) {
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  WriteText(params, "_oh", host);
  Call("getIVP_WebPortalURL", request, false, abort);
  if (!request.GetResult().IsSuccess()) return OString(u"");
  return OString(ReadText(request.PopData(), "val").GetWString());
}

retcode IOperatorImpl::getIVP_PowerState(const char16_t* host, IntelVPro::PowerState& state, OSignal abort) {
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  WriteText(params, "_oh", host);
  Call("getIVP_PowerState", request, false, abort);
  const retcode rc = request.GetResult();
  if (rc.IsSuccess()) state = static_cast<IntelVPro::PowerState>(request.PopData().GetInt32("val"));
  return rc;
}

retcode IOperatorImpl::getIVP_IsPowerMountedImageHost(const char16_t* host, OString image, OSignal abort) {
  image.SetString(u"");
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  WriteText(params, "_oh", host);
  Call("getIVP_IsPowerMountedImageHost", request, false, abort);
  const retcode rc = request.GetResult();
  if (rc.IsSuccess()) image.SetString(ReadText(request.PopData(), "val").GetWString().c_str());
  return rc;
}

retcode IOperatorImpl::getIVP_PowerImageMountedHosts(OStringList hosts, OSignal abort) {
  hosts.RemoveAll();
  OSrvRequest request;
  Call("getIVP_PowerImageMountedHosts", request, false, abort);
  const retcode rc = request.GetResult();
  if (rc.IsSuccess()) hosts.AppendList(request.PopData().GetList("val"));
  return rc;
}

retcode IOperatorImpl::execIVP_PowerOn(ONetworkObjectHandle handle, OSignal abort) {
  return ActionClient("execIVP_PowerOn", handle, {}, abort);
}
retcode IOperatorImpl::execIVP_PowerOff(ONetworkObjectHandle handle, OSignal abort) {
  return ActionClient("execIVP_PowerOff", handle, {}, abort);
}
retcode IOperatorImpl::execIVP_PowerRestart(ONetworkObjectHandle handle, OSignal abort) {
  return ActionClient("execIVP_PowerRestart", handle, {}, abort);
}
retcode IOperatorImpl::execIVP_PowerRestartToBIOS(ONetworkObjectHandle handle, OSignal abort) {
  return ActionClient("execIVP_PowerRestartToBIOS", handle, {}, abort);
}
retcode IOperatorImpl::execIVP_PowerRestartToImage(ONetworkObjectHandle handle, const char16_t* image, OSignal abort) {
  return ActionClient("execIVP_PowerRestartToImage", handle,
                      [image](ODataObject& params) { WriteText(params, "_img", image); }, abort);
}
retcode IOperatorImpl::execIVP_PowerMountImage(ONetworkObjectHandle handle, const char16_t* image, OSignal abort) {
  return ActionClient("execIVP_PowerMountImage", handle,
                      [image](ODataObject& params) { WriteText(params, "_img", image); }, abort);
}
retcode IOperatorImpl::execIVP_PowerUnMountImage(ONetworkObjectHandle handle, OSignal abort) {
  return ActionClient("execIVP_PowerUnMountImage", handle, {}, abort);
}

}  // namespace Services::KCoS::Operator
