#include "scopeaction/objects/computermethods.h"

#include <QStringList>
#include <algorithm>
#include <charconv>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/console.h"
#include "core/refobject.h"
#include "core/textchars.h"
#include "core/textutil.h"
#include "core/timestamp.h"
#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesbase/varianthelper.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "records/configpayloads.h"
#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/extendedhelper.h"
#include "scopeaction/objects/ipv4.h"
#include "scopeaction/objects/rowtables.h"
#include "services/configuration/configservice.h"

namespace kes::embedded {
extern const std::string_view computerMethodRows;
}

namespace {

namespace op = Services::KCoS::Operator;
using Value = SA_COMPUTER_METHOD_VALUE;

constexpr HRESULT kNotCompleted = static_cast<HRESULT>(0x8007065Bu);
constexpr HRESULT kFilesSkipped = static_cast<HRESULT>(0x80070020u);
constexpr int kNetworkStatusWaitMs = 15000;
constexpr int kStatusFailed = 1627;
constexpr int kStatusRunning = 259;

// --- values ------------------------------------------------------------------------------------------

// What a value is to its operation: t text (or null), n number, d date, a IPv4 list, s text list, m timer,
// x text or number.
struct Evaluated {
  char kind = 't';
  bool null = true;
  QString text;
  std::int64_t number = 0;
  KESTIMESTAMP stamp;
  kescomputer::computer_IPv4List addresses;
  QStringList strings;
  DWORD ms = 0;
};

// Everything one row's run works with.
struct Call {
  CKesComputer& computer;
  const SAO_MEMBER& member;
  const QString& objectName;
  QString* errorText;
  std::vector<Evaluated> v;

  const char16_t* T(std::size_t i) const {
    return v[i].null ? nullptr : reinterpret_cast<const char16_t*>(v[i].text.utf16());
  }
  int N(std::size_t i) const { return static_cast<int>(v[i].number); }
  bool B(std::size_t i) const { return v[i].number != 0; }
  void SetError(const QString& text) const {
    if (errorText) *errorText = text;
  }
};

using W = CoreObjects::TextChars;

op::ORunAsMode RunAs(const Call& c, std::size_t type) {
  op::ORunAsMode mode;
  mode.SetRunAsType(c.N(type));
  mode.SetRunAsUser(c.v[type + 1].text.toStdU16String());
  mode.SetRunAsPassword(c.v[type + 2].text.toStdU16String());
  return mode;
}

// --- the code of the rows that are more than one call ------------------------------------------------

// The adapter changes answer at once; their outcome is collected here.
HRESULT NetworkStatus(Call& c, HRESULT hr) {
  if (FAILED(hr)) return hr;
  const int status = c.computer.exec_ipCheckLastActionStatus(kNetworkStatusWaitMs);
  if (status == kStatusFailed) {
    c.SetError(c.computer.GetLastErrorString());
    return kNotCompleted;
  }
  if (status == kStatusRunning) {
    c.SetError(QStringLiteral("request not completed in time"));
    return kNotCompleted;
  }
  return status ? static_cast<HRESULT>(static_cast<DWORD>(status) | 0x80070000u) : S_OK;
}

// The management engine's own codes are no HRESULTs: a failure among them must not read as a success, and
// its text says what the code would not.
HRESULT VProResult(Call& c, retcode rc) {
  const HRESULT hr = rc.ToHRESULT();
  if (rc.IsSuccess() || FAILED(hr)) return hr;
  std::u16string text;
  c.SetError(kes::text::toQString(FormatRetcodeMessage(text, rc)));
  return static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(hr) & 0xFFFFu));
}

HRESULT Software(Call& c, bool done) {
  if (done) return S_OK;
  c.SetError(c.computer.GetLastErrorString());
  return kNotCompleted;
}

// Every attribute is tried and then saved; the first failure is the one reported and returned, though the
// account exists.
template <typename Account>
HRESULT AddLocalAccount(Call& c, const char16_t* kind,
                        const std::vector<std::pair<int, HRESULT (*)(Account&, const Evaluated&)>>& setters,
                        HRESULT (CKesComputer::*add)(const char16_t*, Account*)) {
  std::unique_ptr<Account> account(new (std::nothrow) Account());
  if (!account) return E_OUTOFMEMORY;
  if (const HRESULT hr = (c.computer.*add)(c.T(0), account.get()); FAILED(hr)) return hr;
  HRESULT failed = S_OK;
  QString failedName;
  for (const auto& [argument, set] : setters) {
    const HRESULT hr = set(*account, c.v[static_cast<std::size_t>(argument)]);
    if (FAILED(hr) && SUCCEEDED(failed)) {
      failed = hr;
      failedName = c.member.arguments[static_cast<std::size_t>(argument)].name;
    }
  }
  if (const HRESULT hr = account->SetInfo(); FAILED(hr) && SUCCEEDED(failed)) {
    failed = hr;
    failedName = QStringLiteral("SetInfo");
  }
  if (FAILED(failed)) {
    const QString reason = failedName + QStringLiteral(": ") + Uxwin32::GetErrorString(failed, 0);
    SendConsoleMessage(MB_ICONWARNING,
                       u"The %s account: '%s' has been created on the computer '%s', however one or more attributes "
                       u"could not be set.\n%s",
                       kind, c.T(0), W(c.objectName).c_str(), W(reason).c_str());
  }
  return failed;
}

