// The helper proxy in this process, with real kessrvui helpers on a copy of the fixture network: PC01's
// console session for pat (session 1) and an RDP session logged on here for helpdesk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "agent/helpers/proxy.h"
#include "agent/host/testing/agent_harness.h"
#include "collectors/sessions.h"
#include "core/trace.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/processes/processes.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/network_root.h"
#include "platform/testing/process.h"
#include "platform/tests/await.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::helpers;
using kes::machine::Machine;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr char16_t kPatSid[] = u"S-1-5-21-1004336348-1177238915-682003330-1000";

// Counts the trace lines that hold a text while it lives, the debug trace on.
class TraceCount {
 public:
  explicit TraceCount(std::string text) : text_(std::move(text)) {
    TraceHooks hooks;
    hooks.append = [this](const std::u16string&, std::string_view bytes) {
      if (bytes.find(text_) != std::string_view::npos) ++count_;
      return DWORD{0};
    };
    hooks.readDebugSwitch = [] { return true; };
    previous_ = SetTraceHooks(hooks);
  }
  ~TraceCount() { SetTraceHooks(previous_); }
  int count() const { return count_; }

 private:
  std::string text_;
  std::atomic<int> count_{0};
  TraceHooks previous_;
};

class ProxyTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    programs_.emplace("KESTRAVA_PROGRAM_DIR", KES_PROGRAM_DIR);
    computerName_.emplace("KESTRAVA_COMPUTERNAME", "PC01");
    std::ofstream(root_ / "hosts" / "PC01" / "seed" / "sessions.json", std::ios::trunc) << sessions_;
    kes::accounts::setServiceProcess(true);
    ASSERT_EQ(Machine::open(u"PC01", pc_), 0u);
  }
  void TearDown() override {
    proxy_.reset();
    kes::accounts::setServiceProcess(false);
    programs_.reset();
    computerName_.reset();
    NetworkRootTest::TearDown();
  }
  KesServerUIProxy& Proxy() {
    if (!proxy_) proxy_ = std::make_unique<KesServerUIProxy>(pc_);
    return *proxy_;
  }
  // Logs helpdesk on in a new remote session: its id.
  DWORD LogonHelpdesk() {
    kes::accounts::TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(pc_, u"helpdesk", u".", u"Help#2012", LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    kes::sessions::LogonRequest request;
    request.token = token;
    request.station = u"RDP-Tcp#0";
    DWORD id = 0;
    EXPECT_EQ(kes::sessions::Sessions(pc_).logon(request, id), 0u);
    return id;
  }
  KesCSFrame_Base Request(std::int32_t id, std::int32_t session) {
    KesCSFrame_Base frame;
    frame.ID = id;
    frame.session = session;
    return frame;
  }
  // Forwards the frame to its session's helper of the agent: how long that took.
  Clock::duration TimedForward(KesCSFrame_Base& frame) {
    const auto start = Clock::now();
    Proxy().ForwardRequestToSessionServer(frame, nullptr, false, 5000);
    return Clock::now() - start;
  }
  bool Running(std::int32_t pid) {
    bool alive = false;
    return kes::processes::Processes(pc_).alive(static_cast<DWORD>(pid), alive) == 0 && alive;
  }
  std::size_t Journalled(std::int64_t since, std::u16string_view op) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(pc_.journal().entries(since, entries), 0u);
    std::size_t n = 0;
    for (const auto& e : entries) n += e.op == op;
    return n;
  }
  std::int64_t LastSeq() {
    std::int64_t seq = 0;
    EXPECT_EQ(pc_.journal().lastSeq(seq), 0u);
    return seq;
  }

  // A third session, disconnected: alive but not interactive.
  std::string sessions_ = R"({
  "session": [
    {"id": 1, "station": "Console", "state": 0, "user": "pat", "domain": "PC01",
     "sid": "S-1-5-21-1004336348-1177238915-682003330-1000", "logonTime": "2013-01-07T07:45:00Z"},
    {"id": 7, "station": "RDP-Tcp#7", "state": 4, "user": "pat", "domain": "PC01",
     "sid": "S-1-5-21-1004336348-1177238915-682003330-1000", "logonTime": "2013-01-07T07:50:00Z"}
  ]
})";
  Machine pc_;
  std::unique_ptr<KesServerUIProxy> proxy_;
  std::optional<kes::testing::ScopedEnv> programs_, computerName_;
};

