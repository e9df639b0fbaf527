// kesconsole end to end: definitions written here, the program started as processes of its own on a
// copy of the fixture network and its machine roots, and what they leave behind read back: the run
// record, console log and history, re-runs on failed nodes, every report format, scheduled tasks run by
// "tasks run-due", control from a second process, and bad input.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/central/settings.h"
#include "core/startup.h"
#include "platform/tasks/tasks.h"
#include "platform/tests/await.h"
#include "scopeaction/engine/livestatus.h"
#include "platform/testing/network_root.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"
#include "console/tests/members.h"
#include "console/tests/process.h"
#include "platform/machine/machine.h"
#include "platform/power/power.h"
#include "platform/processes/processes.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"

namespace kes::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }
std::string S(const QString& text) { return text.toStdString(); }

// Waits until the process has its handler for the signal (its bit in SigCgt); false after 5 s.
bool WaitUntilCaught(pid_t pid, int signal) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigCgt:") && ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class KesconsoleTest : public NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    logs_ = root_ / "logs";
    fs::create_directories(logs_);
    // This computer is one of the network's: kesconsole refuses a name the root has no computer of.
    fs::create_directories(Drive().parent_path());
    startup_.Add(SAO_DescriptorsStep());
    startup_.Add(SAO_ScopeObjectsStep());
    startup_.Start();
  }
  void TearDown() override {
    startup_.Shutdown();
    NetworkRootTest::TearDown();
  }

  // Once, on 2013-01-07 at 09:30.
  static TASK_TRIGGER OnceAtHalfPastNine() {
    TASK_TRIGGER once = kes::tasks::makeTrigger(TASK_TIME_TRIGGER_ONCE);
    once.wBeginYear = 2013;
    once.wBeginMonth = 1;
    once.wBeginDay = 7;
    once.wStartHour = 9;
    once.wStartMinute = 30;
    return once;
  }

  // Real programs start only on the Linux host's own computer: this computer goes by the host's name.
  static ScopedEnv AsThisHost() {
    char host[256] = {};
    EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string name(host);
    return ScopedEnv("KESTRAVA_COMPUTERNAME", name.substr(0, name.find('.')));
  }

  Outcome Kesconsole(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return Process(logs_, args, env).Wait();
  }

  // The drive of this computer, as KESTRAVA_COMPUTERNAME names it.
  fs::path Drive() const {
    std::string name = std::getenv("KESTRAVA_COMPUTERNAME");
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return root_ / "hosts" / name / "drive_c";
  }
  fs::path Output(const std::string& name = "Audit") const { return Drive() / "Output" / name; }

  // "C:\Definitions\<name>.ksa": a scope of the type over the targets (bind strings or names) or the
  // container, reporting the items into "C:\Output\<name>".
  // A condition of the definition's module: the member at the path compared with the value.
  struct Condition {
    const char16_t* path;
    SA_CONDITION_TYPE type;
    const char16_t* value;
  };

  void WriteDefinition(const QString& name, SCOPE_TYPE type, const QStringList& targets,
                       std::initializer_list<const char16_t*> items, const QString& container = {},
                       std::initializer_list<Condition> conditions = {}) {
    fs::create_directories(Drive() / "Definitions");
    KesScopeAction action;
    action.setSAO_DefinitionDir(u"C:\\Definitions");
    action.setSAO_Name(W(name));
    action.SetScopeType(type);
    action.GetOutput()->SetOutputFolder(u"C:\\Output");
    action.GetOutput()->SetConvertType(SCVT_NONE);
    action.GetOutput()->SetAutoOpen(0);
    for (const QString& target : targets) action.GetScope()->AddScopeSecPrincipal(W(target), 0, u"Targets");
    if (!container.isEmpty()) {
      SAO_SCP_OBJECT entry;
      entry.Type = SOT_CONTAINER;
      entry.Name = QStringLiteral("Load");
      entry.container.BindString = container;
      action.GetScope()->AddScopeObject(entry, u"Load");
    }
    auto module = std::make_unique<SAO_ActionModule>();
    module->SetName(u"Report");
    for (const char16_t* path : items) {
      SAO_ACTION_ITEM item;
      EXPECT_TRUE(ReportMember(type, path, &item)) << S(QString::fromUtf16(path));
      item.actionType = SAIT_REPORT;
      module->GetActions()->AddAction(&item);
    }
    for (const Condition& condition : conditions) {
      SAO_MEMBER member;
      EXPECT_TRUE(ReportMember(type, condition.path, &member)) << S(QString::fromUtf16(condition.path));
      EXPECT_TRUE(SUCCEEDED(member.SetValueAsString(condition.value)));
      module->GetConditions()->Add(member, condition.type, CS_ANY_INSTANCE);
    }
    action.GetActionModules()->AddModule(std::move(module));
    ASSERT_EQ(action.SaveReportObject(), 0u);
  }
  // A computers scope reporting processors and mainboard.
  void WriteComputers(const QString& name, const QStringList& computers) {
    WriteDefinition(name, ST_COMPUTERS, computers, {u"Number of Processors", u"Mainboard Model"});
  }

  // The computers the record holds rows of, as "name source", sorted.
  std::vector<std::string> RecordNodes(const std::string& name = "Audit") const {
    std::vector<std::string> found;
    const std::string record = ReadFile(Output(name) / (name + ".xml"));
    const std::regex node("<Computer Name=\"([^\"]*)\" Source=\"([^\"]*)\"");
    for (auto at = std::sregex_iterator(record.begin(), record.end(), node); at != std::sregex_iterator(); ++at)
      found.push_back((*at)[1].str() + " " + (*at)[2].str());
    std::sort(found.begin(), found.end());
    return found;
  }

  // The definition as stored now.
  static std::unique_ptr<KesScopeAction> Stored(const QString& name = QStringLiteral("Audit")) {
    auto action = std::make_unique<KesScopeAction>();
    const QString path = QStringLiteral("C:\\Definitions\\%1.ksa").arg(name);
    EXPECT_EQ(action->LoadReportObject(W(path), 1, 1, 0), 0u);
    return action;
  }

  // Every computer answers its power state slowly, so that a run lasts: with the code, or else.
  static void SlowComputers(DWORD delayMs = 300, DWORD code = ERROR_NOT_READY) {
    for (const QString& name : Five()) {
      kes::machine::Machine computer;
      ASSERT_EQ(kes::machine::Machine::open(name.toStdU16String(), computer), 0u);
      ASSERT_EQ(computer.faults().add({u"power", u"", u"", code, -1, delayMs}), 0u);
    }
  }

  // The computer's mainboard cannot be read: a run reporting it and its processors processes the node
  // with errors.
  static void BrokenMainboard(const QString& name) {
    kes::machine::Machine computer;
    ASSERT_EQ(kes::machine::Machine::open(name.toStdU16String(), computer), 0u);
    ASSERT_EQ(computer.faults().add({u"wmi", u"ExecQuery", u"win32_baseboard", 0x80041001u, -1, 0}), 0u);
  }

  // The five computers of the runs: WS02 is off.
  static QStringList Five() {
    return {QStringLiteral("WS01"), QStringLiteral("WS02"), QStringLiteral("PC01"), QStringLiteral("SRV01"),
            QStringLiteral("DC01")};
  }

  fs::path logs_;

 private:
  LibraryStartup startup_;
};

TEST_F(KesconsoleTest, RunShowsProgressAndKeepsRecordConsoleLogAndHistory) {
  WriteComputers(QStringLiteral("Audit"), Five());
  const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"});
  // WS02 is off: a run with a failed node ends with 1, and its summary says which and why.
  ASSERT_EQ(run.exit, 1) << run.err;
  EXPECT_NE(run.err.find("[Running] "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("[EXECUTING]"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("4 processed, 1 with errors of 5"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Completed: 5 nodes, 4 processed, 1 failed:\n  WS02: The network path was not found."), std::string::npos)
      << run.err;

  const fs::path console = Output() / "Console - Audit.txt";
  EXPECT_NE(run.out.find("Console log: " + console.string()), std::string::npos) << run.out;
  EXPECT_TRUE(ReadFile(console).starts_with("Name   \t\t>\tAudit\n")) << ReadFile(console);
  EXPECT_NE(ReadFile(Output() / "Audit_log.xml").find("WS02"), std::string::npos);
  EXPECT_NE(ReadFile(Output() / "Audit.xml").find("0MN1TX"), std::string::npos);

  const auto stored = Stored();
  EXPECT_TRUE(stored->GetHistory()->IsDefined());
  EXPECT_EQ(S(stored->GetHistory()->GetConsoleFilePath()), "C:\\Output\\Audit\\Console - Audit.txt");
  EXPECT_EQ(stored->GetHistory()->GetLastTotalNodeCount(), 5u);
  EXPECT_EQ(stored->GetHistory()->GetLastFailedNodeCount(), 1u);
  // The run's live status is gone with it.
  EXPECT_TRUE(fs::is_empty(Drive() / "ProgramData" / "Kestrava" / "LiveStatus"));
}

// A node processed with errors is neither processed nor failed: the progress line and the summary count it in
// the reports' words.
TEST_F(KesconsoleTest, TheCountsAreTheReportsOnes) {
  BrokenMainboard(QStringLiteral("SRV01"));
  WriteComputers(QStringLiteral("Audit"), Five());
  const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"});
  ASSERT_EQ(run.exit, 1) << run.err;
  EXPECT_NE(run.err.find("3 processed, 2 with errors of 5"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Completed: 5 nodes, 3 processed, 1 partially processed, 1 failed:\n"), std::string::npos)
      << run.err;
  // The summary names which of its failed nodes was the partly processed one.
  EXPECT_NE(run.err.find("\nOf these, partially processed (the rest of their reads and actions recorded): SRV01\n"),
            std::string::npos)
      << run.err;
  const Outcome whole = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "WS01"});
  EXPECT_EQ(whole.err.find("partially processed ("), std::string::npos) << whole.err;
}

TEST_F(KesconsoleTest, ANameHoldingSeparatorsWritesOnlyIntoItsOwnOutputFolder) {
  const auto files = [&] {
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Drive()))
      if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), Drive()).generic_string());
    return found;
  };
  WriteComputers(QStringLiteral("..\\Escaped"), {QStringLiteral("PC01")});
  const std::set<std::string> before = files();
  const Outcome run = Kesconsole({"run", "C:\\Definitions\\.._Escaped.ksa"});
  ASSERT_EQ(run.exit, 0) << run.err;

  const fs::path own = Drive() / "Output" / ".._Escaped";
  EXPECT_TRUE(ReadFile(own / "Console - .._Escaped.txt").starts_with("Name   \t\t>\t..\\Escaped\n"));
  EXPECT_NE(ReadFile(own / ".._Escaped_log.xml").find("PC01"), std::string::npos);
  EXPECT_EQ(S(Stored(QStringLiteral(".._Escaped"))->GetHistory()->GetLastOutputFolder()), "C:\\Output\\.._Escaped");
  for (const std::string& path : files()) {
    if (before.contains(path)) continue;
    // The central database lives in the account's data folder.
    EXPECT_TRUE(path.starts_with("Output/.._Escaped/") || path.starts_with("Definitions/") ||
                (path.starts_with("Documents and Settings/") && path.find("/Application Data/Kestrava/") != std::string::npos))
        << path;
  }
  EXPECT_FALSE(fs::exists(Drive() / "Escaped"));
}

