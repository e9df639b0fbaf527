// The computer object's actions on its account, sessions, power, local accounts and our agent. Each runs
// through the common path (RunAction) and changes the computer through its link.
#include <optional>

#include "collectors/power.h"
#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/widetext.h"
#include "platform/machine/clock.h"
#include "platform/win32/security.h"

using kesbase::ToWide;
using namespace kescomputer;
namespace op = Services::KCoS::Operator;
namespace col = kes::collectors;

namespace kescomputer {

namespace {

// exec_Shutdown's kinds as the power action each asks for.
constexpr struct {
  int kind;
  std::int32_t actType;
} kShutdownKinds[] = {
    {0, col::kPowerShutdown},
    {2, col::kPowerRestart},
    {3, col::kPowerStandby},
    {4, col::kPowerSafeModeRestart},
};

}  // namespace

bool ShutdownActType(int kind, std::int32_t& actType) {
  for (const auto& row : kShutdownKinds)
    if (row.kind == kind) {
      actType = row.actType;
      return true;
    }
  return false;
}

}  // namespace kescomputer

namespace {

std::u16string flag(int value) { return value ? u"1" : u"0"; }

// The types the power record carries out now, and so the ones it may plan for later.
bool plannable(std::int32_t actType) {
  switch (actType) {
    case col::kPowerShutdown:
    case col::kPowerRestart:
    case col::kPowerLogoff:
    case col::kPowerStandby:
    case col::kPowerSafeModeRestart:
    case col::kPowerHibernate:
    case col::kPowerLogoffAll:
      return true;
    default:
      return false;
  }
}

// The settings the agent reads, with the range each may take (booleans are stored as 0 or 1).
enum AgentSettingId {
  kComPort,
  kPreSessionAction,
  kPostSessionAction,
  kNotifyScreen,
  kNotifyEmail,
  kNotifyCentralLog,
  kNoVisualNotification,
  kNotifyWaitSeconds,
  kPromptWaitSeconds,
  kLockedCancelsPrompt,
  kAuthorizeLocalAdmins,
  kSmtpRecipients,
  kSmtpSender,
  kSmtpSubject,
  kSmtpServer,
  kSmtpPort,
  kSmtpAccount,
  kSmtpPassword,
  kCentralLogPath,
  kCentralLogLineFormat,
};

enum class SettingKind { Number, Boolean, Text };

constexpr struct AgentSetting {
  AgentSettingId id;
  std::u16string_view section;
  std::u16string_view name;
  SettingKind kind;
  std::int64_t minimum, maximum;
} kAgentSettings[] = {
    {kComPort, u"KAGT", u"communicationPort", SettingKind::Number, 1, 65535},
    {kPreSessionAction, u"KRMS", u"PreSessionAction", SettingKind::Number, 1, 5},
    {kPostSessionAction, u"KRMS", u"PostSessionAction", SettingKind::Number, 1, 5},
    {kNotifyScreen, u"KRMS", u"NotifyPastSession", SettingKind::Boolean, 0, 1},
    {kNotifyEmail, u"KRMS", u"NotifyPastSession_Email", SettingKind::Boolean, 0, 1},
    {kNotifyCentralLog, u"KRMS", u"NotifyPastSession_CLog", SettingKind::Boolean, 0, 1},
    {kNoVisualNotification, u"KRMS", u"NoVisualNotification", SettingKind::Number, 0, 2},
    {kNotifyWaitSeconds, u"KRMS", u"NotifyWaitSeconds", SettingKind::Number, 0, 0xFFFFFFFF},
    {kPromptWaitSeconds, u"KRMS", u"PromptWaitSeconds", SettingKind::Number, 0, 30},
    {kLockedCancelsPrompt, u"KRMS", u"LockedCancelsPrompt", SettingKind::Boolean, 0, 1},
    {kAuthorizeLocalAdmins, u"KRMS", u"AuthorizeLocalAdmins", SettingKind::Boolean, 0, 1},
    {kSmtpRecipients, u"KRMS", u"smtp_Recs", SettingKind::Text, 0, 0},
    {kSmtpSender, u"KRMS", u"smtp_From", SettingKind::Text, 0, 0},
    {kSmtpSubject, u"KRMS", u"smtp_Subject", SettingKind::Text, 0, 0},
    {kSmtpServer, u"KRMS", u"smtp_Server", SettingKind::Text, 0, 0},
    {kSmtpPort, u"KRMS", u"smtp_Port", SettingKind::Number, 1, 0xFFFFFFFF},
    {kSmtpAccount, u"KRMS", u"smtp_Account", SettingKind::Text, 0, 0},
    {kSmtpPassword, u"KRMS", u"smtp_AccountPwd", SettingKind::Text, 0, 0},
    {kCentralLogPath, u"KRMS", u"NotifyPastSession_CLogPath", SettingKind::Text, 0, 0},
    {kCentralLogLineFormat, u"KRMS", u"NotifyPastSession_CLogLineFormat", SettingKind::Text, 0, 0},
};

const AgentSetting& SettingRow(AgentSettingId id) { return kAgentSettings[id]; }

// Collects the values of one action, checked against their ranges, and the journal's view of them.
class AgentSettings {
 public:
  void Number(AgentSettingId id, std::int64_t value) {
    const AgentSetting& row = SettingRow(id);
    if (row.kind == SettingKind::Boolean) value = value != 0;
    if (value < row.minimum || value > row.maximum) valid_ = false;
    AgentSettingValue v;
    v.section = row.section;
    v.name = row.name;
    v.number = true;
    v.dword = static_cast<DWORD>(value);
    values_.push_back(v);
    args_.push_back({row.name, ArgNumber(value)});
  }
  void Text(AgentSettingId id, const char16_t* value) {
    const AgentSetting& row = SettingRow(id);
    AgentSettingValue v;
    v.section = row.section;
    v.name = row.name;
    v.text = ArgText(value);
    args_.push_back({row.name, v.text});
    values_.push_back(std::move(v));
  }
  bool valid() const { return valid_; }
  const std::vector<AgentSettingValue>& values() const { return values_; }
  const std::vector<kes::machine::Arg>& args() const { return args_; }

