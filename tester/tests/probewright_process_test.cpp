// probewright as a process, offscreen, driven by a UI script against a stand-in central server.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/central/settings.h"
#include "agent/central/tests/own_account.h"
#include "outside/kescentral/catalogue.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/testing/temp_root.h"
#include "tester/settingsviewmodel.h"

#include "outside/centralserver/centralserver.h"
#include "outside/kesuiext/screenshotcheck.h"
#include "outside/kesuiext/uihooks.h"

namespace {

struct ProcessRun {
  int exitCode = -1;
  QString stderrText;
  QString stdoutText;
};

ProcessRun RunProbewright(const QTemporaryDir& dir, const QString& script, const QStringList& args = {}) {
  QFile file(dir.filePath(QStringLiteral("script.ui")));
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(script.toUtf8());
  file.close();
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // A network root must exist before a program runs on it.
  EXPECT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("root")));
  kes::agent::central::testing::AddOwnAccount(dir.filePath(QStringLiteral("root")).toStdString(), "TESTHOST");
  env.insert(QStringLiteral("KESTRAVA_ROOT"), dir.filePath(QStringLiteral("root")));
  env.insert(QStringLiteral("KESTRAVA_COMPUTERNAME"), QStringLiteral("TESTHOST"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("KESTRAVA_UI_SCRIPT"), file.fileName());
  env.insert(QStringLiteral("KESTRAVA_SCREENSHOT_DIR"), dir.path());
  process.setProcessEnvironment(env);
  process.start(QStringLiteral(KES_PROBEWRIGHT), args);
  ProcessRun run;
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  run.exitCode = process.exitCode();
  run.stderrText = QString::fromLocal8Bit(process.readAllStandardError());
  run.stdoutText = QString::fromLocal8Bit(process.readAllStandardOutput());
  return run;
}

