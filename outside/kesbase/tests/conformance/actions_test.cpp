// Actions on WS01 through both links: each step of a scenario is done through the direct link, the state
// it leaves read back, undone; then the same through the agent. Results and the states read back must be
// equal. A step and its undo leave the computer as it was, so both passes start from the same state.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "outside/kesbase/objects/tests/computer_fixture.h"
#include "outside/kesbase/tests/conformance/conformance_fixture.h"

namespace kes::testing {
namespace {

using kescomputer::AgentLinkRequestsSent;
using kescomputer::LinkMode;

struct Step {
  const char* what;
  std::function<HRESULT(CKesComputer&)> act;
  std::function<std::string(CKesComputer&)> state;  // what the step changed, read back through the direct link
  std::function<HRESULT(CKesComputer&)> undo;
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

std::string LabKey(CKesComputer& c) {
  CKesChildObjectList children;
  const HRESULT hr = c.get_RegistryObjects(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab", 1, children);
  std::string out = std::to_string(static_cast<std::uint32_t>(hr)) + "\n";
  for (const auto& child : children) out += op::PrintRecord(child->data());
  return out;
}

const std::vector<Step>& Scenario() {
  static const std::vector<Step> kSteps = {
      {"service start and stop", [](CKesComputer& c) { return c.exec_Service_Start(u"LabSync", 1, 30000); },
       [](CKesComputer& c) { return ServiceState(c, u"LabSync"); },
       [](CKesComputer& c) { return c.exec_Service_Stop(u"LabSync", 1, 30000); }},
      {"share add and remove", [](CKesComputer& c) { return c.exec_Share_Add(u"BenchOut", u"C:\\Lab", u"bench output"); },
       Shares, [](CKesComputer& c) { return c.exec_Share_Remove(u"BenchOut"); }},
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
  };
  return kSteps;
}

struct Outcome {
  HRESULT act = S_OK;
  std::string state;
  HRESULT undo = S_OK;
  std::string after;
};

Outcome RunStep(const Step& step, LinkMode mode) {
  CKesComputer ws01;
  Outcome out;
  out.act = E_FAIL;
  if (!BindWs01(ws01, mode)) return out;
  // The stores are read back through the direct link, whichever link acted.
  CKesComputer reader;
  if (!BindWs01(reader, LinkMode::Direct)) return out;
  out.act = step.act(ws01);
  out.state = step.state(reader);
  out.undo = step.undo(ws01);
  out.after = step.state(reader);
  return out;
}

class ActionsTest : public ConformanceTest {};

TEST_F(ActionsTest, EachStepGivesTheSameResultsAndStatesThroughBothLinks) {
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