 private:
  bool valid_ = true;
  std::vector<AgentSettingValue> values_;
  std::vector<kes::machine::Arg> args_;
};

static_assert(std::size(kAgentSettings) == kCentralLogLineFormat + 1, "one row per setting, in id order");

// The account that acts, as a popup names its sender.
std::u16string actingAccount() {
  const kes::accounts::TokenPtr token = kes::accounts::currentToken();
  if (!token) return {};
  return token->domain().empty() ? token->name() : token->domain() + u"\\" + token->name();
}

// One poll of a wait on the machines' clock.
constexpr DWORD kWaitPollMs = 1000;

}  // namespace

// --- the computer's directory account ---------------------------------------------------------------------

HRESULT CKesComputer::set_AccountDisabled(int value) {
  if (!IsBound()) return E_HANDLE;
  StageFlags(value ? UF_ACCOUNTDISABLE : 0, value ? 0 : UF_ACCOUNTDISABLE);
  return S_OK;
}

HRESULT CKesComputer::set_Description(const QString& value) {
  if (!IsBound()) return E_HANDLE;
  Stage(u"description", value.isEmpty() ? std::vector<std::string>{} : std::vector{value.toUtf8().toStdString()});
  return S_OK;
}

HRESULT CKesComputer::set_Location(const QString& value) {
  if (!IsBound()) return E_HANDLE;
  Stage(u"location", value.isEmpty() ? std::vector<std::string>{} : std::vector{value.toUtf8().toStdString()});
  return S_OK;
}

HRESULT CKesComputer::SetInfo() {
  const std::u16string dn = target().dn;
  return RunAction(ComputerMemberRow(M_SetInfo), {{u"dn", dn}}, [this](ActionScope&) {
    const Target t = target();
    if (t.source != Target::Source::Entry) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    return WriteStaged(TakeStaged());
  });
}

HRESULT CKesComputer::exec_DeleteObject() {
  const std::u16string dn = target().dn;
  return RunAction(ComputerMemberRow(M_exec_DeleteObject), {{u"dn", dn}},
                   [this](ActionScope&) { return CKesRootObject::exec_DeleteObject(); });
}

