// Power actions and the deferred actions over the fixture network: each immediate action checked in the
// power and session stores, planned actions stored as text, reported, cancelled, replaced and run at the
// first pass with less than a minute left, popups kept until the console can show them, and the event
// texts read back.
#include <gtest/gtest.h>

#include <functional>

#include "collectors/agentkeys.h"
#include "collectors/power.h"
#include "collectors/scheduledevents.h"
#include "collectors/sessions.h"
#include "collectors/tests/collector_test.h"
#include "platform/eventlog/eventlog.h"
#include "platform/machine/faults.h"
#include "platform/power/power.h"
#include "platform/registry/helpers.h"
#include "platform/registry/registry.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::OPowerActionSettings;

namespace {

class PowerTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    pc_ = Open(u"PC01");
  }
  static kes::power::PowerRecord PowerOf(const Machine& computer) {
    kes::power::PowerRecord record;
    EXPECT_EQ(kes::power::Power(computer).read(record), 0u);
    return record;
  }
  static std::vector<std::u16string> StoredLines(const Machine& computer) {
    std::vector<std::u16string> lines;
    ReadAgentList(computer, u"RTSrvEvents", u"ScheduledEvents", lines);
    return lines;
  }
  static std::int64_t Now() {
    return static_cast<std::int64_t>(kes::machine::fileTimeNow() / 10000000ULL) - 11644473600LL;
  }
  static KESTIMESTAMP In(std::int64_t seconds) {
    KESTIMESTAMP stamp;
    stamp.SetTime(Now() + seconds);
    return stamp;
  }
  // Handlers that carry the action out on the computer, as the helpers and Windows would.
  ScheduledEventHandlers CarryOut(const Machine& computer, std::vector<OPowerActionSettings>& ran,
                                  std::vector<std::u16string>& shown) {
    ScheduledEventHandlers handlers;
    handlers.runPowerAction = [computer, &ran](const OPowerActionSettings& settings) -> HRESULT {
      ran.push_back(settings);
      return HRESULT_FROM_WIN32(CarryOutPowerAction(computer, settings.GetActType(), settings.GetFORCE(), 1));
    };
    handlers.showPopup = [&shown](const std::u16string& a, const std::u16string& b, const std::u16string& c) {
      shown.push_back(a + u"/" + b + u"/" + c);
      return S_OK;
    };
    return handlers;
  }
  Machine pc_;
};