TEST_F(ProxyTest, HelpersStartOnDemandAreReusedAndStartAgainWhenKilled) {
  const DWORD helpdesk = LogonHelpdesk();
  struct Case {
    std::int32_t session;
    bool user;
    std::u16string identity;  // session|channel|SID
  } cases[] = {
      {1, false, u"1|1|S-1-5-18"},
      {1, true, u"1|501|" + std::u16string(kPatSid)},
      {static_cast<std::int32_t>(helpdesk), false, kes::text::toUtf16(std::to_string(helpdesk) + "|" + std::to_string(helpdesk) + "|S-1-5-18")},
      {-1, false, u"1|1|S-1-5-18"},
  };
  for (const Case& c : cases) {
    KesCSFrame_Base frame = Request(45, c.session);
    Proxy().ForwardRequestToSessionServer(frame, nullptr, c.user, 5000);
    EXPECT_EQ(frame.resultCode, 0u) << c.session;
    EXPECT_EQ(frame.GetDataString(0), c.identity) << c.session;
  }
  // helpdesk's own helper runs under helpdesk's token.
  KesCSFrame_Base asUser = Request(58, static_cast<std::int32_t>(helpdesk));
  Proxy().ForwardRequestToSessionServer(asUser, nullptr, true, 5000);
  const std::u16string text = asUser.GetDataString(0);
  EXPECT_TRUE(text.starts_with(kes::text::toUtf16(std::to_string(helpdesk) + "|" + std::to_string(500 + helpdesk) + "|S-1-5-21-")))
      << kes::text::toUtf8(text);
  EXPECT_NE(text.substr(text.rfind(u'|') + 1), kPatSid);

  // Three helpers run; each is registered with its session and account.
  std::vector<KesSrvUIObject> helpers = Proxy().Helpers();
  ASSERT_EQ(helpers.size(), 4u);
  std::int32_t first = -1;
  for (const auto& h : helpers) {
    kes::processes::ProcessRecord row;
    ASSERT_EQ(kes::processes::Processes(pc_).registered(static_cast<DWORD>(h.processId), row), 0u);
    if (h.channel == 501) {
      EXPECT_EQ(row.user, u"pat");
      EXPECT_EQ(row.sessionId, 1u);
    }
    if (h.channel == 1) first = h.processId;
  }
  // Reused: the same process answers again.
  KesCSFrame_Base again = Request(4, 1);
  Proxy().ForwardRequestToSessionServer(again, nullptr, false, 5000);
  EXPECT_EQ(again.resultCode, 0u);
  KesSrvUIObject rec;
  ASSERT_EQ(Proxy().GetKesSrvUI(1, rec, nullptr), 0u);
  EXPECT_EQ(rec.processId, first);
  // Killed between requests: the next request starts a new one.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(kes::testing::Await([&] { return !Running(first); }, std::chrono::seconds(30))) << "a hang guard";
  KesCSFrame_Base afterKill = Request(4, 1);
  Proxy().ForwardRequestToSessionServer(afterKill, nullptr, false, 5000);
  EXPECT_EQ(afterKill.resultCode, 0u);
  ASSERT_EQ(Proxy().GetKesSrvUI(1, rec, nullptr), 0u);
  EXPECT_NE(rec.processId, first);

  // Stopping all: the helpers end with their rows.
  helpers = Proxy().Helpers();
  Proxy().StopAllHelpers();
  EXPECT_TRUE(Proxy().Helpers().empty());
  for (const auto& h : helpers) {
    EXPECT_TRUE(kes::testing::Await([&] { return !Running(h.processId); }, std::chrono::seconds(30))) << h.channel;
    kes::processes::ProcessRecord row;
    EXPECT_NE(kes::processes::Processes(pc_).registered(static_cast<DWORD>(h.processId), row), 0u);
  }
}

