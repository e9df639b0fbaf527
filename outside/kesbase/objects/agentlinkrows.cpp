// The agent link's rows: one per ComputerLink operation, in the interface's order.
#include <algorithm>

#include "outside/kesbase/objects/agentlink.h"

namespace kescomputer {
namespace {

using K = AnswerKind;
using F = AnswerForm;

// A row carried by agent commands; the builders add what differs from a W answer anyone may ask for.
struct R : AgentLinkRow {
  constexpr R(std::string_view op, std::array<std::uint16_t, 5> ids, std::u16string_view items, K kind = K::Nothing,
              std::u16string_view name = {}) {
    operation = op;
    commands = ids;
    request = items;
    answer = kind;
    answerName = name;
  }
  constexpr R raw() const { R r = *this; r.form = F::Raw; return r; }
  constexpr R rawWin32() const { R r = *this; r.form = F::RawWin32; return r; }
  constexpr R refuses(Refusal how) const { R r = *this; r.refusal = how; return r; }
  constexpr R hr5() const { return refuses(Refusal::Hr5); }
  constexpr R raw5() const { return refuses(Refusal::Raw5); }
  constexpr R longer() const { R r = *this; r.longRow = true; return r; }
  constexpr R differs(std::string_view why) const { R r = *this; r.difference = why; return r; }
};

// A row without agent command: the direct link carries it in every mode.
constexpr R D(std::string_view op, std::u16string_view why) { return R(op, {}, why); }

constexpr std::string_view kActor = "actor: the agent acts as itself where the direct link acts as the caller";
// An action now: the agent answers once it has told its session helpers, which then act as the local
// system; what a helper meets is not answered.
constexpr std::string_view kToldHelpers =
    "helpers: the action follows the agent's answer, carried out as the local system; a countdown already "
    "running is answered 0 where the direct link answers 0x8007045B";
// Any account the agent admits may leave a message for the console; one for a console in use is shown.
constexpr std::string_view kPopupOpen =
    "access: the agent keeps a message for any account it admits, as the local system, where the direct link "
    "writes the agent's store as the caller (refused to a non-administrator); while someone works at the "
    "console the agent's helper shows it at once instead";

constexpr AgentLinkRow kRows[] = {
    D("ComputerName", u"the machine root's name"),
    D("Answers", u"the computer's power, read from its stores"),
    R("OSInfo", {63}, u"i0 extended flag", K::Object, u"osinfo").raw(),
    R("AutoLogin", {152}, u"\"query\" 1", K::Object, u"inf"),
    R("EnvVariables", {40, 64}, u"40 for the console's user when none is named; 64: i0 user flag, t1 user", K::List,
      u"vars"),
    R("ScheduledShutdown", {43}, u"object \"inf\" with \"ActType\" 7", K::Object, u"inf")
        .raw()
        .raw5()
        .differs("the agent reports the planned action's time and type alone; a pending countdown is the direct "
                 "link's alone"),
    R("HardwareSnapshot", {14, 13, 37}, u"14: i0 1; 13; 37", K::List, u"inf")
        .raw()
        .differs("video outputs and drives come from the direct link"),
    D("VideoOutputs", u"no agent command"),
    R("MemoryInfo", {13}, u"none", K::Object, u"inf").raw(),
    R("BaseBoard", {119}, u"none", K::Object, u"inf").raw(),
    R("Processors", {14}, u"i0 use WMI", K::List, u"inf").raw(),
    R("SystemSlots", {117}, u"none", K::List, u"inf").raw(),
    R("BusDevices", {118}, u"none", K::List, u"inf").raw(),
    R("PnPDevices", {111}, u"none", K::List, u"inf").raw(),
    R("PortConnectors", {120}, u"none", K::List, u"inf").raw(),
    R("Services", {85}, u"i0 drivers", K::List, u"inf"),
    R("Service", {86}, u"t0 service name", K::Object, u"inf"),
    R("Shares", {67}, u"none", K::List, u"inf"),
    R("ShareConnections", {68}, u"t0 share", K::List, u"inf"),
    R("NetSessions", {69}, u"none", K::List, u"inf"),
    R("OpenFiles", {70}, u"t0 path, t1 user", K::List, u"inf"),
    D("Printers", u"the printers are the helpers' alone"),
    D("Drives", u"the drive maps are the helpers' alone"),
    R("LoggedInUsers", {41}, u"none", K::Texts).differs("a session line carries no client address"),
    R("SessionState", {52}, u"none", K::Texts),
    R("NetConfig", {37}, u"none", K::Object, u"netinfo"),
    D("LocalAccounts", u"no agent command"),
    D("AgentInfo", u"the agent's installation is read from its computer's stores"),
    R("FileSystemObjects", {100}, u"\"params\": \"localPath\", \"runasMode\"; recursing on the client", K::List,
      u"inf"),
    D("RunAsToken", u"a token of this process"),
    R("RegistryObjects", {99}, u"t0 key path; recursing on the client", K::List, u"inf"),
    D("Processes", u"the process items of the direct link (command 5 carries names and ids alone)"),
    D("JournalAction", u"the journal"),
    R("StartupPrograms", {7}, u"none", K::List, u"inf"),
    R("UpdateSettings", {102}, u"none", K::Object, u"inf").raw(),
    R("Updates", {105}, u"i0 filter: 1 offline", K::List, u"inf").raw().longer(),
    R("UpdateHistory", {104}, u"i0 count", K::List, u"inf").raw(),
    R("LoginHistory", {61}, u"none", K::List, u"events").raw(),
    R("RemoteControlHistory", {62}, u"none", K::List, u"events").raw(),
    R("Programs", {76}, u"none", K::List, u"prods"),
    R("ApplyAutoLogin", {152}, u"\"set\" 1, object \"inf\"").hr5(),
    R("PreventAutoLogin", {152}, u"\"preventOnce\"").hr5(),
    D("InteractiveSession", u"no agent command"),
    R("SchedulePopup", {49}, u"t0 message, t1 signature, t2 sender, i3 1: kept while nobody is at the console")
        .differs(kPopupOpen),
    R("SetEnvVariable", {40, 64, 65}, u"40 for the console's user; 64 to append; 65: object \"var\", \"usr\""),
    R("RemoveEnvVariable", {40, 66}, u"40 for the console's user; 66: t0 name, i1 user flag, t2 user"),
    R("UpdateGroupPolicies", {151}, u"\"MacSide\", \"UsrSide\", \"Force\", \"Wait\"").longer(),
    R("PowerAction", {43}, u"object \"inf\": \"ActType\" 1, 2, 4, 9 or 10, \"TimeO\", \"MsgTxt\", \"FORCE\"")
        .raw5()
        .differs(kToldHelpers),
    R("SchedulePowerAction", {43}, u"object \"inf\" with \"Schl\"").raw5().differs(kActor),
    R("CancelPowerAction", {43}, u"object \"inf\" with \"ActType\" 8")
        .raw5()
        .differs("a pending countdown is cancelled by the direct link alone"),
    D("LastBoot", u"no agent command"),
    R("LogoffSession", {53}, u"i0 session, i1 0").hr5(),
    R("LogoffAllSessions", {52, 53}, u"52, then 53 for each session with a user").hr5(),
    D("LockSession", u"no agent command"),
    D("WakeOnLan", u"no agent command"),
    D("AddLocalAccount", u"local accounts"),
    D("DeleteLocalAccount", u"local accounts"),
    D("RenameLocalAccount", u"local accounts"),
    D("SetLocalPassword", u"local accounts"),
    D("ChangeGroupMember", u"local accounts"),
    D("AgentInstalled", u"agent installation"),
    D("InstallAgent", u"agent installation"),
    D("UninstallAgent", u"agent installation"),
    D("RestartAgent", u"agent installation"),
    D("WriteAgentSettings", u"agent settings"),
    R("DeviceSetDisabled", {112}, u"t0 device instance id, i1 disable flag").hr5(),
    R("DeviceRemove", {113}, u"t0 device instance id", K::UInt).hr5(),
    R("DeviceRescan", {116}, u"i0 scope, \"DID\", \"CGUID\"").hr5(),
    D("DeviceFind", u"no agent command"),
    R("ServiceControl", {90, 91, 92, 93, 89}, u"by verb: t0 name, i1 wait, i2 limit (89: t0, i1 limit)").longer(),
    R("ServiceReconfigure", {86, 87}, u"86 t0 name; 87 object \"srv\""),
    R("ServiceDelete", {88}, u"t0 name"),
    R("ShareAdd", {71}, u"t0 name, t1 path, t2 comment"),
    R("ShareModify", {72}, u"t0 name, t1 comment, i2 maximum uses"),
    R("ShareRemove", {73}, u"t0 name"),
    R("SessionsClose", {74}, u"t0 client, t1 user"),
    R("OpenFileClose", {75}, u"i0 file id"),
    D("PrinterRemove", u"printers"),
    D("PrinterShare", u"printers"),
    D("PrinterConnect", u"printers"),
    D("PrinterDisconnect", u"printers"),
    D("PrinterSetDefault", u"printers"),
    D("DriveMapAdd", u"drive maps"),
    D("DriveMapPersist", u"drive maps"),
    D("DriveMapRemove", u"drive maps"),
    R("UpdateSettings/set", {103}, u"object \"inf\": \"startMode\", \"InstallDay\", \"InstallTime\"").raw().hr5(),
    R("UpdateAll", {105, 107, 106}, u"105 i0 0; then 107 (install) or 106 (download), list \"ids\"", K::List, u"inf")
        .raw()
        .hr5()
        .longer(),
    R("UpdateByIds", {107, 106}, u"107 (install) or 106 (download): list \"ids\"", K::UInt).raw().hr5().longer(),
    R("UpdateStartService", {108}, u"none"),
    R("EnvSet", {40, 65}, u"40 for the console's user; 65: object \"var\", \"usr\""),
    R("EnvDelete", {40, 66}, u"40 for the console's user; 66: t0 name, i1 user flag, t2 user"),
    R("StartupSetDisabled", {138}, u"t0 name, i1 type, t2 path, i3 disable").hr5(),
    R("StartupDelete", {12}, u"t0 name, i1 type, t2 path").hr5(),
    R("ProcessKill", {10}, u"i0 process id, i1 0").hr5(),
    R("ProgramUninstall", {82}, u"t0 name, t1 product code, t2 version").rawWin32().hr5().longer(),
    R("ProgramRepair", {80}, u"t0 name, t1 product code, t2 version").rawWin32().hr5().longer(),
    R("RenameComputer", {134}, u"t0 new name, i1 domain member, t2 account, t3 password, i4 0"),
    R("JoinDomain", {135}, u"t0 name, i1 join options, t2 account, t3 password, t4 OU, i5 0"),
    R("SetPrimaryDnsSuffix", {137}, u"t0 suffix, i1 0"),
    R("Restart", {43}, u"object \"inf\": \"ActType\" 2, \"FORCE\" set").raw5().differs(kToldHelpers),
    R("SetFirewall", {122}, u"i0 on (the agent opens its own ports)").raw().hr5(),
    R("StartNetworkAction", {123, 132, 37, 130},
      u"123 to 132 by action: t0 connection (\"PRIMARY\" the primary one), then i1 enable (123), t1 text (124) or "
      u"counted \"address|mask\" lists: addresses, gateways, DNS (126), addresses, gateways (129), gateways (132), "
      u"DNS (130, 131); adding DNS servers: 37, merged on the client, then 130")
        .raw()
        .hr5()
        .differs("exec_ipAddStatic_DNS is read, merge, write from the client, not one transaction"),
    R("NetworkActionResult", {133}, u"none: 259 while the action runs, then its result once").raw(),
    R("CopyFile", {27},
      u"\"params\": \"srcPath\", \"destPath\", \"mkDir\", \"overwrite\", \"delSrc\", \"runasMode\", the run-as choice"),
    R("RemoveFile", {26}, u"\"params\": \"localPath\", \"runasMode\", the run-as choice"),
    R("CopyFolder", {28},
      u"\"params\": \"srcPath\", \"destPath\", \"overwrite\", \"delSrc\", \"noFail\", \"runasMode\", the run-as choice")
        .longer(),
    R("MakeFolder", {29}, u"\"params\": \"srcPath\", \"runasMode\", the run-as choice"),
    R("RemoveFolder", {30}, u"\"params\": \"srcPath\", \"failNE\", \"sysFds\", \"runasMode\", the run-as choice"),
    D("HostPath", u"a path as this process reaches it, for staged programs and folder checks"),
    R("DescribeFile", {95}, u"t0 path", K::Object, u"inf")
        .differs("the agent gives a file's times in whole seconds"),
    R("OpenFileToSend", {96}, u"t0 path; the bytes come back as chunks, each acknowledged"),
    R("PrepareFileWrite", {83}, u"t0 path, i1 replace a different file, i2 i3 size, i4 i5 last write"),
    R("WriteFileFrom", {84}, u"t0 path, i1..i6 creation, last write and last access; the bytes as chunks"),
    R("SetRegistryValue", {19}, u"t0 key path, t1 value name, i2 type, b3 data"),
    R("DeleteRegistryValue", {20}, u"t0 key path, t1 value name"),
    R("CreateRegistryKey", {21}, u"t0 key path"),
    R("DeleteRegistryKey", {22}, u"t0 key path, i1 only when empty"),
    R("ImportRegFile", {84, 23}, u"84: t0 a temporary path, the bytes as chunks; 23: t0 that path, i1 delete").hr5(),
    R("RunProgram", {18}, u"t0 program, t1 arguments, t2 domain, t3 mode, t4 password, i5..i10", K::Texts)
        .raw5()
        .longer(),
    R("KillProcesses", {5, 10}, u"5: lines \"image|pid\"; 10 for each line of the name: i0 process id, i1 children")
        .hr5(),
    R("InstallPackage", {79}, u"data object at item 0").rawWin32().hr5().longer(),
    R("RepairProduct", {80}, u"t0 name, t1 product code, t2 version").rawWin32().hr5().longer(),
    R("UpgradeProduct", {81}, u"t0 to t4").rawWin32().hr5().longer(),
    R("UninstallProduct", {82}, u"t0 name, t1 product code, t2 version").rawWin32().hr5().longer(),
};

}  // namespace

std::span<const AgentLinkRow> AgentLinkRows() { return kRows; }

const AgentLinkRow* FindAgentLinkRow(std::string_view operation) {
  const auto it = std::find_if(std::begin(kRows), std::end(kRows),
                               [&](const AgentLinkRow& row) { return row.operation == operation; });
  return it == std::end(kRows) ? nullptr : &*it;
}

}  // namespace kescomputer
