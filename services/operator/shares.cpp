// Shares, share connections, network sessions and open files of a computer, and its Windows session
// state. Only the shares are kept in the inventory; the others are live-only lists.
#include "services/operator/inventorytypes.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

namespace {

constexpr std::int32_t kShareConnectionsKind = 259;
constexpr std::int32_t kOpenedSessionsKind = 260;
constexpr std::int32_t kOpenedFilesKind = 261;

HRESULT SharesLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_Shares(output.list);
}

// No share name asks for the connections of every share.
HRESULT ShareConnectionsLive(CKesComputer& computer, const ODataObject& params, QueryOutput& output) {
  const std::u16string share = ReadText(params, "_sn").GetWString();
  return computer.get_ShareConnections(output.list, NullWhenEmpty(share));
}

HRESULT OpenedSessionsLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_OSessions(output.list);
}

// Every open file: no path or user filter.
HRESULT OpenedFilesLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_OFiles(output.list, nullptr, nullptr);
}

HRESULT WinSessionStateExec(CKesComputer& computer, const ODataObject&, ODataObject& reply) {
  return computer.get_WinSessionState(OWinSessionState(reply));
}

}  // namespace

const QueryShape kSharesQuery{.cacheKind = kSharesType, .list = true, .inventoryType = kSharesType, .live = SharesLive};

const QueryShape kShareConnectionsQuery{
    .cacheKind = kShareConnectionsKind,
    .subKey = SubKeyRule::Text,
    .subKeyArg = "_sn",
    .list = true,
    .live = ShareConnectionsLive,
};

const QueryShape kOpenedSessionsQuery{.cacheKind = kOpenedSessionsKind, .list = true, .live = OpenedSessionsLive};

const QueryShape kOpenedFilesQuery{.cacheKind = kOpenedFilesKind, .list = true, .live = OpenedFilesLive};

const ActionShape kWinSessionStateAction{.execReply = WinSessionStateExec};

OQryResult IOperatorImpl::getComputer_Shares(ONetworkObjectHandle handle, ODataObjectList shares, OSignal abort) {
  return QueryClient("getComputer_Shares", handle, QueryOutput::List(shares), {}, abort);
}

OQryResult IOperatorImpl::getComputer_ShareConnections(ONetworkObjectHandle handle, ODataObjectList connections,
                                                       const char16_t* shareName, OSignal abort) {
  return QueryClient("getComputer_ShareConnections", handle, QueryOutput::List(connections),
                     [shareName](ODataObject& params) { WriteText(params, "_sn", shareName); }, abort);
}

OQryResult IOperatorImpl::getComputer_OpenedSessions(ONetworkObjectHandle handle, ODataObjectList sessions,
                                                     OSignal abort) {
  return QueryClient("getComputer_OpenedSessions", handle, QueryOutput::List(sessions), {}, abort);
}

OQryResult IOperatorImpl::getComputer_OpenedFiles(ONetworkObjectHandle handle, ODataObjectList files, OSignal abort) {
  return QueryClient("getComputer_OpenedFiles", handle, QueryOutput::List(files), {}, abort);
}

// The posted record, or nothing, replaces the caller's whatever the result.
retcode IOperatorImpl::getComputer_WinSessionState(ONetworkObjectHandle handle, OWinSessionState state,
                                                   OSignal abort) {
  ODataObject posted;
  const retcode rc = ActionClient("getComputer_WinSessionState", handle, {}, abort, posted);
  state.CopyFrom(posted);
  return rc;
}

}  // namespace Services::KCoS::Operator
