// probewright as a process, offscreen, driven by a UI script against a stand-in central server.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "outside/centralserver/centralserver.h"
#include "outside/kesuiext/screenshotcheck.h"

namespace {

struct ProcessRun {
  int exitCode = -1;
  QString stderrText;
};

ProcessRun RunProbewright(const QTemporaryDir& dir, const QString& script, const QStringList& args = {}) {
  QFile file(dir.filePath(QStringLiteral("script.ui")));
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(script.toUtf8());
  file.close();
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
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
  return run;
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
       "Send Audit RMC", "Send Audit Login", "Load:", "5 Simultaneous Request", "Pending Requests", "--",
       "Processed Requests", "--", "Failed Requests", "--", "Proccessed Request per Seconds ", "--", "Start", "Close"},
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

TEST(ProbewrightProcessTest, ABadCommandLineEndsWithTwoAndHelpWithZero) {
  QTemporaryDir dir;
  EXPECT_EQ(RunProbewright(dir, QString(), {QStringLiteral("--bogus")}).exitCode, 2);
  EXPECT_EQ(RunProbewright(dir, QString(), {QStringLiteral("--report")}).exitCode, 2);
  EXPECT_EQ(RunProbewright(dir, QString(), {QStringLiteral("--help")}).exitCode, 0);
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

}  // namespace
