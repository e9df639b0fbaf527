// After the run: the report conversion and ExportReport, the post-execution command and its
// placeholders, the result-object file, and a run whose record could not be kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "collectors/launch.h"
#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/uxfiles.h"
#include "platform/machine/machine.h"
#include "platform/processes/processes.h"
#include "platform/tests/await.h"
#include "scopeaction/engine/tests/engine_fixture.h"

namespace kes::testing {
namespace {

constexpr DWORD kCancelled = 0x80004004u;

class PostRunTest : public EngineTest {
 protected:
  // The command lines of the processes started on this computer, split as Windows splits them.
  static std::vector<std::vector<std::u16string>> Started() {
    kes::machine::Machine computer;
    EXPECT_EQ(kes::machine::Machine::open(u"", computer), 0u);
    std::vector<kes::processes::ProcessRecord> records;
    kes::processes::Processes(computer).list(records);
    std::vector<std::vector<std::u16string>> lines;
    for (const auto& record : records)
      if (record.commandLine.find(u"report.exe") != std::u16string::npos)
        lines.push_back(kes::collectors::SplitWindowsArguments(record.commandLine));
    return lines;
  }
};

TEST_F(PostRunTest, TextConversionWritesItsFolderAndRecordsTheReport) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  action.GetOutput()->SetConvertType(SCVT_TEXT);
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  ASSERT_EQ(RunToEnd(action, &status), 0u);
  EXPECT_TRUE(std::filesystem::exists(OutputPath() / "Text_Format" / "Audit.txt"));
  EXPECT_EQ(S(action.GetHistory()->GetGeneratedReportFilePath(SCVT_TEXT)), "C:\\Output\\Audit\\Text_Format\\Audit.txt");
  EXPECT_EQ(action.GetHistory()->GetLastReportFormat(), SCVT_TEXT);
  EXPECT_TRUE(consumer.HasLine(QStringLiteral("Converting output data to Text")));
  EXPECT_EQ(status.ExecPhase.load(), KSAS_PHASE_CONVERTING);

  KesScopeAction none;
  MakeAction(none, {QStringLiteral("PC01")}, QStringLiteral("Plain"));
  KSAS_STATUSINFO plain;
  StatusConsumer plainConsumer(&plain);
  ASSERT_EQ(RunToEnd(none, &plain), 0u);
  EXPECT_EQ(Names(OutputPath("Plain")), (std::set<std::string>{"Plain.xml", "Plain_log.xml"}));
  EXPECT_EQ(plain.ExecPhase.load(), KSAS_PHASE_FINALIZING);
}

TEST_F(PostRunTest, AScheduledRunConvertsToTheSchedulesFormatAndItsProgressNamesIt) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  action.GetOutput()->SetConvertType(SCVT_NONE);
  action.GetSchedule()->SetConvertType(SCVT_TEXT);
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  ASSERT_EQ(RunToEnd(action, &status, 4, KSAS_NORMAL, 1), 0u);
  EXPECT_TRUE(std::filesystem::exists(OutputPath() / "Text_Format" / "Audit.txt"));
  const QStringList lines = consumer.Lines();
  EXPECT_TRUE(lines.contains(QStringLiteral("Converting output data to Text")));
  EXPECT_TRUE(lines.filter(QStringLiteral("Converting output data to None")).isEmpty()) << lines.join(u'\n').toStdString();
}

