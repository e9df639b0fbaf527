// Probewright's central client against a server that goes wrong at a step of the logon: nothing it
// says counts, and it is asked nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/central/servicelog.h"
#include "agent/protocol/ntlmusers.h"
#include "agent/protocol/tests/scripted_agent.h"
#include "core/textutil.h"
#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/machine/faults.h"
#include "platform/testing/network_root.h"
#include "tester/clienttrace.h"
#include "tester/kescentralview.h"

namespace kes::tester {
namespace {

using agent::testing::LogonFault;
using agent::testing::LogonStep;
using agent::testing::ScriptedAgent;

// Probewright logs on to its test server as the account it runs as: PC01's, with its password in the
// user file the fake knows the accounts from.
class ProbeCentralTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    const auto users = root_ / "ntlm-users";
    ASSERT_EQ(agent::WriteNtlmUsers(users, agent::CollectNtlmUsers(root_)), 0u);
    const accounts::TokenPtr own = accounts::processToken();
    ASSERT_TRUE(own);
    std::ofstream(users, std::ios::app) << "PC01:" << CoreObjects::WStringToString(own->name()) << ":Own#2013\n";
    users_.emplace("NTLM_USER_FILE", users.string());
    ASSERT_EQ(machine::Machine::open(u"PC01", pc01_), 0u);
  }
  void TearDown() override {
    users_.reset();
    NetworkRootTest::TearDown();
  }

  // One pass against the server at the port; the settings' version it left.
  DWORD Pass(std::uint16_t port) {
    ProbeCentral probe(pc01_);
    probe.SetTestCentralServer(QStringLiteral("127.0.0.1"), port);
    probe.central.Client()->StopMonitor();
    return probe.central.Settings().Version();
  }

  kes::testing::ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "PC01"};
  std::optional<kes::testing::ScopedEnv> users_;
  machine::Machine pc01_;
};

TEST_F(ProbeCentralTest, NoWrongStepOfTheLogonPassesForAServer) {
  {
    // The fake's own logon passes: it is asked, and its forged answer is no settings text.
    ScriptedAgent honest(LogonStep::kAfterKeyExchange, LogonFault::kNone);
    EXPECT_EQ(Pass(honest.Port()), 0u);
    EXPECT_GE(honest.Requests(), 1);
  }
  for (const agent::testing::WrongLogon& row : agent::testing::WrongLogons()) {
    SCOPED_TRACE(row.name);
    ScriptedAgent fake(row.step, row.fault, {u"KESTRAVA\\anna", u"Anna#2011"});
    ASSERT_TRUE(fake.Ready());
    EXPECT_EQ(Pass(fake.Port()), 0u);
    EXPECT_TRUE(fake.WaitEnded(1));
    EXPECT_EQ(fake.Requests(), 0);
    EXPECT_EQ(fake.Outwaited(), 0);
  }
}

// The log shows the library's reports written since it opened: an Application log it could not read once
// does not make every older report new again.
TEST_F(ProbeCentralTest, AnUnreadableEventLogShowsNoOlderReportAgain) {
  agent::central::ReportServiceEvent(pc01_, eventlog::EVENTLOG_ERROR_TYPE, true, u"before the feed");
  QStringList shown;
  ClientTraceFeed feed(pc01_, [&shown](const QString& line) { shown << line; });
  agent::central::ReportServiceEvent(pc01_, eventlog::EVENTLOG_ERROR_TYPE, true, u"first");
  feed.CollectServiceReports();
  ASSERT_EQ(shown.size(), 1) << shown.join(u'|').toStdString();
  EXPECT_TRUE(shown[0].contains(QStringLiteral("first")));
  ASSERT_EQ(pc01_.faults().add({u"eventlog", u"ReadEventLog", u"Application", ERROR_GEN_FAILURE, 1, 0}), 0u);
  feed.CollectServiceReports();
  feed.CollectServiceReports();
  agent::central::ReportServiceEvent(pc01_, eventlog::EVENTLOG_ERROR_TYPE, true, u"second");
  feed.CollectServiceReports();
  ASSERT_EQ(shown.size(), 2) << shown.join(u'|').toStdString();
  EXPECT_TRUE(shown[1].contains(QStringLiteral("second")));
}