TEST_F(PowerTest, CarriesOutImmediateActions) {
  struct Case {
    std::int32_t type;
    kes::power::PowerState state;
    DWORD safeBoot;
  } cases[] = {
      {kPowerShutdown, kes::power::PowerState::Off, kes::power::kSafeBootNone},
      {kPowerRestart, kes::power::PowerState::On, kes::power::kSafeBootNone},
      {kPowerStandby, kes::power::PowerState::Standby, kes::power::kSafeBootNone},
      {kPowerHibernate, kes::power::PowerState::Hibernate, kes::power::kSafeBootNone},
      {kPowerSafeModeRestart, kes::power::PowerState::On, kes::power::kSafeBootNetwork},
  };
  for (const Case& c : cases) {
    const Machine computer = Open(u"WS01");
    ASSERT_EQ(kes::power::Power(computer).powerOn(u"test"), 0u);
    ASSERT_EQ(kes::power::Power(computer).setSafeBoot(kes::power::kSafeBootNone), 0u);
    EXPECT_EQ(CarryOutPowerAction(computer, c.type, c.type == kPowerShutdown, 0), 0u) << c.type;
    const kes::power::PowerRecord record = PowerOf(computer);
    EXPECT_EQ(record.state, c.state) << c.type;
    EXPECT_EQ(record.safeBoot, c.safeBoot) << c.type;
  }
  EXPECT_EQ(CarryOutPowerAction(pc_, kPowerState, false, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CarryOutPowerAction(pc_, 13, false, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The mark has the agent's next start take safe mode away; a restart that did not start leaves neither.
TEST_F(PowerTest, ASafeModeRestartThatFailsLeavesNoSafeModeBoot) {
  const auto marked = [](const Machine& computer) {
    kes::registry::Registry store;
    kes::registry::Key key;
    DWORD marker = 0;
    return computer.registry(store) == 0 &&
           store.openKey(kes::registry::Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                         KEY_READ, key) == 0 &&
           key.getDword(u"KESBootSM_Enabled", marker) == 0 && marker == 1;
  };
  struct Case {
    const char* what;
    const char16_t* computer;
    const char16_t* failing;
    std::function<DWORD(const Machine&)> act;
  } cases[] = {
      {"at once", u"WS01", u"ExitWindowsEx",
       [](const Machine& m) { return CarryOutPowerAction(m, kPowerSafeModeRestart, false, 0); }},
      {"after a countdown", u"PC01", u"InitiateSystemShutdownEx",
       [](const Machine& m) { return StartPowerAction(m, kPowerSafeModeRestart, 30, u"Back soon", false, 0); }},
  };
  for (const Case& c : cases) {
    const Machine computer = Open(c.computer);
    ASSERT_EQ(computer.faults().add({u"power", c.failing, u"", ERROR_PRIVILEGE_NOT_HELD, 1, 0}), 0u);
    EXPECT_EQ(c.act(computer), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD)) << c.what;
    EXPECT_EQ(PowerOf(computer).safeBoot, kes::power::kSafeBootNone) << c.what;
    EXPECT_FALSE(marked(computer)) << c.what;

    EXPECT_EQ(c.act(computer), 0u) << c.what;
    EXPECT_EQ(PowerOf(computer).safeBoot, kes::power::kSafeBootNetwork) << c.what;
    EXPECT_TRUE(marked(computer)) << c.what;
  }

  // A second one sent while the first counts down leaves the first its safe-mode boot.
  const Machine pc01 = Open(u"PC01");
  EXPECT_EQ(StartPowerAction(pc01, kPowerSafeModeRestart, 30, u"Again", false, 0),
            static_cast<DWORD>(ERROR_SHUTDOWN_IN_PROGRESS));
  EXPECT_EQ(PowerOf(pc01).safeBoot, kes::power::kSafeBootNetwork);
  EXPECT_TRUE(marked(pc01));

  // A safe-mode boot an administrator chose stays theirs.
  const Machine srv = Open(u"SRV01");
  ASSERT_EQ(kes::power::Power(srv).setSafeBoot(kes::power::kSafeBootMinimal), 0u);
  ASSERT_EQ(srv.faults().add({u"power", u"ExitWindowsEx", u"", ERROR_PRIVILEGE_NOT_HELD, 1, 0}), 0u);
  EXPECT_EQ(CarryOutPowerAction(srv, kPowerSafeModeRestart, false, 0), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
  EXPECT_EQ(PowerOf(srv).safeBoot, kes::power::kSafeBootMinimal);
  EXPECT_FALSE(marked(srv));
}

TEST_F(PowerTest, LogsOffOneSessionOrEveryUser) {
  EXPECT_EQ(CarryOutPowerAction(pc_, kPowerLogoff, false, 1), 0u);
  TS_SESSION_INFO console;
  ASSERT_EQ(QueryWtsSessionInfo(pc_, 1, console), 0u);
  EXPECT_TRUE(console.user.empty());

  const Machine srv = Open(u"SRV01");
  std::vector<TS_SESSION_INFO> users;
  ASSERT_EQ(EnumerateUserSessions(srv, users, false), 0u);
  ASSERT_EQ(users.size(), 2u);
  // Sessions that could not be listed were not logged off: that is no success.
  ASSERT_EQ(srv.faults().add({u"sessions", u"WTSEnumerateSessions", u"", ERROR_ACCESS_DENIED, 1, 0}), 0u);
  EXPECT_EQ(CarryOutPowerAction(srv, kPowerLogoffAll, false, 0), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(EnumerateUserSessions(srv, users, false), 0u);
  EXPECT_EQ(users.size(), 2u);
  EXPECT_EQ(CarryOutPowerAction(srv, kPowerLogoffAll, false, 0), 0u);
  ASSERT_EQ(EnumerateUserSessions(srv, users, false), 0u);
  EXPECT_TRUE(users.empty());
  EXPECT_EQ(PowerOf(srv).state, kes::power::PowerState::On);
}

TEST_F(PowerTest, PlansReportsAndCancelsOneAction) {
  KESTIMESTAMP time;
  SRV_EVENT_ACTION action;
  EXPECT_FALSE(GetScheduledShutdown(pc_, time, action));
  ASSERT_EQ(ScheduleShutdown(pc_, In(3600), kPowerRestart, u"Back soon, | really", true, false, true), 0u);
  const std::vector<std::u16string> lines = StoredLines(pc_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], In(3600).GetString() + u",1,2|Back soon! ! really|1|0|1");

  ASSERT_TRUE(GetScheduledShutdown(pc_, time, action));
  EXPECT_EQ(time.GetTime64(), Now() + 3600);
  EXPECT_EQ(action.ActType, kPowerRestart);
  EXPECT_EQ(action.MsgTxt, u"Back soon! ! really");
  EXPECT_EQ(action.FORCE, 1);
  EXPECT_EQ(action.CanAbort, 0);
  EXPECT_EQ(action.Reboot, 1);

  // A new plan replaces the old; a popup lives beside it.
  ASSERT_EQ(ScheduleShutdown(pc_, In(600), kPowerShutdown, u"", false, true, false), 0u);
  ASSERT_EQ(ScheduleShowPopup(pc_, u"a", u"b", u"c"), 0u);
  ASSERT_EQ(StoredLines(pc_).size(), 2u);
  ASSERT_TRUE(GetScheduledShutdown(pc_, time, action));
  EXPECT_EQ(action.ActType, kPowerShutdown);

  EXPECT_EQ(RemoveShutdownEvent(pc_), 0u);
  EXPECT_FALSE(GetScheduledShutdown(pc_, time, action));
  EXPECT_EQ(StoredLines(pc_).size(), 1u);
  EXPECT_EQ(RemoveShutdownEvent(pc_), 0u);
}

TEST_F(PowerTest, RunsAPlannedActionAtTheFirstPassUnderAMinute) {
  std::vector<OPowerActionSettings> ran;
  std::vector<std::u16string> shown;
  const ScheduledEventHandlers handlers = CarryOut(pc_, ran, shown);
  ASSERT_EQ(ScheduleShutdown(pc_, In(600), kPowerShutdown, u"Maintenance", true, true, false), 0u);
  ProcessScheduledEvents(pc_, handlers);
  clock_->advanceMs(500 * 1000);
  ProcessScheduledEvents(pc_, handlers);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(PowerOf(pc_).state, kes::power::PowerState::On);
  clock_->advanceMs(45 * 1000);  // 55 s left
  ProcessScheduledEvents(pc_, handlers);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].GetActType(), kPowerShutdown);
  EXPECT_TRUE(ran[0].GetFORCE());
  EXPECT_FALSE(ran[0].GetReboot());
  EXPECT_EQ(ran[0].GetMsgTxt().GetWString(), u"Maintenance");
  EXPECT_EQ(ran[0].GetTimeO(), 30);
  EXPECT_EQ(PowerOf(pc_).state, kes::power::PowerState::Off);
  EXPECT_TRUE(StoredLines(pc_).empty());

  // One whose time passed while nobody looked runs at once; a failure is reported and the plan goes.
  const Machine ws = Open(u"WS01");
  std::vector<OPowerActionSettings> late;
  ScheduledEventHandlers failing = CarryOut(ws, late, shown);
  failing.runPowerAction = [&late](const OPowerActionSettings& s) {
    late.push_back(s);
    return HRESULT_FROM_WIN32(ERROR_NOT_READY);
  };
  ASSERT_EQ(ScheduleShutdown(ws, In(-3600), kPowerRestart, u"", false, true, true), 0u);
  ProcessScheduledEvents(ws, failing);
  EXPECT_EQ(late.size(), 1u);
  EXPECT_TRUE(StoredLines(ws).empty());
  std::vector<kes::eventlog::EventRecord> records;
  ASSERT_EQ(kes::eventlog::EventLogReader(ws).records(u"Application", records), 0u);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().eventId, 6500u);
  EXPECT_EQ(records.back().source, u"Kestrava");
  ASSERT_EQ(records.back().strings.size(), 1u);
  EXPECT_TRUE(records.back().strings[0].starts_with(u"Failed to execute the scheduled shutdown.\n"));
}

TEST_F(PowerTest, KeepsUnknownEventsAndDropsUndatedPlans) {
  SRV_SCHEDULED_EVENT undated;
  undated.type = kEventShutdown;
  undated.shutdown = SRV_EVENT_ACTION();
  SRV_SCHEDULED_EVENT unknown;
  unknown.type = 7;
  unknown.time = In(5);
  ASSERT_EQ(AddScheduledEvent(pc_, undated), 0u);
  ASSERT_EQ(AddScheduledEvent(pc_, unknown), 0u);
  std::vector<OPowerActionSettings> ran;
  std::vector<std::u16string> shown;
  ProcessScheduledEvents(pc_, CarryOut(pc_, ran, shown));
  EXPECT_TRUE(ran.empty());
  const std::vector<std::u16string> lines = StoredLines(pc_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], In(5).GetString() + u",7,");
}

