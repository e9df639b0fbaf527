// The audit thread in process over a copy of the fixture network: passes at its interval with the
// universal settings of each pass, logins and logouts sent to the central audit, a report of request 139
// audited on the next pass with its alerts and its central event, the past-session notifications, the
// scheduled events of the agent, a stop that ends a pass waiting for the central settings, and eight
// threads of reports during passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent/sessions/realtimeaudit.h"
#include "agent/sessions/tests/audit_reports.h"
#include "collectors/agentkeys.h"
#include "collectors/loginhistory.h"
#include "platform/eventlog/eventlog.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/network_root.h"
#include "platform/testing/sessions.h"
#include "platform/tests/smtp_sink.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::sessions;
using kes::machine::Machine;
using Services::KCoS::Operator::ORCEvent;
using Services::KCoS::Operator::OWinLoginEvent;

namespace {

// Universal settings held in the test; every other one reads as 0 or empty.
class FakeSettings final : public IKesCentral {
 public:
  std::map<KES_SETTING_UID, int> ints;
  std::map<KES_SETTING_UID, QString> texts;
  std::atomic<bool> ready{true};
  std::atomic<bool> waited{false};
  std::atomic<int> slices{0};

  BOOL WaitForInitialization(DWORD ms) override {
    waited = true;
    ++slices;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ready;
  }
  int GetSettingInt(KES_SETTING_UID id, SETTING_VALUE_TYPE*) override {
    const std::lock_guard lock(mu_);
    const auto it = ints.find(id);
    return it == ints.end() ? 0 : it->second;
  }
  QString GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE*) override {
    const std::lock_guard lock(mu_);
    const auto it = texts.find(id);
    return it == texts.end() ? QString() : it->second;
  }
  void SetInt(KES_SETTING_UID id, int value) {
    const std::lock_guard lock(mu_);
    ints[id] = value;
  }
  QString KesAppData_GetDataDir(const QString&, DWORD*) override { return {}; }
  QString KesAppData_GetDataDirShared(const QString&, DWORD*) override { return {}; }
  QString KesAppData_GetOutputDir(const QString&, DWORD*) override { return {}; }
  bool HasSharedLocation() override { return false; }

 private:
  std::mutex mu_;
};

struct CentralEvent {
  unsigned kind;
  WORD code;
  std::u16string line;
};

ORCEvent Report(bool ended, std::uint64_t start, const std::u16string& admin = u"KESTRAVA\\admin",
                const std::u16string& mac = u"WS01") {
  return kes::testing::MakeReport(
      {.consoleUser = u"PC01\\helpdesk", .admin = admin, .adminComputer = mac, .start = start, .ended = ended});
}

KesCSFrame Frame139(const CoreObjects::ODataObject& event) {
  KesCSFrame frame;
  frame.ID = 139;
  frame.AddDataObject(event, u"evt");
  return frame;
}

class RealTimeAuditTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Machine::open(u"PC01", pc_), 0u);
    settings_.ints = {{46, 25}, {45, 25}, {36, 25}};
    services_.settings = &settings_;
    services_.interval = std::chrono::milliseconds(100);
    services_.isAuditEventEnabled = [this](unsigned kind) { return (auditMask_ & kind) == kind; };
    services_.registerAuditEvent = [this](unsigned kind, WORD code, const std::u16string& line) {
      const std::lock_guard lock(mu_);
      central_.push_back({kind, code, line});
    };
  }
  std::vector<CentralEvent> Central() {
    const std::lock_guard lock(mu_);
    return central_;
  }
  std::vector<std::u16string> MachineLines() {
    std::vector<std::u16string> lines;
    kes::collectors::ReadAgentList(pc_, u"RTSrvAudit", u"LogginHistory", lines);
    return lines;
  }
  // Starts the thread and waits for its passes to reach `count`.
  void RunPasses(RealTimeAudit& audit, std::uint64_t count) {
    if (!audit.Running()) {
      ASSERT_EQ(audit.Start(), 0u);
    }
    ASSERT_TRUE(audit.WaitForPasses(count, 60000));
  }
  // A remote desktop session of the user.
  void LogOn(const char16_t* user, const char16_t* password) {
    DWORD id = 0;
    kes::testing::logOnSession(pc_, user, password, id, u"RDP-Tcp#1", u"WS02");
  }

  Machine pc_;
  FakeSettings settings_;
  AuditServices services_;
  unsigned auditMask_ = 3;
  std::mutex mu_;
  std::vector<CentralEvent> central_;
};