TEST_F(KesconsoleTest, ARerunOnFailedNodesTakesExactlyTheFailedComputer) {
  WriteComputers(QStringLiteral("Audit"), Five());
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--max-nodes", "2"}).exit, 1);
  ASSERT_EQ(Stored()->GetHistory()->GetLastFailedNodeCount(), 1u);

  kes::machine::Machine ws02;
  ASSERT_EQ(kes::machine::Machine::open(u"WS02", ws02), 0u);
  ASSERT_EQ(kes::power::Power(ws02).powerOn(u"test"), 0u);
  ASSERT_EQ(kes::power::Power(ws02).setReachable(true), 0u);
  const Outcome rerun = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--mode", "failed"});
  ASSERT_EQ(rerun.exit, 0) << rerun.err;
  EXPECT_NE(rerun.err.find("1 processed, 0 with errors of 1"), std::string::npos) << rerun.err;
  const auto stored = Stored();
  EXPECT_EQ(stored->GetHistory()->GetLastTotalNodeCount(), 1u);
  EXPECT_EQ(stored->GetHistory()->GetLastFailedNodeCount(), 0u);
  EXPECT_EQ(stored->GetHistory()->GetLastExecMode(), KSAS_RERUN_FAILED);
  EXPECT_NE(ReadFile(Output() / "Audit_log.xml").find("WS02"), std::string::npos);
}

TEST_F(KesconsoleTest, ReportWritesEveryFormat) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("WS01"), QStringLiteral("PC01")});
  const Outcome none = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "text"});
  EXPECT_EQ(none.exit, 1);
  EXPECT_NE(none.err.find("no recorded run"), std::string::npos) << none.err;

  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 0);
  // Each format has a file of its own, which the later ones leave as it is.
  std::map<fs::path, std::string> written;
  for (const char* format : {"datasheet", "html", "excel", "text", "bare", "xml", "execution"}) {
    SCOPED_TRACE(format);
    const Outcome report = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", format});
    ASSERT_EQ(report.exit, 0) << report.err;
    ASSERT_TRUE(report.out.ends_with("\n"));
    const fs::path path = report.out.substr(0, report.out.size() - 1);
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_GT(fs::file_size(path), 0u) << path;
    EXPECT_EQ(path.string().rfind(Output().string(), 0), 0u) << path;
    EXPECT_FALSE(written.contains(path)) << path;
    written[path] = ReadFile(path);
  }
  for (const auto& [path, text] : written) EXPECT_EQ(ReadFile(path), text) << path;
}

TEST_F(KesconsoleTest, ScheduledTasksRunOnceAsTheirOwnProcessInTheSchedulesFormat) {
  const ScopedEnv self = AsThisHost();
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01")});
  WriteComputers(QStringLiteral("Paused"), {QStringLiteral("WS01")});
  const std::vector<std::string> clock = {"KESTRAVA_NOW=2013-01-07 10:00"};
  Outcome scheduled =
      Kesconsole({"schedule", "C:\\Definitions\\Audit.ksa", "--at", "2013-01-07 09:30", "--daily", "--format", "text"}, clock);
  ASSERT_EQ(scheduled.exit, 0) << scheduled.err;
  EXPECT_NE(scheduled.out.find("next run 2013-01-08 09:30; its runs write the text report\n"), std::string::npos)
      << scheduled.out;
  ASSERT_EQ(Kesconsole({"schedule", "C:\\Definitions\\Paused.ksa", "--at", "11:00"}, clock).exit, 0);
  // WS02 is off: its run ends with 1, and run-due says why.
  // Without --format a schedule takes the definition's own report, and says so; Offline's definition asks for
  // none.
  WriteComputers(QStringLiteral("Offline"), {QStringLiteral("WS02")});
  const Outcome offline = Kesconsole({"schedule", "C:\\Definitions\\Offline.ksa", "--at", "2013-01-07 09:45", "--daily"}, clock);
  ASSERT_EQ(offline.exit, 0) << offline.err;
  EXPECT_TRUE(offline.out.ends_with("; its runs write no report (--format gives them one)\n")) << offline.out;
  WriteComputers(QStringLiteral("Own"), {QStringLiteral("PC01")});
  {
    const auto own = Stored(QStringLiteral("Own"));
    own->setSAO_DefinitionFilePath(u"C:\\Definitions\\Own.ksa");
    own->GetOutput()->SetConvertType(SCVT_EXCEL);
    ASSERT_EQ(own->SaveReportObject(), 0u);
  }
  const Outcome own = Kesconsole({"schedule", "C:\\Definitions\\Own.ksa", "--at", "2013-01-07 09:50", "--daily"}, clock);
  ASSERT_EQ(own.exit, 0) << own.err;
  EXPECT_TRUE(own.out.ends_with("; its runs write the Excel report\n")) << own.out;

  // The second task is switched off in the scheduler.
  kes::tasks::TaskScheduler scheduler;
  ASSERT_EQ(kes::tasks::TaskScheduler::open(u"", scheduler), 0u);
  kes::tasks::Task paused;
  ASSERT_EQ(scheduler.open(Stored(QStringLiteral("Paused"))->GetSchedule()->getTaskName().toStdU16String(), paused), S_OK);
  paused.flags |= TASK_FLAG_DISABLED;
  ASSERT_EQ(scheduler.save(paused, u"", u""), S_OK);

  const Outcome listed = Kesconsole({"tasks", "list"}, clock);
  ASSERT_EQ(listed.exit, 0) << listed.err;
  EXPECT_NE(listed.out.find("Kestrava Scope Action - Audit\n  next run 2013-01-07 09:30; never run\n"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("Kestrava Scope Action - Paused\n  disabled; never run\n"), std::string::npos) << listed.out;
  // The command as a shell takes it again: one kind of separator, the definition quoted.
  EXPECT_NE(listed.out.find("\n  " + std::string(KESCONSOLE_PROGRAM) + " 'C:\\Definitions\\Offline.ksa' -opt:scheduled\n"),
            std::string::npos)
      << listed.out;

  const Outcome due = Kesconsole({"tasks", "run-due"}, clock);
  ASSERT_EQ(due.exit, 0) << due.err;
  EXPECT_NE(due.out.find("Ran \"Kestrava Scope Action - Audit\": exit code 0 (report " +
                         (Output() / "Text_Format" / "Audit.txt").string() + ")\n"),
            std::string::npos)
      << due.out;
  EXPECT_NE(due.out.find("Ran \"Kestrava Scope Action - Offline\": exit code 1 (1 of 1 nodes failed or were partly "
                         "processed; no report: its schedule asks for none (kesconsole schedule ... --format F gives "
                         "it one))\n"),
            std::string::npos)
      << due.out;
  EXPECT_NE(due.out.find("Ran \"Kestrava Scope Action - Own\": exit code 0 (report " +
                         (Output("Own") / "Excel_Format" / "Own.xls").string() + ")\n"),
            std::string::npos)
      << due.out;
  EXPECT_EQ(due.out.find("Paused"), std::string::npos) << due.out;
  EXPECT_NE(Kesconsole({"tasks", "list"}, clock).out.find("Kestrava Scope Action - Audit\n  next run 2013-01-08 09:30; "
                                                         "last run 2013-01-07 10:00, exit code 0\n"),
            std::string::npos);

  const auto stored = Stored();
  nsScopeActionData::SA_EXEC_RUNSTAT last;
  ASSERT_TRUE(stored->get_RunStatisticsLast(&last));
  EXPECT_TRUE(last.bScheduled);
  EXPECT_EQ(stored->GetHistory()->GetLastReportFormat(), SCVT_TEXT);
  EXPECT_TRUE(fs::exists(Output() / "Text_Format"));
  kes::tasks::Task task;
  ASSERT_EQ(scheduler.open(stored->GetSchedule()->getTaskName().toStdU16String(), task), S_OK);
  EXPECT_NE(task.parameters.find(u"C:\\Definitions\\Audit.ksa -opt:scheduled"), std::u16string::npos);
  EXPECT_EQ(task.lastRun.wYear, 2013);
  EXPECT_EQ(task.exitCode, 0u);
  EXPECT_FALSE(Stored(QStringLiteral("Paused"))->GetHistory()->IsDefined());

  const Outcome again = Kesconsole({"tasks", "run-due"}, clock);
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Nothing due; the next run is \"Kestrava Scope Action - Audit\" at 2013-01-08 09:30\n");

  const Outcome unscheduled = Kesconsole({"unschedule", "C:\\Definitions\\Audit.ksa"});
  ASSERT_EQ(unscheduled.exit, 0) << unscheduled.err;
  EXPECT_EQ(scheduler.open(task.name, task), static_cast<HRESULT>(0x80070002));
  EXPECT_FALSE(Stored()->GetSchedule()->IsDefined());
  EXPECT_EQ(Kesconsole({"unschedule", "C:\\Definitions\\Audit.ksa"}).exit, 1);
}

// Two loops of one computer that find a task due at once start it once: the run is claimed by one of them.
TEST_F(KesconsoleTest, TwoRunnersOfDueTasksStartATaskOnce) {
  const ScopedEnv self = AsThisHost();
  const fs::path runs = root_ / "runs.txt";
  fs::create_directories(Drive() / "Tools");
  // Long enough that the second runner looks while the first one's run goes on.
  std::ofstream(Drive() / "Tools" / "count.cmd") << "echo ran >> '" << runs.string() << "'\nsleep 1\n";
  kes::tasks::TaskScheduler scheduler;
  ASSERT_EQ(kes::tasks::TaskScheduler::open(u"", scheduler), 0u);
  kes::tasks::Task task;
  ASSERT_EQ(scheduler.create(u"Count", task), S_OK);
  task.application = u"C:\\Tools\\count.cmd";
  task.triggers = {OnceAtHalfPastNine()};
  ASSERT_EQ(scheduler.save(task, u"", u""), S_OK);

  const std::vector<std::string> clock = {"KESTRAVA_NOW=2013-01-07 10:00"};
  Process first(logs_, {"tasks", "run-due"}, clock);
  Process second(logs_, {"tasks", "run-due"}, clock);
  const Outcome a = first.Wait();
  const Outcome b = second.Wait();
  EXPECT_EQ(a.exit, 0) << a.err;
  EXPECT_EQ(b.exit, 0) << b.err;
  EXPECT_EQ(ReadFile(runs), "ran\n");
  EXPECT_EQ((a.out + b.out), "Ran \"Count\": exit code 0\n");
  ASSERT_EQ(scheduler.open(u"Count", task), S_OK);
  EXPECT_EQ(task.lastRun.wYear, 2013);
  EXPECT_EQ(task.exitCode, 0u);
}

// A scheduled definition whose path holds blanks in a row, which its task's command holds unquoted, runs as
// that definition.
TEST_F(KesconsoleTest, ADefinitionPathWithBlanksInARowRunsWhenDue) {
  const ScopedEnv self = AsThisHost();
  WriteComputers(QStringLiteral("Two  Blanks"), {QStringLiteral("PC01")});
  const std::vector<std::string> clock = {"KESTRAVA_NOW=2013-01-07 10:00"};
  const Outcome scheduled = Kesconsole({"schedule", "C:\\Definitions\\Two  Blanks.ksa", "--at", "2013-01-07 09:30", "--daily"},
                                      clock);
  ASSERT_EQ(scheduled.exit, 0) << scheduled.err;
  const Outcome due = Kesconsole({"tasks", "run-due"}, clock);
  EXPECT_EQ(due.exit, 0) << due.err;
  EXPECT_NE(due.out.find("Ran \"Kestrava Scope Action - Two  Blanks\": exit code 0 ("), std::string::npos) << due.out;
  nsScopeActionData::SA_EXEC_RUNSTAT last;
  ASSERT_TRUE(Stored(QStringLiteral("Two  Blanks"))->get_RunStatisticsLast(&last));
  EXPECT_TRUE(last.bScheduled);
}