HRESULT AddLocalUser(Call& c) {
  using Setter = HRESULT (*)(CKesUser&, const Evaluated&);
  static const std::vector<std::pair<int, Setter>> setters = {
      {1, [](CKesUser& u, const Evaluated& e) { return u.set_FullName(e.text); }},
      {2, [](CKesUser& u, const Evaluated& e) { return u.set_Description(e.text); }},
      {3, [](CKesUser& u, const Evaluated& e) { return u.set_Password(e.text); }},
      {4, [](CKesUser& u, const Evaluated& e) { return u.set_PasswordExpired(e.number != 0); }},
      {5, [](CKesUser& u, const Evaluated& e) { return u.set_PasswordCannotChange(e.number != 0); }},
      {6, [](CKesUser& u, const Evaluated& e) { return u.set_PasswordNeverExpires(e.number != 0); }},
      {7, [](CKesUser& u, const Evaluated& e) { return u.set_AccountDisabled(e.number != 0); }},
  };
  return AddLocalAccount<CKesUser>(c, u"user", setters, &CKesComputer::exec_LocalUser_Add);
}

HRESULT AddLocalGroup(Call& c) {
  using Setter = HRESULT (*)(CKesGroup&, const Evaluated&);
  static const std::vector<std::pair<int, Setter>> setters = {
      {1, [](CKesGroup& g, const Evaluated& e) { return g.set_Description(e.text); }},
  };
  return AddLocalAccount<CKesGroup>(c, u"group", setters, &CKesComputer::exec_LocalGroup_Add);
}

// The configuration object a package text names, when it is of the kind asked for.
bool LoadPackage(const QString& text, std::int32_t type, CoreObjects::ODataObject* out) {
  std::int32_t id = 0;
  if (!SA_ReadPackageId(text, &id)) return false;
  auto* service = Services::KCoS::KesConfigManagement::GetConfigService();
  if (!service) return false;
  Services::KCoS::KesConfigManagement::OKesConfigObject object;
  if (service->GetObjectByID(id, object).GetCode() != 0) return false;
  if (object.GetInt32("Type") != type) return false;
  *out = object;
  return true;
}

HRESULT RunBatchPackage(Call& c) {
  CoreObjects::ODataObject object;
  if (!LoadPackage(c.v[0].text, op::ORunBatch::kType, &object)) {
    SendConsoleMessage(MB_ICONERROR, u"Failed to load the batch package %s.", c.T(0));
    return E_INVALIDARG;
  }
  return c.computer.exec_Batch(op::ORunBatch(object));
}

HRESULT InstallSoftwarePackage(Call& c) {
  CoreObjects::ODataObject object;
  if (!LoadPackage(c.v[0].text, op::OAppInstallPackage::kType, &object)) {
    SendConsoleMessage(MB_ICONERROR, u"Failed to load the software package %s.", c.T(0));
    return E_INVALIDARG;
  }
  const op::OAppInstallPackage package(object);
  const std::u16string folder = package.GetLocalFilePath().GetWString();
  return Software(c, c.computer.exec_SoftwareInstall(package.GetPackageInfo(), package.GetRunFromSource(),
                                                     package.GetTransferParentFolder(), folder.c_str(), nullptr));
}

HRESULT RunBatch(Call& c) {
  op::ORunBatch batch;
  batch.SetScriptPath(c.v[0].text.toStdU16String());
  batch.SetTransfer(c.B(1));
  batch.SetTransferFolder(c.B(2));
  batch.SetTransferPath(c.v[3].text.toStdU16String());
  batch.SetDeleteAfterTransfer(c.B(4));
  batch.SetRunAsMode(RunAs(c, 5));
  batch.SetHideWindow(c.B(8));
  batch.SetTimeoutSeconds(c.N(9));
  batch.SetKillOnTimeout(c.B(10));
  batch.SetOutputFile(c.v[11].text.toStdU16String());
  return c.computer.exec_Batch(batch);
}

HRESULT InstallPackage(Call& c) {
  op::OAppPackageInfo info;
  info.SetPath(c.T(0));
  info.SetAllUsers(c.B(1));
  info.SetCommandLine(c.T(2));
  return Software(c, c.computer.exec_SoftwareInstall(info, c.N(3), c.N(4), c.T(5), nullptr));
}

HRESULT SetRegistryValue(Call& c) {
  const auto type = static_cast<DWORD>(c.v[2].number);
  if (c.v[3].kind == 'n') {
    const auto data = static_cast<DWORD>(c.v[3].number);
    return c.computer.exec_registrySetValue(c.T(0), c.T(1), type, &data, sizeof data);
  }
  const QString& text = c.v[3].text;
  return c.computer.exec_registrySetValue(c.T(0), c.T(1), type, text.utf16(),
                                          static_cast<DWORD>(text.size() * sizeof(char16_t)));
}

HRESULT RemoveDevice(Call& c) {
  int reboot = 0;
  const HRESULT hr = c.computer.exec_dmRemoveDevice(c.T(0), &reboot);
  if (SUCCEEDED(hr) && reboot)
    SendConsoleMessage(MB_ICONWARNING, u"Action : Device Uninstall on %s requires a reboot", W(c.objectName).c_str());
  return hr;
}

HRESULT CopyDirectory(Call& c) {
  int failed = 0;
  const HRESULT hr =
      c.computer.exec_fileCopyDir(c.T(0), c.T(1), c.N(2), c.N(3), c.N(4), c.N(5), RunAs(c, 6), &failed);
  if (SUCCEEDED(hr) && failed) {
    c.SetError(QStringLiteral("Warning: One or more files failed to be copied to the destination directory..."));
    return kFilesSkipped;
  }
  return hr;
}