TEST_F(PostRunTest, ExportReportAnswersAStoredReportWithoutForce) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  QString path;
  EXPECT_EQ(action.ExportReport(SCVT_TEXT, &path, nullptr, 0, nullptr, 0, nullptr), 13u);  // no run yet
  ASSERT_EQ(RunToEnd(action), 0u);

  ASSERT_EQ(action.ExportReport(SCVT_TEXT, &path, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(S(path), "C:\\Output\\Audit\\Text_Format\\Audit.txt");
  const std::filesystem::path file = OutputPath() / "Text_Format" / "Audit.txt";
  WriteAll(file, "kept");
  QString again;
  ASSERT_EQ(action.ExportReport(SCVT_TEXT, &again, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(again, path);
  EXPECT_EQ(ReadAll(file), "kept");
  ASSERT_EQ(action.ExportReport(SCVT_TEXT, &again, nullptr, 1, nullptr, 0, nullptr), 0u);
  EXPECT_NE(ReadAll(file), "kept");
}

TEST_F(PostRunTest, ExportReportWithoutAReportTypeWritesNothing) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  ASSERT_EQ(RunToEnd(action), 0u);
  const std::set<std::string> before = Names(OutputPath());
  for (const int type : {0, 6, -1}) {
    QString path = QStringLiteral("untouched");
    EXPECT_EQ(action.ExportReport(static_cast<SAO_CONVERTYPE>(type), &path, nullptr, 1, nullptr, 0, nullptr), 87u) << type;
    EXPECT_EQ(S(path), "untouched");
  }
  EXPECT_EQ(Names(OutputPath()), before);
  EXPECT_TRUE(action.IsExecutionDataAvailable());
}

TEST_F(PostRunTest, ConvertFormatNames) {
  const std::pair<int, const char*> names[] = {{0, "None"}, {1, "HTML (Data Sheet)"}, {2, "HTML (Report)"}, {3, "Text"},
                                               {4, "Open with Microsoft\u00AE Excel"}, {5, "Text"}, {6, "Unknown"}};
  for (const auto& [type, name] : names)
    EXPECT_EQ(S(KesScopeAction::GetConvertFormatString(static_cast<SAO_CONVERTYPE>(type))), name);
}

TEST_F(PostRunTest, TheCommandGetsItsPlaceholdersAsSeparateArguments) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")}, QStringLiteral("Inventory"));
  action.GetOutput()->SetPostExecCmd(u"C:\\Tools\\report.exe /SA_OUTDATA/ /SA_NAME/");
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  ASSERT_EQ(RunToEnd(action, &status), 0u);
  const auto started = Started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::u16string>{u"C:\\Tools\\report.exe", u"C:\\Output\\Inventory", u"Inventory"}));
  EXPECT_TRUE(consumer.HasLine(QStringLiteral("Running Post Execution Command: C:\\Tools\\report.exe "
                                              "\"C:\\Output\\Inventory\" Inventory")));
  EXPECT_TRUE(consumer.HasLine(QStringLiteral("Post Execution Command Success")));
}

TEST_F(PostRunTest, AResultObjectListOfAnAllFailedRunStartsNothing) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01"), QStringLiteral("PC02")});
  FailNode(QStringLiteral("PC01"));
  FailNode(QStringLiteral("PC02"));
  action.GetOutput()->SetPostExecCmd(u"C:\\Tools\\report.exe /SA_RESULT_OBJ/");
  ConsoleCapture console;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  ASSERT_EQ(RunToEnd(action, &status), 0u);
  EXPECT_TRUE(Started().empty());
  EXPECT_EQ(console.Count(QStringLiteral("48 Run Program: Failed to generate output object list. ") +
                          Uxwin32::GetErrorString(4306, 0)),
            1);
  EXPECT_TRUE(consumer.HasLine(
      QStringLiteral("Post Execution Command failed because the input parameters could not be compiled.")));
}