// A task's run-as option reaches its program as one argument, as stored: a password with blanks in a row or
// "] " within it comes whole.
TEST_F(KesconsoleTest, ARunAsPasswordWithBlanksAndBracketsReachesTheProgramWhole) {
  const ScopedEnv self = AsThisHost();
  const fs::path seen = root_ / "args.txt";
  fs::create_directories(Drive() / "Tools");
  std::ofstream(Drive() / "Tools" / "args.cmd") << "printf '%s\\n' \"$@\" > '" << seen.string() << "'\n";
  kes::tasks::TaskScheduler scheduler;
  ASSERT_EQ(kes::tasks::TaskScheduler::open(u"", scheduler), 0u);
  const std::u16string passwords[] = {u"a  b", u"a] b", u"a\\ \"b"};
  for (const std::u16string& password : passwords) {
    kes::tasks::Task task;
    ASSERT_EQ(scheduler.create(u"Args", task), S_OK);
    task.application = u"C:\\Tools\\args.cmd";
    const std::u16string option = u"-opt:useMacCreds:PC01\\pat/[" + password + u"]";
    task.parameters = u"C:\\Definitions\\A  B.ksa -opt:scheduled " + option;
    task.triggers = {OnceAtHalfPastNine()};
    ASSERT_EQ(scheduler.save(task, u"", u""), S_OK);
    const Outcome due = Kesconsole({"tasks", "run-due"}, {"KESTRAVA_NOW=2013-01-07 10:00"});
    EXPECT_EQ(due.exit, 0) << due.err;
    EXPECT_EQ(ReadFile(seen), "C:\\Definitions\\A  B.ksa\n-opt:scheduled\n" + kes::text::toUtf8(option) + "\n");
    ASSERT_EQ(scheduler.remove(u"Args"), S_OK);
  }
}

// The list shows no run-as password a task's command holds, and no control character of a task's name or
// command reaches the terminal.
TEST_F(KesconsoleTest, TheListOfTasksHidesPasswordsAndControlCharacters) {
  kes::tasks::TaskScheduler scheduler;
  ASSERT_EQ(kes::tasks::TaskScheduler::open(u"", scheduler), 0u);
  struct Case {
    std::u16string name;
    std::u16string parameters;
    std::string shown;
  };
  const Case cases[] = {
      {u"Kestrava Scope Action - Audit", u"C:\\Definitions\\Audit.ksa -opt:scheduled -opt:useMacCreds:PC01\\pat/[Se cret]x]",
       "Kestrava Scope Action - Audit\n"},
      {u"Lower", u"C:\\Definitions\\Lower.ksa -opt:scheduled -opt:usemaccreds:pat/Secret", "Lower\n"},
      {u"Screen\u009B2J\u007F", u"one\ntwo\u001B[2J", "Screen\\x9b2J\\x7f\n"},
      {u"Other", u"\"a b\" c;d", "Other\n"},
  };
  for (const Case& c : cases) {
    kes::tasks::Task task;
    ASSERT_EQ(scheduler.create(c.name, task), S_OK);
    task.application = u"C:\\Tools\\kesconsole.exe";
    task.parameters = c.parameters;
    ASSERT_EQ(scheduler.save(task, u"", u""), S_OK);
  }
  const Outcome listed = Kesconsole({"tasks", "list"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  for (const Case& c : cases) EXPECT_NE(listed.out.find(c.shown), std::string::npos) << c.shown << "\n" << listed.out;
  EXPECT_EQ(listed.out.find("ecret"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("-opt:useMacCreds:PC01\\pat/[********]\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("'one\\x0atwo\\x1b[2J'\n"), std::string::npos) << listed.out;
  // Another program's arguments, as it takes them, each a word of its own for the shell.
  EXPECT_NE(listed.out.find(" 'a b' 'c;d'\n"), std::string::npos) << listed.out;
  for (const char c : listed.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << listed.out;
}

// A task that cannot be read is named and fails the command, whether it is due or only listed; the others
// are listed as ever.
TEST_F(KesconsoleTest, AnUnreadableTaskIsNamedAndFailsTheCommand) {
  kes::tasks::TaskScheduler scheduler;
  ASSERT_EQ(kes::tasks::TaskScheduler::open(u"", scheduler), 0u);
  for (const char16_t* name : {u"Damaged", u"Sound"}) {
    kes::tasks::Task task;
    ASSERT_EQ(scheduler.create(name, task), S_OK);
    task.application = u"C:\\Tools\\none.cmd";
    task.triggers = {OnceAtHalfPastNine()};
    if (name == std::u16string_view(u"Sound")) task.triggers[0].wStartHour = 11;
    ASSERT_EQ(scheduler.save(task, u"", u""), S_OK);
  }
  const fs::path store = Drive().parent_path() / "machine.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // A trigger's type block of the wrong size: the task cannot be read.
  const int damaged = sqlite3_exec(db, "UPDATE task_trigger SET Type = x'00' WHERE hex(task) = hex('Damaged')",
                                   nullptr, nullptr, nullptr);
  const std::string why = sqlite3_errmsg(db);
  const int changes = sqlite3_changes(db);
  sqlite3_close(db);
  ASSERT_EQ(damaged, SQLITE_OK) << why;
  ASSERT_EQ(changes, 1);

  const std::vector<std::string> clock = {"KESTRAVA_NOW=2013-01-07 10:00"};
  for (const char* command : {"run-due", "list"}) {
    SCOPED_TRACE(command);
    const Outcome outcome = Kesconsole({"tasks", command}, clock);
    EXPECT_EQ(outcome.exit, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("kesconsole: the task \"Damaged\" cannot be read (error 0x80070570)\n"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.out.find("Damaged"), std::string::npos) << outcome.out;
  }
  const std::string listed = Kesconsole({"tasks", "list"}, clock).out;
  EXPECT_NE(listed.find("Sound\n  next run 2013-01-07 11:30; never run\n"), std::string::npos) << listed;
}

TEST_F(KesconsoleTest, StatusWatchFollowsTheRunsUntilInterrupted) {
  Process watch(logs_, {"status", "--watch"}, {});
  // Each publication changes the folder; the watcher prints what it sees from its first pass on.
  LIVE_STATUS_IMPL::CScopeAction_LiveStatus live;
  ASSERT_TRUE(live.Initialize(u"C:\\ProgramData\\Kestrava").IsSuccess());
  LIVE_STATUS_IMPL::OSAO_Event event;
  event.setState(LIVE_STATUS_IMPL::OSAO_Event::STATE_PAUSED);
  event.setCompletionPercent(40);
  char line[128];
  std::snprintf(line, sizeof line, "%-8d %-18s %3d%%  %s", static_cast<int>(::getpid()), "Paused", 40,
                "C:\\Definitions\\Audit.ksa");
  const bool seen = kes::testing::Await(
      [&] {
        EXPECT_TRUE(live.PublishEvent(u"C:\\Definitions\\Audit.ksa", event).IsSuccess());
        return watch.Out().find(line) != std::string::npos;
      },
      30s, 20ms);
  EXPECT_TRUE(seen) << "awaited 30 s: " << watch.Err();
  ASSERT_EQ(::kill(watch.pid(), SIGINT), 0);
  const Outcome ended = watch.Wait();
  EXPECT_EQ(ended.exit, 0) << ended.err;
  EXPECT_TRUE(ended.out.starts_with("PID ")) << ended.out;
}

// The loop says what it waits for, at once after its last task too, and that a SIGTERM stopped it.
TEST_F(KesconsoleTest, TheLoopOfDueTasksSaysWhatItWaitsForAndEndsOnSigterm) {
  const ScopedEnv self = AsThisHost();
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01")});
  ASSERT_EQ(Kesconsole({"schedule", "C:\\Definitions\\Audit.ksa", "--at", "2013-01-07 10:00"},
                       {"KESTRAVA_NOW=2013-01-07 09:59"})
                .exit,
            0);
  constexpr char kWaiting[] = "Nothing due, and no task is to run again: looking again every minute for a task "
                              "scheduled meanwhile (SIGTERM or Ctrl+C stops the loop)\n";
  Process loop(logs_, {"tasks", "run-due", "--loop"}, {"KESTRAVA_NOW=2013-01-07 10:00"});
  ASSERT_TRUE(WaitUntilCaught(loop.pid(), SIGTERM));
  // Its one task run, it says what it waits for without waiting a minute first.
  EXPECT_TRUE(kes::testing::Await([&] { return loop.Err().ends_with(kWaiting); }, 60s, 20ms)) << loop.Err();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(loop.pid(), SIGTERM), 0);
  const Outcome ended = loop.Wait();
  EXPECT_EQ(ended.exit, 0) << ended.err;
  EXPECT_NE(ended.out.find("Ran \"Kestrava Scope Action - Audit\": exit code 0 ("), std::string::npos) << ended.out;
  EXPECT_TRUE(ended.err.ends_with(std::string(kWaiting) + "Stopped on SIGTERM; no task of this loop is running\n"))
      << ended.err;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s) << "a hang guard";

  // With a run to come it names it.
  ASSERT_EQ(Kesconsole({"schedule", "C:\\Definitions\\Audit.ksa", "--at", "2013-01-07 11:00"},
                       {"KESTRAVA_NOW=2013-01-07 10:00"})
                .exit,
            0);
  Process waiting(logs_, {"tasks", "run-due", "--loop"}, {"KESTRAVA_NOW=2013-01-07 10:00"});
  ASSERT_TRUE(WaitUntilCaught(waiting.pid(), SIGTERM));
  EXPECT_TRUE(kes::testing::Await([&] { return !waiting.Err().empty(); }, 30s, 20ms));
  ASSERT_EQ(::kill(waiting.pid(), SIGTERM), 0);
  EXPECT_EQ(waiting.Wait().err, "Nothing due; the next run is \"Kestrava Scope Action - Audit\" at 2013-01-07 11:00: "
                                "waiting for it (SIGTERM or Ctrl+C stops the loop)\nStopped on SIGTERM; no task of "
                                "this loop is running\n");
}

TEST_F(KesconsoleTest, ASecondProcessPausesResumesAndCancelsARun) {
  // Slow enough that a loaded machine's status polls still find the run going after the resume.
  SlowComputers(2000);
  WriteComputers(QStringLiteral("Audit"), Five());

  Process run(logs_, {"run", "C:\\Definitions\\Audit.ksa", "--max-nodes", "1"}, {});
  const std::string pid = std::to_string(run.pid());
  // Polls status until it lists the run in the state.
  const auto waitForState = [&](const std::string& state) {
    for (int i = 0; i < 500; ++i) {
      const Outcome status = Kesconsole({"status"});
      const std::size_t at = status.out.find("\n" + pid + " ");
      if (at != std::string::npos && status.out.find(state, at) < status.out.find('\n', at + 1)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(waitForState("Running")) << run.Err();
  ASSERT_EQ(Kesconsole({"control", pid, "pause"}).exit, 0);
  ASSERT_TRUE(waitForState("Paused")) << run.Err();
  ASSERT_EQ(Kesconsole({"control", pid, "resume"}).exit, 0);
  ASSERT_TRUE(waitForState("Running")) << run.Err();
  ASSERT_EQ(Kesconsole({"control", pid, "cancel"}).exit, 0);

  const Outcome ended = run.Wait();
  EXPECT_EQ(ended.exit, 1) << ended.err;
  // The run's terminal says who asked.
  EXPECT_NE(ended.err.find("A cancel of the run was asked (kesconsole control)"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find("Ctrl+C again"), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find("Cancelled"), std::string::npos) << ended.err;
  EXPECT_EQ(static_cast<std::uint32_t>(Stored()->GetHistory()->GetLastStatus()), 0x80004004u);
  const Outcome status = Kesconsole({"status"});
  EXPECT_EQ(status.out, "No scope action is running.\n");
  EXPECT_EQ(Kesconsole({"control", pid, "pause"}).exit, 1);
}

// A cancelled run is recorded as one: in the history, its execution-history row, and the last lines of its
// console log and terminal.
TEST_F(KesconsoleTest, SigintCancelsTheRunAndTheRecordSaysSo) {
  SlowComputers(300, ERROR_SUCCESS);
  // Every computer that is on is processed with errors: neither done nor failed. Two nodes ended, one of
  // them was.
  for (const QString& name : Five())
    if (name != QStringLiteral("WS02")) BrokenMainboard(name);
  WriteComputers(QStringLiteral("Audit"), Five());
  {
    auto stored = Stored();
    stored->GetOutput()->SetConvertType(SCVT_HTML_REPORT);
    ASSERT_EQ(stored->SaveReportObject(), 0u);
  }
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 1);
  const fs::path page = Output() / "Html_Report_Format" / "index.htm";
  const std::string earlier = ReadFile(page);
  ASSERT_FALSE(earlier.empty());
  Process run(logs_, {"run", "C:\\Definitions\\Audit.ksa", "--max-nodes", "1"}, {});
  ASSERT_TRUE(WaitUntilCaught(run.pid(), SIGINT));
  const std::regex twoEnded("\\] 0 processed, [2-5] with errors of 5");
  ASSERT_TRUE(WaitFor([&] { return std::regex_search(run.Err(), twoEnded); }, 60s)) << run.Err();
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  const Outcome ended = run.Wait();
  EXPECT_EQ(ended.exit, 1) << ended.err;
  EXPECT_EQ(static_cast<std::uint32_t>(Stored()->GetHistory()->GetLastStatus()), 0x80004004u);
  nsScopeActionData::SA_EXEC_RUNSTAT last;
  ASSERT_TRUE(Stored()->get_RunStatisticsLast(&last));
  EXPECT_TRUE(last.Cancelled());
  EXPECT_GE(last.dwPartialNodesCount, 1u);
  // One count, the history's, said once.
  const std::string counts = "Cancelled: of 5 nodes, " + std::to_string(last.dwGoodNodesCount) + " processed, " +
                             std::to_string(last.dwPartialNodesCount) + " partially processed, " +
                             std::to_string(last.dwBadNodesCount) + " failed or aborted.\n";
  EXPECT_NE(ended.err.find(counts), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find(counts), ended.err.rfind(counts)) << ended.err;
  EXPECT_FALSE(std::regex_search(ended.err, std::regex("\\d+ (nodes )?of \\d+ (nodes )?done")))
      << "a count beside the history's: " << ended.err;
  EXPECT_NE(ended.err.find("\nCancelled; the history records the run as cancelled\n"), std::string::npos) << ended.err;
  // The report there is the earlier run's, and the console says so.
  EXPECT_NE(ended.out.find("Report: " + page.string() + " (an earlier run's, written "), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find(": this run was cancelled before writing its own)\n"), std::string::npos) << ended.out;
  EXPECT_EQ(ReadFile(page), earlier);
  EXPECT_EQ(S(Stored()->GetHistory()->GetGeneratedReportFilePath(SCVT_HTML_REPORT)),
            "C:\\Output\\Audit\\Html_Report_Format\\index.htm");

  std::string console = ReadFile(Output() / "Console - Audit.txt");
  while (!console.empty() && console.back() == '\n') console.pop_back();
  EXPECT_NE(console.substr(console.rfind('\n') + 1).find("Cancelled: "), std::string::npos) << console;
  const Outcome report = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "execution"});
  ASSERT_EQ(report.exit, 0) << report.err;
  const std::string text = ReadFile(report.out.substr(0, report.out.size() - 1));
  EXPECT_NE(text.find("Normal Run, cancelled "), std::string::npos) << text;
  EXPECT_EQ(text.find("Normal Run, cancelled "), text.rfind("Normal Run, cancelled ")) << text;
}

TEST_F(KesconsoleTest, BadInputIsRefusedWithAMessageAndWritesNothing) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01")});
  std::ofstream(Drive() / "Definitions" / "Broken.ksa") << "<not a definition";
  std::ofstream(Drive() / "Definitions" / "Cut.ksa")
      << "<?xml version=\"1.0\"?>\n<KesDOG Name=\"Cut\">\n\t<Scope>\n\t\t<Ty";
  const struct {
    std::vector<std::string> args;
    int exit;
    const char* message;
  } cases[] = {
      {{"run", "C:\\Definitions\\Audit.ksa", "--fast"}, 2, "unknown option \"--fast\""},
      {{"run", "C:\\Definitions\\Audit.ksa", "--mode", "sometimes"}, 2, "unknown mode"},
      {{"run", "C:\\Definitions\\Audit.ksa", "--max-nodes", "0"}, 2, "--max-nodes needs a number"},
      {{"run", "C:\\Definitions\\Audit.ksa", "--on", "PC01", "--mode", "failed"}, 2, "--on runs the named targets"},
      {{"run", "C:\\Definitions\\Audit.ksa", "--on", "PC01", "--mode", "normal"}, 2, "--mode does not apply"},
      {{"run", "C:\\Definitions\\Missing.ksa"}, 1, "no such file"},
      {{"run", "C:\\Definitions\\Broken.ksa"}, 1, "not a scope-action definition: line 1, column "},
      {{"run", "C:\\Definitions\\Cut.ksa"},
       1,
       "cannot read \"C:\\Definitions\\Cut.ksa\": not a scope-action definition: line 4, column 5: Error parsing "
       "start element tag (0x000005B9)\n"},
      {{"run", "C:\\Definitions"}, 1, "cannot read \"C:\\Definitions\": it is a folder; give a definition file"},
      {{"report", "C:\\Definitions\\Missing.ksa", "--format", "text"}, 1, "no such file"},
      {{"report", "C:\\Definitions\\Audit.ksa", "--format", "pdf"}, 2, "unknown format"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "25:00"}, 2, "--at needs"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "2013-02-30 10:00"}, 2, "--at needs"},
      {{"schedule", "C:\\Definitions\\Audit.ksa"}, 2, "needs --at"},
      // A time is digits alone: no blank, sign or second blank slips through.
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "+9:30", "--daily"}, 2, "--at needs"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", " 9:30", "--daily"}, 2, "--at needs"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "9:-0", "--daily"}, 2, "--at needs"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "2030-01-02  9:30", "--daily"}, 2, "--at needs"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "2030-+1-02 09:30", "--daily"}, 2, "--at needs"},
      // An option given twice: which value was meant cannot be told.
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "09:30", "--daily", "--at", "10:30"}, 2, "--at is given twice"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "09:30", "--daily", "--format", "text", "--format", "html"},
       2,
       "--format is given twice"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "09:30", "--daily", "--mode", "merge", "--mode", "normal"},
       2,
       "--mode is given twice"},
      {{"run", "C:\\Definitions\\Audit.ksa", "--max-nodes", "4", "--max-nodes", "64"}, 2, "--max-nodes is given twice"},
      {{"run", "C:\\Definitions\\Audit.ksa", "--mode", "merge", "--mode", "normal"}, 2, "--mode is given twice"},
      {{"run", "C:\\Definitions\\Audit.ksa", "--open", "--open"}, 2, "--open is given twice"},
      {{"report", "C:\\Definitions\\Audit.ksa", "--format", "text", "--format", "html"}, 2, "--format is given twice"},
      {{"control", "12ab", "pause"}, 2, "process id"},
      {{"launch"}, 2, "unknown command"},
      {{"/nowhere/Audit.ksa", "-opt:scheduled"}, 2, "not on a drive of this computer"},
      {{"C:\\Definitions\\Audit.ksa", "-opt:scheduled", "-opt:fast"}, 2, "unknown option \"-opt:fast\" after"},
      {{"-opt:scheduled"}, 2, "needs the definition file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Outcome outcome = Kesconsole(c.args);
    EXPECT_EQ(outcome.exit, c.exit);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_FALSE(fs::exists(Drive() / "Output"));
  EXPECT_FALSE(Stored()->GetHistory()->IsDefined());
  EXPECT_FALSE(Stored()->GetSchedule()->IsDefined());
}

