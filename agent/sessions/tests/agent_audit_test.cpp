// The audit thread inside a real agentwright on a copy of the fixture network, its interval 200 ms and
// its settings from the computer's group policy: the logged-on user in the history of 61; a remote-control
// report from an administrator audited with its mail at the loopback sink, its line in the central log
// on SRV01's share, event 6505 and 62's list; the same report from a plain user refused; past-session
// notifications reaching the helper of helpdesk's session; a planned shutdown run by the pass; and the
// thread ending with the agent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent/central/settings.h"
#include "agent/host/testing/central_server.h"
#include "agent/host/testing/harness_test.h"
#include "agent/sessions/tests/audit_reports.h"
#include "collectors/loginhistory.h"
#include "collectors/scheduledevents.h"
#include "platform/accounts/token.h"
#include "platform/eventlog/eventlog.h"
#include "platform/fs/winpath.h"
#include "platform/machine/clock.h"
#include "platform/registry/registry.h"
#include "platform/sessions/sessions.h"
#include "platform/tests/smtp_sink.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::machine::Machine;
using Services::KCoS::Operator::ORCEvent;
using Services::KCoS::Operator::OWinLoginEvent;

namespace {

constexpr DWORD kDeniedHr = 0x80070005u;
constexpr DWORD kBadItemsHr = 0x80070057u;

ORCEvent AuditEnded(std::uint64_t start) {
  return kes::testing::MakeReport({.consoleUser = u"PC01\\helpdesk",
                                   .qualifier = u"via gateway",
                                   .start = start,
                                   .stealth = true,
                                   .session = 2});
}

class AgentAuditTest : public AgentHarnessTest {
 protected:
  void SetUp() override {
    AgentHarnessTest::SetUp();
    pc_ = Open(u"PC01");
    std::filesystem::create_directories(kes::fs::fromWindowsPath(u"C:\\Shares\\Public", u"SRV01").path);
  }
  void Policy(std::u16string_view name, DWORD value) {
    ASSERT_EQ(PolicyKey().setDword(name, value), 0u);
  }
  void Policy(std::u16string_view name, std::u16string_view text) {
    ASSERT_EQ(PolicyKey().setString(name, text), 0u);
  }
  kes::registry::Key PolicyKey() {
    kes::registry::Registry registry;
    kes::registry::Key key;
    EXPECT_EQ(pc_.registry(registry), 0u);
    EXPECT_EQ(registry.createKey(kes::registry::Hive::LocalMachine,
                                 kes::text::formatW(u"%s\\KRMS", kes::agent::central::kPolicyRoot), KEY_ALL_ACCESS, key),
              0u);
    return key;
  }
  DWORD Start() {
    AgentHarness::Options options;
    options.environment["KESTRAVA_AUDIT_INTERVAL_MS"] = "200";
    return harness_->Start(u"PC01", options);
  }
  KesCSFrame Call(AgentClient& client, KesCSFrame request) {
    KesCSFrame answer;
    EXPECT_EQ(client.Call(request, answer), 0u) << request.ID;
    return answer;
  }
  CoreObjects::ODataObjectList Events(AgentClient& client, int id) {
    KesCSFrame request;
    request.ID = id;
    const KesCSFrame answer = Call(client, request);
    EXPECT_EQ(answer.resultCode, 0u);
    CoreObjects::ODataObjectList events;
    EXPECT_GE(answer.FindData(u"events"), 0);
    EXPECT_TRUE(answer.GetDataObjectListByName(u"events", events));
    return events;
  }
  // Asks again until `done` holds (at most 60 s).
  template <class Done>
  bool Eventually(Done done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::size_t Journalled(std::string_view op) {
    std::size_t n = 0;
    for (const auto& entry : Since(pc_, 0, u"kessrvui")) n += kes::text::toUtf8(entry.op) == op;
    return n;
  }
  Machine pc_;
};

TEST_F(AgentAuditTest, AuditsSessionsAndReportsInTheRunningAgent) {
  kes::testing::SmtpSink sink;
  Policy(u"NotifyPastSession_Email", 1);
  Policy(u"smtp_Server", u"127.0.0.1");
  Policy(u"smtp_Port", static_cast<DWORD>(sink.port()));
  Policy(u"smtp_Recs", u"it@kestrava.test");
  Policy(u"NotifyPastSession_CLog", 1);
  Policy(u"NotifyPastSession_CLogPath", u"\\\\SRV01\\Public\\rc.log");
  Policy(u"NotifyPastSession_CLogLineFormat", u"[*MACID*] from [*R_USER*] on [*R_MACID*]");
  // A shutdown planned for a time that has passed runs on the first pass.
  KESTIMESTAMP due;
  due.SetTime(static_cast<std::int64_t>((kes::machine::fileTimeNow() - 116444736000000000ULL) / 10000000ULL) - 60);
  ASSERT_EQ(kes::collectors::ScheduleShutdown(pc_, due, 1, u"planned", false, true, false), 0u);
  ASSERT_EQ(Start(), 0u);

  AgentClient admin, plain;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  ASSERT_EQ(harness_->Connect(plain, u"PC01", Account::PlainUser), 0);
  // 61: pat's login, newest first.
  ASSERT_TRUE(Eventually([&] { return Events(admin, 61).GetCount() >= 1; }));
  EXPECT_EQ(OWinLoginEvent(Events(plain, 61).GetAt(1)).GetUserName().GetWString(), u"pat");
  // The line went in as the agent, journalled.
  const auto journal = Since(pc_, 0, u"audit");
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0].op, u"AddMachineLoginEvent");
  EXPECT_NE(journal[0].args.find(u"PC01|pat|PC01|"), std::u16string::npos) << kes::text::toUtf8(journal[0].args);
  EXPECT_EQ(journal[0].actor, u"S-1-5-18");  // SYSTEM
  KESTIMESTAMP time;
  kes::collectors::SRV_EVENT_ACTION action;
  EXPECT_TRUE(Eventually([&] { return !kes::collectors::GetScheduledShutdown(pc_, time, action); }));

