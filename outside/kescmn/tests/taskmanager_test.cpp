// The task manager against real agents: PC01's table and the host's own processes, ending a tree,
// a priority, a non-administrator refused, the end of monitoring on close, a dead agent and one that is
// back, and the dialog driven by clicks.
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>

#include "outside/kescmn/taskmanagerdlg.h"
#include "outside/kescmn/tests/agenttool_fixture.h"
#include "outside/kesuiext/messageboxex.h"
#include "outside/kesuiext/screenshotcheck.h"
#include "platform/processes/processes.h"

using kes::agent::testing::Account;

namespace {

class TaskManagerTest : public kes::testing::AgentToolTest {
 protected:
  static DWORD TablePriority(DWORD pid, const std::u16string& computer = u"PC01") {
    kes::processes::Processes table;
    kes::processes::ProcessRecord row;
    if (kes::processes::Processes::open(computer, table) != 0) return 0;
    return table.query(pid, row) == 0 ? row.priority : 0;
  }
  DWORD AgentPriority(const std::u16string& computer) {
    return TablePriority(static_cast<DWORD>(harness_->Pid(computer)), computer);
  }
};

TEST_F(TaskManagerTest, Pc01ListsItsTableEndsATreeSetsAPriorityAndEndsMonitoringOnClose) {
  StartAgent(u"PC01");
  CKesTaskManagerModel model(Target(u"PC01"), false);
  EXPECT_EQ(model.IntervalMs(), 1000);
  ASSERT_EQ(model.Open(), 0) << model.Error().toStdString();
  EXPECT_TRUE(model.Refreshing());
  for (std::uint32_t pid : {1004u, 1312u, 1520u, 1640u, 2210u}) EXPECT_NE(model.Find(pid), nullptr) << pid;
  EXPECT_EQ(model.Find(2210)->owner, u"PC01\\pat");
  EXPECT_EQ(model.ToJson().value("state").toString(), "monitoring");
  EXPECT_EQ(AgentPriority(u"PC01"), static_cast<DWORD>(HIGH_PRIORITY_CLASS));

  // Sorted by name; the selection stays on the process id through a sort and a refresh.
  model.SetSelectedPid(2210);
  model.sort(CKesTaskManagerModel::kPid, Qt::DescendingOrder);
  const auto& rows = model.Processes();
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.processId > b.processId; }));
  // The memory free stays in the status line from one refresh to the next.
  const QRegularExpression memory(QStringLiteral(", memory \\d+ MB free of [1-9]\\d* MB$"));
  EXPECT_TRUE(memory.match(model.StatusText()).hasMatch()) << model.StatusText().toStdString();
  ASSERT_EQ(model.Refresh(), 0);
  EXPECT_TRUE(memory.match(model.StatusText()).hasMatch()) << model.StatusText().toStdString();
  ASSERT_EQ(model.Refresh(), 0);
  EXPECT_TRUE(memory.match(model.StatusText()).hasMatch()) << model.StatusText().toStdString();
  EXPECT_EQ(model.SelectedPid(), 2210u);
  EXPECT_EQ(model.Processes()[static_cast<std::size_t>(model.RowOfPid(2210))].processId, 2210u);
  // The threads and handles are those of the processes listed.
  std::uint64_t threads = 0, handles = 0;
  for (const auto& row : model.Processes()) {
    threads += row.threadCount;
    handles += row.handleCount;
  }
  EXPECT_GT(threads, 0u);
  EXPECT_TRUE(model.StatusText().startsWith(
      QStringLiteral("%1 processes, %2 threads, %3 handles, ").arg(model.Processes().size()).arg(threads).arg(handles)))
      << model.StatusText().toStdString();

  ASSERT_EQ(model.SetPriority(2210, HIGH_PRIORITY_CLASS), 0) << model.Error().toStdString();
  EXPECT_EQ(model.Find(2210)->priority, static_cast<std::uint32_t>(HIGH_PRIORITY_CLASS));
  EXPECT_EQ(TablePriority(2210), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  // 1520's tree holds 1640: both go, their ancestors stay.
  ASSERT_EQ(model.EndProcess(1520, true), 0) << model.Error().toStdString();
  EXPECT_EQ(model.Find(1520), nullptr);
  EXPECT_EQ(model.Find(1640), nullptr);
  EXPECT_NE(model.Find(1312), nullptr);

  model.Close();
  EXPECT_FALSE(model.Refreshing());
  EXPECT_EQ(model.ToJson().value("state").toString(), "closed");
  EXPECT_EQ(AgentPriority(u"PC01"), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(TaskManagerTest, ANonAdministratorIsShownAccessDeniedAndNothingChanges) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  UseAccount(u"PC01", Account::PlainUser);
  CKesTaskManagerModel model(Target(u"PC01"), true);
  EXPECT_EQ(model.IntervalMs(), 5000);
  ASSERT_EQ(model.Open(), 0) << model.Error().toStdString();
  EXPECT_EQ(model.EndProcess(2210, false), static_cast<HRESULT>(0x80070005u));
  EXPECT_TRUE(model.Error().contains("0x80070005")) << model.Error().toStdString();
  EXPECT_EQ(model.SetPriority(2210, IDLE_PRIORITY_CLASS), static_cast<HRESULT>(0x80070005u)) << model.Error().toStdString();
  ASSERT_EQ(model.Refresh(), 0);
  EXPECT_TRUE(model.Error().isEmpty());
  ASSERT_NE(model.Find(2210), nullptr);
  EXPECT_EQ(TablePriority(2210), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  model.Close();
}

TEST_F(TaskManagerTest, TheHostsOwnProcessesComeAndGoOnTheNextRefresh) {
  const std::u16string host = HostName();
  ASSERT_EQ(harness_->Start(host), 0u);
  UseAccount(host, Account::Administrator);
  CKesTaskManagerModel model(Target(host), false);
  ASSERT_EQ(model.Open(), 0) << model.Error().toStdString();
  ASSERT_NE(model.Find(static_cast<std::uint32_t>(::getpid())), nullptr);
  const pid_t child = Spawn("/bin/sleep", "30");
  ASSERT_EQ(model.Refresh(), 0);
  const kes::agent::ProcessItemData* added = model.Find(static_cast<std::uint32_t>(child));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->parentProcessId, static_cast<std::uint32_t>(::getpid()));
  Reap(child);
  ASSERT_EQ(model.Refresh(), 0);
  EXPECT_EQ(model.Find(static_cast<std::uint32_t>(child)), nullptr);
  model.Close();
  EXPECT_EQ(harness_->Stop(host), 0u);
}

TEST_F(TaskManagerTest, ADeadAgentShowsTheErrorKeepsTheTableAndABackAgentServesAgain) {
  StartAgent(u"PC01");
  CKesTaskManagerModel model(Target(u"PC01"), false);
  ASSERT_EQ(model.Open(), 0);
  const std::size_t before = model.Processes().size();
  ASSERT_TRUE(harness_->Signal(u"PC01", SIGKILL));
  harness_->WaitExit(u"PC01", 10000);
  EXPECT_NE(model.Refresh(), 0);
  EXPECT_FALSE(model.Error().isEmpty());
  EXPECT_EQ(model.Processes().size(), before);
  // The list says it is no longer refreshed, and the error says why in words.
  EXPECT_TRUE(model.StatusText().startsWith(QStringLiteral("No answer from the agent: the %1 processes listed at ").arg(before)))
      << model.StatusText().toStdString();
  EXPECT_TRUE(model.Error().contains(QStringLiteral("the connection to the agent was lost")) ||
              model.Error() == QStringLiteral("the agent of PC01 stopped answering"))
      << model.Error().toStdString();
  EXPECT_NE(model.Refresh(), 0);  // still down: connecting again fails the same way
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  ASSERT_EQ(model.Refresh(), 0) << model.Error().toStdString();
  EXPECT_TRUE(model.Error().isEmpty());
  EXPECT_NE(model.Find(2210), nullptr);
  model.Close();
}

// An agent that stops under an open window, killed (its address line left stale) or stopped (its line
// gone), is said to have stopped answering; a name the network has no computer of is told as such.
TEST_F(TaskManagerTest, AStoppedAgentAndAnUnknownNameAreToldApart) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    StartAgent(u"PC01");
    CKesTaskManagerModel model(Target(u"PC01"), false);
    ASSERT_EQ(model.Open(), 0) << model.Error().toStdString();
    if (killed) {
      ASSERT_TRUE(harness_->Signal(u"PC01", SIGKILL));
      harness_->WaitExit(u"PC01", 10000);
    } else {
      ASSERT_EQ(harness_->Stop(u"PC01"), 0u);
    }
    // The first refresh may still find the old connection and lose it; the next one connects anew.
    model.Refresh();
    EXPECT_NE(model.Refresh(), 0);
    EXPECT_EQ(model.Error(), QStringLiteral("the agent of PC01 stopped answering"));
    model.Close();
  }
  CKesTaskManagerModel unknown(Target(u"NOSUCHPC"), false);
  EXPECT_NE(unknown.Open(), 0);
  EXPECT_EQ(unknown.Error(), QStringLiteral("NOSUCHPC is not a computer of the network"));
  unknown.Close();
}