// What a new user meets first: help, a definition given without its command, the network root, where a
// definition was looked for, and a one-time schedule in the past.
TEST_F(KesconsoleTest, HelpAndTheNetworkRootAnswerWhatANewUserTypes) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01")});
  const std::string computer = [] {
    std::string name = std::getenv("KESTRAVA_COMPUTERNAME");
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  }();
  const fs::path missing = root_ / "no-network";
  const std::vector<std::string> clock = {"KESTRAVA_NOW=2013-01-07 10:00"};
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    const char* out;  // the start of stdout
    std::string err;  // a piece of stderr
  } cases[] = {
      {{}, {}, 2, "", "usage:\n  kesconsole run FILE.ksa"},
      {{"--help"}, {}, 0, "usage:\n  kesconsole run FILE.ksa", ""},
      {{"run", "--help"}, {}, 0, "usage:\n  kesconsole run FILE.ksa [--mode", ""},
      {{"report", "C:\\Definitions\\Audit.ksa", "--help"}, {}, 0, "usage:\n  kesconsole report FILE.ksa --format", ""},
      {{"help", "control"}, {}, 0, "usage:\n  kesconsole control PID", ""},
      {{"C:\\Definitions\\Audit.ksa"}, {}, 2, "",
       "did you mean: kesconsole run 'C:\\Definitions\\Audit.ksa'"},
      {{"Audit.ksa"}, {}, 2, "", "did you mean: kesconsole run Audit.ksa\n"},
      {{"run", "C:\\Definitions\\Missing.ksa"}, {}, 1, "",
       "no such file on computer " + computer + " of the network root " + root_.string() + " (KESTRAVA_ROOT)"},
      {{"status"}, {"KESTRAVA_ROOT=" + missing.string()}, 78, "",
       "KESTRAVA_ROOT names no folder: " + missing.string()},
      {{"run", "C:\\Definitions\\Audit.ksa"}, {"KESTRAVA_CANCEL_AT=last"}, 78, "",
       "kesconsole: KESTRAVA_CANCEL_AT is not a stage number: last\n"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "09:30"}, clock, 2, "",
       "--at 09:30 has passed (it is 2013-01-07 10:00 now): a one-time task would never run"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "2012-12-31 23:00"}, clock, 2, "", "has passed"},
      {{"schedule", "C:\\Definitions\\Audit.ksa", "--at", "09:30", "--weekly"}, clock, 0,
       "Scheduled \"Kestrava Scope Action - Audit\": ", "next run 2013-01-14 09:30"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome outcome = Kesconsole(c.args, c.env);
    EXPECT_EQ(outcome.exit, c.exit) << outcome.err;
    EXPECT_TRUE(outcome.out.starts_with(c.out)) << outcome.out;
    EXPECT_NE((outcome.err + outcome.out).find(c.err), std::string::npos) << outcome.err << outcome.out;
    if (c.exit != 0) {
      EXPECT_EQ(outcome.out, "");
    }
  }
  EXPECT_FALSE(fs::exists(missing));
}

// A report of a definition that never ran, or whose last run recorded no report data, is one sentence and
// touches nothing; a scheduled run whose report cannot be written does not pass for a success.
TEST_F(KesconsoleTest, ReportsWithoutDataAreRefusedInOneSentenceAndAScheduledRunWithoutItsReportFails) {
  WriteDefinition(QStringLiteral("Empty"), ST_COMPUTERS, {QStringLiteral("WS01"), QStringLiteral("PC01")}, {});
  const std::vector<std::string> formats = {"datasheet", "html", "excel", "text", "bare", "xml", "execution"};
  for (const std::string& format : formats) {
    SCOPED_TRACE(format);
    const Outcome report = Kesconsole({"report", "C:\\Definitions\\Empty.ksa", "--format", format});
    EXPECT_EQ(report.exit, 1);
    EXPECT_EQ(report.err,
              "kesconsole: \"Empty\" has no recorded run to report on: run it first (kesconsole run "
              "'C:\\Definitions\\Empty.ksa')\n");
  }
  // The engine makes the definition's output folder when it looks for a record there; nothing more.
  EXPECT_TRUE(!fs::exists(Output("Empty")) || fs::is_empty(Output("Empty")));

  const std::vector<std::string> clock = {"KESTRAVA_NOW=2013-01-07 10:00"};
  ASSERT_EQ(Kesconsole({"schedule", "C:\\Definitions\\Empty.ksa", "--at", "11:00", "--format", "excel"}, clock).exit, 0);
  const Outcome scheduled = Kesconsole({"C:\\Definitions\\Empty.ksa", "-opt:scheduled"}, clock);
  EXPECT_EQ(scheduled.exit, 1) << scheduled.err;
  EXPECT_NE(scheduled.err.find("kesconsole: the Excel report was not written"), std::string::npos) << scheduled.err;

  const auto before = [&] {
    std::vector<std::pair<fs::path, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(Output("Empty")))
      files.emplace_back(entry.path(), entry.last_write_time());
    return files;
  }();
  for (const std::string& format : formats) {
    SCOPED_TRACE(format);
    const Outcome report = Kesconsole({"report", "C:\\Definitions\\Empty.ksa", "--format", format});
    if (format == "execution") {
      EXPECT_EQ(report.exit, 0) << report.err;
      continue;
    }
    EXPECT_EQ(report.exit, 1);
    EXPECT_TRUE(report.err.starts_with("kesconsole: the last run of \"Empty\" recorded no report data")) << report.err;
    EXPECT_EQ(std::count(report.err.begin(), report.err.end(), '\n'), 1) << report.err;
  }
  for (const auto& [path, time] : before) {
    EXPECT_TRUE(fs::exists(path)) << path;
    if (fs::exists(path)) {
      EXPECT_EQ(fs::last_write_time(path), time) << path;
    }
  }
}