// A request written as if it were a result still reaches the helper as a command: it is answered, and so
// is every later one on that channel.
TEST_F(ProxyTest, ARequestWrittenAsAResultIsAnsweredAndSoAreTheNext) {
  for (int round = 0; round < 3; ++round) {
    KesCSFrame_Base frame = Request(45, 1);
    frame.frameType = round == 0 ? 1 : 0;
    Proxy().ForwardRequestToSessionServer(frame, nullptr, false, 5000);
    EXPECT_EQ(frame.resultCode, 0u) << round;
    EXPECT_EQ(frame.GetDataString(0), u"1|1|S-1-5-18") << round;
  }
}

TEST_F(ProxyTest, RequestsThatCannotReachAHelperAnswerTheirCode) {
  struct Case {
    std::int32_t session;
    std::uint32_t result;
  } cases[] = {
      {42, 0x80070520u},  // no such session
      {7, 0x80070555u},   // disconnected: not interactive
  };
  for (const Case& c : cases) {
    KesCSFrame_Base frame = Request(45, c.session);
    frame.AddDataString(u"dropped");
    Proxy().ForwardRequestToSessionServer(frame, nullptr, false, 5000);
    EXPECT_EQ(frame.resultCode, c.result) << c.session;
    EXPECT_EQ(frame.frameType, 1);
    EXPECT_TRUE(frame.Items().empty());
  }
  {
    const std::filesystem::path empty = root_ / "no-programs";
    std::filesystem::create_directories(empty);
    kes::testing::ScopedEnv programs("KESTRAVA_PROGRAM_DIR", empty.string());
    KesCSFrame_Base frame = Request(45, 1);
    Proxy().ForwardRequestToSessionServer(frame, nullptr, false, 5000);
    EXPECT_EQ(frame.resultCode, 0x80073AFDu);
  }
  {
    // A helper that runs on without ever connecting is given up at the limit, not before.
    kes::testing::ScopedEnv mode("KESTRAVA_KESSRVUI_TEST", "noconnect");
    Proxy().SetLivenessLimit(2000);
    KesCSFrame_Base frame = Request(45, 1);
    const Clock::duration took = TimedForward(frame);
    EXPECT_EQ(frame.resultCode, 0x80073A9Bu);
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    EXPECT_LT(took, std::chrono::seconds(40)) << "a hang guard, ten times the limit and a start";
    EXPECT_TRUE(Proxy().Helpers().empty());
  }
}

// A session whose user's shell has ended has nobody for its user helper to run as: the agent's own helper
// stands in only where the caller allows it, else 1245 and no helper starts.
TEST_F(ProxyTest, AUserHelperWithoutItsUserIsTheAgentsOnlyWhereAllowed) {
  const DWORD helpdesk = LogonHelpdesk();
  kes::sessions::SessionRecord record;
  ASSERT_EQ(kes::sessions::Sessions(pc_).query(helpdesk, record), 0u);
  ASSERT_EQ(kes::sessions::Sessions(pc_).endShell(record.shellPid), 0u);
  KesCSFrame_Base refused = Request(58, static_cast<std::int32_t>(helpdesk));
  Proxy().ForwardRequestToSessionServer(refused, nullptr, true, 5000, false);
  EXPECT_EQ(refused.resultCode, 0x800704DDu);
  EXPECT_TRUE(refused.Items().empty());
  EXPECT_TRUE(Proxy().Helpers().empty());
  KesCSFrame_Base allowed = Request(58, static_cast<std::int32_t>(helpdesk));
  Proxy().ForwardRequestToSessionServer(allowed, nullptr, true, 5000, true);
  EXPECT_EQ(allowed.resultCode, 0u);
  EXPECT_TRUE(allowed.GetDataString(0).ends_with(u"|S-1-5-18")) << kes::text::toUtf8(allowed.GetDataString(0));
}