// probewright started on a fixture network root as computer SRV01 (site "Default-First-Site-Name",
// suffix "kestrava.test"), the UI script played from the start; the test acts while it runs.
class FixtureRun {
 public:
  explicit FixtureRun(const QTemporaryDir& dir) : dir_(dir), root_(dir.filePath(QStringLiteral("root")).toStdString()) {
    std::filesystem::create_directories(root_);
    kes::testing::copyNetworkFixture(root_);
    kes::agent::central::testing::AddOwnAccount(root_, "SRV01");
  }
  ~FixtureRun() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished();
    }
  }
  const std::filesystem::path& Root() const { return root_; }
  void WriteDns(const std::string& json) const { std::ofstream(root_ / "dns.json") << json; }
  void Start(const QString& script) {
    QFile file(dir_.filePath(QStringLiteral("script.ui")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // "{dir}" names the test's folder (dumps go there).
    file.write(QString(script).replace(QStringLiteral("{dir}"), dir_.path()).toUtf8());
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRAVA_ROOT"), QString::fromStdString(root_.string()));
    env.insert(QStringLiteral("KESTRAVA_COMPUTERNAME"), QStringLiteral("SRV01"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KESTRAVA_UI_SCRIPT"), file.fileName());
    env.insert(QStringLiteral("KESTRAVA_SCREENSHOT_DIR"), dir_.path());
    process_.setProcessEnvironment(env);
    process_.start(QStringLiteral(KES_PROBEWRIGHT), {});
    ASSERT_TRUE(process_.waitForStarted());
  }
  // The dump the script writes at that point, once it is there (it is written whole).
  QJsonObject WaitForDump(const QString& name, int limitMs = 60000) {
    const QString path = dir_.filePath(name);
    QElapsedTimer clock;
    clock.start();
    // The dump is awaited whole: a busy machine may still be writing it when it first shows.
    for (;;) {
      QFile file(path);
      if (file.open(QIODevice::ReadOnly)) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error == QJsonParseError::NoError && document.isObject()) return document.object();
      }
      if (clock.elapsed() >= limitMs || process_.state() == QProcess::NotRunning) return {};
      QThread::msleep(50);
    }
  }
  int Finish() {
    if (!process_.waitForFinished(60000)) return -1;
    stderr_ = QString::fromLocal8Bit(process_.readAllStandardError());
    return process_.exitCode();
  }
  const QString& Stderr() const { return stderr_; }

 private:
  const QTemporaryDir& dir_;
  std::filesystem::path root_;
  QProcess process_;
  QString stderr_;
};

// Every item of the dump's categories: id -> (value, source).
std::map<int, std::pair<QString, int>> Items(const QJsonObject& model) {
  std::map<int, std::pair<QString, int>> items;
  for (const QJsonValue& category : model[QStringLiteral("categories")].toArray())
    for (const QJsonValue& item : category.toObject()[QStringLiteral("items")].toArray()) {
      const QJsonObject o = item.toObject();
      items[o[QStringLiteral("id")].toInt()] = {o[QStringLiteral("value")].toString(), o[QStringLiteral("source")].toInt()};
    }
  return items;
}

QJsonObject ReadJson(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(ProbewrightProcessTest, ATestServerFillsTheViewAndTheLoadTestStopsWhenClosedMidRun) {
  kes::centralserver::CentralServer server;
  ASSERT_EQ(server.Start(0, u"7|1|600|1|10=1|0|"), 0u);
  QTemporaryDir dir;
  const QString port = QString::number(server.Port());
  const QString script = QStringLiteral(
                             "shift\n"
                             "dialog Probewright\n"
                             "set host 127.0.0.1\n"
                             "set port %1\n"
                             "press apply\n"
                             "wait version 7\n"
                             "dump %2\n"
                             "press stress\n"
                             "dialog LoadTest\n"
                             "set server 127.0.0.1\n"
                             "set port %1\n"
                             "tick type1 on\n"
                             "press startstop\n"
                             "wait running true\n"
                             "close\n"
                             "dialog Probewright\n"
                             "close\n")
                             .arg(port, dir.filePath(QStringLiteral("model.json")));
  const ProcessRun run = RunProbewright(dir, script);
  ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
  const QJsonObject model = ReadJson(dir.filePath(QStringLiteral("model.json")));
  EXPECT_EQ(model[QStringLiteral("version")].toString(), QStringLiteral("7"));
  EXPECT_EQ(model[QStringLiteral("refresh")].toString(), QStringLiteral("600"));
  EXPECT_EQ(model[QStringLiteral("statusLine")].toString(), QStringLiteral("Settings Source: Central Server 127.0.0.1"));
  EXPECT_EQ(model[QStringLiteral("servers")].toString(), QStringLiteral("127.0.0.1 [%1]\n").arg(port));
  EXPECT_EQ(model[QStringLiteral("items")].toInt(), 122);
  EXPECT_TRUE(model[QStringLiteral("stressTestVisible")].toBool());
  EXPECT_GT(server.Served(12), 0u);
  server.Stop();

  QString why;
  EXPECT_TRUE(UiHooks::CheckScreenshot(
      dir.path(), QStringLiteral("LoadTest"),
      // Opened from the view, the test aims at the server in use.
      {"Server Load Test", "Server:", "127.0.0.1", "Port:", port, "TTL:", "2000", "First Time Request", "Check for Update",
       "Send Audit RMC", "Send Audit Login", "Load:", "5 Simultaneous Requests", "Pending Requests", "--",
       "Processed Requests", "--", "Failed Requests", "--", "Processed Requests per Second", "--", "Start", "Close"},
      &why))
      << why.toStdString();
  const QJsonObject shot = ReadJson(dir.filePath(QStringLiteral("Probewright.json")));
  const QStringList texts = shot[QStringLiteral("texts")].toVariant().toStringList();
  ASSERT_GE(texts.size(), 4);
  EXPECT_EQ(texts[0], QStringLiteral("Tester for Kestrava Central Server v2.00.02"));
  EXPECT_TRUE(texts.contains(QStringLiteral("3 Secured Settings from Central Server")));
  EXPECT_TRUE(UiHooks::CheckScreenshot(dir.path(), QStringLiteral("Probewright"), texts, &why)) << why.toStdString();
}

TEST(ProbewrightProcessTest, CorruptRepliesLeaveAStatusAndNoValues) {
  const char* const scripts[] = {"12 text 7|0|600 always\n10 text 7|0|600 always\n",
                                 "12 length 4294967295 always\n10 length 4294967295 always\n",
                                 "12 bad-block always\n10 bad-block always\n"};
  for (const char* text : scripts) {
    kes::centralserver::Script script;
    ASSERT_TRUE(kes::centralserver::ParseScript(text, script)) << text;
    kes::centralserver::CentralServer server;
    ASSERT_EQ(server.Start(0, u"7|1|600|1|10=1|0|", script), 0u);
    QTemporaryDir dir;
    const QString port = QString::number(server.Port());
    const ProcessRun run = RunProbewright(
        dir, QStringLiteral("dialog Probewright\n"
                            "set host 127.0.0.1\n"
                            "set port %1\n"
                            "press apply\n"
                            "wait statusLine \"Settings Source: Central Server 127.0.0.1\" 15000\n"
                            "dump %2\n"
                            "close\n")
                 .arg(port, dir.filePath(QStringLiteral("model.json"))));
    ASSERT_EQ(run.exitCode, 0) << text << run.stderrText.toStdString();
    const QJsonObject model = ReadJson(dir.filePath(QStringLiteral("model.json")));
    EXPECT_EQ(model[QStringLiteral("version")].toString(), QStringLiteral("0")) << text;
    EXPECT_EQ(model[QStringLiteral("items")].toInt(), 122);
    const QString status = model[QStringLiteral("lastStatus")].toString();
    EXPECT_FALSE(status.isEmpty()) << text;
    EXPECT_NE(status, QStringLiteral("N/A")) << text;
    server.Stop();
  }
}

// --report writes the report and says where.
TEST(ProbewrightProcessTest, AReportSaysWhereItWent) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("report.txt"));
  const ProcessRun run = RunProbewright(dir, QString(), {QStringLiteral("--report"), file});
  ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
  EXPECT_TRUE(QFile::exists(file));
  EXPECT_EQ(run.stdoutText, QStringLiteral("Report: %1\n").arg(file));

  // A folder that is not there is named as what went wrong, and nothing is said written.
  const QString nowhere = dir.filePath(QStringLiteral("missing/report.txt"));
  const ProcessRun missing = RunProbewright(dir, QString(), {QStringLiteral("--report"), nowhere});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.stdoutText, QString());
  EXPECT_TRUE(missing.stderrText.endsWith(
      QStringLiteral("probewright: cannot write the report %1: The system cannot find the path specified\n").arg(nowhere)))
      << missing.stderrText.toStdString();
}

