// The computer object's actions on its hardware, devices, services, shares, sessions and open files,
// printers and drive maps, and Windows Update. Each is one action row run through the common path; the
// body checks its input, then changes the target's stores through the link.
#include "outside/kesbase/objects/computer.h"

#include "platform/win32/errors.h"
#include "platform/win32/services.h"

using namespace kescomputer;
using kes::machine::Arg;
namespace op = Services::KCoS::Operator;

namespace {

std::u16string flagText(int value) { return value ? u"1" : u"0"; }

constexpr HRESULT kInvalidArg = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
constexpr HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

// The "id|revision" text the update manager searches by.
std::u16string updateKey(const std::u16string& id, long revision) {
  return revision > 0 ? id + u"|" + ArgNumber(revision) : id;
}

std::vector<std::u16string> updateKeys(const CoreObjects::OStringList& ids) {
  std::vector<std::u16string> out;
  for (int pos = ids.GetHeadPosition(); pos != 0;) out.push_back(ids.GetNext(pos).GetWString());
  return out;
}

std::u16string joined(const std::vector<std::u16string>& texts) {
  std::u16string out;
  for (const std::u16string& t : texts) out += (out.empty() ? u"" : u",") + t;
  return out;
}

}  // namespace

#define ComputerMemberRow(id) ComputerMemberRow(id)

// --- hardware and devices ----------------------------------------------------------------------------

HRESULT CKesComputer::exec_dmScanHardwareChange(int normal, const char16_t* deviceId, const char16_t* classGuid) {
  const std::u16string device = ArgText(deviceId), cls = ArgText(classGuid);
  return RunAction(ComputerMemberRow(M_exec_dmScanHardwareChange),
                   {{u"device", device}, {u"class", cls}, {u"normal", flagText(normal)}},
                   [&](ActionScope& s) { return s.link->DeviceRescan(normal != 0, device, cls); });
}

HRESULT CKesComputer::exec_dmDisableDevice(const char16_t* deviceId, int disable) {
  const std::u16string device = ArgText(deviceId);
  return RunAction(ComputerMemberRow(M_exec_dmDisableDevice), {{u"device", device}, {u"disable", flagText(disable)}},
                   [&](ActionScope& s) { return s.link->DeviceSetDisabled(device, disable != 0); });
}

HRESULT CKesComputer::exec_dmRemoveDevice(const char16_t* deviceId, int* needReboot) {
  const std::u16string device = ArgText(deviceId);
  bool reboot = false;
  const HRESULT hr = RunAction(ComputerMemberRow(M_exec_dmRemoveDevice), {{u"device", device}},
                               [&](ActionScope& s) { return s.link->DeviceRemove(device, reboot); });
  if (needReboot) *needReboot = reboot ? 1 : 0;
  return hr;
}

HRESULT CKesComputer::exec_dmRollbackDeviceDriver(const char16_t* deviceId, int* needReboot) {
  if (needReboot) *needReboot = 0;
  const std::u16string device = ArgText(deviceId);
  return RunAction(ComputerMemberRow(M_exec_dmRollbackDeviceDriver), {{u"device", device}}, [&](ActionScope& s) {
    const HRESULT hr = s.link->DeviceFind(device);
    return FAILED(hr) ? hr : kNotSupported;
  });
}

HRESULT CKesComputer::exec_dmUpdateDriverPnpDevice(const char16_t* deviceId, const char16_t* infPath, int force,
                                                   int readOnly, int* needReboot) {
  if (needReboot) *needReboot = 0;
  const std::u16string device = ArgText(deviceId);
  return RunAction(ComputerMemberRow(M_exec_dmUpdateDriverPnpDevice),
                   {{u"device", device}, {u"path", ArgText(infPath)}, {u"force", flagText(force)}, {u"readOnly", flagText(readOnly)}},
                   [&](ActionScope& s) { return s.link->DeviceFind(device); });
}

// --- services ----------------------------------------------------------------------------------------

