// toolwright run as its own processes, offscreen, on a fixture network root, driven by UI scripts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/profile.h"
#include "outside/kescmn/ddesupport.h"
#include "outside/kesuiext/screenshotcheck.h"
#include "outside/kesuiext/tests/qtapp.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

// The console's process helper starts any program given to it.
#define KESCONSOLE_PROGRAM TOOLWRIGHT_PROGRAM
#include "console/tests/process.h"

namespace {

namespace fs = std::filesystem;
using kes::testing::Outcome;
using kes::testing::Process;

constexpr char kAgentAddress[] = "127.0.0.77";

class ToolwrightProcessTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    // The tools run as TESTHOST (the tests' KESTRAVA_COMPUTERNAME), which must be one of the network's.
    fs::create_directories(root_ / "hosts" / "TESTHOST");
    kes::testing::testApplication();
    work_ = root_.parent_path() / (root_.filename().string() + "-work");
    fs::create_directories(work_);
    runtimeFolder_.emplace("ktw");
    runtime_ = runtimeFolder_->path();
    ASSERT_FALSE(runtime_.empty());
    runtimeEnv_.emplace("XDG_RUNTIME_DIR", runtime_.string());
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    runtimeEnv_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
    runtimeFolder_.reset();
    NetworkRootTest::TearDown();
  }

  // One agent that accepts on its own loopback address, listed in the address table.
  void ListeningAgent() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kAgentAddress, &a.sin_addr);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    std::ofstream(root_ / "addresses", std::ios::app) << "AGENT9 " << kAgentAddress << ":" << ntohs(a.sin_port) << "\n";
  }

  std::string Script(const std::string& name, const std::string& text) {
    const fs::path path = work_ / name;
    std::ofstream(path) << text;
    return path.string();
  }
  std::vector<std::string> Env(const std::string& script) const {
    return {"KESTRAVA_ROOT=" + root_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(), "KESTRAVA_UI_SCRIPT=" + script,
            "KESTRAVA_SCREENSHOT_DIR=" + (work_ / "shots").string(), "QT_QPA_PLATFORM=offscreen"};
  }
  std::unique_ptr<Process> Start(const std::vector<std::string>& args, const std::string& script = "") {
    return std::make_unique<Process>(work_, args, Env(script));
  }
  // Waits for the process (serving DDE meanwhile) up to the limit; a process still running is killed.
  static Outcome Finish(Process& p, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    siginfo_t info{};
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
      info.si_pid = 0;
      ended = ::waitid(P_PID, p.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid();
      if (!ended) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(ended) << "still running after " << limit.count() << " s";
    if (!ended) ::kill(p.pid(), SIGKILL);
    return p.Wait();
  }
  // The instances of Toolwright that serve DDE, waited for up to 30 s (none when none came).
  static std::vector<DdeConversation> RunningInstances(CDDESupport& client) {
    std::vector<DdeConversation> found;
    kes::testing::WaitFor([&] {
      QCoreApplication::processEvents();
      found = client.ddeQueryServiceInstances("kestrava.tools.v8", "toolsControl");
      return !found.empty();
    }, std::chrono::seconds(30));
    return found;
  }
  static QJsonObject ReadJson(const fs::path& path) {
    QFile f(QString::fromStdString(path.string()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }
  std::vector<fs::path> Databases() const {
    std::vector<fs::path> out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root_))
      if (e.path().filename() == "KestravaV8_DB.db3") out.push_back(e.path());
    return out;
  }
  fs::path FindDatabase() const {
    const std::vector<fs::path> all = Databases();
    return all.empty() ? fs::path() : all.front();
  }
  // Runs the scanner once so the central database exists; its file.
  fs::path CreatedDatabase() {
    auto p = Start({"/ipscn"}, Script("create", "dialog CIPScannerDlg 30000\nclose\n"));
    EXPECT_EQ(Finish(*p).exit, 0);
    std::error_code ec;
    fs::remove_all(work_ / "shots", ec);
    return FindDatabase();
  }
  static void SetOperatorVersion(const fs::path& file, const char* version) {
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "edit");
      db.setDatabaseName(QString::fromStdString(file.string()));
      ASSERT_TRUE(db.open());
      QSqlQuery q(db);
      ASSERT_TRUE(q.exec(QStringLiteral("UPDATE ServiceDBVersion SET Version = '%1' WHERE ServiceName = 'Operator Service'")
                             .arg(version)));
      EXPECT_EQ(q.numRowsAffected(), 1);
      db.close();
    }
    QSqlDatabase::removeDatabase("edit");
  }
  std::string ScanScript(const std::string& dump, const std::string& before = "") const {
    return before + "dialog CIPScannerDlg 30000\nset first " + kAgentAddress + "\nset last " + kAgentAddress +
           "\npress scan\nwait state done 30000\ndump " + (work_ / dump).string() + "\nclose\n";
  }

  fs::path work_, runtime_;
  std::optional<kes::testing::TempFolder> runtimeFolder_;
  std::optional<kes::testing::ScopedEnv> runtimeEnv_;
  int listener_ = -1;
};