// A report file name whose bytes are no text is refused, not written under the name its text would make.
TEST(ProbewrightProcessTest, AReportNameThatIsNoTextIsRefused) {
  QTemporaryDir dir;
  const std::string name = dir.filePath(QStringLiteral("report-")).toStdString() + "\xff.txt";
  // Started with the bytes as they are: QProcess would hand over the text of its arguments.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(KES_PROBEWRIGHT, KES_PROBEWRIGHT, "--report", name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

// A model dump the disk refuses fails the script, rather than leave a file cut short for the test to read:
// a large one when it is written, a small one when it is flushed.
TEST(ProbewrightProcessTest, ADumpTheDiskRefusesFailsTheScript) {
  if (!QFileInfo(QStringLiteral("/dev/full")).isWritable()) GTEST_SKIP() << "no /dev/full";
  QTemporaryDir dir;
  for (const char* script : {"dialog Probewright\ndump /dev/full\nclose\n",
                             "shift\ndialog Probewright\npress stress\ndialog LoadTest\ndump /dev/full\nclose\n"
                             "dialog Probewright\nclose\n"}) {
    const ProcessRun run = RunProbewright(dir, QString::fromLatin1(script));
    EXPECT_EQ(run.exitCode, UiHooks::kScriptFailedExit) << script << run.stderrText.toStdString();
    EXPECT_TRUE(run.stderrText.contains(QStringLiteral(": cannot write /dev/full"))) << run.stderrText.toStdString();
  }
}

TEST(ProbewrightProcessTest, ABadCommandLineEndsWithTwoAndHelpWithZero) {
  QTemporaryDir dir;
  EXPECT_EQ(RunProbewright(dir, QString(), {QStringLiteral("--bogus")}).exitCode, 2);
  EXPECT_EQ(RunProbewright(dir, QString(), {QStringLiteral("--report")}).exitCode, 2);
  // A report that names no file, or two, is no report to write.
  const QString one = dir.filePath(QStringLiteral("one.txt"));
  const QString two = dir.filePath(QStringLiteral("two.txt"));
  for (const QStringList& args : {QStringList{QStringLiteral("--report"), QString()},
                                  QStringList{QStringLiteral("--report"), one, QStringLiteral("--report"), two}}) {
    const ProcessRun run = RunProbewright(dir, QString(), args);
    EXPECT_EQ(run.exitCode, 2) << args.join(u' ').toStdString();
    EXPECT_TRUE(run.stderrText.startsWith(QStringLiteral("probewright: --report takes one file name")))
        << run.stderrText.toStdString();
  }
  EXPECT_FALSE(QFile::exists(one));
  EXPECT_FALSE(QFile::exists(two));
  EXPECT_EQ(RunProbewright(dir, QString(), {QStringLiteral("--help")}).exitCode, 0);
}

// A load test against a port where nothing listens processed nothing: it ends with 1 and says so.
TEST(ProbewrightProcessTest, ALoadTestThatProcessedNothingEndsWithOne) {
  QTemporaryDir dir;
  // A loopback port that was free a moment ago.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const unsigned port = ntohs(address.sin_port);
  ::close(probe);
  const ProcessRun run = RunProbewright(
      dir, QString(),
      {QStringLiteral("--load-test"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--seconds"),
       QStringLiteral("1"), QStringLiteral("--threads"), QStringLiteral("2")});
  EXPECT_EQ(run.exitCode, 1) << run.stderrText.toStdString();
  EXPECT_TRUE(run.stderrText.contains(QStringLiteral("probewright: no request was processed"))) << run.stderrText.toStdString();
}

// A truncated dns.json, where the central servers are published, is named with its line.
TEST(ProbewrightProcessTest, ADamagedDnsJsonIsNamedWithItsLine) {
  QTemporaryDir dir;
  const std::filesystem::path root = dir.filePath(QStringLiteral("root")).toStdString();
  std::filesystem::create_directories(root);
  std::ofstream(root / "dns.json") << "{\n  \"zones\": [\n    {\"name\": \"kestrava.test\",";
  const ProcessRun run = RunProbewright(dir, QStringLiteral("dialog Probewright\nclose\n"));
  EXPECT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
  EXPECT_TRUE(run.stderrText.contains(QStringLiteral("probewright: warning: %1 line 3: ")
                                          .arg(QString::fromStdString((root / "dns.json").string()))))
      << run.stderrText.toStdString();
}

TEST(ProbewrightProcessTest, TheBeepChoiceIsKeptHoweverTheWindowCloses) {
  QTemporaryDir dir;
  const auto beep = [&] {
    kes::testing::ScopedEnv root("KESTRAVA_ROOT", dir.filePath(QStringLiteral("root")).toStdString());
    kes::testing::ScopedEnv computer("KESTRAVA_COMPUTERNAME", "TESTHOST");
    return kes::tester::ReadBeepOnUpdate();
  };
  // The script's close is the window's own rejection, as Escape and the close box are.
  ProcessRun run = RunProbewright(dir, QStringLiteral("dialog Probewright\ntick beep on\nclose\n"));
  ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
  EXPECT_TRUE(beep());
  run = RunProbewright(dir, QStringLiteral("dialog Probewright\ntick beep off\npress close\n"));
  ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
  EXPECT_FALSE(beep());
}

TEST(ProbewrightProcessTest, AnEmptyServerBoxStartsNothing) {
  QTemporaryDir dir;
  const ProcessRun run = RunProbewright(dir, QStringLiteral("shift\n"
                                                     "dialog Probewright\n"
                                                     "press stress\n"
                                                     "dialog LoadTest\n"
                                                     "press startstop\n"
                                                     "answer 1\n"
                                                     "dialog LoadTest\n"
                                                     "dump %1\n"
                                                     "close\n"
                                                     "dialog Probewright\n"
                                                     "close\n")
                                          .arg(dir.filePath(QStringLiteral("lt.json"))));
  ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
  const QJsonObject model = ReadJson(dir.filePath(QStringLiteral("lt.json")));
  EXPECT_FALSE(model[QStringLiteral("running")].toBool());
  EXPECT_EQ(model[QStringLiteral("server")].toString(), QString());
  EXPECT_EQ(model[QStringLiteral("port")].toString(), QStringLiteral("21160"));
}

TEST(ProbewrightFixtureTest, TwoDiscoveredServersTheFirstRefusingTheSecondSecured) {
  QTemporaryDir dir;
  FixtureRun run(dir);
  // The servers in this process ask the network root's stores about the program's account.
  kes::testing::ScopedEnv network("KESTRAVA_ROOT", run.Root().string());
  kes::centralserver::Script refuse;
  ASSERT_TRUE(kes::centralserver::ParseScript("refuse\n", refuse));
  kes::centralserver::CentralServer refusing, secured;
  ASSERT_EQ(refusing.Start(0, u"", refuse), 0u);
  const std::filesystem::path settings = run.Root() / "settings.txt";
  // Secured (flag bit 0), polled every second; 41 is sent, 44 has a policy value, 40 neither.
  std::ofstream(settings) << "7|1|1|1|41=22000|0|\n";
  ASSERT_EQ(secured.Start(0, u""), 0u);
  secured.WatchSettings(settings);
  const QString p1 = QString::number(refusing.Port()), p2 = QString::number(secured.Port());
  run.WriteDns(QStringLiteral(R"({"zones": [{"name": "kestrava.test", "answers": true}],
    "srv": [{"name": "_kestrava._tcp.Default-First-Site-Name._sites.kestrava.test", "target": "127.0.0.1",
             "port": %1, "priority": 0, "weight": 10},
            {"name": "_kestrava._tcp.kestrava.test", "target": "127.0.0.1", "port": %2, "priority": 0,
             "weight": 10}]})")
                   .arg(p1, p2)
                   .toStdString());
  {
    kes::testing::ScopedEnv root("KESTRAVA_ROOT", run.Root().string());
    kes::registry::Registry reg;
    kes::registry::Key key;
    ASSERT_EQ(kes::registry::Registry::open(reg, u"SRV01"), 0u);
    ASSERT_EQ(reg.createKey(kes::registry::Hive::LocalMachine,
                            std::u16string(kes::agent::central::kPolicyRoot) + u"\\KAGT", KEY_ALL_ACCESS, key),
              0u);
    ASSERT_EQ(key.setDword(u"AutoFWConfig", 0), 0u);
  }
  run.Start(QStringLiteral("dialog Probewright\n"
                           "wait version 7 30000\n"
                           "dump {dir}/first.json\n"
                           "wait version 8 30000\n"
                           "dump {dir}/rewritten.json\n"
                           "set host 127.0.0.1\n"
                           "set port %1\n"
                           "press apply\n"
                           "wait serverList 1\n"
                           "dump {dir}/test.json\n"
                           "set host \"\"\n"
                           "press apply\n"
                           "wait serverList 2\n"
                           "dump {dir}/discovered.json\n"
                           "close\n")
                .arg(p2));
  const QJsonObject first = run.WaitForDump(QStringLiteral("first.json"));
  // A version bump is a file write; the client's next poll finds it and the view is rebuilt (1092).
  std::ofstream(settings) << "8|1|1|1|41=22001|0|\n";
  ASSERT_EQ(run.Finish(), 0) << run.Stderr().toStdString();

  const QString site = QStringLiteral("127.0.0.1 - Default-First-Site-Name [%1]\n").arg(p1);
  EXPECT_EQ(first[QStringLiteral("servers")].toString(), site + QStringLiteral("127.0.0.1 [%1]\n").arg(p2));
  EXPECT_EQ(first[QStringLiteral("statusLine")].toString(), QStringLiteral("Settings Source: Central Server 127.0.0.1"));
  EXPECT_EQ(first[QStringLiteral("source")].toString(), QStringLiteral("127.0.0.1 [%1]").arg(p2));
  EXPECT_EQ(first[QStringLiteral("refresh")].toString(), QStringLiteral("1"));
  EXPECT_EQ(first[QStringLiteral("srv")].toString(),
            QStringLiteral("_kestrava._tcp.Default-First-Site-Name._sites.kestrava.test\n_kestrava._tcp.kestrava.test\n"));
  // The library's report of the refusal reached the log.
  const QString log = first[QStringLiteral("log")].toString();
  EXPECT_TRUE(log.contains(QStringLiteral("Failed to connect to Kestrava Central Server 127.0.0.1 on port %1.").arg(p1)))
      << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("The remote computer refused the network connection"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("> KCentral_ComClient::ReloadUniversalSettings CMD_SETTING_GETSET success")))
      << log.toStdString();
  const auto items = Items(first);
  ASSERT_EQ(items.size(), 122u);
  EXPECT_EQ(items.at(41), std::make_pair(QStringLiteral("22000"), 0));
  EXPECT_EQ(items.at(44), std::make_pair(QStringLiteral("0"), 1));
  EXPECT_EQ(items.at(40), std::make_pair(QStringLiteral("21159"), 2));

  const QJsonObject rewritten = ReadJson(dir.filePath(QStringLiteral("rewritten.json")));
  EXPECT_EQ(Items(rewritten).at(41), std::make_pair(QStringLiteral("22001"), 0));
  const QJsonObject test = ReadJson(dir.filePath(QStringLiteral("test.json")));
  EXPECT_EQ(test[QStringLiteral("servers")].toString(), QStringLiteral("127.0.0.1 [%1]\n").arg(p2));
  // A test server is no discovery: the pass asked DNS nothing.
  EXPECT_EQ(test[QStringLiteral("srv")].toString(), QString());
  const QJsonObject discovered = ReadJson(dir.filePath(QStringLiteral("discovered.json")));
  EXPECT_EQ(discovered[QStringLiteral("servers")].toString(), first[QStringLiteral("servers")].toString());
  EXPECT_EQ(discovered[QStringLiteral("srv")].toString(), first[QStringLiteral("srv")].toString());
  EXPECT_GE(secured.Served(12), 1u);
  EXPECT_GE(secured.Served(10), 1u);
  secured.Stop();
  refusing.Stop();
}