HRESULT StartProcess(Call& c) {
  return c.computer.exec_Process_StartNew(c.T(0), c.T(1), c.N(2), c.T(3), c.T(4), c.T(5), c.N(6), c.N(7), c.N(8),
                                          nullptr, c.N(10), c.N(11));
}

// --- the operations the table names ------------------------------------------------------------------

struct Operation {
  const char* name;
  const char* kinds;  // one letter per value, as Evaluated::kind
  HRESULT (*run)(Call&);
};

#define KES_VPRO(member) [](Call& c) { return VProResult(c, c.computer.member()); }

const Operation kOperations[] = {
    {"exec_DeleteObject", "", [](Call& c) { return c.computer.exec_DeleteObject(); }},
    {"exec_MoveObject", "t", [](Call& c) { return c.computer.exec_MoveObject(c.v[0].text); }},
    {"exec_RenameComputer", "tnttnnm",
     [](Call& c) {
       return c.computer.exec_RenameComputer(c.T(0), c.N(1), c.T(2), c.T(3), c.N(4), c.N(5),
                                             CoreObjects::OSignalTimer(c.v[6].ms));
     }},
    {"exec_JoinDomainWgrp", "tttnntnnm",
     [](Call& c) {
       return c.computer.exec_JoinDomainWgrp(c.T(0), c.T(1), c.T(2), c.N(3), c.N(4), c.T(5), c.N(6), c.N(7),
                                             CoreObjects::OSignalTimer(c.v[8].ms));
     }},
    {"exec_autoLoginConfig", "nntt",
     [](Call& c) {
       op::OWAutoLoginInfo info;
       info.SetAutoLogin(c.B(0));
       info.SetForceAutoLogin(c.B(1));
       info.SetAutoLoginUser(c.T(2));
       info.SetAutoLoginPwd(c.T(3));
       return c.computer.exec_autoLoginConfig(info);
     }},
    {"exec_autoLoginPrevent", "n", [](Call& c) { return c.computer.exec_autoLoginPrevent(c.N(0)); }},
    {"exec_fwSetFirewallOn", "n", [](Call& c) { return c.computer.exec_fwSetFirewallOn(c.N(0)); }},
    {"exec_GPUpdate", "nnnnt",
     [](Call& c) { return c.computer.exec_GPUpdate(c.N(0), c.N(1), c.N(2), c.N(3), nullptr); }},
    {"exec_SendPopupMessage", "ttnnt",
     [](Call& c) { return c.computer.exec_SendPopupMessage(c.T(0), c.T(1), c.N(2), c.N(3), c.T(4)); }},
    {"exec_LogoffUser", "nndntt",
     [](Call& c) { return c.computer.exec_LogoffUser(c.N(0), c.N(1), c.v[2].stamp, c.N(3), c.T(4), c.T(5)); }},
    {"exec_LockComputer", "t", [](Call& c) { return c.computer.exec_LockComputer(c.T(0)); }},
    {"exec_CancelShutdownActionScheduled", "",
     [](Call& c) { return c.computer.exec_CancelShutdownActionScheduled(); }},
    {"exec_LocalUser_SetPwd", "tt", [](Call& c) { return c.computer.exec_LocalUser_SetPwd(c.T(0), c.T(1)); }},
    {"addLocalUser", "ttttnnnn", AddLocalUser},
    {"exec_LocalUser_Delete", "t", [](Call& c) { return c.computer.exec_LocalUser_Delete(c.T(0)); }},
    {"addLocalGroup", "tt", AddLocalGroup},
    {"exec_LocalGroup_Delete", "t", [](Call& c) { return c.computer.exec_LocalGroup_Delete(c.T(0)); }},
    {"exec_LocalUser_Rename", "tt", [](Call& c) { return c.computer.exec_LocalUser_Rename(c.T(0), c.T(1)); }},
    {"exec_LocalGroup_Rename", "tt", [](Call& c) { return c.computer.exec_LocalGroup_Rename(c.T(0), c.T(1)); }},
    {"exec_LocalGroup_AddMember", "tt",
     [](Call& c) { return c.computer.exec_LocalGroup_AddMember(c.T(0), c.T(1)); }},
    {"exec_LocalGroup_DeleteMember", "tt",
     [](Call& c) { return c.computer.exec_LocalGroup_DeleteMember(c.T(0), c.T(1)); }},
    {"exec_WakeOnLan", "tttn",
     [](Call& c) { return c.computer.exec_WakeOnLan(c.T(0), c.T(1), c.T(2), c.N(3)); }},
    {"exec_Shutdown", "nnndntnn",
     [](Call& c) {
       return c.computer.exec_Shutdown(c.N(0), c.N(1), c.N(2), c.v[3].stamp, c.N(4), c.T(5), c.N(6), c.N(7));
     }},
    {"exec_IVPro_PowerOn", "", KES_VPRO(exec_IVPro_PowerOn)},
    {"exec_IVPro_PowerOff", "", KES_VPRO(exec_IVPro_PowerOff)},
    {"exec_IVPro_PowerRestart", "", KES_VPRO(exec_IVPro_PowerRestart)},
    {"exec_IVPro_PowerRestartToBIOS", "", KES_VPRO(exec_IVPro_PowerRestartToBIOS)},
    {"exec_SetPrimaryDNSsuffix", "tnnn",
     [](Call& c) { return c.computer.exec_SetPrimaryDNSsuffix(c.T(0), c.N(1), c.N(2), c.N(3)); }},
    {"exec_ipSetDefaultGW", "ta",
     [](Call& c) { return NetworkStatus(c, c.computer.exec_ipSetDefaultGW(c.T(0), c.v[1].addresses)); }},
    {"enableDHCP", "tn",
     [](Call& c) {
       return NetworkStatus(c, c.B(1) ? c.computer.exec_ipSetNetSetting(c.T(0), nullptr, nullptr, nullptr)
                                      : c.computer.exec_ipEnableDHCP_IP(c.T(0)));
     }},
    {"exec_ipRenewDHCPLease", "t",
     [](Call& c) { return NetworkStatus(c, c.computer.exec_ipRenewDHCPLease(c.T(0))); }},
    {"exec_ipSetStatic_DNS", "ta",
     [](Call& c) { return NetworkStatus(c, c.computer.exec_ipSetStatic_DNS(c.T(0), c.v[1].addresses)); }},
    {"exec_ipAddStatic_DNS", "ta",
     [](Call& c) { return NetworkStatus(c, c.computer.exec_ipAddStatic_DNS(c.T(0), c.v[1].addresses)); }},
    {"exec_registrySetValue", "ttnx", SetRegistryValue},
    {"exec_registrySetMZStringValue", "tts",
     [](Call& c) { return c.computer.exec_registrySetMZStringValue(c.T(0), c.T(1), c.v[2].strings); }},
    {"exec_registrySetBinaryValue", "ttt",
     [](Call& c) { return c.computer.exec_registrySetBinaryValue(c.T(0), c.T(1), c.T(2)); }},
    {"exec_registryDelValue", "tt", [](Call& c) { return c.computer.exec_registryDelValue(c.T(0), c.T(1)); }},
    {"exec_registryAddKey", "t", [](Call& c) { return c.computer.exec_registryAddKey(c.T(0)); }},
    {"exec_registryDelKey", "tn", [](Call& c) { return c.computer.exec_registryDelKey(c.T(0), c.N(1)); }},
    {"exec_registryApplyRegFile", "t", [](Call& c) { return c.computer.exec_registryApplyRegFile(c.T(0)); }},
    {"exec_dmDisableDevice", "tn", [](Call& c) { return c.computer.exec_dmDisableDevice(c.T(0), c.N(1)); }},
    {"exec_dmRemoveDevice", "t", RemoveDevice},
    {"exec_fileCopyFile", "ttnnntt",
     [](Call& c) { return c.computer.exec_fileCopyFile(c.T(0), c.T(1), c.N(2), c.N(3), RunAs(c, 4)); }},
    {"exec_fileRemoveFile", "tntt", [](Call& c) { return c.computer.exec_fileRemoveFile(c.T(0), RunAs(c, 1)); }},
    {"exec_fileCopyDir", "ttnnnnntt", CopyDirectory},
    {"exec_fileMakeDirectory", "tntt",
     [](Call& c) { return c.computer.exec_fileMakeDirectory(c.T(0), RunAs(c, 1)); }},
    {"exec_fileRemoveDirectory", "tnnntt",
     [](Call& c) { return c.computer.exec_fileRemoveDirectory(c.T(0), c.N(1), c.N(2), RunAs(c, 3)); }},
    {"exec_fileTransferFile", "ttn",
     [](Call& c) {
       return c.computer.exec_fileTransferFile(c.T(0), c.T(1), c.N(2), nullptr, nullptr, {}, nullptr);
     }},
    {"exec_fileTransferDir", "ttnn",
     [](Call& c) {
       return c.computer.exec_fileTransferDir(c.T(0), c.T(1), c.N(2), c.N(3), nullptr, nullptr, {}, nullptr);
     }},
    {"exec_EnvVar_AddModify", "ttntn",
     [](Call& c) { return c.computer.exec_EnvVar_AddModify(c.T(0), c.T(1), c.N(2), c.T(3), c.N(4)); }},
    {"exec_EnvVar_Remove", "tnt", [](Call& c) { return c.computer.exec_EnvVar_Remove(c.T(0), c.N(1), c.T(2)); }},
    {"exec_Share_Add", "ttt", [](Call& c) { return c.computer.exec_Share_Add(c.T(0), c.T(1), c.T(2)); }},
    {"exec_Share_Modify", "ttn", [](Call& c) { return c.computer.exec_Share_Modify(c.T(0), c.T(1), c.N(2)); }},
    {"exec_Share_Remove", "t", [](Call& c) { return c.computer.exec_Share_Remove(c.T(0)); }},
    {"shareLocalPrinter", "ntt",
     [](Call& c) {
       return c.B(0) ? c.computer.exec_localPrinter_Share(c.T(1), c.T(2)) : c.computer.exec_localPrinter_UnShare(c.T(1));
     }},
    {"exec_localPrinter_Remove", "t", [](Call& c) { return c.computer.exec_localPrinter_Remove(c.T(0)); }},
    {"exec_userPrinter_Add", "tnt",
     [](Call& c) { return c.computer.exec_userPrinter_Add(c.T(0), c.N(1), c.T(2)); }},
    {"exec_userPrinter_Remove", "tt", [](Call& c) { return c.computer.exec_userPrinter_Remove(c.T(0), c.T(1)); }},
    {"exec_Printer_SetAsUserDefault", "tt",
     [](Call& c) { return c.computer.exec_Printer_SetAsUserDefault(c.T(0), c.T(1)); }},
    {"exec_NetMap_Add", "tttntt",
     [](Call& c) { return c.computer.exec_NetMap_Add(c.T(0), c.T(1), c.T(2), c.N(3), c.T(4), c.T(5)); }},
    {"exec_NetMap_SetPersistent", "ttn",
     [](Call& c) { return c.computer.exec_NetMap_SetPersistent(c.T(0), c.T(1), c.N(2)); }},
    {"exec_NetMap_Remove", "ttn", [](Call& c) { return c.computer.exec_NetMap_Remove(c.T(0), c.T(1), c.N(2)); }},
    {"exec_Service_Start", "tnn",
     [](Call& c) {
       return c.computer.exec_Service_Start(c.T(0), c.N(1), static_cast<unsigned long>(c.v[2].number));
     }},
    {"exec_Service_Stop", "tnn",
     [](Call& c) {
       return c.computer.exec_Service_Stop(c.T(0), c.N(1), static_cast<unsigned long>(c.v[2].number));
     }},
    {"exec_Service_ReStart", "tn",
     [](Call& c) { return c.computer.exec_Service_ReStart(c.T(0), static_cast<unsigned long>(c.v[1].number)); }},
    {"exec_Service_setStartUpType", "tn",
     [](Call& c) { return c.computer.exec_Service_setStartUpType(c.T(0), c.N(1)); }},
    {"exec_Service_setLogonAsSys", "tn",
     [](Call& c) { return c.computer.exec_Service_setLogonAsSys(c.T(0), c.N(1)); }},
    {"exec_Service_setLogonAs", "ttt",
     [](Call& c) {
       if (c.v[1].text.isEmpty()) return E_INVALIDARG;
       return c.computer.exec_Service_setLogonAs(c.T(0), c.T(1), c.T(2));
     }},
    {"exec_Service_Uninstall", "t", [](Call& c) { return c.computer.exec_Service_Uninstall(c.T(0)); }},
    {"runBatchPackage", "t", RunBatchPackage},
    {"exec_Batch", "tnntnnttnnnt", RunBatch},
    {"exec_Process_StartNew", "ttntttnnntnn", StartProcess},
    {"exec_Process_Kill", "tn", [](Call& c) { return c.computer.exec_Process_Kill(c.T(0), c.N(1)); }},
    {"exec_wusSetSettings", "nnn", [](Call& c) { return c.computer.exec_wusSetSettings(c.N(0), c.N(1), c.N(2)); }},
    {"exec_wusDownloadUpt", "tn",
     [](Call& c) { return c.computer.exec_wusDownloadUpt(c.T(0), c.N(1), static_cast<std::int32_t*>(nullptr)); }},
    {"exec_wusInstallUpt", "tn",
     [](Call& c) { return c.computer.exec_wusInstallUpt(c.T(0), c.N(1), static_cast<std::int32_t*>(nullptr)); }},
    {"exec_wusDownloadAllUpt", "n", [](Call& c) { return c.computer.exec_wusDownloadAllUpt(c.N(0)); }},
    {"exec_wusInstallAllUpt", "n", [](Call& c) { return c.computer.exec_wusInstallAllUpt(c.N(0)); }},
    {"installSoftwarePackage", "t", InstallSoftwarePackage},
    {"exec_SoftwareInstall", "tntnnt", InstallPackage},
    {"exec_SoftwareReinstall", "ttt",
     [](Call& c) { return Software(c, c.computer.exec_SoftwareReinstall(c.T(0), c.T(1), c.T(2), nullptr)); }},
    {"exec_SoftwareUpgrade", "ttttt",
     [](Call& c) {
       return Software(c, c.computer.exec_SoftwareUpgrade(c.T(0), c.T(1), c.T(2), c.T(3), c.T(4), nullptr));
     }},
    {"exec_SoftwareUninstall", "ttt",
     [](Call& c) { return Software(c, c.computer.exec_SoftwareUninstall(c.T(0), c.T(1), c.T(2), nullptr)); }},
    {"exec_InstallKesAgents", "n", [](Call& c) { return c.computer.exec_InstallKesAgents(c.N(0)); }},
    {"exec_UnInstallKesAgents", "nn", [](Call& c) { return c.computer.exec_UnInstallKesAgents(c.N(0), c.N(1)); }},
    {"exec_SetAgentsComPort", "nn", [](Call& c) { return c.computer.exec_SetAgentsComPort(c.N(0), c.N(1)); }},
    {"exec_SetRMCClientSettings", "nnnnnnnnnn",
     [](Call& c) {
       return c.computer.exec_SetRMCClientSettings(c.N(0), c.N(1), c.N(2), c.N(3), c.N(4), c.N(5), c.N(6), c.N(7),
                                                   c.N(8), c.N(9));
     }},
    {"exec_SetPostNotifyEmailSettings", "nttttntt",
     [](Call& c) {
       return c.computer.exec_SetPostNotifyEmailSettings(c.N(0), c.T(1), c.T(2), c.T(3), c.T(4), c.N(5), c.T(6),
                                                         c.T(7));
     }},
    {"exec_SetPostNotifyCLogSettings", "ntt",
     [](Call& c) { return c.computer.exec_SetPostNotifyCLogSettings(c.N(0), c.T(1), c.T(2)); }},
};

