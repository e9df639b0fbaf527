#include "tester/loadtest.h"
#include "tester/loadtestcli.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/central/tests/own_account.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/socket.h"
#include "outside/centralserver/centralserver.h"
#include "outside/centralserver/tests/idle_connection.h"
#include "platform/testing/process.h"
#include "platform/tests/await.h"
#include "platform/text/utf.h"

// Every test of this program logs on to its central servers as its own account.
const ::testing::Environment* const kOwnAccounts =
    ::testing::AddGlobalTestEnvironment(new kes::agent::central::testing::OwnAccountUserFile);

namespace kes::tester {
namespace {

using kes::centralserver::testing::IdleConnection;

using namespace std::chrono_literals;

constexpr char16_t kSettings[] = u"7|1|600|1|10=1|0|";

kes::agent::central::CentralIdentity TestIdentity() {
  kes::agent::central::CentralIdentity identity;
  identity.computer = u"TESTHOST";
  identity.domain = u"KESTRAVA";
  identity.sid = u"S-1-5-21-1-2-3-1130";
  return identity;
}

struct Tally {
  std::atomic<unsigned> processed{0}, failed{0}, closed{0};
  std::atomic<DWORD> lastError{0};
  std::atomic<unsigned> byType[4] = {};
  LoadTestEngine::Report Reporter() {
    return [this](DWORD result, KCS_LOADTEST_TYPE type) {
      if (result == kTestRequestClosed) ++closed;
      if (result) {
        ++failed;
        lastError = result;
      } else {
        ++processed;
        ++byType[type];
      }
    };
  }
};

// A stand-in server, the sender and an engine reporting into a tally; the engine goes first.
struct Rig {
  kes::centralserver::CentralServer server;
  TestRequestSender sender{TestIdentity()};
  Tally tally;
  LoadTestEngine engine{sender, tally.Reporter()};
  ~Rig() {
    engine.StopTest();
    server.Stop();
  }
};

// A hang guard: eight logons of a sanitized build on a busy machine take many times their usual moment.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 60s) {
  return kes::testing::Await(condition, limit);
}

TEST(LoadTestInputTest, BoxesBecomeATargetOrAMessage) {
  struct Case { const char* host; const char* port; const char* ttl; const char* message; DWORD port_; DWORD ttl_; };
  const Case cases[] = {
      {"", "21160", "2000", "Enter the server name to connect to...", 0, 0},
      {"  ", "21160", "2000", "Enter the server name to connect to...", 0, 0},
      {"srv01", "", "2000", "Enter the port number to connect to...", 0, 0},
      {"srv01", "9000", "50", "", 9000, 100},
      {"srv01", "0", "2000", "", 21160, 2000},
      {"srv01", "21160", "", "", 21160, 100},
      {"srv01", " 9000 ", " 5000 ", "", 9000, 5000},
      {"srv01", "1073741824", "2000", "Enter a port number from 0 to 65535...", 0, 0},
      {"srv01", "99999", "2000", "Enter a port number from 0 to 65535...", 0, 0},
      {"srv01", "4294976296", "2000", "Enter a port number from 0 to 65535...", 0, 0},
      {"srv01", "-1", "2000", "Enter a port number from 0 to 65535...", 0, 0},
      {"srv01", "21160", "1073741824", "", 21160, 1073741824},
      {"srv01", "21160", "1073741825", "Enter the time to live in milliseconds, up to 1073741824...", 0, 0},
      {"srv01", "21160", "4000000000", "Enter the time to live in milliseconds, up to 1073741824...", 0, 0},
      {"srv01", "21160", "9999999999", "Enter the time to live in milliseconds, up to 1073741824...", 0, 0},
  };
  for (const Case& c : cases) {
    const LoadTestInput input = ReadLoadTestInput(QString::fromLatin1(c.host), QString::fromLatin1(c.port),
                                                  QString::fromLatin1(c.ttl));
    EXPECT_EQ(input.message, QString::fromLatin1(c.message)) << c.host << "/" << c.port;
    EXPECT_EQ(input.target.has_value(), input.message.isEmpty());
    if (input.target) {
      EXPECT_EQ(input.target->port, c.port_);
      EXPECT_EQ(input.target->ttlMs, c.ttl_);
    }
  }
}

TEST(LoadTestCountersTest, CountsResultsAndRollsTheSecondOver) {
  LoadTestCounters counters;
  counters.OnRequestResult(0);
  counters.OnRequestResult(1229);
  EXPECT_EQ(counters.ErrorCode(), QStringLiteral("Error 1229"));
  EXPECT_FALSE(counters.ErrorText().isEmpty());
  for (int i = 0; i < 30; ++i) counters.OnRequestResult(0);
  EXPECT_TRUE(counters.ErrorCode().isEmpty());
  EXPECT_EQ(counters.processed, 31u);
  EXPECT_EQ(counters.failed, 1u);
  counters.OnTimer();
  EXPECT_EQ(counters.progressMax, 31u);
  EXPECT_EQ(counters.lastSecond, 31u);
  EXPECT_EQ(counters.perSecond, 0u);
  counters.OnTimer();
  EXPECT_EQ(counters.progressMax, 31u);
}

TEST(LoadTestCountersTest, EveryResultATestRequestGivesHasItsOwnText) {
  const struct {
    DWORD result;
    const char* text;
  } cases[] = {
      {1229, "The remote computer refused the network connection."},
      {1736, "The server does not serve this request."},
      {1460, "This operation returned because the timeout period expired."},
      {13, "The data is invalid."},
      {1236, "The network connection was aborted by the local system."},
  };
  for (const auto& c : cases) {
    LoadTestCounters counters;
    counters.OnRequestResult(c.result);
    EXPECT_EQ(counters.ErrorCode(), QStringLiteral("Error %1").arg(c.result));
    EXPECT_EQ(counters.ErrorText(), QString::fromLatin1(c.text)) << c.result;
  }
}

TEST(KesThreadManagerTest, PoolThreadsAreCountedFlushedAndCarriedByReusedThreads) {
  KesThreadManager pool;
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  std::vector<std::thread::id> carriers;
  auto run = [&] {
    std::unique_lock hold(lock);
    carriers.push_back(std::this_thread::get_id());
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  };
  ASSERT_TRUE(pool.StartNewThread(run));
  ASSERT_TRUE(pool.StartNewThread(run));
  EXPECT_FALSE(pool.StartNewThreadBelow(2, run));
  {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return carriers.size() == 2; });
  }
  EXPECT_EQ(pool.GetActiveThreadsCount(), 2u);
  EXPECT_EQ(pool.GetTotalThreadCount(), 2u);
  {
    std::lock_guard hold(lock);
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(WaitFor([&] { return pool.GetActiveThreadsCount() == 0; }));
  EXPECT_EQ(pool.GetTotalThreadCount(), 2u);
  pool.FlushCompletedThreads();
  EXPECT_EQ(pool.GetTotalThreadCount(), 0u);
  // Later runs go to the threads that carried the first two: no new system thread.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.StartNewThread(run));
    ASSERT_TRUE(WaitFor([&] { return pool.GetActiveThreadsCount() == 0; }));
  }
  EXPECT_EQ(carriers.size(), 8u);
  for (std::size_t i = 2; i < carriers.size(); ++i)
    EXPECT_TRUE(carriers[i] == carriers[0] || carriers[i] == carriers[1]) << i;
  pool.StopSpawningNewThreads();
  EXPECT_FALSE(pool.StartNewThread(run));
  pool.TerminateAllThreads();
  EXPECT_EQ(pool.GetTotalThreadCount(), 0u);
  pool.Reset();
  EXPECT_TRUE(pool.StartNewThread(run));
  pool.TerminateAllThreads();
}

