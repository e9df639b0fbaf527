// Actions on WS01 through both links: each step of a scenario is done through the direct link, the state
// it leaves read back, undone; then the same through the agent. Results and the states read back must be
// equal. A step and its undo leave the computer as it was, so both passes start from the same state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collectors/files.h"
#include "outside/kesbase/objects/tests/computer_fixture.h"
#include "outside/kesbase/tests/conformance/conformance_fixture.h"
#include "outside/kesbase/tests/conformance/helpers_fixture.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/machine/journal.h"
#include "platform/network/adapters.h"
#include "platform/processes/processes.h"
#include "platform/services/services.h"
#include "platform/text/utf.h"

namespace kes::testing {
namespace {

using kescomputer::AgentLinkRequestsSent;
using kescomputer::LinkMode;

struct Step {
  const char* what;
  std::function<HRESULT(CKesComputer&)> act;
  std::function<std::string(CKesComputer&)> state;  // what the step changed, read back through the direct link
  std::function<HRESULT(CKesComputer&)> undo;
  // Puts back, after the journal is read, what no action of the links undoes alike.
  std::function<HRESULT()> restore = {};
};

std::string ServiceState(CKesComputer& c, const char16_t* name) {
  op::OMacService record;
  const HRESULT hr = c.get_Service(name, record);
  return std::to_string(static_cast<std::uint32_t>(hr)) + "\n" + op::PrintRecord(record);
}

template <typename Read>
std::string ListState(CKesComputer& c, Read read) {
  CoreObjects::ODataObjectList list;
  const HRESULT hr = read(c, list);
  return std::to_string(static_cast<std::uint32_t>(hr)) + "\n" + op::PrintRecordList(list);
}

std::string Shares(CKesComputer& c) {
  return ListState(c, [](CKesComputer& x, CoreObjects::ODataObjectList& l) { return x.get_Shares(l); });
}
std::string SystemVariables(CKesComputer& c) {
  return ListState(c, [](CKesComputer& x, CoreObjects::ODataObjectList& l) { return x.get_SysEnvVariables(l); });
}
std::string Startup(CKesComputer& c) {
  return ListState(c, [](CKesComputer& x, CoreObjects::ODataObjectList& l) { return x.get_StartupPrograms(l); });
}
std::string PlannedPower(CKesComputer& c) {
  op::OPowerActionSettings record;
  const HRESULT hr = c.exec_GetShutdownActionScheduled(record);
  return std::to_string(static_cast<std::uint32_t>(hr)) + "\n" + op::PrintRecord(record);
}
std::string UpdateSettings(CKesComputer& c) {
  op::OMacWUS_Settings record;
  const HRESULT hr = c.get_wusSettings(record);
  return std::to_string(static_cast<std::uint32_t>(hr)) + "\n" + op::PrintRecord(record);
}
// The computer's first startup entry.
op::OWinStartupProgram FirstStartupEntry(CKesComputer& c) {
  CoreObjects::ODataObjectList list;
  c.get_StartupPrograms(list);
  return op::OWinStartupProgram(list.GetAt(1));
}

std::string RegistryState(CKesComputer& c, const char16_t* key) {
  CKesChildObjectList children;
  const HRESULT hr = c.get_RegistryObjects(key, 0, children);
  std::string out = std::to_string(static_cast<std::uint32_t>(hr)) + "\n";
  for (const auto& child : children) out += op::PrintRecord(child->data());
  return out;
}

std::string LabKey(CKesComputer& c) { return RegistryState(c, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab"); }
// The imported key, and the temporary folder the import's file passes through.
std::string Imported(CKesComputer& c) {
  std::string out = RegistryState(c, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab\\Imported");
  CKesChildObjectList children;
  out += std::to_string(static_cast<std::uint32_t>(c.get_FileSystemObjects(u"C:\\Windows\\Temp", 0, children,
                                                                            op::ORunAsMode())));
  for (const auto& child : children) out += op::PrintRecord(child->data());
  return out;
}
// The names, pending ones with them, and the workgroup or domain.
std::string Names(CKesComputer& c) {
  return RegistryState(c, u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters") +
         RegistryState(c, u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName");
}
std::string JoinState(CKesComputer& c) {
  op::OOSInfoSnapshot record;
  const HRESULT hr = c.get_OSInfo(record);
  return std::to_string(static_cast<std::uint32_t>(hr)) + "\n" + op::PrintRecord(record);
}

op::ORunAsMode AsCaller() {
  op::ORunAsMode mode;
  mode.SetRunAsType(2);
  return mode;
}
std::string Reports(CKesComputer& c) {
  CKesChildObjectList children;
  const HRESULT hr = c.get_FileSystemObjects(u"C:\\Reports", 0, children, AsCaller());
  std::string out = std::to_string(static_cast<std::uint32_t>(hr)) + "\n";
  for (const auto& child : children) {
    CoreObjects::ODataObject entry = child->data();
    // The copy's stamps are the host's clock when it was made, which may turn a second between the passes.
    if (entry.GetStringW("Name") == u"copy.txt")
      for (const char* stamp : {"DateC", "DateM", "DateA"}) entry.RemoveProperty(stamp);
    out += op::PrintRecord(entry);
  }
  return out;
}
std::string Devices(CKesComputer& c) {
  return ListState(c, [](CKesComputer& x, CoreObjects::ODataObjectList& l) { return x.get_dmGetDevices(l); });
}
constexpr const char16_t* kNic = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C9";
std::string Programs(CKesComputer& c) {
  return ListState(c, [](CKesComputer& x, CoreObjects::ODataObjectList& l) { return x.get_Programs(l); });
}

// The images running on WS01, in name order: pids differ from one start to the next.
std::string Images(CKesComputer&) {
  machine::Machine ws01;
  std::vector<processes::ProcessRecord> rows;
  if (machine::Machine::open(u"WS01", ws01) || processes::Processes(ws01).list(rows)) return "unreadable";
  std::multiset<std::string> names;
  for (const processes::ProcessRecord& row : rows) names.insert(text::toUtf8(row.name));
  std::string out;
  for (const std::string& name : names) out += name + "\n";
  return out;
}
// Notepad on WS01 with a child of its own, started in the computer's store: the links' program starts
// journal different actors.
HRESULT StartNotepad() {
  machine::Machine ws01;
  if (machine::Machine::open(u"WS01", ws01)) return E_FAIL;
  processes::StartRequest notepad;
  notepad.imagePath = u"C:\\Windows\\notepad.exe";
  DWORD pid = 0;
  if (processes::Processes(ws01).start(notepad, pid)) return E_FAIL;
  processes::StartRequest child;
  child.imagePath = u"C:\\Windows\\System32\\conhost.exe";
  child.parentPid = pid;
  return processes::Processes(ws01).start(child, pid) ? E_FAIL : S_OK;
}

// The software actions answer true or false with the reason's text: back to the code for the texts
// the scenario meets.
HRESULT SoftwareResult(CKesComputer& c, bool ok) {
  if (ok) return S_OK;
  return c.GetLastErrorString() == Uxwin32::GetErrorString(E_ACCESSDENIED) ? E_ACCESSDENIED : E_FAIL;
}
constexpr const char16_t* kPackageCode = u"{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}";
constexpr const char* kPackage =
    R"({"ProductCode": "{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}", "Name": "Kestrava Tool", "Version": "1.0"})";

const std::vector<Step>& Scenario() {
  static const std::vector<Step> kSteps = {
      {"service start and stop", [](CKesComputer& c) { return c.exec_Service_Start(u"LabSync", 1, 30000); },
       [](CKesComputer& c) { return ServiceState(c, u"LabSync"); },
       [](CKesComputer& c) { return c.exec_Service_Stop(u"LabSync", 1, 30000); }},
      {"share add and remove",
       [](CKesComputer& c) { return c.exec_Share_Add(u"BenchOut", u"C:\\Reports", u"bench output"); }, Shares,
       [](CKesComputer& c) { return c.exec_Share_Remove(u"BenchOut"); }},
      {"system variable set and delete",
       [](CKesComputer& c) { return c.exec_EnvVar_AddModify(u"KES_SCENARIO", u"one", 0, nullptr, 0); },
       SystemVariables, [](CKesComputer& c) { return c.exec_EnvVar_Remove(u"KES_SCENARIO", 0, nullptr); }},
      {"registry key, value and deletes",
       [](CKesComputer& c) {
         const HRESULT hr = c.exec_registryAddKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab\\Scenario");
         return FAILED(hr) ? hr
                           : c.exec_registrySetBinaryValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab\\Scenario",
                                                           u"Blob", u"0a,ff,10");
       },
       LabKey,
       [](CKesComputer& c) {
         const HRESULT hr = c.exec_registryDelValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab\\Scenario", u"Blob");
         return FAILED(hr) ? hr : c.exec_registryDelKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab\\Scenario", 1);
       }},
      {"a registry file imported",
       [](CKesComputer& c) { return c.exec_registryApplyRegFile(u"C:\\Outbox\\lab.reg"); }, Imported,
       [](CKesComputer& c) {
         return c.exec_registryDelKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab\\Imported", 0);
       }},
      {"a registry file that is no registry file",
       [](CKesComputer& c) { return c.exec_registryApplyRegFile(u"C:\\Outbox\\notes.reg"); }, Imported,
       [](CKesComputer&) { return S_OK; }},
      {"a startup entry off and on", [](CKesComputer& c) { return c.exec_ChildStartup_Disable(FirstStartupEntry(c)); },
       Startup, [](CKesComputer& c) { return c.exec_ChildStartup_ReEnable(FirstStartupEntry(c)); }},
      {"a restart planned and cancelled",
       [](CKesComputer& c) {
         KESTIMESTAMP when;
         when.SetTime(1357822800);  // an hour after the frozen now
         return c.exec_Shutdown(2, 1, 30, when, 0, u"bench maintenance", 0, 0);
       },
       PlannedPower, [](CKesComputer& c) { return c.exec_CancelShutdownActionScheduled(); }},
      {"update settings", [](CKesComputer& c) { return c.exec_wusSetSettings(4, 3, 5); }, UpdateSettings,
       [](CKesComputer&) { return S_OK; }},
      {"a share that is not there", [](CKesComputer& c) { return c.exec_Share_Remove(u"NoSuchShare"); }, Shares,
       [](CKesComputer&) { return S_OK; }},
      {"a file copied and deleted",
       [](CKesComputer& c) {
         return c.exec_fileCopyFile(u"C:\\Reports\\Archive\\2012.txt", u"C:\\Reports\\copy.txt", 0, 0, AsCaller());
       },
       Reports, [](CKesComputer& c) { return c.exec_fileRemoveFile(u"C:\\Reports\\copy.txt", AsCaller()); }},
      {"software installed and uninstalled",
       [](CKesComputer& c) {
         op::OAppPackageInfo package;
         package.SetPath(u"C:\\Packages\\tool.msi");
         package.SetAllUsers(true);
         return SoftwareResult(c, c.exec_SoftwareInstall(package, 1, 0, nullptr, nullptr));
       },
       Programs,
       [](CKesComputer& c) {
         return SoftwareResult(c, c.exec_SoftwareUninstall(u"Kestrava Tool", kPackageCode, u"1.0", nullptr));
       }},
      {"a process ended by its name and started again",
       [](CKesComputer& c) { return c.exec_Process_Kill(u"NOTEPAD.EXE", 1); }, Images,
       [](CKesComputer&) { return S_OK; }, StartNotepad},
      {"a process that is not running", [](CKesComputer& c) { return c.exec_Process_Kill(u"calc.exe", 0); }, Images,
       [](CKesComputer&) { return S_OK; }},
      {"a device off and on", [](CKesComputer& c) { return c.exec_dmDisableDevice(kNic, 1); }, Devices,
       [](CKesComputer& c) { return c.exec_dmDisableDevice(kNic, 0); }},
      {"a rename and its undo",
       [](CKesComputer& c) {
         return c.exec_RenameComputer(u"WS01X", 0, nullptr, nullptr, 0, 0, CoreObjects::OSignal());
       },
       Names,
       [](CKesComputer& c) {
         return c.exec_RenameComputer(u"WS01", 0, nullptr, nullptr, 0, 0, CoreObjects::OSignal());
       }},
      {"a workgroup joined and the domain joined again",
       [](CKesComputer& c) {
         return c.exec_JoinDomainWgrp(u"LABGROUP", nullptr, nullptr, 0, 0, nullptr, 0, 0, CoreObjects::OSignal());
       },
       JoinState,
       [](CKesComputer& c) {
         return c.exec_JoinDomainWgrp(u"KESTRAVA", u"KESTRAVA\\anna", u"Anna#2011", 1, 0, nullptr, 0, 0,
                                      CoreObjects::OSignal());
       }},
  };
  return kSteps;
}

// The computer a step acts through. No member of the object starts an adapter's enabling or a DNS
// registration: the scenario runs them on the object's action path, journalled as a network setting.
class StepComputer : public CKesComputer {
 public:
  HRESULT StartAdapterAction(const kes::collectors::NetworkAdapterAction& action) {
    return RunAction(kescomputer::ComputerMemberRow(kescomputer::M_exec_ipSetNetSetting),
                     {{u"connection", action.connection},
                      {u"action", kes::text::toUtf16(std::to_string(action.action))}},
                     [&](ActionScope& scope) {
                       return scope.link ? scope.link->StartNetworkAction(action) : E_HANDLE;
                     });
  }
};

struct Outcome {
  HRESULT act = S_OK;
  std::string state;
  HRESULT undo = S_OK;
  std::string after;
  std::string actions;                                  // the computer object's entries: action, actor, result
  std::set<std::pair<std::u16string, std::u16string>> stores;  // the stores' own entries: (store, actor)
};

// WS01's journal after seq: the object's action entries, and the stores' own entries but logons.
void ReadJournal(std::int64_t seq, Outcome& out) {
  machine::Machine ws01;
  std::vector<machine::JournalEntry> entries;
  if (machine::Machine::open(u"WS01", ws01) || ws01.journal().entries(seq, entries)) {
    out.actions = "unreadable journal";
    return;
  }
  for (const machine::JournalEntry& e : entries) {
    if (e.facility == u"computer") {
      out.actions += text::toUtf8(e.op) + " " + text::toUtf8(e.actor) + " " + std::to_string(e.result) + "\n";
    } else if (e.facility != u"accounts") {
      out.stores.emplace(e.facility, e.actor);
    }
  }
}

std::int64_t Ws01LastSeq() {
  machine::Machine ws01;
  std::int64_t seq = -1;
  if (machine::Machine::open(u"WS01", ws01) == 0) ws01.journal().lastSeq(seq);
  return seq;
}

Outcome RunStep(const Step& step, LinkMode mode) {
  StepComputer ws01;
  Outcome out;
  out.act = E_FAIL;
  if (!BindWs01(ws01, mode)) return out;
  // The stores are read back through the direct link, whichever link acted.
  CKesComputer reader;
  if (!BindWs01(reader, LinkMode::Direct)) return out;
  const std::int64_t seq = Ws01LastSeq();
  out.act = step.act(ws01);
  out.state = step.state(reader);
  out.undo = step.undo(ws01);
  out.after = step.state(reader);
  ReadJournal(seq, out);
  if (step.restore && step.restore() != S_OK) out.after = "not restored";
  return out;
}

class ActionsTest : public ConformanceTest {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
    // A package already on WS01, installed from where it lies.
    const std::filesystem::path file = Open(u"WS01").folder() / "drive_c" / "Packages" / "tool.msi";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << kPackage;
    ASSERT_EQ(StartNotepad(), S_OK);
    // Registry files on this computer, imported on WS01.
    const std::filesystem::path outbox = Open(u"").folder() / "drive_c" / "Outbox";
    std::filesystem::create_directories(outbox);
    std::ofstream(outbox / "lab.reg", std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab\\Imported]\r\n"
           "\"Source\"=\"lab\"\r\n\"Count\"=dword:00000003\r\n";
    std::ofstream(outbox / "notes.reg", std::ios::binary) << "not a registry file\r\n";
    RegisterWs01AgentService();
  }
};

// Every step through both links: equal results, states read back and journalled actions; every store's
// own entry made as a caller of the steps or, where the agent or a helper acts as itself, the local system.
// Returns the direct pass's outcomes, for what a scenario checks beyond the two links' agreement.
std::vector<Outcome> ExpectSameThroughBothLinks(const std::vector<Step>& steps) {
  std::vector<Outcome> outcomes;
  // Every action journalled, with its actor; a step that fails journals no action of its own.
  std::string actions;
  std::set<std::pair<std::u16string, std::u16string>> stores;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Outcome direct = RunStep(step, LinkMode::Direct);
    const std::uint64_t before = AgentLinkRequestsSent();
    const Outcome agent = RunStep(step, LinkMode::Agent);
    EXPECT_GT(AgentLinkRequestsSent(), before);
    EXPECT_EQ(agent.act, direct.act);
    EXPECT_EQ(agent.state, direct.state);
    EXPECT_EQ(agent.undo, direct.undo);
    EXPECT_EQ(agent.after, direct.after);
    EXPECT_EQ(agent.actions, direct.actions);
    // The direct link's changes are journalled as the object's actions (and by the session helpers it
    // asks); the agent's stores add their own entries.
    actions += direct.actions;
    for (const Outcome* pass : {&direct, &agent}) stores.insert(pass->stores.begin(), pass->stores.end());
    outcomes.push_back(direct);
  }
  ExpectKnownActors(stores, actions);
  return outcomes;
}

// Each step refused alike through both links (the caller is no administrator), and nothing changes.
void ExpectRefusedThroughBothLinks(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const LinkMode mode : {LinkMode::Direct, LinkMode::Agent}) {
      StepComputer ws01;
      CKesComputer reader;
      ASSERT_TRUE(BindWs01(ws01, mode));
      ASSERT_TRUE(BindWs01(reader, LinkMode::Direct));
      const std::string before = step.state(reader);
      EXPECT_EQ(step.act(ws01), E_ACCESSDENIED);
      EXPECT_EQ(step.state(reader), before);
    }
  }
}

TEST_F(ActionsTest, EachStepGivesTheSameResultsAndStatesThroughBothLinks) { ExpectSameThroughBothLinks(Scenario()); }

TEST_F(ActionsTest, ANonAdministratorIsRefusedEveryStepThroughBothLinks) {
  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01"));
  ActAs(u"labtech", u"Lab#2012");
  ExpectRefusedThroughBothLinks(Scenario());
}

// --- adapter actions: each started, then polled (command 133 through the agent) until it is done -------

kescomputer::computer_IPv4List Ips(std::initializer_list<const char16_t*> texts, const char16_t* mask = u"0.0.0.0") {
  kescomputer::computer_IPv4List list;
  for (const char16_t* text : texts) {
    kescomputer::computer_IPv4 entry;
    network::parseIpv4(text, entry.address);
    network::parseIpv4(mask, entry.mask);
    list.push_back(entry);
  }
  return list;
}

// A started change's outcome as the network-settings actions give it: the status after waiting up to
// 15 s, a failed change back to its code by the reason's text (E_FAIL for any other text).
HRESULT Done(CKesComputer& c, HRESULT started) {
  if (FAILED(started)) return started;
  const int status = c.exec_ipCheckLastActionStatus(15000);
  if (status != 1627) return status == 0 ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  // 100: the configuration method's own status for a connection without DHCP.
  const std::initializer_list<HRESULT> reasons = {E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_NOT_FOUND), E_ACCESSDENIED,
                                                  100};
  for (const HRESULT known : reasons)
    if (c.GetLastErrorString() == Uxwin32::GetErrorString(known)) return known;
  return E_FAIL;
}

// An action no member of the object starts, on the object's action path (the steps act through a
// StepComputer).
HRESULT Adapter(CKesComputer& c, std::int32_t command, const char16_t* connection, std::int32_t enable = 1,
                kescomputer::computer_IPv4List dns = {}) {
  kes::collectors::NetworkAdapterAction action;
  action.action = command;
  action.connection = connection;
  action.enable = enable;
  action.dnsServers = std::move(dns);
  action.foldJournal = true;
  return Done(c, static_cast<StepComputer&>(c).StartAdapterAction(action));
}

constexpr const char16_t* kBench = u"Bench Network";  // static: 10.20.0.41/16, gateway .1, DNS 10.20.0.2
constexpr const char16_t* kLan = u"Local Area Connection";  // DHCP, the primary one; its card is kNic

HRESULT BenchAsSeeded(CKesComputer& c) {
  const auto addresses = Ips({u"10.20.0.41"}, u"255.255.0.0");
  const auto gateways = Ips({u"10.20.0.1"});
  const auto dns = Ips({u"10.20.0.2"});
  return Done(c, c.exec_ipSetNetSetting(kBench, &addresses, &gateways, &dns));
}

// The adapters as the network configuration shows them.
std::string AdapterState(CKesComputer& c) {
  op::OSysNetConfig record;
  const HRESULT hr = c.get_NetSettingsInfo(record);
  return std::to_string(static_cast<std::uint32_t>(hr)) + "\n" + op::PrintRecord(record);
}

const std::vector<Step>& AdapterSteps() {
  static const std::vector<Step> kSteps = {
      {"an adapter disabled and enabled", [](CKesComputer& c) { return Adapter(c, 123, kLan, 0); }, AdapterState,
       [](CKesComputer& c) { return Adapter(c, 123, kLan, 1); }},
      {"DHCP on an adapter, then its static address with DNS servers again",
       [](CKesComputer& c) { return Done(c, c.exec_ipEnableDHCP_IP(kBench)); }, AdapterState, BenchAsSeeded},
      {"a static address with DNS servers",
       [](CKesComputer& c) {
         const auto addresses = Ips({u"10.20.0.42", u"10.20.0.43"}, u"255.255.0.0");
         const auto gateways = Ips({u"10.20.0.254"});
         const auto dns = Ips({u"10.20.0.3", u"10.20.0.2"});
         return Done(c, c.exec_ipSetNetSetting(kBench, &addresses, &gateways, &dns));
       },
       AdapterState, BenchAsSeeded},
      {"DNS servers added to a connection's own",
       [](CKesComputer& c) { return Done(c, c.exec_ipAddStatic_DNS(kBench, Ips({u"10.20.0.9", u"10.20.0.2"}))); },
       AdapterState, [](CKesComputer& c) { return Done(c, c.exec_ipSetStatic_DNS(kBench, Ips({u"10.20.0.2"}))); }},
      {"DNS servers added to the primary connection's, which DHCP gave",
       [](CKesComputer& c) { return Done(c, c.exec_ipAddStatic_DNS(u"primary", Ips({u"192.168.10.6"}))); },
       AdapterState,
       [](CKesComputer& c) { return Done(c, c.exec_ipSetStatic_DNS(u"PRIMARY", Ips({u"192.168.10.5"}))); }},
      {"the names registered in DNS", [](CKesComputer& c) { return Adapter(c, 131, kBench, 1, Ips({u"10.20.0.2"})); },
       AdapterState, [](CKesComputer&) { return S_OK; }},
      {"default gateways set",
       [](CKesComputer& c) { return Done(c, c.exec_ipSetDefaultGW(kBench, Ips({u"10.20.0.254"}))); },
       AdapterState, [](CKesComputer& c) { return Done(c, c.exec_ipSetDefaultGW(kBench, Ips({u"10.20.0.1"}))); }},
      {"a lease renewed", [](CKesComputer& c) { return Done(c, c.exec_ipRenewDHCPLease(kLan)); }, AdapterState,
       [](CKesComputer&) { return S_OK; }},
      {"a lease renewed where DHCP is off", [](CKesComputer& c) { return Done(c, c.exec_ipRenewDHCPLease(kBench)); },
       AdapterState, [](CKesComputer&) { return S_OK; }},
      {"DNS servers cleared", [](CKesComputer& c) { return Adapter(c, 128, kBench); }, AdapterState,
       [](CKesComputer& c) { return Done(c, c.exec_ipSetStatic_DNS(kBench, Ips({u"10.20.0.2"}))); }},
      {"a static address without a gateway",
       [](CKesComputer& c) {
         const auto addresses = Ips({u"10.20.0.42"}, u"255.255.0.0");
         return Done(c, c.exec_ipSetNetSetting(kBench, &addresses, nullptr, nullptr));
       },
       AdapterState, [](CKesComputer&) { return S_OK; }},
  };
  return kSteps;
}

// --- Transfers between this computer and WS01 ------------------------------------------------------------

// 300 KiB over several chunks, and a small older file.
std::string BigBytes() {
  std::string bytes(300 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 251);
  return bytes;
}
constexpr const char* kOldBytes = "an older file\r\n";

// A file of a computer's root with its times, in whole seconds: the agent's description of a file
// carries no more.
void PlaceFile(std::u16string_view computer, const char16_t* path, const std::string& relative,
               const std::string& bytes) {
  machine::Machine m;
  ASSERT_EQ(machine::Machine::open(computer, m), 0u);
  const std::filesystem::path file = m.folder() / "drive_c" / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  // 2012-06-01, 2012-12-01 and 2012-11-02, midnight UTC.
  const FILETIME created{0x7CC58000u, 0x01CD3F89u}, accessed{0xCE5DC000u, 0x01CDCF56u},
      written{0x00630000u, 0x01CDB88Du};
  ASSERT_EQ(collectors::SetFileTimes(m, path, &created, &accessed, &written), 0u);
}

std::string Bytes(const machine::Machine& m, std::u16string_view path, DWORD& rc) {
  int fd = -1;
  std::string out;
  rc = collectors::OpenFileForRead(m, path, fd);
  if (rc) return out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A transferred file as the computer holds it: beside its bytes and times, whether they are the source's,
// and what else lies in its folder (a set-aside or partial file would show).
std::string TransferredFile(std::u16string_view computer, const char16_t* path, std::u16string_view sourceComputer,
                            const char16_t* source) {
  machine::Machine m, from;
  if (machine::Machine::open(computer, m) || machine::Machine::open(sourceComputer, from)) return "unreadable";
  DWORD rc = 0, sourceRc = 0;
  const std::string bytes = Bytes(m, path, rc), sent = Bytes(from, source, sourceRc);
  FILETIME written{}, created{}, sourceWritten{}, sourceCreated{};
  collectors::GetFileTimes(m, path, written, nullptr, &created);
  collectors::GetFileTimes(from, source, sourceWritten, nullptr, &sourceCreated);
  const auto number = [](const FILETIME& t) {
    return std::to_string(std::uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime);
  };
  std::string out = std::to_string(rc) + " " + std::to_string(bytes.size()) + " bytes" +
                    (rc == 0 && bytes == sent ? " as sent" : "") + ", written " + number(written) + ", created " +
                    number(created) +
                    (rc == 0 && number(written) == number(sourceWritten) && number(created) == number(sourceCreated)
                         ? " as the source's"
                         : "") +
                    "\n";
  std::u16string folder(path);
  folder.resize(folder.find_last_of(u'\\'));
  std::vector<std::u16string> names;
  out += std::to_string(collectors::ListFolderEntries(m, folder, names));
  for (const std::u16string& name : names) out += " " + text::toUtf8(name);
  return out;
}

std::string SentToWs01(CKesComputer&, const char16_t* path, const char16_t* source) {
  return TransferredFile(u"WS01", path, u"", source);
}

HRESULT Transfer(CKesComputer& c, const char16_t* source, const char16_t* destination, int overwrite) {
  return c.exec_fileTransferFile(source, destination, overwrite, nullptr, nullptr, {}, nullptr);
}
HRESULT RemoveWs01Inbox(CKesComputer& c) { return c.exec_fileRemoveDirectory(u"C:\\Inbox", 0, 0, AsCaller()); }
HRESULT RemoveOwnInbox(CKesComputer&) {
  machine::Machine self;
  if (machine::Machine::open(u"", self)) return E_FAIL;
  const DWORD rc = collectors::DeleteFileSystemObjects(self, u"C:\\Inbox");
  return rc == 0 || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(rc);
}

constexpr const char16_t* kBig = u"C:\\Outbox\\big.bin";
constexpr const char16_t* kOld = u"C:\\Outbox\\old.txt";
// Two transfers to one destination, the second with `overwrite` (its result when the first succeeded);
// `kept` is the source whose bytes the destination should hold.
Step TwoTransfers(const char* what, const char16_t* first, const char16_t* second, int overwrite,
                  const char16_t* kept) {
  return {what,
          [=](CKesComputer& c) {
            const HRESULT hr = Transfer(c, first, u"C:\\Inbox\\data.bin", 1);
            return FAILED(hr) ? hr : Transfer(c, second, u"C:\\Inbox\\data.bin", overwrite);
          },
          [=](CKesComputer& c) { return SentToWs01(c, u"C:\\Inbox\\data.bin", kept); }, RemoveWs01Inbox};
}

const std::vector<Step>& TransferSteps() {
  static const std::vector<Step> kSteps = {
      {"a file transferred to the computer",
       [](CKesComputer& c) { return Transfer(c, u"C:\\Outbox\\big.bin", u"C:\\Inbox\\big.bin", 1); },
       [](CKesComputer& c) { return SentToWs01(c, u"C:\\Inbox\\big.bin", u"C:\\Outbox\\big.bin"); },
       RemoveWs01Inbox},
      TwoTransfers("a file transferred over an older one", kOld, kBig, 1, kBig),
      TwoTransfers("a file that may not be replaced", kOld, kBig, 0, kOld),
      TwoTransfers("the same file transferred again", kBig, kBig, 1, kBig),
      {"a transfer cancelled half way",
       [](CKesComputer& c) {
         CoreObjects::OSignal halfway;
         const auto progress = [&halfway](std::uint64_t done, std::uint64_t total) {
           if (done * 2 >= total) halfway.Set();
         };
         return c.exec_fileTransferFile(u"C:\\Outbox\\big.bin", u"C:\\Inbox\\big.bin", 1, nullptr, nullptr,
                                        progress, &halfway);
       },
       [](CKesComputer& c) { return SentToWs01(c, u"C:\\Inbox\\big.bin", u"C:\\Outbox\\big.bin"); },
       RemoveWs01Inbox},
      {"a transfer whose destination cannot be opened",
       [](CKesComputer& c) { return Transfer(c, u"C:\\Outbox\\big.bin", u"C:\\Reports\\Archive", 1); },
       [](CKesComputer& c) { return SentToWs01(c, u"C:\\Reports\\Archive", u"C:\\Outbox\\big.bin"); },
       [](CKesComputer&) { return S_OK; }},
      {"a file received from the computer",
       [](CKesComputer& c) {
         return c.exec_fileReceiveFile(u"C:\\Reports\\Archive\\big.bin", u"C:\\Inbox\\big.bin", 1, nullptr,
                                       CoreObjects::OSignal());
       },
       [](CKesComputer&) {
         return TransferredFile(u"", u"C:\\Inbox\\big.bin", u"WS01", u"C:\\Reports\\Archive\\big.bin");
       },
       RemoveOwnInbox},
      {"a folder transferred to the computer",
       [](CKesComputer& c) {
         return c.exec_fileTransferDir(u"C:\\Outbox", u"C:\\Inbox", 1, 1, nullptr, nullptr, {}, nullptr);
       },
       [](CKesComputer& c) {
         return SentToWs01(c, u"C:\\Inbox\\big.bin", u"C:\\Outbox\\big.bin") +
                SentToWs01(c, u"C:\\Inbox\\Deeper\\old.txt", u"C:\\Outbox\\Deeper\\old.txt");
       },
       RemoveWs01Inbox},
  };
  return kSteps;
}

TEST_F(ActionsTest, AdapterActionsPolledToTheirEndGiveTheSameResultsAndStoresThroughBothLinks) {
  ExpectSameThroughBothLinks(AdapterSteps());
}

TEST_F(ActionsTest, ANonAdministratorIsRefusedEveryAdapterActionThroughBothLinks) {
  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01"));
  ActAs(u"labtech", u"Lab#2012");
  ExpectRefusedThroughBothLinks(AdapterSteps());
}

// The last action's result through the link, asked until the action is done.
HRESULT Collected(kescomputer::ComputerLink& link) {
  HRESULT hr = 259;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((hr = link.NetworkActionResult()) == 259 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return hr;
}

// The adapter requests at the links themselves: checks of the arguments alike, a result collected once,
// and the agent's own refusal of a non-administrator (the object's write rule refuses before it).
TEST_F(ActionsTest, AdapterRequestsAnswerAlikeAtTheLinks) {
  machine::Machine ws01;
  ASSERT_EQ(machine::Machine::open(u"WS01", ws01), 0u);
  const auto direct = kescomputer::MakeDirectLink(ws01);
  const auto admin = AgentLinkAs(u"WS01\\Administrator", u"Admin#WS01");
  const auto labtech = AgentLinkAs(u"WS01\\labtech", u"Lab#2012");
  constexpr HRESULT kNoAction = static_cast<HRESULT>(0x80071A2Du);
  struct Case {
    const char* what;
    std::int32_t command;
    kescomputer::computer_IPv4List addresses, gateways, dns;
    std::u16string text = {};
    bool addDns = false;
  };
  const Case cases[] = {
      {"an adapter disabled", 123, {}, {}, {}},
      {"a lease renewed", 125, {}, {}, {}},
      {"DHCP with DNS from it", 126, {}, {}, {}},
      {"DHCP for the address", 127, {}, {}, {}},
      {"DNS servers cleared", 128, {}, {}, {}},
      {"a static address", 129, Ips({u"10.20.0.42"}, u"255.255.0.0"), Ips({u"10.20.0.1"}), {}},
      {"DNS servers set", 130, {}, {}, Ips({u"10.20.0.3"})},
      {"DNS servers added", 130, {}, {}, Ips({u"10.20.0.3"}), {}, true},
      {"the names registered", 131, {}, {}, Ips({u"10.20.0.2"})},
      {"gateways set", 132, {}, {}, Ips({u"10.20.0.254"}), {}},
  };
  CKesComputer reader;
  Bind(reader, LinkMode::Direct);
  const std::string before = AdapterState(reader);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kes::collectors::NetworkAdapterAction action;
    action.action = c.command;
    action.connection = kBench;
    action.enable = 0;
    action.addresses = c.addresses;
    action.gateways = c.gateways;
    action.dnsServers = c.dns;
    action.addDns = c.addDns;
    EXPECT_EQ(labtech->StartNetworkAction(action), E_ACCESSDENIED);
    EXPECT_EQ(labtech->NetworkActionResult(), kNoAction);
  }
  EXPECT_EQ(AdapterState(reader), before);

  // Refused before anything starts, alike; then nothing to collect.
  const Case refused[] = {
      {"a static address without a gateway", 129, Ips({u"10.20.0.42"}, u"255.255.0.0"), {}, {}},
      {"gateways of zeros alone", 132, {}, Ips({u"0.0.0.0"}), {}},
      {"no DNS server to set", 130, {}, {}, {}},
      {"no DNS server to add", 130, {}, {}, Ips({u"0.0.0.0"}), {}, true},
      {"no text", 124, {}, {}, {}},
      {"no such action", 122, {}, {}, {}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    kes::collectors::NetworkAdapterAction action;
    action.action = c.command;
    action.connection = kBench;
    action.addresses = c.addresses;
    action.gateways = c.gateways;
    action.dnsServers = c.dns;
    action.addDns = c.addDns;
    action.text = c.text;
    EXPECT_EQ(direct->StartNetworkAction(action), E_INVALIDARG);
    EXPECT_EQ(admin->StartNetworkAction(action), E_INVALIDARG);
    EXPECT_EQ(direct->NetworkActionResult(), kNoAction);
    EXPECT_EQ(admin->NetworkActionResult(), kNoAction);
  }

  // A started action's result is collected once.
  kes::collectors::NetworkAdapterAction noop;
  noop.action = 124;
  noop.connection = u"PRIMARY";
  noop.text = u"bench";
  ASSERT_EQ(admin->StartNetworkAction(noop), S_OK);
  EXPECT_EQ(Collected(*admin), S_OK);
  EXPECT_EQ(admin->NetworkActionResult(), kNoAction);

  // The servers are merged here, so a connection the agent's configuration lacks is refused before
  // any change starts.
  kes::collectors::NetworkAdapterAction nowhere;
  nowhere.action = 130;
  nowhere.connection = u"No Such Connection";
  nowhere.dnsServers = Ips({u"10.20.0.3"});
  nowhere.addDns = true;
  EXPECT_EQ(admin->StartNetworkAction(nowhere), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(admin->NetworkActionResult(), kNoAction);
  EXPECT_EQ(AdapterState(reader), before);
}

// While an action runs (its store slowed down on the system's clock) both links answer 259, refuse a
// second action as busy, and give the result once it is done.
TEST_F(ActionsTest, ARunningActionAnswers259AndKeepsOthersOutThroughBothLinks) {
  machine::setClock(nullptr);
  RestartAgentOnTheSystemClock();
  machine::Machine ws01;
  ASSERT_EQ(machine::Machine::open(u"WS01", ws01), 0u);
  const std::shared_ptr<kescomputer::ComputerLink> links[] = {kescomputer::MakeDirectLink(ws01),
                                                              AgentLinkAs(u"WS01\\Administrator", u"Admin#WS01")};
  // The connection's own servers again: nothing to undo.
  kes::collectors::NetworkAdapterAction same;
  same.action = 130;
  same.connection = kBench;
  same.dnsServers = Ips({u"10.20.0.2"});
  for (const auto& link : links) {
    SCOPED_TRACE(link == links[0] ? "direct" : "agent");
    ASSERT_EQ(DelayOnce(ws01, network::networkFacility(), 3000), 0u);
    ASSERT_EQ(link->StartNetworkAction(same), S_OK);
    EXPECT_EQ(link->NetworkActionResult(), 259);
    EXPECT_EQ(link->StartNetworkAction(same), static_cast<HRESULT>(0x800700AAu));
    EXPECT_EQ(Collected(*link), S_OK);
    EXPECT_EQ(link->NetworkActionResult(), static_cast<HRESULT>(0x80071A2Du));
  }
}

// A file action acts as its run-as choice through either link, and through auto's fall-back to the direct
// link when the agent cannot be reached: a folder made as an account that may not change the computer is
// refused and not made, whoever the link logs on as.
TEST_F(ActionsTest, AFileActionActsAsItsRunAsChoiceThroughEveryLink) {
  const struct {
    const char* what;
    std::int32_t type;
    const char16_t* user;
    const char16_t* password;
    HRESULT hr;
  } cases[] = {
      {"the caller", 2, u"", u"", S_OK},
      {"a named administrator", 3, u"WS01\\Administrator", u"Admin#WS01", S_OK},
      {"a named account that may not change the computer", 3, u"WS01\\labtech", u"Lab#2012", E_ACCESSDENIED},
  };
  machine::Machine ws01Root = Open(u"WS01");
  const std::filesystem::path made = ws01Root.folder() / "drive_c" / "RunAs";
  // Auto's link to an agent that refuses every connection: each call goes direct.
  kescomputer::AgentLinkSetup unreachable;
  unreachable.target = {u"WS01", "127.0.0.1", 1};
  unreachable.direct = kescomputer::MakeDirectLink(ws01Root);
  unreachable.fallBack = true;
  unreachable.logon = [] { return agent::AgentLogon(u"WS01\\Administrator", u"Admin#WS01"); };
  const std::shared_ptr<kescomputer::ComputerLink> fallBack = kescomputer::MakeAgentLink(unreachable);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    op::ORunAsMode runAs;
    runAs.SetRunAsType(c.type);
    runAs.SetRunAsUser(c.user);
    runAs.SetRunAsPassword(c.password);
    for (const LinkMode mode : {LinkMode::Direct, LinkMode::Agent}) {
      SCOPED_TRACE(mode == LinkMode::Agent ? "agent" : "direct");
      CKesComputer ws01;
      Bind(ws01, mode);
      EXPECT_EQ(ws01.exec_fileMakeDirectory(u"C:\\RunAs", runAs), c.hr);
      EXPECT_EQ(std::filesystem::is_directory(made), SUCCEEDED(c.hr));
      std::filesystem::remove(made);
    }
    SCOPED_TRACE("auto's fall-back");
    kes::accounts::TokenPtr none;
    ASSERT_EQ(fallBack->RunAsToken(runAs, none), S_OK);
    EXPECT_EQ(fallBack->MakeFolder(u"C:\\RunAs"), c.hr);
    EXPECT_EQ(std::filesystem::is_directory(made), SUCCEEDED(c.hr));
    std::filesystem::remove(made);
  }
  // A choice goes with the one request it was made for: the next is the caller's own again.
  const std::shared_ptr<kescomputer::ComputerLink> admin = AgentLinkAs(u"WS01\\Administrator", u"Admin#WS01");
  op::ORunAsMode labtech;
  labtech.SetRunAsType(3);
  labtech.SetRunAsUser(u"WS01\\labtech");
  labtech.SetRunAsPassword(u"Lab#2012");
  kes::accounts::TokenPtr none;
  ASSERT_EQ(admin->RunAsToken(labtech, none), S_OK);
  EXPECT_EQ(admin->MakeFolder(u"C:\\RunAs"), E_ACCESSDENIED);
  EXPECT_EQ(admin->MakeFolder(u"C:\\RunAs"), S_OK);
  EXPECT_TRUE(std::filesystem::is_directory(made));
  std::filesystem::remove(made);
}

class TransfersTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    PlaceFile(u"", u"C:\\Outbox\\big.bin", "Outbox/big.bin", BigBytes());
    PlaceFile(u"", u"C:\\Outbox\\old.txt", "Outbox/old.txt", kOldBytes);
    PlaceFile(u"", u"C:\\Outbox\\Deeper\\old.txt", "Outbox/Deeper/old.txt", kOldBytes);
    PlaceFile(u"WS01", u"C:\\Reports\\Archive\\big.bin", "Reports/Archive/big.bin", BigBytes());
  }
};

TEST_F(TransfersTest, EachTransferGivesTheSameResultsFilesAndTimesThroughBothLinks) {
  const std::vector<Outcome> outcomes = ExpectSameThroughBothLinks(TransferSteps());
  // Both links share the safe write: what each step must leave, beyond their agreement.
  const struct {
    HRESULT act;
    bool arrived;  // the file holds the bytes and times it should
  } expected[] = {{S_OK, true},
                  {S_OK, true},
                  {HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), true},
                  {S_OK, true},
                  {static_cast<HRESULT>(0x800703E3u), false},
                  {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), false},
                  {S_OK, true},
                  {S_OK, true}};
  ASSERT_EQ(outcomes.size(), std::size(expected));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(TransferSteps()[i].what);
    EXPECT_EQ(outcomes[i].act, expected[i].act);
    EXPECT_EQ(outcomes[i].state.find("bytes as sent") != std::string::npos, expected[i].arrived);
    EXPECT_EQ(outcomes[i].state.find("as the source's") != std::string::npos, expected[i].arrived);
    // Nothing set aside or written in part stays behind.
    EXPECT_EQ(outcomes[i].state.find(".tmp"), std::string::npos);
    if (!expected[i].arrived) {
      EXPECT_NE(outcomes[i].state.rfind("0 bytes,", 40), std::string::npos);
    }
  }
}

TEST_F(TransfersTest, ANonAdministratorIsRefusedEveryTransferThroughBothLinks) {
  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01"));
  ActAs(u"labtech", u"Lab#2012");
  ExpectRefusedThroughBothLinks(TransferSteps());
}

}  // namespace
}  // namespace kes::testing