#undef KES_VPRO

const Operation* FindOperation(std::string_view name) {
  for (const Operation& operation : kOperations)
    if (name == operation.name) return &operation;
  return nullptr;
}

// --- the table text ----------------------------------------------------------------------------------

template <typename T>
bool Number(std::string_view text, T* out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "A<i>" of an argument the method has.
bool ArgumentRef(std::string_view text, const OBJECT_METHOD_DEF& method, int* index) {
  return text.size() > 1 && text[0] == 'A' && Number(text.substr(1), index) && *index >= 0 &&
         *index < method.argumentCount;
}

bool IsNumeric(SAO_DATATYPE type) { return type >= SDT_BYTE && type <= SDT_DOUBLE; }
bool IsFlagOrNumber(SAO_DATATYPE type) { return IsNumeric(type) || type == SDT_BOOLEAN; }

// The kind the value has for its operation, 0 when the argument's type does not allow the conversion.
char KindOf(const Value& value, const OBJECT_METHOD_DEF& method) {
  if (value.source == Value::Source::Null) return 't';
  if (value.source == Value::Source::Number) return 'n';
  const OBJECT_METHOD_ARG_DEF& arg = method.arguments[value.argument];
  const bool list = arg.isArray != 0;
  switch (value.conversion) {
    case Value::Conversion::Optional:
      // A missing argument reads as 0, which only a flag or a number can be.
      return !list && IsFlagOrNumber(arg.type) ? 'n' : 0;
    case Value::Conversion::None:
      if (list) return 0;
      if (arg.type == SDT_TEXT) return 't';
      if (arg.type == SDT_DATETIME) return 'd';
      return IsFlagOrNumber(arg.type) ? 'n' : 0;
    case Value::Conversion::Minutes:
      return !list && IsNumeric(arg.type) ? 'm' : 0;
    case Value::Conversion::StartType:
      return !list && arg.type == SDT_TEXT ? 'n' : 0;
    case Value::Conversion::UpdateType:
      return !list && IsNumeric(arg.type) ? 'n' : 0;
    case Value::Conversion::RegType:
      return !list && IsFlagOrNumber(arg.type) ? 'n' : 0;
    case Value::Conversion::IPv4:
      return list && arg.type == SDT_TEXT ? 'a' : 0;
    case Value::Conversion::Strings:
      return list && arg.type == SDT_TEXT ? 's' : 0;
    case Value::Conversion::When:
      return !list && IsFlagOrNumber(arg.type) && IsFlagOrNumber(method.arguments[value.whenArgument].type) &&
                     !method.arguments[value.whenArgument].isArray
                 ? 'n'
                 : 0;
  }
  return 0;
}

bool ParseValue(const std::string& token, const OBJECT_METHOD_DEF& method, Value* value) {
  if (token == "null") {
    value->source = Value::Source::Null;
    return true;
  }
  if (token.empty() || token[0] != 'A') {
    value->source = Value::Source::Number;
    return Number(std::string_view(token), &value->number);
  }
  value->source = Value::Source::Argument;
  const std::size_t colon = token.find(':');
  if (!ArgumentRef(std::string_view(token).substr(0, colon), method, &value->argument)) return false;
  if (colon == std::string::npos) return true;
  const std::string conversion = token.substr(colon + 1);
  static const std::pair<const char*, Value::Conversion> kConversions[] = {
      {"minutes", Value::Conversion::Minutes},   {"starttype", Value::Conversion::StartType},
      {"updatetype", Value::Conversion::UpdateType}, {"regtype", Value::Conversion::RegType},
      {"ipv4", Value::Conversion::IPv4},         {"strings", Value::Conversion::Strings},
      {"opt", Value::Conversion::Optional},
  };
  for (const auto& [name, kind] : kConversions)
    if (conversion == name) {
      value->conversion = kind;
      return true;
    }
  if (conversion.starts_with("when:")) {
    value->conversion = Value::Conversion::When;
    return ArgumentRef(std::string_view(conversion).substr(5), method, &value->whenArgument);
  }
  return false;
}

std::unique_ptr<SA_ComputerMethodTable> gTable;

// --- running a row -----------------------------------------------------------------------------------

// The rows run outside an object, with the same argument readers as the objects' own methods.
struct Arguments : SA_baseObject {
  using SA_baseObject::GetMethodArgument;
  using SA_baseObject::GetMethodArgumentText;
};

const METHOD_ARGUMENT& Argument(const SAO_MEMBER& member, int index) {
  return Arguments::GetMethodArgument(member, index);
}

// The argument as its declared type.
void ReadDeclared(const SAO_MEMBER& member, int index, Evaluated* out) {
  const METHOD_ARGUMENT& argument = Argument(member, index);
  out->null = false;
  if (argument.IsTypeText()) {
    out->kind = 't';
    out->text = Arguments::GetMethodArgumentText(member, index);
  } else if (argument.IsTypeDateTime()) {
    out->kind = 'd';
    out->stamp = argument.GetValueDateTime();
  } else if (argument.IsTypeBoolean()) {
    out->kind = 'n';
    out->number = argument.GetValue() != 0 ? 1 : 0;
  } else {
    out->kind = 'n';
    out->number = argument.GetValue64();
  }
}

HRESULT StartTypeCode(const QString& text, std::int64_t* code) {
  static const std::pair<const char*, int> kTypes[] = {
      {"automatic", 2}, {"manual", 3}, {"disabled", 4}, {"boot", 0}, {"system", 1}};
  for (const auto& [name, value] : kTypes)
    if (text.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
      *code = value;
      return S_OK;
    }
  return E_INVALIDARG;
}

// A flag or number the member does not carry, which reads as 0.
bool Missing(const Value& value, const SAO_MEMBER& member) {
  return value.conversion == Value::Conversion::Optional && value.argument >= member.GetMethodArgCount();
}

// An argument value as the row converts it.
HRESULT ReadArgument(const Value& value, const SAO_MEMBER& member, Evaluated* e) {
  e->kind = 'n';
  e->null = false;
  if (Missing(value, member)) return S_OK;
  const METHOD_ARGUMENT& argument = Argument(member, value.argument);
  switch (value.conversion) {
    case Value::Conversion::None:
    case Value::Conversion::Optional:
      ReadDeclared(member, value.argument, e);
      return S_OK;
    case Value::Conversion::Minutes:
      e->kind = 'm';
      e->ms = SA_MinutesToTimerMs(static_cast<std::uint64_t>(argument.GetValue64()));
      return S_OK;
    case Value::Conversion::StartType:
      return StartTypeCode(argument.GetValueAsString(), &e->number);
    case Value::Conversion::UpdateType: {
      const std::int64_t type = argument.GetValue64();
      if (type < 0 || type > 2) return E_INVALIDARG;
      e->number = type == 0 ? -1 : type;
      return S_OK;
    }
    case Value::Conversion::RegType:
      e->number = argument.GetValue() != 0 ? REG_EXPAND_SZ : REG_SZ;
      return S_OK;
    case Value::Conversion::IPv4: {
      e->kind = 'a';
      QStringList texts;
      argument.GetValueAsString(&texts);
      for (const QString& text : texts) {
        DWORD address = 0;
        if (const HRESULT hr = SA_ReadIPv4Address(text, &address); FAILED(hr)) return hr;
        e->addresses.push_back({address, 0});
      }
      return e->addresses.empty() ? E_INVALIDARG : S_OK;
    }
    case Value::Conversion::Strings: {
      e->kind = 's';
      CComVariant variant;
      if (const HRESULT hr = argument.GetValue(&variant); FAILED(hr)) return hr;
      return CVariantHelper::GetVariantArrayValues(&variant, &e->strings);
    }
    case Value::Conversion::When:
      e->number = Argument(member, value.whenArgument).GetValue() != 0 ? argument.GetValue64() : -1;
      return S_OK;
  }
  return S_OK;
}

// Reads every argument the row uses first, so a short member throws before any conversion or call.
HRESULT Evaluate(const SA_COMPUTER_METHOD_ROW& row, const SAO_MEMBER& member, std::vector<Evaluated>* out) {
  for (const Value& value : row.values) {
    if (value.source != Value::Source::Argument || Missing(value, member)) continue;
    Argument(member, value.argument);
    if (value.conversion == Value::Conversion::When) Argument(member, value.whenArgument);
  }
  out->clear();
  out->reserve(row.values.size());
  for (const Value& value : row.values) {
    Evaluated e;
    if (value.source == Value::Source::Number) {
      e.kind = 'n';
      e.null = false;
      e.number = value.number;
    } else if (value.source == Value::Source::Argument) {
      if (const HRESULT hr = ReadArgument(value, member, &e); FAILED(hr)) return hr;
    }
    out->push_back(std::move(e));
  }
  return S_OK;
}

}  // namespace