// On a busy machine a helper may take seconds to connect, or to answer a heartbeat: it is reached, and
// the next request finds the same helper rather than a new one.
TEST_F(ProxyTest, AHelperSlowToShowItLivesIsStillReached) {
  for (const char* slow : {"late:5000@1", "latebeat:1500@1"}) {
    SCOPED_TRACE(slow);
    Proxy().StopAllHelpers();
    kes::testing::ScopedEnv mode("KESTRAVA_KESSRVUI_TEST", slow);
    KesCSFrame_Base frame = Request(45, 1);
    Proxy().ForwardRequestToSessionServer(frame, nullptr, false, 5000);
    EXPECT_EQ(frame.resultCode, 0u);
    EXPECT_EQ(frame.GetDataString(0), u"1|1|S-1-5-18");
    const std::vector<KesSrvUIObject> helpers = Proxy().Helpers();
    ASSERT_EQ(helpers.size(), 1u);
    KesSrvUIObject rec;
    ASSERT_EQ(Proxy().GetKesSrvUI(1, rec, nullptr), 0u);
    EXPECT_EQ(rec.processId, helpers[0].processId);
  }
}

// A helper that ends before it connects is reported as soon as it ends, whatever the limit, and the
// trace says that it ended.
TEST_F(ProxyTest, AHelperThatEndsBeforeItConnectsIsReportedAtOnce) {
  const TraceCount ended("ended before it connected");
  kes::testing::ScopedEnv mode("KESTRAVA_KESSRVUI_TEST", "late:200,exit:31");
  Proxy().SetLivenessLimit(600000);
  KesCSFrame_Base frame = Request(45, 1);
  const Clock::duration took = TimedForward(frame);
  EXPECT_EQ(frame.resultCode, 0x80073A9Bu);
  EXPECT_LT(took, std::chrono::seconds(60)) << "a hang guard: the limit is ten minutes";
  EXPECT_EQ(ended.count(), 1);
  EXPECT_TRUE(Proxy().Helpers().empty());
}

// A test mode the helper cannot read is refused at its start with the status of every environment a
// program cannot use, rather than run a helper that behaves as no test asked.
TEST_F(ProxyTest, AHelperRefusesATestModeItCannotRead) {
  kes::testing::Spawned helper(root_, {std::string(KES_PROGRAM_DIR) + "/kessrvui", "-ComChannel:77"},
                               {"KESTRAVA_KESSRVUI_TEST=slow:x9@77"});
  EXPECT_EQ(helper.Wait(), 78) << helper.Err();
  EXPECT_EQ(helper.Err(),
            "kessrvui: KESTRAVA_KESSRVUI_TEST has an entry it cannot read, \"slow:x9@77\" (entries are noconnect, "
            "slow:MS, late:MS, latebeat:MS up to 3600000, answer:CODE or exit:CODE, each with @CHANNEL or without, "
            "separated by commas): slow:x9@77\n");
}