// A name outside the scope is refused before the run touches the last run's record; a member named by
// another spelling runs.
TEST_F(KesconsoleTest, RunOnANameOutsideTheScopeIsRefusedBeforeAnythingIsTouched) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("WS01"), QStringLiteral("PC01")});
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 0);
  const std::string record = ReadFile(Output() / "Audit.xml");
  const Outcome refused = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "NOSUCH-PC", "PC01", "SRV01"});
  EXPECT_EQ(refused.exit, 2);
  // One line of our own, without the look-up's warnings before it.
  EXPECT_EQ(refused.err, "kesconsole: not in the scope of \"Audit\": NOSUCH-PC, SRV01\n");
  EXPECT_EQ(ReadFile(Output() / "Audit.xml"), record);
  EXPECT_EQ(Stored()->GetHistory()->GetLastTotalNodeCount(), 2u);

  const Outcome member = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "pc01"});
  EXPECT_EQ(member.exit, 0) << member.err;
  EXPECT_NE(member.err.find("Completed: 1 node, 1 processed, 0 failed\n"), std::string::npos) << member.err;
  EXPECT_EQ(Stored()->GetHistory()->GetLastTotalNodeCount(), 1u);
}

// A name that two members share (one account name in two domains) is refused before anything is touched,
// naming both: it would run one of them and merge it where the other may have been meant. A bind string
// names one.
TEST_F(KesconsoleTest, RunOnANameTwoMembersShareIsRefused) {
  WriteDefinition(QStringLiteral("Audit"), ST_USERS,
                  {QStringLiteral("WinNT://KESTRAVA/anna,user"), QStringLiteral("WinNT://EMEA/anna,user")},
                  {u"Display Name"});
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 0);
  const std::string record = ReadFile(Output() / "Audit.xml");
  const Outcome refused = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "Anna"});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_EQ(refused.err, "kesconsole: more than one member of \"Audit\" is named Anna: WinNT://KESTRAVA/anna,user, "
                         "WinNT://EMEA/anna,user (name it by its bind string)\n");
  EXPECT_EQ(ReadFile(Output() / "Audit.xml"), record);
  EXPECT_EQ(Stored()->GetHistory()->GetLastTotalNodeCount(), 2u);

  const Outcome one = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "WinNT://EMEA/anna,user"});
  EXPECT_EQ(one.exit, 0) << one.err;
  EXPECT_EQ(Stored()->GetHistory()->GetLastTotalNodeCount(), 1u);
}

// status escapes what a definition path may hold; control refuses a process that is no run, so no control
// file waits for the next process that gets its id.
TEST_F(KesconsoleTest, StatusEscapesControlCharactersAndControlActsOnlyOnRuns) {
  LIVE_STATUS_IMPL::CScopeAction_LiveStatus live;
  ASSERT_TRUE(live.Initialize(u"C:\\ProgramData\\Kestrava").IsSuccess());
  LIVE_STATUS_IMPL::OSAO_Event event;
  event.setState(LIVE_STATUS_IMPL::OSAO_Event::STATE_EXECUTING);
  ASSERT_TRUE(live.PublishEvent(u"C:\\Bad\x1b[2J\tName\u0085\\Audit.ksa", event).IsSuccess());
  const Outcome status = Kesconsole({"status"});
  EXPECT_EQ(status.exit, 0);
  EXPECT_NE(status.out.find("C:\\Bad\\x1b[2J\\x09Name\\x85\\Audit.ksa\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos);

  const fs::path folder = Drive() / "ProgramData" / "Kestrava" / "LiveStatus";
  Process idle(logs_, {"tasks", "run-due", "--loop"}, {});
  ASSERT_TRUE(WaitUntilCaught(idle.pid(), SIGTERM));
  for (const std::string& pid : {std::to_string(idle.pid()), std::string("999999")}) {
    const Outcome control = Kesconsole({"control", pid, "cancel"});
    EXPECT_EQ(control.exit, 1);
    EXPECT_EQ(control.err, "kesconsole: process " + pid + " is not a scope-action run (kesconsole status lists them)\n");
    EXPECT_FALSE(fs::exists(folder / ("control" + pid + ".slc")));
  }
  // The test process publishes a running scope action: control takes it.
  const Outcome control = Kesconsole({"control", std::to_string(::getpid()), "pause"});
  EXPECT_EQ(control.exit, 0) << control.err;
  fs::remove(folder / ("control" + std::to_string(::getpid()) + ".slc"));
  ASSERT_EQ(::kill(idle.pid(), SIGTERM), 0);
  EXPECT_EQ(idle.Wait().exit, 0);
}

// A control left for an ended process does not cancel the next run given its id: the run starts as
// process 1 of a PID namespace of its own, after a cancel was written for process 1.
TEST_F(KesconsoleTest, AStaleControlDoesNotCancelALaterRunWithTheSameProcessId) {
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no PID namespace here (unshare needs root)";
  SlowComputers();
  WriteComputers(QStringLiteral("Audit"), Five());
  LIVE_STATUS_IMPL::CScopeAction_LiveStatus live;
  ASSERT_TRUE(live.Initialize(u"C:\\ProgramData\\Kestrava").IsSuccess());
  LIVE_STATUS_IMPL::OSAO_Control cancel;
  cancel.setControl(3);
  ASSERT_TRUE(live.PublishControl(1, cancel).IsSuccess());
  const fs::path stale = Drive() / "ProgramData" / "Kestrava" / "LiveStatus" / "control1.slc";
  ASSERT_TRUE(fs::exists(stale));

  const std::string line = "exec env -u KESTRAVA_PROGRAM_DIR unshare --pid --fork --mount-proc '" + std::string(KESCONSOLE_PROGRAM) +
                           "' run 'C:\\Definitions\\Audit.ksa' --max-nodes 2 >'" + (logs_ / "ns.out").string() +
                           "' 2>'" + (logs_ / "ns.err").string() + "' </dev/null";
  const int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // WS02 is off: the run ended, with one failed node.
  EXPECT_EQ(WEXITSTATUS(status), 1) << ReadFile(logs_ / "ns.err");
  EXPECT_NE(ReadFile(logs_ / "ns.err").find("(process 1)"), std::string::npos) << ReadFile(logs_ / "ns.err");
  EXPECT_NE(ReadFile(logs_ / "ns.err").find("Completed: 5 nodes"), std::string::npos) << ReadFile(logs_ / "ns.err");
  EXPECT_FALSE(fs::exists(stale));
}

// A few nodes run again are merged into the last record: theirs replaced, spelt as the scope has them and
// under the same source, the other nodes' kept for every report.
TEST_F(KesconsoleTest, RunOnNamedMembersMergesThemIntoTheLastRecord) {
  WriteComputers(QStringLiteral("Audit"), Five());
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 1);
  const std::vector<std::string> before = RecordNodes();
  ASSERT_EQ(before.size(), 4u) << ReadFile(Output() / "Audit.xml");

  const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "pc01", "WS01"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_NE(run.err.find("on 2 nodes, merged into the last record"), std::string::npos) << run.err;
  EXPECT_EQ(RecordNodes(), before);
  const Outcome report = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "text"});
  ASSERT_EQ(report.exit, 0) << report.err;
  const std::string text = ReadFile(report.out.substr(0, report.out.size() - 1));
  for (const char* name : {"WS01", "PC01", "SRV01", "DC01"}) EXPECT_NE(text.find(name), std::string::npos) << name;
  EXPECT_EQ(text.find("pc01"), std::string::npos) << text;

  const auto stored = Stored();
  EXPECT_EQ(stored->GetHistory()->GetLastTotalNodeCount(), 2u);
  EXPECT_EQ(stored->GetHistory()->GetLastExecMode(), KSAS_RERUN_MERGE);
  // The scope of the definition stays as it was.
  SAO_SCP_OBJECT_LIST entries;
  stored->GetScope()->GetScopeObjectList(&entries, nullptr);
  EXPECT_EQ(entries.size(), 5u);
}

// Nodes run on their own replace their own results alone: the other nodes' rows and errors stay for every
// report and for a re-run of the failed nodes, also when a named node now yields no row.
TEST_F(KesconsoleTest, RunOnSomeNodesKeepsEveryOtherNodesRowsAndErrors) {
  // Every computer but the one the condition spares gives a row; WS02 is off.
  const auto write = [&](const char16_t* spared) {
    WriteDefinition(QStringLiteral("Audit"), ST_COMPUTERS, Five(), {u"Number of Processors", u"System Computer Name"}, {},
                    {{u"System Computer Name", SCT_NOT_EQUAL, spared}});
  };
  const auto report = [&](const std::string& format) {
    const Outcome made = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", format});
    EXPECT_EQ(made.exit, 0) << made.err;
    return made.exit == 0 ? ReadFile(made.out.substr(0, made.out.size() - 1)) : std::string();
  };
  // WS02's failure as the execution report gives it.
  const auto failures = [&] {
    const std::string execution = report("execution");
    for (const char* part : {"1 Computer nodes reported one or more errors.", "The network path was not found."})
      EXPECT_NE(execution.find(part), std::string::npos) << part << "\n" << execution;
  };
  write(u"NONE");
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 1);
  const std::vector<std::string> all = RecordNodes();
  ASSERT_EQ(all.size(), 4u) << ReadFile(Output() / "Audit.xml");
  failures();

  // PC01 now meets no condition. (A definition written over in this process would keep its first text.)
  fs::remove(Drive() / "Definitions" / "Audit.ksa");
  write(u"PC01");
  const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "PC01"});
  ASSERT_EQ(run.exit, 0) << run.err;
  std::vector<std::string> others;
  std::copy_if(all.begin(), all.end(), std::back_inserter(others),
               [](const std::string& node) { return !node.starts_with("PC01 "); });
  EXPECT_EQ(RecordNodes(), others) << ReadFile(Output() / "Audit.xml");

  failures();
  const std::string html = report("html");
  EXPECT_NE(html.find("Completion Status: 80 %"), std::string::npos) << html;
  EXPECT_NE(html.find("Objects with some errors: 1"), std::string::npos) << html;
  const std::string text = report("text");
  for (const char* name : {"WS01", "SRV01", "DC01"}) EXPECT_NE(text.find(name), std::string::npos) << name << text;

  const Outcome rerun = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--mode", "failed"});
  EXPECT_EQ(rerun.exit, 1) << rerun.err;
  EXPECT_NE(rerun.err.find("Running \"Audit\" on the 1 node that failed last time (WS02) (process "), std::string::npos)
      << rerun.err;
  EXPECT_NE(rerun.err.find("0 processed, 1 with errors of 1"), std::string::npos) << rerun.err;
  EXPECT_NE(rerun.err.find("  WS02: "), std::string::npos) << rerun.err;
}

