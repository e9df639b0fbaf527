// The agent's histories over the fixture network: login and remote-control history lines read and
// written, the computer's login history and the remote-control history with their caps and pending
// flags, the event-log records of a report, the user's data file (sections, merging, locations, the
// retried copies) and the servers of a user's drive maps and printer connections.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "collectors/accounts.h"
#include "collectors/agentkeys.h"
#include "collectors/environment.h"
#include "collectors/loginhistory.h"
#include "collectors/tests/collector_test.h"
#include "collectors/userdata.h"
#include "platform/accounts/profile.h"
#include "platform/accounts/token.h"
#include "platform/eventlog/eventlog.h"
#include "platform/fs/winpath.h"
#include "platform/machine/faults.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::ORCEvent;
using Services::KCoS::Operator::OWinLoginEvent;

namespace {

constexpr std::uint64_t kJan7 = 1357545600;  // 2013-01-07 09:00:00 in Berlin

OWinLoginEvent Login(const char16_t* computer, const char16_t* user, std::uint64_t start, std::uint64_t end = 0) {
  OWinLoginEvent event;
  event.SetComputer(computer);
  event.SetComputerDomain(u"WORKGROUP");
  event.SetUserName(user);
  event.SetUserDomain(computer);
  event.SetTimeStart(start);
  if (end) event.SetTimeEnd(end);
  event.SetIsRDPSess(false);
  event.SetSessionID(1);
  event.SetRDP_ClientMacID(u"");
  return event;
}

ORCEvent Report(bool ended, std::uint64_t start, const char16_t* user = u"PC01\\pat") {
  ORCEvent event;
  event.SetconsUser(user);
  event.SetadminUser(u"KESTRAVA\\admin");
  event.SetadminMac(u"WS01");
  event.SetstartTime(start);
  event.SetendTime(ended ? start + 600 : 0);
  event.SetSessionID(1);
  event.SetIsStealth(false);
  event.SetIsNfyPnd(ended);
  return event;
}

std::string Utf8(const std::u16string& text) { return kes::text::toUtf8(text); }

class HistoriesTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    pc_ = Open(u"PC01");
  }
  std::vector<std::u16string> Lines(std::u16string_view area, std::u16string_view value) {
    std::vector<std::u16string> lines;
    ReadAgentList(pc_, area, value, lines);
    return lines;
  }
  // pat's profile with a roaming folder on PC01's own drive.
  void RoamPat(const std::u16string& central = u"C:\\Roaming\\pat") {
    kes::accounts::TokenPtr pat;
    ASSERT_EQ(kes::accounts::logonUser(pc_, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    ASSERT_EQ(kes::accounts::ensureProfile(pc_, *pat), 0u);
    kes::registry::Registry registry;
    kes::registry::Key entry;
    ASSERT_EQ(pc_.registry(registry), 0u);
    ASSERT_EQ(registry.openKey(kes::registry::Hive::LocalMachine,
                               u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + pat->user().text(),
                               KEY_ALL_ACCESS, entry),
              0u);
    ASSERT_EQ(entry.setString(u"CentralProfile", central), 0u);
    std::filesystem::create_directories(kes::fs::fromWindowsPath(u"C:\\Roaming", u"PC01").path);
    if (!central.empty()) std::filesystem::create_directories(kes::fs::fromWindowsPath(central, u"PC01").path);
  }
  Machine pc_;
};

TEST_F(HistoriesTest, WritesAndReadsLoginLines) {
  const OWinLoginEvent event = Login(u"PC01", u"pat", kJan7, kJan7 + 3600);
  EXPECT_EQ(FormatMachineHistoryRecord(event),
            u"PC01|pat|PC01|20130107090000.000000+000|20130107090000.000000+000|20130107100000.000000+000|0|");
  EXPECT_EQ(FormatUserHistoryRecord(event),
            u"PC01|WORKGROUP|pat|PC01|20130107090000.000000+000|20130107100000.000000+000|0||1");
  struct Case {
    std::u16string line;
    bool valid;
    const char16_t* domain = u"";
    std::uint64_t start = 0, end = 0;
  } cases[] = {
      {FormatMachineHistoryRecord(event), true, u"", kJan7, kJan7 + 3600},
      {FormatUserHistoryRecord(event), true, u"WORKGROUP", kJan7, kJan7 + 3600},
      {u"PC01|pat|PC01|20130107090000", true, u"", kJan7, 0},
      {u"PC01|WORKGROUP|pat|PC01|20130107090000", true, u"WORKGROUP", kJan7, 0},
      {u"PC01|pat|PC01|x|x|x|0", false},
      {u"|pat|PC01|20130107090000", false},
      {u"PC01||PC01|20130107090000", false},
      {u"PC01|pat|PC01|garbage|2013|13|1|LAPTOP", true, u"", 0, 0},
      {u"", false},
  };
  for (const Case& c : cases) {
    OWinLoginEvent read;
    EXPECT_EQ(ParseLoginHistoryRecord(c.line, read), c.valid) << Utf8(c.line);
    if (!c.valid) continue;
    EXPECT_EQ(read.GetComputerDomain().GetWString(), c.domain) << Utf8(c.line);
    EXPECT_EQ(read.GetTimeStart(), c.start) << Utf8(c.line);
    EXPECT_EQ(read.GetTimeEnd(), c.end) << Utf8(c.line);
  }
  EXPECT_EQ(ParseHistoryTime(u"20131301000000"), 0u);
  EXPECT_EQ(FormatHistoryTime(0), u"");
}

// A remote client names itself: a "|" in its name comes back as "!" in both layouts, and every other field
// stays where it was written.
TEST_F(HistoriesTest, AClientNameWithABarKeepsTheLoginLineWhole) {
  OWinLoginEvent event = Login(u"PC01", u"pat", kJan7, kJan7 + 3600);
  event.SetIsRDPSess(true);
  event.SetRDP_ClientMacID(u"EVIL|WORKGROUP|x - [10.0.0.9]");
  for (const std::u16string& line : {FormatMachineHistoryRecord(event), FormatUserHistoryRecord(event)}) {
    OWinLoginEvent read;
    ASSERT_TRUE(ParseLoginHistoryRecord(line, read)) << Utf8(line);
    EXPECT_EQ(read.GetUserName().GetWString(), u"pat") << Utf8(line);
    EXPECT_EQ(read.GetUserDomain().GetWString(), u"PC01") << Utf8(line);
    EXPECT_EQ(read.GetTimeStart(), kJan7) << Utf8(line);
    EXPECT_EQ(read.GetTimeEnd(), kJan7 + 3600) << Utf8(line);
    EXPECT_EQ(read.GetRDP_ClientMacID().GetWString(), u"EVIL!WORKGROUP!x - [10.0.0.9]") << Utf8(line);
  }
}

// The user's data file holds one record a line: a line end in a name a client or a mapping gives (an RDP
// client's or a computer's name, a share's server) neither cuts a record short nor splits it in two.
TEST_F(HistoriesTest, ALineEndInANameKeepsTheUsersFileOneRecordALine) {
  RoamPat();
  computer_KesNTUserData data(pc_, Login(u"PC01", u"pat", kJan7));
  ASSERT_EQ(data.InitializeUserDataFilesInfo(), 0u);
  const struct {
    const char* key;
    const char16_t* name;
    const char16_t* kept;
    const char16_t* server;  // a server's line has no fields: its "|" stays
  } cases[] = {
      {"RDP_ClientMacID", u"x\r\nFAKE|WORKGROUP|eve|PC01", u"x!!FAKE!WORKGROUP!eve!PC01", u"x!!FAKE|WORKGROUP|eve|PC01"},
      {"RDP_ClientMacID", u"x\r</KesLoginHistoryData>", u"x!</KesLoginHistoryData>", u"x!</KesLoginHistoryData>"},
      {"Computer", u"x\nFAKE", u"x!FAKE", u"x!FAKE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.name));
    OWinLoginEvent event = Login(u"PC01", u"pat", kJan7, kJan7 + 3600);
    event.SetIsRDPSess(true);
    event.SetStringW(c.key, c.name);
    CoreObjects::ODataObjectList list;
    list.AddTail(event);
    ASSERT_EQ(data.SetLoginHistory(list), 0u);
    ASSERT_EQ(data.SetTracingData({c.name, u"SRV01"}), 0u);
    CoreObjects::ODataObjectList read;
    ASSERT_EQ(data.GetLoginHistory(read), 0u);
    ASSERT_EQ(read.GetCount(), 1);
    EXPECT_EQ(OWinLoginEvent(read.GetAt(1)).GetStringW(c.key), c.kept);
    std::vector<std::u16string> servers;
    ASSERT_EQ(data.GetLoginTracingData(servers), 0u);
    EXPECT_EQ(servers, (std::vector<std::u16string>{c.server, u"SRV01"}));
  }
}

TEST_F(HistoriesTest, KeepsTheComputersLoginHistory) {
  // A missing value: the first login is the only line; an unreadable line is dropped.
  ASSERT_EQ(AddMachineLoginEvent(pc_, Login(u"PC01", u"pat", kJan7), 25), 0u);
  ASSERT_EQ(Lines(u"RTSrvAudit", u"LogginHistory").size(), 1u);
  std::vector<std::u16string> lines = Lines(u"RTSrvAudit", u"LogginHistory");
  lines.push_back(u"PC01|a|b|c|d|e|f");
  ASSERT_EQ(WriteAgentList(pc_, u"RTSrvAudit", u"LogginHistory", lines), 0u);
  ASSERT_EQ(AddMachineLoginEvent(pc_, Login(u"PC01", u"helpdesk", kJan7 + 60), 25), 0u);
  ASSERT_EQ(UpdateMachineLogoutEvent(pc_, Login(u"PC01", u"pat", kJan7, kJan7 + 120), 25), 0u);
  CoreObjects::ODataObjectList events;
  ReadMachineLoginHistory(pc_, events);
  ASSERT_EQ(events.GetCount(), 2);
  EXPECT_EQ(OWinLoginEvent(events.GetAt(1)).GetUserName().GetWString(), u"pat");
  EXPECT_EQ(OWinLoginEvent(events.GetAt(1)).GetTimeEnd(), kJan7 + 120);
  EXPECT_EQ(OWinLoginEvent(events.GetAt(2)).GetUserName().GetWString(), u"helpdesk");
  // A logout without its login is simply added; the history keeps the newest 25.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(AddMachineLoginEvent(pc_, Login(u"PC01", u"pat", kJan7 + 1000 + i), 25), 0u);
  EXPECT_EQ(Lines(u"RTSrvAudit", u"LogginHistory").size(), 25u);
  ReadMachineLoginHistory(pc_, events);
  EXPECT_EQ(OWinLoginEvent(events.GetAt(1)).GetTimeStart(), kJan7 + 1029);
}

TEST_F(HistoriesTest, WritesAndReadsRemoteControlLines) {
  ORCEvent event = Report(true, kJan7);
  EXPECT_EQ(FormatRemoteControlRecord(event),
            u"1|PC01\\pat|KESTRAVA\\admin|WS01|OFF|1357545600|1357546200|1357545600|1357546200|1");
  event.SetXtPtIn(u"Help desk | room 2");
  event.SetIsStealth(true);
  EXPECT_EQ(FormatRemoteControlRecord(event),
            u"1|PC01\\pat|KESTRAVA\\admin|WS01|ON|1357545600|1357546200|1357545600|1357546200|1|Help desk ! room 2");
  struct Case {
    const char16_t* line;
    bool valid;
    std::uint64_t start = 0;
    const char16_t* extra = u"";
  } cases[] = {
      {u"1|PC01\\pat|KESTRAVA\\admin|WS01|on|a|b|100|200|3", true, 100, u""},
      {u"0|PC01\\pat|KESTRAVA\\admin|WS01|OFF|a|b|100|200|3|LAPTOP", true, 100, u"LAPTOP"},
      {u"1|PC01\\pat|KESTRAVA\\admin|WS01|OFF|a|b|100|200", false},
      {u"1|PC01\\pat||WS01|OFF|a|b|100|200|3", false},
      {u"1|PC01\\pat|KESTRAVA\\admin||OFF|a|b|100|200|3", false},
      {u"1|PC01\\pat|KESTRAVA\\admin|WS01|OFF|a|b|0|200|3", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    ORCEvent read;
    EXPECT_EQ(ParseRemoteControlRecord(c.line, read), c.valid) << Utf8(c.line);
    if (!c.valid) continue;
    EXPECT_EQ(read.GetstartTime(), c.start);
    EXPECT_EQ(read.GetXtPtIn().GetWString(), c.extra);
    EXPECT_EQ(read.GetSessionID(), 3);
  }
}

TEST_F(HistoriesTest, KeepsTheRemoteControlHistoryAndItsPendingFlags) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(AppendRemoteControlHistory(pc_, Report(i % 2 == 0, kJan7 + i), 5), 0u);
  CoreObjects::ODataObjectList events;
  ReadRemoteControlHistory(pc_, events);
  ASSERT_EQ(events.GetCount(), 5);
  EXPECT_EQ(ORCEvent(events.GetAt(1)).GetstartTime(), kJan7 + 7);

  bool pending = false;
  ASSERT_EQ(HasPendingNotification(pc_, u"pc01\\PAT", pending), 0u);
  EXPECT_TRUE(pending);
  ASSERT_EQ(HasPendingNotification(pc_, u"PC01\\helpdesk", pending), 0u);
  EXPECT_FALSE(pending);
  ASSERT_EQ(ClearPendingNotificationsOfUser(pc_, u"PC01\\PAT"), 0u);
  ASSERT_EQ(HasPendingNotification(pc_, u"", pending), 0u);
  EXPECT_FALSE(pending);
  ASSERT_EQ(AppendRemoteControlHistory(pc_, Report(true, kJan7 + 9, u"PC01\\helpdesk"), 5), 0u);
  ASSERT_EQ(HasPendingNotification(pc_, u"", pending), 0u);
  EXPECT_TRUE(pending);
  ASSERT_EQ(ClearPendingNotificationsOfSession(pc_, static_cast<DWORD>(-1)), 0u);
  ASSERT_EQ(HasPendingNotification(pc_, u"", pending), 0u);
  EXPECT_FALSE(pending);
}

TEST_F(HistoriesTest, AuditsRemoteControlReportsInTheEventLog) {
  ORCEvent started = Report(false, kJan7);
  started.SetXtPtIn(u"Help desk");
  EXPECT_EQ(AuditRemoteControlEvent(pc_, started, 25), 0u);
  EXPECT_TRUE(Lines(u"RMSAudit", u"RMSHistory").empty());
  EXPECT_EQ(AuditRemoteControlEvent(pc_, Report(true, kJan7), 25), 0u);
  EXPECT_EQ(Lines(u"RMSAudit", u"RMSHistory").size(), 1u);
  std::vector<kes::eventlog::EventRecord> records;
  ASSERT_EQ(kes::eventlog::EventLogReader(pc_).records(u"Application", records), 0u);
  ASSERT_GE(records.size(), 2u);
  const kes::eventlog::EventRecord& start = records[records.size() - 2];
  const kes::eventlog::EventRecord& end = records.back();
  EXPECT_EQ(start.eventId, 6502u);
  EXPECT_EQ(start.type, kes::eventlog::EVENTLOG_AUDIT_SUCCESS);
  EXPECT_EQ(start.category, 1);
  EXPECT_EQ(start.strings, (std::vector<std::u16string>{u"KESTRAVA\\admin from computer WS01", u"PC01\\pat", u"Help desk"}));
  EXPECT_EQ(end.eventId, 6505u);
  EXPECT_EQ(end.strings, std::vector<std::u16string>{u"KESTRAVA\\admin"});
}

TEST_F(HistoriesTest, ReadsDataFileSections) {
  const std::string file =
      "<KesLoginHistoryData>\r\nline one\r\nline two\r\n</KesLoginHistoryData>\r\n<TracingHostServers>\r\nSRV01\r\n"
      "DC\r\n</TracingHostServers>\r\n";
  struct Case {
    std::string text;
    const char* section;
    std::vector<std::string> lines;
  } cases[] = {
      {file, kLoginHistorySection, {"line one", "line two"}},
      {file, kTracingSection, {"SRV01", "DC"}},
      {file, "tracinghostservers", {"SRV01", "DC"}},
      {"<TracingHostServers>\nSRV01\n", kTracingSection, {}},
      {"<TracingHostServers>\nSRV01\n</TracingHostServers>", kTracingSection, {"SRV01"}},
      {"<TracingHostServers>\nSRV01", kTracingSection, {}},
      {"no sections here", kTracingSection, {}},
      {"", kTracingSection, {}},
      {"<TracingHostServers>\n" + std::string(600, 'x') + "\n</TracingHostServers>\n", kTracingSection,
       {std::string(511, 'x'), std::string(89, 'x')}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadDataFileSection(c.text, c.section), c.lines) << c.text;
}

TEST_F(HistoriesTest, MergesLoginEventsIntoTheUsersHistory) {
  CoreObjects::ODataObjectList list;
  MergeLoginEvent(Login(u"PC01", u"pat", kJan7), list, 25);
  MergeLoginEvent(Login(u"WS01", u"pat", kJan7 + 10), list, 25);
  MergeLoginEvent(Login(u"pc01", u"pat", kJan7, kJan7 + 100), list, 25);
  ASSERT_EQ(list.GetCount(), 2);
  EXPECT_EQ(OWinLoginEvent(list.GetAt(1)).GetTimeEnd(), kJan7 + 100);
  EXPECT_EQ(OWinLoginEvent(list.GetAt(2)).GetComputer().GetWString(), u"WS01");
  MergeLoginEvent(Login(u"WS02", u"pat", kJan7, kJan7 + 5), list, 25);
  EXPECT_EQ(list.GetCount(), 3);
  for (int i = 0; i < 30; ++i) MergeLoginEvent(Login(u"PC01", u"pat", kJan7 + 200 + i), list, 25);
  EXPECT_EQ(list.GetCount(), 24);
}

TEST_F(HistoriesTest, FindsTheUsersLocations) {
  // A local account without a roaming profile gets no data file.
  computer_KesNTUserData local(pc_, Login(u"PC01", u"pat", kJan7));
  RoamPat(u"");
  EXPECT_EQ(local.InitializeUserDataFilesInfo(), 0u);
  EXPECT_TRUE(local.LocalFile().empty());
  EXPECT_TRUE(local.RoamingFile().empty());
  CoreObjects::ODataObjectList none;
  EXPECT_EQ(local.GetLoginHistory(none), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A roaming folder with a ".V2" twin uses the twin.
  RoamPat(u"C:\\Roaming\\pat");
  std::filesystem::create_directories(kes::fs::fromWindowsPath(u"C:\\Roaming\\pat.V2", u"PC01").path);
  computer_KesNTUserData roaming(pc_, Login(u"PC01", u"pat", kJan7));
  EXPECT_EQ(roaming.InitializeUserDataFilesInfo(), 0u);
  EXPECT_EQ(roaming.RoamingFile(), u"C:\\Roaming\\pat.V2\\KesNTUser.dat");
  EXPECT_TRUE(roaming.LocalFile().ends_with(u"\\pat\\KesNTUser.dat")) << Utf8(roaming.LocalFile());

  // A domain user with a mandatory profile uses the central repository.
  const Machine srv = Open(u"SRV01");
  std::u16string sid;
  ASSERT_EQ(GetAccountSIDString(srv, u"KESTRAVA\\anna", sid), 0u);
  kes::registry::Registry registry;
  kes::registry::Key entry;
  ASSERT_EQ(srv.registry(registry), 0u);
  ASSERT_EQ(registry.createKey(kes::registry::Hive::LocalMachine,
                               u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid, KEY_ALL_ACCESS, entry),
            0u);
  ASSERT_EQ(entry.setString(u"ProfileImagePath", u"C:\\Documents and Settings\\anna"), 0u);
  ASSERT_EQ(entry.setString(u"CentralProfile", u"C:\\Profiles\\Mandatory"), 0u);
  const auto man = kes::fs::fromWindowsPath(u"C:\\Profiles\\Mandatory\\NTUser.man", u"SRV01").path;
  std::filesystem::create_directories(man.parent_path());
  std::ofstream(man) << "hive";
  OWinLoginEvent js = Login(u"SRV01", u"anna", kJan7);
  js.SetUserDomain(u"KESTRAVA");
  UserDataSettings settings;
  settings.centralRepository = u"C:\\KesRepo\\";
  computer_KesNTUserData central(srv, js, settings);
  EXPECT_EQ(central.InitializeUserDataFilesInfo(), 0u);
  EXPECT_EQ(central.RoamingFile(), u"C:\\KesRepo\\KESTRAVA_anna\\KesNTUser.dat");
  EXPECT_TRUE(std::filesystem::is_directory(kes::fs::fromWindowsPath(u"C:\\KesRepo\\KESTRAVA_anna", u"SRV01").path));
  EXPECT_EQ(central.LocalFile(), u"C:\\Documents and Settings\\anna\\KesNTUser.dat");
}

TEST_F(HistoriesTest, RetriesARoamingCopyThatIsInUse) {
  RoamPat();
  for (const auto& [faults, expected] : {std::pair<LONG, DWORD>{2, 0}, {4, ERROR_SHARING_VIOLATION}}) {
    computer_KesNTUserData data(pc_, Login(u"PC01", u"pat", kJan7));
    ASSERT_EQ(data.InitializeUserDataFilesInfo(), 0u);
    CoreObjects::ODataObjectList list;
    list.AddTail(Login(u"PC01", u"pat", kJan7 + faults));
    ASSERT_EQ(data.SetLoginHistory(list), 0u);
    ASSERT_EQ(pc_.faults().add({u"userdata", u"CopyFile", data.RoamingFile(), ERROR_SHARING_VIOLATION, faults, 0}), 0u);
    const ULONGLONG before = kes::machine::steadyNowMs();
    EXPECT_EQ(data.UpdateRoamingFromLocalData(), expected) << faults;
    // Each retry waited its 1.5 s on the machines' clock.
    EXPECT_EQ(kes::machine::steadyNowMs() - before, static_cast<ULONGLONG>(std::min<LONG>(faults, 3)) * 1500u);
    pc_.faults().clear();
  }
  // The first copy reached the roaming folder; the local copy is refreshed from it.
  computer_KesNTUserData data(pc_, Login(u"PC01", u"pat", kJan7));
  ASSERT_EQ(data.InitializeUserDataFilesInfo(), 0u);
  std::filesystem::remove(kes::fs::fromWindowsPath(data.LocalFile(), u"PC01").path);
  EXPECT_EQ(data.UpdateLocalFromRoamingData(), 0u);
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(data.GetLoginHistory(list), 0u);
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(OWinLoginEvent(list.GetAt(1)).GetTimeStart(), kJan7 + 2);
}

TEST_F(HistoriesTest, AFileThatDoesNotReadIsNotRewrittenWithoutItsOtherSection) {
  RoamPat();
  computer_KesNTUserData data(pc_, Login(u"PC01", u"pat", kJan7));
  ASSERT_EQ(data.InitializeUserDataFilesInfo(), 0u);
  CoreObjects::ODataObjectList kept;
  kept.AddTail(Login(u"PC01", u"pat", kJan7));
  ASSERT_EQ(data.SetLoginHistory(kept), 0u);
  ASSERT_EQ(data.SetTracingData({u"SRV01"}), 0u);
  CoreObjects::ODataObjectList other;
  other.AddTail(Login(u"WS01", u"pat", kJan7 + 60));
  const std::pair<const char*, std::function<DWORD()>> writes[] = {
      {"servers", [&] { return data.SetTracingData({u"DC"}); }},
      {"history", [&] { return data.SetLoginHistory(other); }},
  };
  for (const auto& [what, write] : writes) {
    // Another program holds the file while it is read.
    ASSERT_EQ(pc_.faults().add({u"userdata", u"ReadFile", data.LocalFile(), ERROR_SHARING_VIOLATION, 1, 0}), 0u);
    EXPECT_NE(write(), 0u) << what;
    pc_.faults().clear();
    CoreObjects::ODataObjectList history;
    ASSERT_EQ(data.GetLoginHistory(history), 0u);
    ASSERT_EQ(history.GetCount(), 1) << what;
    EXPECT_EQ(OWinLoginEvent(history.GetAt(1)).GetComputer().GetWString(), u"PC01") << what;
    std::vector<std::u16string> servers;
    ASSERT_EQ(data.GetLoginTracingData(servers), 0u);
    EXPECT_EQ(servers, std::vector<std::u16string>{u"SRV01"}) << what;
  }
}

TEST_F(HistoriesTest, TracingDataIsWrittenOnlyAsTheUser) {
  RoamPat();
  computer_KesNTUserData data(pc_, Login(u"PC01", u"pat", kJan7));
  ASSERT_EQ(data.InitializeUserDataFilesInfo(), 0u);
  ASSERT_EQ(data.SetTracingData({u"OLD"}), 0u);
  // A login kept without its user's token: the agent does not write the user's file as itself.
  auto handle = std::make_shared<USER_DATA_FILES_INFO>();
  handle->localFile = data.LocalFile();
  handle->roamingFile = data.RoamingFile();
  EXPECT_NE(computer_KesNTUserData(pc_, Login(u"PC01", u"pat", kJan7)).UpdateTracingData(handle), 0u);
  std::vector<std::u16string> servers;
  ASSERT_EQ(data.GetLoginTracingData(servers), 0u);
  EXPECT_EQ(servers, std::vector<std::u16string>{u"OLD"});
}

TEST_F(HistoriesTest, FindsTheServersOfTheUsersMapsAndConnections) {
  RoamPat();
  computer_KesNTUserData data(pc_, Login(u"PC01", u"pat", kJan7));
  ASSERT_EQ(data.InitializeUserDataFilesInfo(), 0u);
  std::vector<std::u16string> servers;
  ASSERT_EQ(data.GetUserNetworkServers(servers), 0u);
  EXPECT_EQ(servers, (std::vector<std::u16string>{u"SRV01", u"SRV01"}));
  ASSERT_EQ(data.SetTracingData(servers), 0u);
  std::vector<std::u16string> stored;
  ASSERT_EQ(data.GetLoginTracingData(stored), 0u);
  EXPECT_EQ(stored, servers);
}

}  // namespace
