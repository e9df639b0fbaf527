#include "agent/host/commandtable.h"

#include <algorithm>
#include <array>

namespace kes::agent::host {
namespace {

// Builds a row: the id, what the request carries and the handler, then what differs from a local row
// answered W(code) that anyone may ask.
struct R : CommandRow {
  constexpr R(std::uint16_t id, std::u16string_view what, std::string_view name) {
    first = last = id;
    items = what;
    handler = name;
  }
  constexpr R to(std::uint16_t id) const { R r = *this; r.last = id; return r; }
  constexpr R own() const { R r = *this; r.route = Route::Own; return r; }
  constexpr R imp() const { R r = *this; r.route = Route::Impersonate; return r; }
  constexpr R inHelper(HelperKind kind, DWORD limitMs = 30000, bool connection = false) const {
    R r = *this;
    r.route = Route::Helper;
    r.helper = kind;
    r.helperLimitMs = limitMs;
    r.helperConnection = connection;
    r.answer = AnswerForm::Helper;
    return r;
  }
  constexpr R inAllSessions(HelperKind kind, bool wait) const {
    R r = *this;
    r.route = Route::AllSessions;
    r.helper = kind;
    r.allSessionsWait = wait;
    r.answer = AnswerForm::Helper;
    return r;
  }
  constexpr R admin(DWORD code, Access rule = Access::Admin) const {
    R r = *this;
    r.access = rule;
    r.refusal = code;
    return r;
  }
  constexpr R exactly(std::uint8_t n) const { R r = *this; r.count = Count::Exactly; r.countValue = n; return r; }
  constexpr R atLeast(std::uint8_t n) const { R r = *this; r.count = Count::AtLeast; r.countValue = n; return r; }
  constexpr R raw() const { R r = *this; r.answer = AnswerForm::Raw; return r; }
  constexpr R w() const { R r = *this; r.answer = AnswerForm::Win32; return r; }
  // A handler that may pass a helper's answer on: what it answered stays, else its code goes W.
  constexpr R keepsHelperAnswer() const { R r = *this; r.answer = AnswerForm::Helper; return r; }
  constexpr R conn() const { R r = *this; r.takesConnection = true; return r; }
  constexpr R locked() const { R r = *this; r.requestLock = true; return r; }
};

using enum HelperKind;
constexpr DWORD W5 = kAccessDeniedHr;
constexpr DWORD RAW5 = kAccessDeniedRaw;

constexpr CommandRow kRows[] = {
    // Agent, computer and operating system.
    R(3, u"none", "GetAgentVersion").own().raw(),
    R(36, u"none", "GetWindowsVersion").own(),
    R(37, u"none", "GetNetworkConfiguration"),
    R(63, u"i0 extended flag", "GetOsInformation").raw(),
    R(149, u"none", "GetAgentInformation").raw(),
    R(153, u"none", "GetComputerName").own().raw(),
    R(13, u"none", "GetMemoryInformation").raw(),
    R(14, u"i0", "GetProcessors").raw(),
    R(24, u"none", "FindTempFolderShare"),
    R(121, u"none", "GetFirewallState").raw(),
    R(122, u"i0 on or off", "SetFirewallState").admin(W5).exactly(1).raw(),
    R(117, u"none", "GetSystemSlots").raw(),
    R(118, u"none", "GetBusDevices").raw(),
    R(119, u"none", "GetBaseboard").raw(),
    R(120, u"none", "GetPortConnectors").raw(),
    R(111, u"none", "GetPnpDevices").raw(),
    R(112, u"t0 device instance id, i1 disable flag", "ChangeDeviceState").admin(W5).exactly(2),
    R(113, u"t0 device instance id", "RemoveDevice").admin(W5).exactly(1),
    R(114, u"none", "NotAvailable114").own(),
    R(115, u"t0, t1, i2, i3", "NotAvailable115").own().admin(W5).exactly(4),
    R(116, u"i0 scope, \"DID\" device id, \"CGUID\" class GUID", "RescanDevices").admin(W5).atLeast(1),
    R(140, u"none", "GetSmartCardReaderState").raw(),
    R(141, u"none", "StartSmartCardRedirection").admin(RAW5).raw().conn(),
    // Processes, programs and startup items.
    R(5, u"none", "ListProcesses"),
    R(6, u"i0 flag", "ProcessTreeSnapshot"),
    R(8, u"none", "ProcessTreeRefresh"),
    R(9, u"none", "EndProcessMonitoring").raw(),
    R(94, u"i0 format flags", "GetPerformanceCounters").raw().locked(),
    R(10, u"i0 process id, i1 with its descendants", "TerminateProcess").admin(W5),
    R(11, u"i0 process id, i1 priority class", "SetProcessPriority").admin(W5),
    R(7, u"none", "ListStartupItems"),
    R(12, u"t0, i1, t2", "DeleteStartupItem").admin(W5),
    R(138, u"t0, i1, t2, i3", "SetStartupItemState").admin(W5),
    R(18, u"t0 to t4 texts, i5 to i10 integers", "RunProgram").admin(RAW5).keepsHelperAnswer(),
    R(23, u"t0 registry file, i1 delete afterwards", "ImportRegistryFile").imp().admin(W5),
    // Registry, environment and files.
    R(19, u"t0 key path, t1 value name, i2 value type, b3 value data", "SetRegistryValue").imp(),
    R(20, u"t0 key path, t1 value name", "DeleteRegistryValue").imp(),
    R(21, u"t0 key path", "CreateRegistryKey").imp(),
    R(22, u"t0 key path, i1", "DeleteRegistryKey").imp(),
    R(99, u"t0 key path", "ListRegistryKey").imp(),
    R(64, u"i0 user flag, t1 user", "GetEnvironmentVariables"),
    R(65, u"object \"var\", \"usr\" user", "SetEnvironmentVariable").imp(),
    R(66, u"t0 name, i1 user flag, t2 user", "DeleteEnvironmentVariable").imp(),
    R(16, u"i0", "NotifyEnvironmentChange").inHelper(System),
    // These handlers answer W-form in the agent and pass a session helper's answer on as it came.
    R(25, u"named items", "RunAsFileRequest").to(30).keepsHelperAnswer(),
    R(97, u"named items", "RunAsFileRequest").keepsHelperAnswer(),
    R(100, u"named items", "RunAsFileRequest").keepsHelperAnswer(),
    R(83, u"named items", "PrepareFileTransfer").keepsHelperAnswer(),
    R(95, u"named items", "PrepareFileTransfer").keepsHelperAnswer(),
    R(84, u"named items", "TransferFile").conn().keepsHelperAnswer(),
    R(96, u"named items", "TransferFile").conn().keepsHelperAnswer(),
    // Services, shares and network sessions.
    R(85, u"i0", "ListServices"),
    R(86, u"t0 service name", "GetServiceConfiguration"),
    R(87, u"object \"srv\"", "ChangeService").imp(),
    R(88, u"t0 name", "DeleteService").imp(),
    R(89, u"t0 name, i1 time limit", "RestartService").imp(),
    R(90, u"t0 name, i1, i2", "StartService").imp(),
    R(91, u"t0 name, i1, i2", "StopService").imp(),
    R(92, u"t0 name, i1, i2", "PauseService").imp(),
    R(93, u"t0 name, i1, i2", "ContinueService").imp(),
    R(67, u"none", "ListShares"),
    R(68, u"t0 share", "ListShareConnections"),
    R(69, u"none", "ListNetworkSessions"),
    R(70, u"t0, t1", "ListOpenFiles"),
    R(71, u"t0, t1, t2", "AddShare").imp(),
    R(72, u"t0, t1, i2", "ChangeShare").imp(),
    R(73, u"t0 share name", "DeleteShare").imp(),
    R(74, u"t0, t1", "CloseNetworkSession").imp(),
    R(75, u"i0 file id", "CloseOpenFile").imp(),
    // Software, updates and network identity.
    R(76, u"none", "ListInstalledSoftware"),
    R(79, u"data object at item 0", "InstallSoftware").admin(W5).raw(),
    R(80, u"t0, t1, t2", "RepairProduct").imp().admin(W5).raw(),
    R(81, u"t0 to t4", "UpgradeProduct").imp().admin(W5).raw(),
    R(82, u"t0, t1, t2", "UninstallProduct").imp().admin(W5).raw(),
    R(102, u"none", "GetUpdateSettings").raw(),
    R(103, u"object \"inf\"", "SetUpdateSettings").admin(W5).raw(),
    R(104, u"i0", "GetUpdateHistory").raw(),
    R(105, u"i0 filter", "SearchUpdates").raw(),
    R(106, u"list \"ids\"", "DownloadUpdates").admin(W5).raw(),
    R(107, u"list \"ids\"", "InstallUpdates").admin(W5).raw(),
    R(108, u"none", "StartUpdateService").imp(),
    R(109, u"t0 search criterion", "StartBackgroundInstall").admin(W5).raw(),
    R(110, u"t0 search criterion", "StartBackgroundDownload").admin(W5).raw(),
    R(134, u"t0, i1, t2, t3, i4 restart flag", "RenameComputer").imp().exactly(5),
    R(135, u"t0, i1, t2, t3, t4, i5 restart flag", "JoinDomain").imp().exactly(6),
    R(136, u"t0, t1, i2 restart flag", "LeaveDomain").imp().exactly(3),
    R(137, u"t0, i1 restart flag", "SetPrimaryDnsSuffix").imp().exactly(2),
    R(123, u"see the adapter actions", "StartAdapterAction").to(132).admin(W5).raw(),
    R(133, u"none", "GetAdapterActionResult").raw(),
    // Sessions, users, remote control and console.
    R(40, u"none", "GetLoggedOnUser"),
    R(41, u"none", "GetLoggedOnSessions"),
    R(52, u"none", "ListTerminalSessions"),
    R(53, u"i0 session, i1", "LogOffSession").admin(W5),
    R(54, u"i0 session", "GetSession"),
    R(44, u"i0 session", "ResetSession").admin(W5),
    R(42, u"i0", "SendSecureAttention").admin(W5, Access::AdminWhenFirstItemSet),
    R(43, u"object \"inf\"", "PowerAction").admin(RAW5).raw(),
    R(49, u"t0, t1, t2, i3", "MessageToConsoleUser").keepsHelperAnswer(),
    R(61, u"none", "GetLoginHistory").raw(),
    R(62, u"none", "GetRemoteControlHistory").raw(),
    R(139, u"object \"evt\"", "RecordRemoteControlEvent").admin(W5),
    R(98, u"t0 requestor, i1", "RemoteControlSessionRequest").raw().conn().locked(),
    R(150, u"t0, i1", "RestartRemoteControlServer").admin(RAW5).raw(),
    R(51, u"none", "GetRemoteControlVersions").raw(),
    R(101, u"\"authMode\", \"account\", \"pwd\", \"userFocus\"", "RemoteConsole").raw().conn(),
    R(151, u"\"UsrSide\", \"Wait\", \"MacSide\", \"Force\"", "RefreshGroupPolicy")
        .keepsHelperAnswer().admin(W5, Access::UserSideAdminUnlessOwnSession),
    R(152, u"\"query\", \"set\", \"preventOnce\", object \"inf\"", "AutomaticLogon").admin(W5, Access::AdminUnlessQuery),
    R(33, u"t0 two fields separated by \"|\", i1", "AddPrinterConnection").admin(RAW5).keepsHelperAnswer(),
    R(56, u"as the helper defines", "SetSpoolerRemotePolicy").inHelper(User).admin(W5),
    R(17, u"none", "NotAvailable17").own().raw(),
    // The helper serves the connection as its client; another's session lends its user to no one.
    R(48, u"as the helper defines", "").inHelper(User, 30000, true).conn().admin(RAW5, Access::AdminUnlessOwnSession),
    R(4, u"as the helper defines", "").inHelper(System),
    R(15, u"as the helper defines", "").inHelper(System),
    R(38, u"as the helper defines", "").inHelper(System),
    R(45, u"as the helper defines", "").inHelper(System).to(47),
    R(154, u"as the helper defines", "").inHelper(System),
    R(58, u"as the helper defines", "").inHelper(User).admin(RAW5, Access::AdminUnlessOwnSession),
    R(31, u"as the helper defines", "").inHelper(User).to(32).admin(RAW5),
    R(57, u"as the helper defines", "").inHelper(User).admin(RAW5),
    R(34, u"as the helper defines", "").inHelper(System).to(35).admin(RAW5),
    R(39, u"as the helper defines", "").inHelper(System).admin(RAW5),
};

constexpr std::uint16_t kUnsupported[] = {50, 55, 59, 60, 77, 78, 142, 143, 144, 145, 146, 147, 148};

// The row of each id from 3 to 154, made once.
struct Index {
  std::array<const CommandRow*, 155> rows{};
  Index() {
    for (const CommandRow& row : kRows)
      for (int id = row.first; id <= row.last; ++id) rows[id] = &row;
  }
};

}  // namespace

bool IsUnsupportedCommand(std::int32_t id) {
  if (id < 3 || id > 154) return true;
  return std::find(std::begin(kUnsupported), std::end(kUnsupported), id) != std::end(kUnsupported);
}

const CommandRow* FindCommand(std::int32_t id) {
  static const Index index;
  if (IsUnsupportedCommand(id)) return nullptr;
  return index.rows[static_cast<std::size_t>(id)];
}

std::span<const CommandRow> CommandTable() { return kRows; }

}  // namespace kes::agent::host