HRESULT CKesComputer::exec_MoveObject(const QString& container) {
  return RunAction(ComputerMemberRow(M_exec_MoveObject), {{u"dn", target().dn}, {u"container", ToWide(container)}},
                   [&](ActionScope&) { return CKesRootObject::exec_MoveObject(container); });
}

// --- operating system and sessions ---------------------------------------------------------------------

HRESULT CKesComputer::exec_autoLoginConfig(op::OWAutoLoginInfo info) {
  const op::OWAutoLoginInfo settings(info.Clone());
  return RunAction(ComputerMemberRow(M_exec_autoLoginConfig),
                   {{u"AutoLogin", flag(settings.GetAutoLogin())},
                    {u"ForceAutoLogin", flag(settings.GetForceAutoLogin())},
                    {u"AutoLoginUser", settings.GetAutoLoginUser().GetWString()},
                    {u"AutoLoginPwd", settings.GetAutoLoginPwd().GetWString()}},
                   [&](ActionScope& scope) { return scope.link->ApplyAutoLogin(settings); });
}

HRESULT CKesComputer::exec_autoLoginPrevent(int prevent) {
  return RunAction(ComputerMemberRow(M_exec_autoLoginPrevent), {{u"prevent", flag(prevent)}},
                   [&](ActionScope& scope) { return scope.link->PreventAutoLogin(prevent != 0); });
}

HRESULT CKesComputer::exec_SendPopupMessage(const char16_t* message, const char16_t* signature, int type,
                                            int scheduleIfNoUser, const char16_t* user) {
  const std::u16string sender = actingAccount();
  return RunAction(ComputerMemberRow(M_exec_SendPopupMessage),
                   {{u"message", ArgText(message)},
                    {u"signature", ArgText(signature)},
                    {u"type", ArgNumber(type)},
                    {u"user", ArgText(user)},
                    {u"sender", sender}},
                   [&](ActionScope& scope) -> HRESULT {
                     if (!message || !*message) return E_INVALIDARG;
                     DWORD session = 0;
                     // Shown: the journal entry is the message's record.
                     const HRESULT found = scope.link->InteractiveSession(ArgText(user), session);
                     if (SUCCEEDED(found)) return S_OK;
                     if (found != HRESULT_FROM_WIN32(ERROR_NOT_LOGGED_ON) || !scheduleIfNoUser || (user && *user))
                       return found;
                     return scope.link->SchedulePopup(ArgText(message), ArgText(signature), sender);
                   });
}

HRESULT CKesComputer::exec_EnvVar_AddModify(const char16_t* name, const char16_t* value, int isUser,
                                            const char16_t* user, int append) {
  return RunAction(ComputerMemberRow(M_exec_EnvVar_AddModify),
                   {{u"name", ArgText(name)},
                    {u"value", ArgText(value)},
                    {u"isUser", flag(isUser)},
                    {u"user", ArgText(user)},
                    {u"append", flag(append)}},
                   [&](ActionScope& scope) {
                     if (!name || !*name) return E_INVALIDARG;
                     return scope.link->SetEnvVariable(isUser != 0, ArgText(user), name, ArgText(value), append != 0);
                   });
}

HRESULT CKesComputer::exec_EnvVar_Remove(const char16_t* name, int isUser, const char16_t* user) {
  return RunAction(ComputerMemberRow(M_exec_EnvVar_Remove),
                   {{u"name", ArgText(name)}, {u"isUser", flag(isUser)}, {u"user", ArgText(user)}},
                   [&](ActionScope& scope) {
                     if (!name || !*name) return E_INVALIDARG;
                     return scope.link->RemoveEnvVariable(isUser != 0, ArgText(user), name);
                   });
}

HRESULT CKesComputer::exec_GPUpdate(int machineSide, int userSide, int force, int wait, void*) {
  return RunAction(ComputerMemberRow(M_exec_GPUpdate),
                   {{u"machineSide", flag(machineSide)},
                    {u"userSide", flag(userSide)},
                    {u"force", flag(force)},
                    {u"wait", flag(wait)}},
                   [&](ActionScope& scope) {
                     if (!machineSide && !userSide) return E_INVALIDARG;
                     return scope.link->UpdateGroupPolicies(machineSide != 0, userSide != 0, force != 0, wait != 0);
                   });
}