// The summary gives a failed node's last error in its own words, once, whatever condition it failed.
TEST_F(KesconsoleTest, TheSummaryGivesAFailedNodesLastErrorInItsOwnWords) {
  const struct {
    const char16_t* condition;
    const char* said;
  } cases[] = {
      {u"System Computer Name", "  WS02: The network path was not found. (System Computer Name; 1 more error)\n"},
      {u"Software Services.Name", "  WS02: The network path was not found. (Software Services)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(S(QString::fromUtf16(c.condition)));
    WriteDefinition(QStringLiteral("Audit"), ST_COMPUTERS, Five(), {u"Number of Processors"}, {},
                    {{c.condition, SCT_NOT_EQUAL, u"NONE"}});
    const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"});
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("..", run.err.find("Completed: ")), std::string::npos) << run.err;
    fs::remove(Drive() / "Definitions" / "Audit.ksa");
  }
}

// A re-run of the failed nodes needs a recorded run, by hand or scheduled: without one the whole scope
// would run.
TEST_F(KesconsoleTest, ARerunOfFailedNodesWithoutARecordedRunIsRefused) {
  WriteComputers(QStringLiteral("Audit"), Five());
  const std::vector<std::string> clock = {"KESTRAVA_NOW=2013-01-07 10:00"};
  ASSERT_EQ(Kesconsole({"schedule", "C:\\Definitions\\Audit.ksa", "--at", "11:00", "--mode", "failed"}, clock).exit, 0);
  const std::vector<std::vector<std::string>> lines = {{"run", "C:\\Definitions\\Audit.ksa", "--mode", "failed"},
                                                       {"C:\\Definitions\\Audit.ksa", "-opt:scheduled"}};
  for (const std::vector<std::string>& line : lines) {
    SCOPED_TRACE(line.back());
    const Outcome run = Kesconsole(line, clock);
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_NE(run.err.find("kesconsole: \"Audit\" has no recorded run whose failed nodes could run again: run it "
                           "first (kesconsole run 'C:\\Definitions\\Audit.ksa')\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Running"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Output() / "Audit_log.xml"));
    EXPECT_FALSE(Stored()->GetHistory()->IsDefined());
  }
}

// Each run of the history is named by its own operator, with no account it did not act as.
TEST_F(KesconsoleTest, EveryHistoryRowNamesItsOwnRunsOperator) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("WS01"), QStringLiteral("PC01")});
  const std::vector<std::string> anna = {"KESTRAVA_USER=KESTRAVA\\anna"};
  const std::vector<std::vector<std::string>> runs = {{}, anna, anna, {}};
  for (const std::vector<std::string>& env : runs)
    ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "PC01"}, env).exit, 0);
  const Outcome report = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "execution"});
  ASSERT_EQ(report.exit, 0) << report.err;
  const std::string text = ReadFile(report.out.substr(0, report.out.size() - 1));
  std::istringstream lines(text.substr(text.find("Execution History")));
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line) && !line.starts_with("Processed");)
    if (std::regex_search(line, std::regex("Normal Run|Re-Run|Run on Named Nodes"))) rows.push_back(line);
  ASSERT_EQ(rows.size(), runs.size()) << text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].find(" (as "), std::string::npos) << rows[i];
    EXPECT_EQ(rows[i].find("KESTRAVA\\anna") != std::string::npos, !runs[i].empty()) << rows[i];
  }
}

// A mistyped computer or account is refused in words naming it, before anything of the network changes.
TEST_F(KesconsoleTest, AMistypedComputerOrAccountIsRefusedAndChangesNothing) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01")});
  const auto network = [&] {
    std::set<std::string> found;
    for (const fs::directory_entry& host : fs::directory_iterator(root_ / "hosts")) {
      found.insert(host.path().filename().string());
      if (fs::exists(host.path() / "drive_c" / "Documents and Settings"))
        for (const fs::directory_entry& profile : fs::directory_iterator(host.path() / "drive_c" / "Documents and Settings"))
          found.insert(profile.path().string());
    }
    return found;
  };
  const std::set<std::string> before = network();
  const struct {
    std::string env;
    std::string said;
  } cases[] = {
      {"KESTRAVA_COMPUTERNAME=PC1",
       "kesconsole: KESTRAVA_COMPUTERNAME names no computer of the network root " + root_.string() + ": PC1 ("},
      {"KESTRAVA_USER=KESTRAVA\\nosuchuser",
       "kesconsole: KESTRAVA_USER names no user of the domain KESTRAVA: KESTRAVA\\nosuchuser\n"},
      {"KESTRAVA_USER=KESTRAV\\anna",
       "kesconsole: KESTRAVA_USER names a domain the network does not have: KESTRAV (in KESTRAV\\anna; "},
      // A local account is one this computer has, or the Linux user's own.
      {"KESTRAVA_USER=rooot", "kesconsole: KESTRAVA_USER names no user of this computer TESTHOST: rooot ("},
      {"KESTRAVA_USER=.\\rooot", "kesconsole: KESTRAVA_USER names no user of this computer TESTHOST: .\\rooot ("},
      {"KESTRAVA_KESBASE_LINK=agnt", "kesconsole: KESTRAVA_KESBASE_LINK is not \"auto\", \"direct\" or \"agent\": agnt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}, {c.env});
    EXPECT_EQ(run.exit, 78) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.said)) << run.err;
    EXPECT_EQ(network(), before);
    EXPECT_FALSE(fs::exists(Output() / "Audit_log.xml"));
  }
  // A user of the domain, an account this computer has, or the Linux user's own, made on first use, runs.
  for (const std::string& user : {std::string("KESTRAVA\\anna"), std::string("TESTHOST\\Administrator"),
                                 std::string(::getpwuid(::geteuid())->pw_name)}) {
    const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}, {"KESTRAVA_USER=" + user});
    EXPECT_TRUE(run.err.starts_with("Running \"Audit\"")) << user << "\n" << run.err;
  }
}

// The execution report names the operator without an empty full name before the account, and gives every
// run a duration, a run shorter than a second included.
TEST_F(KesconsoleTest, TheExecutionReportNamesTheOperatorAndEveryRunsDuration) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("WS01"), QStringLiteral("PC01")});
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 0);
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "PC01"}).exit, 0);
  const Outcome report = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "execution"});
  ASSERT_EQ(report.exit, 0) << report.err;
  const std::string text = ReadFile(report.out.substr(0, report.out.size() - 1));
  const std::size_t by = text.find("Executed by ");
  ASSERT_NE(by, std::string::npos) << text;
  // The account of these tests has no full name.
  const std::string executed = text.substr(by, text.find('\n', by) - by);
  EXPECT_FALSE(executed.starts_with("Executed by  ")) << executed;
  EXPECT_EQ(executed.find('['), std::string::npos) << executed;
  // The history rows end with the duration, not with the completion rate before it.
  std::istringstream lines(text.substr(text.find("Execution History")));
  int rows = 0;
  for (std::string line; std::getline(lines, line) && !line.starts_with("Processed");) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!std::regex_search(line, std::regex("Normal Run|Re-Run|Run on Named Nodes"))) continue;
    ++rows;
    EXPECT_FALSE(line.ends_with("%")) << line;
  }
  EXPECT_EQ(rows, 2) << text;
}

// A report whose folder cannot be made says which folder, and fails.
TEST_F(KesconsoleTest, AReportFolderThatCannotBeMadeIsNamed) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01")});
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 0);
  std::ofstream(Output() / "Text_Format") << "a file where the report's folder goes";
  const Outcome report = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "text"});
  EXPECT_EQ(report.exit, 1) << report.err;
  EXPECT_NE(report.err.find("Couldn't create the output directory C:\\Output\\Audit\\Text_Format."), std::string::npos)
      << report.err;
}

// Each history row counts the nodes of its own run, as the run's summary does, and its mode tells a run on
// named nodes from a merging re-run; the scope columns hold the whole record.
TEST_F(KesconsoleTest, EachHistoryRowCountsItsOwnRunsNodesAndSaysHowItRan) {
  WriteComputers(QStringLiteral("Audit"), Five());
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 1);
  const Outcome on = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "PC01", "WS02"});
  ASSERT_EQ(on.exit, 1) << on.err;
  EXPECT_NE(on.err.find("Completed: 2 nodes, 1 processed, 1 failed:"), std::string::npos) << on.err;
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--mode", "merge"}).exit, 1);

  nsScopeActionData::SA_EXEC_RUNSTATS runs;
  Stored()->get_RunStatistics(&runs);
  ASSERT_EQ(runs.size(), 3u);
  const struct {
    const char* mode;
    DWORD total, processed, partial, failed, scopeTotal;
  } expected[] = {
      {"Normal Run", 5, 4, 0, 1, 5},
      {"Run on Named Nodes", 2, 1, 0, 1, 5},
      {"Re-Run - Merge Data", 5, 4, 0, 1, 5},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(expected[i].mode);
    const nsScopeActionData::SA_EXEC_RUNSTAT& run = runs[i];
    EXPECT_EQ(S(run.GetExecutionModeName()), expected[i].mode);
    EXPECT_EQ(run.dwGoodNodesCount + run.dwPartialNodesCount + run.dwBadNodesCount, expected[i].total);
    EXPECT_EQ(run.dwGoodNodesCount, expected[i].processed);
    EXPECT_EQ(run.dwPartialNodesCount, expected[i].partial);
    EXPECT_EQ(run.dwBadNodesCount, expected[i].failed);
    EXPECT_EQ(run.dwScopeNodeGrandCount, expected[i].scopeTotal);
    EXPECT_EQ(run.dwScopeProcessedNodes, 4u);
  }
  // The execution report's rows say the same: mode, then the run's total, processed, partial, failed.
  const Outcome report = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "execution"});
  ASSERT_EQ(report.exit, 0) << report.err;
  const std::string text = ReadFile(report.out.substr(0, report.out.size() - 1));
  EXPECT_TRUE(std::regex_search(text, std::regex("Run on Named Nodes .* 5 +4 +80% +2 +1 +0 +1 +50%"))) << text;
}

// The text and HTML execution reports give the same counts: a node with several errors is one failed node,
// and each section's heading comes once.
TEST_F(KesconsoleTest, TheTextAndHtmlExecutionReportsCountTheSameFailedNodes) {
  WriteDefinition(QStringLiteral("Audit"), ST_COMPUTERS, Five(),
                  {u"Number of Processors", u"Mainboard Model", u"System Computer Name"});
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 1);
  const auto report = [&](const std::string& format) {
    const Outcome made = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", format});
    EXPECT_EQ(made.exit, 0) << made.err;
    return made.exit == 0 ? ReadFile(made.out.substr(0, made.out.size() - 1)) : std::string();
  };
  const std::string text = report("execution");
  // The HTML report holds the execution report as a page of its own.
  report("html");
  std::string html;
  for (const fs::directory_entry& file : fs::recursive_directory_iterator(Output()))
    if (file.path().filename().string().ends_with("_Execution_Report.html")) html += ReadFile(file.path());
  // WS02 is off: each of its reads failed.
  const std::regex row("\nWS02 ");
  ASSERT_GT(std::distance(std::sregex_iterator(text.begin(), text.end(), row), std::sregex_iterator()), 1) << text;
  const std::string failed = "1 Computer nodes reported one or more errors.";
  EXPECT_NE(text.find(failed), std::string::npos) << text;
  EXPECT_NE(html.find(failed), std::string::npos) << html;
  EXPECT_NE(text.find("Objects with some errors: 1"), std::string::npos) << text;
  for (const char* heading : {"\nProcessed Nodes\r?\n", "\nFailed Nodes\r?\n"}) {
    const std::regex line(heading);
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), 1)
        << heading << text;
  }
}