TEST_F(PowerTest, KeepsOnePopupUntilTheConsoleCanShowIt) {
  ASSERT_EQ(ScheduleShowPopup(pc_, u"first", u"second", u"third"), 0u);
  // Request 49 passes its second, first and third items.
  ASSERT_EQ(ScheduleShowPopup(pc_, u"Second, with comma", u"First | bar", u"Third"), 0u);
  ASSERT_EQ(StoredLines(pc_).size(), 1u);
  std::vector<OPowerActionSettings> ran;
  std::vector<std::u16string> shown;
  const ScheduledEventHandlers handlers = CarryOut(pc_, ran, shown);
  // While the sessions cannot be listed the popup waits.
  ASSERT_EQ(pc_.faults().add({u"sessions", u"WTSEnumerateSessions", u"", ERROR_ACCESS_DENIED, 1, 0}), 0u);
  ProcessScheduledEvents(pc_, handlers);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(StoredLines(pc_).size(), 1u);
  ProcessScheduledEvents(pc_, handlers);
  ASSERT_EQ(shown.size(), 1u);
  // Handed on in the request's order, each "," and "|" come back as "!".
  EXPECT_EQ(shown[0], u"First ! bar/Second! with comma/Third");
  EXPECT_TRUE(StoredLines(pc_).empty());
}