TEST_F(ToolwrightProcessTest, TheIpScannerOnAFreshRootCreatesTheDatabaseAndFindsTheAgent) {
  ListeningAgent();
  auto p = Start({"/ipscn"}, Script("scan", ScanScript("scan.json")));
  const Outcome o = Finish(*p);
  ASSERT_EQ(o.exit, 0) << o.err;
  // No broker answers the services' announcements; that is information, not an error for stderr.
  EXPECT_EQ(o.err.find("Failed to create interface"), std::string::npos) << o.err;
  EXPECT_FALSE(FindDatabase().empty());
  const QJsonObject model = ReadJson(work_ / "scan.json");
  const QJsonArray results = model.value("results").toArray();
  ASSERT_EQ(results.size(), 1) << QJsonDocument(model).toJson().toStdString();
  EXPECT_EQ(results[0].toObject().value("address").toString(), kAgentAddress);
  EXPECT_EQ(results[0].toObject().value("name").toString(), "AGENT9");
  EXPECT_TRUE(results[0].toObject().value("agent").toBool());

  QString why;
  EXPECT_TRUE(UiHooks::CheckScreenshot(QString::fromStdString((work_ / "shots").string()), "CIPScannerDlg",
                                       {"Kestrava IP Scanner", "First address:", "Last address:", "Scan", "Stop",
                                        "Address", "Computer", "Agent", "Enter a range of addresses and press Scan.",
                                        "Close"},
                                       &why))
      << why.toStdString();
}

TEST_F(ToolwrightProcessTest, MalformedCommandLinesEndAtOnceWritingNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"/taskman", "h:0"}, {"/rcmd"}, {"/fileman", "[::1"}, {"/taskman", "host:"}, {"/m:h:70000"}}) {
    auto p = Start(args);
    const Outcome o = Finish(*p);
    EXPECT_EQ(o.exit, 2) << args[0];
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  EXPECT_TRUE(FindDatabase().empty());
  EXPECT_TRUE(fs::is_empty(root_ / "hosts" / "TESTHOST"));
  auto help = Start({"--help"});
  const Outcome o = Finish(*help);
  EXPECT_EQ(o.exit, 0);
  EXPECT_NE(o.out.find("usage: toolwright"), std::string::npos);
}

// A running instance that takes the request: the new process ends before it writes anything.
class TakingServer : public CDDESupport {
 public:
  std::atomic<int> pokes{0};
  QString last;

 protected:
  int OnDdePoke(const QString& topic, const QString& item, const QString& text) override {
    ++pokes;
    last = text;
    return topic == "toolsControl" && item == "104" ? 1 : 0;
  }
};

TEST_F(ToolwrightProcessTest, ARunningInstanceTakesTheRequest) {
  TakingServer server;
  ASSERT_TRUE(server.ddeRegisterSrv("kestrava.tools.v8"));
  auto p = Start({"/taskman", "SRV01"});
  const Outcome o = Finish(*p, std::chrono::seconds(20));
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(server.pokes, 1);
  EXPECT_EQ(server.last, "/taskman SRV01");
  EXPECT_TRUE(FindDatabase().empty());
  EXPECT_TRUE(fs::is_empty(root_ / "hosts" / "TESTHOST"));
}