TEST(KesThreadManagerTest, AThreadThatEndsMayStartTheNextRunOnItself) {
  KesThreadManager pool;
  std::atomic<int> runs{0};
  std::mutex lock;
  std::vector<std::thread::id> carriers;
  std::function<void()> run = [&] {
    std::lock_guard hold(lock);
    carriers.push_back(std::this_thread::get_id());
    ++runs;
  };
  pool.SetOnThreadEnded([&] {
    pool.FlushCompletedThreads();
    if (runs.load() < 20) pool.StartNewThreadBelow(1, run);
  });
  ASSERT_TRUE(pool.StartNewThread(run));
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 20 && pool.GetActiveThreadsCount() == 0; }));
  pool.StopSpawningNewThreads();
  pool.TerminateAllThreads();
  std::lock_guard hold(lock);
  for (const std::thread::id id : carriers) EXPECT_EQ(id, carriers.front());
}

TEST(LoadTestEngineTest, EveryProcessedRequestWasServedAndNoneFailed) {
  Rig rig;
  auto& [server, sender, tally, engine] = rig;
  ASSERT_EQ(server.Start(0, kSettings), 0u);
  engine.SetPoolSize(5);
  engine.SetTypeTicked(LOADTEST_CHECK_UPDATE, true);
  engine.StartTest({u"127.0.0.1", server.Port(), 2000});
  ASSERT_TRUE(WaitFor([&] { return tally.processed.load() >= 50; }));
  engine.StopTest();
  EXPECT_FALSE(engine.Running());
  EXPECT_EQ(tally.failed.load() - tally.closed.load(), 0u);
  const std::size_t served = server.Served(12) + server.Served(10);
  // A request the server answered while Stop closed its connection is served but not counted.
  EXPECT_GE(served, tally.processed.load());
  EXPECT_LE(served - tally.processed.load(), 5u);
  EXPECT_GT(tally.byType[LOADTEST_CHECK_UPDATE].load(), 0u);
  EXPECT_EQ(tally.byType[LOADTEST_AUDIT_RMC].load(), 0u);
  server.Stop();
}

