// toolwright /migrate as its own process, offscreen, on a network root holding the previous generation's
// objects, driven by a UI script that migrates and answers the schedule question.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "database/connection.h"
#include "outside/kesuiext/screenshotcheck.h"
#include "outside/kesuiext/tests/qtapp.h"
#include "platform/tasks/tasks.h"
#include "platform/tests/directory_root.h"
#include "platform/text/utf.h"
#include "scopeaction/scopewright/scopewright.h"
#include "services/accounts/accountservice.h"
#include "services/configuration/configservice.h"
#include "tools/tests/legacyv7.h"

#define KESCONSOLE_PROGRAM TOOLWRIGHT_PROGRAM
#include "console/tests/process.h"

namespace {

namespace fs = std::filesystem;
using kes::testing::Outcome;
using kes::testing::Process;

class MigratorProcessTest : public kes::testing::DirectoryRootTest {
 protected:
  void SetUp() override {
    DirectoryRootTest::SetUp();
    kes::testing::testApplication();
    work_ = root_.parent_path() / (root_.filename().string() + "-work");
    fs::create_directories(work_);
    runtimeFolder_.emplace("kmig");
    runtime_ = runtimeFolder_->path();
    ASSERT_FALSE(runtime_.empty());
    runtimeEnv_.emplace("XDG_RUNTIME_DIR", runtime_.string());
    // The previous generation's objects, laid with the central services up as the program will see them.
    KestravaDL::SetScriptFolder(QStringLiteral(KES_MIGRATOR_DBSCRIPTS));
    library_.Start({});
    const retcode rc = library_.ConnectCentralServices();
    ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
    ASSERT_EQ(KES_MIGRATOR::testing::LayLegacyV7(*library_.Central()), "");
    dataDir_ = library_.Central()->KesAppData_GetDataDir(QString(), nullptr);
    library_.Shutdown();
  }
  void TearDown() override {
    library_.Shutdown();
    runtimeEnv_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
    runtimeFolder_.reset();
    DirectoryRootTest::TearDown();
  }

