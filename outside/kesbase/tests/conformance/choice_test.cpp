// The link choice and the agent link's failures, against a real agent on WS01.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "agent/protocol/tests/link_relay.h"
#include "outside/kesbase/tests/conformance/conformance_fixture.h"
#include "platform/machine/faults.h"
#include "platform/services/services.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/listener.h"
#include "platform/text/utf.h"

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

// The agent killed while calls wait on it: each ends with the connection's loss (or its time-out) within
// the limit, the object stays usable, and auto goes direct next.
class DeadPeerTest : public ChoiceTest {
 protected:
  // WS01's agent on the system's clock, so that its delays are real ones.
  void SetUp() override {
    ChoiceTest::SetUp();
    RestartAgentOnTheSystemClock();
    ASSERT_EQ(machine::Machine::open(u"WS01", ws01Root_), 0u);
  }

  // The next `calls` reads of WS01's services wait a minute each in the agent.
  void DelayServiceReads(LONG calls) {
    machine::Fault delay;
    delay.facility = kes::text::toUtf16(services::servicesFacility().name);
    delay.code = ERROR_SUCCESS;
    delay.remaining = calls;
    delay.delayMs = 60000;
    ASSERT_EQ(ws01Root_.faults().add(delay), 0u);
  }

  // Waits until the agent has taken every delay, then kills it.
  void KillOnceDelayed() {
    bool taken = false;
    for (int i = 0; i < 1200 && !taken; ++i) {
      std::vector<machine::Fault> faults;
      ASSERT_EQ(ws01Root_.faults().list(faults), 0u);
      taken = faults.empty() || faults.front().remaining == 0;
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(taken);
    ASSERT_TRUE(harness_->Signal(u"WS01", SIGKILL));
  }

  static bool LostOrTimedOut(HRESULT hr) { return hr == kescomputer::kAgentDropped || hr == kescomputer::kAgentTimeout; }

  machine::Machine ws01Root_;
};

TEST_F(DeadPeerTest, EndsTheCallAndAutoGoesDirectNext) {
  CKesComputer ws01;
  Bind(ws01, LinkMode::Auto);
  ASSERT_EQ(Services(ws01), S_OK);
  DelayServiceReads(1);
  std::future<HRESULT> call = std::async(std::launch::async, [&] { return Services(ws01); });
  KillOnceDelayed();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const HRESULT hr = call.get();
  EXPECT_TRUE(LostOrTimedOut(hr)) << std::hex << hr;
  harness_->WaitExit(u"WS01", 10000);
  EXPECT_EQ(Services(ws01), S_OK);  // direct now
  Services::KCoS::Operator::OOSInfoSnapshot os;
  EXPECT_EQ(ws01.get_OSInfo(os), S_OK);
}

// Eight threads on one object: four hold the pool's connections in delayed calls, the rest wait for one.
// The agent's death ends every call, none waits on; the calls that had not left go direct, and the pool
// keeps no connection counted for the dead agent.
TEST_F(DeadPeerTest, NoThreadIsLeftWaitingOnThePool) {
  CKesComputer ws01;
  Bind(ws01, LinkMode::Auto);
  ASSERT_EQ(Services(ws01), S_OK);
  DelayServiceReads(static_cast<LONG>(kescomputer::AgentConnectionPool::kPerTarget));
  std::vector<std::future<HRESULT>> calls;
  for (int t = 0; t < 8; ++t) calls.push_back(std::async(std::launch::async, [&] { return Services(ws01); }));
  KillOnceDelayed();
  for (std::future<HRESULT>& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const HRESULT hr = call.get();
    EXPECT_TRUE(hr == S_OK || LostOrTimedOut(hr)) << std::hex << hr;
  }
  harness_->WaitExit(u"WS01", 10000);
  kescomputer::AgentTarget target;
  ASSERT_EQ(kescomputer::FindAgentTarget(u"WS01", 0, target), 0u);
  EXPECT_EQ(kescomputer::AgentConnectionPool::Shared().OpenCount(target), 0u);
  EXPECT_EQ(Services(ws01), S_OK);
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

// A relay in front of WS01's agent that strips the link's cipher: the alternate credentials never log on
// over it, in agent mode and in auto mode alike (auto does not go direct unnoticed); each call fails
// naming why, and nothing past the header reaches the agent. Without the relay the object works again.
TEST_F(ChoiceTest, AStrippedLinkGetsNoLogonOfTheAlternateCredentials) {
  for (LinkMode mode : {LinkMode::Agent, LinkMode::Auto}) {
    SCOPED_TRACE(mode == LinkMode::Agent ? "agent" : "auto");
    agent::testing::LinkRelay relay(harness_->Port(u"WS01"));
    relay.StripCipher();
    std::ofstream(root_ / "addresses") << "WS01 127.0.0.1:" << relay.Port() << "\n";
    CKesComputer ws01;
    Bind(ws01, mode);
    EXPECT_EQ(Services(ws01), agent::kLinkNotSecret);
    EXPECT_TRUE(ws01.GetLastErrorString().contains(QStringLiteral("not secret"))) << ws01.GetLastErrorString().toStdString();
    ASSERT_TRUE(relay.Ended(agent::testing::LinkRelay::kToAgent));
    EXPECT_GE(relay.Connections(), 1);
    EXPECT_EQ(relay.Recorded(agent::testing::LinkRelay::kToAgent).size(), 8u * static_cast<std::size_t>(relay.Connections()))
        << "nothing but headers reached the agent";
    std::ofstream(root_ / "addresses") << "WS01 127.0.0.1:" << harness_->Port(u"WS01") << "\n";
    CKesComputer again;
    Bind(again, mode);
    EXPECT_EQ(Services(again), S_OK);
  }
}

// Over a link in clear (an agent without a cipher, reached as the process's own account, whose logon
// gives no password away), the automatic logon's settings go while they carry only the mask that keeps
// the stored password; a password given is refused and its request never sent.
TEST_F(ChoiceTest, AnAutomaticLogonPasswordGoesOnlyOnASecretLink) {
  agent::testing::LinkRelay relay(harness_->Port(u"WS01"));
  relay.AnswerAsAgentWithoutCipher();
  ScopedEnv user("KESTRAVA_USER", "Administrator");
  ScopedEnv computer("KESTRAVA_COMPUTERNAME", "WS01");
  kescomputer::AgentLinkSetup setup;
  setup.target = {u"WS01", "127.0.0.1", relay.Port()};
  machine::Machine ws01;
  ASSERT_EQ(machine::Machine::open(u"WS01", ws01), 0u);
  setup.direct = kescomputer::MakeDirectLink(ws01);
  setup.logon = [] { return agent::AgentLogon(); };
  const std::shared_ptr<kescomputer::ComputerLink> link = kescomputer::MakeAgentLink(setup);
  Services::KCoS::Operator::OWAutoLoginInfo info;
  info.SetAutoLogin(true);
  info.SetAutoLoginUser(u"WS01\\kiosk");
  const struct {
    const char16_t* password;
    bool goes;
  } cases[] = {{u"***********", true}, {u"Secret#1", false}, {u"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(text::toUtf8(c.password));
    info.SetAutoLoginPwd(c.password);
    const std::uint64_t before = AgentLinkRequestsSent();
    const HRESULT hr = link->ApplyAutoLogin(info);
    EXPECT_EQ(hr == agent::kLinkNotSecret, !c.goes) << std::hex << hr;
    EXPECT_EQ(AgentLinkRequestsSent(), before + (c.goes ? 1 : 0));
  }
}

// A pooled connection goes only to a caller with the credential it logged on with: the same account
// with another password logs on anew (and is refused here), instead of being handed the earlier logon.
TEST_F(ChoiceTest, APooledConnectionServesOnlyTheCredentialItLoggedOnWith) {
  kescomputer::AgentTarget target;
  ASSERT_EQ(kescomputer::FindAgentTarget(u"WS01", 0, target), 0u);
  const agent::AgentLogon right(u"WS01\\Administrator", u"Admin#WS01");
  ASSERT_TRUE(kescomputer::AgentAnswersVersion(target, right, 10000));
  ASSERT_EQ(kescomputer::AgentConnectionPool::Shared().OpenCount(target), 1u);
  const std::size_t places = kescomputer::AgentConnectionPool::Shared().SlotCount();
  for (const char16_t* password : {u"guess", u"admin#ws01", u""}) {
    SCOPED_TRACE(text::toUtf8(password));
    HRESULT failure = S_OK;
    EXPECT_FALSE(kescomputer::AgentAnswersVersion(target, agent::AgentLogon(u"WS01\\Administrator", password), 10000,
                                                  &failure));
    EXPECT_NE(failure, S_OK);
  }
  // Refused logons keep no place in the pool, whatever passwords are tried.
  EXPECT_EQ(kescomputer::AgentConnectionPool::Shared().SlotCount(), places);
  EXPECT_TRUE(kescomputer::AgentAnswersVersion(target, right, 10000));
}

// A pooled connection belongs to its target and nothing else, whatever its names hold: a computer named
// after another target's computer, address and port neither counts among that target's connections nor
// keeps it waiting for its places, and one named like a key that is never pooled is pooled as any.
TEST_F(ChoiceTest, APoolPlaceIsItsTargetsWhateverTheNames) {
  using kescomputer::AgentConnectionPool;
  AgentConnectionPool& pool = AgentConnectionPool::Shared();
  kescomputer::AgentTarget ws01;
  ASSERT_EQ(kescomputer::FindAgentTarget(u"WS01", 0, ws01), 0u);
  const agent::AgentLogon admin(u"WS01\\Administrator", u"Admin#WS01");
  kescomputer::AgentTarget lookalike = ws01;
  lookalike.computer = ws01.computer + u"|" + text::toUtf16(ws01.host + ":" + std::to_string(ws01.port));
  std::vector<std::unique_ptr<AgentConnectionPool::Lease>> held(AgentConnectionPool::kPerTarget);
  for (auto& lease : held) ASSERT_EQ(pool.Take(lookalike, admin, 10000, lease), S_OK);
  EXPECT_EQ(pool.OpenCount(ws01), 0u);
  std::future<bool> own = std::async(std::launch::async, [&] { return kescomputer::AgentAnswersVersion(ws01, admin, 10000); });
  const bool answered = own.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  for (auto& lease : held) pool.Give(std::move(lease), true);
  EXPECT_TRUE(answered) << "waited for another target's connections";
  EXPECT_TRUE(own.get());
  EXPECT_EQ(pool.OpenCount(lookalike), AgentConnectionPool::kPerTarget);

  kescomputer::AgentTarget marked = ws01;
  marked.computer = u"unpooled:" + ws01.computer;
  ASSERT_TRUE(kescomputer::AgentAnswersVersion(marked, admin, 10000));
  EXPECT_EQ(pool.OpenCount(marked), 1u) << "kept for the next call";
}

// A refusal reaches the caller as 0x80070005 through both links, whichever form the agent answers in.
// A credential registered for a workgroup computer's workgroup alone is the account of every call, through
// the agent as directly, however the object was bound (a binding path names no workgroup).
TEST_F(ChoiceTest, TheAgentLogsOnAsTheCredentialOfTheCallsRealm) {
  agent::testing::AgentHarness::Options options;
  options.environment["KESTRAVA_NOW"] = kFrozenNowText;
  options.environment["KESTRAVA_AUDIT_INTERVAL_MS"] = "off";
  ASSERT_EQ(harness_->Start(u"PC01", options), 0u);
  KesCredentials::KESCRED_REALM workgroup;
  workgroup.csDomain = QStringLiteral("WORKGROUP");
  KesCredentials::KESCREDENTIALS administrator;
  administrator.csUser = QStringLiteral("Administrator");
  administrator.csPassword = QStringLiteral("Admin#PC01");
  ASSERT_EQ(KesCredentials::CKesAlternateCredentials::AddCredential(workgroup, administrator, 0), S_OK);
  Services::KCoS::Operator::ORunAsMode asCaller;
  asCaller.SetRunAsType(2);
  const std::filesystem::path made = Open(u"PC01").folder() / "drive_c" / "Made";
  const struct {
    const char16_t* text;
    bool path;  // a binding path; else a name to resolve
  } bindings[] = {{u"WinNT://PC01,computer", true}, {u"PC01", false}};
  for (const auto& binding : bindings) {
    for (const LinkMode mode : {LinkMode::Direct, LinkMode::Agent, LinkMode::Auto}) {
      SCOPED_TRACE(::testing::Message() << text::toUtf8(binding.text) << " " << static_cast<int>(mode));
      CKesComputer pc01;
      ASSERT_EQ(binding.path ? pc01.Bind(binding.text) : pc01.BindResolve(binding.text), S_OK);
      pc01.SetLinkMode(mode);
      const std::uint64_t before = AgentLinkRequestsSent();
      EXPECT_EQ(pc01.exec_fileMakeDirectory(u"C:\\Made", asCaller), S_OK);
      EXPECT_EQ(AgentLinkRequestsSent() > before, mode != LinkMode::Direct);
      EXPECT_TRUE(std::filesystem::is_directory(made));
      std::filesystem::remove(made);
    }
  }
  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WORKGROUP"));
}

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
