// The link choice and the agent link's failures, against a real agent on WS01.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "outside/kesbase/tests/conformance/conformance_fixture.h"
#include "platform/machine/faults.h"
#include "platform/services/services.h"
#include "platform/tests/listener.h"
#include "platform/text/utf.h"
#include "platform/tests/temp_root.h"

namespace kes::testing {
namespace {

using kescomputer::AgentLinkRequestsSent;
using kescomputer::LinkMode;

HRESULT Services(CKesComputer& computer) {
  CoreObjects::ODataObjectList list;
  return computer.get_Services(list);
}

class ChoiceTest : public ConformanceTest {
 protected:
  void StopAgent() { ASSERT_EQ(harness_->Stop(u"WS01"), 0u); }
};

TEST_F(ChoiceTest, AutoTakesTheAgentThatAnswers) {
  CKesComputer ws01;
  Bind(ws01, LinkMode::Auto);
  const std::uint64_t before = AgentLinkRequestsSent();
  EXPECT_EQ(Services(ws01), S_OK);
  // The version check and the list.
  EXPECT_GE(AgentLinkRequestsSent(), before + 2);
  const std::uint64_t chosen = AgentLinkRequestsSent();
  EXPECT_EQ(Services(ws01), S_OK);
  EXPECT_EQ(AgentLinkRequestsSent(), chosen + 1);  // the choice is kept
}

TEST_F(ChoiceTest, TheProcessSettingChoosesForObjectsWithoutTheirOwn) {
  for (const char* mode : {"direct", "agent"}) {
    ScopedEnv env("KESTRAVA_KESBASE_LINK", mode);
    CKesComputer ws01;
    ASSERT_EQ(ws01.BindResolve(u"WS01"), S_OK);
    const std::uint64_t before = AgentLinkRequestsSent();
    EXPECT_EQ(Services(ws01), S_OK);
    EXPECT_EQ(AgentLinkRequestsSent() > before, std::string(mode) == "agent") << mode;
  }
}

TEST_F(ChoiceTest, DirectNeverContactsTheAgent) {
  CKesComputer ws01;
  Bind(ws01, LinkMode::Direct);
  const std::uint64_t before = AgentLinkRequestsSent();
  EXPECT_EQ(Services(ws01), S_OK);
  Services::KCoS::Operator::OOSInfoSnapshot os;
  EXPECT_EQ(ws01.get_OSInfo(os), S_OK);
  EXPECT_EQ(AgentLinkRequestsSent(), before);
}

TEST_F(ChoiceTest, WithTheAgentDownAutoGoesDirectAndAgentModeIsRefused) {
  StopAgent();
  CKesComputer automatic, agentOnly;
  Bind(automatic, LinkMode::Auto);
  Bind(agentOnly, LinkMode::Agent);
  EXPECT_EQ(Services(automatic), S_OK);
  EXPECT_EQ(Services(agentOnly), kescomputer::kAgentRefused);
  // An operation without an agent command goes direct in every mode.
  CoreObjects::ODataObjectList video;
  EXPECT_EQ(agentOnly.get_VideoAdapters(video), S_OK);
}

TEST_F(ChoiceTest, AutoGoesDirectOnceItsAgentIsGone) {
  CKesComputer ws01;
  Bind(ws01, LinkMode::Auto);
  ASSERT_EQ(Services(ws01), S_OK);
  ASSERT_TRUE(harness_->Signal(u"WS01", SIGKILL));
  harness_->WaitExit(u"WS01", 10000);
  // The connection kept from before is found dead on its next request: that call fails, the next goes
  // direct; no action is sent twice.
  const HRESULT first = Services(ws01);
  if (first != S_OK) {
    EXPECT_TRUE(first == kescomputer::kAgentDropped || first == kescomputer::kAgentTimeout) << first;
  }
  EXPECT_EQ(Services(ws01), S_OK);
}

// The agent killed while a call waits on it: the call ends with the connection's loss (or its time-out)
// within the limit, the object stays usable, and auto goes direct next.
TEST_F(ChoiceTest, ADeadPeerEndsTheCallAndAutoGoesDirectNext) {
  RestartAgentOnTheSystemClock();
  CKesComputer ws01;
  Bind(ws01, LinkMode::Auto);
  ASSERT_EQ(Services(ws01), S_OK);

  machine::Machine root;
  ASSERT_EQ(machine::Machine::open(u"WS01", root), 0u);
  ASSERT_EQ(DelayOnce(root, services::servicesFacility(), 60000), 0u);
  std::future<HRESULT> call = std::async(std::launch::async, [&] { return Services(ws01); });
  // The agent has taken the delay once its count is used.
  for (int i = 0; i < 600; ++i) {
    std::vector<machine::Fault> faults;
    ASSERT_EQ(root.faults().list(faults), 0u);
    if (faults.empty() || faults.front().remaining == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(harness_->Signal(u"WS01", SIGKILL));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const HRESULT hr = call.get();
  EXPECT_TRUE(hr == kescomputer::kAgentDropped || hr == kescomputer::kAgentTimeout) << std::hex << hr;
  harness_->WaitExit(u"WS01", 10000);
  EXPECT_EQ(Services(ws01), S_OK);  // direct now
  Services::KCoS::Operator::OOSInfoSnapshot os;
  EXPECT_EQ(ws01.get_OSInfo(os), S_OK);
}

TEST_F(ChoiceTest, AListenerThatIsNoAgentIsNotChosen) {
  StopAgent();
  SilentListener listener;
  ASSERT_NE(listener.Port(), 0);
  std::ofstream(root_ / "addresses") << "WS01 127.0.0.1:" << listener.Port() << "\n";
  EXPECT_EQ(CKesComputer::fastcheck_CanConnectViaAgents(u"WS01", 300), 0);
  CKesComputer automatic, agentOnly;
  Bind(automatic, LinkMode::Auto);
  Bind(agentOnly, LinkMode::Agent);
  EXPECT_EQ(Services(automatic), S_OK);
  // The listener takes the connection and never answers: the connection's time-out.
  EXPECT_EQ(Services(agentOnly), kescomputer::kAgentTimeout);
}

TEST_F(ChoiceTest, TheVersionCheckNeedsTheAgentsAnswer) {
  EXPECT_EQ(CKesComputer::fastcheck_CanConnectViaAgents(u"WS01", 10000), 1);
  EXPECT_EQ(CKesComputer::fastcheck_CanConnectViaAgents(u"SRV01", 1000), 0);  // no entry
  StopAgent();
  EXPECT_EQ(CKesComputer::fastcheck_CanConnectViaAgents(u"WS01", 1000), 0);
}

// A refusal reaches the caller as 0x80070005 through both links, whichever form the agent answers in.
TEST_F(ChoiceTest, ANonAdministratorIsRefusedAlikeThroughBothLinks) {
  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01"));
  ActAs(u"labtech", u"Lab#2012");
  const std::shared_ptr<kescomputer::ComputerLink> agentLink = AgentLinkAs(u"WS01\\labtech", u"Lab#2012");
  KESTIMESTAMP when;
  when.SetTime(1357822800);  // an hour after the frozen now
  EXPECT_EQ(agentLink->SchedulePowerAction(when, 1, u"later", false, true, false), E_ACCESSDENIED);  // raw 5
  EXPECT_EQ(agentLink->SetFirewall(false, 0), E_ACCESSDENIED);                                     // W(5)
  EXPECT_EQ(agentLink->DeviceSetDisabled(u"PCI\\VEN_8086", true), E_ACCESSDENIED);

  // Through the computer object the write rule refuses before either link is reached.
  for (const LinkMode mode : {LinkMode::Direct, LinkMode::Agent}) {
    CKesComputer computer;
    Bind(computer, mode);
    EXPECT_EQ(computer.exec_Service_Stop(u"Spooler", 0, 0), E_ACCESSDENIED);
  }
}

}  // namespace
}  // namespace kes::testing
