// Windows Update: the settings and the history (kept in the inventory), the available updates (live
// only, cached by the caller's flag), and the actions; four of them hand back the operation's result code
// ("orc") beside their result, through the caller's pointer when it gave one.
#include "services/operator/inventorytypes.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

namespace {

constexpr std::int32_t kUpdatesKind = 258;

HRESULT SettingsLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_wusSettings(OMacWUS_Settings(output.record));
}
HRESULT UpdatesLive(CKesComputer& computer, const ODataObject& params, QueryOutput& output) {
  return computer.get_wusGetUpdates(output.list, params.GetInt32("_oo") != 0 ? 1 : 0);
}
HRESULT HistoryLive(CKesComputer& computer, const ODataObject& params, QueryOutput& output) {
  return computer.get_wusGetHistory(output.list, static_cast<std::uint32_t>(params.GetInt32("_mc")));
}

std::u16string UpdateIdOf(const ODataObject& params) { return ReadText(params, "_uid").GetWString(); }
CoreObjects::OStringList UpdateIdsOf(const ODataObject& params) {
  CoreObjects::OStringList ids;
  params.ReadList("_uids", ids);
  return ids;
}

// The result code goes back beside the action's own result.
HRESULT ReportCode(ODataObject& reply, std::int32_t code, HRESULT hr) {
  reply.SetInt32("orc", code);
  return hr;
}

HRESULT SetSettingsExec(CKesComputer& computer, const ODataObject& params) {
  return computer.exec_wusSetSettings(params.GetInt32("_sm"), params.GetInt32("_id"), params.GetInt32("_it"));
}
HRESULT DownloadAllExec(CKesComputer& computer, const ODataObject& params) {
  return computer.exec_wusDownloadAllUpt(params.GetInt32("_tp"));
}
HRESULT InstallAllExec(CKesComputer& computer, const ODataObject& params) {
  return computer.exec_wusInstallAllUpt(params.GetInt32("_tp"));
}
HRESULT DownloadOneExec(CKesComputer& computer, const ODataObject& params, ODataObject& reply) {
  std::int32_t code = orcNotStarted;
  const HRESULT hr = computer.exec_wusDownloadUpt(UpdateIdOf(params).c_str(), params.GetInt32("_rid"), &code);
  return ReportCode(reply, code, hr);
}
HRESULT DownloadListExec(CKesComputer& computer, const ODataObject& params, ODataObject& reply) {
  std::int32_t code = orcNotStarted;
  const HRESULT hr = computer.exec_wusDownloadUpt(UpdateIdsOf(params), &code);
  return ReportCode(reply, code, hr);
}
HRESULT InstallOneExec(CKesComputer& computer, const ODataObject& params, ODataObject& reply) {
  std::int32_t code = orcNotStarted;
  const HRESULT hr = computer.exec_wusInstallUpt(UpdateIdOf(params).c_str(), params.GetInt32("_rid"), &code);
  return ReportCode(reply, code, hr);
}
HRESULT InstallListExec(CKesComputer& computer, const ODataObject& params, ODataObject& reply) {
  std::int32_t code = orcNotStarted;
  const HRESULT hr = computer.exec_wusInstallUpt(UpdateIdsOf(params), &code);
  return ReportCode(reply, code, hr);
}
HRESULT StartServiceExec(CKesComputer& computer, const ODataObject&) { return computer.exec_wusStartWUSsvc(); }

}  // namespace

const ActionShape kWusSetSettingsAction{.exec = SetSettingsExec};
const ActionShape kWusDownloadAllAction{.exec = DownloadAllExec};
const ActionShape kWusInstallAllAction{.exec = InstallAllExec};
const ActionShape kWusDownloadOneAction{.execReply = DownloadOneExec};
const ActionShape kWusDownloadListAction{.execReply = DownloadListExec};
const ActionShape kWusInstallOneAction{.execReply = InstallOneExec};
const ActionShape kWusInstallListAction{.execReply = InstallListExec};
const ActionShape kWusStartServiceAction{.exec = StartServiceExec};

const QueryShape kWusSettingsQuery{.cacheKind = kSettingsType, .inventoryType = kSettingsType, .live = SettingsLive};

const QueryShape kWusUpdatesQuery{
    .cacheKind = kUpdatesKind,
    .subKey = SubKeyRule::Number,
    .subKeyArg = "_oo",
    .list = true,
    .live = UpdatesLive,
};

const QueryShape kWusHistoryQuery{
    .cacheKind = kHistoryType,
    .subKey = SubKeyRule::Number,
    .subKeyArg = "_mc",
    .list = true,
    .inventoryType = kHistoryType,
    .live = HistoryLive,
};

