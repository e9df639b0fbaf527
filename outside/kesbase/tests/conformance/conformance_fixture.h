// Test support for the agent link's suite: a fixture network copy with WS01's agent running under the
// agent harness, both processes on one frozen clock, and WS01's administrator registered as the account
// computer objects act as, so that the direct and the agent link act as the same account.
#pragma once

#include <string>

#include "agent/host/testing/harness_test.h"
#include "outside/kesbase/objects/agentlink.h"
#include "outside/kesbase/objects/computer.h"
#include "platform/machine/clock.h"
#include "platform/machine/faults.h"
#include "platform/text/utf.h"

namespace kes::testing {

// 2013-01-10 12:00:00 UTC, as the agent's KESTRAVA_NOW names it in local time (TZ=Europe/Berlin).
inline constexpr unsigned long long kFrozenNow = 130022928000000000ull;
inline constexpr const char* kFrozenNowText = "2013-01-10 13:00:00 frozen";

// WS01 bound and reached by `mode`: false when it cannot be bound.
inline bool BindWs01(CKesComputer& computer, kescomputer::LinkMode mode) {
  if (computer.BindResolve(u"WS01") != S_OK) return false;
  computer.SetLinkMode(mode);
  return true;
}

class ConformanceTest : public agent::testing::AgentHarnessTest {
 protected:
  void SetUp() override {
    AgentHarnessTest::SetUp();
    machine::setClock(std::make_shared<machine::ManualClock>(kFrozenNow));
    StartAgent();
    ActAs(u"Administrator", u"Admin#WS01");
  }
  void TearDown() override {
    KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01"));
    kescomputer::AgentConnectionPool::Shared().CloseIdle();
    machine::setClock(nullptr);
    AgentHarnessTest::TearDown();
  }

  void StartAgent() {
    agent::testing::AgentHarness::Options options;
    options.environment["KESTRAVA_NOW"] = kFrozenNowText;
    // The audit pass waits on the clock (a session without its token), which would move the agent's time.
    options.environment["KESTRAVA_AUDIT_INTERVAL_MS"] = "off";
    options.environment["KESTRAVA_PROGRAM_DIR"] = agent::testing::AgentwrightPath().parent_path().string();
    ASSERT_EQ(harness_->Start(u"WS01", options), 0u);
  }

  // WS01's agent again on the system's clock, so that a delay it takes is a real one.
  void RestartAgentOnTheSystemClock() {
    ASSERT_EQ(harness_->Stop(u"WS01"), 0u);
    agent::testing::AgentHarness::Options options;
    options.environment["KESTRAVA_AUDIT_INTERVAL_MS"] = "off";
    options.environment["KESTRAVA_PROGRAM_DIR"] = agent::testing::AgentwrightPath().parent_path().string();
    ASSERT_EQ(harness_->Start(u"WS01", options), 0u);
  }

  // The next operation of the computer's store of that facility waits delayMs first.
  static DWORD DelayOnce(const machine::Machine& computer, const machine::Facility& facility, DWORD delayMs) {
    machine::Fault delay;
    delay.facility = text::toUtf16(facility.name);
    delay.code = ERROR_SUCCESS;
    delay.remaining = 1;
    delay.delayMs = delayMs;
    return computer.faults().add(delay);
  }

  // The account of WS01 every call to it acts as.
  static void ActAs(const char16_t* user, const char16_t* password) {
    KesCredentials::KESCRED_REALM realm;
    realm.csComputer = QStringLiteral("WS01");
    KesCredentials::KESCREDENTIALS credential;
    credential.csUser = QString::fromUtf16(user);
    credential.csPassword = QString::fromUtf16(password);
    ASSERT_EQ(KesCredentials::CKesAlternateCredentials::AddCredential(realm, credential, 0), S_OK);
  }

  static void Bind(CKesComputer& computer, kescomputer::LinkMode mode) { ASSERT_TRUE(BindWs01(computer, mode)); }

  // A link to WS01's agent acting as that account, WS01's direct link beside it.
  static std::shared_ptr<kescomputer::ComputerLink> AgentLinkAs(const char16_t* user, const char16_t* password) {
    kescomputer::AgentLinkSetup setup;
    EXPECT_EQ(kescomputer::FindAgentTarget(u"WS01", 0, setup.target), 0u);
    machine::Machine ws01;
    EXPECT_EQ(machine::Machine::open(u"WS01", ws01), 0u);
    setup.direct = kescomputer::MakeDirectLink(ws01);
    setup.logon = [user, password] { return agent::AgentLogon(user, password); };
    return kescomputer::MakeAgentLink(setup);
  }
};

}  // namespace kes::testing
