// The file manager against real agents on a copy of PC01: the remote listing, uploads keeping the times,
// downloads, the overwrite question, a full drive, delete, make folder, copy and move on the agent's side,
// transfers cancelled or broken off by a dead agent midway, and the dialog driven by clicks.
#include <fcntl.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "outside/kescmn/filetransferdlg.h"
#include "outside/kescmn/tests/agenttool_fixture.h"
#include "outside/kesuiext/messageboxdlg.h"
#include "outside/kesuiext/messageboxex.h"
#include "outside/kesuiext/screenshotcheck.h"
#include "outside/kesuiext/uihooks.h"

using kes::agent::testing::Account;
using FileTransfer::CFileTransferModel;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }

// Files whose name holds the marker of a temporary or moved-aside copy.
int Leftovers(const fs::path& folder) {
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".part") != std::string::npos || name.ends_with(".tmp")) ++n;
  }
  return n;
}

class FileManagerTest : public kes::testing::AgentToolTest {
 protected:
  void SetUp() override {
    AgentToolTest::SetUp();
    local_ = root_ / "local";
    fs::create_directories(local_);
  }
  fs::path Drive() const { return root_ / "hosts" / "PC01" / "drive_c"; }
  QString Local() const { return QString::fromStdString(local_.string()); }
  static bool Transfer(CFileTransferModel& model) { return WaitFor([&] { return !model.Busy(); }, 60000); }
  static bool Lists(const std::vector<FileTransfer::FileEntry>& entries, const QString& name) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
  }

  fs::path local_;
};

