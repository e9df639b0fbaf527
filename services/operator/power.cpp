// Actions on a computer as a whole: run a power action described by a settings record (code 5 copies the
// record back to the caller) and cancel a scheduled one, switch the firewall, and receive a file, which
// the caller's abort stops through the request's own cancel signal.
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;

namespace {

constexpr std::int32_t kCopyBackAction = 5;

// KesBase may write into the settings: they go back as the reply.
HRESULT PowerActionExec(CKesComputer& computer, const ODataObject& params, ODataObject& reply) {
  reply = params.GetObject("_po");
  return computer.exec_ComputerShutdownAction(OPowerActionSettings(reply));
}

HRESULT CancelPowerActionExec(CKesComputer& computer, const ODataObject&) {
  return computer.exec_CancelShutdownActionScheduled();
}

HRESULT FirewallExec(CKesComputer& computer, const ODataObject& params) {
  return computer.exec_fwSetFirewallOn(params.GetInt32("_to") != 0 ? 1 : 0);
}

}  // namespace

const ActionShape kFirewallAction{.exec = FirewallExec};

void FileReceiveHalf(IOperatorImpl& service, CoreObjects::OSrvRequest request, const DispatchRow&) {
  const ODataObject params = request.GetParameters();
  const ONetworkObjectHandle handle(params.GetObject("_oh"));
  CKesObjectState* state = service.Objects().AcquireComputerState(handle);
  if (!state) {
    request.SetResult(HResult(kUnbindable), false);
    return;
  }
  const std::u16string remote = ReadText(params, "_rp").GetWString();
  const std::u16string local = ReadText(params, "_rl").GetWString();
  const std::u16string user = ReadText(params, "_uid").GetWString();
  const HRESULT hr = state->Computer()->exec_fileReceiveFile(remote.c_str(), local.c_str(),
                                                             params.GetInt32("_oe") != 0 ? 1 : 0, NullWhenEmpty(user),
                                                             request.GetCancelSignal());
  service.Objects().ReleaseObjectState(state);
  request.SetResult(HResult(hr), false);
}

const ActionShape kPowerActionAction{.execReply = PowerActionExec};
const ActionShape kCancelPowerActionAction{.exec = CancelPowerActionExec};

retcode IOperatorImpl::execComputer_PowerAction(ONetworkObjectHandle handle, OPowerActionSettings settings,
                                                OSignal abort) {
  ODataObject posted;
  const retcode rc = ActionClient("execComputer_PowerAction", handle,
                                  [&settings](ODataObject& params) { params.SetObject("_po", settings); }, abort,
                                  posted);
  if (settings.GetInt32("ActType") == kCopyBackAction) settings.CopyFrom(posted);
  return rc;
}

retcode IOperatorImpl::execComputer_CancelPowerActionSched(ONetworkObjectHandle handle, OSignal abort) {
  return ActionClient("execComputer_CancelPowerActionSched", handle, {}, abort);
}

retcode IOperatorImpl::execComputer_fwSetFirewallOn(ONetworkObjectHandle handle, bool on, OSignal abort) {
  return ActionClient("execComputer_fwSetFirewallOn", handle, [on](ODataObject& params) { params.SetBool("_to", on); },
                      abort);
}

retcode IOperatorImpl::execComputer_fileReceiveFile(ONetworkObjectHandle handle, const char16_t* remotePath,
                                                    const char16_t* localPath, int overwrite, const char16_t* userId,
                                                    OSignal abort) {
  return ActionClient("execComputer_fileReceiveFile", handle,
                      [&](ODataObject& params) {
                        WriteText(params, "_rp", remotePath);
                        WriteText(params, "_rl", localPath);
                        params.SetInt32("_oe", overwrite);
                        WriteText(params, "_uid", userId);
                      },
                      abort);
}

}  // namespace Services::KCoS::Operator