namespace {

// The configuration keys the caller's record holds replace the service's; the others stay.
void overlay(const op::OMacService& wanted, op::OMacService& record) {
  for (const char* key : {"SrvType", "Startup", "ErrCtrl"})
    if (wanted.CountProperty(key)) record.SetInt32(key, wanted.GetInt32(key));
  for (const char* key : {"StartLoginName", "StartLoginPwd", "DisplayName", "Description"})
    if (wanted.CountProperty(key)) record.SetStringW(key, op::ReadText(wanted, key).GetWString());
}

// The table of start types a service may be given.
bool knownStartType(long type) { return type >= SERVICE_BOOT_START && type <= SERVICE_DISABLED; }

}  // namespace

HRESULT CKesComputer::exec_Service_Start(const char16_t* name, int wait, unsigned long timeoutMs) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_Service_Start),
                   {{u"service", service}, {u"wait", flagText(wait)}, {u"timeoutMs", ArgNumber(timeoutMs)}},
                   [&](ActionScope& s) {
                     return s.link->ServiceControl(service, ServiceVerb::Start, wait != 0, static_cast<DWORD>(timeoutMs));
                   });
}

HRESULT CKesComputer::exec_Service_Stop(const char16_t* name, int wait, unsigned long timeoutMs) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_Service_Stop),
                   {{u"service", service}, {u"wait", flagText(wait)}, {u"timeoutMs", ArgNumber(timeoutMs)}},
                   [&](ActionScope& s) {
                     return s.link->ServiceControl(service, ServiceVerb::Stop, wait != 0, static_cast<DWORD>(timeoutMs));
                   });
}

HRESULT CKesComputer::exec_Service_Pause(const char16_t* name, int wait, unsigned long timeoutMs) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_Service_Pause),
                   {{u"service", service}, {u"wait", flagText(wait)}, {u"timeoutMs", ArgNumber(timeoutMs)}},
                   [&](ActionScope& s) {
                     return s.link->ServiceControl(service, ServiceVerb::Pause, wait != 0, static_cast<DWORD>(timeoutMs));
                   });
}

HRESULT CKesComputer::exec_Service_Resume(const char16_t* name, int wait, unsigned long timeoutMs) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_Service_Resume),
                   {{u"service", service}, {u"wait", flagText(wait)}, {u"timeoutMs", ArgNumber(timeoutMs)}},
                   [&](ActionScope& s) {
                     return s.link->ServiceControl(service, ServiceVerb::Resume, wait != 0, static_cast<DWORD>(timeoutMs));
                   });
}

HRESULT CKesComputer::exec_Service_ReStart(const char16_t* name, unsigned long timeoutMs) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_Service_ReStart), {{u"service", service}, {u"timeoutMs", ArgNumber(timeoutMs)}},
                   [&](ActionScope& s) {
                     return s.link->ServiceControl(service, ServiceVerb::Restart, true, static_cast<DWORD>(timeoutMs));
                   });
}

HRESULT CKesComputer::exec_Service_SetInfo(op::OMacService service) {
  const op::OMacService wanted(CoreObjects::ODataObject(service).Clone());
  const std::u16string name = wanted.GetName().GetWString();
  return RunAction(ComputerMemberRow(M_exec_Service_SetInfo),
                   {{u"service", name},
                    {u"startType", ArgNumber(wanted.GetStartup())},
                    {u"account", wanted.GetStartLoginName().GetWString()},
                    {u"password", wanted.GetStartLoginPwd().GetWString()}},
                   [&](ActionScope& s) {
                     if (name.empty()) return HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST);
                     return s.link->ServiceReconfigure(name, [&](op::OMacService& record) { overlay(wanted, record); });
                   });
}

HRESULT CKesComputer::exec_Service_setStartUpType(const char16_t* name, long startType) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_Service_setStartUpType), {{u"service", service}, {u"startType", ArgNumber(startType)}},
                   [&](ActionScope& s) {
                     if (!knownStartType(startType)) return kInvalidArg;
                     return s.link->ServiceReconfigure(
                         service, [&](op::OMacService& record) { record.SetStartup(static_cast<std::int32_t>(startType)); });
                   });
}