TEST_F(RealTimeAuditTest, RecordsLoginsAndLogoutsOnItsThread) {
  RealTimeAudit audit(pc_, services_);
  RunPasses(audit, 1);
  ASSERT_EQ(MachineLines().size(), 1u);
  EXPECT_TRUE(MachineLines()[0].starts_with(u"PC01|pat|PC01|"));
  std::vector<CentralEvent> central = Central();
  ASSERT_EQ(central.size(), 1u);
  EXPECT_EQ(central[0].kind, 2u);
  EXPECT_EQ(central[0].code, 8);
  EXPECT_TRUE(central[0].line.starts_with(u"PC01|")) << kes::text::toUtf8(central[0].line);
  EXPECT_TRUE(central[0].line.ends_with(u"|1"));
  EXPECT_EQ(std::count(central[0].line.begin(), central[0].line.end(), u'|'), 8);

  // pat leaves: the logout replaces the login line and goes to the central server too.
  ASSERT_EQ(kes::sessions::Sessions(pc_).logoff(1), 0u);
  RunPasses(audit, audit.Passes() + 2);
  ASSERT_EQ(MachineLines().size(), 1u);
  OWinLoginEvent logout;
  ASSERT_TRUE(kes::collectors::ParseLoginHistoryRecord(MachineLines()[0], logout));
  EXPECT_GT(logout.GetTimeEnd(), 0u);
  central = Central();
  ASSERT_EQ(central.size(), 2u);
  EXPECT_EQ(central[1].kind, 2u);
  audit.Stop();
  EXPECT_FALSE(audit.Running());

  // With the login kind off in the mask nothing goes to the central server.
  auditMask_ = 1;
  LogOn(u"helpdesk", u"Help#2012");
  RealTimeAudit again(pc_, services_);
  RunPasses(again, 1);
  EXPECT_EQ(Central().size(), 2u);
  EXPECT_EQ(MachineLines().size(), 2u);
}

TEST_F(RealTimeAuditTest, ReportsARegistryFailureAsWarning6514) {
  ASSERT_EQ(pc_.faults().add({u"agentkeys", u"write", u"LogginHistory", ERROR_ACCESS_DENIED, 1, 0}), 0u);
  RealTimeAudit audit(pc_, services_);
  RunPasses(audit, 1);
  audit.Stop();
  EXPECT_TRUE(MachineLines().empty());
  std::vector<kes::eventlog::EventRecord> records;
  ASSERT_EQ(kes::eventlog::EventLogReader(pc_).records(u"Application", records), 0u);
  std::vector<kes::eventlog::EventRecord> warnings;
  for (const auto& r : records)
    if (r.eventId == 6514) warnings.push_back(r);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].type, kes::eventlog::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(warnings[0].category, 2);
  ASSERT_EQ(warnings[0].strings.size(), 3u);
  EXPECT_EQ(warnings[0].strings[0], u"pat");
  EXPECT_EQ(warnings[0].strings[1], u"PC01");
  EXPECT_TRUE(warnings[0].strings[2].starts_with(u"Failed to update machine database. Access is denied"))
      << kes::text::toUtf8(warnings[0].strings[2]);
}