TEST_F(PostRunTest, TheResultObjectFileHoldsTheGoodNodesInUncFormAndCrLf) {
  const QString ws01 = Q(kWS01), srv01 = Q(kSRV01), ws02 = Q(kWS02);
  KesScopeAction action;
  MakeAction(action, {ws01, srv01, ws02}, QStringLiteral(" Night  Audit "));
  FailNode(ws02);
  action.GetOutput()->SetPostExecCmd(u"C:\\Tools\\report.exe /SA_RESULT_OBJ/");
  ASSERT_EQ(RunToEnd(action, nullptr, 1), 0u);
  QString unc1, unc2;
  ASSERT_EQ(CKesRootObject::bindstring_toUNC(ws01, unc1), S_OK);
  ASSERT_EQ(CKesRootObject::bindstring_toUNC(srv01, unc2), S_OK);
  // The folder takes the name's file-safe form, without its trailing blank.
  const std::filesystem::path file = Drive() / "Output" / " Night  Audit" / "Night__Audit_OutObj.txt";
  EXPECT_EQ(ReadAll(file), S(unc1) + "\r\n" + S(unc2) + "\r\n");
  const auto started = Started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0][1], u"C:\\Output\\ Night  Audit\\Night__Audit_OutObj.txt");
}

TEST_F(PostRunTest, ARunWhoseRecordCannotBeOpenedFailsWithoutPostRunActions) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  action.GetOutput()->SetConvertType(SCVT_TEXT);
  action.GetOutput()->SetPostExecCmd(u"C:\\Tools\\report.exe /SA_NAME/");
  // A folder where the data document goes.
  std::filesystem::create_directories(OutputPath() / "Audit.xml");
  ConsoleCapture console;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  const DWORD result = RunToEnd(action, &status);
  EXPECT_GE(result, 0x80000000u);
  EXPECT_EQ(status.dwUpdateFlags.load(), KSAS_UPDATE_FAILED);
  EXPECT_EQ(nodes_.executed.load(), 0);
  EXPECT_TRUE(action.GetHistory()->GetLastStatusStr().startsWith(
      QStringLiteral("Failed to save the scope action database files in: C:\\Output\\Audit.")));
  EXPECT_EQ(console.Messages().filter(QStringLiteral("16 Failed to save the scope action database files in")).size(), 1);
  EXPECT_TRUE(Started().empty());
  EXPECT_FALSE(std::filesystem::exists(OutputPath() / "Text_Format"));
}

// Takes every status line, as a host does, and asks the run to cancel (from a thread of its own) at the
// first line that holds the text: the run waits for each line to be taken, so the cancel comes right there.
class CancelAt {
 public:
  CancelAt(KSAS_STATUSINFO* block, KesScopeAction& action, QString text)
      : block_(block), action_(action), text_(std::move(text)), thread_([this] { Run(); }) {}
  ~CancelAt() {
    stop_ = true;
    thread_.join();
    if (cancel_.joinable()) cancel_.join();
  }
  CancelAt(const CancelAt&) = delete;
  CancelAt& operator=(const CancelAt&) = delete;