// --- the table ---------------------------------------------------------------------------------------

bool SA_ComputerMethodTable::Parse(std::string_view text, const std::vector<SAO_ObjectDefTable::Entry>& descriptors,
                                   std::string* error) {
  rows_.clear();
  SA_RowLineReader reader(text);
  const auto fail = [&](const std::string& why) {
    if (error) *error = "computer method table line " + std::to_string(reader.LineNumber()) + ": " + why;
    rows_.clear();
    return false;
  };
  const OBJECT_DEF* computer = nullptr;
  for (const SAO_ObjectDefTable::Entry& entry : descriptors)
    if (entry.className == u"SA_ComputerObject") computer = &entry.def;
  std::vector<std::string> t;
  std::vector<bool> quoted;
  bool unterminated = false;
  while (reader.Next(&t, &quoted, &unterminated)) {
    if (!computer) return fail("no descriptor of SA_ComputerObject");
    SA_COMPUTER_METHOD_ROW row;
    const bool separator = t[0] == "separator";
    if (separator ? t.size() != 2 : (t[0] != "method" || t.size() < 4 || !quoted[2]))
      return fail("expected: method <row> \"<name>\" <operation> <value>... or separator <row>");
    if (!Number(std::string_view(t[1]), &row.row)) return fail("not a row number: " + t[1]);
    if (row.row != static_cast<int>(rows_.size())) return fail("rows must follow in order from 0");
    if (row.row >= computer->methodCount) return fail("the descriptor has no such row");
    const OBJECT_METHOD_DEF& method = computer->methods[row.row];
    const std::u16string declared = method.name ? std::u16string(method.name) : std::u16string();
    if (separator) {
      if (!declared.empty() || method.argumentCount != 0) return fail("the descriptor's row is no separator");
    } else {
      row.name = kes::text::toUtf16(t[2]);
      row.operation = t[3];
      if (row.name.empty() || declared != row.name) return fail("the row has another name: " + t[2]);
      const Operation* operation = FindOperation(row.operation);
      if (!operation) return fail("unknown operation " + row.operation);
      for (std::size_t i = 4; i < t.size(); ++i) {
        Value value;
        if (quoted[i] || !ParseValue(t[i], method, &value)) return fail("not a value of this row: " + t[i]);
        row.values.push_back(value);
      }
      const std::string_view kinds = operation->kinds;
      if (row.values.size() != kinds.size())
        return fail(row.operation + " takes " + std::to_string(kinds.size()) + " values");
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        const char kind = KindOf(row.values[i], method);
        if (kind == 0 || (kinds[i] != 'x' && kind != kinds[i]) || (kinds[i] == 'x' && kind != 't' && kind != 'n'))
          return fail("value " + std::to_string(i + 1) + " of " + row.operation + " is of the wrong kind");
      }
    }
    rows_.push_back(std::move(row));
  }
  if (unterminated) return fail("unterminated text");
  if (computer && static_cast<int>(rows_.size()) != computer->methodCount)
    return fail("the rows do not cover every method of the descriptor");
  return true;
}