// After a run on some nodes, the processed nodes' heading counts the nodes with errors of the table it
// heads, the whole record's, in the text and the HTML execution reports alike.
TEST_F(KesconsoleTest, TheProcessedNodesHeadingCountsTheRecordsNodesWithErrorsAfterARunOnSomeNodes) {
  BrokenMainboard(QStringLiteral("PC01"));
  WriteComputers(QStringLiteral("Audit"), Five());
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 1);
  const Outcome on = Kesconsole({"run", "C:\\Definitions\\Audit.ksa", "--on", "WS01", "DC01"});
  ASSERT_EQ(on.exit, 0) << on.err;

  const Outcome execution = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "execution"});
  ASSERT_EQ(execution.exit, 0) << execution.err;
  const std::string text = ReadFile(execution.out.substr(0, execution.out.size() - 1));
  ASSERT_EQ(Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "html"}).exit, 0);
  std::string html;
  for (const fs::directory_entry& file : fs::recursive_directory_iterator(Output()))
    if (file.path().filename().string().ends_with("_Execution_Report.html")) html = ReadFile(file.path());
  // PC01's row, kept from the whole run, says it has errors.
  EXPECT_TRUE(std::regex_search(text, std::regex("\nPC01 .* Yes\r?\n"))) << text;
  EXPECT_NE(text.find("Nodes with some errors: 1\r\n"), std::string::npos) << text;
  EXPECT_NE(html.find("Nodes with some errors: 1<br/>"), std::string::npos) << html;
}

// A computer that cannot be read live is answered from its stored inventory, and the summary says which
// nodes were; with the agent link named, a computer whose agent does not answer fails instead.
TEST_F(KesconsoleTest, NodesAnsweredFromHistoryAreNamedAndTheAgentLinkDoesNotFallBackToThem) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01"), QStringLiteral("WS01")});
  const Outcome live = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"});
  ASSERT_EQ(live.exit, 0) << live.err;
  EXPECT_EQ(live.err.find("Answered from history"), std::string::npos) << live.err;

  kes::machine::Machine pc01;
  ASSERT_EQ(kes::machine::Machine::open(u"PC01", pc01), 0u);
  ASSERT_EQ(kes::power::Power(pc01).powerOff(u"test"), 0u);
  const Outcome stored = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"});
  EXPECT_EQ(stored.exit, 0) << stored.err;
  EXPECT_NE(stored.err.find("Completed: 2 nodes, 2 processed, 0 failed\nAnswered from history (stored inventory, not read live): 1 "
                            "node: PC01\n"),
            std::string::npos)
      << stored.err;
  const Outcome report = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "execution"});
  ASSERT_EQ(report.exit, 0) << report.err;
  EXPECT_NE(ReadFile(report.out.substr(0, report.out.size() - 1))
                .find("Nodes answered from history (stored inventory, not read live): 1: PC01"),
            std::string::npos);

  const Outcome agent = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}, {"KESTRAVA_KESBASE_LINK=agent"});
  EXPECT_EQ(agent.exit, 1) << agent.err;
  EXPECT_NE(agent.err.find("  PC01: "), std::string::npos) << agent.err;
  // A node no agent answers for is named with where its agent was looked for.
  EXPECT_NE(agent.err.find("  WS01: No agent of WS01 answers"), std::string::npos) << agent.err;
  EXPECT_EQ(agent.err.find("actively refused"), std::string::npos) << agent.err;
  EXPECT_EQ(agent.err.find("Answered from history"), std::string::npos) << agent.err;
}

// A truncated dns.json is named with the line where it goes wrong, and left as it is.
TEST_F(KesconsoleTest, ADamagedDnsJsonIsNamedWithItsLineAndLeftAsItIs) {
  const fs::path dns = root_ / "dns.json";
  const std::string whole = ReadFile(dns);
  ASSERT_GT(whole.size(), 200u);
  const std::string truncated = whole.substr(0, 200);
  std::ofstream(dns, std::ios::binary | std::ios::trunc) << truncated;
  const std::size_t lines = static_cast<std::size_t>(std::count(truncated.begin(), truncated.end(), '\n'));
  const Outcome status = Kesconsole({"status"});
  EXPECT_EQ(status.exit, 0) << status.err;
  EXPECT_NE(status.err.find("Warning: " + dns.string() + " line "), std::string::npos) << status.err;
  EXPECT_NE(status.err.find(" line " + std::to_string(lines + 1) + ": "), std::string::npos) << status.err;
  EXPECT_EQ(ReadFile(dns), truncated);
  std::ofstream(dns, std::ios::binary | std::ios::trunc) << whole;
  EXPECT_EQ(Kesconsole({"status"}).err.find("dns.json"), std::string::npos);
}

// A computer whose registry store is damaged fails its node with a reason naming the computer and the
// file, instead of answering an empty system or from history; the file is left as it is.
TEST_F(KesconsoleTest, ADamagedRegistryStoreFailsItsNodeAndIsLeftAsItIs) {
  WriteDefinition(QStringLiteral("Audit"), ST_COMPUTERS, {QStringLiteral("PC01"), QStringLiteral("WS01")},
                  {u"OS Display Name", u"Service Pack"});
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 0);  // history to fall back on
  const fs::path store = root_ / "hosts" / "PC01" / "registry.db";
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(store.string() + suffix);
  std::ofstream(store, std::ios::binary | std::ios::trunc) << "not a registry\n";
  const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"});
  EXPECT_EQ(run.exit, 1) << run.err;
  EXPECT_NE(run.err.find("Completed: 2 nodes, 1 processed, 1 failed:\n  PC01: The registry store of PC01 is damaged (its registry.db "
                         "cannot be read)."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFile(store), "not a registry\n");
}

// A computer whose machine store is damaged, replaced with text or cut short, fails its node with a reason
// naming the computer and the file, directly and through the agent link, instead of passing for a
// computer the network does not have or being answered from history; the file is left as it is. PC01 is
// a workgroup computer, known by its root alone; WS01 is the directory's.
TEST_F(KesconsoleTest, ADamagedMachineStoreFailsItsNodeAndIsLeftAsItIs) {
  WriteDefinition(QStringLiteral("Audit"), ST_COMPUTERS, {QStringLiteral("PC01"), QStringLiteral("WS01")},
                  {u"OS Display Name", u"Service Pack"});
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 0);  // history to fall back on
  for (const char* computer : {"PC01", "WS01"}) {
    SCOPED_TRACE(computer);
    const fs::path store = root_ / "hosts" / computer / "machine.db";
    ASSERT_GT(fs::file_size(store), 2048u);
    // The run leaves the store's emptied log and index for the next; the damage is the file's alone.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(store.string() + suffix);
    const std::string whole = ReadFile(store);
    const std::string failed = std::string("  ") + computer + ": The machine store of " + computer +
                               " is damaged (its machine.db cannot be read).";
    for (const std::string& damaged : {std::string("not a machine store\n"), whole.substr(0, 2048)}) {
      SCOPED_TRACE(damaged.size());
      std::ofstream(store, std::ios::binary | std::ios::trunc) << damaged;
      const Outcome direct = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"});
      EXPECT_EQ(direct.exit, 1) << direct.err;
      EXPECT_NE(direct.err.find("Completed: 2 nodes, 1 processed, 1 failed:\n" + failed), std::string::npos) << direct.err;
      const Outcome agent = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}, {"KESTRAVA_KESBASE_LINK=agent"});
      EXPECT_EQ(agent.exit, 1) << agent.err;
      EXPECT_NE(agent.err.find(failed), std::string::npos) << agent.err;
      EXPECT_EQ(ReadFile(store), damaged);
    }
    std::ofstream(store, std::ios::binary | std::ios::trunc) << whole;
  }
}

// A run that cannot hold its output folder is refused before it writes there: the last run's console log
// stays as it was. A first run makes the folder it holds.
TEST_F(KesconsoleTest, ARunThatCannotHoldItsOutputFolderTouchesNothing) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01")});
  ASSERT_FALSE(fs::exists(Output()));
  ASSERT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).exit, 0);
  const fs::path console = Output() / "Console - Audit.txt";
  std::ofstream(console, std::ios::app) << "the last run's own line\n";
  const std::string log = ReadFile(console);
  // A folder where the lock file goes: the lock cannot be had, though nobody holds it.
  fs::create_directory(Output() / "Run.lock");
  const Outcome refused = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"});
  EXPECT_EQ(refused.exit, 1) << refused.err;
  EXPECT_NE(refused.err.find("kesconsole: The run record in C:\\Output\\Audit cannot be held for this run of \"Audit\"; "
                             "nothing was run: "),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("Completed"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(console), log);
}

// A definition with no output folder, and no default to stand in, is refused by the engine for that
// reason, and nothing is made at the drive's root for it.
TEST_F(KesconsoleTest, ADefinitionWithoutAnOutputFolderIsRefusedForItAndMakesNoFolder) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01")});
  {
    auto stored = Stored();
    stored->GetOutput()->SetOutputFolder(u"");
    ASSERT_EQ(stored->SaveReportObject(), 0u);
  }
  kes::machine::Machine self;
  ASSERT_EQ(kes::machine::Machine::open({}, self), 0u);
  kes::registry::Registry reg;
  ASSERT_EQ(kes::registry::Registry::open(reg, self.name()), 0u);
  kes::registry::Key policy;
  ASSERT_EQ(reg.createKey(kes::registry::Hive::LocalMachine,
                          std::u16string(kes::agent::central::kPolicyRoot) + u"\\KMC", KEY_ALL_ACCESS, policy),
            0u);
  ASSERT_EQ(policy.setString(u"ApplicationOutputDataPath", u""), 0u);
  const Outcome refused = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"});
  EXPECT_NE(refused.exit, 0) << refused.err;
  EXPECT_NE(refused.err.find("A Scope Action Output folder path is not configured"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("cannot be held"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(Drive() / "Audit"));
}

// A copy of a definition keeps the name it was saved with, which its record, reports and lock go by.
TEST_F(KesconsoleTest, ADefinitionWhoseNameIsNotItsFilesIsRunWithAWarning) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01")});
  fs::copy_file(Drive() / "Definitions" / "Audit.ksa", Drive() / "Definitions" / "Audit Copy.ksa");
  const std::string warning =
      "Warning: \"Audit Copy.ksa\" holds the scope action named \"Audit\": its record, reports and run lock are "
      "those of \"Audit\"";
  const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit Copy.ksa"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
  const Outcome report = Kesconsole({"report", "C:\\Definitions\\Audit Copy.ksa", "--format", "text"});
  ASSERT_EQ(report.exit, 0) << report.err;
  EXPECT_NE(report.err.find(warning), std::string::npos) << report.err;
  EXPECT_EQ(Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}).err.find("Warning: "), std::string::npos);
}