OQryResult IOperatorImpl::getComputer_wusSettings(ONetworkObjectHandle handle, OMacWUS_Settings settings,
                                                  OSignal abort) {
  return QueryClient("getComputer_wusSettings", handle, QueryOutput::Record(settings), {}, abort);
}

OQryResult IOperatorImpl::getComputer_wusGetUpdates(ONetworkObjectHandle handle, ODataObjectList updates, int option,
                                                    OSignal abort) {
  return QueryClient("getComputer_wusGetUpdates", handle, QueryOutput::List(updates),
                     [option](ODataObject& params) { params.SetInt32("_oo", option); }, abort);
}

OQryResult IOperatorImpl::getComputer_wusGetHistory(ONetworkObjectHandle handle, ODataObjectList history,
                                                    std::uint32_t maxCount, OSignal abort) {
  return QueryClient("getComputer_wusGetHistory", handle, QueryOutput::List(history),
                     [maxCount](ODataObject& params) { params.AddULong("_mc", maxCount); }, abort);
}

namespace {

// The caller's result code, when it gave somewhere to put it, is "orc" of the posted reply (0 without one).
retcode ResultCodeAction(IOperatorImpl& service, const char* name, const ONetworkObjectHandle& handle,
                         const std::function<void(ODataObject&)>& keys, OperationResultCode* result, OSignal abort) {
  ODataObject posted;
  const retcode rc = service.ActionClient(name, handle, keys, abort, posted);
  if (result) *result = static_cast<OperationResultCode>(posted.GetInt32("orc"));
  return rc;
}

std::function<void(ODataObject&)> OneUpdate(const char16_t* updateId, std::int32_t revision) {
  return [updateId, revision](ODataObject& params) {
    WriteText(params, "_uid", updateId);
    params.SetInt32("_rid", revision);
  };
}

std::function<void(ODataObject&)> UpdateList(const CoreObjects::OStringList& updateIds) {
  return [updateIds](ODataObject& params) { params.SetList("_uids", updateIds); };
}

}  // namespace

retcode IOperatorImpl::execComputer_wusSetSettings(ONetworkObjectHandle handle, int level, int day, int time,
                                                   OSignal abort) {
  return ActionClient("execComputer_wusSetSettings", handle,
                      [=](ODataObject& params) {
                        params.SetInt32("_sm", level);
                        params.SetInt32("_id", day);
                        params.SetInt32("_it", time);
                      },
                      abort);
}

retcode IOperatorImpl::execComputer_wusDownloadAllUpt(ONetworkObjectHandle handle, int type, OSignal abort) {
  return ActionClient("execComputer_wusDownloadAllUpt", handle, [type](ODataObject& params) { params.SetInt32("_tp", type); },
                      abort);
}

retcode IOperatorImpl::execComputer_wusInstallAllUpt(ONetworkObjectHandle handle, int type, OSignal abort) {
  return ActionClient("execComputer_wusInstallAllUpt", handle, [type](ODataObject& params) { params.SetInt32("_tp", type); },
                      abort);
}

retcode IOperatorImpl::execComputer_wusDownloadUpt(ONetworkObjectHandle handle, const char16_t* updateId,
                                                   std::int32_t revision, OperationResultCode* result, OSignal abort) {
  return ResultCodeAction(*this, "execComputer_wusDownloadUpt", handle, OneUpdate(updateId, revision), result, abort);
}

retcode IOperatorImpl::execComputer_wusDownloadUpts(ONetworkObjectHandle handle, OStringList updateIds,
                                                    OperationResultCode* result, OSignal abort) {
  return ResultCodeAction(*this, "execComputer_wusDownloadUpts", handle, UpdateList(updateIds), result, abort);
}

retcode IOperatorImpl::execComputer_wusInstallUpt(ONetworkObjectHandle handle, const char16_t* updateId,
                                                  std::int32_t revision, OperationResultCode* result, OSignal abort) {
  return ResultCodeAction(*this, "execComputer_wusInstallUpt", handle, OneUpdate(updateId, revision), result, abort);
}

retcode IOperatorImpl::execComputer_wusInstallUpts(ONetworkObjectHandle handle, OStringList updateIds,
                                                   OperationResultCode* result, OSignal abort) {
  return ResultCodeAction(*this, "execComputer_wusInstallUpts", handle, UpdateList(updateIds), result, abort);
}

retcode IOperatorImpl::execComputer_wusStartWUSsvc(ONetworkObjectHandle handle, OSignal abort) {
  return ActionClient("execComputer_wusStartWUSsvc", handle, {}, abort);
}

}  // namespace Services::KCoS::Operator