// --- power and sessions ------------------------------------------------------------------------------------

HRESULT CKesComputer::exec_Shutdown(int kind, int canAbort, int timeoutSeconds, const KESTIMESTAMP& when, int force,
                                    const char16_t* message, int waitForReboot, int waitMinutes) {
  std::int32_t actType = 0;
  const bool known = ShutdownActType(kind, actType);
  const bool reboot = actType == col::kPowerRestart || actType == col::kPowerSafeModeRestart;
  return RunAction(
      ComputerMemberRow(M_exec_Shutdown),
      {{u"kind", ArgNumber(kind)},
       {u"ActType", ArgNumber(actType)},
       {u"canAbort", flag(canAbort)},
       {u"timeout", ArgNumber(timeoutSeconds)},
       {u"when", when.IsValid() ? ArgNumber(when.GetTime64()) : std::u16string()},
       {u"force", flag(force)},
       {u"message", ArgText(message)},
       {u"waitForReboot", flag(waitForReboot)},
       {u"waitMinutes", ArgNumber(waitMinutes)}},
      [&](ActionScope& scope) -> HRESULT {
        if (!known || timeoutSeconds < 0) return E_INVALIDARG;
        if (when.IsValid())
          return scope.link->SchedulePowerAction(when, actType, ArgText(message), force != 0, canAbort != 0, reboot);
        ULONGLONG bootBefore = 0;
        if (const HRESULT hr = scope.link->LastBoot(bootBefore); FAILED(hr)) return hr;
        if (const HRESULT hr =
                scope.link->PowerAction(actType, static_cast<DWORD>(timeoutSeconds), ArgText(message), force != 0);
            FAILED(hr))
          return hr;
        if (!reboot || !waitForReboot || waitMinutes <= 0) return S_OK;
        // The action is done either way; the wait only tells when the computer is back.
        const ULONGLONG deadline = kes::machine::steadyNowMs() + static_cast<ULONGLONG>(waitMinutes) * 60000;
        while (kes::machine::steadyNowMs() < deadline) {
          kes::machine::currentClock()->sleepMs(kWaitPollMs);
          ULONGLONG boot = 0;
          if (SUCCEEDED(scope.link->LastBoot(boot)) && boot != bootBefore) break;
        }
        return S_OK;
      });
}

HRESULT CKesComputer::exec_ComputerShutdownAction(op::OPowerActionSettings settings) {
  const std::int32_t actType = settings.GetActType();
  const std::uint64_t schedule = settings.GetSchl();
  const std::u16string message = settings.GetMsgTxt().GetWString();
  return RunAction(ComputerMemberRow(M_exec_ComputerShutdownAction),
                   {{u"ActType", ArgNumber(actType)},
                    {u"Schl", ArgNumber(static_cast<long long>(schedule))},
                    {u"FORCE", flag(settings.GetFORCE())},
                    {u"CanAbort", flag(settings.GetCanAbort())},
                    {u"Reboot", flag(settings.GetReboot())},
                    {u"TimeO", ArgNumber(settings.GetTimeO())},
                    {u"MsgTxt", message}},
                   [&](ActionScope& scope) -> HRESULT {
                     switch (actType) {
                       case col::kPowerReport:
                       case col::kPowerState: {
                         op::OPowerActionSettings planned;
                         if (const HRESULT hr = scope.link->ScheduledShutdown(planned); FAILED(hr)) return hr;
                         if (planned.IsEmpty()) planned.SetActType(0);
                         settings.Clear();
                         settings.CopyFrom(planned);
                         return S_OK;
                       }
                       case col::kPowerCancel:
                         return scope.link->CancelPowerAction();
                       default:
                         break;
                     }
                     if (schedule != 0) {
                       // A planned action replaces the one planned before: only one that can run may.
                       if (!plannable(actType)) return E_INVALIDARG;
                       KESTIMESTAMP when;
                       when.SetTime(static_cast<std::int64_t>(schedule));
                       if (!when.IsValid() || static_cast<std::int64_t>(schedule) < 0) return E_INVALIDARG;
                       return scope.link->SchedulePowerAction(when, actType, message, settings.GetFORCE(),
                                                              settings.GetCanAbort(), settings.GetReboot());
                     }
                     switch (actType) {
                       case col::kPowerShutdown:
                       case col::kPowerRestart:
                       case col::kPowerStandby:
                       case col::kPowerSafeModeRestart:
                       case col::kPowerHibernate:
                         return scope.link->PowerAction(actType, static_cast<DWORD>(std::max(settings.GetTimeO(), 0)),
                                                        message, settings.GetFORCE());
                       case col::kPowerLogoff: {
                         DWORD session = 0;
                         if (const HRESULT hr = scope.link->InteractiveSession({}, session); FAILED(hr)) return hr;
                         return scope.link->LogoffSession(session);
                       }
                       case col::kPowerLogoffAll:
                         return scope.link->LogoffAllSessions();
                       default:
                         return E_INVALIDARG;
                     }
                   });
}