TEST_F(FileManagerTest, ListsUploadsWithTheTimesDownloadsAndAsksBeforeOverwriting) {
  StartAgent(u"PC01");
  fs::create_directories(Drive() / "Up");
  WriteAll(Drive() / "Up" / "old.txt", "on the agent");
  CFileTransferModel model(Target(u"PC01", QStringLiteral("C:\\Up")), Local());
  std::vector<QString> asked;
  bool overwrite = false;
  model.SetAskOverwrite([&](const QString& path, bool) {
    asked.push_back(path);
    return overwrite;
  });
  ASSERT_EQ(model.RefreshRemote(), 0) << model.Error().toStdString();
  EXPECT_EQ(model.RemoteFolder(), "C:\\Up");
  ASSERT_EQ(model.RemoteEntries().size(), 1u);
  EXPECT_EQ(model.RemoteEntries()[0].name, "old.txt");
  EXPECT_EQ(model.RemoteEntries()[0].size, 12u);

  // Upload with the local file's times.
  WriteAll(local_ / "report.txt", std::string(200000, 'r'));
  const timespec times[2] = {{1300000000, 0}, {1310000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (local_ / "report.txt").c_str(), times, 0), 0);
  ASSERT_TRUE(model.StartUpload("report.txt")) << model.Error().toStdString();
  ASSERT_TRUE(Transfer(model));
  EXPECT_TRUE(model.Error().isEmpty()) << model.Error().toStdString();
  EXPECT_EQ(model.Done(), 200000u);
  // The times before the content: reading it moves the access time.
  struct stat facts {};
  ASSERT_EQ(::stat((Drive() / "Up" / "report.txt").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mtim.tv_sec, 1310000000);
  EXPECT_EQ(facts.st_atim.tv_sec, 1300000000);
  EXPECT_EQ(ReadAll(Drive() / "Up" / "report.txt"), std::string(200000, 'r'));
  EXPECT_TRUE(Lists(model.RemoteEntries(), "report.txt"));
  EXPECT_TRUE(asked.empty());

  // An existing remote file: "no" sends nothing, "yes" replaces it.
  WriteAll(local_ / "old.txt", "from the console");
  EXPECT_FALSE(model.StartUpload("old.txt"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "C:\\Up\\old.txt");
  EXPECT_EQ(ReadAll(Drive() / "Up" / "old.txt"), "on the agent");
  overwrite = true;
  ASSERT_TRUE(model.StartUpload("old.txt"));
  ASSERT_TRUE(Transfer(model));
  EXPECT_EQ(ReadAll(Drive() / "Up" / "old.txt"), "from the console");

  // Download into the local folder: a new file, then an existing one asked about.
  fs::remove(local_ / "report.txt");
  ASSERT_TRUE(model.StartDownload("report.txt")) << model.Error().toStdString();
  ASSERT_TRUE(Transfer(model));
  EXPECT_TRUE(model.Error().isEmpty()) << model.Error().toStdString();
  EXPECT_EQ(ReadAll(local_ / "report.txt"), std::string(200000, 'r'));
  ASSERT_EQ(::stat((local_ / "report.txt").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mtim.tv_sec, 1310000000);
  WriteAll(Drive() / "Up" / "old.txt", "changed on the agent");
  overwrite = false;
  EXPECT_FALSE(model.StartDownload("old.txt"));
  EXPECT_EQ(ReadAll(local_ / "old.txt"), "from the console");
  overwrite = true;
  ASSERT_TRUE(model.StartDownload("old.txt"));
  ASSERT_TRUE(Transfer(model));
  EXPECT_EQ(ReadAll(local_ / "old.txt"), "changed on the agent");
  EXPECT_TRUE(Lists(model.LocalEntries(), "old.txt"));
  // A missing remote file and a folder are refused before anything is written.
  EXPECT_FALSE(model.StartDownload("none.txt"));
  EXPECT_TRUE(model.Error().contains("0x80070002")) << model.Error().toStdString();
  EXPECT_EQ(Leftovers(local_), 0);
  EXPECT_EQ(Leftovers(Drive() / "Up"), 0);
}

TEST_F(FileManagerTest, DeletesMakesFoldersCopiesAndMovesOnTheAgentsSide) {
  StartAgent(u"PC01");
  fs::create_directories(Drive() / "Work" / "Tree" / "Sub");
  WriteAll(Drive() / "Work" / "a.txt", "a");
  WriteAll(Drive() / "Work" / "Tree" / "Sub" / "b.txt", "b");
  CFileTransferModel model(Target(u"PC01", QStringLiteral("C:\\Work")), Local());
  ASSERT_EQ(model.RefreshRemote(), 0) << model.Error().toStdString();
  ASSERT_EQ(model.MakeRemoteFolder("Made"), 0) << model.Error().toStdString();
  EXPECT_TRUE(fs::is_directory(Drive() / "Work" / "Made"));
  EXPECT_TRUE(Lists(model.RemoteEntries(), "Made"));
  ASSERT_EQ(model.CopyRemote("a.txt", "Made", false), 0) << model.Error().toStdString();
  EXPECT_EQ(ReadAll(Drive() / "Work" / "Made" / "a.txt"), "a");
  EXPECT_TRUE(fs::exists(Drive() / "Work" / "a.txt"));
  ASSERT_EQ(model.CopyRemote("Tree", "Made", false), 0) << model.Error().toStdString();
  EXPECT_EQ(ReadAll(Drive() / "Work" / "Made" / "Tree" / "Sub" / "b.txt"), "b");
  ASSERT_EQ(model.CopyRemote("a.txt", "Moved", true), 0) << model.Error().toStdString();
  EXPECT_FALSE(fs::exists(Drive() / "Work" / "a.txt"));
  EXPECT_EQ(ReadAll(Drive() / "Work" / "Moved" / "a.txt"), "a");
  // A full path goes into the destination under its last name; one without a name is refused.
  fs::create_directories(Drive() / "Elsewhere");
  WriteAll(Drive() / "Elsewhere" / "c.txt", "c");
  ASSERT_EQ(model.CopyRemote("C:\\Elsewhere\\c.txt", "Moved", true), 0) << model.Error().toStdString();
  EXPECT_FALSE(fs::exists(Drive() / "Elsewhere" / "c.txt"));
  EXPECT_EQ(ReadAll(Drive() / "Work" / "Moved" / "c.txt"), "c");
  EXPECT_EQ(model.CopyRemote("C:\\Elsewhere\\", "Moved", false), static_cast<HRESULT>(0x8007007Bu));
  // Copying onto an existing file without overwrite is refused with 80.
  WriteAll(Drive() / "Work" / "a.txt", "again");
  ASSERT_EQ(model.RefreshRemote(), 0);
  EXPECT_EQ(model.CopyRemote("a.txt", "Made", false), static_cast<HRESULT>(0x80070050u));
  EXPECT_EQ(ReadAll(Drive() / "Work" / "Made" / "a.txt"), "a");
  ASSERT_EQ(model.DeleteRemote("a.txt"), 0) << model.Error().toStdString();
  EXPECT_FALSE(fs::exists(Drive() / "Work" / "a.txt"));
  ASSERT_EQ(model.DeleteRemote("Tree"), 0) << model.Error().toStdString();
  EXPECT_FALSE(fs::exists(Drive() / "Work" / "Tree"));
  EXPECT_FALSE(Lists(model.RemoteEntries(), "Tree"));
  // Folders open and go up, never above the drive.
  ASSERT_EQ(model.OpenRemote("Made"), 0);
  EXPECT_EQ(model.RemoteFolder(), "C:\\Work\\Made");
  ASSERT_EQ(model.OpenRemote(".."), 0);
  ASSERT_EQ(model.OpenRemote(".."), 0);
  EXPECT_EQ(model.RemoteFolder(), "C:\\");
  EXPECT_NE(model.OpenRemote("NoSuchFolder"), 0);
  EXPECT_EQ(model.RemoteFolder(), "C:\\");
}

TEST_F(FileManagerTest, AFullDriveRefusesTheUploadAndWritesNothing) {
  // PC01's C: drive with 1000 bytes free.
  const fs::path volumes = root_ / "hosts" / "PC01" / "seed" / "volumes.json";
  std::string text = ReadAll(volumes);
  const std::size_t at = text.find("\"freeBytes\": 98765432832");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, std::strlen("\"freeBytes\": 98765432832"), "\"freeBytes\": 1000");
  WriteAll(volumes, text);
  StartAgent(u"PC01");
  WriteAll(local_ / "big.bin", std::string(5000, 'b'));
  CFileTransferModel model(Target(u"PC01"), Local());
  EXPECT_FALSE(model.StartUpload("big.bin"));
  EXPECT_TRUE(model.Error().contains("0x80070070")) << model.Error().toStdString();
  EXPECT_FALSE(fs::exists(Drive() / "big.bin"));
}

TEST_F(FileManagerTest, ACancelMidwayLeavesThePreviousFileAtBothEnds) {
  StartAgent(u"PC01");
  // Uploads go in 64 KiB chunks, downloads in chunks of the agent's send buffer: big enough for both.
  const std::string big(16 << 20, 'n');
  WriteAll(Drive() / "data.bin", "previous remote");
  WriteAll(local_ / "data.bin", big);
  CFileTransferModel model(Target(u"PC01"), Local());
  model.SetAskOverwrite([](const QString&, bool) { return true; });
  model.SetChunkObserver([&](std::uint64_t) { model.Cancel(); });
  ASSERT_TRUE(model.StartUpload("data.bin"));
  ASSERT_TRUE(Transfer(model));
  EXPECT_LT(model.Done(), big.size());
  EXPECT_TRUE(model.Status().contains("restored")) << model.Status().toStdString();
  EXPECT_EQ(ReadAll(Drive() / "data.bin"), "previous remote");

  WriteAll(Drive() / "data.bin", big);
  WriteAll(local_ / "data.bin", "previous local");
  ASSERT_TRUE(model.StartDownload("data.bin"));
  ASSERT_TRUE(Transfer(model));
  EXPECT_LT(model.Done(), big.size());
  EXPECT_TRUE(model.Status().contains("cancelled")) << model.Status().toStdString();
  EXPECT_EQ(ReadAll(local_ / "data.bin"), "previous local");
  EXPECT_EQ(Leftovers(local_), 0);
  EXPECT_EQ(Leftovers(Drive()), 0);
  // The connection serves on after both.
  model.SetChunkObserver({});
  ASSERT_TRUE(model.StartDownload("data.bin"));
  ASSERT_TRUE(Transfer(model));
  EXPECT_EQ(ReadAll(local_ / "data.bin"), big);
}

TEST_F(FileManagerTest, AnAgentKilledDuringATransferLeavesThePreviousFileAndAnAgentBackServesAgain) {
  StartAgent(u"PC01");
  const std::string big(16 << 20, 'k');
  WriteAll(Drive() / "data.bin", big);
  WriteAll(local_ / "data.bin", "previous local");
  CFileTransferModel model(Target(u"PC01"), Local());
  model.SetAskOverwrite([](const QString&, bool) { return true; });
  bool killed = false;
  model.SetChunkObserver([&](std::uint64_t) {
    if (!killed) killed = harness_->Signal(u"PC01", SIGKILL);
  });
  ASSERT_TRUE(model.StartDownload("data.bin"));
  ASSERT_TRUE(Transfer(model));
  EXPECT_TRUE(killed);
  EXPECT_FALSE(model.Error().isEmpty());
  EXPECT_EQ(ReadAll(local_ / "data.bin"), "previous local");
  EXPECT_EQ(Leftovers(local_), 0);
  harness_->WaitExit(u"PC01", 10000);
  EXPECT_NE(model.RefreshRemote(), 0);
  model.SetChunkObserver({});
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  ASSERT_EQ(model.RefreshRemote(), 0) << model.Error().toStdString();
  EXPECT_TRUE(Lists(model.RemoteEntries(), "data.bin"));
}

TEST_F(FileManagerTest, TheDialogDrivenByClicksAgreesWithItsModel) {
  StartAgent(u"PC01");
  fs::create_directories(Drive() / "Shown");
  WriteAll(Drive() / "Shown" / "remote.txt", "remote");
  WriteAll(local_ / "local.txt", "local");
  FileTransfer::CFileTransferDlg dialog(Target(u"PC01", QStringLiteral("C:\\Shown")), Local());
  dialog.show();
  auto* remote = dialog.findChild<QTreeWidget*>("remoteFiles");
  auto* local = dialog.findChild<QTreeWidget*>("localFiles");
  ASSERT_TRUE(WaitFor([&] { return remote->topLevelItemCount() == 2; }));
  EXPECT_EQ(remote->topLevelItem(1)->text(0), "remote.txt");
  ASSERT_EQ(local->topLevelItemCount(), 2);
  local->setCurrentItem(local->topLevelItem(1));
  QTest::mouseClick(dialog.findChild<QPushButton*>("upload"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return dialog.ModelJson().value("transfers").toInt() == 1; }));
  EXPECT_EQ(ReadAll(Drive() / "Shown" / "local.txt"), "local");
  EXPECT_EQ(remote->topLevelItemCount(), 3);
  remote->setCurrentItem(remote->findItems("remote.txt", Qt::MatchExactly)[0]);
  QTest::mouseClick(dialog.findChild<QPushButton*>("download"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return dialog.ModelJson().value("transfers").toInt() == 2; }));
  EXPECT_EQ(ReadAll(local_ / "remote.txt"), "remote");
  dialog.findChild<QLineEdit*>("name")->setText("Folder");
  QTest::mouseClick(dialog.findChild<QPushButton*>("makeFolder"), Qt::LeftButton);
  EXPECT_TRUE(fs::is_directory(Drive() / "Shown" / "Folder"));
  EXPECT_EQ(remote->topLevelItemCount(), static_cast<int>(dialog.Model().RemoteEntries().size()) + 1);
  // Double-clicking a folder opens it.
  QTreeWidgetItem* folder = remote->findItems("Folder", Qt::MatchExactly)[0];
  emit remote->itemDoubleClicked(folder, 0);
  EXPECT_EQ(dialog.Model().RemoteFolder(), "C:\\Shown\\Folder");
  EXPECT_EQ(dialog.findChild<QLineEdit*>("remoteFolder")->text(), "C:\\Shown\\Folder");
  ExpectFrontAndTarget(dialog, "pc01", "C:\\Shown");
  // The size and time columns show their texts whole.
  for (QTreeWidget* list : {local, remote})
    for (const int column : {1, 2}) {
      const int shown = list->header()->sectionSize(column);
      list->resizeColumnToContents(column);
      EXPECT_GE(shown, list->header()->sectionSize(column)) << column;
    }
  // Each file shows when it was last changed.
  const auto modified = [&](const QString& name) {
    for (const FileTransfer::FileEntry& e : dialog.Model().LocalEntries())
      if (e.name == name) return QDateTime::fromSecsSinceEpoch(e.modified).toString("yyyy-MM-dd HH:mm");
    return QString("?");
  };
  QString why;
  EXPECT_TRUE(UiHooks::CheckScreenshot(
      &dialog,
      {"Kestrava File Manager - pc01", "This computer:", Local(), "Remote computer:", "C:\\Shown\\Folder", "Name",
       "Size", "Modified", "..", "local.txt", "5", modified("local.txt"), "remote.txt", "6", modified("remote.txt"),
       "Name", "Size", "Modified", "..", "Upload >>", "<< Download",
       "Name or folder:", "Folder", "Delete", "New Folder", "Copy To", "Move To", "Refresh", "Cancel Transfer",
       dialog.Model().Status(), "Close"},
      &why))
      << why.toStdString();
}

