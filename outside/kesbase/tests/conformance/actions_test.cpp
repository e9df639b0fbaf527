// Actions on WS01 through both links: each step of a scenario is done through the direct link, the state
// it leaves read back, undone; then the same through the agent. Results and the states read back must be
// equal. A step and its undo leave the computer as it was, so both passes start from the same state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "outside/kesbase/objects/tests/computer_fixture.h"
#include "outside/kesbase/tests/conformance/conformance_fixture.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/machine/journal.h"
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
  processes::StartRequest notepad{u"C:\\Windows\\notepad.exe"};
  DWORD pid = 0;
  if (processes::Processes(ws01).start(notepad, pid)) return E_FAIL;
  processes::StartRequest child{u"C:\\Windows\\System32\\conhost.exe"};
  child.parentPid = pid;
  return processes::Processes(ws01).start(child, pid) ? E_FAIL : S_OK;
}

// The software actions answer true or false with the reason's text: back to the code for the texts
// the scenario meets.
HRESULT SoftwareResult(CKesComputer& c, bool ok) {
  if (ok) return S_OK;
  return c.GetLastErrorString() == Uxwin32::GetErrorString(E_ACCESSDENIED) ? E_ACCESSDENIED : E_FAIL;
}
constexpr const char16_t* kLocalSystem = u"S-1-5-18";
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
  CKesComputer ws01;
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
    RegisterAgentService();
  }

  // The agent running on WS01 is registered as its service: the agent finds its own programs (the
  // device bridge of a 64-bit computer) from it.
  static void RegisterAgentService() {
    services::ServiceManager scm;
    ASSERT_EQ(services::ServiceManager::open(u"WS01", SC_MANAGER_ALL_ACCESS, scm), 0u);
    services::ServiceConfig config;
    config.serviceType = SERVICE_WIN32_OWN_PROCESS;
    config.startType = SERVICE_AUTO_START;
    config.binaryPathName = u"\"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\agentwright.exe\"";
    config.serviceStartName = u"LocalSystem";
    config.displayName = u"Kestrava Service v8";
    services::Service service;
    ASSERT_EQ(scm.createService(u"Agentwright", config, u"", SERVICE_ALL_ACCESS, service), 0u);
  }
};

TEST_F(ActionsTest, EachStepGivesTheSameResultsAndStatesThroughBothLinks) {
  // Every action journalled, with its actor; a step that fails journals no action of its own.
  std::string actions;
  std::set<std::pair<std::u16string, std::u16string>> stores;
  for (const Step& step : Scenario()) {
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
    // asks); the agent's stores add their own entries. Each is made as the caller or, where the agent or
    // a helper acts as itself, as the local system.
    actions += direct.actions;
    for (const Outcome* pass : {&direct, &agent}) stores.insert(pass->stores.begin(), pass->stores.end());
  }
  for (const auto& [store, actor] : stores) {
    SCOPED_TRACE(text::toUtf8(store));
    EXPECT_TRUE(actor == kLocalSystem || actions.find(text::toUtf8(actor)) != std::string::npos)
        << text::toUtf8(actor);
  }
}

// A non-administrator is refused every step alike, and nothing changes.
TEST_F(ActionsTest, ANonAdministratorIsRefusedEveryStepThroughBothLinks) {
  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01"));
  ActAs(u"labtech", u"Lab#2012");
  for (const Step& step : Scenario()) {
    SCOPED_TRACE(step.what);
    for (const LinkMode mode : {LinkMode::Direct, LinkMode::Agent}) {
      CKesComputer ws01, reader;
      Bind(ws01, mode);
      Bind(reader, LinkMode::Direct);
      const std::string before = step.state(reader);
      EXPECT_EQ(step.act(ws01), E_ACCESSDENIED);
      EXPECT_EQ(step.state(reader), before);
    }
  }
}

}  // namespace
}  // namespace kes::testing