  Outcome Run(const std::string& name, const std::string& script) {
    const fs::path path = work_ / name;
    std::ofstream(path) << script;
    Process p(work_, {"/migrate"},
              {"KESTRAVA_ROOT=" + root_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
               "KESTRAVA_UI_SCRIPT=" + path.string(), "KESTRAVA_SCREENSHOT_DIR=" + (work_ / "shots").string(),
               "QT_QPA_PLATFORM=offscreen"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < end) {
      info.si_pid = 0;
      if (::waitid(P_PID, p.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid()) break;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return p.Wait();
  }
  static QJsonObject ReadJson(const fs::path& path) {
    QFile f(QString::fromStdString(path.string()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }

  ScopewrightLibrary library_;
  fs::path work_, runtime_;
  QString dataDir_;
  std::optional<kes::testing::TempFolder> runtimeFolder_;
  std::optional<kes::testing::ScopedEnv> runtimeEnv_;
};

TEST_F(MigratorProcessTest, MigratesAnswersTheScheduleQuestionAndShowsDoneOnceRowsNextTime) {
  const std::string first = (work_ / "first.json").string();
  const Outcome o = Run("migrate", "dialog CKesLegacyMigrator 60000\nwait migrateEnabled true\npress migrate\n"
                                   "answer 10 tick 60000\nwait passes 1 120000\ndump " + first + "\nclose\n");
  ASSERT_EQ(o.exit, 0) << o.err;
  const QJsonObject model = ReadJson(first);
  const QJsonArray rows = model.value("rows").toArray();
  ASSERT_EQ(rows.size(), 11) << QJsonDocument(model).toJson().toStdString();
  for (int row = 0; row < rows.size(); ++row) {
    const QJsonObject r = rows[row].toObject();
    // A saved credential of the fixture cannot be read, and "Old Shutdown" holds a deprecated element.
    EXPECT_EQ(r.value("image").toInt(), row == 1 || row == 9 ? 4 : 3) << r.value("text").toString().toStdString();
  }
  EXPECT_TRUE(model.value("console").toArray().contains(QStringLiteral("Console Ready...")));

  // The current stores are filled: the scope actions with their schedules moved, the configuration objects.
  const fs::path current = KES_MIGRATOR::testing::Local(dataDir_ + QStringLiteral("\\Riruz Ivaredu d8"));
  EXPECT_TRUE(fs::exists(current / "Nightly Cleanup.ksa"));
  kes::tasks::TaskScheduler scheduler;
  kes::tasks::Task task;
  ASSERT_EQ(kes::tasks::TaskScheduler::open(u"", scheduler), 0u);
  ASSERT_EQ(scheduler.open(u"Kestrava Scope Action - Weekly Report", task), 0);
  EXPECT_NE(task.parameters.find(u"Riruz Ivaredu d8"), std::u16string::npos);
  EXPECT_TRUE(fs::exists(KES_MIGRATOR::testing::Local(dataDir_ + QStringLiteral("\\Favorites\\KesFavorites.xml"))));

  QString why;
  // The dialog as it first showed: the rows of the scan (the "&" of a row's text is a mnemonic to the check).
  QFile golden(QStringLiteral(KES_MIGRATOR_GOLDEN_DIR "/migrator-screenshot.txt"));
  ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
  const QStringList texts = QString::fromUtf8(golden.readAll()).split(u'\n', Qt::SkipEmptyParts);
  EXPECT_TRUE(UiHooks::CheckScreenshot(QString::fromStdString((work_ / "shots").string()), "CKesLegacyMigrator", texts, &why))
      << why.toStdString();

  const std::string second = (work_ / "second.json").string();
  const Outcome again = Run("again", "dialog CKesLegacyMigrator 60000\ndump " + second + "\nclose\n");
  ASSERT_EQ(again.exit, 0) << again.err;
  const QJsonArray next = ReadJson(second).value("rows").toArray();
  ASSERT_EQ(next.size(), 11);
  EXPECT_EQ(next[0].toObject().value("text").toString(), QStringLiteral("Computer Favorites (done once)"));
  EXPECT_EQ(next[0].toObject().value("image").toInt(), 2);
  EXPECT_EQ(next[10].toObject().value("text").toString(), QStringLiteral("SMTP Settings > Default Settings"));
  EXPECT_EQ(next[10].toObject().value("image").toInt(), 1);
}

TEST_F(MigratorProcessTest, TheScriptAbortsAPassAndTheNextPassMigratesOnlyWhatIsLeft) {
  const std::string first = (work_ / "aborted.json").string(), second = (work_ / "finished.json").string();
  const Outcome o = Run("abort", "dialog CKesLegacyMigrator 60000\nwait migrateEnabled true\npress migrate\n"
                                 "shot migrating\npress abort\nwait passes 1 120000\ndump " + first +
                                 "\npress migrate\nanswer 10 tick 60000\nwait passes 2 120000\ndump " + second +
                                 "\nclose\n");
  ASSERT_EQ(o.exit, 0) << o.err;
  const QJsonArray aborted = ReadJson(first).value("rows").toArray();
  ASSERT_EQ(aborted.size(), 11);
  // The pass stopped after a row or two (done, or failed as the credentials' row does); every row it did not
  // reach is as the scan left it.
  int done = 0;
  const auto reached = [](const QJsonValue& row) {
    const int image = row.toObject().value("image").toInt();
    return image == 3 || image == 4;
  };
  while (done < aborted.size() && reached(aborted[done])) ++done;
  EXPECT_GE(done, 1);
  EXPECT_LE(done, 3);
  for (int row = done; row < aborted.size(); ++row) {
    const QJsonObject r = aborted[row].toObject();
    EXPECT_EQ(r.value("image").toInt(), 1) << row;
    EXPECT_EQ(r.value("status").toString(), QString()) << row;
  }
  // The indicator as it showed during the pass: its text and its button.
  QFile shot(QString::fromStdString((work_ / "shots" / "migrating.json").string()));
  ASSERT_TRUE(shot.open(QIODevice::ReadOnly));
  const QJsonArray texts = QJsonDocument::fromJson(shot.readAll()).object().value("texts").toArray();
  EXPECT_TRUE(texts.contains(QStringLiteral("Abort")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Migrating Computer Favorites...")) ||
              texts.contains(QStringLiteral("Migrating Alternate Credentials...")));

  const QJsonArray finished = ReadJson(second).value("rows").toArray();
  ASSERT_EQ(finished.size(), 11);
  for (int row = 0; row < finished.size(); ++row)
    EXPECT_EQ(finished[row].toObject().value("image").toInt(), row == 1 || row == 9 ? 4 : 3) << row;
}

}  // namespace
