// One central database for every program of a computer: toolwright, kesconsole and probewright started
// as processes on one network root, as one user of one computer, name the same database whichever
// source decides settings 601 to 607 (a secured settings text of the central server that dns.json
// publishes, group policy, the user's own key).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/central/tests/own_account.h"
#include "core/profile.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"

// The console's process helper starts any program given to it.
#define KESCONSOLE_PROGRAM TOOLWRIGHT_PROGRAM
#include "console/tests/process.h"

namespace {

namespace fs = std::filesystem;
using kes::testing::Process;

// A member of the fixture's domain kestrava.test, whose central servers dns.json names.
constexpr char kComputer[] = "SRV01";
constexpr char16_t kPolicyKey[] = u"SOFTWARE\\Policies\\Halbrook Systems\\Kestrava Universal Settings\\KDB";
// What the start of the central services writes to the debug trace once the database is open.
constexpr char kTraceMarker[] = "IKCoS::globalInitialize : central database ";
constexpr char kReportLabel[] = "Central Database: ";

// The databases the three programs named in one round.
struct Named {
  std::string toolwright, kesconsole, probewright;
};

class OneCentralDatabaseTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    computer_.emplace("KESTRAVA_COMPUTERNAME", kComputer);
    work_ = root_.parent_path() / (root_.filename().string() + "-work");
    fs::create_directories(work_ / "runtime");
    ::chmod((work_ / "runtime").c_str(), 0700);
    drive_ = root_ / "hosts" / kComputer / "drive_c";
    // The programs log on to the central server as the account they run as.
    users_.emplace("NTLM_USER_FILE", (work_ / "ntlm-users").string());
    kes::agent::central::testing::AddOwnAccount(root_, kComputer);
    std::ifstream dns(root_ / "dns.json");
    dns_.assign(std::istreambuf_iterator<char>(dns), std::istreambuf_iterator<char>());

    // The debug trace is where toolwright and kesconsole name the database they opened.
    kes::registry::Key key;
    ASSERT_EQ(kes::registry::createKey(kes::registry::Hive::LocalMachine, u"SOFTWARE\\Halbrook Systems",
                                       KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    ASSERT_EQ(key.setDword(u"EnableDebugTrace", 1), ERROR_SUCCESS);
    // kesconsole runs a definition of this computer.
    fs::create_directories(drive_ / "Demo");
    fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / "Demo Spooler.ksa", drive_ / "Demo" / "Demo Spooler.ksa");
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
    computer_.reset();
    users_.reset();
    NetworkRootTest::TearDown();
  }