// A log that cannot be read when the feed opens leaves it no mark: the reports already there are still
// not shown when it can be read again, and those written after the feed opened are.
TEST_F(ProbeCentralTest, AnEventLogUnreadableAtTheStartShowsNoOlderReport) {
  auto clock = std::make_shared<machine::ManualClock>(machine::fileTimeNow());
  const machine::ScopedClock held(clock);
  agent::central::ReportServiceEvent(pc01_, eventlog::EVENTLOG_ERROR_TYPE, true, u"before the feed");
  clock->advanceMs(1000);
  const DWORD faulted = pc01_.faults().add({u"eventlog", u"ReadEventLog", u"Application", ERROR_GEN_FAILURE, 1, 0});
  QStringList shown;
  {
    ClientTraceFeed feed(pc01_, [&shown](const QString& line) { shown << line; });
    agent::central::ReportServiceEvent(pc01_, eventlog::EVENTLOG_ERROR_TYPE, true, u"after");
    feed.CollectServiceReports();
    feed.CollectServiceReports();
  }
  ASSERT_EQ(faulted, 0u);
  ASSERT_EQ(shown.size(), 1) << shown.join(u'|').toStdString();
  EXPECT_TRUE(shown[0].contains(QStringLiteral("after")));
}

// The library's threads take the trace hooks and call them outside the writers' lock. A feed that goes
// while a line is on its way through it waits for that line before it is gone.
TEST_F(ProbeCentralTest, AFeedGoesOnlyAfterTheLineOnItsWayThroughIt) {
  TraceHooks quiet;
  quiet.append = [](const std::u16string&, std::string_view) -> DWORD { return ERROR_SUCCESS; };
  quiet.readDebugSwitch = [] { return false; };
  const TraceHooks saved = SetTraceHooks(quiet);
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false, release = false, shown = false;
  auto feed = std::make_unique<ClientTraceFeed>(pc01_, [&](const QString&) {
    std::unique_lock hold(lock);
    inside = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
    shown = true;
  });
  std::thread tracer([] { ::TraceLog(u"on its way"); });
  {
    std::unique_lock hold(lock);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return inside; }));
  }
  bool shownWhenGone = false;
  std::thread destroyer([&] {
    feed.reset();
    std::lock_guard hold(lock);
    shownWhenGone = shown;
  });
  // The feed's hooks are put back first: the debug switch reads off again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (IsDebugTraceEnabled() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  {
    std::lock_guard hold(lock);
    release = true;
    changed.notify_all();
  }
  destroyer.join();
  tracer.join();
  SetTraceHooks(saved);
  EXPECT_TRUE(shownWhenGone);
}

// A line that took the feed's hooks and waits for its next try at a busy file while the feed goes is
// written through the hooks the feed replaced, never through the feed (a sanitizer build shows a call into
// a freed feed).
TEST_F(ProbeCentralTest, ALineWaitingForItsNextTryWhileTheFeedGoesPassesOn) {
  // Each line's first try finds the trace file busy, its second is written.
  std::mutex lock;
  std::string lastBusy;
  std::vector<std::string> written;
  TraceHooks busy;
  busy.append = [&](const std::u16string&, std::string_view bytes) -> DWORD {
    std::lock_guard hold(lock);
    if (bytes != lastBusy) {
      lastBusy = std::string(bytes);
      return ERROR_SHARING_VIOLATION;
    }
    written.emplace_back(bytes);
    return ERROR_SUCCESS;
  };
  busy.readDebugSwitch = [] { return false; };
  const TraceHooks saved = SetTraceHooks(busy);
  std::atomic<int> shown{0};
  auto feed = std::make_unique<ClientTraceFeed>(pc01_, [&shown](const QString&) { ++shown; });
  std::thread tracer([] { ::TraceLog(u"waits for its next try"); });
  // The first try passed through the feed; the line now waits in the pause before the next.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shown.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  feed.reset();
  tracer.join();
  SetTraceHooks(saved);
  EXPECT_EQ(shown.load(), 1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("waits for its next try"), std::string::npos);
}

}  // namespace
}  // namespace kes::tester
