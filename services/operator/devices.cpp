// Plug-and-Play device actions; removing a device, rolling its driver back and updating it hand back
// whether the computer needs a restart ("reboot").
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;

namespace {

std::u16string Text(const ODataObject& params, const char* key) { return ReadText(params, key).GetWString(); }
int Flag(const ODataObject& params, const char* key) { return params.GetInt32(key) != 0 ? 1 : 0; }

HRESULT ReportReboot(ODataObject& reply, int reboot, HRESULT hr) {
  reply.SetInt32("reboot", reboot);
  return hr;
}

HRESULT DisableExec(CKesComputer& computer, const ODataObject& params) {
  return computer.exec_dmDisableDevice(Text(params, "_did").c_str(), Flag(params, "_dis"));
}

// Only the scan turns empty identifiers into none.
HRESULT ScanExec(CKesComputer& computer, const ODataObject& params) {
  const std::u16string device = Text(params, "_did"), child = Text(params, "_cid");
  return computer.exec_dmScanHardwareChange(Flag(params, "_nui"), NullWhenEmpty(device), NullWhenEmpty(child));
}

HRESULT RemoveExec(CKesComputer& computer, const ODataObject& params, ODataObject& reply) {
  int reboot = 0;
  const HRESULT hr = computer.exec_dmRemoveDevice(Text(params, "_did").c_str(), &reboot);
  return ReportReboot(reply, reboot, hr);
}

HRESULT RollbackExec(CKesComputer& computer, const ODataObject& params, ODataObject& reply) {
  int reboot = 0;
  const HRESULT hr = computer.exec_dmRollbackDeviceDriver(Text(params, "_did").c_str(), &reboot);
  return ReportReboot(reply, reboot, hr);
}

HRESULT UpdateDriverExec(CKesComputer& computer, const ODataObject& params, ODataObject& reply) {
  int reboot = 0;
  const HRESULT hr = computer.exec_dmUpdateDriverPnpDevice(Text(params, "_did").c_str(), Text(params, "_fip").c_str(),
                                                           Flag(params, "_fup"), Flag(params, "_roi"), &reboot);
  return ReportReboot(reply, reboot, hr);
}

void NoReboot(ODataObject& reply) { reply.SetInt32("reboot", 0); }

// A reply without "reboot" (the request was cancelled) leaves the caller's value.
retcode RebootAction(IOperatorImpl& service, const char* name, const ONetworkObjectHandle& handle,
                     const std::function<void(ODataObject&)>& keys, std::int32_t* reboot, OSignal abort) {
  ODataObject posted;
  const retcode rc = service.ActionClient(name, handle, keys, abort, posted);
  if (reboot && posted.CountProperty("reboot") > 0) *reboot = posted.GetInt32("reboot");
  return rc;
}

}  // namespace

const ActionShape kPnPDisableAction{.exec = DisableExec};
const ActionShape kPnPScanAction{.exec = ScanExec};
const ActionShape kPnPRemoveAction{.execReply = RemoveExec, .unboundReply = NoReboot};
const ActionShape kPnPRollbackAction{.execReply = RollbackExec, .unboundReply = NoReboot};
const ActionShape kPnPUpdateDriverAction{.execReply = UpdateDriverExec, .unboundReply = NoReboot};

retcode IOperatorImpl::execComputer_PnPDisableDevice(ONetworkObjectHandle handle, OMacPnPDevice device, BOOL disable,
                                                     OSignal abort) {
  return ActionClient("execComputer_PnPDisableDevice", handle,
                      [&](ODataObject& params) {
                        params.SetOString("_did", device.GetDevID());
                        WriteFlagByte(params, "_dis", disable);
                      },
                      abort);
}

retcode IOperatorImpl::execComputer_PnPScanHardwareChange(ONetworkObjectHandle handle, BOOL noUI,
                                                          const char16_t* deviceId, const char16_t* childId,
                                                          OSignal abort) {
  return ActionClient("execComputer_PnPScanHardwareChange", handle,
                      [&](ODataObject& params) {
                        WriteFlagByte(params, "_nui", noUI);
                        WriteText(params, "_did", deviceId);
                        WriteText(params, "_cid", childId);
                      },
                      abort);
}

retcode IOperatorImpl::execComputer_PnPRemoveDevice(ONetworkObjectHandle handle, const char16_t* deviceId,
                                                    std::int32_t* reboot, OSignal abort) {
  return RebootAction(*this, "execComputer_PnPRemoveDevice", handle,
                      [deviceId](ODataObject& params) { WriteText(params, "_did", deviceId); }, reboot, abort);
}

retcode IOperatorImpl::execComputer_PnPRollbackDeviceDriver(ONetworkObjectHandle handle, const char16_t* deviceId,
                                                            std::int32_t* reboot, OSignal abort) {
  return RebootAction(*this, "execComputer_PnPRollbackDeviceDriver", handle,
                      [deviceId](ODataObject& params) { WriteText(params, "_did", deviceId); }, reboot, abort);
}

retcode IOperatorImpl::execComputer_PnPUpdateDriverPnpDevice(ONetworkObjectHandle handle, const char16_t* deviceId,
                                                             const char16_t* infPath, BOOL force, BOOL rollbackOnFail,
                                                             std::int32_t* reboot, OSignal abort) {
  return RebootAction(*this, "execComputer_PnPUpdateDriverPnpDevice", handle,
                      [&](ODataObject& params) {
                        WriteText(params, "_did", deviceId);
                        WriteText(params, "_fip", infPath);
                        WriteFlagByte(params, "_fup", force);
                        WriteFlagByte(params, "_roi", rollbackOnFail);
                      },
                      reboot, abort);
}

}  // namespace Services::KCoS::Operator