// A real helper whose pid a seeded process of the computer also has (Linux hands out small pids again) is
// known by its launcher's row; the table shows the helper over the seeded row.
TEST_F(ProxyTest, AHelperIsKnownByItsLaunchersRowThoughASeededProcessHasItsNumber) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("KESTRAVA_COMPUTERNAME=")) environment.emplace_back(*e);
  // It serves another computer, so nothing of PC01's is read before its seed has the row.
  environment.emplace_back("KESTRAVA_COMPUTERNAME=SRV01");
  environment.emplace_back("KESTRAVA_KESSRVUI_TEST=noconnect");
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = std::string(KES_PROGRAM_DIR) + "/kessrvui", channel = "-ComChannel:77";
  char* argv[] = {program.data(), channel.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(kes::agent::testing::SpawnProcess(pid, argv, envp.data(), -1, -1), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{pid};
  const std::filesystem::path seed = root_ / "hosts" / "PC01" / "seed" / "processes.json";
  std::ifstream in(seed);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const std::size_t list = text.find('[');
  ASSERT_NE(list, std::string::npos);
  text.insert(list + 1, "\n    {\"pid\": " + std::to_string(pid) + ", \"parentPid\": 1004, \"name\": \"csrss.exe\"},");
  std::ofstream(seed, std::ios::trunc) << text;
  kes::processes::Processes table(pc_);
  ASSERT_EQ(table.registerLaunched(static_cast<DWORD>(pid), 1, u"SYSTEM", u"NT AUTHORITY"), 0u);
  kes::processes::ProcessRecord shown;
  ASSERT_EQ(table.query(static_cast<DWORD>(pid), shown), 0u);
  EXPECT_TRUE(shown.real);
  EXPECT_EQ(shown.name, u"kessrvui");
  KesSrvUIObject rec;
  rec.channel = 77;
  rec.processId = pid;
  EXPECT_TRUE(Proxy().IsHelperAlive(rec, false));
  rec.processId = 1312;  // a seeded process alone is no helper
  EXPECT_FALSE(Proxy().IsHelperAlive(rec, false));
}

TEST_F(ProxyTest, ADeadHelperStillBusyIsRetriedLater) {
  KesSrvUIObject dead;
  dead.mark = kHelperMark;
  dead.channel = 1;
  dead.processId = 999999;
  *dead.busy = 1;
  Proxy().AddHelperForTest(dead);
  KesSrvUIObject rec;
  EXPECT_EQ(Proxy().GetKesSrvUI(1, rec, nullptr), kHelperBusy);
  // No longer busy: it is stopped and a new helper starts.
  *dead.busy = 0;
  ASSERT_EQ(Proxy().GetKesSrvUI(1, rec, nullptr), 0u);
  EXPECT_NE(rec.processId, 999999);
  EXPECT_EQ(Proxy().Helpers().size(), 1u);
}

TEST_F(ProxyTest, EightRequestsForOneSessionStartOneHelper) {
  KesServerUIProxy& proxy = Proxy();
  std::vector<std::thread> threads;
  std::vector<std::u16string> answers(8);
  std::vector<std::uint32_t> results(8, 1);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      KesCSFrame_Base frame = Request(38, 1);
      proxy.ForwardRequestToSessionServer(frame, nullptr, false, 10000);
      results[i] = frame.resultCode;
      answers[i] = frame.GetDataString(0);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(results[i], 0u) << i;
    EXPECT_EQ(answers[i], u"1|1|S-1-5-18") << i;
  }
  EXPECT_EQ(Proxy().Helpers().size(), 1u);
  std::vector<kes::processes::ProcessRecord> list;
  ASSERT_EQ(kes::processes::Processes(pc_).list(list), 0u);
  std::size_t helpers = 0;
  for (const auto& p : list) helpers += p.name == u"kessrvui";
  EXPECT_EQ(helpers, 1u);
}

