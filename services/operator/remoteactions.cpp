// The fourteen remote resource actions: printers, a user's printer connections and drive maps, shared
// folders, network sessions and open files. Each client half sends its request; each server half is the
// action skeleton with a row below.
#include "services/operator/remoteactions.h"

#include <memory>
#include <mutex>

#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using A = ArgumentRule;

namespace {

std::mutex gTapLock;
std::shared_ptr<const KesBaseCallTap> gTap;

// A text argument as a pointer: null when it has no value.
const char16_t* P(const KesBaseArguments& a, std::size_t i) { return a[i].text ? a[i].text->c_str() : nullptr; }
int N(const KesBaseArguments& a, std::size_t i) { return static_cast<int>(a[i].number); }

KesBaseArgument ReadArgument(const ArgumentSpec& spec, const ODataObject& params) {
  switch (spec.rule) {
    case A::Text:
      return KesBaseArgument::Text(params.GetStringW(spec.key));
    case A::TextOrNull: {
      std::u16string text = params.GetStringW(spec.key);
      return KesBaseArgument::Text(text.empty() ? std::nullopt : std::optional(std::move(text)));
    }
    case A::UserAlways:
      return KesBaseArgument::Text(OUserObjectHandle(params.GetObject(spec.key)).GetUNCName().GetWString());
    case A::UserIfBound: {
      const OUserObjectHandle user(params.GetObject(spec.key));
      return KesBaseArgument::Text(user.HasBindString() ? std::optional(user.GetUNCName().GetWString()) : std::nullopt);
    }
    case A::Flag:
      return KesBaseArgument::Number(params.GetInt32(spec.key) != 0 ? 1 : 0);
    case A::UInt32:
      return KesBaseArgument::Number(static_cast<std::uint32_t>(params.GetInt32(spec.key)));
    case A::ShareName:
      return KesBaseArgument::Text(OMacShare(params.GetObject(spec.key)).GetName().GetWString());
    case A::SharePath:
      return KesBaseArgument::Text(OMacShare(params.GetObject(spec.key)).GetPath().GetWString());
    case A::ShareComment:
      return KesBaseArgument::Text(OMacShare(params.GetObject(spec.key)).GetComment().GetWString());
    case A::ShareMaxUse:
      return KesBaseArgument::Number(OMacShare(params.GetObject(spec.key)).GetMaxUse());
  }
  return {};
}

// The rows, in the order of the interface.
const RemoteAction kPrinterSetAsUserDefault{
    "exec_Printer_SetAsUserDefault", 2, {{"_pn", A::Text}, {"_ouh", A::UserIfBound}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_Printer_SetAsUserDefault(P(a, 0), P(a, 1)); }};
const RemoteAction kPrinterShare{
    "exec_localPrinter_Share", 2, {{"_pn", A::Text}, {"_sn", A::Text}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_localPrinter_Share(P(a, 0), P(a, 1)); }};
const RemoteAction kPrinterUnShare{
    "exec_localPrinter_UnShare", 1, {{"_pn", A::Text}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_localPrinter_UnShare(P(a, 0)); }};
const RemoteAction kPrinterRemove{
    "exec_localPrinter_Remove", 1, {{"_pn", A::Text}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_localPrinter_Remove(P(a, 0)); }};
const RemoteAction kUserPrinterAdd{
    "exec_userPrinter_Add", 3, {{"_pn", A::Text}, {"_au", A::Flag}, {"_ouh", A::UserIfBound}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_userPrinter_Add(P(a, 0), N(a, 1), P(a, 2)); }};
const RemoteAction kUserPrinterRemove{
    "exec_userPrinter_Remove", 2, {{"_pn", A::Text}, {"_ouh", A::UserAlways}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_userPrinter_Remove(P(a, 0), P(a, 1)); }};
const RemoteAction kDriveMapAdd{
    "exec_NetMap_Add",
    6,
    {{"_ouh", A::UserAlways}, {"_dn", A::Text}, {"_nr", A::Text}, {"_pr", A::Flag}, {"_au", A::TextOrNull},
     {"_up", A::TextOrNull}},
    [](CKesComputer& c, const KesBaseArguments& a) {
      return c.exec_NetMap_Add(P(a, 0), P(a, 1), P(a, 2), N(a, 3), P(a, 4), P(a, 5));
    }};
const RemoteAction kDriveMapSetPersistent{
    "exec_NetMap_SetPersistent", 3, {{"_ouh", A::UserAlways}, {"_dn", A::Text}, {"_pr", A::Flag}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_NetMap_SetPersistent(P(a, 0), P(a, 1), N(a, 2)); }};
const RemoteAction kDriveMapRemove{
    "exec_NetMap_Remove", 3, {{"_ouh", A::UserAlways}, {"_dn", A::Text}, {"_fd", A::Flag}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_NetMap_Remove(P(a, 0), P(a, 1), N(a, 2)); }};
const RemoteAction kShareAdd{
    "exec_Share_Add", 3, {{"_os", A::ShareName}, {"_os", A::SharePath}, {"_os", A::ShareComment}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_Share_Add(P(a, 0), P(a, 1), P(a, 2)); }};
const RemoteAction kShareModify{
    "exec_Share_Modify", 3, {{"_os", A::ShareName}, {"_os", A::ShareComment}, {"_os", A::ShareMaxUse}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_Share_Modify(P(a, 0), P(a, 1), N(a, 2)); }};
const RemoteAction kShareRemove{
    "exec_Share_Remove", 1, {{"_sn", A::Text}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_Share_Remove(P(a, 0)); }};
const RemoteAction kNetSessionDel{
    "exec_NetSessionDel", 2, {{"_uc", A::TextOrNull}, {"_un", A::TextOrNull}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_NetSessionDel(P(a, 0), P(a, 1)); }};
const RemoteAction kNetOFileDel{
    "exec_NetOFileDel", 1, {{"_fi", A::UInt32}},
    [](CKesComputer& c, const KesBaseArguments& a) { return c.exec_NetOFileDel(static_cast<DWORD>(a[0].number)); }};

template <const RemoteAction* action>
HRESULT Run(CKesComputer& computer, const ODataObject& params) {
  return RunRemoteAction(*action, computer, params);
}

void SetUser(ODataObject& params, const OUserObjectHandle& user) { params.SetObject("_ouh", user); }

}  // namespace