const SA_COMPUTER_METHOD_ROW* SA_ComputerMethodTable::Row(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size()) || rows_[static_cast<std::size_t>(row)].name.empty())
    return nullptr;
  return &rows_[static_cast<std::size_t>(row)];
}

const SA_ComputerMethodTable& SA_GetComputerMethodTable() {
  static const SA_ComputerMethodTable empty;
  return gTable ? *gTable : empty;
}

std::string_view SA_BuiltInComputerMethodText() { return kes::embedded::computerMethodRows; }

void SA_LoadComputerMethodTable() {
  auto table = std::make_unique<SA_ComputerMethodTable>();
  std::string error;
  if (!table->Parse(SA_BuiltInComputerMethodText(), SAO_ObjectDefs(), &error)) throw std::runtime_error(error);
  gTable = std::move(table);
}

void SA_UnloadComputerMethodTable() { gTable.reset(); }

bool SA_ReadPackageId(const QString& text, std::int32_t* id) {
  // The field reader ends an unclosed group before the last character; that is no group.
  const qsizetype open = text.indexOf(u'[');
  if (open < 0 || text.indexOf(u']', open + 1) < 0) return false;
  retcode rc;
  const std::u16string field = CoreObjects::ExtractDelimitedField(text.toStdU16String(), u"[]", 1, rc);
  if (!rc.IsSuccess()) return false;
  const std::string digits = kes::text::toQString(field).trimmed().toStdString();
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return Number(std::string_view(digits), id);
}