TEST_F(RealTimeAuditTest, AuditsTheLastReportWithItsAlerts) {
  kes::testing::SmtpSink sink;
  settings_.ints[23] = 1;  // else every pass clears the pending flags
  settings_.ints[24] = 1;
  settings_.ints[28] = sink.port();
  settings_.texts[27] = "127.0.0.1";
  settings_.texts[25] = "it@kestrava.test";
  RealTimeAudit audit(pc_, services_);
  RunPasses(audit, 1);
  const std::size_t logins = Central().size();

  // A start and an end between two passes: only the end is audited, once.
  KesCSFrame start = Frame139(Report(false, 1357550000)), end = Frame139(Report(true, 1357550000));
  EXPECT_EQ(RecordRemoteControlEvent(start, audit), 0u);
  EXPECT_EQ(RecordRemoteControlEvent(end, audit), 0u);
  RunPasses(audit, audit.Passes() + 2);
  KesCSFrame history;
  ASSERT_EQ(GetRemoteControlHistory(history, pc_), 0u);
  CoreObjects::ODataObjectList events;
  ASSERT_TRUE(history.GetDataObjectListByName(u"events", events));
  ASSERT_EQ(events.GetCount(), 1);
  EXPECT_TRUE(ORCEvent(events.GetAt(1)).GetIsNfyPnd());
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_NE(sink.Conversations()[0].find("Subject: Kestrava Remote Control Alert - Target: PC01 - from: KESTRAVA\\admin on WS01"),
            std::string::npos)
      << sink.Conversations()[0];
  const std::vector<CentralEvent> central = Central();
  ASSERT_EQ(central.size(), logins + 1);
  EXPECT_EQ(central.back().kind, 1u);
  EXPECT_EQ(central.back().line, kes::collectors::FormatRemoteControlRecord(Report(true, 1357550000)));

  // A report that does not decode is refused; one without the administrator's computer waits.
  KesCSFrame broken;
  broken.ID = 139;
  broken.AddDataString(u"not an object", u"evt");
  EXPECT_EQ(RecordRemoteControlEvent(broken, audit), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  KesCSFrame incomplete = Frame139(Report(true, 1357560000, u"KESTRAVA\\admin", u""));
  EXPECT_EQ(RecordRemoteControlEvent(incomplete, audit), 0u);
  RunPasses(audit, audit.Passes() + 2);
  ASSERT_EQ(GetRemoteControlHistory(history, pc_), 0u);
  ASSERT_TRUE(history.GetDataObjectListByName(u"events", events));
  EXPECT_EQ(events.GetCount(), 1);
  EXPECT_EQ(sink.Conversations().size(), 1u);
}

TEST_F(RealTimeAuditTest, NotifiesPastSessionsWhileSwitchedOn) {
  std::mutex mu;
  std::vector<DWORD> notified;
  services_.showPastSessionNotification = [&](DWORD session) {
    const std::lock_guard lock(mu);
    notified.push_back(session);
  };
  settings_.ints[23] = 1;
  // helpdesk works in session 2; a session of theirs that ended is pending.
  LogOn(u"helpdesk", u"Help#2012");
  RealTimeAudit audit(pc_, services_);
  RunPasses(audit, 1);
  ASSERT_EQ(kes::collectors::AppendRemoteControlHistory(pc_, Report(true, 1357550000), 25), 0u);
  const std::uint64_t from = audit.Passes() + 1;
  RunPasses(audit, from + 2);
  {
    const std::lock_guard lock(mu);
    ASSERT_GE(notified.size(), 2u);
    EXPECT_EQ(std::set<DWORD>(notified.begin(), notified.end()), std::set<DWORD>{2});
  }
  // Switched off: the next pass clears every pending flag.
  settings_.SetInt(23, 0);
  RunPasses(audit, audit.Passes() + 2);
  bool pending = true;
  ASSERT_EQ(kes::collectors::HasPendingNotification(pc_, u"", pending), 0u);
  EXPECT_FALSE(pending);
}

TEST_F(RealTimeAuditTest, RunsTheAgentsScheduledEventsEachPass) {
  std::atomic<int> runs{0};
  services_.processScheduledEvents = [&] { ++runs; };
  RealTimeAudit audit(pc_, services_);
  RunPasses(audit, 3);
  audit.Stop();
  EXPECT_EQ(static_cast<std::uint64_t>(runs.load()), audit.Passes());
}

TEST_F(RealTimeAuditTest, StopEndsAPassWaitingForTheCentralSettings) {
  settings_.ready = false;  // the first login's central audit waits up to 10 s for them
  std::atomic<bool> asked{false};
  services_.isAuditEventEnabled = [&](unsigned) {
    asked = true;
    return false;
  };
  RealTimeAudit audit(pc_, services_);
  ASSERT_EQ(audit.Start(), 0u);
  for (int i = 0; i < 600 && !settings_.waited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(settings_.waited);
  const auto before = std::chrono::steady_clock::now();
  audit.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30)) << "a hang guard";
  // The stop cut the wait short: fewer slices than its whole 10 s.
  EXPECT_LT(settings_.slices.load(), kCentralSettingsWaitMs / 200);
  EXPECT_TRUE(asked);  // the pass went on after the wait, then ended
}

