// Logon and account operations: the computer account (live only), the automatic-logon settings and their
// change (which leaves the result cache alone), and the programs started at logon.
#include "services/operator/inventorytypes.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

namespace {

constexpr std::int32_t kAccountInfoKind = 257;

HRESULT AccountInfoLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_ActInfo(OMacAccountInfo(output.record));
}

HRESULT AutoLoginInfoLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_autoLoginInfo(OWAutoLoginInfo(output.record));
}

HRESULT StartupProgramsLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_StartupPrograms(output.list);
}

HRESULT SetAutoLoginExec(CKesComputer& computer, const ODataObject& params) {
  return computer.exec_autoLoginConfig(OWAutoLoginInfo(params.GetObject("_info")));
}

}  // namespace

const ActionShape kSetAutoLoginAction{.exec = SetAutoLoginExec};

const QueryShape kStartupProgramsQuery{
    .cacheKind = kStartupProgramsType,
    .list = true,
    .inventoryType = kStartupProgramsType,
    .live = StartupProgramsLive,
};

const QueryShape kAccountInfoQuery{.cacheKind = kAccountInfoKind, .live = AccountInfoLive};

const QueryShape kAutoLoginInfoQuery{
    .cacheKind = kAutoLoginType,
    .inventoryType = kAutoLoginType,
    .live = AutoLoginInfoLive,
};

OQryResult IOperatorImpl::getComputer_AccountInfo(ONetworkObjectHandle handle, OMacAccountInfo info, OSignal abort) {
  return QueryClient("getComputer_AccountInfo", handle, QueryOutput::Record(info), {}, abort);
}

OQryResult IOperatorImpl::getComputer_AutoLoginInfo(ONetworkObjectHandle handle, OWAutoLoginInfo info,
                                                    OSignal abort) {
  return QueryClient("getComputer_AutoLoginInfo", handle, QueryOutput::Record(info), {}, abort);
}

retcode IOperatorImpl::execComputer_SetAutoLoginInfo(ONetworkObjectHandle handle, OWAutoLoginInfo info,
                                                     OSignal abort) {
  return ActionClient("execComputer_SetAutoLoginInfo", handle,
                      [&info](ODataObject& params) { params.SetObject("_info", info); }, abort);
}

OQryResult IOperatorImpl::getComputer_WinStartupPrograms(ONetworkObjectHandle handle, ODataObjectList programs,
                                                         OSignal abort) {
  return QueryClient("getComputer_WinStartupPrograms", handle, QueryOutput::List(programs), {}, abort);
}

}  // namespace Services::KCoS::Operator
