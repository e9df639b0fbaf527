// Reachability and agents: the ping status with address and time, the friendly network name, the
// reachability action that answers 1232, installing and removing the agents, and the agent information.
#include "outside/kesbase/widetext.h"
#include "records/replies.h"
#include "services/operator/inventorytypes.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::OSrvRequest;

namespace {

constexpr HRESULT kNotReachable = 1232;  // ERROR_NETWORK_UNREACHABLE

HRESULT AgentsInfoLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_AgentsInfo(OKesAgentInfo(output.record), 1);
}

ODataObject AsAgentInfo(ODataObject bag) { return OKesAgentInfo(std::move(bag)); }

HRESULT IsPingableExec(CKesComputer& computer, const ODataObject& params) {
  const int fresh = params.GetInt32("_nc") != 0 ? 1 : 0;
  return computer.IsPingable(fresh, params.GetInt32("_to"), NetworkCom::ONetAddress(), nullptr) != 0 ? 0
                                                                                                      : kNotReachable;
}

// A failed removal before a reinstall is not reported: only the install decides.
HRESULT AgentsInstallExec(CKesComputer& computer, const ODataObject& params) {
  if (params.GetInt32("_fr") != 0) computer.exec_UnInstallKesAgents(1, 0);
  return computer.exec_InstallKesAgents(1);
}

HRESULT AgentsRemoveExec(CKesComputer& computer, const ODataObject&) { return computer.exec_UnInstallKesAgents(1, 0); }

}  // namespace

const ActionShape kAgentsInstallAction{.exec = AgentsInstallExec};
const ActionShape kAgentsRemoveAction{.exec = AgentsRemoveExec};

const QueryShape kAgentsInfoQuery{
    .cacheKind = kAgentsType,
    .inventoryType = kAgentsType,
    .asRecord = AsAgentInfo,
    .live = AgentsInfoLive,
};

const ActionShape kIsPingableAction{.exec = IsPingableExec};

// --- server halves ---------------------------------------------------------------------------------------

// No result is set: the posted answer is all there is, and any failure reads as not reachable.
void PingStatusHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow&) {
  const ONetworkObjectHandle handle(request.GetParameters().GetObject("_oh"));
  NetworkCom::ONetAddress address;
  long timeMs = 0;
  int reachable = 0;
  if (handle.GetType() == ONetworkObjectHandle::kComputer) {
    if (CKesObjectState* state = service.Objects().AcquireComputerState(handle)) {
      reachable = state->Computer()->IsPingable(1, -1, address, &timeMs);
      service.Objects().ReleaseObjectState(state);
    }
  }
  ODataObject answer;
  answer.SetInt32("ping", reachable != 0 ? 1 : 0);
  answer.SetStringW("_ip", address.GetResolvedAddress(0));
  answer.SetInt32("time", static_cast<std::int32_t>(timeMs));
  request.PostData(answer, false);
}

void FriendlyNameHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow&) {
  const ODataObject params = request.GetParameters();
  const ONetworkObjectHandle handle(params.GetObject("_oh"));
  QString name;
  if (handle.GetType() == ONetworkObjectHandle::kComputer) {
    if (CKesObjectState* state = service.Objects().AcquireComputerState(handle)) {
      name = state->Computer()->get_NetworkFriendlyName(params.GetInt32("_ca") != 0 ? 1 : 0);
      service.Objects().ReleaseObjectState(state);
    }
  }
  request.PostData(OValueReply(CoreObjects::OString(kesbase::ToWide(name))), false);
}

// --- client halves ---------------------------------------------------------------------------------------

bool IOperatorImpl::getComputer_PingStatus(ONetworkObjectHandle handle, OString address, std::int32_t* timeMs,
                                           OSignal abort) {
  if (timeMs) *timeMs = 0;
  address.SetString(u"");
  if (!handle.HasBindString()) return false;
  OSrvRequest request;
  request.GetParameters().SetObject("_oh", handle);
  Call("getComputer_PingStatus", request, false, abort);
  const ODataObject answer = request.PopData();
  address.SetString(ReadText(answer, "_ip").GetWString().c_str());
  if (timeMs) *timeMs = answer.GetInt32("time");
  return answer.GetInt32("ping") != 0;
}

OString IOperatorImpl::get_NetworkFriendlyName(ONetworkObjectHandle handle, bool fullyQualified, OSignal abort) {
  if (!handle.HasBindString()) return OString(u"");
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  params.SetObject("_oh", handle);
  params.SetBool("_ca", fullyQualified);
  Call("get_NetworkFriendlyName", request, false, abort);
  if (!request.GetResult().IsSuccess()) return OString(u"");
  return OString(OValueReply(request.PopData()).GetValue().GetWString());
}

retcode IOperatorImpl::agentsInstallUpdate(ONetworkObjectHandle handle, bool reinstall, OSignal abort) {
  return ActionClient("agentsInstallUpdate", handle, [reinstall](ODataObject& params) { params.SetBool("_fr", reinstall); },
                      abort);
}

retcode IOperatorImpl::agentsRemove(ONetworkObjectHandle handle, OSignal abort) {
  return ActionClient("agentsRemove", handle, {}, abort);
}

OQryResult IOperatorImpl::getComputer_AgentsInfo(ONetworkObjectHandle handle, OKesAgentInfo info, OSignal abort) {
  return QueryClient("getComputer_AgentsInfo", handle, QueryOutput::Record(info), {}, abort);
}

bool IOperatorImpl::execComputer_IsPingable(ONetworkObjectHandle handle, bool fresh, int timeoutMs, OSignal abort) {
  return ActionClient("execComputer_IsPingable", handle,
                      [&](ODataObject& params) {
                        params.SetBool("_nc", fresh);
                        params.SetInt32("_to", timeoutMs);
                      },
                      abort)
      .IsSuccess();
}

}  // namespace Services::KCoS::Operator