KesBaseArguments ReadActionArguments(const RemoteAction& action, const ODataObject& params) {
  KesBaseArguments arguments;
  for (std::size_t i = 0; i < action.count; ++i) arguments.push_back(ReadArgument(action.arguments[i], params));
  return arguments;
}

HRESULT RunRemoteAction(const RemoteAction& action, CKesComputer& computer, const ODataObject& params) {
  const KesBaseArguments arguments = ReadActionArguments(action, params);
  std::shared_ptr<const KesBaseCallTap> tap;
  {
    std::lock_guard lock(gTapLock);
    tap = gTap;
  }
  if (tap && *tap) (*tap)(action.call, arguments);
  return action.invoke(computer, arguments);
}

void SetKesBaseCallTap(KesBaseCallTap tap) {
  auto shared = tap ? std::make_shared<const KesBaseCallTap>(std::move(tap)) : nullptr;
  std::lock_guard lock(gTapLock);
  gTap = std::move(shared);
}

const ActionShape kPrinterSetAsUserDefaultAction{Run<&kPrinterSetAsUserDefault>};
const ActionShape kPrinterShareAction{Run<&kPrinterShare>};
const ActionShape kPrinterUnShareAction{Run<&kPrinterUnShare>};
const ActionShape kPrinterRemoveAction{Run<&kPrinterRemove>};
const ActionShape kUserPrinterAddAction{Run<&kUserPrinterAdd>};
const ActionShape kUserPrinterRemoveAction{Run<&kUserPrinterRemove>};
const ActionShape kDriveMapAddAction{Run<&kDriveMapAdd>};
const ActionShape kDriveMapSetPersistentAction{Run<&kDriveMapSetPersistent>};
const ActionShape kDriveMapRemoveAction{Run<&kDriveMapRemove>};
const ActionShape kShareAddAction{Run<&kShareAdd>};
const ActionShape kShareModifyAction{Run<&kShareModify>};
const ActionShape kShareRemoveAction{Run<&kShareRemove>};
const ActionShape kNetSessionDelAction{Run<&kNetSessionDel>};
const ActionShape kNetOFileDelAction{Run<&kNetOFileDel>};

// --- client halves -------------------------------------------------------------------------------------

retcode IOperatorImpl::execComputer_Printer_SetAsUserDefault(ONetworkObjectHandle handle, const char16_t* printer,
                                                             OUserObjectHandle user, OSignal abort) {
  return ActionClient("execComputer_Printer_SetAsUserDefault", handle, [&](ODataObject& params) {
    SetUser(params, user);
    WriteText(params, "_pn", printer);
  }, abort);
}

retcode IOperatorImpl::execComputer_Printer_Share(ONetworkObjectHandle handle, const char16_t* printer,
                                                  const char16_t* shareName, OSignal abort) {
  return ActionClient("execComputer_Printer_Share", handle, [&](ODataObject& params) {
    WriteText(params, "_pn", printer);
    WriteText(params, "_sn", shareName);
  }, abort);
}