HRESULT CKesComputer::exec_Service_setLogonAsSys(const char16_t* name, int interactive) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_Service_setLogonAsSys), {{u"service", service}, {u"interactive", flagText(interactive)}},
                   [&](ActionScope& s) {
                     return s.link->ServiceReconfigure(service, [&](op::OMacService& record) {
                       const DWORD type = static_cast<DWORD>(record.GetSrvType());
                       record.SetSrvType(static_cast<std::int32_t>(interactive ? type | SERVICE_INTERACTIVE_PROCESS
                                                                               : type & ~DWORD{SERVICE_INTERACTIVE_PROCESS}));
                       record.SetStartLoginName(u"LocalSystem");
                       record.SetStartLoginPwd(u"");
                     });
                   });
}

HRESULT CKesComputer::exec_Service_setLogonAs(const char16_t* name, const char16_t* account, const char16_t* password) {
  const std::u16string service = ArgText(name), user = ArgText(account), secret = ArgText(password);
  return RunAction(ComputerMemberRow(M_exec_Service_setLogonAs),
                   {{u"service", service}, {u"account", user}, {u"password", secret}}, [&](ActionScope& s) {
                     if (user.empty()) return kInvalidArg;
                     return s.link->ServiceReconfigure(service, [&](op::OMacService& record) {
                       // An account runs no interactive service.
                       record.SetSrvType(static_cast<std::int32_t>(static_cast<DWORD>(record.GetSrvType()) &
                                                                   ~DWORD{SERVICE_INTERACTIVE_PROCESS}));
                       record.SetStartLoginName(user);
                       record.SetStartLoginPwd(secret);
                     });
                   });
}

HRESULT CKesComputer::exec_Service_Uninstall(const char16_t* name) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_Service_Uninstall), {{u"service", service}},
                   [&](ActionScope& s) { return s.link->ServiceDelete(service); });
}

// --- shares, sessions, open files ---------------------------------------------------------------------

HRESULT CKesComputer::exec_Share_Add(const char16_t* name, const char16_t* path, const char16_t* comment) {
  const std::u16string share = ArgText(name), folder = ArgText(path), remark = ArgText(comment);
  return RunAction(ComputerMemberRow(M_exec_Share_Add), {{u"share", share}, {u"path", folder}, {u"comment", remark}},
                   [&](ActionScope& s) { return s.link->ShareAdd(share, folder, remark); });
}

HRESULT CKesComputer::exec_Share_Modify(const char16_t* name, const char16_t* comment, int maxUses) {
  const std::u16string share = ArgText(name), remark = ArgText(comment);
  return RunAction(ComputerMemberRow(M_exec_Share_Modify), {{u"share", share}, {u"comment", remark}, {u"maxUses", ArgNumber(maxUses)}},
                   [&](ActionScope& s) { return s.link->ShareModify(share, remark, maxUses); });
}

HRESULT CKesComputer::exec_Share_Remove(const char16_t* name) {
  const std::u16string share = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_Share_Remove), {{u"share", share}},
                   [&](ActionScope& s) { return s.link->ShareRemove(share); });
}

HRESULT CKesComputer::exec_NetSessionDel(const char16_t* client, const char16_t* user) {
  const std::u16string host = ArgText(client), account = ArgText(user);
  return RunAction(ComputerMemberRow(M_exec_NetSessionDel), {{u"client", host}, {u"user", account}},
                   [&](ActionScope& s) { return s.link->SessionsClose(host, account); });
}

HRESULT CKesComputer::exec_NetOFileDel(DWORD fileId) {
  return RunAction(ComputerMemberRow(M_exec_NetOFileDel), {{u"fileId", ArgNumber(fileId)}},
                   [&](ActionScope& s) { return s.link->OpenFileClose(fileId); });
}

// --- printers and drive maps ------------------------------------------------------------------------------

