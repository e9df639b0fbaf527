// The direct link: the target's machine root, read through the collectors, and through the platform's
// stand-ins for the facts no collector produces (accounts, printers, drive maps, the pending shutdown).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sys/random.h>
#include <fcntl.h>
#include <unistd.h>

#include "collectors/environment.h"
#include "collectors/firewall.h"
#include "collectors/identity.h"
#include "collectors/launch.h"
#include "collectors/paths.h"
#include "collectors/power.h"
#include "collectors/software.h"
#include "collectors/files.h"
#include "collectors/hardware.h"
#include "collectors/loginhistory.h"
#include "collectors/network.h"
#include "collectors/osinfo.h"
#include "collectors/processes.h"
#include "collectors/registrypath.h"
#include "collectors/scheduledevents.h"
#include "collectors/servicecontrol.h"
#include "collectors/sessions.h"
#include "collectors/sessionuser.h"
#include "collectors/shares.h"
#include "collectors/devices.h"
#include "collectors/startup.h"
#include "collectors/updates.h"
#include "core/product.h"
#include "platform/netapi/shares.h"
#include "outside/kesbase/objects/computerlink.h"
#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/widetext.h"
#include "records/networkhandle.h"
#include "platform/accounts/access.h"
#include "platform/accounts/accounts.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/netuse/netuse.h"
#include "platform/network/adapters.h"
#include "platform/network/names.h"
#include "platform/power/power.h"
#include "platform/printers/printers.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/sessions/sessions.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/win32/sysinfo.h"
#include "platform/text/utf.h"

namespace kescomputer {
namespace {

namespace col = kes::collectors;
using CoreObjects::ODataObjectList;

HRESULT fromWin32(DWORD err) { return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(err); }

// Planned, application, maintenance: the reason a power action gives.
constexpr DWORD kPlannedMaintenance = 0x80040001;

// The acting account's own privilege: a remote shutdown is the caller's, not the system's. A token
// without it leaves the power call to refuse.
void EnableShutdownPrivilege() {
  if (const kes::accounts::TokenPtr token = kes::accounts::currentToken())
    token->adjustPrivilege(u"SeShutdownPrivilege", true);
}

// FILETIME to seconds since 1970; 0 for times before it.
std::uint64_t unixSeconds(ULONGLONG fileTime) {
  constexpr ULONGLONG kEpoch = 116444736000000000ULL;
  return fileTime <= kEpoch ? 0 : (fileTime - kEpoch) / 10000000ULL;
}

constexpr struct {
  DWORD bit;
  const char16_t* text;
} kPrinterStates[] = {
    {PRINTER_STATUS_PAUSED, u"Paused"},
    {PRINTER_STATUS_ERROR, u"Error"},
    {PRINTER_STATUS_PAPER_OUT, u"Paper Out"},
    {PRINTER_STATUS_OFFLINE, u"Offline"},
    {PRINTER_STATUS_SERVER_UNKNOWN, u"Server Unknown"},
};

std::u16string printerStatusText(DWORD status) {
  std::u16string out;
  for (const auto& state : kPrinterStates)
    if (status & state.bit) out += (out.empty() ? u"" : u", ") + std::u16string(state.text);
  return out.empty() ? u"Ready" : out;
}

op::OPrinter printerRecord(const kes::printers::Printer& p, std::u16string_view owner) {
  op::OPrinter r;
  r.SetName(p.name);
  r.SetComments(p.comment);
  r.SetLocation(p.location);
  r.SetModel(p.model);
  r.SetManuf(p.manufacturer);
  r.SetStatus(printerStatusText(p.status));
  r.SetSrvName(p.server);
  r.SetShareName(p.shareName);
  r.SetownerUser(std::u16string(owner));
  r.SetQryStatus(static_cast<std::int32_t>(p.status));
  r.SetDocCount(static_cast<std::int32_t>(p.jobs));
  r.SetShared(p.shared);
  r.SetPerMac(p.perMachine);
  r.SetOffLine(p.offline || (p.status & PRINTER_STATUS_OFFLINE));
  r.SetPaused(p.paused || (p.status & PRINTER_STATUS_PAUSED));
  r.SetIsFax(p.fax);
  r.SetIsLocal(p.local);
  r.SetIsDefault(p.isDefault);
  // Times of day in seconds after midnight.
  r.SetStartT(std::uint64_t{p.startTime} * 60);
  r.SetUntilT(std::uint64_t{p.untilTime} * 60);
  return r;
}

class DirectLink final : public ComputerLink {
 public:
  explicit DirectLink(kes::machine::Machine computer) : m_(std::move(computer)) {}

  std::u16string ComputerName() const override { return m_.name(); }

  bool Answers() const override {
    bool on = false;
    return kes::power::Power(m_).answers(on) == ERROR_SUCCESS && on;
  }

  HRESULT OSInfo(op::OOSInfoSnapshot record, bool extended) override {
    // The firewall flag asks for the version the record has just read.
    const kes::machine::IdentityReading reading(m_);
    if (const DWORD damaged = col::BuildOsInfoRecord(m_, record, extended)) return fromWin32(damaged);
    // The firewall flag, as the computer's agent adds it to the same record.
    col::CWFirewallSettings firewall(m_);
    bool on = false;
    record.SetIsFWon(SUCCEEDED(firewall.Initialize()) && SUCCEEDED(firewall.IsFirewallOn(on)) && on ? 1 : 0);
    return S_OK;
  }

  HRESULT AutoLogin(op::OWAutoLoginInfo record) override { return fromWin32(col::QueryAutoLogon(m_, record)); }

  HRESULT EnvVariables(ODataObjectList& list, bool user, std::u16string_view userName) override {
    if (!user) return fromWin32(col::ListEnvironmentVariables(m_, false, {}, list));
    std::u16string name(userName);
    if (name.empty())
      if (const DWORD err = col::GetActiveSessionUser(m_, name)) return fromWin32(err);
    return fromWin32(col::ListEnvironmentVariables(m_, true, name, list));
  }

  HRESULT ScheduledShutdown(op::OPowerActionSettings record) override {
    KESTIMESTAMP when;
    col::SRV_EVENT_ACTION planned;
    if (col::GetScheduledShutdown(m_, when, planned)) {
      const std::int64_t at = when.GetTime64();
      const std::int64_t now = static_cast<std::int64_t>(unixSeconds(kes::machine::fileTimeNow()));
      record.SetActType(planned.ActType);
      record.SetSchl(at > 0 ? static_cast<std::uint64_t>(at) : 0);
      record.SetTimeO(static_cast<std::int32_t>(at > now ? at - now : 0));
      record.SetReboot(planned.Reboot != 0);
      record.SetCanAbort(planned.CanAbort != 0);
      record.SetFORCE(planned.FORCE != 0);
      record.SetMsgTxt(planned.MsgTxt);
      return S_OK;
    }
    kes::power::PowerRecord power;
    if (const DWORD err = kes::power::Power(m_).read(power)) return fromWin32(err);
    if (!power.pending) return S_OK;
    const ULONGLONG now = kes::machine::fileTimeNow();
    record.SetActType(power.reboot ? 2 : 1);
    record.SetSchl(unixSeconds(power.deadline));
    record.SetTimeO(static_cast<std::int32_t>(power.deadline > now ? (power.deadline - now) / 10000000ULL : 0));
    record.SetReboot(power.reboot);
    record.SetCanAbort(true);
    record.SetFORCE(power.force);
    record.SetMsgTxt(power.message);
    return S_OK;
  }