// A loopback port a server had and gave up: connections to it are refused.
std::uint16_t ClosedPort() {
  kes::centralserver::CentralServer gone;
  EXPECT_EQ(gone.Start(0, kSettings), 0u);
  const std::uint16_t port = gone.Port();
  gone.Stop();
  return port;
}

TEST(LoadTestEngineTest, ARefusingServerCountsFailuresWithTheRefusal) {
  const std::uint16_t port = ClosedPort();
  Rig rig;
  auto& [server, sender, tally, engine] = rig;
  engine.SetPoolSize(3);
  engine.StartTest({u"127.0.0.1", port, 100});
  ASSERT_TRUE(WaitFor([&] { return tally.failed.load() >= 10; }));
  engine.StopTest();
  EXPECT_EQ(tally.processed.load(), 0u);
  EXPECT_EQ(tally.lastError.load(), 1229u);
}

// A request that fails comes back at once: a cycle that failed waits for the manager's next pass instead of
// starting again at once, so sixty-four threads send at most a pool's cycles a pass, not as many as they can.
TEST(LoadTestEngineTest, FailedCyclesWaitForTheManagersNextPass) {
  const std::uint16_t refusing = ClosedPort();
  const struct {
    const char* what;
    DWORD port;
    DWORD error;
  } cases[] = {{"a closed port", refusing, 1229}, {"a port no connection can have", 0x10000, 87}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto& [server, sender, tally, engine] = rig;
    engine.SetPoolSize(kMaxLoad);
    for (KCS_LOADTEST_TYPE type : {LOADTEST_CHECK_UPDATE, LOADTEST_AUDIT_RMC, LOADTEST_AUDIT_LOGIN})
      engine.SetTypeTicked(type, true);
    constexpr unsigned kPerPass = kMaxLoad * 4;
    const auto started = std::chrono::steady_clock::now();
    engine.StartTest({u"127.0.0.1", c.port, 100});
    ASSERT_TRUE(WaitFor([&] { return tally.failed.load() > 2 * kPerPass; }));
    engine.StopTest();
    const auto passes = static_cast<unsigned>((std::chrono::steady_clock::now() - started) / 100ms) + 1;
    EXPECT_LE(tally.failed.load(), passes * kPerPass);
    EXPECT_EQ(tally.processed.load(), 0u);
    EXPECT_EQ(tally.lastError.load(), c.error);
  }
}

TEST(LoadTestEngineTest, StopFreesRequestsBlockedOnASilentServerAtOnce) {
  Rig rig;
  auto& [server, sender, tally, engine] = rig;
  kes::centralserver::Script script;
  ASSERT_TRUE(kes::centralserver::ParseScript("12 silence always\n", script));
  ASSERT_EQ(server.Start(0, kSettings, script), 0u);
  engine.SetPoolSize(8);
  engine.StartTest({u"127.0.0.1", server.Port(), 20000});
  ASSERT_TRUE(WaitFor([&] { return engine.ActiveThreads() == 8 && server.Served(12) >= 8; }));
  const auto before = std::chrono::steady_clock::now();
  engine.StopTest();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "a hang guard, half the exchanges' 20 s";
  EXPECT_EQ(engine.ActiveThreads(), 0u);
  EXPECT_EQ(tally.processed.load(), 0u);
  server.Stop();
}