retcode IOperatorImpl::execComputer_Printer_UnShare(ONetworkObjectHandle handle, const char16_t* printer,
                                                    OSignal abort) {
  return ActionClient("execComputer_Printer_UnShare", handle,
                      [&](ODataObject& params) { WriteText(params, "_pn", printer); }, abort);
}

retcode IOperatorImpl::execComputer_Printer_Remove(ONetworkObjectHandle handle, const char16_t* printer,
                                                   OSignal abort) {
  return ActionClient("execComputer_Printer_Remove", handle,
                      [&](ODataObject& params) { WriteText(params, "_pn", printer); }, abort);
}

retcode IOperatorImpl::execComputer_userPrinter_Add(ONetworkObjectHandle handle, const char16_t* printer, int allUsers,
                                                    OUserObjectHandle user, OSignal abort) {
  return ActionClient("execComputer_userPrinter_Add", handle, [&](ODataObject& params) {
    SetUser(params, user);
    WriteText(params, "_pn", printer);
    params.SetInt32("_au", allUsers);
  }, abort);
}

retcode IOperatorImpl::execComputer_userPrinter_Remove(ONetworkObjectHandle handle, const char16_t* printer,
                                                       OUserObjectHandle user, OSignal abort) {
  return ActionClient("execComputer_userPrinter_Remove", handle, [&](ODataObject& params) {
    SetUser(params, user);
    WriteText(params, "_pn", printer);
  }, abort);
}

retcode IOperatorImpl::execComputer_DriveMap_Add(ONetworkObjectHandle handle, OUserObjectHandle user,
                                                 const char16_t* drive, const char16_t* remotePath, int persistent,
                                                 const char16_t* userId, const char16_t* password, OSignal abort) {
  return ActionClient("execComputer_DriveMap_Add", handle, [&](ODataObject& params) {
    SetUser(params, user);
    WriteText(params, "_dn", drive);
    WriteText(params, "_nr", remotePath);
    params.SetInt32("_pr", persistent);
    WriteText(params, "_au", userId);
    WriteText(params, "_up", password);
  }, abort);
}

retcode IOperatorImpl::execComputer_DriveMap_SetPersistent(ONetworkObjectHandle handle, OUserObjectHandle user,
                                                           const char16_t* drive, int persistent, OSignal abort) {
  return ActionClient("execComputer_DriveMap_SetPersistent", handle, [&](ODataObject& params) {
    SetUser(params, user);
    WriteText(params, "_dn", drive);
    params.SetInt32("_pr", persistent);
  }, abort);
}

retcode IOperatorImpl::execComputer_DriveMap_Remove(ONetworkObjectHandle handle, OUserObjectHandle user,
                                                    const char16_t* drive, int force, OSignal abort) {
  return ActionClient("execComputer_DriveMap_Remove", handle, [&](ODataObject& params) {
    SetUser(params, user);
    WriteText(params, "_dn", drive);
    params.SetInt32("_fd", force);
  }, abort);
}

retcode IOperatorImpl::execComputer_Share_Add(ONetworkObjectHandle handle, OMacShare share, OSignal abort) {
  return ActionClient("execComputer_Share_Add", handle, [&](ODataObject& params) { params.SetObject("_os", share); },
                      abort);
}

retcode IOperatorImpl::execComputer_Share_Modify(ONetworkObjectHandle handle, OMacShare share, OSignal abort) {
  return ActionClient("execComputer_Share_Modify", handle,
                      [&](ODataObject& params) { params.SetObject("_os", share); }, abort);
}

retcode IOperatorImpl::execComputer_Share_Remove(ONetworkObjectHandle handle, const char16_t* shareName,
                                                 OSignal abort) {
  return ActionClient("execComputer_Share_Remove", handle,
                      [&](ODataObject& params) { WriteText(params, "_sn", shareName); }, abort);
}

retcode IOperatorImpl::execComputer_NetSessionDel(ONetworkObjectHandle handle, const char16_t* clientName,
                                                  const char16_t* userName, OSignal abort) {
  return ActionClient("execComputer_NetSessionDel", handle, [&](ODataObject& params) {
    WriteText(params, "_uc", clientName);
    WriteText(params, "_un", userName);
  }, abort);
}

retcode IOperatorImpl::execComputer_NetOFileDel(ONetworkObjectHandle handle, std::uint32_t fileId, OSignal abort) {
  return ActionClient("execComputer_NetOFileDel", handle, [&](ODataObject& params) { params.AddULong("_fi", fileId); },
                      abort);
}

}  // namespace Services::KCoS::Operator