DWORD SA_MinutesToTimerMs(std::uint64_t minutes) {
  // INFINITE would never fire; the longest finite wait is one below it.
  constexpr std::uint64_t kLongest = INFINITE - 1;
  if (minutes > kLongest / 60000) return static_cast<DWORD>(kLongest);
  return static_cast<DWORD>(minutes * 60000);
}

HRESULT SA_RunComputerMethod(CKesComputer& computer, const QString& objectName, int row, const SAO_MEMBER& member,
                             QString* errorText) {
  if (errorText) errorText->clear();
  const SA_COMPUTER_METHOD_ROW* entry = SA_GetComputerMethodTable().Row(row);
  if (!entry) return SA_E_UNKNOWN_MEMBER;
  const Operation* operation = FindOperation(entry->operation);
  if (!operation) return SA_E_UNKNOWN_MEMBER;
  Call call{computer, member, objectName, errorText, {}};
  if (const HRESULT hr = Evaluate(*entry, member, &call.v); FAILED(hr)) return hr;
  return operation->run(call);
}

// --- SA_ComputerObject -------------------------------------------------------------------------------

HRESULT SA_ComputerObject::SetObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  ForgetAnswers();
  if (member->uID >= SA_EXTENDED_MEMBER_BASE) {
    if (!GetComputer()) return kesobjects::kNotBound;
    return SA_ADSI_ExtendedHelper::adexSetObjectProperty(GetComputer(), member);
  }
  HRESULT hr = SA_E_UNKNOWN_MEMBER;
  const int row = member->type == SMT_ATTRIBUTE ? getObjectMemberIndex(member) : -1;
  if (row == 16 || row == 19 || row == 20) {
    if (CKesComputer* computer = GetComputer()) {
      if (row == 16) hr = computer->set_AccountDisabled(member->GetValue() != 0 ? 1 : 0);
      else if (row == 19) hr = computer->set_Description(member->GetValueAsString());
      else hr = computer->set_Location(member->GetValueAsString());
    } else {
      hr = kesobjects::kNotBound;
    }
  }
  member->SetObjectStatus(hr);
  return hr;
}

HRESULT SA_ComputerObject::SetObjectPropertiesApply() {
  ForgetAnswers();
  return GetComputer() ? GetComputer()->SetInfo() : kesobjects::kNotBound;
}

HRESULT SA_ComputerObject::ExecObjectMethod(SAO_MEMBER* member, QString* errorText) {
  if (errorText) errorText->clear();
  if (!member) return E_INVALIDARG;
  ForgetAnswers();
  const int row = member->type == SMT_METHOD ? getObjectMemberIndex(member) : -1;
  if (!SA_GetComputerMethodTable().Row(row)) return SA_E_UNKNOWN_MEMBER;
  if (!GetComputer()) return kesobjects::kNotBound;
  return SA_RunComputerMethod(*GetComputer(), m_csObjectName, row, *member, errorText);
}