TEST_F(ProxyTest, FanOutReachesEverySessionInBatchesAndDropsTheSlow) {
  const DWORD helpdesk = LogonHelpdesk();
  // A notice to every session: each helper journals it once.
  {
    const std::int64_t since = LastSeq();
    KesCSFrame_Base frame = Request(16, -1);
    frame.AddDataUInt(1);
    Proxy().RunRequestInAllSessions(frame, false, true);
    EXPECT_EQ(frame.resultCode, 0u);
    EXPECT_EQ(frame.frameType, 1);
    EXPECT_EQ(Journalled(since, u"EnvironmentChange"), 2u);
  }
  // Answers merged in session order, the not-interactive session's failure ignored.
  {
    KesCSFrame_Base frame = Request(45, -1);
    Proxy().RunRequestInAllSessions(frame, false, true);
    EXPECT_EQ(frame.resultCode, 0u);
    std::set<std::u16string> seen;
    for (const auto& item : frame.Items()) seen.insert(item.value);
    EXPECT_EQ(seen, (std::set<std::u16string>{u"1|1|S-1-5-18",
                                              kes::text::toUtf16(std::to_string(helpdesk) + "|" +
                                                                 std::to_string(helpdesk) + "|S-1-5-18")}));
  }
  // Batches of one, 100 ms apart: all sessions still answer.
  {
    KesServerUIProxy::FanOutLimits limits;
    limits.batch = 1;
    Proxy().SetFanOutLimits(limits);
    KesCSFrame_Base frame = Request(45, -1);
    Proxy().RunRequestInAllSessions(frame, false, true);
    EXPECT_EQ(frame.Items().size(), 2u);
  }
  // A slow helper is dropped at the batch's limit; its late answer goes nowhere.
  {
    Proxy().StopAllHelpers();
    kes::testing::ScopedEnv mode("KESTRAVA_KESSRVUI_TEST", "slow:4000@1");
    // Both helpers started (and the slow one waited for) first, so the limit meets only the answers.
    KesCSFrame_Base warm = Request(45, -1);
    Proxy().SetFanOutLimits({});
    Proxy().RunRequestInAllSessions(warm, false, true);
    ASSERT_EQ(warm.Items().size(), 2u);
    KesServerUIProxy::FanOutLimits limits;
    limits.batchWaitMs = 2000;
    Proxy().SetFanOutLimits(limits);
    KesCSFrame_Base frame = Request(45, -1);
    const auto start = Clock::now();
    Proxy().RunRequestInAllSessions(frame, false, true);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "a hang guard, ten times the 2 s limit";
    // The slow helper's answer is not in: the limit ended the wait.
    ASSERT_EQ(frame.Items().size(), 1u);
    EXPECT_NE(frame.GetDataString(0), u"1|1|S-1-5-18");
  }
}

// Threads held by other sessions' exchanges are waited for no longer than the batch's limit: the fan-out
// answers at its limit without the sessions it could not start.
TEST_F(ProxyTest, AFanOutWaitsForAFreeThreadNoLongerThanItsLimit) {
  LogonHelpdesk();
  kes::testing::ScopedEnv mode("KESTRAVA_KESSRVUI_TEST", "slow:3000");
  // Both helpers started first, so the limit meets only the exchanges.
  KesCSFrame_Base warm = Request(45, -1);
  Proxy().RunRequestInAllSessions(warm, false, true);
  ASSERT_EQ(warm.Items().size(), 2u);
  KesServerUIProxy::FanOutLimits limits;
  limits.threads = 1;
  limits.batchWaitMs = 1000;
  Proxy().SetFanOutLimits(limits);
  KesCSFrame_Base frame = Request(45, -1);
  const auto start = Clock::now();
  Proxy().RunRequestInAllSessions(frame, false, true);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "a hang guard, ten times the 1 s limit";
  // The first session's answer comes after the limit; the second never had a thread to start in.
  EXPECT_EQ(frame.resultCode, 0u);
  EXPECT_TRUE(frame.Items().empty());
  EXPECT_TRUE(kes::testing::Await([&] { return Proxy().FanOutThreads() == 0; }, std::chrono::seconds(60)));
}

// Requests whose fan-out is not awaited (a notice to every session, say) cannot pile threads up however
// fast they come: the fan-outs run a bounded number of threads at once, the next waiting for one to end,
// and every notice still reaches its helper.
TEST_F(ProxyTest, FanOutsNotAwaitedRunABoundedNumberOfThreads) {
  kes::testing::ScopedEnv mode("KESTRAVA_KESSRVUI_TEST", "slow:300@1");
  KesServerUIProxy::FanOutLimits limits;
  limits.threads = 2;
  Proxy().SetFanOutLimits(limits);
  const std::int64_t since = LastSeq();
  for (int i = 0; i < 6; ++i) {
    KesCSFrame_Base frame = Request(16, -1);
    frame.AddDataUInt(1);
    Proxy().RunRequestInAllSessions(frame, false, false);
  }
  EXPECT_TRUE(kes::testing::Await([&] { return Proxy().FanOutThreads() == 0; }, std::chrono::seconds(60)));
  EXPECT_LE(Proxy().FanOutPeak(), 2u);
  EXPECT_EQ(Journalled(since, u"EnvironmentChange"), 6u);
}