 private:
  void Run() {
    while (!stop_) {
      if (block_->dwUpdateFlags.load() != 0 && block_->hUpdateEvent && block_->hUpdateEvent.isSet()) {
        if (!cancel_.joinable() && block_->StatusText.Get().contains(text_)) {
          // Left untaken: the run goes on only once the cancel has begun.
          cancel_ = std::thread([this] { action_.Cancel(); });
        } else {
          block_->hUpdateEvent.reset();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  KSAS_STATUSINFO* block_;
  KesScopeAction& action_;
  const QString text_;
  std::atomic<bool> stop_{false};
  std::thread cancel_;
  std::thread thread_;
};

// A run cancelled at any stage, the report's included, ends as a cancelled run: its result, its history
// and its record's entry say so, and the report of the run before stays in place, whole and named, with
// nothing half written beside it.
TEST_F(PostRunTest, ACancelAtEachStageIsRecordedAsOneAndLeavesTheEarlierReportWhole) {
  const struct {
    const char* stage;
    const char16_t* line;  // the status line the cancel comes at
    bool recorded;         // the record holds the run's entry
  } stages[] = {
      // The scope here lists its nodes whatever comes: they are recorded as aborted.
      {"listing the nodes", u"Creating the list of nodes", true},
      {"running", u"Processing nodes...", true},
      {"keeping the record", u"Scope Action complete. Finalizing output.", true},
      {"writing the report", u"Converting output data to Text", true},
  };
  int n = 0;
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.stage);
    const QString name = QStringLiteral("Stage%1").arg(++n);
    const std::string folder = S(name);
    KesScopeAction action;
    MakeAction(action, {QStringLiteral("PC01"), QStringLiteral("PC02")}, name);
    action.GetOutput()->SetConvertType(SCVT_TEXT);
    ASSERT_EQ(RunToEnd(action), 0u);
    const QString report = action.GetHistory()->GetGeneratedReportFilePath(SCVT_TEXT);
    const std::filesystem::path file = OutputPath(folder.c_str()) / "Text_Format" / (folder + ".txt");
    ASSERT_TRUE(std::filesystem::exists(file));
    const std::string earlier = ReadAll(file);
    // The report a finished run writes differs from the one before.
    clock_->advanceMs(3600000);

    ConsoleCapture console;
    KSAS_STATUSINFO status;
    {
      CancelAt cancel(&status, action, QString::fromUtf16(stage.line));
      ASSERT_EQ(action.Execute(4, 0, 0, 0, 0, &status, nullptr, 0, 0, KSAS_NORMAL), 0);
      ASSERT_TRUE(Await([&] { return action.IsExecutionComplete() == 1; }, std::chrono::seconds(60)));
    }
    EXPECT_EQ(static_cast<DWORD>(action.GetHistory()->GetLastStatus()), kCancelled);
    EXPECT_TRUE(action.GetHistory()->GetLastStatusStr().startsWith(QStringLiteral("Cancelled")))
        << S(action.GetHistory()->GetLastStatusStr());
    EXPECT_EQ(action.GetHistory()->GetGeneratedReportFilePath(SCVT_TEXT), report);
    EXPECT_EQ(ReadAll(file), earlier);
    for (const std::string& name : Names(OutputPath(folder.c_str())))
      EXPECT_NE(name.rfind("Text_Format.writing", 0), 0u) << name << " is left beside the report";
    nsScopeActionData::SA_EXEC_RUNSTATS runs;
    action.get_RunStatistics(&runs);
    ASSERT_EQ(runs.size(), stage.recorded ? 2u : 1u);
    EXPECT_EQ(runs.back().Cancelled(), stage.recorded);
    EXPECT_FALSE(runs.front().Cancelled());
    EXPECT_FALSE(console.Messages().filter(QStringLiteral("Cancelled")).isEmpty()) << S(console.Messages().join(u'\n'));
  }
}

// A cancel the host takes after the run thread has ended records the completed run as cancelled: its
// history, its record's last entry and its console line, with the report it wrote whole still named. Only
// once: a run already cancelled, or one that did not complete, is left as it is.
TEST_F(PostRunTest, ACancelAfterTheRunThreadEndedRecordsTheCompletedRunAsCancelled) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01"), QStringLiteral("PC02")});
  FailNode(QStringLiteral("PC02"));
  action.GetOutput()->SetConvertType(SCVT_TEXT);
  EXPECT_EQ(static_cast<DWORD>(action.CancelEndedRun()), 0x80070006u);  // no run yet
  ASSERT_EQ(RunToEnd(action), 0u);
  const QString report = action.GetHistory()->GetGeneratedReportFilePath(SCVT_TEXT);
  ASSERT_FALSE(report.isEmpty());

  ConsoleCapture console;
  ASSERT_EQ(action.CancelEndedRun(), 0);
  DWORD code = 0;
  ASSERT_TRUE(action.GetExecutionExitCode(&code));
  EXPECT_EQ(code, kCancelled);
  EXPECT_EQ(static_cast<DWORD>(action.GetHistory()->GetLastStatus()), kCancelled);
  EXPECT_EQ(S(action.GetHistory()->GetLastStatusStr()),
            "Cancelled: of 2 nodes, 1 processed, 0 partially processed, 1 failed or aborted.");
  EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 1u);
  EXPECT_EQ(action.GetHistory()->GetGeneratedReportFilePath(SCVT_TEXT), report);
  nsScopeActionData::SA_EXEC_RUNSTATS runs;
  action.get_RunStatistics(&runs);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs.back().Cancelled());
  EXPECT_EQ(console.Count(QStringLiteral("48 Cancelled: of 2 nodes, 1 processed, 0 partially processed, 1 failed or aborted.")), 1);

  EXPECT_EQ(static_cast<DWORD>(action.CancelEndedRun()), 0x80070006u);
  EXPECT_EQ(console.Messages().filter(QStringLiteral("Cancelled")).size(), 1);
}