  HRESULT HardwareSnapshot(op::OSysHardwareInfo record) override {
    ODataObjectList cpus, video, drives, adapters;
    op::OMacMemoryInfo memory;
    const HRESULT hr = col::CollectProcessors(m_, cpus, true);
    if (FAILED(hr)) return hr;
    col::CollectVideoOutputs(m_, video);
    col::CollectDrives(m_, drives);
    col::CollectMemoryInfo(m_, memory);
    col::CSysNetConfigReader(m_).GetNetAdapters(adapters);
    record.SetCPUs(cpus);
    record.SetVideoInf(video);
    record.SetDrives(drives);
    record.SetNetAdapters(adapters);
    record.SetmemInf(memory);
    return S_OK;
  }

  HRESULT VideoOutputs(ODataObjectList& list) override { return col::CollectVideoOutputs(m_, list); }
  HRESULT MemoryInfo(op::OMacMemoryInfo record) override { return col::CollectMemoryInfo(m_, record); }
  HRESULT BaseBoard(op::OMacBaseBoardInfo record) override { return col::CollectBaseBoardInfo(m_, record); }
  HRESULT Processors(ODataObjectList& list, bool useWmi) override { return col::CollectProcessors(m_, list, useWmi); }
  HRESULT SystemSlots(ODataObjectList& list) override { return col::CollectSystemSlots(m_, list); }
  HRESULT BusDevices(ODataObjectList& list) override { return col::CollectBusDevices(m_, list); }
  HRESULT PnPDevices(ODataObjectList& list) override { return col::CollectPnPDevices(m_, list); }
  HRESULT PortConnectors(ODataObjectList& list) override { return col::CollectPortConnectors(m_, list); }

  HRESULT Services(ODataObjectList& list, bool drivers) override {
    return fromWin32(col::ListServices(m_, list, drivers));
  }
  HRESULT Service(std::u16string_view name, op::OMacService record) override {
    return fromWin32(col::ReadServiceConfig(m_, name, record));
  }

  HRESULT Shares(ODataObjectList& list) override { return fromWin32(col::ListShares(m_, list)); }
  HRESULT ShareConnections(ODataObjectList& list, std::u16string_view share) override {
    return fromWin32(col::ListShareConnections(m_, share, list));
  }
  HRESULT NetSessions(ODataObjectList& list) override { return fromWin32(col::ListNetSessions(m_, list)); }
  HRESULT OpenFiles(ODataObjectList& list, std::u16string_view path, std::u16string_view user) override {
    return fromWin32(col::ListOpenFiles(m_, path, user, list));
  }

  HRESULT Printers(ODataObjectList& list, std::u16string_view user, bool computer, bool perUser) override {
    std::u16string owner;
    kes::accounts::Sid sid;
    const DWORD userErr = UserSid(user, owner, sid);
    if (perUser && userErr) return fromWin32(userErr);
    const kes::printers::Printers spooler(m_);
    if (computer) {
      std::vector<kes::printers::Printer> printers;
      if (const DWORD err = spooler.printers(sid, printers)) return fromWin32(err);
      for (const kes::printers::Printer& p : printers) list.AddTail(printerRecord(p, {}));
    }
    if (perUser) {
      std::vector<kes::printers::Printer> connections;
      if (const DWORD err = spooler.connections(sid, connections)) return fromWin32(err);
      for (const kes::printers::Printer& p : connections) list.AddTail(printerRecord(p, owner));
    }
    return S_OK;
  }

  HRESULT Drives(ODataObjectList& list, std::u16string_view user, bool computer, bool perUser) override {
    if (computer)
      if (const DWORD err = col::CollectDrives(m_, list)) return fromWin32(err);
    if (!perUser) return S_OK;
    std::u16string owner;
    kes::accounts::Sid sid;
    if (const DWORD err = UserSid(user, owner, sid)) return fromWin32(err);
    std::vector<kes::netuse::DriveMap> maps;
    if (const DWORD err = kes::netuse::DriveMaps(m_).list(sid, maps)) return fromWin32(err);
    for (const kes::netuse::DriveMap& map : maps) {
      op::OMacDrive r;
      r.SetDevName(map.local);
      r.SetShareName(map.remote);
      r.SetPersist(map.persistent);
      r.SetProvStr(u"Microsoft Windows Network");
      r.SetownerUser(owner);
      r.SetdtType(4);  // a remote drive
      list.AddTail(r);
    }
    return S_OK;
  }

  HRESULT LoggedInUsers(ODataObjectList& list) override {
    std::vector<col::TS_SESSION_INFO> sessions;
    if (const DWORD err = col::GetLoggedOnSessions(m_, sessions)) return fromWin32(err);
    return LoggedInUserRows(sessions, m_.name(), list);
  }

  HRESULT SessionState(op::OWinSessionState record) override {
    std::vector<col::TS_SESSION_INFO> sessions;
    if (const DWORD err = col::EnumerateWtsSessions(m_, sessions)) return fromWin32(err);
    DWORD console = 0;
    const bool attached = col::GetActiveConsoleSessionId(m_, console, false);
    SessionStateRecord(sessions, attached ? static_cast<std::int32_t>(console) : -1, record);
    return S_OK;
  }

  HRESULT NetConfig(op::OSysNetConfig record) override {
    return fromWin32(col::CSysNetConfigReader(m_).GetNetConfig(record));
  }

  HRESULT LocalAccounts(std::vector<LocalAccountName>& out, bool groups) override {
    kes::accounts::LocalAccounts accounts(m_);
    if (groups) {
      std::vector<kes::accounts::LocalGroupRecord> records;
      if (const DWORD err = accounts.groups(records)) return fromWin32(err);
      for (const auto& g : records) out.push_back({g.name, true});
    } else {
      std::vector<kes::accounts::UserRecord> records;
      if (const DWORD err = accounts.users(records)) return fromWin32(err);
      for (const auto& u : records) out.push_back({u.name, false});
    }
    return S_OK;
  }

  HRESULT AgentInfo(op::OKesAgentInfo record) override {
    op::OMacService service;
    const bool installed = col::ReadServiceConfig(m_, kAgentServiceName, service) == ERROR_SUCCESS;
    std::u16string version = installed ? service.GetbinProdVrs().GetWString() : std::u16string();
    if (installed && version.empty())
      col::RegReadValueTextByPath(m_, u"HKEY_LOCAL_MACHINE\\" + std::u16string(kAgentProductKey), u"Version", version);
    record.SetIsInst(installed);
    record.Setversion(version);
    record.SetNeedsUpt(installed && version != op::OKesAgentInfo::kCurrentVersion);
    record.SetcptAct(false);
    record.SetcptInf(u"");
    record.SetcptImpInf(u"");
    record.SetvCurrent(op::OKesAgentInfo::kCurrentVersion);
    return S_OK;
  }

  HRESULT FileSystemObjects(std::u16string_view folder, bool recurse, ODataObjectList& list) override {
    return fromWin32(ListFolder(std::u16string(folder), recurse, list));
  }