TEST_F(ProxyTest, SeventySessionsRunInTwoBatches) {
  for (int i = 0; i < 69; ++i) LogonHelpdesk();
  std::vector<kes::collectors::TS_SESSION_INFO> sessions;
  ASSERT_EQ(kes::collectors::EnumerateUserSessions(pc_, sessions, true), 0u);
  ASSERT_EQ(sessions.size(), 71u);  // with the disconnected one, which is not interactive
  // Without the helper program every interactive session's start fails, each traced once.
  const TraceCount failed("GetSessionServer failed");
  const std::filesystem::path empty = root_ / "no-programs";
  std::filesystem::create_directories(empty);
  kes::testing::ScopedEnv programs("KESTRAVA_PROGRAM_DIR", empty.string());
  KesCSFrame_Base frame = Request(45, -1);
  const auto start = Clock::now();
  Proxy().RunRequestInAllSessions(frame, false, true);
  const auto took = Clock::now() - start;
  EXPECT_EQ(frame.resultCode, 0x80073AFDu);
  EXPECT_TRUE(frame.Items().empty());
  EXPECT_EQ(failed.count(), 70);
  // 64 starts 10 ms apart, then the remaining 7.
  EXPECT_GE(took, std::chrono::milliseconds(63 * 10 + 6 * 10));
}

TEST_F(ProxyTest, NobodyLoggedOnAnswersNothing) {
  ASSERT_EQ(kes::sessions::Sessions(pc_).logoff(1), 0u);
  ASSERT_EQ(kes::sessions::Sessions(pc_).logoff(7), 0u);
  KesCSFrame_Base frame = Request(45, -1);
  frame.AddDataString(u"x");
  Proxy().RunRequestInAllSessions(frame, false, true);
  EXPECT_EQ(frame.resultCode, 0u);
  EXPECT_TRUE(frame.Items().empty());
}

// Sessions far apart: the ones that meet the numbers of a lower session's helpers.
class ProxyHighSessionsTest : public ProxyTest {
 protected:
  ProxyHighSessionsTest() {
    sessions_ = R"({
  "session": [
    {"id": 1, "station": "Console", "state": 0, "user": "pat", "domain": "PC01",
     "sid": "S-1-5-21-1004336348-1177238915-682003330-1000", "logonTime": "2013-01-07T07:45:00Z"},
    {"id": 251, "station": "RDP-Tcp#251", "state": 0, "user": "pat", "domain": "PC01",
     "sid": "S-1-5-21-1004336348-1177238915-682003330-1000", "logonTime": "2013-01-07T07:50:00Z"},
    {"id": 501, "station": "RDP-Tcp#501", "state": 0, "user": "pat", "domain": "PC01",
     "sid": "S-1-5-21-1004336348-1177238915-682003330-1000", "logonTime": "2013-01-07T07:55:00Z"}
  ]
})";
  }
};