HRESULT CKesComputer::exec_CancelShutdownActionScheduled() {
  return RunAction(ComputerMemberRow(M_exec_CancelShutdownActionScheduled), {},
                   [](ActionScope& scope) { return scope.link->CancelPowerAction(); });
}

HRESULT CKesComputer::exec_LogoffUser(int canAbort, int timeoutSeconds, const KESTIMESTAMP& when, int force,
                                      const char16_t* message, const char16_t* user) {
  return RunAction(ComputerMemberRow(M_exec_LogoffUser),
                   {{u"canAbort", flag(canAbort)},
                    {u"timeout", ArgNumber(timeoutSeconds)},
                    {u"when", when.IsValid() ? ArgNumber(when.GetTime64()) : std::u16string()},
                    {u"force", flag(force)},
                    {u"message", ArgText(message)},
                    {u"user", ArgText(user)}},
                   [&](ActionScope& scope) -> HRESULT {
                     if (when.IsValid())
                       return scope.link->SchedulePowerAction(when, col::kPowerLogoff, ArgText(message), force != 0,
                                                              canAbort != 0, false);
                     DWORD session = 0;
                     if (const HRESULT hr = scope.link->InteractiveSession(ArgText(user), session); FAILED(hr))
                       return hr;
                     return scope.link->LogoffSession(session);
                   });
}

HRESULT CKesComputer::exec_LockComputer(const char16_t* user) {
  return RunAction(ComputerMemberRow(M_exec_LockComputer), {{u"user", ArgText(user)}}, [&](ActionScope& scope) {
    DWORD session = 0;
    if (const HRESULT hr = scope.link->InteractiveSession(ArgText(user), session); FAILED(hr)) return hr;
    return scope.link->LockSession(session);
  });
}

HRESULT CKesComputer::exec_WakeOnLan(const char16_t* mac, const char16_t* address, const char16_t* subnetMask,
                                     int waitSeconds) {
  return RunAction(ComputerMemberRow(M_exec_WakeOnLan),
                   {{u"mac", ArgText(mac)},
                    {u"address", ArgText(address)},
                    {u"subnetMask", ArgText(subnetMask)},
                    {u"wait", ArgNumber(waitSeconds)}},
                   [&](ActionScope& scope) -> HRESULT {
                     if (!scope.link) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
                     if (const HRESULT hr = scope.link->WakeOnLan(ArgText(mac)); FAILED(hr)) return hr;
                     if (waitSeconds < 0) return S_OK;
                     const ULONGLONG deadline =
                         kes::machine::steadyNowMs() + static_cast<ULONGLONG>(waitSeconds) * 1000;
                     while (!scope.link->Answers()) {
                       if (kes::machine::steadyNowMs() >= deadline) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
                       kes::machine::currentClock()->sleepMs(kWaitPollMs);
                     }
                     return S_OK;
                   });
}

// --- local accounts --------------------------------------------------------------------------------------------

HRESULT CKesComputer::exec_LocalUser_Add(const char16_t* name, CKesUser* account) {
  return RunAction(ComputerMemberRow(M_exec_LocalUser_Add), {{u"name", ArgText(name)}}, [&](ActionScope& scope) {
    if (!name || !*name) return E_INVALIDARG;
    if (const HRESULT hr = scope.link->AddLocalAccount(name, false); FAILED(hr)) return hr;
    if (!account) return S_OK;
    const std::u16string bind = u"WinNT://" + scope.link->ComputerName() + u",computer/" + name;
    return account->Bind(bind.c_str());
  });
}