// A cancel that comes once the run thread has ended, before its caller noticed, cancels the run as one
// after the caller noticed does: once, whichever way comes first.
TEST_F(PostRunTest, ACancelAsTheRunThreadEndsRecordsTheRunAsCancelledOnce) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01"), QStringLiteral("PC02")});
  FailNode(QStringLiteral("PC02"));
  ASSERT_EQ(RunToEnd(action), 0u);

  ConsoleCapture console;
  action.Cancel(true);
  EXPECT_EQ(static_cast<DWORD>(action.GetHistory()->GetLastStatus()), kCancelled);
  nsScopeActionData::SA_EXEC_RUNSTATS runs;
  action.get_RunStatistics(&runs);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs.back().Cancelled());
  EXPECT_EQ(static_cast<DWORD>(action.CancelEndedRun()), 0x80070006u);
  action.Cancel(true);
  EXPECT_EQ(console.Messages().filter(QStringLiteral("Cancelled")).size(), 1);

  // A clean-up cancel leaves a run that ended as it ended.
  KesScopeAction other;
  MakeAction(other, {QStringLiteral("PC01")}, QStringLiteral("Other"));
  ASSERT_EQ(RunToEnd(other), 0u);
  other.Cancel();
  EXPECT_EQ(other.GetHistory()->GetLastStatus(), 0);
}

TEST_F(PostRunTest, UpdateHistoryKeepsTheConsoleLogTheHostSet) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  WriteAll(OutputPath() / "Console - Audit.txt", "log");
  action.GetHistory()->SetConsoleFilePath(u"C:\\Output\\Audit\\Console - Audit.txt");
  ASSERT_EQ(RunToEnd(action), 0u);
  EXPECT_EQ(S(action.GetHistory()->GetConsoleFilePath()), "C:\\Output\\Audit\\Console - Audit.txt");
  EXPECT_EQ(action.GetHistory()->GetLastGrandTotalNodeCount(), 1u);
}

TEST_F(PostRunTest, ValidationDropsStaleReportsAndOnlyTheirOwnFolders) {
  ASSERT_TRUE(Uxfiles::MakeDirectory(QStringLiteral("C:\\Definitions")));
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  action.GetOutput()->SetConvertType(SCVT_TEXT);
  ASSERT_EQ(RunToEnd(action), 0u);
  // A page recorded in the record's own folder must never take the folder with it.
  action.GetHistory()->SetGeneratedReportFilePath(SCVT_HTML_REPORT, u"C:\\Output\\Audit\\index.htm");
  std::filesystem::remove(OutputPath() / "Text_Format" / "Audit.txt");
  ASSERT_EQ(action.SaveReportObject(), 0u);

  EXPECT_EQ(action.ValidateExecutionOutputData(), 1);
  EXPECT_TRUE(action.GetHistory()->GetGeneratedReportFilePath(SCVT_TEXT).isEmpty());
  EXPECT_TRUE(action.GetHistory()->GetGeneratedReportFilePath(SCVT_HTML_REPORT).isEmpty());
  EXPECT_TRUE(action.IsExecutionDataAvailable());
  EXPECT_EQ(action.ValidateExecutionOutputData(), 0);

  action.ResetExecutionHistory();
  EXPECT_FALSE(action.IsExecutionDataAvailable());
  EXPECT_FALSE(action.GetHistory()->GetLastExecDate()->IsValid());
}