HRESULT CKesComputer::exec_localPrinter_Remove(const char16_t* printer) {
  const std::u16string queue = ArgText(printer);
  return RunAction(ComputerMemberRow(M_exec_localPrinter_Remove), {{u"printer", queue}},
                   [&](ActionScope& s) { return s.link->PrinterRemove(queue); });
}

HRESULT CKesComputer::exec_localPrinter_Share(const char16_t* printer, const char16_t* shareName) {
  const std::u16string queue = ArgText(printer), share = ArgText(shareName);
  return RunAction(ComputerMemberRow(M_exec_localPrinter_Share), {{u"printer", queue}, {u"share", share}}, [&](ActionScope& s) {
    if (share.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_SHARENAME);
    return s.link->PrinterShare(queue, share);
  });
}

HRESULT CKesComputer::exec_localPrinter_UnShare(const char16_t* printer) {
  const std::u16string queue = ArgText(printer);
  return RunAction(ComputerMemberRow(M_exec_localPrinter_UnShare), {{u"printer", queue}},
                   [&](ActionScope& s) { return s.link->PrinterShare(queue, {}); });
}

HRESULT CKesComputer::exec_userPrinter_Add(const char16_t* printer, int allUsers, const char16_t* user) {
  const std::u16string path = ArgText(printer), account = ArgText(user);
  return RunAction(ComputerMemberRow(M_exec_userPrinter_Add), {{u"printer", path}, {u"allUsers", flagText(allUsers)}, {u"user", account}},
                   [&](ActionScope& s) { return s.link->PrinterConnect(account, path, allUsers != 0); });
}

HRESULT CKesComputer::exec_userPrinter_Remove(const char16_t* printer, const char16_t* user) {
  const std::u16string path = ArgText(printer), account = ArgText(user);
  return RunAction(ComputerMemberRow(M_exec_userPrinter_Remove), {{u"printer", path}, {u"user", account}},
                   [&](ActionScope& s) { return s.link->PrinterDisconnect(account, path); });
}

HRESULT CKesComputer::exec_Printer_SetAsUserDefault(const char16_t* printer, const char16_t* user) {
  const std::u16string name = ArgText(printer), account = ArgText(user);
  return RunAction(ComputerMemberRow(M_exec_Printer_SetAsUserDefault), {{u"printer", name}, {u"user", account}},
                   [&](ActionScope& s) { return s.link->PrinterSetDefault(account, name); });
}

HRESULT CKesComputer::exec_NetMap_Add(const char16_t* user, const char16_t* drive, const char16_t* remote,
                                      int persistent, const char16_t* asUser, const char16_t* password) {
  const std::u16string account = ArgText(user), local = ArgText(drive), path = ArgText(remote), connectAs = ArgText(asUser),
                       secret = ArgText(password);
  return RunAction(ComputerMemberRow(M_exec_NetMap_Add),
                   {{u"user", account}, {u"drive", local}, {u"remote", path}, {u"persistent", flagText(persistent)},
                    {u"asUser", connectAs}, {u"password", secret}},
                   [&](ActionScope& s) {
                     return s.link->DriveMapAdd(account, local, path, persistent != 0, connectAs, secret);
                   });
}

HRESULT CKesComputer::exec_NetMap_SetPersistent(const char16_t* user, const char16_t* drive, int persistent) {
  const std::u16string account = ArgText(user), local = ArgText(drive);
  return RunAction(ComputerMemberRow(M_exec_NetMap_SetPersistent),
                   {{u"user", account}, {u"drive", local}, {u"persistent", flagText(persistent)}},
                   [&](ActionScope& s) { return s.link->DriveMapPersist(account, local, persistent != 0); });
}

HRESULT CKesComputer::exec_NetMap_Remove(const char16_t* user, const char16_t* drive, int force) {
  const std::u16string account = ArgText(user), local = ArgText(drive);
  return RunAction(ComputerMemberRow(M_exec_NetMap_Remove), {{u"user", account}, {u"drive", local}, {u"force", flagText(force)}},
                   [&](ActionScope& s) { return s.link->DriveMapRemove(account, local, force != 0); });
}