  std::vector<std::string> Env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env = {"KESTRAVA_ROOT=" + root_.string(),
                                    std::string("KESTRAVA_COMPUTERNAME=") + kComputer,
                                    "XDG_RUNTIME_DIR=" + (work_ / "runtime").string(),
                                    "QT_QPA_PLATFORM=offscreen",
                                    "NTLM_USER_FILE=" + (work_ / "ntlm-users").string(),
                                    // The debug trace's two files, both on the computer's drive.
                                    "SystemDrive=C:",
                                    "TMP=C:\\Windows\\Temp",
                                    "TEMP=C:\\Windows\\Temp"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // kescentralsrv serving the text, published by an SRV record of the computer's domain.
  void ServeCentralSettings(const std::string& text) {
    server_ = std::make_unique<Process>(work_, std::vector<std::string>{"--port", "0", "--text", text}, Env(),
                                        KES_CENTRALSRV);
    std::string port;
    ASSERT_TRUE(kes::testing::WaitFor([&] {
      const std::string out = server_->Out();
      const std::size_t end = out.find('\n');
      if (!out.starts_with("listening ") || end == std::string::npos) return false;
      port = out.substr(10, end - 10);
      return true;
    }, std::chrono::seconds(30))) << "hang guard: kescentralsrv never listened: " << server_->Err();
    QJsonObject dns = QJsonDocument::fromJson(QByteArray::fromStdString(dns_)).object();
    QJsonArray srv = dns[QStringLiteral("srv")].toArray();
    srv.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("_kestrava._tcp.kestrava.test")},
                           {QStringLiteral("target"), QStringLiteral("127.0.0.1")},
                           {QStringLiteral("port"), std::stoi(port)},
                           {QStringLiteral("priority"), 0},
                           {QStringLiteral("weight"), 10}});
    dns[QStringLiteral("srv")] = srv;
    std::ofstream(root_ / "dns.json") << QJsonDocument(dns).toJson().toStdString();
  }
  void StopCentralServer() {
    server_.reset();
    std::ofstream(root_ / "dns.json") << dns_;
  }

  static std::string LastNamed(const std::string& text, const std::string& marker) {
    const std::size_t at = text.rfind(marker);
    if (at == std::string::npos) return {};
    const std::size_t from = at + marker.size();
    return text.substr(from, text.find_first_of("\r\n", from) - from);
  }
  std::string Traced(const char* program) const {
    return LastNamed(kes::testing::ReadFile(drive_ / ("Kes8Log_" + std::string(program) + ".txt")), kTraceMarker);
  }

  // Each program started once, and ended (by its pid when a hang guard runs out).
  Named RunThePrograms() {
    for (const char* program : {"toolwright", "kesconsole"}) fs::remove(drive_ / ("Kes8Log_" + std::string(program) + ".txt"));
    Named named;
    {
      const fs::path script = work_ / "close.ui";
      std::ofstream(script) << "dialog CIPScannerDlg 30000\nclose\n";
      Process toolwright(work_, {"/ipscn"}, Env({"KESTRAVA_UI_SCRIPT=" + script.string()}), TOOLWRIGHT_PROGRAM);
      const kes::testing::Outcome ended = Await(toolwright);
      EXPECT_EQ(ended.exit, 0) << ended.err;
      named.toolwright = Traced("toolwright");
    }
    {
      Process kesconsole(work_, {"run", "C:\\Demo\\Demo Spooler.ksa"}, Env(), KES_KESCONSOLE);
      const kes::testing::Outcome ended = Await(kesconsole);
      // The group of the demo's scope is not in this network: its run may fail, but it runs.
      EXPECT_LE(ended.exit, 1) << ended.err;
      named.kesconsole = Traced("kesconsole");
    }
    {
      const fs::path report = work_ / "report.txt";
      Process probewright(work_, {"--report", report.string()}, Env(), KES_PROBEWRIGHT);
      const kes::testing::Outcome ended = Await(probewright);
      EXPECT_EQ(ended.exit, 0) << ended.err;
      named.probewright = LastNamed(kes::testing::ReadFile(report), kReportLabel);
    }
    return named;
  }

  // The process's end, waited for up to two minutes: a hang guard, far above the seconds a start takes.
  static kes::testing::Outcome Await(Process& process) {
    const bool ended = kes::testing::WaitFor([&] {
      siginfo_t info{};
      return ::waitid(P_PID, process.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == process.pid();
    }, std::chrono::minutes(2));
    EXPECT_TRUE(ended) << "hang guard: still running after two minutes";
    if (!ended) ::kill(process.pid(), SIGKILL);
    return process.Wait();
  }

  static void SetText(const kes::registry::Key& key, const char16_t* name, const char16_t* value) {
    ASSERT_TRUE(key);
    ASSERT_EQ(key.setString(name, value), ERROR_SUCCESS);
  }

  fs::path work_, drive_;
  std::string dns_;
  std::unique_ptr<Process> server_;

 private:
  std::optional<kes::testing::ScopedEnv> computer_;
  std::optional<kes::testing::ScopedEnv> users_;
};

// The full order of sources on one computer: the central server's secured text over group policy over
// the user's own key; each round takes the deciding source away, and the three programs follow it alike.
TEST_F(OneCentralDatabaseTest, EveryProgramNamesTheDatabaseOfTheDecidingSource) {
  kes::registry::Key policy;
  ASSERT_EQ(kes::registry::createKey(kes::registry::Hive::LocalMachine, kPolicyKey, KEY_ALL_ACCESS, policy),
            ERROR_SUCCESS);
  SetText(policy, u"DatabaseName", u"PolicyDb");
  SetText(OpenProfileKey(u"KDB", false, false), u"DatabaseName", u"LocalDb");
  // The central folder is one an administrator made for it.
  fs::create_directories(drive_ / "Kestrava Central");
  ServeCentralSettings("7|1|600|2|602=CentralDb|603=C:\\Kestrava Central|0");

  const Named central = RunThePrograms();
  EXPECT_EQ(central.toolwright, (drive_ / "Kestrava Central" / "CentralDb.db3").string());
  EXPECT_EQ(central.kesconsole, central.toolwright);
  EXPECT_EQ(central.probewright, central.toolwright);
  EXPECT_TRUE(fs::exists(central.toolwright));

  StopCentralServer();
  const Named byPolicy = RunThePrograms();
  EXPECT_EQ(fs::path(byPolicy.toolwright).filename(), "PolicyDb.db3");
  EXPECT_EQ(byPolicy.kesconsole, byPolicy.toolwright);
  EXPECT_EQ(byPolicy.probewright, byPolicy.toolwright);
  EXPECT_TRUE(fs::exists(byPolicy.toolwright));

  ASSERT_EQ(policy.deleteValue(u"DatabaseName"), ERROR_SUCCESS);
  const Named local = RunThePrograms();
  EXPECT_EQ(local.toolwright, (fs::path(byPolicy.toolwright).parent_path() / "LocalDb.db3").string());
  EXPECT_EQ(local.kesconsole, local.toolwright);
  EXPECT_EQ(local.probewright, local.toolwright);
  EXPECT_TRUE(fs::exists(local.toolwright));
}

}  // namespace