// A kescentralsrv process serving a secured text, polled every second.
// kescentralsrv serving the network root's accounts.
struct ServerProcess {
  QProcess process;
  QString port;
  ServerProcess(const QTemporaryDir& dir, const std::filesystem::path& root) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRAVA_ROOT"), QString::fromStdString(root.string()));
    process.setProcessEnvironment(env);
    const QString settings = dir.filePath(QStringLiteral("server-settings.txt"));
    QFile file(settings);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("7|1|1|1|41=22000|0|\n");
    file.close();
    process.start(QStringLiteral(KES_CENTRALSRV), {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--settings"), settings});
    EXPECT_TRUE(process.waitForReadyRead(20000));
    port = QString::fromLatin1(process.readLine()).trimmed().section(u' ', 1);
  }
  ~ServerProcess() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished();
    }
  }
};

TEST(ProbewrightFixtureTest, AServerThatDiesAfterLoadingLeavesItsErrorAndTheValues) {
  QTemporaryDir dir;
  FixtureRun run(dir);
  ServerProcess server(dir, run.Root());
  ASSERT_FALSE(server.port.isEmpty());
  const QString refused = kes::tester::StatusText(1229);
  run.Start(QStringLiteral("dialog Probewright\n"
                           "set host 127.0.0.1\n"
                           "set port %1\n"
                           "press apply\n"
                           "wait version 7 30000\n"
                           "dump {dir}/loaded.json\n"
                           "wait lastStatus \"%2\" 30000\n"
                           "dump {dir}/dead.json\n"
                           "close\n")
                .arg(server.port, refused));
  const QJsonObject loaded = run.WaitForDump(QStringLiteral("loaded.json"));
  ASSERT_TRUE(Items(loaded).contains(41)) << "no item 41 in the loaded dump";
  EXPECT_EQ(Items(loaded).at(41), std::make_pair(QStringLiteral("22000"), 0));
  ::kill(static_cast<pid_t>(server.process.processId()), SIGKILL);
  server.process.waitForFinished();
  ASSERT_EQ(run.Finish(), 0) << run.Stderr().toStdString();
  const QJsonObject dead = ReadJson(dir.filePath(QStringLiteral("dead.json")));
  EXPECT_EQ(dead[QStringLiteral("lastStatus")].toString(), refused);
  EXPECT_EQ(dead[QStringLiteral("version")].toString(), QStringLiteral("7"));
  const auto items = Items(dead);
  EXPECT_EQ(items.at(41), std::make_pair(QStringLiteral("22000"), 0));
  EXPECT_EQ(items.at(21).second, 2);
  EXPECT_TRUE(dead[QStringLiteral("log")].toString().contains(QStringLiteral("connection to the central server failing")));
}

