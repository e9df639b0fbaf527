// Windows services and drivers of a computer: the two lists (cached and stored apart), one service's
// configuration, and the actions on a service.
#include "services/operator/inventorytypes.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

namespace {


bool Drivers(const ODataObject& params) { return params.GetInt32("_dv") != 0; }
std::int32_t ServicesTypeOf(const ODataObject& params) { return Drivers(params) ? kDriversType : kServicesType; }

HRESULT ServicesLive(CKesComputer& computer, const ODataObject& params, QueryOutput& output) {
  return Drivers(params) ? computer.get_Devices(output.list) : computer.get_Services(output.list);
}

retcode ServicesStore(QueryContext& context) {
  return StoreInventory(context, ServicesTypeOf(context.params), context.output.list);
}

retcode ServicesRead(QueryContext& context) {
  ODataObjectList rows;
  std::int64_t lastUpdate = 0;
  const retcode rc = ReadInventory(context, ServicesTypeOf(context.params), rows, &lastUpdate);
  if (!rc.IsSuccess()) return rc;
  context.reply.SetList("info", rows);
  context.result.SetLastUpdate(static_cast<std::uint64_t>(lastUpdate));
  return rc;
}

HRESULT ServiceInfoExec(CKesComputer& computer, const ODataObject& params, ODataObject& reply) {
  return computer.get_Service(ReadText(params, "_sn").GetWString().c_str(), OMacService(reply));
}

constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG

std::u16string NameOf(const ODataObject& params) { return ReadText(params, "_sn").GetWString(); }

// Codes 1 to 5: start, restart, stop, pause, resume. Any other code does nothing, and says so instead of
// answering success.
HRESULT ServiceActionExec(CKesComputer& computer, const ODataObject& params) {
  const std::u16string name = NameOf(params);
  const int wait = params.GetInt32("_wc") != 0 ? 1 : 0;
  const auto timeout = static_cast<unsigned long>(static_cast<std::uint32_t>(params.GetInt32("_to")));
  switch (params.GetInt32("_sa")) {
    case 1:
      return computer.exec_Service_Start(name.c_str(), wait, timeout);
    case 2:
      return computer.exec_Service_ReStart(name.c_str(), timeout);
    case 3:
      return computer.exec_Service_Stop(name.c_str(), wait, timeout);
    case 4:
      return computer.exec_Service_Pause(name.c_str(), wait, timeout);
    case 5:
      return computer.exec_Service_Resume(name.c_str(), wait, timeout);
    default:
      return kInvalidArgument;
  }
}

HRESULT ServiceSetInfoExec(CKesComputer& computer, const ODataObject& params) {
  return computer.exec_Service_SetInfo(OMacService(params.GetObject("_sv")));
}

HRESULT StartUpTypeExec(CKesComputer& computer, const ODataObject& params) {
  return computer.exec_Service_setStartUpType(NameOf(params).c_str(), params.GetInt32("_st"));
}

HRESULT LogonAsSysExec(CKesComputer& computer, const ODataObject& params) {
  return computer.exec_Service_setLogonAsSys(NameOf(params).c_str(), params.GetInt32("_id") != 0 ? 1 : 0);
}

HRESULT LogonAsExec(CKesComputer& computer, const ODataObject& params) {
  const std::u16string account = ReadText(params, "_an").GetWString();
  const std::u16string password = ReadText(params, "_ap").GetWString();
  return computer.exec_Service_setLogonAs(NameOf(params).c_str(), account.c_str(), password.c_str());
}

HRESULT UninstallExec(CKesComputer& computer, const ODataObject& params) {
  return computer.exec_Service_Uninstall(NameOf(params).c_str());
}

}  // namespace

const ActionShape kServiceActionAction{.exec = ServiceActionExec};
const ActionShape kServiceSetInfoAction{.exec = ServiceSetInfoExec};
const ActionShape kServiceStartUpTypeAction{.exec = StartUpTypeExec};
const ActionShape kServiceLogonAsSysAction{.exec = LogonAsSysExec};
const ActionShape kServiceLogonAsAction{.exec = LogonAsExec};
const ActionShape kServiceUninstallAction{.exec = UninstallExec};