// --- Windows Update --------------------------------------------------------------------------------------

HRESULT CKesComputer::exec_wusSetSettings(std::int32_t level, std::int32_t day, long time) {
  return RunAction(ComputerMemberRow(M_exec_wusSetSettings),
                   {{u"level", ArgNumber(level)}, {u"day", ArgNumber(day)}, {u"time", ArgNumber(time)}},
                   [&](ActionScope& s) {
                     if (level < 0 || level > 4 || day < 0 || day > 7 || time < 0 || time > 23) return kInvalidArg;
                     return s.link->UpdateSettings(level, day, static_cast<std::int32_t>(time));
                   });
}

HRESULT CKesComputer::exec_wusDownloadAllUpt(std::int32_t type) {
  return RunAction(ComputerMemberRow(M_exec_wusDownloadAllUpt), {{u"type", ArgNumber(type)}}, [&](ActionScope& s) {
    if (type != -1 && type != 1 && type != 2) return kInvalidArg;
    return s.link->UpdateAll(type, false);
  });
}

HRESULT CKesComputer::exec_wusInstallAllUpt(std::int32_t type) {
  return RunAction(ComputerMemberRow(M_exec_wusInstallAllUpt), {{u"type", ArgNumber(type)}}, [&](ActionScope& s) {
    if (type != -1 && type != 1 && type != 2) return kInvalidArg;
    return s.link->UpdateAll(type, true);
  });
}

HRESULT CKesComputer::exec_wusDownloadUpt(const char16_t* updateId, long revision, std::int32_t* resultCode) {
  const std::u16string id = ArgText(updateId);
  std::int32_t code = 0;
  const HRESULT hr = RunAction(ComputerMemberRow(M_exec_wusDownloadUpt), {{u"update", id}, {u"revision", ArgNumber(revision)}},
                               [&](ActionScope& s) { return s.link->UpdateByIds({updateKey(id, revision)}, false, code); });
  if (resultCode) *resultCode = code;
  return hr;
}

HRESULT CKesComputer::exec_wusDownloadUpt(CoreObjects::OStringList updateIds, std::int32_t* resultCode) {
  const std::vector<std::u16string> ids = updateKeys(updateIds);
  std::int32_t code = 0;
  const HRESULT hr = RunAction(ComputerMemberRow(M_exec_wusDownloadUpts), {{u"updates", joined(ids)}},
                               [&](ActionScope& s) { return s.link->UpdateByIds(ids, false, code); });
  if (resultCode) *resultCode = code;
  return hr;
}

HRESULT CKesComputer::exec_wusInstallUpt(const char16_t* updateId, long revision, std::int32_t* resultCode) {
  const std::u16string id = ArgText(updateId);
  std::int32_t code = 0;
  const HRESULT hr = RunAction(ComputerMemberRow(M_exec_wusInstallUpt), {{u"update", id}, {u"revision", ArgNumber(revision)}},
                               [&](ActionScope& s) { return s.link->UpdateByIds({updateKey(id, revision)}, true, code); });
  if (resultCode) *resultCode = code;
  return hr;
}

HRESULT CKesComputer::exec_wusInstallUpt(CoreObjects::OStringList updateIds, std::int32_t* resultCode) {
  const std::vector<std::u16string> ids = updateKeys(updateIds);
  std::int32_t code = 0;
  const HRESULT hr = RunAction(ComputerMemberRow(M_exec_wusInstallUpts), {{u"updates", joined(ids)}},
                               [&](ActionScope& s) { return s.link->UpdateByIds(ids, true, code); });
  if (resultCode) *resultCode = code;
  return hr;
}

HRESULT CKesComputer::exec_wusStartWUSsvc() {
  return RunAction(ComputerMemberRow(M_exec_wusStartWUSsvc), {}, [&](ActionScope& s) { return s.link->UpdateStartService(); });
}