TEST(ProbewrightFixtureTest, RefusedFromTheFirstPassEveryRowIsLocked) {
  QTemporaryDir dir;
  FixtureRun run(dir);
  kes::centralserver::Script refuse;
  ASSERT_TRUE(kes::centralserver::ParseScript("refuse\n", refuse));
  kes::centralserver::CentralServer refusing;
  ASSERT_EQ(refusing.Start(0, u"", refuse), 0u);
  run.Start(QStringLiteral("dialog Probewright\n"
                           "set host 127.0.0.1\n"
                           "set port %1\n"
                           "press apply\n"
                           "wait lastStatus \"%2\" 30000\n"
                           "dump {dir}/locked.json\n"
                           "close\n")
                .arg(QString::number(refusing.Port()), kes::tester::StatusText(1229)));
  ASSERT_EQ(run.Finish(), 0) << run.Stderr().toStdString();
  const QJsonObject locked = ReadJson(dir.filePath(QStringLiteral("locked.json")));
  EXPECT_EQ(locked[QStringLiteral("version")].toString(), QStringLiteral("0"));
  const auto items = Items(locked);
  ASSERT_EQ(items.size(), 122u);
  for (const auto& [id, item] : items) EXPECT_EQ(item.second, 3) << id;
  int lockedValues = 0;
  for (const UNIVERSAL_SETTING& row : UniversalSettingsCatalogue()) {
    if (!row.lockedValue) continue;
    ++lockedValues;
    EXPECT_EQ(items.at(static_cast<int>(row.id)).first, QString::fromStdU16String(row.lockedValue)) << row.id;
  }
  EXPECT_EQ(lockedValues, 6);
  EXPECT_EQ(items.at(21).first, QStringLiteral("4"));
  EXPECT_TRUE(locked[QStringLiteral("log")].toString().contains(QStringLiteral("Enabling Secured Locked Mode")));
  refusing.Stop();
}

}  // namespace
