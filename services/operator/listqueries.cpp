// The computer list queries answered live or from the inventory: the logged-in users (whose stored rows
// are brought up to date from the directory), the login and remote-control histories, the software
// products, and the system and per-user environment variables.
#include "outside/kesbase/objects/user.h"
#include "outside/kesbase/widetext.h"
#include "services/operator/inventorytypes.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

namespace {

// The computer reports that nobody is logged on: a live answer with an empty list.
constexpr std::uint32_t kNobodyLoggedOn = 0x800704DDu;

HRESULT LoggedInUsersLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_LoggedInUsersInfo(output.list);
}

// A stored user shows the names the directory gives it now; one that no longer binds keeps its own.
void ReworkLoggedInUsers(ODataObjectList& rows) {
  for (int position = rows.GetHeadPosition(); position != 0;) {
    OUserObjectHandle row(rows.GetNext(position));
    CKesUser user;
    if (user.Bind(row.GetBindString().GetWString().c_str()) >= 0) {
      QString unc;
      user.get_SamAccountNameUNC(unc);
      if (unc.isEmpty()) unc = user.get_Name();
      row.SetName(kesbase::ToWide(user.get_Name()));
      row.SetUNCName(kesbase::ToWide(unc));
    }
    row.SetType(ONetworkObjectHandle::kUser);
  }
}

HRESULT LoginEventsLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_LoginHistory(output.list);
}

HRESULT RemoteControlEventsLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_RMCLogHistory(output.list);
}

HRESULT SoftwareProductsLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_Programs(output.list);
}

HRESULT SysEnvVariablesLive(CKesComputer& computer, const ODataObject&, QueryOutput& output) {
  return computer.get_SysEnvVariables(output.list);
}

HRESULT UserEnvVariablesLive(CKesComputer& computer, const ODataObject& params, QueryOutput& output) {
  const std::u16string user = OUserObjectHandle(params.GetObject("_usr")).GetUNCName().GetWString();
  return computer.get_UserEnvVariables(output.list, user.c_str());
}

}  // namespace

const QueryShape kLoggedInUsersQuery{
    .cacheKind = kLoggedInUsersType,
    .list = true,
    .replyKey = "users",
    .inventoryType = kLoggedInUsersType,
    .luo = LuoRule::WhenRows,
    .live = LoggedInUsersLive,
    .liveAnswerCode = kNobodyLoggedOn,
    .keepLiveResult = true,
    .reworkRows = ReworkLoggedInUsers,
};

const QueryShape kLoginEventsQuery{
    .cacheKind = kLoginEventsType,
    .list = true,
    .replyKey = "events",
    .inventoryType = kLoginEventsType,
    .luo = LuoRule::WhenRows,
    .live = LoginEventsLive,
};

const QueryShape kRemoteControlEventsQuery{
    .cacheKind = kRemoteControlEventsType,
    .list = true,
    .replyKey = "events",
    .inventoryType = kRemoteControlEventsType,
    .luo = LuoRule::WhenRows,
    .live = RemoteControlEventsLive,
};

const QueryShape kSoftwareProductsQuery{
    .cacheKind = kSoftwareProductsType,
    .list = true,
    .replyKey = "products",
    .inventoryType = kSoftwareProductsType,
    .luo = LuoRule::WhenRows,
    .live = SoftwareProductsLive,
};

const QueryShape kSysEnvVariablesQuery{
    .cacheKind = kSysEnvVariablesType,
    .list = true,
    .replyKey = "vars",
    .inventoryType = kSysEnvVariablesType,
    .luo = LuoRule::Always,
    .live = SysEnvVariablesLive,
};

const QueryShape kUserEnvVariablesQuery{
    .cacheKind = kUserEnvVariablesType,
    .subKey = SubKeyRule::UserName,
    .subKeyArg = "_usr",
    .list = true,
    .replyKey = "vars",
    .inventoryType = kUserEnvVariablesType,
    .userKey = "_usr",
    .luo = LuoRule::Always,
    .live = UserEnvVariablesLive,
};

OQryResult IOperatorImpl::getComputer_LoggedInUsers(ONetworkObjectHandle handle, ODataObjectList users,
                                                    OSignal abort) {
  return QueryClient("getComputer_LoggedInUsers", handle, QueryOutput::List(users), {}, abort);
}

OQryResult IOperatorImpl::getComputer_WinLoginEvents(ONetworkObjectHandle handle, ODataObjectList events,
                                                     OSignal abort) {
  return QueryClient("getComputer_WinLoginEvents", handle, QueryOutput::List(events), {}, abort);
}

OQryResult IOperatorImpl::getComputer_RCEvents(ONetworkObjectHandle handle, ODataObjectList events, OSignal abort) {
  return QueryClient("getComputer_RCEvents", handle, QueryOutput::List(events), {}, abort);
}

OQryResult IOperatorImpl::getComputer_SoftwareProducts(ONetworkObjectHandle handle, ODataObjectList products,
                                                       OSignal abort) {
  return QueryClient("getComputer_SoftwareProducts", handle, QueryOutput::List(products), {}, abort);
}

OQryResult IOperatorImpl::getComputer_EnvVar_Sys(ONetworkObjectHandle handle, ODataObjectList vars, OSignal abort) {
  return QueryClient("getComputer_EnvVar_Sys", handle, QueryOutput::List(vars), {}, abort);
}

OQryResult IOperatorImpl::getComputer_EnvVar_Usr(ONetworkObjectHandle handle, OUserObjectHandle user,
                                                 ODataObjectList vars, OSignal abort) {
  return QueryClient("getComputer_EnvVar_Usr", handle, QueryOutput::List(vars),
                     [&user](ODataObject& params) { params.SetObject("_usr", user); }, abort);
}

}  // namespace Services::KCoS::Operator