HRESULT CKesComputer::exec_LocalUser_Delete(const char16_t* name) {
  return RunAction(ComputerMemberRow(M_exec_LocalUser_Delete), {{u"name", ArgText(name)}}, [&](ActionScope& scope) {
    if (!name || !*name) return E_INVALIDARG;
    return scope.link->DeleteLocalAccount(name, false);
  });
}

HRESULT CKesComputer::exec_LocalUser_Rename(const char16_t* name, const char16_t* newName) {
  return RunAction(ComputerMemberRow(M_exec_LocalUser_Rename),
                   {{u"name", ArgText(name)}, {u"newName", ArgText(newName)}}, [&](ActionScope& scope) {
                     if (!name || !*name || !newName || !*newName) return E_INVALIDARG;
                     return scope.link->RenameLocalAccount(name, newName, false);
                   });
}

HRESULT CKesComputer::exec_LocalUser_SetPwd(const char16_t* name, const char16_t* password) {
  return RunAction(ComputerMemberRow(M_exec_LocalUser_SetPwd),
                   {{u"name", ArgText(name)}, {u"password", ArgText(password)}}, [&](ActionScope& scope) {
                     if (!name || !*name) return E_INVALIDARG;
                     return scope.link->SetLocalPassword(name, ArgText(password));
                   });
}

HRESULT CKesComputer::exec_LocalGroup_Add(const char16_t* name, CKesGroup* account) {
  return RunAction(ComputerMemberRow(M_exec_LocalGroup_Add), {{u"name", ArgText(name)}}, [&](ActionScope& scope) {
    if (!name || !*name) return E_INVALIDARG;
    if (const HRESULT hr = scope.link->AddLocalAccount(name, true); FAILED(hr)) return hr;
    if (!account) return S_OK;
    const std::u16string bind = u"WinNT://" + scope.link->ComputerName() + u",computer/" + name;
    return account->Bind(bind.c_str());
  });
}

HRESULT CKesComputer::exec_LocalGroup_Delete(const char16_t* name) {
  return RunAction(ComputerMemberRow(M_exec_LocalGroup_Delete), {{u"name", ArgText(name)}}, [&](ActionScope& scope) {
    if (!name || !*name) return E_INVALIDARG;
    return scope.link->DeleteLocalAccount(name, true);
  });
}

HRESULT CKesComputer::exec_LocalGroup_Rename(const char16_t* name, const char16_t* newName) {
  return RunAction(ComputerMemberRow(M_exec_LocalGroup_Rename),
                   {{u"name", ArgText(name)}, {u"newName", ArgText(newName)}}, [&](ActionScope& scope) {
                     if (!name || !*name || !newName || !*newName) return E_INVALIDARG;
                     return scope.link->RenameLocalAccount(name, newName, true);
                   });
}

HRESULT CKesComputer::exec_LocalGroup_AddMember(const char16_t* group, const char16_t* member) {
  return RunAction(ComputerMemberRow(M_exec_LocalGroup_AddMember),
                   {{u"group", ArgText(group)}, {u"member", ArgText(member)}}, [&](ActionScope& scope) {
                     if (!group || !*group || !member || !*member) return E_INVALIDARG;
                     return scope.link->ChangeGroupMember(group, member, true);
                   });
}

HRESULT CKesComputer::exec_LocalGroup_DeleteMember(const char16_t* group, const char16_t* member) {
  return RunAction(ComputerMemberRow(M_exec_LocalGroup_DeleteMember),
                   {{u"group", ArgText(group)}, {u"member", ArgText(member)}}, [&](ActionScope& scope) {
                     if (!group || !*group || !member || !*member) return E_INVALIDARG;
                     return scope.link->ChangeGroupMember(group, member, false);
                   });
}

// --- our agent -------------------------------------------------------------------------------------------------

HRESULT CKesComputer::exec_InstallKesAgents(int flags) {
  return RunAction(ComputerMemberRow(M_exec_InstallKesAgents), {{u"flags", ArgNumber(flags)}},
                   [](ActionScope& scope) { return scope.link->InstallAgent(); });
}