// Delete on the agent's side asks first, naming the remote path, with Cancel the default: only the
// delete button of the box deletes, a file or a folder with what it holds.
TEST_F(FileManagerTest, DeleteAsksFirstNamingTheRemotePathAndCancelIsTheDefault) {
  StartAgent(u"PC01");
  fs::create_directories(Drive() / "Shown" / "Old");
  WriteAll(Drive() / "Shown" / "remote.txt", "remote");
  WriteAll(Drive() / "Shown" / "Old" / "inside.txt", "inside");
  FileTransfer::CFileTransferDlg dialog(Target(u"PC01", QStringLiteral("C:\\Shown")), Local());
  dialog.show();
  auto* remote = dialog.findChild<QTreeWidget*>("remoteFiles");
  ASSERT_TRUE(WaitFor([&] { return remote->topLevelItemCount() == 3; }));
  const struct {
    const char* name;
    int chosen;  // 0: the box closed without a choice
    bool deleted;
  } cases[] = {
      {"remote.txt", 2, false}, {"remote.txt", 0, false}, {"remote.txt", 6, true},
      {"Old", 2, false},        {"Old", 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " answered " + std::to_string(c.chosen));
    QString title, description;
    int defaultId = -1, asked = 0;
    CMessageBoxEx::SetPresenter([&](CMessageBoxEx& box) {
      ++asked;
      title = box.Heading();
      description = box.Description();
      defaultId = box.DefaultId();
      return c.chosen == 0 ? box.CloseId() : c.chosen;
    });
    const QList<QTreeWidgetItem*> found = remote->findItems(c.name, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    remote->setCurrentItem(found[0]);
    QTest::mouseClick(dialog.findChild<QPushButton*>("delete"), Qt::LeftButton);
    CMessageBoxEx::SetPresenter({});
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(title.contains("Delete on PC01")) << title.toStdString();
    EXPECT_TRUE(description.contains(QStringLiteral("C:\\Shown\\%1 on PC01").arg(c.name))) << description.toStdString();
    EXPECT_EQ(defaultId, 2);
    EXPECT_EQ(fs::exists(Drive() / "Shown" / c.name), !c.deleted);
    EXPECT_EQ(remote->findItems(c.name, Qt::MatchExactly).isEmpty(), c.deleted);
  }
}

// The same question played by a UI script against the real option box: Cancel keeps the file, the delete
// button deletes it, and the box shows the remote path.
TEST_F(FileManagerTest, AUiScriptCancelsThenConfirmsADelete) {
  StartAgent(u"PC01");
  fs::create_directories(Drive() / "Shown");
  WriteAll(Drive() / "Shown" / "remote.txt", "remote");
  QTemporaryDir dir;
  const QString script = QDir(dir.path()).filePath("script"), shots = QDir(dir.path()).filePath("shots"),
                kept = QDir(dir.path()).filePath("kept.json");
  QFile file(script);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QStringLiteral("dialog CFileTransferDlg 30000\nselect remoteFiles remote.txt 30000\npress delete\n"
                            "answer 2 10000\ndump %1\nselect remoteFiles remote.txt\npress delete\nanswer 6 10000\n"
                            "wait remoteEntries 0 30000\nclose\n")
                 .arg(kept)
                 .toUtf8());
  file.close();
  qputenv("KESTRAVA_UI_SCRIPT", script.toUtf8());
  qputenv("KESTRAVA_SCREENSHOT_DIR", shots.toUtf8());
  QString error;
  ASSERT_TRUE(UiHooks::Install(&error)) << error.toStdString();
  CMessageBoxExDlg::InstallPresenter();
  {
    FileTransfer::CFileTransferDlg dialog(Target(u"PC01", QStringLiteral("C:\\Shown")), Local());
    dialog.exec();
  }
  CMessageBoxEx::SetPresenter({});
  qunsetenv("KESTRAVA_UI_SCRIPT");
  qunsetenv("KESTRAVA_SCREENSHOT_DIR");
  QFile dump(kept);
  ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
  EXPECT_TRUE(dump.readAll().contains("remote.txt"));
  EXPECT_FALSE(fs::exists(Drive() / "Shown" / "remote.txt"));
  QFile shot(QDir(shots).filePath("CMessageBoxEx.json"));
  ASSERT_TRUE(shot.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(shot.readAll()).contains(QStringLiteral("C:\\\\Shown\\\\remote.txt on PC01 will be deleted")));
}

}  // namespace

namespace {

// The overwrite question as the dialog asks it: the option box names the file, keeping it is the default,
// and only "replace" overwrites.
TEST(FileManagerQuestion, OnlyReplaceOverwritesAndKeepingIsTheDefault) {
  for (const int chosen : {6, 7, 0}) {
    QString description;
    int defaultId = -1;
    CMessageBoxEx::SetPresenter([&](CMessageBoxEx& box) {
      description = box.Description();
      defaultId = box.DefaultId();
      return chosen == 0 ? box.CloseId() : chosen;
    });
    EXPECT_EQ(FileTransfer::CFileTransferDlg::AskOverwrite("C:\\Up\\old.txt"), chosen == 6) << chosen;
    EXPECT_TRUE(description.contains("C:\\Up\\old.txt"));
    EXPECT_EQ(defaultId, 7);
  }
  CMessageBoxEx::SetPresenter({});
  // Without a presenter the default is taken: the file is kept.
  EXPECT_FALSE(FileTransfer::CFileTransferDlg::AskOverwrite("C:\\Up\\old.txt"));
}

}  // namespace
