// Remote-control requests. Through real agentwright processes: who may take control of a session (98) as
// SRV01 (KESTRAVA\anna in an RDP session, DC01 the controller) and as PC01 (pat at the console), each
// refusal logged as event 6501 and answered with raw 5 before the connection ends; an allowed request
// ends the session's screen saver, starts kestarms in the session and hands it the connection, so the
// next frames come back from kestarms's pid; 156 ends it. The restart (150) gives the server the client's
// words as a list with its switch. In this process, with the real proxy: a server that never comes up is
// retried until the limit, and a gone session gives way to the active one.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>

#include "agent/helpers/proxy.h"
#include "agent/host/testing/harness_test.h"
#include "agent/host/testing/proxy_fixture.h"
#include "agent/sessions/authorize.h"
#include "agent/sessions/remotecontrolrequests.h"
#include "outside/kestarms/rmsserver.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/eventlog/eventlog.h"
#include "platform/processes/processes.h"
#include "platform/registry/registry.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/process.h"
#include "platform/tests/sanitized.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::machine::Machine;

namespace {

constexpr DWORD kRefused = 5;
constexpr char16_t kRequestor[] = u"console-7";

std::u16string U(const std::string& s) { return kes::text::toUtf16(s); }

// Waits (generously) until the condition holds.
template <class Condition>
bool Eventually(Condition condition, int limitMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool Alive(const Machine& m, DWORD pid) {
  bool alive = false;
  return kes::processes::Processes(m).alive(pid, alive) == 0 && alive;
}

std::vector<kes::machine::JournalEntry> StartsOfKestarms(const Machine& m, std::int64_t since) {
  std::vector<kes::machine::JournalEntry> all, starts;
  EXPECT_EQ(m.journal().entries(since, all), 0u);
  for (auto& e : all)
    if (e.facility == u"kestarms" && e.op == u"Start") starts.push_back(e);
  return starts;
}

class RemoteControlTest : public AgentHarnessTest {
 protected:
  // Setting 38 as the computer's local value.
  void SetAuthorizeLocalAdmins(const Machine& m, DWORD value) {
    kes::registry::Registry registry;
    kes::registry::Key key;
    ASSERT_EQ(m.registry(registry), 0u);
    ASSERT_EQ(registry.createKey(kes::registry::Hive::Users, u"S-1-5-18\\Software\\Halbrook Systems\\Kestrava v8\\KRMS",
                                 KEY_ALL_ACCESS, key),
              0u);
    ASSERT_EQ(key.setDword(u"AuthorizeLocalAdmins", value), 0u);
  }
  DWORD LogonRemote(const Machine& m, std::u16string_view user, std::u16string_view domain,
                    std::u16string_view password) {
    kes::accounts::TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(m, user, domain, password, LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    kes::sessions::LogonRequest request;
    request.token = token;
    request.station = u"RDP-Tcp#3";
    DWORD id = 0;
    EXPECT_EQ(kes::sessions::Sessions(m).logon(request, id), 0u);
    return id;
  }
  kes::eventlog::EventRecord LastEvent(const Machine& m) {
    std::vector<kes::eventlog::EventRecord> records;
    EXPECT_EQ(kes::eventlog::EventLogReader(m).records(u"Application", records), 0u);
    return records.empty() ? kes::eventlog::EventRecord{} : records.back();
  }
  std::size_t EventCount(const Machine& m) {
    std::vector<kes::eventlog::EventRecord> records;
    EXPECT_EQ(kes::eventlog::EventLogReader(m).records(u"Application", records), 0u);
    return records.size();
  }
  static KesCSFrame Request98(std::int32_t session, std::uint32_t skip) {
    KesCSFrame frame;
    frame.ID = 98;
    frame.session = session;
    frame.AddDataString(std::u16string_view(kRequestor));
    frame.AddDataUInt(skip);
    return frame;
  }

  // One 98 on a fresh connection as `logon`. Allowed: the answer carries kestarms's pid and the session,
  // and the next frame on the connection comes back from that pid (returned). Refused: raw 5, no items,
  // event 6501 with the requestor and `text`, and the connection is gone.
  // `dress` adds what the client sends beside the request's own items.
  DWORD Expect98(const std::u16string& computer, const AgentLogon& logon, std::int32_t session, std::uint32_t skip,
                 bool allowed, const std::u16string& text = {}, AgentCipher cipher = AgentCipher::kNone,
                 const std::function<void(KesCSFrame&)>& dress = {}) {
    SCOPED_TRACE(kes::text::toUtf8(logon.user) + " session " + std::to_string(session));
    const Machine m = Open(computer);
    AgentClient client;
    EXPECT_EQ(client.Connect(u"127.0.0.1", harness_->Port(computer), cipher, logon), 0);
    const std::size_t events = EventCount(m);
    KesCSFrame request = Request98(session, skip), answer;
    if (dress) dress(request);
    EXPECT_EQ(client.Call(request, answer), 0u);
    EXPECT_EQ(answer.frameType, 1);
    KesCSFrame echo, echoed;
    echo.ID = 45;
    echo.AddDataString(u"after the hand-over");
    if (!allowed) {
      EXPECT_EQ(answer.resultCode, kRefused);
      EXPECT_TRUE(answer.Items().empty());
      EXPECT_EQ(EventCount(m), events + 1);
      const auto event = LastEvent(m);
      EXPECT_EQ(event.eventId, kes::agent::sessions::kRemoteControlRefusedEvent);
      EXPECT_EQ(event.source, u"Kestrava");
      EXPECT_EQ(event.strings, (std::vector<std::u16string>{kRequestor, text}));
      EXPECT_NE(client.Call(echo, echoed), 0u);
      return 0;
    }
    EXPECT_EQ(answer.resultCode, 0u);
    const DWORD pid = static_cast<DWORD>(answer.GetDataIntByName(kes::kestarms::kPidItem));
    EXPECT_NE(pid, 0u);
    EXPECT_NE(static_cast<pid_t>(pid), harness_->Pid(computer));
    EXPECT_EQ(EventCount(m), events);
    kes::processes::ProcessRecord row;
    EXPECT_EQ(kes::processes::Processes(m).query(pid, row), 0u);
    EXPECT_NE(row.name.find(u"kestarms"), std::u16string::npos) << kes::text::toUtf8(row.name);
    // The session it serves, which is the one asked for unless that one had none.
    EXPECT_EQ(static_cast<DWORD>(answer.GetDataInt(answer.Items().size() - 1)), row.sessionId);
    if (session > 0) {
      EXPECT_EQ(row.sessionId, static_cast<DWORD>(session));
    }
    EXPECT_EQ(client.Call(echo, echoed), 0u);
    EXPECT_EQ(static_cast<DWORD>(echoed.GetDataIntByName(kes::kestarms::kPidItem)), pid);
    EXPECT_EQ(echoed.GetDataString(0), u"after the hand-over");
    return pid;
  }
};

TEST_F(RemoteControlTest, WhoMayTakeControlOnADomainMember) {
  const Machine srv = Open(u"SRV01");
  const DWORD annas = LogonRemote(srv, u"anna", u"KESTRAVA", u"Anna#2011");
  ASSERT_EQ(harness_->Start(u"SRV01"), 0u);
  const std::u16string srv01 = u"SRV01";
  const AgentLogon anna = LogonFor(srv01, Account::DomainUser), admin = LogonFor(srv01, Account::Administrator),
                   backup = LogonFor(srv01, Account::PlainUser);
  const auto own = static_cast<std::int32_t>(annas);
  const std::u16string notAuthorized = u" has not been explicitly authorized to remote control the local computer.";
  const std::u16string notAdmin =
      u" is not a local administrator and has not been explicitly authorized to remote control the local computer.";

  // A domain user's own session. anna administers SRV01, so setting 38 (on by default) would let her
  // in anywhere; off, the console is not hers.
  Expect98(srv01, anna, own, 0, true);
  SetAuthorizeLocalAdmins(srv, 0);
  Expect98(srv01, anna, 0, 0, false, u"KESTRAVA\\anna" + notAuthorized);
  // Setting 38 off and on for the local administrator; the skip flag is an administrator's, the plain
  // user's counts for nothing.
  Expect98(srv01, admin, own, 0, false, u"SRV01\\Administrator" + notAuthorized);
  Expect98(srv01, admin, own, 1, true);
  SetAuthorizeLocalAdmins(srv, 1);
  Expect98(srv01, admin, own, 0, true);
  Expect98(srv01, backup, own, 1, false, u"SRV01\\svc_backup" + notAdmin);
  SetAuthorizeLocalAdmins(srv, 0);
  // The group on DC01 only, with anna in it.
  Machine dc = Open(u"DC01");
  kes::accounts::LocalAccounts dcAccounts(dc);
  ASSERT_EQ(dcAccounts.addGroup(kes::agent::sessions::kRemoteControlGroup, u""), 0u);
  kes::accounts::TokenPtr annaToken;
  ASSERT_EQ(kes::accounts::logonUser(srv, u"anna", u"KESTRAVA", u"Anna#2011", 2, annaToken,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  ASSERT_EQ(dcAccounts.addMembers(kes::agent::sessions::kRemoteControlGroup, {annaToken->user()}), 0u);
  Expect98(srv01, anna, 0, 0, true);
  // The local group: its member in, a non-member out (the controller is not asked).
  kes::accounts::LocalAccounts local(srv);
  ASSERT_EQ(local.addGroup(kes::agent::sessions::kRemoteControlGroup, u""), 0u);
  kes::accounts::TokenPtr backupToken;
  ASSERT_EQ(kes::accounts::logonUser(srv, u"svc_backup", u".", u"Backup#2011", 2, backupToken,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  ASSERT_EQ(local.addMembers(kes::agent::sessions::kRemoteControlGroup, {backupToken->user()}), 0u);
  Expect98(srv01, backup, own, 0, true);
  Expect98(srv01, anna, 0, 0, false, u"KESTRAVA\\anna" + notAuthorized);
  EXPECT_EQ(harness_->Stop(u"SRV01"), 0u);
}

TEST_F(RemoteControlTest, TheConnectionGoesToTheServerInTheSession) {
  const Machine pc = Open(u"PC01");
  // A screen saver runs in pat's console session.
  kes::processes::StartRequest saver;
  saver.imagePath = u"C:\\Windows\\System32\\ssText3d.scr";
  saver.commandLine = u"ssText3d.scr /s";
  saver.sessionId = 1;
  DWORD saverPid = 0;
  ASSERT_EQ(kes::processes::Processes(pc).start(saver, saverPid), 0u);
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const std::u16string pc01 = u"PC01";

  // pat is a local user: her own session does not make her its controller. Without the group here the
  // workgroup computer has no controller to ask; with it her skip flag counts for nothing.
  const AgentLogon pat = LogonFor(pc01, Account::PlainUser), admin = LogonFor(pc01, Account::Administrator);
  Expect98(pc01, pat, 1, 0, false,
           u"A problem was encountered while processing authorization.\nFailed to query the local machine's domain "
           u"and local logon server. Error #2453: Could not find domain controller for this domain");
  kes::accounts::LocalAccounts accounts(pc);
  ASSERT_EQ(accounts.addGroup(kes::agent::sessions::kRemoteControlGroup, u""), 0u);
  Expect98(pc01, pat, 1, 1, false,
           u"PC01\\pat is not a local administrator and has not been explicitly authorized to remote control the "
           u"local computer.");
  EXPECT_TRUE(Alive(pc, saverPid));

  // The administrator (setting 38 is on by default), twice at once: the screen saver ends, one kestarms
  // starts and serves both connections.
  const std::int64_t since = LastSeq(pc);
  DWORD other = 0;
  std::thread beside([&] { other = Expect98(pc01, admin, 1, 0, true); });
  const DWORD first = Expect98(pc01, admin, -1, 0, true);
  beside.join();
  EXPECT_EQ(other, first);
  EXPECT_FALSE(Alive(pc, saverPid));
  const auto starts = StartsOfKestarms(pc, since);
  ASSERT_EQ(starts.size(), 1u);
  const std::string port = std::to_string(harness_->Port(pc01));
  EXPECT_EQ(starts[0].args, U("{\"1\":\"-ComChannel:251\",\"2\":\"-Port:" + port + "\"}"));
  // A second request finds the same server; the connection keeps its cipher when it changes hands.
  for (AgentCipher cipher : {AgentCipher::kNone, AgentCipher::kBuiltin, AgentCipher::kRc4, AgentCipher::kAes})
    EXPECT_EQ(Expect98(pc01, admin, 1, 0, true, {}, cipher), first);

  // Garbage on a handed connection is answered with 87 and the connection goes on; the client's close
  // frame ends the server, and the next request starts another.
  {
    AgentClient client;
    ASSERT_EQ(harness_->Connect(client, pc01, Account::Administrator), 0);
    KesCSFrame request = Request98(1, 0), answer;
    ASSERT_EQ(client.Call(request, answer), 0u);
    const std::uint8_t garbage[] = {0x41, 0x00, 0x42};
    ASSERT_EQ(client.Socket()->SendMsg(garbage, sizeof garbage, 0), 0u);
    KesCSFrame refused;
    ASSERT_EQ(client.ReadFrame(refused), 0u);
    EXPECT_EQ(refused.resultCode, 87u);
    EXPECT_EQ(refused.frameType, 1);
    KesCSFrame close, closed;
    close.ID = 156;
    ASSERT_EQ(client.Call(close, closed), 0u);
    EXPECT_EQ(static_cast<DWORD>(closed.GetDataIntByName(kes::kestarms::kPidItem)), first);
  }
  EXPECT_TRUE(Eventually([&] { return !Alive(pc, first); }));
  const DWORD second = Expect98(pc01, admin, 1, 0, true);
  EXPECT_NE(second, first);
  // The agent's stop closes the server's channel, which ends it.
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
  EXPECT_TRUE(Eventually([&] { return !Alive(pc, second); }));
}

// The server lets go of each connection its client ended: one that serves many in its life keeps no
// thread, nor its stack, of those that are gone.
TEST_F(RemoteControlTest, EndedConnectionsLeaveNoThreadBehindInTheServer) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const auto serveOne = [&] {
    AgentClient client;
    EXPECT_EQ(harness_->Connect(client, u"PC01", Account::Administrator), 0);
    KesCSFrame request = Request98(1, 0), answer;
    EXPECT_EQ(client.Call(request, answer), 0u);
    EXPECT_EQ(answer.resultCode, 0u);
    KesCSFrame echo, echoed;
    echo.ID = 45;
    EXPECT_EQ(client.Call(echo, echoed), 0u);
    return static_cast<DWORD>(answer.GetDataIntByName(kes::kestarms::kPidItem));
  };
  const auto mappings = [](DWORD pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
  };
  const DWORD pid = serveOne();
  ASSERT_NE(pid, 0u);
  for (int i = 0; i < 8; ++i) serveOne();
  const std::size_t before = mappings(pid);
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(serveOne(), pid);
  // A thread kept after its connection holds its stack and guard: two mappings each. A sanitizer's runtime
  // maps memory of its own for every thread made, joined or not, so there the count says nothing.
  if (!kes::testing::kSanitized) { EXPECT_LT(mappings(pid), before + 20); }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

// A domain user is allowed their own session alone: when it cannot show programs (disconnected), the
// request is not handed to the active session, another user's, in its place. The refusal of that one is
// logged; the answer is the own session's code, and no server starts.
TEST_F(RemoteControlTest, AnOwnSessionOutOfReachGivesTheClientNoOtherSession) {
  std::ofstream(root_ / "hosts" / "SRV01" / "seed" / "sessions.json", std::ios::trunc) << R"({
  "session": [
    {"id": 2, "station": "RDP-Tcp#0", "state": 0, "user": "JSmith", "domain": "KESTRAVA",
     "logonTime": "2013-01-07T08:05:00Z"},
    {"id": 3, "station": "RDP-Tcp#1", "state": 4, "user": "anna", "domain": "KESTRAVA",
     "logonTime": "2013-01-06T16:20:00Z"}
  ],
  "terminal": [
    {"console": 1, "installMode": false}
  ]
})";
  const Machine srv = Open(u"SRV01");
  // anna administers SRV01: without setting 38 that makes her no controller of other sessions.
  SetAuthorizeLocalAdmins(srv, 0);
  ASSERT_EQ(harness_->Start(u"SRV01"), 0u);
  const std::int64_t since = LastSeq(srv);
  const std::size_t events = EventCount(srv);
  AgentClient client;
  ASSERT_EQ(client.Connect(u"127.0.0.1", harness_->Port(u"SRV01"), AgentCipher::kNone,
                           LogonFor(u"SRV01", Account::DomainUser)),
            0);
  KesCSFrame request = Request98(3, 0), answer;
  ASSERT_EQ(client.Call(request, answer), 0u);
  EXPECT_EQ(answer.resultCode, 0x80070555u);
  EXPECT_TRUE(answer.Items().empty());
  EXPECT_TRUE(StartsOfKestarms(srv, since).empty());
  EXPECT_EQ(EventCount(srv), events + 1);
  const auto event = LastEvent(srv);
  EXPECT_EQ(event.eventId, kes::agent::sessions::kRemoteControlRefusedEvent);
  EXPECT_EQ(event.strings,
            (std::vector<std::u16string>{kRequestor, u"KESTRAVA\\anna has not been explicitly authorized to remote "
                                                     u"control the local computer."}));
  EXPECT_EQ(harness_->Stop(u"SRV01"), 0u);
}

// The hand-over items are the agent's alone: ones the client sends beside its request never reach the
// server, which takes the connection by the record the agent gave it, on the cipher the client chose.
TEST_F(RemoteControlTest, TheClientsOwnHandOverItemsNeverReachTheServer) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const std::u16string pc01 = u"PC01";
  const AgentLogon admin = LogonFor(pc01, Account::Administrator);
  // A record of the hand-over's size whose link has no cipher.
  std::vector<std::uint8_t> plain(632, 0);
  std::fill(plain.begin() + 628, plain.end(), 0xFF);
  const struct Case {
    const char* name;
    std::vector<std::uint8_t> record;
  } cases[] = {{"a byte", {0}}, {"a plain link's record", plain}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(Expect98(pc01, admin, 1, 0, true, {}, AgentCipher::kAes,
                       [&](KesCSFrame& request) {
                         request.AddDataBinary(c.record.data(), c.record.size(), helpers::kClientSocketItem);
                         request.AddDataString(u"S-1-5-18|5", helpers::kClientIdentityItem);
                         request.AddDataUInt(0, helpers::kClientGuessesItem);
                       }),
              0u);
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(RemoteControlTest, RestartGivesTheServerTheWordsAndItsSwitch) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const Machine pc = Open(u"PC01");
  AgentClient admin, pat;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  ASSERT_EQ(harness_->Connect(pat, u"PC01", Account::PlainUser), 0);
  auto restart = [](AgentClient& client, std::u16string_view arguments, std::uint32_t respawned) {
    KesCSFrame frame, answer;
    frame.ID = 150;
    frame.AddDataString(arguments);
    frame.AddDataUInt(respawned);
    EXPECT_EQ(client.Call(frame, answer), 0u);
    EXPECT_TRUE(answer.Items().empty());
    return answer.resultCode;
  };
  const std::int64_t since = LastSeq(pc);
  EXPECT_EQ(restart(pat, u"-View", 0), kRefused);
  EXPECT_EQ(restart(admin, u"", 0), 1627u);
  EXPECT_TRUE(StartsOfKestarms(pc, since).empty());

  struct Case {
    std::u16string arguments;
    std::uint32_t respawned;
    std::string args;  // as kestarms received them
  } cases[] = {
      {u"-View", 0, R"({"1":"-View","2":"-RARRestarted"})"},
      {u"-View \"two words\" ;touch x", 1, R"({"1":"-View","2":"two words","3":";touch","4":"x","5":"-RARRespawned"})"},
  };
  for (const Case& c : cases) {
    const std::int64_t before = LastSeq(pc);
    EXPECT_EQ(restart(admin, c.arguments, c.respawned), 0u);
    std::vector<kes::machine::JournalEntry> starts;
    EXPECT_TRUE(Eventually([&] { return !(starts = StartsOfKestarms(pc, before)).empty(); }));
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(kes::text::toUtf8(starts[0].args), c.args);
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

// The proxy and the requests in this process, with the real kestarms.
class RemoteControlServerTest : public HelperProxyTest {
 protected:
  void TearDown() override {
    proxy_.reset();
    test_.reset();
    HelperProxyTest::TearDown();
  }
  std::optional<kes::testing::ScopedEnv> test_;
};

TEST_F(RemoteControlServerTest, AServerThatNeverComesUpIsRetriedUntilTheLimit) {
  test_.emplace("KESTRAVA_KESTARMS_TEST", "noconnect");
  proxy_->SetLivenessLimit(200);
  sessions::RemoteControlSeams seams;
  seams.retryLimitMs = 4000;
  seams.retryPauseMs = 50;
  sessions::RemoteControlRequests requests(pc_, *proxy_, seams);
  const std::int64_t since = LastSeq();
  KesCSFrame frame;
  frame.ID = 98;
  frame.session = 1;
  frame.AddDataString(u"x");
  EXPECT_EQ(requests.ForwardToRemoteControlServer(frame, nullptr, 1, [](DWORD) { return true; }),
            helpers::kHelperNoContact);
  EXPECT_EQ(frame.resultCode, 0x80073A9Bu);
  EXPECT_TRUE(frame.Items().empty());
  // Started again and again (each start registered by the proxy; a slow server may be ended before it
  // journals its own start).
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc_.journal().entries(since, entries), 0u);
  std::size_t starts = 0;
  for (const auto& e : entries) starts += e.op == u"registerLaunched";
  EXPECT_GE(starts, 2u);
  // Every server that failed was ended.
  std::vector<kes::processes::ProcessRecord> rows;
  ASSERT_EQ(kes::processes::Processes(pc_).list(rows), 0u);
  for (const auto& row : rows) EXPECT_EQ(row.name.find(u"kestarms"), std::u16string::npos) << row.pid;
  EXPECT_TRUE(proxy_->Helpers().empty());
}

// A test mode the server does not know is refused at its start, as every malformed variable is.
TEST_F(RemoteControlServerTest, TheServerRefusesATestModeItDoesNotKnow) {
  kes::testing::Spawned server(root_, {std::string(KES_PROGRAM_DIR) + "/kestarms", "-ComChannel:251"},
                               {"KESTRAVA_KESTARMS_TEST=noconect"});
  EXPECT_EQ(server.Wait(), 78) << server.Err();
  EXPECT_EQ(server.Err(),
            "kestarms: KESTRAVA_KESTARMS_TEST is not \"noconnect\", the one test mode of the remote-control server: "
            "noconect\n");
}

TEST_F(RemoteControlServerTest, ARestartThatCannotStartTriesAgainThenFails) {
  sessions::RemoteControlSeams seams;
  seams.restartDelayMs = 0;
  seams.restartPauseMs = 1;
  seams.restartRetries = 3;
  sessions::RemoteControlRequests requests(pc_, *proxy_, seams);
  KesCSFrame frame;
  frame.ID = 150;
  frame.AddDataString(u"-View");
  frame.AddDataUInt(1);
  const std::int64_t since = LastSeq();
  EXPECT_EQ(requests.RestartRemoteControlServer(frame), 0u);
  EXPECT_TRUE(frame.Items().empty());
  EXPECT_TRUE(Eventually([&] { return StartsOfKestarms(pc_, since).size() == 1; }));
  // Without the program nothing starts, however often it is tried.
  const std::filesystem::path empty = root_ / "no-programs";
  std::filesystem::create_directories(empty);
  const kes::testing::ScopedEnv programs("KESTRAVA_PROGRAM_DIR", empty.string());
  KesCSFrame again;
  again.ID = 150;
  again.AddDataString(u"-View");
  EXPECT_EQ(requests.RestartRemoteControlServer(again), 1627u);
}

TEST_F(RemoteControlServerTest, AGoneSessionGivesWayToTheActiveOneAndNoSocketFails) {
  sessions::RemoteControlRequests requests(pc_, *proxy_, {});
  KesCSFrame frame;
  frame.ID = 98;
  frame.session = 42;
  frame.AddDataString(u"x");
  // Without a connection to hand over the server is up, but the answer is 1627 (raw).
  EXPECT_EQ(requests.ForwardToRemoteControlServer(frame, nullptr, 42, [](DWORD) { return true; }), 0u);
  EXPECT_EQ(frame.resultCode, 1627u);
  EXPECT_TRUE(frame.Items().empty());
  const auto helpers = proxy_->Helpers();
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_EQ(helpers[0].channel, 251);
}

// The session the client was allowed is the one served, even when the frame asks for the active one and
// another session has become active since the check; that one only if the client is allowed it too.
TEST_F(RemoteControlServerTest, TheSessionCheckedIsTheOneServedNotTheOneActiveNow) {
  sessions::RemoteControlRequests requests(pc_, *proxy_, {});
  KesCSFrame frame;
  frame.ID = 98;
  frame.session = -1;
  frame.AddDataString(u"x");
  std::vector<DWORD> asked;
  const auto refuse = [&](DWORD other) {
    asked.push_back(other);
    return false;
  };
  EXPECT_EQ(requests.ForwardToRemoteControlServer(frame, nullptr, 42, refuse), helpers::kSessionGone);
  EXPECT_EQ(asked, std::vector<DWORD>{1});
  EXPECT_TRUE(frame.Items().empty());
  EXPECT_TRUE(proxy_->Helpers().empty());
}

}  // namespace

namespace {

TEST(KestarmsArguments, SwitchesAndTheirNumbers) {
  struct Case {
    std::vector<std::string> arguments;
    bool ok, hasChannel;
    std::uint32_t channel, port;
    bool restarted, respawned;
  } cases[] = {
      {{"-ComChannel:251", "-Port:21158"}, true, true, 251, 21158, false, false},
      {{"-comchannel:4294967295"}, true, true, 4294967295u, 0, false, false},
      {{"-View", "two words", "-RARRespawned"}, true, false, 0, 0, false, true},
      {{"-rarrestarted", ";touch", "x"}, true, false, 0, 0, true, false},
      {{"-ComChannel:"}, false, false, 0, 0, false, false},
      {{"-ComChannel:25x"}, false, false, 0, 0, false, false},
      {{"-ComChannel:4294967296"}, false, false, 0, 0, false, false},
      {{"-ComChannel:1", "-Port:-1"}, false, false, 0, 0, false, false},
      {{}, true, false, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    kes::kestarms::ServerArguments parsed;
    const bool ok = kes::kestarms::ReadServerArguments(c.arguments, parsed);
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.front();
    EXPECT_EQ(ok, c.ok) << shown;
    if (!ok) continue;
    EXPECT_EQ(parsed.hasChannel, c.hasChannel) << shown;
    EXPECT_EQ(parsed.channel, c.channel) << shown;
    EXPECT_EQ(parsed.port, c.port) << shown;
    EXPECT_EQ(parsed.restarted, c.restarted) << shown;
    EXPECT_EQ(parsed.respawned, c.respawned) << shown;
  }
  EXPECT_TRUE(kes::kestarms::ReadTestMode("noconnect")->noConnect);
  EXPECT_FALSE(kes::kestarms::ReadTestMode("")->noConnect);
  for (const char* text : {"noconnected", "slow,noconnect", "noconnect,"}) EXPECT_FALSE(kes::kestarms::ReadTestMode(text)) << text;
}

}  // namespace