TEST_F(ProxyHighSessionsTest, EverySessionsHelpersRunOnChannelsOfTheirOwn) {
  // Session 1's remote-control slot, held by a kessrvui here: which program holds it does not matter.
  KesSrvUIObject control;
  ASSERT_EQ(Proxy().GetSessionServer(1, kRemoteControlBase, control, kKesSrvUIProgram, u"KesSrvUI", nullptr, {}), 0u);
  struct Case {
    std::int32_t session;
    bool user;
    std::u16string identity;  // the start of session|channel|SID
  } cases[] = {
      {251, false, u"251|"},
      {1, true, u"1|501|" + std::u16string(kPatSid)},
      {501, false, u"501|"},
      {251, true, u"251|"},
      {1, false, u"1|1|S-1-5-18"},
  };
  for (const Case& c : cases) {
    KesCSFrame_Base frame = Request(45, c.session);
    Proxy().ForwardRequestToSessionServer(frame, nullptr, c.user, 5000);
    EXPECT_EQ(frame.resultCode, 0u) << c.session << " " << c.user;
    EXPECT_TRUE(frame.GetDataString(0).starts_with(c.identity))
        << c.session << " " << c.user << ": " << kes::text::toUtf8(frame.GetDataString(0));
  }
  // None replaced another: the remote-control slot's helper and one per request run side by side.
  const std::vector<KesSrvUIObject> helpers = Proxy().Helpers();
  std::set<std::int32_t> channels, processes;
  for (const auto& h : helpers) {
    channels.insert(h.channel);
    processes.insert(h.processId);
  }
  EXPECT_EQ(helpers.size(), std::size(cases) + 1);
  EXPECT_EQ(channels.size(), helpers.size());
  EXPECT_EQ(processes.size(), helpers.size());
  EXPECT_TRUE(processes.contains(control.processId));
}

TEST(HelperChannelTest, NoTwoHelpersShareAChannelAndLowSessionsKeepTheirNumbers) {
  std::set<std::int32_t> seen;
  for (DWORD session = 0; session < 3000; ++session)
    for (const DWORD base : {DWORD{0}, kRemoteControlBase}) {
      for (const bool token : {false, true}) {
        const std::optional<std::int32_t> channel = HelperChannel(session, base, token);
        ASSERT_TRUE(channel.has_value()) << session;
        EXPECT_GE(*channel, 0);
        EXPECT_TRUE(seen.insert(*channel).second) << session << " " << base << " " << token << ": " << *channel;
        if (session < kRemoteControlBase) {
          EXPECT_EQ(*channel, static_cast<std::int32_t>(base + session + (token ? kTokenChannelOffset : 0)));
        }
      }
    }
  struct Case {
    DWORD session, base;
    bool token;
  } none[] = {
      {1, 7, false},           // no such helper kind
      {0xFFFFFFFFu, 0, false}, // past what a channel number holds
      {0x20000000u, kRemoteControlBase, true},
  };
  for (const Case& c : none) EXPECT_FALSE(HelperChannel(c.session, c.base, c.token).has_value()) << c.session;
}

// The hand-over record is read whole or not at all: a shortened one would go to the socket as real.
TEST(ClientSocketRecordTest, OnlyTextThatReadsWholeIsARecord) {
  const std::vector<std::uint8_t> record(632, 0xA5);
  const std::u16string hex = BytesToHexString(record.data(), record.size());
  std::u16string badDigit = hex;
  badDigit[hex.size() - 1] = u'g';
  struct Case {
    const char* what;
    std::u16string text;
    std::size_t size;  // 0: refused
  } cases[] = {
      {"a real record", hex, record.size()},
      {"the longest taken", std::u16string(2 * 4096, u'0'), 4096},
      {"an unpaired last digit", hex + u"0", 0},
      {"a non-hex last digit", badDigit, 0},
      {"longer than any record", std::u16string(2 * 4097, u'0'), 0},
      {"empty", u"", 0},
  };
  for (const Case& c : cases) {
    KesCSFrame_Base frame;
    frame.AddDataString(u"1", kClientIdentityItem);
    frame.AddDataString(c.text, kClientSocketItem);
    EXPECT_EQ(ClientSocketRecord(frame).size(), c.size) << c.what;
  }
  KesCSFrame_Base frame;
  frame.AddDataBinary(record.data(), record.size(), kClientSocketItem);
  EXPECT_EQ(ClientSocketRecord(frame), record);
  EXPECT_TRUE(ClientSocketRecord(KesCSFrame_Base()).empty());
}

}  // namespace