TEST_F(ToolwrightProcessTest, TheRunningScannerIsFoundAndBroughtToTheFront) {
  const std::string dump = (work_ / "front.json").string();
  auto first = Start({"/ipscn"}, Script("front", "dialog CIPScannerDlg 30000\nwait foreground 1 30000\ndump " + dump +
                                                     "\nclose\n"));
  CDDESupport client;
  const std::vector<DdeConversation> found = RunningInstances(client);
  ASSERT_FALSE(found.empty());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].path.endsWith(QStringLiteral(".%1").arg(first->pid())));

  // A second scanner never asks: it runs a window of its own.
  auto second = Start({"/ipscn"}, Script("second", "dialog CIPScannerDlg 30000\nclose\n"));
  EXPECT_EQ(Finish(*second).exit, 0);

  EXPECT_EQ(client.ddeRequestPoke(found[0], 104, "/taskman srv01", 750), 0);
  EXPECT_EQ(client.ddeRequest(found[0], 104, "/ipscn", 750), "1");
  EXPECT_EQ(client.ddeRequestPoke(found[0], 104, "/ipscn", 750), 1);
  const Outcome o = Finish(*first);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(ReadJson(dump).value("foreground").toInt(), 1);
}

TEST_F(ToolwrightProcessTest, ASilentInstanceCostsItsTimeAndTheStartGoesOn) {
  // A process of this user that listens and never answers.
  fs::create_directories(runtime_ / "kestrava-dde");
  fs::permissions(runtime_ / "kestrava-dde", fs::perms::owner_all, fs::perm_options::replace);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = (runtime_ / "kestrava-dde" / ("kestrava.tools.v8." + std::to_string(::getpid()))).string();
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  const auto begin = std::chrono::steady_clock::now();
  // After the wait the start goes on: the central database, then the task manager's window.
  auto p = Start({"/taskman", "srv01"}, Script("silent", "dialog CKesTaskManagerDlg 30000\nclose\n"));
  const Outcome o = Finish(*p);
  const auto took = std::chrono::steady_clock::now() - begin;
  ::close(fd);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_GE(took, std::chrono::milliseconds(750));
  EXPECT_FALSE(FindDatabase().empty());
}

TEST_F(ToolwrightProcessTest, ACorruptDatabaseGivesTheTemporaryOneAndStaysUntouched) {
  const fs::path file = CreatedDatabase();
  ASSERT_FALSE(file.empty());
  const std::string garbage(8192, 'k');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << garbage;
  const std::string box = (work_ / "box.json").string();
  auto p = Start({"/ipscn"}, Script("corrupt", "dialog CMessageBoxEx 30000\ndump " + box +
                                                    "\nanswer 1\ndialog CIPScannerDlg 30000\nclose\n"));
  const Outcome o = Finish(*p);
  EXPECT_EQ(o.exit, 0) << o.err;
  const QJsonObject message = ReadJson(box);
  EXPECT_EQ(message.value("caption").toString(), "Kestrava");
  EXPECT_EQ(message.value("description").toString(),
            "Kestrava failed to connect to configured database. The program will start with temporary database for "
            "this session.");
  EXPECT_EQ(message.value("icon").toInt(), 64);
  EXPECT_EQ(kes::testing::ReadFile(file), garbage);
  EXPECT_EQ(Databases().size(), 2u);  // the temporary one beside it
}

TEST_F(ToolwrightProcessTest, ANewerSchemaEndsOnUpdateAndNewFeaturesGoOnOnContinue) {
  const fs::path file = CreatedDatabase();
  ASSERT_FALSE(file.empty());
  SetOperatorVersion(file, "02.07.00");
  const std::string box = (work_ / "newer.json").string();
  auto newer = Start({"/ipscn"}, Script("newer", "dialog CMessageBoxEx 30000\ndump " + box + "\nanswer 2\n"));
  Outcome o = Finish(*newer);
  EXPECT_EQ(o.exit, 1) << o.err;
  EXPECT_EQ(ReadJson(box).value("heading").toString(), "Newer Database Schema Detected");
  EXPECT_FALSE(fs::exists(work_ / "shots" / "CIPScannerDlg.png"));

  SetOperatorVersion(file, "02.00.05");
  auto features = Start({"/ipscn"}, Script("features", "dialog CMessageBoxEx 30000\ndump " + box +
                                                         "\nanswer 3\ndialog CIPScannerDlg 30000\nclose\n"));
  o = Finish(*features);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(ReadJson(box).value("heading").toString(), "New database features detected");
  EXPECT_TRUE(fs::exists(work_ / "shots" / "CIPScannerDlg.png"));
}