// Two exporters of one record replace its HTML report again and again: each puts a whole report in place
// in one step, so a reader finds the report's folder at every moment, and neither trips over the other.
TEST_F(PostRunTest, TwoExportersOfOneRecordSwapTheReportInWithoutAMomentWithoutOne) {
  const ScopedEnv templates("KESTRAVA_PROGRAM_DIR", KES_HTMLTEMPLATE_FOLDER);
  KesScopeAction first, second;
  MakeAction(first, {QStringLiteral("PC01")});
  ASSERT_EQ(RunToEnd(first), 0u);
  MakeAction(second, {QStringLiteral("PC01")});
  *second.GetHistory() = *first.GetHistory();
  QString path;
  ASSERT_EQ(first.ExportReport(SCVT_HTML_REPORT, &path, nullptr, 1, nullptr, 0, nullptr), 0u);
  const std::filesystem::path report = OutputPath() / "Html_Report_Format";
  ASSERT_TRUE(std::filesystem::is_directory(report));

  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!done)
      if (!std::filesystem::is_directory(report)) ++missing;
  });
  const auto exportAgain = [](KesScopeAction& action, std::atomic<int>& failed) {
    for (int i = 0; i < 4; ++i) {
      QString at;
      if (action.ExportReport(SCVT_HTML_REPORT, &at, nullptr, 1, nullptr, 0, nullptr) != 0) ++failed;
    }
  };
  std::atomic<int> failed{0};
  std::thread one(exportAgain, std::ref(first), std::ref(failed)), two(exportAgain, std::ref(second), std::ref(failed));
  one.join();
  two.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_FALSE(Names(report).empty());
  // Nothing of the exporters is left beside the report.
  for (const std::string& name : Names(OutputPath())) EXPECT_EQ(name.find("Html_Report_Format."), std::string::npos) << name;
}

// Whether a report's aside folder was abandoned is read from the lock its writer holds, not from a process
// id, which another process may have again or which names a process of another host sharing the root.
TEST_F(PostRunTest, AnAsideFolderIsAbandonedOnceNoWriterHoldsItsLock) {
  const ScopedEnv templates("KESTRAVA_PROGRAM_DIR", KES_HTMLTEMPLATE_FOLDER);
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  ASSERT_EQ(RunToEnd(action), 0u);
  const std::filesystem::path beside = OutputPath();
  const auto aside = [&](const std::string& name) { return beside / ("Html_Report_Format.writing." + name); };
  // Named by a process that lives (pid 1), but held by no one; with the report it was replacing where a file
  // system could not swap in one step.
  std::filesystem::create_directories(aside("1") / "partial");
  std::filesystem::create_directories(aside("1.replaced") / "old");
  // A writer at work: its lock held, here by this test.
  std::filesystem::create_directories(aside("77-1") / "partial");
  std::filesystem::create_directories(aside("77-1.replaced") / "old");
  const int held = ::open((aside("77-1").string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
  // A lock file its writer let go of before it made its folder.
  WriteAll(aside("78-1").string() + ".lock", "");

  QString path;
  ASSERT_EQ(action.ExportReport(SCVT_HTML_REPORT, &path, nullptr, 1, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(Names(beside), (std::set<std::string>{"Audit.xml", "Audit_log.xml", "Html_Report_Format",
                                                  "Html_Report_Format.writing.77-1",
                                                  "Html_Report_Format.writing.77-1.lock",
                                                  "Html_Report_Format.writing.77-1.replaced"}));
  // Once its writer has gone, the next export clears it.
  ::close(held);
  ASSERT_EQ(action.ExportReport(SCVT_HTML_REPORT, &path, nullptr, 1, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(Names(beside), (std::set<std::string>{"Audit.xml", "Audit_log.xml", "Html_Report_Format"}));
}

}  // namespace
}  // namespace kes::testing