TEST_F(PowerTest, ReadsEventTexts) {
  struct Case {
    const char16_t* text;
    bool parsed;
    std::int32_t type = 0;
    bool hasAction = false;
  } cases[] = {
      {u"20130107120000.000000+060,1,2|msg|0|1|1", true, 1, true},
      {u",2,a|b|c", true, 2, true},
      {u" ,2,a|b|c", true, 2, true},
      {u"20130107120000.000000+060,1,2|msg|0|1", true, 1, false},
      {u"20130107120000.000000+060,1,x|msg|0|1|1", true, 1, false},
      {u",2,a|b", true, 2, false},
      {u",9,", true, 9, false},
      {u",9", true, 9, false},
      {u"no commas", false},
      {u",x,a|b|c", false},
      {u",,a|b|c", false},
      {u",99999999999,", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    SRV_SCHEDULED_EVENT event;
    EXPECT_EQ(SRV_SCHEDULED_EVENT::FromText(c.text, event), c.parsed) << kes::text::toUtf8(c.text);
    if (!c.parsed) continue;
    EXPECT_EQ(event.type, c.type);
    EXPECT_EQ(event.shutdown.has_value() || event.popup.has_value(), c.hasAction) << kes::text::toUtf8(c.text);
  }
  // Lines that do not parse are skipped on load and dropped on the next save.
  ASSERT_EQ(WriteAgentList(pc_, u"RTSrvEvents", u"ScheduledEvents", {u"garbage", u",2,a|b|c"}), 0u);
  ASSERT_EQ(ScheduleShowPopup(pc_, u"x", u"y", u"z"), 0u);
  EXPECT_EQ(StoredLines(pc_), std::vector<std::u16string>{u",2,x|y|z"});
}

}  // namespace