// Central settings that come after a login's wait for them are still awaited: the login's event is held,
// and goes out once they come if they enable its kind, else not at all.
TEST_F(RealTimeAuditTest, ALoginsEventWaitsForLateCentralSettings) {
  for (const unsigned mask : {3u, 0u}) {
    SCOPED_TRACE(mask);
    {
      const std::lock_guard lock(mu_);
      central_.clear();
    }
    settings_.ready = false;
    auditMask_ = mask;
    services_.settingsWaitMs = 400;
    // As the central facade: before the settings come no kind is enabled.
    services_.isAuditEventEnabled = [this](unsigned kind) { return settings_.ready && (auditMask_ & kind) == kind; };
    RealTimeAudit audit(pc_, services_);
    RunPasses(audit, 2);
    EXPECT_TRUE(Central().empty());
    settings_.ready = true;
    RunPasses(audit, audit.Passes() + 2);
    audit.Stop();
    const std::vector<CentralEvent> sent = Central();
    if (mask == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, kes::collectors::kAuditLogin);
    EXPECT_NE(sent[0].line.find(u"pat"), std::u16string::npos) << kes::text::toUtf8(sent[0].line);
  }
}

TEST_F(RealTimeAuditTest, AuditsReportsFromManyThreadsOnceEach) {
  RealTimeAudit audit(pc_, services_);
  ASSERT_EQ(audit.Start(), 0u);
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::u16string tag = kes::text::formatW(u"%d-%d", t, i);
        KesCSFrame frame = Frame139(Report(true, 1357500000 + t * 100 + i, u"admin" + tag, u"mac" + tag));
        RecordRemoteControlEvent(frame, audit);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  for (std::thread& c : clients) c.join();
  RunPasses(audit, audit.Passes() + 2);
  audit.Stop();
  KesCSFrame history;
  ASSERT_EQ(GetRemoteControlHistory(history, pc_), 0u);
  CoreObjects::ODataObjectList events;
  ASSERT_TRUE(history.GetDataObjectListByName(u"events", events));
  ASSERT_GE(events.GetCount(), 1);
  std::set<std::u16string> seen;
  for (int e = 1; e <= events.GetCount(); ++e) {
    const ORCEvent event(events.GetAt(e));
    const std::u16string admin = event.GetadminUser().GetWString(), mac = event.GetadminMac().GetWString();
    // Each line is one report whole: its administrator and computer carry the same tag.
    EXPECT_EQ(admin.substr(5), mac.substr(3));
    EXPECT_TRUE(seen.insert(admin).second) << "audited twice: " << kes::text::toUtf8(admin);
  }
  // Every audited report went to the central server once.
  std::size_t kind1 = 0;
  for (const CentralEvent& e : Central()) kind1 += e.kind == 1;
  EXPECT_EQ(kind1, seen.size());
}

}  // namespace