// Settings 601 to 607 name an ODBC database: the SQL Server provider over unixODBC's SQLite driver.
TEST_F(ToolwrightProcessTest, TheScannerRunsOverOdbc) {
  ListeningAgent();
  std::ofstream(work_ / "odbcinst.ini") << "[SQL SERVER]\nDriver=libsqlite3odbc.so\n";
  const fs::path file = work_ / "central.db";
  {
    const kes::registry::Key key = OpenProfileKey(u"KDB", false, false);
    ASSERT_TRUE(key);
    ASSERT_EQ(key.setDword(u"DatabaseType", 2), 0u);
    ASSERT_EQ(key.setString(u"DatabaseName", kes::text::toUtf16(file.string())), 0u);
    ASSERT_EQ(key.setString(u"DatabaseServer", u"(local)"), 0u);
  }
  // Not an SQLite provider: creating the database is asked.
  const std::string box = (work_ / "create.json").string();
  std::vector<std::string> env =
      Env(Script("odbc", ScanScript("odbc.json", "dialog CMessageBoxEx 30000\ndump " + box + "\nanswer 5\n")));
  env.push_back("ODBCSYSINI=" + work_.string());
  Process p(work_, {"/ipscn"}, env);
  const Outcome o = Finish(p);
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(FindDatabase().empty());
  EXPECT_EQ(ReadJson(work_ / "odbc.json").value("results").toArray().size(), 1);
  EXPECT_EQ(ReadJson(box).value("heading").toString(), "Create Database?");

  // The next start finds it without asking.
  Process again(work_, {"/ipscn"}, [&] {
    std::vector<std::string> e = Env(Script("again", "dialog CIPScannerDlg 30000\nclose\n"));
    e.push_back("ODBCSYSINI=" + work_.string());
    return e;
  }());
  EXPECT_EQ(Finish(again).exit, 0);
}

}  // namespace

// A name the network has no computer of is told in the task manager's own words, which the window shows.
TEST_F(ToolwrightProcessTest, TheTaskManagerSaysANameIsNoComputerOfTheNetwork) {
  const std::string dump = (work_ / "unknown.json").string();
  auto p = Start({"/taskman", "NOSUCHPC"},
                 Script("unknown", "dialog CKesTaskManagerDlg 30000\nwait error \"NOSUCHPC is not a computer of the "
                                   "network\" 60000\nshot unknown\ndump " + dump + "\nclose\n"));
  const Outcome o = Finish(*p);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(ReadJson(dump).value("error").toString(), "NOSUCHPC is not a computer of the network");
  const QJsonObject shot = ReadJson(work_ / "shots" / "unknown.json");
  EXPECT_TRUE(QJsonDocument(shot).toJson().contains("NOSUCHPC is not a computer of the network"))
      << QJsonDocument(shot).toJson().toStdString();
}

// The agent tools hand a second request for the same target to the running one, which comes to the
// front; another host gets a window of its own. No agent answers srv01 here: each tool shows its error
// and stays open.
TEST_F(ToolwrightProcessTest, TheAgentToolsAreFoundByTargetAndBroughtToTheFront) {
  const struct {
    const char* kind;
    const char* dialog;
  } tools[] = {{"/taskman", "CKesTaskManagerDlg"}, {"/rcmd", "CRCMD_Wnd"}, {"/fileman", "CFileTransferDlg"}};
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.kind);
    const std::string name = std::string(tool.kind).substr(1);
    const std::string dump = (work_ / (name + ".json")).string();
    auto first = Start({tool.kind, "srv01"}, Script(name + "-first", std::string("dialog ") + tool.dialog +
                                                                   " 30000\nwait foreground 1 60000\ndump " + dump + "\nclose\n"));
    CDDESupport client;
    ASSERT_FALSE(RunningInstances(client).empty());
    // The same kind and host: handed over, nothing of its own.
    auto second = Start({tool.kind, "SRV01"});
    const Outcome handed = Finish(*second, std::chrono::seconds(20));
    EXPECT_EQ(handed.exit, 0) << handed.err;
    EXPECT_EQ(handed.out, "");
    // Another host: a window of its own.
    auto other = Start({tool.kind, "srv02"}, Script(name + "-other", std::string("dialog ") + tool.dialog + " 30000\nclose\n"));
    EXPECT_EQ(Finish(*other).exit, 0);
    const Outcome o = Finish(*first);
    EXPECT_EQ(o.exit, 0) << o.err;
    const QJsonObject model = ReadJson(dump);
    EXPECT_EQ(model.value("foreground").toInt(), 1);
    EXPECT_EQ(model.value("host").toString(), "srv01");
    EXPECT_FALSE(model.value("error").toString().isEmpty());
  }
}