  // 139 from a plain user is refused and nothing becomes pending; an undecodable one is refused.
  KesCSFrame report;
  report.ID = 139;
  report.AddDataObject(AuditEnded(1357550000), u"evt");
  EXPECT_EQ(Call(plain, report).resultCode, kDeniedHr);
  KesCSFrame broken;
  broken.ID = 139;
  broken.AddDataString(u"no object here", u"evt");
  EXPECT_EQ(Call(admin, broken).resultCode, kBadItemsHr);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Events(admin, 62).GetCount(), 0);

  // From the administrator: audited on the next pass.
  EXPECT_EQ(Call(admin, report).resultCode, 0u);
  ASSERT_TRUE(Eventually([&] { return Events(plain, 62).GetCount() == 1; }));
  const ORCEvent listed(Events(plain, 62).GetAt(1));
  EXPECT_EQ(listed.GetXtPtIn().GetWString(), u"via gateway");
  EXPECT_TRUE(listed.GetIsNfyPnd());
  ASSERT_TRUE(sink.WaitFor(1));
  const std::string mail = sink.Conversations()[0];
  EXPECT_NE(mail.find("RCPT TO:<it@kestrava.test>"), std::string::npos);
  EXPECT_NE(mail.find("Subject: Kestrava Remote Control Alert - Target: PC01 - from: KESTRAVA\\admin on WS01 - via "
                      "gateway - Date: "),
            std::string::npos);
  EXPECT_NE(mail.find("Note: 'NO Visual Notification' was turned on"), std::string::npos);
  std::ifstream in(kes::fs::fromWindowsPath(u"C:\\Shares\\Public\\rc.log", u"SRV01").path, std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str(), "PC01 from KESTRAVA\\admin on WS01 - via gateway\r\n");
  std::vector<kes::eventlog::EventRecord> records;
  ASSERT_EQ(kes::eventlog::EventLogReader(pc_).records(u"Application", records), 0u);
  std::size_t ended = 0;
  for (const auto& r : records) ended += r.eventId == 6505 && r.strings == std::vector<std::u16string>{u"KESTRAVA\\admin"};
  EXPECT_EQ(ended, 1u);

  // A client's text with line breaks opens no header of its own and adds one log line only.
  ORCEvent hostile = AuditEnded(1357560000);
  hostile.SetadminUser(u"x\r\nBcc: evil@x");
  KesCSFrame injected;
  injected.ID = 139;
  injected.AddDataObject(hostile, u"evt");
  EXPECT_EQ(Call(admin, injected).resultCode, 0u);
  ASSERT_TRUE(sink.WaitFor(2));
  const std::string second = sink.Conversations()[1];
  const std::size_t data = second.find("DATA\r\n");
  const std::string headers = second.substr(data, second.find("\r\n\r\n", data) - data);
  EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
  EXPECT_EQ(second.find("RCPT TO:<evil@x>"), std::string::npos);
  EXPECT_NE(second.find("Subject: Kestrava Remote Control Alert - Target: PC01 - from: x  Bcc: evil@x on WS01"),
            std::string::npos);
  ASSERT_TRUE(Eventually([&] { return Events(plain, 62).GetCount() == 2; }));
  std::ifstream again(kes::fs::fromWindowsPath(u"C:\\Shares\\Public\\rc.log", u"SRV01").path, std::ios::binary);
  std::stringstream both;
  both << again.rdbuf();
  EXPECT_EQ(both.str(), "PC01 from KESTRAVA\\admin on WS01 - via gateway\r\nPC01 from x  Bcc: evil@x on WS01 - via gateway\r\n");

  // The thread ends with the agent.
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentAuditTest, SendsLoginsAndSessionsToTheCentralServer) {
  kes::testing::SmtpSink sink;
  CentralServerProcess server(root_, "central");
  // Secured settings with audit events on (flags 3), the mask 3, the notices and the mail.
  const std::string text = "5|3|1800|7|200=3|23=1|24=1|27=127.0.0.1|28=" + std::to_string(sink.port()) +
                           "|25=it@kestrava.test|31=0|0";
  ASSERT_EQ(server.Start(text), 0u);
  ASSERT_EQ(PublishCentralServers(root_, {{kDomainCentralServers, server.Port()}}), 0u);
  ASSERT_EQ(SetPrimaryDnsSuffix(u"PC01", u"kestrava.test"), 0u);
  ASSERT_EQ(Start(), 0u);
  // pat's login: kind 2, code 8, the user-and-central line.
  ASSERT_TRUE(server.WaitForLog("audit 2 8 PC01|", 60000));
  std::string login;
  for (const std::string& line : server.Log())
    if (line.starts_with("audit 2 8 ")) login = line;
  EXPECT_NE(login.find("|pat|PC01|"), std::string::npos) << login;

  AgentClient admin;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  KesCSFrame report;
  report.ID = 139;
  report.AddDataObject(AuditEnded(1357550000), u"evt");
  EXPECT_EQ(Call(admin, report).resultCode, 0u);
  const std::string expected = "audit 1 8 " + kes::text::toUtf8(kes::collectors::FormatRemoteControlRecord(AuditEnded(1357550000)));
  ASSERT_TRUE(server.WaitForLog(expected, 60000));
  ASSERT_TRUE(sink.WaitFor(1));

  // The server gone: the next session is still audited, and the failed send is an error event.
  server.Stop();
  KesCSFrame next;
  next.ID = 139;
  next.AddDataObject(AuditEnded(1357560000), u"evt");
  EXPECT_EQ(Call(admin, next).resultCode, 0u);
  ASSERT_TRUE(Eventually([&] { return Events(admin, 62).GetCount() == 2; }));
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_TRUE(Eventually([&] {
    std::vector<kes::eventlog::EventRecord> records;
    kes::eventlog::EventLogReader(pc_).records(u"Application", records);
    for (const auto& r : records)
      for (const auto& text : r.strings)
        if (text.find(u"Failed to send an Audit Event Registration") != std::u16string::npos) return true;
    return false;
  }));
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentAuditTest, AuditsReportsOfEightClientsAndIgnoresUnauthenticatedPeers) {
  ASSERT_EQ(Start(), 0u);
  // A peer that never authenticates sends bytes and leaves: nothing becomes pending.
  const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(harness_->Port(u"PC01"));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string junk(4096, '\x8b');
  ::send(peer, junk.data(), junk.size(), MSG_NOSIGNAL);
  ::close(peer);

  constexpr int kClients = 8, kReports = 10;
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      AgentClient client;
      if (harness_->Connect(client, u"PC01", Account::Administrator) != 0) {
        ++refused;
        return;
      }
      for (int i = 0; i < kReports; ++i) {
        const std::u16string tag = kes::text::formatW(u"%d-%d", c, i);
        KesCSFrame report, answer;
        report.ID = 139;
        report.AddDataObject(kes::testing::MakeReport({.admin = u"admin" + tag, .adminComputer = u"mac" + tag,
                                                       .start = 1357500000u + static_cast<unsigned>(c * 100 + i)}),
                             u"evt");
        if (client.Call(report, answer) != 0 || answer.resultCode != 0) ++refused;
      }
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(refused.load(), 0);
  AgentClient admin;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  // Each pass audits the report pending then: every audited one whole, and none twice.
  ASSERT_TRUE(Eventually([&] { return Events(admin, 62).GetCount() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const CoreObjects::ODataObjectList events = Events(admin, 62);
  std::set<std::u16string> seen;
  for (int e = 1; e <= events.GetCount(); ++e) {
    const ORCEvent event(events.GetAt(e));
    const std::u16string name = event.GetadminUser().GetWString(), mac = event.GetadminMac().GetWString();
    ASSERT_TRUE(name.starts_with(u"admin") && mac.starts_with(u"mac"));
    EXPECT_EQ(name.substr(5), mac.substr(3));
    EXPECT_TRUE(seen.insert(name).second) << kes::text::toUtf8(name);
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentAuditTest, NotifiesTheHelperOfAUserWithAPastSession) {
  Policy(u"NotifyPastSession", 1);
  kes::accounts::TokenPtr token;
  ASSERT_EQ(kes::accounts::logonUser(pc_, u"helpdesk", u".", u"Help#2012", 2, token, kes::accounts::LogonOrigin::Local),
            0u);
  kes::sessions::LogonRequest request;
  request.token = token;
  request.station = u"RDP-Tcp";
  request.clientName = u"WS02";
  DWORD session = 0;
  ASSERT_EQ(kes::sessions::Sessions(pc_).logon(request, session), 0u);
  ASSERT_EQ(Start(), 0u);
  AgentClient admin;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  // The first pass records helpdesk's login (which clears their flags); a session ended since is pending.
  ASSERT_TRUE(Eventually([&] { return Events(admin, 61).GetCount() >= 2; }));
  ORCEvent past = AuditEnded(1357550000);
  past.SetSessionID(static_cast<std::int32_t>(session));
  ASSERT_EQ(kes::collectors::AppendRemoteControlHistory(pc_, past, 25), 0u);
  ASSERT_TRUE(Eventually([&] {
    // The login pass may still have been clearing helpdesk's flags when the line went in: it goes in again.
    bool pending = true;
    if (kes::collectors::HasPendingNotification(pc_, u"PC01\\helpdesk", pending) == 0 && !pending &&
        Journalled("PastSessionNotification") == 0)
      kes::collectors::AppendRemoteControlHistory(pc_, past, 25);
    return Journalled("PastSessionNotification") >= 2;
  }));
  for (const auto& entry : Since(pc_, 0, u"kessrvui")) {
    if (kes::text::toUtf8(entry.op) != "PastSessionNotification") continue;
    EXPECT_NE(entry.args.find(kes::text::formatW(u"\"session\":\"%u\"", session)), std::u16string::npos)
        << kes::text::toUtf8(entry.args);
  }
  // Switched off: the flags go and the notifications stop.
  Policy(u"NotifyPastSession", 0);
  bool pending = true;
  ASSERT_TRUE(Eventually([&] {
    return kes::collectors::HasPendingNotification(pc_, u"", pending) == 0 && !pending;
  }));
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

}  // namespace
