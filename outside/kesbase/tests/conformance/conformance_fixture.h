// Test support for the agent link's suite: a fixture network copy with WS01's agent running under the
// agent harness, both processes on one frozen clock, and WS01's administrator registered as the account
// computer objects act as, so that the direct and the agent link act as the same account.
#pragma once

#include <string>

#include "agent/host/testing/harness_test.h"
#include "outside/kesbase/objects/agentlink.h"
#include "outside/kesbase/objects/computer.h"
#include "platform/machine/clock.h"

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
};

}  // namespace kes::testing