TEST(LoadTestEngineTest, PoolSizeAndTypesChangeWhileSixtyFourThreadsRun) {
  Rig rig;
  auto& [server, sender, tally, engine] = rig;
  ASSERT_EQ(server.Start(0, kSettings), 0u);
  engine.SetPoolSize(64);
  engine.StartTest({u"127.0.0.1", server.Port(), 2000});
  for (int round = 0; round < 20; ++round) {
    engine.SetPoolSize(round % 2 ? 64 : 1 + round);
    engine.SetTypeTicked(static_cast<KCS_LOADTEST_TYPE>(1 + round % 3), round % 2 == 0);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WaitFor([&] { return tally.byType[LOADTEST_AUDIT_LOGIN].load() > 0 || tally.processed.load() > 200; }));
  engine.StopTest();
  EXPECT_EQ(engine.ActiveThreads(), 0u);
  EXPECT_GT(tally.processed.load(), 0u);
  EXPECT_EQ(tally.failed.load() - tally.closed.load(), 0u) << "the last error: " << tally.lastError.load();
  server.Stop();
}

}  // namespace
}  // namespace kes::tester

namespace kes::tester {
namespace {

TEST(LoadTestArgumentsTest, CommandLineBecomesOptionsOrAMessage) {
  struct Case { QStringList args; bool ok; DWORD port; unsigned threads; DWORD ttl; std::size_t types; bool baseline = false; const char16_t* host = u"srv01"; };
  const Case cases[] = {
      {{"srv01"}, true, 21160, 5, 2000, 0},
      // An IPv6 address in brackets, with or without its port; bare, its last colon is no port.
      {{"[fe80::1]:9000"}, true, 9000, 5, 2000, 0, false, u"fe80::1"},
      {{"[::1]"}, true, 21160, 5, 2000, 0, false, u"::1"},
      {{"fe80::1"}, false, 0, 0, 0, 0},
      {{"::1"}, false, 0, 0, 0, 0},
      {{"[::1"}, false, 0, 0, 0, 0},
      {{"[::1]9000"}, false, 0, 0, 0, 0},
      {{"[]:9000"}, false, 0, 0, 0, 0},
      {{"srv01:0"}, true, 21160, 5, 2000, 0},
      {{"srv01:9000", "--threads", "64", "--ttl", "50", "--types", "0,1,3"}, true, 9000, 64, 100, 2},
      {{"srv01", "--baseline", "--threads", "2"}, true, 21160, 2, 2000, 0, true},
      {{"srv01", "--threads", "2", "--baseline"}, true, 21160, 2, 2000, 0, true},
      {{}, false, 0, 0, 0, 0},
      {{"--threads", "3"}, false, 0, 0, 0, 0},
      {{"srv01:x"}, false, 0, 0, 0, 0},
      {{"srv01", "--threads", "65"}, false, 0, 0, 0, 0},
      {{"srv01", "--types", "0,4"}, false, 0, 0, 0, 0},
      {{"srv01", "--seconds"}, false, 0, 0, 0, 0},
      {{"srv01", "--bogus", "1"}, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LoadTestOptions options;
    QString message;
    EXPECT_EQ(ParseLoadTestArguments(c.args, options, &message), c.ok) << c.args.join(u' ').toStdString();
    EXPECT_EQ(message.isEmpty(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(options.target.host, c.host);
    EXPECT_EQ(options.target.port, c.port);
    EXPECT_EQ(options.threads, c.threads);
    EXPECT_EQ(options.target.ttlMs, c.ttl);
    EXPECT_EQ(options.types.size(), c.types);
    EXPECT_EQ(options.baseline, c.baseline);
  }
}

TEST(LoadTestRunTest, TheBaselineRunsTheRawClientAfterTheEngineAndGivesTheRatio) {
  kes::centralserver::CentralServer server;
  ASSERT_EQ(server.Start(0, kSettings), 0u);
  LoadTestOptions options;
  options.target = {u"127.0.0.1", server.Port(), 2000};
  options.threads = 2;
  options.types = {LOADTEST_CHECK_UPDATE, LOADTEST_AUDIT_LOGIN};
  options.seconds = 1;
  options.baseline = true;
  TestRequestSender sender(TestIdentity());
  QTemporaryDir dir;
  const std::string path = dir.filePath(QStringLiteral("out.txt")).toStdString();
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  const LoadTestTotals totals = RunLoadTest(options, sender, out);
  std::fclose(out);
  server.Stop();
  EXPECT_GT(totals.engine.processed, 0u);
  EXPECT_EQ(totals.engine.failed, 0u);
  EXPECT_GT(totals.rawAnswered, 0u);
  EXPECT_EQ(totals.rawFailed, 0u);
  // Every kind of the cycle was served.
  EXPECT_GT(server.Served(10), 0u);
  EXPECT_GT(server.Served(13), 0u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("second 1: processed "), std::string::npos) << text;
  EXPECT_NE(text.find("baseline second 1: answered "), std::string::npos) << text;
  EXPECT_NE(text.find(", ratio "), std::string::npos) << text;
}

}  // namespace
}  // namespace kes::tester

namespace kes::tester {
namespace {

TEST(StandInServerTest, SettingsFileFeatureSwitchAndStatsAsTestRequestsSeeThem) {
  QTemporaryDir dir;
  const std::filesystem::path settings = dir.filePath(QStringLiteral("settings.txt")).toStdString();
  const std::filesystem::path stats = dir.filePath(QStringLiteral("stats.json")).toStdString();
  std::ofstream(settings) << "7|1|600|1|10=1|0|\n";
  kes::centralserver::CentralServer server;
  server.SetStatsFile(stats);
  ASSERT_EQ(server.Start(0, u""), 0u);
  server.WatchSettings(settings);
  EXPECT_EQ(server.Text(), u"7|1|600|1|10=1|0|");
  TestRequestSender sender(TestIdentity());
  EXPECT_EQ(sender.SendTestRequest(LOADTEST_FIRST_TIME, u"127.0.0.1", server.Port(), 2000), 0u);
  EXPECT_EQ(sender.SendTestRequest(LOADTEST_AUDIT_LOGIN, u"127.0.0.1", server.Port(), 2000), 0u);

  // A version bump is a file write: the next request is served the new text.
  std::ofstream(settings) << "8|1|600|1|10=0|0|";
  EXPECT_EQ(sender.SendTestRequest(LOADTEST_CHECK_UPDATE, u"127.0.0.1", server.Port(), 2000), 0u);
  EXPECT_EQ(server.Text(), u"8|1|600|1|10=0|0|");

  server.SetFeatureOff(true);
  EXPECT_EQ(sender.SendTestRequest(LOADTEST_FIRST_TIME, u"127.0.0.1", server.Port(), 2000), 1736u);
  EXPECT_EQ(sender.SendTestRequest(LOADTEST_CHECK_UPDATE, u"127.0.0.1", server.Port(), 2000), 1736u);
  ASSERT_TRUE(WaitFor([&] { return server.Served(10) == 2; }));
  server.Stop();

  QFile file(QString::fromStdString(stats.string()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
  const QJsonObject answered = json[QStringLiteral("answered")].toObject();
  EXPECT_EQ(answered[QStringLiteral("12")].toInt(), 2);
  EXPECT_EQ(answered[QStringLiteral("10")].toInt(), 2);
  EXPECT_EQ(answered[QStringLiteral("13")].toInt(), 1);
  EXPECT_EQ(json[QStringLiteral("identity")].toObject()[QStringLiteral("C_SN")].toString(), QStringLiteral("TESTHOST"));
  ASSERT_EQ(json[QStringLiteral("audits")].toArray().size(), 1);
  EXPECT_TRUE(json[QStringLiteral("audits")].toArray()[0].toString().startsWith(QStringLiteral("2 8 ")));
}

// A reply is a processed request only when it carries what the client reads from it: a server that
// answers with a refusal, or with no text where the settings belong, fails the request with its reason.
TEST(StandInServerTest, RepliesWithoutTheirSettingsFailTheRequest) {
  struct Case {
    const char* script;
    KCS_LOADTEST_TYPE type;
    DWORD result;
  } cases[] = {
      {"12 code 5 always", LOADTEST_FIRST_TIME, 5},
      {"12 code 0 always", LOADTEST_FIRST_TIME, ERROR_INVALID_DATA},
      {"12 code 65541 always", LOADTEST_FIRST_TIME, 5},
      {"12 text 7|1|600|1|10=1|0| always", LOADTEST_FIRST_TIME, 0},
      {"10 code 5 always", LOADTEST_CHECK_UPDATE, 5},
      {"10 code 1 always", LOADTEST_CHECK_UPDATE, ERROR_INVALID_DATA},
      {"10 code 0 always", LOADTEST_CHECK_UPDATE, 0},
      {"10 text 7|1|600|1|10=1|0| always", LOADTEST_CHECK_UPDATE, 0},
  };
  TestRequestSender sender(TestIdentity());
  for (const Case& c : cases) {
    kes::centralserver::Script script;
    ASSERT_TRUE(kes::centralserver::ParseScript(c.script, script)) << c.script;
    kes::centralserver::CentralServer server;
    ASSERT_EQ(server.Start(0, kSettings, script), 0u) << c.script;
    EXPECT_EQ(sender.SendTestRequest(c.type, u"127.0.0.1", server.Port(), 2000), c.result) << c.script;
    server.Stop();
  }
}

TEST(StandInServerTest, StatsKeepTheNewestAuditsAndFollowARunningServer) {
  QTemporaryDir dir;
  const QString stats = dir.filePath(QStringLiteral("stats.json"));
  kes::centralserver::CentralServer server;
  server.SetStatsFile(stats.toStdString());
  ASSERT_EQ(server.Start(0, u"7|1|600|1|10=1|0|"), 0u);
  TestRequestSender sender(TestIdentity());
  auto read = [&] {
    QFile file(stats);
    if (!file.open(QIODevice::ReadOnly)) return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
  };
  // 100 login audits, then 30 remote-control ones once those are in: the newest 100 are 70 and 30.
  auto send = [&](KCS_LOADTEST_TYPE type, int count, int total) {
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(sender.SendTestRequest(type, u"127.0.0.1", server.Port(), 2000), 0u);
    // Written by the server while it runs, not only when it stops.
    ASSERT_TRUE(WaitFor([&] { return read()[QStringLiteral("auditCount")].toInt() == total; }));
  };
  send(LOADTEST_AUDIT_LOGIN, 100, 100);
  send(LOADTEST_AUDIT_RMC, 30, 130);
  const QJsonObject json = read();
  EXPECT_EQ(json[QStringLiteral("answered")].toObject()[QStringLiteral("13")].toInt(), 130);
  const QJsonArray audits = json[QStringLiteral("audits")].toArray();
  ASSERT_EQ(audits.size(), 100);
  int remoteControl = 0, login = 0;
  for (const QJsonValue& audit : audits) {
    remoteControl += audit.toString().startsWith(QStringLiteral("1 8 "));
    login += audit.toString().startsWith(QStringLiteral("2 8 "));
  }
  EXPECT_EQ(remoteControl, 30);
  EXPECT_EQ(login, 70);
  server.Stop();
}

TEST(StandInServerTest, TheLogKeepsItsNewestLinesAndTheFileEveryOne) {
  QTemporaryDir dir;
  const std::filesystem::path logFile = dir.filePath(QStringLiteral("server.log")).toStdString();
  kes::centralserver::CentralServer server;
  server.SetLogFile(logFile);
  server.SetLogLimit(3);
  ASSERT_EQ(server.Start(0, kSettings), 0u);
  TestRequestSender sender(TestIdentity());
  for (KCS_LOADTEST_TYPE type : {LOADTEST_FIRST_TIME, LOADTEST_FIRST_TIME, LOADTEST_FIRST_TIME, LOADTEST_CHECK_UPDATE,
                                 LOADTEST_CHECK_UPDATE})
    ASSERT_EQ(sender.SendTestRequest(type, u"127.0.0.1", server.Port(), 2000), 0u);
  server.Stop();
  const std::vector<std::string> kept = server.Log();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept[0].starts_with("request 12 ")) << kept[0];
  EXPECT_TRUE(kept[1].starts_with("request 10 ")) << kept[1];
  EXPECT_TRUE(kept[2].starts_with("request 10 ")) << kept[2];
  std::ifstream in(logFile);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, 5);
}

TEST(StandInServerTest, ClientsThatNeverSendTheirHeaderHoldNoOtherConnectionBack) {
  kes::centralserver::CentralServer server;
  ASSERT_EQ(server.Start(0, kSettings), 0u);
  // Each silent connection would keep an accepting thread waiting 3 s for its header; six of them
  // outlast a connecting client's three tries of 5 s each for the header's answer.
  std::vector<int> silent;
  for (int i = 0; i < 6; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    silent.push_back(fd);
  }
  TestRequestSender sender(TestIdentity());
  EXPECT_EQ(sender.SendTestRequest(LOADTEST_FIRST_TIME, u"127.0.0.1", server.Port(), 2000), 0u);
  EXPECT_EQ(server.Served(12), 1u);
  for (const int fd : silent) ::close(fd);
  server.Stop();
}

// kescentralsrv as a process, stopped by its id when the object goes. Spawned rather than a QProcess: once
// Qt has started a program from this process, ThreadSanitizer loses the locks its threads take.
struct StandInProcess {
  kes::testing::Spawned process{kes::testing::Spawned::Pipes{},
                                {KES_CENTRALSRV, "--port", "0", "--text", kes::text::toUtf8(kSettings)}};
  std::uint16_t port = 0;
  StandInProcess() {
    const std::string line = process.ReadLine();
    if (line.rfind("listening ", 0) == 0)
      port = static_cast<std::uint16_t>(std::strtoul(line.c_str() + 10, nullptr, 10));
  }
};

// A peer holding forty idle connections to kescentralsrv stalls no other client: the header's 500 ms
// limit frees the workers it takes, its share of them leaves the rest to others, and every request from
// another address is answered within its ttl.
TEST(StandInServerProcessTest, APeerHoldingIdleConnectionsStallsNoOtherClient) {
  StandInProcess server;
  ASSERT_NE(server.port, 0u);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = IdleConnection("127.0.0.2", server.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  TestRequestSender sender(TestIdentity());
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(sender.SendTestRequest(LOADTEST_FIRST_TIME, u"127.0.0.1", server.port, 2000), 0u) << i;
  // The server ends every idle connection itself; the 10 s wait only guards against a hang.
  for (const int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
}

// A server that answers the header and then trickles a message a byte at a time, never finishing it.
class TricklingServer {
 public:
  TricklingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard hold(lock_);
        trickles_.emplace_back([this, fd] { Trickle(fd); });
      }
    });
  }
  ~TricklingServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    ::close(listener_);
    std::lock_guard hold(lock_);
    for (std::thread& t : trickles_) t.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Trickle(int fd) {
    // The header answered as asked, then a message of 16 MiB announced and never sent.
    std::uint8_t head[8];
    std::uint8_t start[12];
    if (::recv(fd, head, sizeof head, MSG_WAITALL) == 8) {
      kes::agent::IniHeader reply = kes::agent::IniHeader::Load(head);
      kes::agent::IniHeader{0, reply.type}.Store(start);
      kes::agent::StoreU32(start + 8, 16u << 20);
      ::send(fd, start, sizeof start, MSG_NOSIGNAL);
      const std::uint8_t byte = 0;
      while (!stop_ && ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::mutex lock_;
  std::vector<std::thread> trickles_;
};

// Against a trickling server every request ends at its ttl and counts as failed, in the engine and in the
// baseline alike, and probewright --load-test --baseline ends when its seconds are up.
TEST(LoadTestRunTest, ATricklingServerFailsEveryRequestAndTheRunEndsOnTime) {
  TricklingServer trickling;
  QProcess probewright;
  probewright.start(QStringLiteral(KES_PROBEWRIGHT),
                    {QStringLiteral("--load-test"), QStringLiteral("127.0.0.1:%1").arg(trickling.Port()),
                     QStringLiteral("--threads"), QStringLiteral("2"), QStringLiteral("--seconds"), QStringLiteral("1"),
                     QStringLiteral("--ttl"), QStringLiteral("300"), QStringLiteral("--baseline")});
  // Two runs of a second each: the 60 s wait only guards against a hang.
  const bool ended = probewright.waitForFinished(60000);
  if (!ended) {
    probewright.kill();
    probewright.waitForFinished();
  }
  ASSERT_TRUE(ended);
  const QString out = QString::fromLocal8Bit(probewright.readAllStandardOutput());
  const QRegularExpression engine(QStringLiteral("total: processed 0 failed ([1-9][0-9]*)"));
  const QRegularExpression baseline(QStringLiteral("baseline: answered 0 failed ([1-9][0-9]*)"));
  EXPECT_TRUE(engine.match(out).hasMatch()) << out.toStdString();
  EXPECT_TRUE(baseline.match(out).hasMatch()) << out.toStdString();
}

// A relay to a server that holds the connection it accepts until it is released, then carries its bytes
// both ways: a logon that is still under way when the test says so. The client's end stays open until
// the relay goes, as a server that never answers would keep it.
class HeldRelay {
 public:
  explicit HeldRelay(std::uint16_t upstream) : upstream_(upstream) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    relaying_ = std::thread([this] { Relay(); });
  }
  ~HeldRelay() {
    {
      std::lock_guard hold(lock_);
      released_ = ending_ = true;
      release_.notify_all();
    }
    ::shutdown(listener_, SHUT_RDWR);
    relaying_.join();
    ::close(listener_);
  }
  std::uint16_t Port() const { return port_; }
  bool Accepted() const { return accepted_.load(); }
  void Release() {
    std::lock_guard hold(lock_);
    released_ = true;
    release_.notify_all();
  }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  void Relay() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    accepted_ = true;
    {
      std::unique_lock hold(lock_);
      release_.wait(hold, [this] { return released_; });
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(upstream_);
    if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buffer[4096];
      for (bool open = true; open && ::poll(ends, 2, -1) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (!ends[i].revents) continue;
          const ssize_t got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
          open = got > 0 && ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
        }
      }
    }
    ::close(server);
    std::unique_lock hold(lock_);
    release_.wait(hold, [this] { return ending_; });
    ::close(client);
  }

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> accepted_{false};
  std::mutex lock_;
  std::condition_variable release_;
  bool released_ = false;
  bool ending_ = false;
  std::thread relaying_;
};

// A close while a request is still logging on ends that request once its logon is done, not at its ttl:
// the connection it makes comes after the close that had none to shut.
TEST(TestRequestSenderTest, ACloseDuringTheLogonEndsTheRequestWhenTheLogonIsDone) {
  kes::centralserver::CentralServer server;
  kes::centralserver::Script script;
  ASSERT_TRUE(kes::centralserver::ParseScript("12 silence always\n", script));
  ASSERT_EQ(server.Start(0, kSettings, script), 0u);
  HeldRelay relay(server.Port());
  TestRequestSender sender(TestIdentity());
  std::atomic<DWORD> result{0};
  std::atomic<bool> ended{false};
  std::thread request([&] {
    result = sender.SendTestRequest(LOADTEST_FIRST_TIME, u"127.0.0.1", relay.Port(), 60000);
    ended = true;
  });
  EXPECT_TRUE(WaitFor([&] { return relay.Accepted(); }));
  sender.CloseTestRequestClients();
  relay.Release();
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 30s)) << "a hang guard, half the request's 60 s ttl";
  request.join();
  EXPECT_EQ(result.load(), kTestRequestClosed);
  EXPECT_EQ(server.Served(12), 0u);
  server.Stop();
}

TEST(TestRequestSenderTest, ClosedClientsEndEveryRequestWithTheAbortCode) {
  TestRequestSender sender(TestIdentity());
  sender.CloseTestRequestClients();
  EXPECT_EQ(sender.SendTestRequest(LOADTEST_FIRST_TIME, u"127.0.0.1", 1, 100), kTestRequestClosed);
  sender.IniTestRequestClientCount(1);
  EXPECT_EQ(sender.SendTestRequest(LOADTEST_FIRST_TIME, u"127.0.0.1", 1, 100), 1229u);
  EXPECT_EQ(sender.SendTestRequest(static_cast<KCS_LOADTEST_TYPE>(4), u"127.0.0.1", 1, 100), 87u);
}

}  // namespace
}  // namespace kes::tester