  HRESULT RunAsToken(const op::ORunAsMode& mode, kes::accounts::TokenPtr& token) override {
    token.reset();
    // Type 2 is the account already acting: nothing to impersonate.
    const std::int32_t type = mode.GetRunAsType();
    if (type == 2) return S_OK;
    // The system and the session's user are an administrator's to act as, as the agent has it: anyone
    // else would gain rights their own account lacks.
    if (type == 0 || type == 1) {
      const kes::accounts::TokenPtr acting = kes::accounts::currentToken();
      if (!acting || !acting->isAdministrator()) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    const DWORD rc = col::RunAsToken(m_, type, mode.GetRunAsUser().GetWString(), mode.GetRunAsPassword().GetWString(),
                                     nullptr, static_cast<DWORD>(-1), token);
    return type < 0 || type > 3 ? S_OK : fromWin32(rc);
  }

  HRESULT RegistryObjects(std::u16string_view path, bool recurse, ODataObjectList& list) override {
    return fromWin32(ListKey(std::u16string(path), recurse, list));
  }

  HRESULT Processes(std::vector<col::CKesProcessItem>& out) override {
    return col::ReadProcessItems(m_, false, out);
  }

  HRESULT JournalAction(std::string_view member, const std::vector<kes::machine::Arg>& args) override {
    return fromWin32(m_.journal().record("computer", member, args, ERROR_SUCCESS));
  }

  // reads that waited on their collectors; actions: account, session, power, local accounts and agents
  HRESULT StartupPrograms(ODataObjectList& list) override { return fromWin32(col::ListStartupItems(m_, list)); }
  HRESULT UpdateSettings(op::OMacWUS_Settings record) override { return col::CWUSManager(m_).GetSettings(record); }
  HRESULT Updates(ODataObjectList& list, bool offline) override {
    return col::CWUSManager(m_).SearchUpdates(list, offline);
  }
  HRESULT UpdateHistory(ODataObjectList& list, std::int32_t count) override {
    return col::CWUSManager(m_).GetHistory(list, 0, count);
  }
  HRESULT LoginHistory(ODataObjectList& list) override {
    col::ReadMachineLoginHistory(m_, list);
    return S_OK;
  }
  HRESULT RemoteControlHistory(ODataObjectList& list) override {
    col::ReadRemoteControlHistory(m_, list);
    return S_OK;
  }
  HRESULT Programs(ODataObjectList& list) override { return fromWin32(col::GetInstalledProducts(m_, list)); }

  HRESULT ApplyAutoLogin(const op::OWAutoLoginInfo& info) override { return fromWin32(col::ApplyAutoLogon(m_, info)); }

  HRESULT PreventAutoLogin(bool on) override {
    col::PreventNextAutoLogon(m_, on);
    return S_OK;
  }

  HRESULT InteractiveSession(std::u16string_view user, DWORD& sessionId) override {
    const HRESULT notLoggedOn = HRESULT_FROM_WIN32(ERROR_NOT_LOGGED_ON);
    if (user.empty()) {
      col::TS_SESSION_INFO console;
      if (!col::GetActiveConsoleSessionId(m_, sessionId, false) || col::QueryWtsSessionInfo(m_, sessionId, console) ||
          console.user.empty() || !col::IsSessionInteractive(m_, sessionId))
        return notLoggedOn;
      return S_OK;
    }
    std::vector<col::TS_SESSION_INFO> sessions;
    if (const DWORD err = col::EnumerateUserSessions(m_, sessions, false)) return fromWin32(err);
    // A name without its domain may stand for accounts of several domains: one of them is the account
    // meant only when no other is logged on.
    const bool bare = user.find(u'\\') == std::u16string_view::npos;
    std::vector<const col::TS_SESSION_INFO*> named;
    for (const col::TS_SESSION_INFO& s : sessions)
      if (bare ? kes::text::equalsNoCase(s.user, user) : kes::text::equalsNoCase(s.domain + u"\\" + s.user, user))
        named.push_back(&s);
    for (const col::TS_SESSION_INFO* s : named)
      if (!kes::text::equalsNoCase(s->domain, named.front()->domain))
        return HRESULT_FROM_WIN32(ERROR_INVALID_ACCOUNT_NAME);
    for (const col::TS_SESSION_INFO* s : named)
      if (col::IsSessionInteractive(m_, s->id)) {
        sessionId = s->id;
        return S_OK;
      }
    return notLoggedOn;
  }

  HRESULT SchedulePopup(std::u16string_view message, std::u16string_view signature,
                        std::u16string_view sender) override {
    // Kept as the agent keeps a console message: its second, first and third texts.
    return fromWin32(col::ScheduleShowPopup(m_, signature, message, sender));
  }

  HRESULT SetEnvVariable(bool userVariable, std::u16string_view user, std::u16string_view name,
                         std::u16string_view value, bool append) override {
    std::u16string account(user);
    if (userVariable && account.empty())
      if (const DWORD err = col::GetActiveSessionUser(m_, account)) return HRESULT_FROM_WIN32(ERROR_NOT_LOGGED_ON);
    op::OEnvVariable variable;
    variable.SetName(std::u16string(name));
    std::u16string text(value);
    if (append) {
      ODataObjectList current;
      if (const DWORD err = col::ListEnvironmentVariables(m_, userVariable, account, current)) return fromWin32(err);
      for (int pos = current.GetHeadPosition(); pos != 0;) {
        const op::OEnvVariable v(current.GetNext(pos));
        if (!kes::text::equalsNoCase(v.GetName().GetWString(), name)) continue;
        const std::u16string old = v.GetValue().GetWString();
        if (!old.empty()) text = old + (old.back() == u';' ? u"" : u";") + text;
        break;
      }
    }
    variable.SetValue(text);
    return fromWin32(userVariable ? col::SetUserEnvVariable(m_, account, variable)
                                  : col::SetSystemEnvVariable(m_, variable));
  }

  HRESULT RemoveEnvVariable(bool userVariable, std::u16string_view user, std::u16string_view name) override {
    if (!userVariable) return fromWin32(col::DeleteSystemEnvironmentVariable(m_, name));
    std::u16string account(user);
    if (account.empty())
      if (col::GetActiveSessionUser(m_, account)) return HRESULT_FROM_WIN32(ERROR_NOT_LOGGED_ON);
    return fromWin32(col::DeleteUserEnvVariable(m_, account, name));
  }

  HRESULT UpdateGroupPolicies(bool machineSide, bool userSide, bool force, bool wait) override {
    return fromWin32(col::RunGpUpdate(m_, machineSide, userSide, force, wait));
  }

  HRESULT PowerAction(std::int32_t actType, DWORD timeoutSeconds, std::u16string_view message, bool force) override {
    EnableShutdownPrivilege();
    const kes::power::Power power(m_);
    kes::power::PowerRecord state;
    if (const DWORD err = power.read(state)) return fromWin32(err);
    if (state.pending) return HRESULT_FROM_WIN32(ERROR_SHUTDOWN_IN_PROGRESS);
    switch (actType) {
      case col::kPowerShutdown:
      case col::kPowerRestart:
        return fromWin32(power.initiateSystemShutdownEx(message, timeoutSeconds, force, actType == col::kPowerRestart,
                                                        kPlannedMaintenance));
      case col::kPowerSafeModeRestart: {
        // Marked first, as the agent marks its own: its next start takes the computer out of safe mode. A
        // restart that does not start leaves the boot as it was.
        const bool marked = col::SafeModeBootMarked(m_);
        DWORD err = col::MarkSafeModeBoot(m_, true);
        if (!err) err = power.setSafeBoot(kes::power::kSafeBootNetwork);
        if (!err) err = power.initiateSystemShutdownEx(message, timeoutSeconds, force, true, kPlannedMaintenance);
        if (err) {
          power.setSafeBoot(state.safeBoot);
          if (!marked) col::MarkSafeModeBoot(m_, false);
        }
        return fromWin32(err);
      }
      case col::kPowerStandby:
      case col::kPowerHibernate:
        return fromWin32(power.setSuspendState(actType == col::kPowerHibernate, force));
      default:
        return E_INVALIDARG;
    }
  }

  HRESULT SchedulePowerAction(const KESTIMESTAMP& when, std::int32_t actType, std::u16string_view message, bool force,
                              bool canAbort, bool reboot) override {
    return fromWin32(col::ScheduleShutdown(m_, when, actType, message, force, canAbort, reboot));
  }

  HRESULT CancelPowerAction() override {
    KESTIMESTAMP when;
    col::SRV_EVENT_ACTION planned;
    const bool wasPlanned = col::GetScheduledShutdown(m_, when, planned);
    if (wasPlanned)
      if (const DWORD err = col::RemoveShutdownEvent(m_)) return fromWin32(err);
    EnableShutdownPrivilege();
    const DWORD aborted = kes::power::Power(m_).abortSystemShutdown();
    if (aborted == ERROR_NO_SHUTDOWN_IN_PROGRESS) return wasPlanned ? S_OK : fromWin32(aborted);
    return fromWin32(aborted);
  }

  HRESULT LastBoot(ULONGLONG& fileTime) override {
    kes::power::PowerRecord state;
    if (const DWORD err = kes::power::Power(m_).read(state)) return fromWin32(err);
    kes::machine::IdentityRecord identity;
    if (const DWORD err = kes::machine::ComputerIdentity(m_).read(identity)) return fromWin32(err);
    fileTime = identity.lastBoot;
    return S_OK;
  }

  HRESULT LogoffSession(DWORD sessionId) override { return fromWin32(col::LogoffWtsSession(m_, sessionId, false)); }

  HRESULT LogoffAllSessions() override {
    return fromWin32(col::CarryOutPowerAction(m_, col::kPowerLogoffAll, true, 0));
  }

  HRESULT LockSession(DWORD sessionId) override {
    return fromWin32(kes::sessions::Sessions(m_).setLocked(sessionId, true));
  }

  HRESULT WakeOnLan(std::u16string_view mac) override {
    std::u16string target(mac);
    if (target.empty()) {
      kes::network::Adapters adapters;
      std::vector<kes::network::Adapter> list;
      if (const DWORD err = kes::network::Adapters::open(m_.name(), adapters)) return fromWin32(err);
      if (const DWORD err = adapters.list(list)) return fromWin32(err);
      for (const kes::network::Adapter& a : list)
        if (!a.mac.empty()) {
          target = a.mac;
          break;
        }
      if (target.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    return fromWin32(kes::network::wakeOnLan({}, target));
  }

  HRESULT AddLocalAccount(std::u16string_view name, bool group) override {
    const kes::accounts::LocalAccounts accounts(m_);
    if (group) return fromWin32(accounts.addGroup(name, {}));
    kes::accounts::NewUser user;
    user.name = std::u16string(name);
    return fromWin32(accounts.addUser(user));
  }

  HRESULT DeleteLocalAccount(std::u16string_view name, bool group) override {
    const kes::accounts::LocalAccounts accounts(m_);
    return fromWin32(group ? accounts.deleteGroup(name) : accounts.deleteUser(name));
  }

  HRESULT RenameLocalAccount(std::u16string_view name, std::u16string_view newName, bool group) override {
    const kes::accounts::LocalAccounts accounts(m_);
    if (group) return fromWin32(accounts.setGroup(name, std::u16string(newName), std::nullopt));
    kes::accounts::UserChange change;
    change.name = std::u16string(newName);
    return fromWin32(accounts.setUser(name, change));
  }

  HRESULT SetLocalPassword(std::u16string_view name, std::u16string_view password) override {
    kes::accounts::UserChange change;
    change.password = std::u16string(password);
    return fromWin32(kes::accounts::LocalAccounts(m_).setUser(name, change));
  }

  HRESULT ChangeGroupMember(std::u16string_view group, std::u16string_view member, bool add) override {
    const kes::accounts::LocalAccounts accounts(m_);
    kes::accounts::AccountName found;
    if (const DWORD err = accounts.lookupName(member, found)) return fromWin32(err);
    return fromWin32(add ? accounts.addMembers(group, {found.sid}) : accounts.deleteMembers(group, {found.sid}));
  }

  HRESULT AgentInstalled(bool& installed) override {
    op::OMacService service;
    const DWORD err = col::ReadServiceConfig(m_, kAgentServiceName, service);
    installed = err == ERROR_SUCCESS;
    return err == ERROR_SUCCESS || err == ERROR_SERVICE_DOES_NOT_EXIST ? S_OK : fromWin32(err);
  }

  HRESULT InstallAgent() override {
    kes::services::ServiceManager scm;
    if (const DWORD err = kes::services::ServiceManager::open(m_, SC_MANAGER_ALL_ACCESS, scm))
      return fromWin32(err);
    kes::services::Service service;
    DWORD err = scm.openService(kAgentServiceName, SERVICE_ALL_ACCESS, service);
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      kes::services::ServiceConfig config;
      config.startType = SERVICE_AUTO_START;
      config.binaryPathName = u"\"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\agentwright.exe\"";
      config.serviceStartName = u"LocalSystem";
      config.displayName = kes::product::kAgentServiceDisplayName;
      err = scm.createService(kAgentServiceName, config, {}, SERVICE_ALL_ACCESS, service);
    }
    if (err) return fromWin32(err);
    const kes::registry::Value version = kes::registry::Value::string(op::OKesAgentInfo::kCurrentVersion);
    if (const DWORD e = col::RegSetValueByPath(m_, u"HKEY_LOCAL_MACHINE\\" + std::u16string(kAgentProductKey),
                                               u"Version", version.type, version.data))
      return fromWin32(e);
    return fromWin32(col::StartServiceByName(m_, kAgentServiceName, false, 0));
  }

  HRESULT UninstallAgent() override {
    if (const DWORD err = col::DeleteServiceByName(m_, kAgentServiceName)) return fromWin32(err);
    const DWORD err =
        col::RegDeleteValueByPath(m_, u"HKEY_LOCAL_MACHINE\\" + std::u16string(kAgentProductKey), u"Version");
    return err == ERROR_FILE_NOT_FOUND ? S_OK : fromWin32(err);
  }

  HRESULT RestartAgent() override { return fromWin32(col::RestartService(m_, kAgentServiceName, 30000)); }

  // All of the values or none: a write that fails puts back what the writes before it changed.
  HRESULT WriteAgentSettings(const std::vector<AgentSettingValue>& values) override {
    const auto keyOf = [](const AgentSettingValue& v) {
      return std::u16string(kAgentSettingsKey) + u"\\" + std::u16string(v.section);
    };
    std::vector<std::u16string> made;
    std::vector<PriorValue> prior;
    const auto undo = [&](DWORD err) {
      for (auto p = prior.rbegin(); p != prior.rend(); ++p)
        p->present ? col::RegSetValueByPath(m_, p->key, p->name, p->value.type, p->value.data)
                   : col::RegDeleteValueByPath(m_, p->key, p->name);
      for (auto key = made.rbegin(); key != made.rend(); ++key) col::RegDeleteKeyByPath(m_, *key, true);
      return fromWin32(err);
    };
    // The keys are made first, so that no value can fail on a missing key after others were written.
    for (const AgentSettingValue& v : values) {
      const std::u16string key = keyOf(v);
      if (const DWORD err = MissingKeys(key, made)) return undo(err);
      if (const DWORD err = col::RegCreateKeyByPath(m_, key)) return undo(err);
    }
    for (const AgentSettingValue& v : values) {
      PriorValue before{keyOf(v), std::u16string(v.name), false, {}};
      if (const DWORD err = ReadPriorValue(before)) return undo(err);
      prior.push_back(std::move(before));
      const kes::registry::Value value =
          v.number ? kes::registry::Value::dword(v.dword) : kes::registry::Value::string(v.text);
      if (const DWORD err = col::RegSetValueByPath(m_, prior.back().key, v.name, value.type, value.data))
        return undo(err);
    }
    return S_OK;
  }

  // --- actions: hardware, devices, services, shares, printers and drives, Windows updates, child objects

  HRESULT DeviceSetDisabled(std::u16string_view deviceId, bool disable) override {
    return fromWin32(col::ChangeDeviceState(m_, deviceId, disable));
  }
  HRESULT DeviceRemove(std::u16string_view deviceId, bool& needReboot) override {
    return fromWin32(col::RemoveDevice(m_, deviceId, needReboot));
  }
  HRESULT DeviceRescan(bool normal, std::u16string_view deviceId, std::u16string_view classGuid) override {
    return fromWin32(col::RescanDevices(m_, normal, deviceId, classGuid));
  }
  HRESULT DeviceFind(std::u16string_view deviceId) override {
    return col::FindDeviceByInstanceId(m_, deviceId) ? S_OK : HRESULT_FROM_WIN32(ERROR_BAD_DEVICE);
  }

  HRESULT ServiceControl(std::u16string_view name, ServiceVerb verb, bool wait, DWORD timeoutMs) override {
    switch (verb) {
      case ServiceVerb::Start:
        return fromWin32(col::StartServiceByName(m_, name, wait, timeoutMs));
      case ServiceVerb::Stop:
        return fromWin32(col::StopServiceByName(m_, name, wait, timeoutMs));
      case ServiceVerb::Pause:
        return fromWin32(col::PauseServiceByName(m_, name, wait, timeoutMs));
      case ServiceVerb::Resume:
        return fromWin32(col::ContinueServiceByName(m_, name, wait, timeoutMs));
      case ServiceVerb::Restart:
        return fromWin32(col::RestartService(m_, name, timeoutMs));
    }
    return E_INVALIDARG;
  }
  HRESULT ServiceReconfigure(std::u16string_view name, const std::function<void(op::OMacService&)>& edit) override {
    op::OMacService record;
    if (const DWORD err = col::ReadServiceConfig(m_, name, record)) return fromWin32(err);
    edit(record);
    record.SetName(std::u16string(name));
    return fromWin32(col::ChangeServiceConfiguration(m_, record));
  }
  HRESULT ServiceDelete(std::u16string_view name) override {
    // The collector takes a missing service for one already gone; the action names it.
    op::OMacService record;
    if (const DWORD err = col::ReadServiceConfig(m_, name, record)) return fromWin32(err);
    return fromWin32(col::DeleteServiceByName(m_, name));
  }

  HRESULT ShareAdd(std::u16string_view name, std::u16string_view path, std::u16string_view comment) override {
    return fromWin32(col::AddShare(m_, name, path, comment));
  }
  HRESULT ShareModify(std::u16string_view name, std::u16string_view comment, std::int32_t maxUses) override {
    return fromWin32(col::ChangeShare(m_, name, comment, maxUses));
  }
  HRESULT ShareRemove(std::u16string_view name) override {
    if (name.empty()) return HRESULT_FROM_WIN32(NERR_NetNameNotFound);
    return fromWin32(kes::netapi::ShareServer(m_).remove(name));
  }
  HRESULT SessionsClose(std::u16string_view client, std::u16string_view user) override {
    return fromWin32(col::CloseNetSessions(m_, client, user));
  }
  HRESULT OpenFileClose(DWORD fileId) override { return fromWin32(col::CloseOpenFile(m_, fileId)); }

  HRESULT PrinterRemove(std::u16string_view printer) override {
    return fromWin32(kes::printers::Printers(m_).remove(printer));
  }
  HRESULT PrinterShare(std::u16string_view printer, std::u16string_view shareName) override {
    const kes::printers::Printers spooler(m_);
    kes::printers::Printer found;
    if (const DWORD err = spooler.printer(printer, found)) return fromWin32(err);
    return fromWin32(shareName.empty() ? spooler.unshare(printer) : spooler.share(printer, shareName));
  }
  HRESULT PrinterConnect(std::u16string_view user, std::u16string_view path, bool allUsers) override {
    std::u16string owner;
    kes::accounts::Sid sid;
    if (const DWORD err = UserSid(user, owner, sid)) return fromWin32(err);
    return fromWin32(kes::printers::Printers(m_).connect(sid, path, allUsers));
  }
  HRESULT PrinterDisconnect(std::u16string_view user, std::u16string_view path) override {
    std::u16string owner;
    kes::accounts::Sid sid;
    if (const DWORD err = UserSid(user, owner, sid)) return fromWin32(err);
    const kes::printers::Printers spooler(m_);
    // A connection every user has is removed for every user.
    std::vector<kes::printers::Printer> connections;
    bool allUsers = false;
    if (spooler.connections(sid, connections) == ERROR_SUCCESS)
      for (const kes::printers::Printer& p : connections)
        if (p.perMachine && kes::text::equalsNoCase(p.name, path)) allUsers = true;
    return fromWin32(spooler.disconnect(sid, path, allUsers));
  }
  HRESULT PrinterSetDefault(std::u16string_view user, std::u16string_view printer) override {
    std::u16string owner;
    kes::accounts::Sid sid;
    if (const DWORD err = UserSid(user, owner, sid)) return fromWin32(err);
    return fromWin32(kes::printers::Printers(m_).setDefault(sid, printer));
  }

  HRESULT DriveMapAdd(std::u16string_view user, std::u16string_view local, std::u16string_view remote, bool persistent,
                      std::u16string_view asUser, std::u16string_view password) override {
    std::u16string owner;
    kes::accounts::Sid sid;
    if (const DWORD err = UserSid(user, owner, sid)) return fromWin32(err);
    kes::netuse::DriveMap map;
    map.local.assign(local);
    map.remote.assign(remote);
    map.userName.assign(asUser);
    map.persistent = persistent;
    return fromWin32(kes::netuse::DriveMaps(m_).add(sid, map, password));
  }
  HRESULT DriveMapPersist(std::u16string_view user, std::u16string_view local, bool persistent) override {
    std::u16string owner;
    kes::accounts::Sid sid;
    if (const DWORD err = UserSid(user, owner, sid)) return fromWin32(err);
    return fromWin32(kes::netuse::DriveMaps(m_).setPersistent(sid, local, persistent));
  }
  HRESULT DriveMapRemove(std::u16string_view user, std::u16string_view local, bool force) override {
    std::u16string owner;
    kes::accounts::Sid sid;
    if (const DWORD err = UserSid(user, owner, sid)) return fromWin32(err);
    return fromWin32(kes::netuse::DriveMaps(m_).cancel(sid, local, force));
  }

  HRESULT UpdateSettings(std::int32_t level, std::int32_t day, std::int32_t time) override {
    return col::CWUSManager(m_).SetSettings(level, day, time);
  }
  HRESULT UpdateAll(std::int32_t type, bool install) override {
    // On this thread, so that the run is part of the action that asked for it.
      const col::CWUSManager manager(m_);
    ODataObjectList pending;
    if (const HRESULT hr = manager.SearchUpdates(pending, false); FAILED(hr)) return hr;
    std::vector<std::u16string> ids;
    for (int pos = pending.GetHeadPosition(); pos != 0;) {
      const op::OMacWUS_Update update(pending.GetNext(pos));
      if (type != -1 && update.GetType() != type) continue;
      ids.push_back(update.GetID().GetWString() + u"|" + kes::text::toUtf16(std::to_string(update.GetRevNum())));
    }
    if (ids.empty()) return S_OK;
    // A request, as the agent's background run: each update's outcome goes to the history, not to the
    // caller, so one update that fails does not fail the others' run.
    std::int32_t resultCode = 0;
    if (install)
      manager.InstallUpdatesById(ids, resultCode);
    else
      manager.DownloadUpdatesById(ids, resultCode);
    return S_OK;
  }
  HRESULT UpdateByIds(const std::vector<std::u16string>& ids, bool install, std::int32_t& resultCode) override {
    const col::CWUSManager manager(m_);
    return install ? manager.InstallUpdatesById(ids, resultCode) : manager.DownloadUpdatesById(ids, resultCode);
  }
  HRESULT UpdateStartService() override { return col::CWUSManager(m_).StartService(); }

  HRESULT EnvSet(bool user, std::u16string_view owner, std::u16string_view name, std::u16string_view value) override {
    op::OEnvVariable variable;
    variable.SetName(std::u16string(name));
    variable.SetValue(std::u16string(value));
    if (!user) return fromWin32(col::SetSystemEnvVariable(m_, variable));
    std::u16string account(owner);
    if (account.empty())
      if (const DWORD err = col::GetActiveSessionUser(m_, account)) return fromWin32(err);
    return fromWin32(col::SetUserEnvVariable(m_, account, variable));
  }
  HRESULT EnvDelete(bool user, std::u16string_view owner, std::u16string_view name) override {
    if (!user) return fromWin32(col::DeleteSystemEnvironmentVariable(m_, name));
    std::u16string account(owner);
    if (account.empty())
      if (const DWORD err = col::GetActiveSessionUser(m_, account)) return fromWin32(err);
    return fromWin32(col::DeleteUserEnvVariable(m_, account, name));
  }

  HRESULT StartupSetDisabled(const op::OWinStartupProgram& entry, bool disable) override {
    return fromWin32(col::SetStartupItemDisabled(m_, entry.GetName().GetWString(), entry.GetType(),
                                                 entry.GetPath().GetWString(), disable));
  }
  HRESULT StartupDelete(const op::OWinStartupProgram& entry) override {
    return fromWin32(
        col::DeleteStartupItem(m_, entry.GetName().GetWString(), entry.GetType(), entry.GetPath().GetWString()));
  }

  HRESULT ProcessKill(DWORD processId) override { return fromWin32(col::KillProcess(m_, processId, false)); }

  HRESULT ProgramUninstall(const op::OSoftwareProduct& product) override {
    return UninstallProduct(product.GetName().GetWString(), product.GetProductCode().GetWString(),
                            product.GetVersion().GetWString());
  }
  HRESULT ProgramRepair(const op::OSoftwareProduct& product) override {
    return RepairProduct(product.GetName().GetWString(), product.GetProductCode().GetWString(),
                         product.GetVersion().GetWString());
  }

  // actions: network, files, registry, processes and software
  HRESULT RenameComputer(std::u16string_view newName, bool domainMember, std::u16string_view account,
                         std::u16string_view password) override {
    return fromWin32(col::RenameComputer(m_, newName, domainMember, account, password));
  }

  HRESULT JoinDomain(std::u16string_view name, bool domain, bool createAccount, std::u16string_view ou,
                     std::u16string_view account, std::u16string_view password) override {
    DWORD options = 0;
    if (domain) options |= NETSETUP_JOIN_DOMAIN | (createAccount ? NETSETUP_ACCT_CREATE : 0);
    return fromWin32(col::JoinDomain(m_, name, options, account, password, domain ? ou : std::u16string_view{}));
  }

  HRESULT SetPrimaryDnsSuffix(std::u16string_view suffix) override {
    return fromWin32(col::SetPrimaryDnsSuffix(m_, suffix));
  }

  HRESULT Restart() override {
    // As the caller, whose token the shared power action would drop.
    EnableShutdownPrivilege();
    return fromWin32(
        kes::power::Power(m_).exitWindowsEx(EWX_REBOOT | EWX_FORCE | EWX_FORCEIFHUNG, kPlannedMaintenance));
  }

  HRESULT SetFirewall(bool on, std::uint16_t agentPort) override {
    col::FirewallPortSettings settings;
    settings.port = agentPort;
    col::FirewallPortState state;
    return col::SetFirewallState(m_, on, settings, state);
  }

  HRESULT StartNetworkAction(const col::NetworkAdapterAction& action) override {
    return col::StartNetworkAdapterAction(m_, action);
  }

  HRESULT NetworkActionResult() override { return col::GetNetworkAdapterActionResult(m_); }

  HRESULT CopyFile(std::u16string_view source, std::u16string_view destination, bool overwrite, bool move) override {
    return fromWin32(col::CopyFileSystemObject(m_, source, destination, overwrite, true, move));
  }

  HRESULT RemoveFile(std::u16string_view path) override { return fromWin32(col::DeleteOneFile(m_, path)); }

  HRESULT CopyFolder(std::u16string_view source, std::u16string_view destination, bool overwrite, bool move,
                     bool recursive, bool continueOnError, DWORD& failures) override {
    failures = 0;
    return fromWin32(col::CopyFolder(m_, source, destination, overwrite, move, recursive, nullptr, continueOnError,
                                     nullptr, &failures));
  }

  HRESULT MakeFolder(std::u16string_view path) override { return fromWin32(col::CreateDirectoryPath(m_, path)); }

  HRESULT RemoveFolder(std::u16string_view path, bool onlyEmpty, bool allowSystem) override {
    return fromWin32(col::DeleteFolders(m_, path, onlyEmpty, allowSystem));
  }

  // A transfer's path on the computer: expanded, without trailing backslashes.
  std::u16string transferPath(std::u16string_view path) const {
    std::u16string out = col::ExpandPathVariables(m_, path);
    col::RemoveTrailingBackslashes(out);
    return out;
  }

  HRESULT HostPath(std::u16string_view path, std::u16string& expanded, std::filesystem::path& file) override {
    expanded = transferPath(path);
    const kes::fs::PathResult found = kes::fs::fromWindowsPath(expanded, m_.name());
    if (!found) return fromWin32(found.error);
    file = found.path;
    return S_OK;
  }

  HRESULT DescribeFile(std::u16string_view path, TransferFacts& out) override {
    out = TransferFacts();
    const std::u16string target = transferPath(path);
    if (!col::FileSystemObjectExists(m_, target)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (col::IsDirectory(m_, target)) {
      out.folder = true;
      return fromWin32(col::ListFolderEntries(m_, target, out.entries));
    }
    col::GetFileTimes(m_, target, out.written, &out.accessed, &out.created);
    return fromWin32(col::GetFileSize64(m_, target, out.size));
  }

  HRESULT OpenFileToSend(std::u16string_view path, std::uint64_t, int& fd, CoreObjects::OSignal*) override {
    return fromWin32(col::OpenFileForRead(m_, transferPath(path), fd));
  }

  HRESULT PrepareFileWrite(std::u16string_view path, const TransferFacts& facts, bool replaceDifferent) override {
    const std::uint64_t written = std::uint64_t(facts.written.dwHighDateTime) << 32 | facts.written.dwLowDateTime;
    return fromWin32(col::CheckFileReceivable(m_, transferPath(path), replaceDifferent, facts.size, written));
  }

  HRESULT WriteFileFrom(std::u16string_view path, const TransferFacts& facts, int fd, const FileProgressFn& progress,
                        CoreObjects::OSignal* cancel) override {
    const col::ReceivedFileTimes times{facts.created, facts.accessed, facts.written};
    const col::ReceivedFileTimes* given = facts.Timed() ? &times : nullptr;
    return fromWin32(col::ReceiveFileSafely(m_, transferPath(path), given, [&](int out) -> DWORD {
      std::vector<char> chunk(64 * 1024);
      std::uint64_t done = 0;
      for (;;) {
        if (cancel && cancel->IsSet()) return ERROR_OPERATION_ABORTED;
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ERROR_READ_FAULT;
        if (got == 0) return ERROR_SUCCESS;
        for (ssize_t put = 0; put < got;) {
          const ssize_t n = ::write(out, chunk.data() + put, static_cast<std::size_t>(got - put));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return n < 0 && errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
          put += n;
        }
        done += static_cast<std::uint64_t>(got);
        if (progress) progress(done, facts.size);
      }
    }));
  }

  HRESULT SetRegistryValue(std::u16string_view key, std::u16string_view name, DWORD type,
                           std::span<const BYTE> data) override {
    return fromWin32(col::RegSetValueByPath(m_, key, name, type, data));
  }

  HRESULT DeleteRegistryValue(std::u16string_view key, std::u16string_view name) override {
    return fromWin32(col::RegDeleteValueByPath(m_, key, name));
  }

  HRESULT CreateRegistryKey(std::u16string_view key) override { return fromWin32(col::RegCreateKeyByPath(m_, key)); }

  HRESULT DeleteRegistryKey(std::u16string_view key, bool emptyOnly) override {
    return fromWin32(col::RegDeleteKeyByPath(m_, key, emptyOnly));
  }

  HRESULT ImportRegFile(std::string_view bytes) override {
    // The collector imports a file of the computer: the bytes go to a file of this import alone.
    // Only an account that may change the registry leaves a file in the computer's own folder.
    std::u16string actor;
    if (const DWORD err = kes::accounts::authorizeWrite(actor)) return fromWin32(err);
    const std::u16string path = RegImportPath();
    const kes::fs::PathResult file = kes::fs::fromWindowsPath(path, m_.name());
    if (!file) return fromWin32(file.error);
    kes::fs::makeMappedFolders(file.path.parent_path());
    // A new file only: whatever stands at the name, a link above all, is left alone.
    int fd = -1;
    if (const DWORD rc = kes::fs::openMappedPath(file.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, fd))
      return fromWin32(rc);
    bool written = true;
    for (std::size_t done = 0; written && done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) done += static_cast<std::size_t>(n);
    }
    // A file that did not reach the disk whole is not imported in part.
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    const DWORD rc = written ? col::ImportRegistryFile(m_, path) : ERROR_WRITE_FAULT;
    kes::fs::removeMappedPath(file.path, false);
    return fromWin32(rc);
  }

  HRESULT RunProgram(std::u16string_view program, std::u16string_view arguments, std::u16string_view mode,
                     std::u16string_view domain, std::u16string_view password, bool wait, DWORD timeoutMs,
                     bool killOnTimeout, bool hidden, std::u16string* output) override {
    std::u16string text;
    const DWORD rc = col::RunProgram(m_, program, arguments, domain, mode, password, wait, timeoutMs, killOnTimeout,
                                     output != nullptr, text, hidden, true);
    if (output) *output = std::move(text);
    return fromWin32(rc);
  }

  HRESULT KillProcesses(std::u16string_view name, bool withChildren) override {
    std::vector<col::PROCITEM> items;
    if (const HRESULT hr = col::ListProcesses(m_, items); FAILED(hr)) return hr;
    bool found = false;
    for (const col::PROCITEM& item : items) {
      if (!kes::text::equalsNoCase(item.text, name) || item.processId == 0) continue;
      found = true;
      // A child ended with its parent's tree is gone already.
      const DWORD rc = col::KillProcess(m_, item.processId, withChildren);
      if (rc && rc != ERROR_INVALID_PARAMETER) return fromWin32(rc);
    }
    return found ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }

  HRESULT InstallPackage(const op::OAppPackageInfo& package) override {
    const std::u16string path = package.GetPath().GetWString();
    const std::u16string options = package.GetCommandLine().GetWString();
    const HRESULT hr = col::IsMsiPackage(path) ? col::InstallPackage(m_, path, package.GetAllUsers(), options)
                                               : col::RunSetupProgram(m_, path, options);
    return InstallerResult(hr);
  }

  HRESULT RepairProduct(std::u16string_view name, std::u16string_view code, std::u16string_view version) override {
    return InstallerResult(col::RepairProduct(m_, name, code, version));
  }

  HRESULT UpgradeProduct(std::u16string_view name, std::u16string_view code, std::u16string_view version,
                         std::u16string_view package, std::u16string_view options) override {
    return InstallerResult(col::UpgradeProduct(m_, name, code, version, package, options));
  }

  HRESULT UninstallProduct(std::u16string_view name, std::u16string_view code, std::u16string_view version) override {
    return InstallerResult(col::UninstallProduct(m_, name, code, version));
  }

 private:
  // Only the folder asked for is expanded: the names below it are the folders' own.
  DWORD ListFolder(std::u16string folder, bool recurse, ODataObjectList& out) const {
    while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
    return ListExpandedFolder(folder, col::ExpandPathVariables(m_, folder), recurse, out);
  }

  // `shown` is the path the records carry, `folder` the same path expanded.
  DWORD ListExpandedFolder(const std::u16string& shown, const std::u16string& folder, bool recurse,
                           ODataObjectList& out) const {
    ODataObjectList items;
    if (const DWORD err = col::ListExpandedFolderObjects(m_, folder, items)) return err;
    const auto below = [](const std::u16string& path, const std::u16string& name) {
      return path + (path.ends_with(u'\\') ? u"" : u"\\") + name;
    };
    for (int pos = items.GetHeadPosition(); pos != 0;) {
      op::OFileSystemObject item(items.GetNext(pos));
      item.SetObjPath(shown);
      out.AddTail(CoreObjects::ODataObject(item));  // as stored: the record's own form drops its path
      if (recurse && item.GetIsDir()) {
        const std::u16string name = item.GetName().GetWString();
        if (const DWORD err = ListExpandedFolder(below(shown, name), below(folder, name), true, out)) return err;
      }
    }
    return ERROR_SUCCESS;
  }

  // A value as it stood before a change: absent, or its type and bytes.
  struct PriorValue {
    std::u16string key, name;
    bool present = false;
    kes::registry::Value value;
  };

  DWORD OpenKey(const std::u16string& path, kes::registry::Key& key) const {
    kes::registry::Hive root = kes::registry::Hive::LocalMachine;
    std::u16string subKey;
    if (const DWORD err = col::ParseRegistryPath(m_, path, root, subKey)) return err;
    kes::registry::Registry store;
    if (const DWORD err = m_.registry(store)) return err;
    return store.openKey(root, subKey, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key);
  }

  // Adds the keys on the way to `path` that are missing, the outermost first.
  DWORD MissingKeys(std::u16string path, std::vector<std::u16string>& out) const {
    std::vector<std::u16string> missing;
    for (;;) {
      kes::registry::Key key;
      const DWORD found = OpenKey(path, key);
      if (found != ERROR_FILE_NOT_FOUND) {
        out.insert(out.end(), missing.rbegin(), missing.rend());
        return found;
      }
      missing.push_back(path);
      const std::size_t cut = path.rfind(u'\\');
      if (cut == std::u16string::npos) return found;
      path.resize(cut);
    }
  }

  DWORD ReadPriorValue(PriorValue& prior) const {
    kes::registry::Key key;
    if (const DWORD err = OpenKey(prior.key, key)) return err;
    const DWORD err = key.queryValue(prior.name, prior.value);
    prior.present = err == ERROR_SUCCESS;
    return err == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : err;
  }

  DWORD ListKey(const std::u16string& path, bool recurse, ODataObjectList& out) const {
    ODataObjectList items;
    if (const DWORD err = col::ListRegistryKey(m_, path, items)) return err;
    for (int pos = items.GetHeadPosition(); pos != 0;) {
      op::ORegistryObject item(items.GetNext(pos));
      item.SetPath(path);
      out.AddTail(CoreObjects::ODataObject(item));  // as stored: the record's own form drops its path
      if (recurse && !item.GetIsVal())
        if (const DWORD err = ListKey(path + u"\\" + item.GetName().GetWString(), true, out)) return err;
    }
    return ERROR_SUCCESS;
  }

  // The SID of "DOMAIN\user", or of the console's user when empty; `owner` the name as given.
  DWORD UserSid(std::u16string_view user, std::u16string& owner, kes::accounts::Sid& sid) const {
    owner.assign(user);
    if (owner.empty())
      if (const DWORD err = col::GetActiveSessionUser(m_, owner)) return err;
    kes::accounts::AccountName name;
    if (const DWORD err = kes::accounts::LocalAccounts(m_).lookupName(owner, name)) return err;
    sid = name.sid;
    return ERROR_SUCCESS;
  }

  // actions: network, files, registry, processes and software
  // The installer answers an HRESULT, a method's return value, or msiexec's success.
  static HRESULT InstallerResult(HRESULT hr) {
    if (hr == S_OK || hr == col::kInstalledByMsiexec) return S_OK;
    return hr > 0 ? HRESULT_FROM_WIN32(static_cast<DWORD>(hr)) : hr;
  }

  kes::machine::Machine m_;
};

}  // namespace

HRESULT LoggedInUserRows(const std::vector<kes::collectors::TS_SESSION_INFO>& sessions, std::u16string_view computer,
                         ODataObjectList& list) {
  for (const col::TS_SESSION_INFO& s : sessions) {
    if (s.user.empty()) continue;
    const std::u16string unc = s.domain.empty() ? s.user : s.domain + u"\\" + s.user;
    op::OUserObjectHandle row;
    row.SetName(s.user);
    row.SetUNCName(unc);
    row.SetBindString(kesbase::ToWide(CKesRootObject::bindstring_Resolve(KES_OTYPE_USER, kesbase::ToQString(unc))));
    row.SetType(op::ONetworkObjectHandle::kUser);
    row.SetIsLocalAct(kes::text::equalsNoCase(s.domain, computer));
    row.SetStringW("sessName", s.station);
    row.SetStringW("sessCltName", s.clientName);
    row.SetStringW("sessCltNetAdr", s.clientAddress);
    row.SetInt32("sessID", static_cast<std::int32_t>(s.id));
    row.SetInt32("sessState", static_cast<std::int32_t>(s.state));
    list.AddTail(row);
  }
  return list.GetCount() == 0 ? HRESULT_FROM_WIN32(ERROR_NOT_LOGGED_ON) : S_OK;
}

void SessionStateRecord(const std::vector<kes::collectors::TS_SESSION_INFO>& sessions, std::int32_t console,
                        op::OWinSessionState record) {
  std::int32_t active = 0;
  std::u16string consoleUser;
  for (const col::TS_SESSION_INFO& s : sessions) {
    if (s.state == WTSActive) ++active;
    if (console >= 0 && s.id == static_cast<DWORD>(console) && !s.user.empty())
      consoleUser = s.domain.empty() ? s.user : s.domain + u"\\" + s.user;
  }
  record.SetConsoleID(console);
  record.SetConsoleUser(consoleUser);
  record.SetSessionCount(static_cast<std::int32_t>(sessions.size()));
  record.SetActiveCount(active);
}

namespace {
std::atomic<std::uint64_t> foreseenTail{0};
}  // namespace

void ForeseeRegImportPath(std::uint64_t tail) { foreseenTail.store(tail); }

std::u16string RegImportPath() {
  static std::atomic<std::uint64_t> imports{0};
  // A part no one can foresee: no link waits at the name of the next import. Should the kernel give none,
  // the file is still opened only as a new one.
  std::uint64_t unforeseen = foreseenTail.exchange(0);
  if (unforeseen == 0) {
    ssize_t got = -1;
    do got = ::getrandom(&unforeseen, sizeof unforeseen, 0);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof unforeseen)) unforeseen = 0;
  }
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(unforeseen));
  return u"C:\\Windows\\Temp\\kesImport-" +
         kes::text::toUtf16(std::to_string(::getpid()) + "-" + std::to_string(++imports) + "-" + tail) + u".reg";
}

std::shared_ptr<ComputerLink> MakeDirectLink(kes::machine::Machine computer) {
  return std::make_shared<DirectLink>(std::move(computer));
}

// actions: network, files, registry, processes and software
std::shared_ptr<ComputerLink> ThisComputerLink() {
  kes::machine::Machine self;
  if (kes::machine::Machine::open(u"", self) != ERROR_SUCCESS) return nullptr;
  return MakeDirectLink(std::move(self));
}

bool ParseHexBytes(std::u16string_view text, std::vector<BYTE>& out) {
  out.clear();
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  const auto digit = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size()) return true;
  for (;;) {
    while (i < text.size() && blank(text[i])) ++i;
    int value = 0, digits = 0;
    // Past two digits the text is refused; counting on keeps the value from growing.
    for (; i < text.size() && digit(text[i]) >= 0; ++i, ++digits)
      if (digits < 2) value = value * 16 + digit(text[i]);
    if (digits == 0 || digits > 2) break;
    out.push_back(static_cast<BYTE>(value));
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) return true;
    if (text[i] != u',') break;
    ++i;
  }
  out.clear();
  return false;
}

}  // namespace kescomputer