HRESULT CKesComputer::exec_UnInstallKesAgents(int flags, int removeLegacy) {
  return RunAction(ComputerMemberRow(M_exec_UnInstallKesAgents),
                   {{u"flags", ArgNumber(flags)}, {u"removeLegacy", flag(removeLegacy)}},
                   [](ActionScope& scope) -> HRESULT {
                     bool installed = false;
                     if (const HRESULT hr = scope.link->AgentInstalled(installed); FAILED(hr)) return hr;
                     if (!installed) return HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST);
                     return scope.link->UninstallAgent();
                   });
}

HRESULT CKesComputer::exec_SetAgentsComPort(int port, int restartAgents) {
  AgentSettings settings;
  settings.Number(kComPort, port);
  std::vector<kes::machine::Arg> args = settings.args();
  args.push_back({u"restart", flag(restartAgents)});
  return RunAction(ComputerMemberRow(M_exec_SetAgentsComPort), args, [&](ActionScope& scope) -> HRESULT {
    if (!settings.valid()) return E_INVALIDARG;
    if (const HRESULT hr = scope.link->WriteAgentSettings(settings.values()); FAILED(hr)) return hr;
    bool installed = false;
    if (!restartAgents || FAILED(scope.link->AgentInstalled(installed)) || !installed) return S_OK;
    return scope.link->RestartAgent();
  });
}

HRESULT CKesComputer::exec_SetRMCClientSettings(int preAction, int postAction, int notifyScreen, int notifyEmail,
                                                int notifyCentralLog, int noVisualNotification,
                                                int visualTimeoutSeconds, int promptTimeoutSeconds,
                                                int lockedCancelsPrompt, int authorizeLocalAdmins) {
  AgentSettings settings;
  settings.Number(kPreSessionAction, preAction);
  settings.Number(kPostSessionAction, postAction);
  settings.Number(kNotifyScreen, notifyScreen);
  settings.Number(kNotifyEmail, notifyEmail);
  settings.Number(kNotifyCentralLog, notifyCentralLog);
  settings.Number(kNoVisualNotification, noVisualNotification);
  settings.Number(kNotifyWaitSeconds, visualTimeoutSeconds);
  settings.Number(kPromptWaitSeconds, promptTimeoutSeconds);
  settings.Number(kLockedCancelsPrompt, lockedCancelsPrompt);
  settings.Number(kAuthorizeLocalAdmins, authorizeLocalAdmins);
  return RunAction(ComputerMemberRow(M_exec_SetRMCClientSettings), settings.args(), [&](ActionScope& scope) {
    return settings.valid() ? scope.link->WriteAgentSettings(settings.values()) : E_INVALIDARG;
  });
}

HRESULT CKesComputer::exec_SetPostNotifyEmailSettings(int enable, const char16_t* recipients, const char16_t* sender,
                                                      const char16_t* subject, const char16_t* server, int port,
                                                      const char16_t* account, const char16_t* password) {
  AgentSettings settings;
  settings.Number(kNotifyEmail, enable);
  settings.Text(kSmtpRecipients, recipients);
  settings.Text(kSmtpSender, sender);
  settings.Text(kSmtpSubject, subject);
  settings.Text(kSmtpServer, server);
  settings.Number(kSmtpPort, port);
  settings.Text(kSmtpAccount, account);
  settings.Text(kSmtpPassword, password);
  return RunAction(ComputerMemberRow(M_exec_SetPostNotifyEmailSettings), settings.args(), [&](ActionScope& scope) {
    return settings.valid() ? scope.link->WriteAgentSettings(settings.values()) : E_INVALIDARG;
  });
}

HRESULT CKesComputer::exec_SetPostNotifyCLogSettings(int enable, const char16_t* path, const char16_t* lineFormat) {
  AgentSettings settings;
  settings.Number(kNotifyCentralLog, enable);
  settings.Text(kCentralLogPath, path);
  settings.Text(kCentralLogLineFormat, lineFormat);
  return RunAction(ComputerMemberRow(M_exec_SetPostNotifyCLogSettings), settings.args(), [&](ActionScope& scope) {
    return settings.valid() ? scope.link->WriteAgentSettings(settings.values()) : E_INVALIDARG;
  });
}
