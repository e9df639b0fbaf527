// Test support for the agent link's suite: a fixture network copy with WS01's agent running under the
// agent harness, both processes on one frozen clock, and WS01's administrator registered as the account
// computer objects act as, so that the direct and the agent link act as the same account.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "agent/host/testing/harness_test.h"
#include "outside/kesbase/objects/agentlink.h"
#include "outside/kesbase/objects/computer.h"
#include "platform/machine/clock.h"
#include "platform/services/services.h"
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

// Each store's own journal entry (store, actor) is made as the local system, where the agent or a helper
// acts as itself, or as a caller the object's journalled actions name.
inline void ExpectKnownActors(const std::set<std::pair<std::u16string, std::u16string>>& stores,
                              const std::string& actions) {
  for (const auto& [store, actor] : stores) {
    SCOPED_TRACE(text::toUtf8(store));
    EXPECT_TRUE(actor == u"S-1-5-18" || actions.find(text::toUtf8(actor)) != std::string::npos)
        << text::toUtf8(actor);
  }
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

  // The agent running on WS01 is registered as its service: the agent finds its own programs (its session
  // helpers, the device bridge of a 64-bit computer) from it.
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

}  // namespace kes::testing
