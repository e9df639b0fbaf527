// The real-time audit over the fixture network: the histories of PC01 and SRV01 after a first pass, a
// planned action and a remote-control session, with the agent's installation record, against golden
// files; logins, logouts and a reused session id; pending notifications; reports waiting for their pass;
// and a pass beside eight threads reading histories and planning and cancelling actions.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "collectors/agentinfo.h"
#include "collectors/accounts.h"
#include "collectors/agentkeys.h"
#include "collectors/audit.h"
#include "collectors/environment.h"
#include "collectors/loginhistory.h"
#include "collectors/power.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/profile.h"
#include "platform/accounts/token.h"
#include "platform/eventlog/eventlog.h"
#include "platform/fs/winpath.h"
#include "platform/registry/registry.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/sessions.h"
#include "platform/text/utf.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::OAgentInstallInfo;
using Services::KCoS::Operator::ORCEvent;
using Services::KCoS::Operator::OWinLoginEvent;
using Services::KCoS::Operator::PrintRecord;
using Services::KCoS::Operator::PrintRecordList;

namespace {

ORCEvent AuditReport(bool ended, std::uint64_t start, const char16_t* consoleUser, bool complete = true) {
  ORCEvent event;
  event.SetconsUser(consoleUser);
  event.SetadminUser(u"KESTRAVA\\admin");
  if (complete) event.SetadminMac(u"WS01");
  event.SetstartTime(start);
  event.SetendTime(ended ? start + 600 : 0);
  event.SetSessionID(1);
  event.SetIsStealth(false);
  event.SetIsNfyPnd(ended);
  return event;
}

class AuditTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    pc_ = Open(u"PC01");
    // pat roams through a folder of PC01's own drive.
    SetProfile(pc_, u"pat", u".", u"Pat#2012", u"C:\\Roaming\\pat");
    SetProfile(pc_, u"helpdesk", u".", u"Help#2012", u"C:\\Roaming\\helpdesk");
    std::filesystem::create_directories(kes::fs::fromWindowsPath(u"C:\\Roaming", u"PC01").path);
    settings_.centralRepository = u"C:\\KesRepo";
  }
  void SetProfile(const Machine& computer, const char16_t* user, const char16_t* domain, const char16_t* password,
                  const char16_t* central) {
    kes::accounts::TokenPtr token;
    ASSERT_EQ(kes::accounts::logonUser(computer, user, domain, password, LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    ASSERT_EQ(kes::accounts::ensureProfile(computer, *token), 0u);
    kes::registry::Registry registry;
    kes::registry::Key entry;
    ASSERT_EQ(computer.registry(registry), 0u);
    ASSERT_EQ(registry.openKey(kes::registry::Hive::LocalMachine,
                               u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + token->user().text(),
                               KEY_ALL_ACCESS, entry),
              0u);
    ASSERT_EQ(entry.setString(u"CentralProfile", central), 0u);
  }
  // anna, of SRV01's sessions, gets a profile entry; her file goes to the central repository. JSmith has
  // no SID in the directory, so his login is recorded on the computer alone.
  void DomainProfiles(const Machine& srv) {
    for (const char16_t* user : {u"anna"}) {
      std::u16string sid;
      ASSERT_EQ(GetAccountSIDString(srv, std::u16string(u"KESTRAVA\\") + user, sid), 0u);
      kes::registry::Registry registry;
      kes::registry::Key entry;
      ASSERT_EQ(srv.registry(registry), 0u);
      ASSERT_EQ(registry.createKey(kes::registry::Hive::LocalMachine,
                                   u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid,
                                   KEY_ALL_ACCESS, entry),
                0u);
      ASSERT_EQ(entry.setString(u"ProfileImagePath", std::u16string(u"C:\\Documents and Settings\\") + user), 0u);
      std::filesystem::create_directories(
          kes::fs::fromWindowsPath(std::u16string(u"C:\\Documents and Settings\\") + user, u"SRV01").path);
    }
  }
  std::vector<std::u16string> MachineLines(const Machine& computer) {
    std::vector<std::u16string> lines;
    ReadAgentList(computer, u"RTSrvAudit", u"LogginHistory", lines);
    return lines;
  }
  // The user's history as the roaming copy holds it; empty for a user without a data file.
  CoreObjects::ODataObjectList UserHistory(const Machine& computer, const OWinLoginEvent& event) {
    computer_KesNTUserData data(computer, event, {25, settings_.centralRepository});
    CoreObjects::ODataObjectList list;
    if (data.InitializeUserDataFilesInfo() != 0) return list;
    EXPECT_EQ(data.UpdateLocalFromRoamingData(), 0u);
    EXPECT_EQ(data.GetLoginHistory(list), 0u);
    return list;
  }
  OWinLoginEvent Named(const char16_t* user, const char16_t* domain) {
    OWinLoginEvent event;
    event.SetUserName(user);
    event.SetUserDomain(domain);
    return event;
  }
  void LogOn(const char16_t* user, const char16_t* password) {
    DWORD id = 0;
    ASSERT_NO_FATAL_FAILURE(kes::testing::logOnSession(pc_, user, password, id));
    ASSERT_EQ(id, 1u);
  }
  Machine pc_;
  AuditSettings settings_;
  AuditHandlers handlers_;
};

TEST_F(AuditTest, ListsEachComputersHistories) {
  for (const char* host : {"PC01", "SRV01"}) {
    const Machine computer = Open(kes::text::toUtf16(host));
    if (std::string(host) == "SRV01") DomainProfiles(computer);
    CRealTimeAuditor auditor(computer);
    auditor.ProcessPass(settings_, handlers_);
    clock_->advanceMs(30000);
    KESTIMESTAMP planned;
    planned.SetTime(1357567200);  // 2013-01-07 15:00 in Berlin
    ASSERT_EQ(ScheduleShutdown(computer, planned, kPowerRestart, u"Updates, then a restart", true, true, true), 0u);
    auditor.SetPendingRemoteControlEvent(AuditReport(true, 1357550000, u"PC01\\pat"));
    auditor.ProcessPass(settings_, handlers_);

    std::string listing;
    CoreObjects::ODataObjectList machineHistory, rcHistory;
    ReadMachineLoginHistory(computer, machineHistory);
    listing += "machine history\n" + PrintRecordList(machineHistory);
    for (int i = 1; i <= machineHistory.GetCount(); ++i) {
      const OWinLoginEvent event(machineHistory.GetAt(i));
      listing += "user history of " + kes::text::toUtf8(event.GetUserName().GetWString()) + "\n" +
                 PrintRecordList(UserHistory(computer, event));
    }
    ReadRemoteControlHistory(computer, rcHistory);
    listing += "remote-control history\n" + PrintRecordList(rcHistory);
    std::vector<std::u16string> planText;
    ReadAgentList(computer, u"RTSrvEvents", u"ScheduledEvents", planText);
    listing += "planned\n";
    for (const auto& line : planText) listing += kes::text::toUtf8(line) + "\n";
    OAgentInstallInfo info;
    BuildAgentInstallInfo(computer, 2, info);
    listing += "agent\n" + PrintRecord(info);
    kes::testing::ExpectGolden(std::string("histories_") + host + ".txt", listing);
  }
}

TEST_F(AuditTest, RecordsLoginsLogoutsAndAReusedSession) {
  CRealTimeAuditor auditor(pc_);
  auditor.ProcessPass(settings_, handlers_);
  ASSERT_EQ(MachineLines(pc_).size(), 1u);
  EXPECT_TRUE(MachineLines(pc_)[0].starts_with(u"PC01|pat|PC01|"));
  // Nothing changed: no event.
  clock_->advanceMs(30000);
  auditor.ProcessPass(settings_, handlers_);
  EXPECT_EQ(MachineLines(pc_).size(), 1u);

  // pat leaves and helpdesk takes the same session id before the next pass.
  clock_->advanceMs(30000);
  ASSERT_EQ(kes::sessions::Sessions(pc_).logoff(1), 0u);
  LogOn(u"helpdesk", u"Help#2012");
  auditor.ProcessPass(settings_, handlers_);
  CoreObjects::ODataObjectList events;
  ReadMachineLoginHistory(pc_, events);
  ASSERT_EQ(events.GetCount(), 2);
  const OWinLoginEvent logout(events.GetAt(1)), login(events.GetAt(2));
  EXPECT_EQ(logout.GetUserName().GetWString(), u"pat");
  EXPECT_GT(logout.GetTimeEnd(), logout.GetTimeStart());
  EXPECT_EQ(login.GetUserName().GetWString(), u"helpdesk");
  EXPECT_EQ(login.GetTimeEnd(), 0u);
  // pat's own file holds the logout in place of the login.
  const CoreObjects::ODataObjectList pat = UserHistory(pc_, Named(u"pat", u"PC01"));
  ASSERT_EQ(pat.GetCount(), 1);
  EXPECT_EQ(OWinLoginEvent(pat.GetAt(1)).GetTimeEnd(), logout.GetTimeEnd());
  EXPECT_EQ(UserHistory(pc_, Named(u"helpdesk", u"PC01")).GetCount(), 1);

  // Nobody logged on: the last session is a logout.
  clock_->advanceMs(30000);
  ASSERT_EQ(kes::sessions::Sessions(pc_).logoff(1), 0u);
  auditor.ProcessPass(settings_, handlers_);
  ReadMachineLoginHistory(pc_, events);
  ASSERT_EQ(events.GetCount(), 2);
  EXPECT_EQ(OWinLoginEvent(events.GetAt(1)).GetUserName().GetWString(), u"helpdesk");
  EXPECT_GT(OWinLoginEvent(events.GetAt(1)).GetTimeEnd(), 0u);
}

TEST_F(AuditTest, CapsTheHistoriesAtTheirMaximum) {
  CRealTimeAuditor auditor(pc_);
  settings_.machineMaximum = 25;
  settings_.userMaximum = 25;
  for (int i = 0; i < 15; ++i) {
    auditor.ProcessPass(settings_, handlers_);
    clock_->advanceMs(30000);
    ASSERT_EQ(kes::sessions::Sessions(pc_).logoff(1), 0u);
    auditor.ProcessPass(settings_, handlers_);
    clock_->advanceMs(30000);
    LogOn(u"pat", u"Pat#2012");
  }
  auditor.ProcessPass(settings_, handlers_);
  // Each session leaves one line in the computer's history (its logout replaces its login); pat's own
  // history keeps one line fewer than its maximum.
  EXPECT_EQ(MachineLines(pc_).size(), 16u);
  EXPECT_EQ(UserHistory(pc_, Named(u"pat", u"PC01")).GetCount(), 16);
  for (int i = 0; i < 12; ++i) {
    clock_->advanceMs(30000);
    ASSERT_EQ(kes::sessions::Sessions(pc_).logoff(1), 0u);
    auditor.ProcessPass(settings_, handlers_);
    clock_->advanceMs(30000);
    LogOn(u"pat", u"Pat#2012");
    auditor.ProcessPass(settings_, handlers_);
  }
  EXPECT_EQ(MachineLines(pc_).size(), 25u);
  EXPECT_EQ(UserHistory(pc_, Named(u"pat", u"PC01")).GetCount(), 24);
}

TEST_F(AuditTest, NotifiesPastSessionsUntilTheirUserLogsOnAgain) {
  ASSERT_EQ(AppendRemoteControlHistory(pc_, AuditReport(true, 1357540000, u"PC01\\pat"), 25), 0u);
  std::vector<DWORD> notified;
  handlers_.showPastSessionNotification = [&](DWORD session) { notified.push_back(session); };
  CRealTimeAuditor auditor(pc_);
  // The first pass sees pat's login, which clears pat's pending notifications.
  auditor.ProcessPass(settings_, handlers_);
  bool pending = true;
  ASSERT_EQ(HasPendingNotification(pc_, u"PC01\\pat", pending), 0u);
  EXPECT_FALSE(pending);
  // A session that ended meanwhile is notified on every pass while pat stays.
  ASSERT_EQ(AppendRemoteControlHistory(pc_, AuditReport(true, 1357550000, u"pc01\\PAT"), 25), 0u);
  auditor.ProcessPass(settings_, handlers_);
  auditor.ProcessPass(settings_, handlers_);
  EXPECT_EQ(notified, (std::vector<DWORD>{1, 1}));
  // With notifications off, the pass clears them all.
  settings_.notifyPastSession = false;
  auditor.ProcessPass(settings_, handlers_);
  ASSERT_EQ(HasPendingNotification(pc_, u"", pending), 0u);
  EXPECT_FALSE(pending);
  EXPECT_EQ(notified.size(), 2u);
}

TEST_F(AuditTest, AuditsTheLastCompleteReport) {
  CRealTimeAuditor auditor(pc_);
  std::vector<kes::eventlog::EventRecord> before;
  ASSERT_EQ(kes::eventlog::EventLogReader(pc_).records(u"Application", before), 0u);
  // A start and an end within one interval: only the end is audited.
  auditor.SetPendingRemoteControlEvent(AuditReport(false, 1357550000, u"PC01\\pat"));
  auditor.SetPendingRemoteControlEvent(AuditReport(true, 1357550000, u"PC01\\pat"));
  auditor.ProcessPass(settings_, handlers_);
  std::vector<kes::eventlog::EventRecord> after;
  ASSERT_EQ(kes::eventlog::EventLogReader(pc_).records(u"Application", after), 0u);
  std::vector<DWORD> ids;
  for (std::size_t i = before.size(); i < after.size(); ++i) ids.push_back(after[i].eventId);
  EXPECT_EQ(ids, std::vector<DWORD>{6505});
  CoreObjects::ODataObjectList history;
  ReadRemoteControlHistory(pc_, history);
  EXPECT_EQ(history.GetCount(), 1);
  // A report without the administrator's computer waits until a complete one replaces it.
  auditor.SetPendingRemoteControlEvent(AuditReport(true, 1357560000, u"PC01\\pat", false));
  auditor.ProcessPass(settings_, handlers_);
  auditor.ProcessPass(settings_, handlers_);
  ReadRemoteControlHistory(pc_, history);
  EXPECT_EQ(history.GetCount(), 1);
  auditor.SetPendingRemoteControlEvent(AuditReport(true, 1357570000, u"PC01\\pat"));
  auditor.ProcessPass(settings_, handlers_);
  ReadRemoteControlHistory(pc_, history);
  EXPECT_EQ(history.GetCount(), 2);
}

TEST_F(AuditTest, AReportArrivingDuringItsPassWaitsForTheNext) {
  CRealTimeAuditor auditor(pc_);
  std::vector<std::uint64_t> alerted;
  // The second report arrives while the first one's alerts go out.
  handlers_.sendAlerts = [&](const ORCEvent& report) {
    alerted.push_back(report.GetstartTime());
    if (alerted.size() == 1) auditor.SetPendingRemoteControlEvent(AuditReport(true, 1357560000, u"PC01\\pat"));
  };
  std::vector<std::uint64_t> central;
  handlers_.isAuditEventEnabled = [](unsigned kind, bool) { return kind == kAuditRemoteControl; };
  handlers_.registerAuditEvent = [&](unsigned kind, WORD code, const std::u16string& line) {
    EXPECT_EQ(kind, kAuditRemoteControl);
    EXPECT_EQ(code, kAuditEventCode);
    ORCEvent parsed;
    EXPECT_TRUE(ParseRemoteControlRecord(line, parsed));
    central.push_back(parsed.GetstartTime());
  };
  auditor.SetPendingRemoteControlEvent(AuditReport(true, 1357550000, u"PC01\\pat"));
  auditor.ProcessPass(settings_, handlers_);
  CoreObjects::ODataObjectList history;
  ReadRemoteControlHistory(pc_, history);
  EXPECT_EQ(history.GetCount(), 1);
  auditor.ProcessPass(settings_, handlers_);
  auditor.ProcessPass(settings_, handlers_);
  ReadRemoteControlHistory(pc_, history);
  EXPECT_EQ(history.GetCount(), 2);
  EXPECT_EQ(alerted, (std::vector<std::uint64_t>{1357550000, 1357560000}));
  EXPECT_EQ(central, alerted);
  // A start report has no alerts, no history line and no central event.
  auditor.SetPendingRemoteControlEvent(AuditReport(false, 1357570000, u"PC01\\pat"));
  auditor.ProcessPass(settings_, handlers_);
  ReadRemoteControlHistory(pc_, history);
  EXPECT_EQ(history.GetCount(), 2);
  EXPECT_EQ(alerted.size(), 2u);
  EXPECT_EQ(central.size(), 2u);
}

TEST_F(AuditTest, RunsPlannedActionsInItsPass) {
  std::vector<std::int32_t> ran;
  handlers_.runPowerAction = [&](const Services::KCoS::Operator::OPowerActionSettings& s) {
    ran.push_back(s.GetActType());
    return S_OK;
  };
  KESTIMESTAMP soon;
  soon.SetTime(static_cast<std::int64_t>((kes::machine::fileTimeNow() - 116444736000000000ULL) / 10000000ULL) + 90);
  ASSERT_EQ(ScheduleShutdown(pc_, soon, kPowerShutdown, u"", false, true, false), 0u);
  CRealTimeAuditor auditor(pc_);
  auditor.ProcessPass(settings_, handlers_);
  clock_->advanceMs(30000);
  auditor.ProcessPass(settings_, handlers_);  // a minute left
  EXPECT_TRUE(ran.empty());
  clock_->advanceMs(30000);
  auditor.ProcessPass(settings_, handlers_);
  EXPECT_EQ(ran, std::vector<std::int32_t>{kPowerShutdown});
}

TEST_F(AuditTest, PassesBesideReadersAndPlanners) {
  CRealTimeAuditor auditor(pc_);
  std::atomic<bool> stop{false};
  std::atomic<int> problems{0};
  constexpr int kReports = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        CoreObjects::ODataObjectList events;
        ReadMachineLoginHistory(pc_, events);
        for (int e = 1; e <= events.GetCount(); ++e)
          if (OWinLoginEvent(events.GetAt(e)).GetComputer().GetWString() != u"PC01") ++problems;
        KESTIMESTAMP when;
        when.SetTime(1357600000 + t * 100 + i);
        if (ScheduleShutdown(pc_, when, kPowerRestart, u"t", false, true, true) != 0) ++problems;
        KESTIMESTAMP time;
        SRV_EVENT_ACTION action;
        GetScheduledShutdown(pc_, time, action);
        if (i % 3 == 0 && RemoveShutdownEvent(pc_) != 0) ++problems;
        if (AppendRemoteControlHistory(pc_, AuditReport(false, 1357500000 + t * 1000 + i, u"PC01\\pat"), 1000) != 0)
          ++problems;
      }
    });
  }
  for (int pass = 0; pass < 6; ++pass) {
    auditor.ProcessPass(settings_, handlers_);
    clock_->advanceMs(30000);
    if (pass == 2) {
      EXPECT_EQ(kes::sessions::Sessions(pc_).logoff(1), 0u);
    }
    if (pass == 3) LogOn(u"pat", u"Pat#2012");
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(problems.load(), 0);
  // No change was lost: every report is in the history, at most one plan is kept, the login history holds
  // pat's first session's logout and the second session's login.
  CoreObjects::ODataObjectList history;
  ReadRemoteControlHistory(pc_, history);
  EXPECT_EQ(history.GetCount(), 8 * kReports);
  std::vector<SRV_SCHEDULED_EVENT> events;
  ASSERT_EQ(LoadScheduledEvents(pc_, events), 0u);
  EXPECT_LE(events.size(), 1u);
  EXPECT_EQ(MachineLines(pc_).size(), 2u);
}

}  // namespace