TEST_F(TaskManagerTest, TheDialogDrivenByClicksAgreesWithItsModel) {
  StartAgent(u"PC01");
  CKesTaskManagerDlg dialog(Target(u"PC01"), false);
  dialog.show();
  ASSERT_TRUE(WaitFor([&] { return dialog.Model().ToJson().value("state").toString() == "monitoring"; }));
  // The timer refreshes on its own.
  const int refreshes = dialog.ModelJson().value("refreshes").toInt();
  ASSERT_TRUE(WaitFor([&] { return dialog.ModelJson().value("refreshes").toInt() > refreshes; }));

  auto* table = dialog.findChild<QTableView*>("processes");
  auto* end = dialog.findChild<QPushButton*>("endProcess");
  // Every column up to the owner's is in view, one line a process.
  QCoreApplication::processEvents();
  const QHeaderView* header = table->horizontalHeader();
  EXPECT_LE(header->sectionViewportPosition(CKesTaskManagerModel::kOwner) + header->sectionSize(CKesTaskManagerModel::kOwner),
            table->viewport()->width());
  EXPECT_FALSE(table->wordWrap());
  // The idle process (id 0) is never ended.
  table->selectRow(dialog.Model().RowOfPid(0));
  EXPECT_EQ(dialog.Model().SelectedPid(), 0u);
  EXPECT_FALSE(end->isEnabled());
  const int row = dialog.Model().RowOfPid(2210);
  ASSERT_GE(row, 0);
  table->selectRow(row);
  EXPECT_EQ(dialog.Model().SelectedPid(), 2210u);
  EXPECT_TRUE(end->isEnabled());
  // The selection follows the process through a re-sort.
  table->sortByColumn(CKesTaskManagerModel::kPid, Qt::DescendingOrder);
  EXPECT_EQ(table->currentIndex().row(), dialog.Model().RowOfPid(2210));
  auto* priority = dialog.findChild<QComboBox*>("priority");
  priority->setCurrentIndex(priority->findData(static_cast<uint>(ABOVE_NORMAL_PRIORITY_CLASS)));
  QTest::mouseClick(dialog.findChild<QPushButton*>("setPriority"), Qt::LeftButton);
  EXPECT_EQ(TablePriority(2210), static_cast<DWORD>(ABOVE_NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(table->model()->data(table->model()->index(dialog.Model().RowOfPid(2210), CKesTaskManagerModel::kPriority)).toString(),
            "Above normal");
  // The box shows the priority of the process chosen, as its row does.
  for (const std::uint32_t pid : {1004u, 2210u}) {
    table->selectRow(dialog.Model().RowOfPid(pid));
    const QModelIndex cell = table->model()->index(dialog.Model().RowOfPid(pid), CKesTaskManagerModel::kPriority);
    EXPECT_EQ(priority->currentText().toStdString(), table->model()->data(cell).toString().toStdString()) << pid;
  }
  EXPECT_EQ(priority->currentText().toStdString(), "Above normal");
  // Ending asks first: cancelled, the process stays; confirmed, it ends.
  QStringList asked;
  int answer = CKesTaskManagerDlg::kCancelId;
  CMessageBoxEx::SetPresenter([&](CMessageBoxEx& box) {
    asked << box.Heading();
    EXPECT_EQ(box.DefaultId(), CKesTaskManagerDlg::kCancelId);
    return answer;
  });
  const QString name = QString::fromStdU16String(dialog.Model().Find(2210)->name);
  QTest::mouseClick(end, Qt::LeftButton);
  EXPECT_NE(dialog.Model().Find(2210), nullptr);
  answer = CKesTaskManagerDlg::kEndId;
  QTest::mouseClick(end, Qt::LeftButton);
  CMessageBoxEx::SetPresenter({});
  EXPECT_EQ(asked, QStringList(2, QStringLiteral("End the process \"%1\" (2210) on pc01?").arg(name)));
  EXPECT_TRUE(CKesTaskManagerDlg::IsAgentProgram("Agentwright.exe"));
  EXPECT_FALSE(CKesTaskManagerDlg::IsAgentProgram(name));
  EXPECT_EQ(dialog.Model().Find(2210), nullptr);
  EXPECT_FALSE(end->isEnabled());
  EXPECT_EQ(table->model()->rowCount(), static_cast<int>(dialog.Model().Processes().size()));

  ExpectFrontAndTarget(dialog, "pc01", QString());
  QString why;
  EXPECT_TRUE(UiHooks::CheckScreenshot(&dialog,
                                       {"Kestrava Task Manager - pc01", "End Process", "End Process Tree", "Set Priority",
                                        dialog.findChild<QLabel*>("status")->text(), "Close"},
                                       &why))
      << why.toStdString();
  EXPECT_TRUE(dialog.findChild<QLabel*>("status")->text().startsWith(
      QStringLiteral("%1 processes").arg(dialog.Model().Processes().size())));
  QTest::mouseClick(dialog.findChild<QPushButton*>("close"), Qt::LeftButton);
  EXPECT_EQ(dialog.ModelJson().value("state").toString(), "closed");
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

}  // namespace