const QueryShape kServicesQuery{
    .cacheKind = kServicesType,
    .list = true,
    .inventoryType = kServicesType,
    .live = ServicesLive,
    .store = ServicesStore,
    .read = ServicesRead,
    .kindFlag = "_dv",
    .flaggedKind = kDriversType,
};

const ActionShape kServiceInfoAction{.execReply = ServiceInfoExec};

OQryResult IOperatorImpl::getComputer_Services(ONetworkObjectHandle handle, bool drivers, ODataObjectList services,
                                               OSignal abort) {
  return QueryClient("getComputer_Services", handle, QueryOutput::List(services),
                     [drivers](ODataObject& params) { params.SetBool("_dv", drivers); }, abort);
}

// The posted record, or nothing, replaces the caller's whatever the result.
retcode IOperatorImpl::getComputer_ServiceInfo(ONetworkObjectHandle handle, const char16_t* serviceName,
                                               OMacService service, OSignal abort) {
  ODataObject posted;
  const retcode rc = ActionClient("getComputer_ServiceInfo", handle,
                                  [serviceName](ODataObject& params) { WriteText(params, "_sn", serviceName); },
                                  abort, posted);
  service.CopyFrom(posted);
  return rc;
}

retcode IOperatorImpl::execComputer_Service_Action(ONetworkObjectHandle handle, const char16_t* serviceName,
                                                   int action, bool wait, std::uint32_t timeoutMs, OSignal abort) {
  return ActionClient("execComputer_Service_Action", handle,
                      [&](ODataObject& params) {
                        WriteText(params, "_sn", serviceName);
                        params.SetInt32("_sa", action);
                        params.SetBool("_wc", wait);
                        params.AddULong("_to", timeoutMs);
                      },
                      abort);
}

retcode IOperatorImpl::execComputer_Service_SetInfo(ONetworkObjectHandle handle, OMacService service, OSignal abort) {
  return ActionClient("execComputer_Service_SetInfo", handle,
                      [&service](ODataObject& params) { params.SetObject("_sv", service); }, abort);
}

retcode IOperatorImpl::execComputer_Service_setStartUpType(ONetworkObjectHandle handle, const char16_t* serviceName,
                                                           std::int32_t startType, OSignal abort) {
  return ActionClient("execComputer_Service_setStartUpType", handle,
                      [&](ODataObject& params) {
                        WriteText(params, "_sn", serviceName);
                        params.SetInt32("_st", startType);
                      },
                      abort);
}

retcode IOperatorImpl::execComputer_Service_setLogonAsSys(ONetworkObjectHandle handle, const char16_t* serviceName,
                                                          int interactive, OSignal abort) {
  return ActionClient("execComputer_Service_setLogonAsSys", handle,
                      [&](ODataObject& params) {
                        WriteText(params, "_sn", serviceName);
                        params.SetInt32("_id", interactive);
                      },
                      abort);
}

retcode IOperatorImpl::execComputer_Service_setLogonAs(ONetworkObjectHandle handle, const char16_t* serviceName,
                                                       const char16_t* account, const char16_t* password,
                                                       OSignal abort) {
  return ActionClient("execComputer_Service_setLogonAs", handle,
                      [&](ODataObject& params) {
                        WriteText(params, "_sn", serviceName);
                        WriteText(params, "_an", account);
                        WriteText(params, "_ap", password);
                      },
                      abort);
}

retcode IOperatorImpl::execComputer_Service_Uninstall(ONetworkObjectHandle handle, const char16_t* serviceName,
                                                      OSignal abort) {
  return ActionClient("execComputer_Service_Uninstall", handle,
                      [&](ODataObject& params) { WriteText(params, "_sn", serviceName); }, abort);
}

}  // namespace Services::KCoS::Operator