// A cancelled run says which nodes it still waits for and what it does then, and does it: the node's request
// lasts five minutes, and the run quits once the wait it named is over (at once on a further Ctrl+C) without
// waiting for that request, its record and history kept. A cancel asked from another terminal speaks of no
// Ctrl+C that nobody pressed.
TEST_F(KesconsoleTest, ACancelledRunSaysWhatItWaitsForAndKeepsItsWord) {
  SlowComputers(300000);
  WriteComputers(QStringLiteral("Audit"), Five());
  const struct {
    const char* name;
    bool control;       // cancelled by "kesconsole control PID cancel", else by SIGINT
    bool hurry;         // a second SIGINT during the wait
    const char* said;
  } cases[] = {
      {"one Ctrl+C", false, false,
       "Cancelling the run: waiting up to 5 s for the node still running to end (WS01), then recording what is "
       "left as aborted and quitting; Ctrl+C again stops waiting\n"},
      {"Ctrl+C twice", false, true, "Cancelling the run: waiting up to 5 s"},
      {"kesconsole control", true, false,
       "A cancel of the run was asked (kesconsole control): waiting up to 5 s for the node still running to end "
       "(WS01), then recording what is left as aborted and quitting; Ctrl+C stops waiting\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process run(logs_, {"run", "C:\\Definitions\\Audit.ksa", "--max-nodes", "1"}, {});
    const auto shows = [&](const std::string& text) {
      for (int i = 0; i < 3000; ++i) {
        if (run.Err().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    ASSERT_TRUE(WaitUntilCaught(run.pid(), SIGINT));
    ASSERT_TRUE(shows("[Running] ")) << run.Err();
    const auto cancelled = std::chrono::steady_clock::now();
    if (c.control)
      ASSERT_EQ(Kesconsole({"control", std::to_string(run.pid()), "cancel"}).exit, 0);
    else
      ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    ASSERT_TRUE(shows(c.said)) << run.Err();
    if (c.hurry) {
      ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
      ASSERT_TRUE(shows("Not waiting any longer")) << run.Err();
    }
    const Outcome ended = run.Wait();
    EXPECT_EQ(ended.exit, 1) << ended.err;
    EXPECT_NE(ended.err.find("Cancelled"), std::string::npos) << ended.err;
    EXPECT_NE(ended.err.find("Quit without waiting for the requests of the aborted nodes\n"), std::string::npos)
        << ended.err;
    EXPECT_EQ(ended.err.find("Ctrl+C again") == std::string::npos, c.control) << ended.err;
    // A hang guard only, ten times the usual ending of about 6 s; the slow node's request lasts five
    // minutes, so a run that still waited for it would pass it.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 60s) << "hang guard (ten times the usual): " << ended.err;
    // The record and the history were kept before.
    EXPECT_NE(ReadFile(Output() / "Audit_log.xml").find("Operation aborted"), std::string::npos);
    EXPECT_EQ(static_cast<std::uint32_t>(Stored()->GetHistory()->GetLastStatus()), 0x80004004u);
    nsScopeActionData::SA_EXEC_RUNSTAT last;
    ASSERT_TRUE(Stored()->get_RunStatisticsLast(&last));
    EXPECT_TRUE(last.Cancelled());
  }
}

// A cancel that waits for a slow node names it once the others it named have ended: here the others end
// a few seconds after they start (each of their reads of the power state takes 1.5 s), within the 5 s the
// cancel waits, and DC01 only after five minutes.
TEST_F(KesconsoleTest, ACancelNamesTheNodeItStillWaitsFor) {
  const QStringList four = {QStringLiteral("WS01"), QStringLiteral("PC01"), QStringLiteral("SRV01"), QStringLiteral("DC01")};
  for (const QString& name : four) {
    kes::machine::Machine computer;
    ASSERT_EQ(kes::machine::Machine::open(name.toStdU16String(), computer), 0u);
    const DWORD delayMs = name == QStringLiteral("DC01") ? 300000 : 1500;
    ASSERT_EQ(computer.faults().add({u"power", u"", u"", ERROR_SUCCESS, -1, delayMs}), 0u);
  }
  WriteComputers(QStringLiteral("Audit"), four);
  Process run(logs_, {"run", "C:\\Definitions\\Audit.ksa", "--max-nodes", "4"}, {});
  ASSERT_TRUE(WaitUntilCaught(run.pid(), SIGINT));
  ASSERT_TRUE(WaitFor([&] { return run.Err().find("[Running] ") != std::string::npos; }, 60s)) << run.Err();
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  const Outcome ended = run.Wait();
  EXPECT_EQ(ended.exit, 1) << ended.err;
  const std::size_t waiting = ended.err.find("Cancelling the run: waiting up to 5 s for the nodes still running to end (");
  ASSERT_NE(waiting, std::string::npos) << ended.err;
  const std::size_t still = ended.err.find("Still waiting for 1 node to end: DC01\n");
  EXPECT_GT(still, waiting) << ended.err;
  EXPECT_NE(still, std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find("Still waiting for", still + 1), std::string::npos) << ended.err;
}

// The post-execution commands started on this computer: "C:\Tools\report.exe", a simulated process that
// stays listed once started.
std::size_t ReportCommandsStarted() {
  kes::machine::Machine computer;
  EXPECT_EQ(kes::machine::Machine::open(u"", computer), 0u);
  std::vector<kes::processes::ProcessRecord> records;
  kes::processes::Processes(computer).list(records);
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const auto& record) {
    return record.commandLine.find(u"report.exe") != std::u16string::npos;
  }));
}

// The stages a run with KESTRAVA_CANCEL_AT said, in order.
std::vector<std::string> Stages(const std::string& err) {
  std::vector<std::string> stages;
  const std::regex stage("(^|\n)stage (\\d+): ([^\n]*)");
  for (auto at = std::sregex_iterator(err.begin(), err.end(), stage); at != std::sregex_iterator(); ++at) {
    EXPECT_EQ(std::stoul((*at)[2].str()), stages.size() + 1);
    stages.push_back((*at)[3].str());
  }
  return stages;
}

// A cancel is a cancel to the run's last step: the run is cancelled, as a Ctrl+C would, at each stage its
// progress line shows (the first and last of each kind: the report's last percentage among them) and at
// the console's own steps after the run thread has ended. Each time the summary, the history, the record's
// row, the console log and the report say so: the report there is whole, this run's when it was in place
// before the cancel and otherwise the earlier one, untouched. No post-execution command starts after a
// cancel.
TEST_F(KesconsoleTest, ACancelAtEveryStageEndsTheRunCancelled) {
  WriteComputers(QStringLiteral("Audit"), Five());
  {
    auto stored = Stored();
    stored->GetOutput()->SetConvertType(SCVT_HTML_REPORT);
    stored->GetOutput()->SetPostExecCmd(u"C:\\Tools\\report.exe /SA_NAME/");
    ASSERT_EQ(stored->SaveReportObject(), 0u);
  }
  const Outcome whole = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}, {"KESTRAVA_CANCEL_AT=0"});
  ASSERT_EQ(whole.exit, 1) << whole.err;
  ASSERT_NE(whole.err.find("Completed: 5 nodes"), std::string::npos) << whole.err;
  ASSERT_EQ(ReportCommandsStarted(), 1u);
  const std::vector<std::string> stages = Stages(whole.err);
  // Where the report is put in place, and where the command has started.
  const auto last = [&](const std::string& text) {
    for (std::size_t i = stages.size(); i > 0; --i)
      if (stages[i - 1].rfind(text, 0) == 0) return i;
    return std::size_t{0};
  };
  const std::size_t reportStages = last("Converting output data to HTML (Report) (");
  const std::size_t commandStarted = last("Post Execution Command Success");
  ASSERT_GT(reportStages, 0u) << whole.err;
  ASSERT_EQ(commandStarted, reportStages + 3) << whole.err;
  ASSERT_EQ(stages.back(), "kesconsole: writing the summary");
  EXPECT_NE(stages[reportStages - 1].find("%)"), std::string::npos) << "the report's last percentage: " << stages[reportStages - 1];

  // The stages of one kind differ in their figures alone.
  std::map<std::string, std::pair<std::size_t, std::size_t>> kinds;
  for (std::size_t n = 1; n <= stages.size(); ++n) {
    const std::string kind = std::regex_replace(stages[n - 1], std::regex("\\d+"), "#");
    kinds.try_emplace(kind, n, n).first->second.second = n;
  }
  std::set<std::size_t> chosen;
  for (const auto& [kind, range] : kinds) chosen.insert({range.first, range.second});

  const fs::path page = Output() / "Html_Report_Format" / "index.htm";
  const fs::path console = Output() / "Console - Audit.txt";
  std::size_t started = 1;
  for (const std::size_t n : chosen) {
    SCOPED_TRACE("stage " + std::to_string(n) + ": " + stages[n - 1]);
    const std::string earlier = ReadFile(page);
    nsScopeActionData::SA_EXEC_RUNSTATS before;
    Stored()->get_RunStatistics(&before);
    const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"}, {"KESTRAVA_CANCEL_AT=" + std::to_string(n)});
    EXPECT_EQ(run.exit, 1) << run.err;
    const std::vector<std::string> reached = Stages(run.err);
    ASSERT_GE(reached.size(), n) << run.err;
    EXPECT_EQ(reached[n - 1], stages[n - 1]);

    EXPECT_TRUE(run.err.ends_with("\nCancelled; the history records the run as cancelled\n")) << run.err;
    EXPECT_EQ(run.err.find("Completed:"), std::string::npos) << run.err;
    const auto stored = Stored();
    EXPECT_EQ(static_cast<std::uint32_t>(stored->GetHistory()->GetLastStatus()), 0x80004004u);
    nsScopeActionData::SA_EXEC_RUNSTATS runs;
    stored->get_RunStatistics(&runs);
    ASSERT_EQ(runs.size(), before.size() + 1);
    EXPECT_TRUE(runs.back().Cancelled());
    std::string log = ReadFile(console);
    while (!log.empty() && log.back() == '\n') log.pop_back();
    EXPECT_NE(log.substr(log.rfind('\n') + 1).find("Cancelled: of 5 nodes, "), std::string::npos) << log;

    const std::string said = "Report: " + page.string() + (n <= reportStages ? " (an earlier run's, written " : " (this run's, written ");
    EXPECT_NE(run.out.find(said), std::string::npos) << run.out;
    const std::string now = ReadFile(page);
    if (n <= reportStages) {
      EXPECT_EQ(now, earlier);
    }
    EXPECT_NE(now.find("</html>"), std::string::npos) << "a whole page";
    for (const fs::directory_entry& entry : fs::directory_iterator(Output()))
      EXPECT_EQ(entry.path().filename().string().find(".writing"), std::string::npos) << entry.path();

    // Only a command started before the cancel ran.
    if (n >= commandStarted) ++started;
    EXPECT_EQ(ReportCommandsStarted(), started);
  }
  const Outcome report = Kesconsole({"report", "C:\\Definitions\\Audit.ksa", "--format", "execution"});
  ASSERT_EQ(report.exit, 0) << report.err;
  const std::string text = ReadFile(report.out.substr(0, report.out.size() - 1));
  std::size_t rows = 0;
  for (std::size_t at = text.find("Normal Run, cancelled "); at != std::string::npos; at = text.find("Normal Run, cancelled ", at + 1))
    ++rows;
  EXPECT_EQ(rows, chosen.size()) << text;
}

// A post-execution command that fails is said in the summary and the console log, and the run ends with 1.
TEST_F(KesconsoleTest, AFailedPostExecutionCommandIsInTheSummaryAndTheConsoleLog) {
  WriteComputers(QStringLiteral("Audit"), {QStringLiteral("PC01")});
  {
    auto stored = Stored();
    // No report is written, so there is none to hand it.
    stored->GetOutput()->SetPostExecCmd(u"C:\\Tools\\report.exe /SA_OUTDATA_CONVERTED/");
    ASSERT_EQ(stored->SaveReportObject(), 0u);
  }
  const Outcome run = Kesconsole({"run", "C:\\Definitions\\Audit.ksa"});
  EXPECT_EQ(run.exit, 1) << run.err;
  const std::string failed = "Post Execution Command failed because the input parameters could not be compiled.";
  EXPECT_NE(run.err.find("Completed: 1 node, 1 processed, 0 failed\n" + failed + "\n"), std::string::npos) << run.err;
  const std::string log = ReadFile(Output() / "Console - Audit.txt");
  EXPECT_NE(log.find("No converted report output file found."), std::string::npos) << log;
  EXPECT_NE(log.find(failed), std::string::npos) << log;
  EXPECT_EQ(ReportCommandsStarted(), 0u);
}

TEST_F(KesconsoleTest, AFrozenClockIsSaidFirst) {
  const Outcome listed = Kesconsole({"tasks", "list"}, {"KESTRAVA_NOW=2013-01-07 10:00 frozen"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  EXPECT_EQ(listed.err.rfind("kesconsole: the clock is frozen at KESTRAVA_NOW=\"2013-01-07 10:00 frozen\"; only the "
                             "program's own waits move it\n",
                             0),
            0u)
      << listed.err;
}

}  // namespace
}  // namespace kes::testing
