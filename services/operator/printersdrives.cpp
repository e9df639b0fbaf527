// Printers and drives (the computer's, and a user's printers and drive maps kept per user in the
// inventory), the system root folder, and the scheduled power action.
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "platform/text/qstring.h"
#include "records/replies.h"
#include "services/operator/inventorytypes.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using CoreObjects::OSrvRequest;

namespace {

constexpr std::int32_t kPowerScheduledKind = 263;

OUserObjectHandle UserOf(const ODataObject& params) { return OUserObjectHandle(params.GetObject("_usr")); }

HRESULT PrintersLive(CKesComputer& computer, const ODataObject& params, QueryOutput& output) {
  const std::u16string user = UserOf(params).GetUNCName().GetWString();
  return computer.get_Printers(output.list, user.c_str(), 1, 0);
}

// A user handle without a bind string names no user: KesBase answers for the console's user.
HRESULT UserPrintersLive(CKesComputer& computer, const ODataObject& params, QueryOutput& output) {
  const OUserObjectHandle user = UserOf(params);
  const std::u16string name = user.GetUNCName().GetWString();
  return computer.get_Printers(output.list, user.HasBindString() ? name.c_str() : nullptr, 0, 1);
}

HRESULT DrivesLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_LocalDrives(output.list, nullptr, 1, 0);
}

// The user's name as the handle has it, the empty text included.
HRESULT DriveMapsLive(CKesComputer& computer, const ODataObject& params, QueryOutput& output) {
  const std::u16string user = UserOf(params).GetUNCName().GetWString();
  return computer.get_LocalDrives(output.list, user.c_str(), 0, 1);
}

HRESULT PowerScheduledLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.exec_GetShutdownActionScheduled(OPowerActionSettings(output.record));
}

}  // namespace

const QueryShape kPrintersQuery{
    .cacheKind = kPrintersType,
    .subKey = SubKeyRule::UserName,
    .subKeyArg = "_usr",
    .list = true,
    .inventoryType = kPrintersType,
    .userKey = "_usr",
    .live = PrintersLive,
    .userNodeAlways = true,
};

const QueryShape kUserPrintersQuery{
    .cacheKind = kUserPrintersType,
    .subKey = SubKeyRule::BoundUserName,
    .subKeyArg = "_usr",
    .list = true,
    .inventoryType = kUserPrintersType,
    .userKey = "_usr",
    .live = UserPrintersLive,
};

const QueryShape kDrivesQuery{.cacheKind = kDrivesType, .list = true, .inventoryType = kDrivesType, .live = DrivesLive};

const QueryShape kUserDriveMapsQuery{
    .cacheKind = kDriveMapsType,
    .subKey = SubKeyRule::UserName,
    .subKeyArg = "_usr",
    .list = true,
    .inventoryType = kDriveMapsType,
    .userKey = "_usr",
    .live = DriveMapsLive,
};

// Asks the computer whatever the query mode; nothing is stored.
const QueryShape kPowerScheduledQuery{
    .cacheKind = kPowerScheduledKind,
    .live = PowerScheduledLive,
    .liveInAnyMode = true,
};

// No bound object: the handle's name is all KesBase needs.
void SystemRootHalf(IOperatorImpl&, OSrvRequest request, const DispatchRow&) {
  const ONetworkObjectHandle handle(request.GetParameters().GetObject("_oh"));
  QString root;
  const DWORD err = Uxfiles::GetSystemRoot(kes::text::toQString(handle.GetName().GetWString()), root);
  if (err != 0) {
    request.SetResult(retcode(err), false);
    return;
  }
  request.PostData(OValueReply(CoreObjects::OString(kesbase::ToWide(root))), false);
}

// --- client halves ---------------------------------------------------------------------------------------

namespace {
std::function<void(ODataObject&)> WithUser(const OUserObjectHandle& user) {
  return [user](ODataObject& params) { params.SetObject("_usr", user); };
}
}  // namespace

OQryResult IOperatorImpl::getComputer_Printers(ONetworkObjectHandle handle, OUserObjectHandle user,
                                               ODataObjectList printers, OSignal abort) {
  return QueryClient("getComputer_Printers", handle, QueryOutput::List(printers), WithUser(user), abort);
}

OQryResult IOperatorImpl::getComputer_UserPrinters(ONetworkObjectHandle handle, OUserObjectHandle user,
                                                   ODataObjectList printers, OSignal abort) {
  return QueryClient("getComputer_UserPrinters", handle, QueryOutput::List(printers), WithUser(user), abort);
}

OQryResult IOperatorImpl::getComputer_Drives(ONetworkObjectHandle handle, ODataObjectList drives, OSignal abort) {
  return QueryClient("getComputer_Drives", handle, QueryOutput::List(drives), {}, abort);
}

OQryResult IOperatorImpl::getComputer_UserDriveMaps(ONetworkObjectHandle handle, OUserObjectHandle user,
                                                    ODataObjectList mappings, OSignal abort) {
  return QueryClient("getComputer_UserDriveMaps", handle, QueryOutput::List(mappings), WithUser(user), abort);
}

// The posted text, or none, replaces the caller's whatever the result.
retcode IOperatorImpl::getComputer_SystemRoot(ONetworkObjectHandle handle, OString root, OSignal abort) {
  ODataObject posted;
  const retcode rc = ActionClient("getComputer_SystemRoot", handle, {}, abort, posted);
  root.SetString(OValueReply(posted).GetValue().GetWString().c_str());
  return rc;
}

// The action type changes only when an answer came; the flag and time start at 0.
OQryResult IOperatorImpl::getComputer_PowerActionScheduled(ONetworkObjectHandle handle, std::int32_t* scheduled,
                                                           std::int64_t* time, std::int32_t* actionType,
                                                           OSignal abort) {
  if (scheduled) *scheduled = 0;
  if (time) *time = 0;
  const OPowerActionSettings settings;
  const OQryResult result =
      QueryClient("getComputer_PowerActionScheduled", handle, QueryOutput::Record(settings), {}, abort);
  if (result.Succeeded()) {
    const std::int64_t when = settings.GetInt64("Schl");
    if (time) *time = when;
    if (scheduled) *scheduled = when != 0 ? 1 : 0;
    if (actionType) *actionType = settings.GetInt32("ActType");
  }
  return result;
}

}  // namespace Services::KCoS::Operator
