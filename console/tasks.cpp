// The Task Scheduler's service part for this computer: every enabled task whose time has come is started
// as a process of its own, and its start and exit code are recorded. A task that missed several times
// runs once.
#include <cstdio>
#include <thread>
#include <vector>

#include "collectors/launch.h"
#include "outside/kesbase/uxfiles.h"
#include "console/commands.h"
#include "console/host.h"
#include "platform/machine/clock.h"
#include "platform/tasks/schedule.h"
#include "platform/tasks/tasks.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"

namespace kesconsole {

namespace {

constexpr ULONGLONG kOneSecond = 10000000ULL;
// --loop looks again at least this often, for tasks made meanwhile.
constexpr ULONGLONG kLongestSleepMs = 60000;

// When the task runs next, counted from after its last run (from its triggers' beginning when it never
// ran): S_OK with the time, S_FALSE when it never runs again, an error when that cannot be worked out.
HRESULT DueTime(const kes::tasks::Task& task, ULONGLONG& due) {
  due = 0;
  SYSTEMTIME from{};
  from.wYear = 1601;
  from.wMonth = 1;
  from.wDay = 1;
  if (task.lastRun.wYear != 0) from = kes::tasks::localTime(kes::tasks::fileTimeOfLocal(task.lastRun) + kOneSecond);
  SYSTEMTIME next{};
  const HRESULT found = kes::tasks::nextRunTime(task.flags, task.triggers, from, next);
  if (found != S_OK) return FAILED(found) ? found : S_FALSE;
  due = kes::tasks::fileTimeOfLocal(next);
  return due ? S_OK : E_FAIL;
}

// Our own programs are named by their path in the program folder: they start as host programs.
void ProgramOf(const std::u16string& application, std::u16string& program, bool& hostProgram) {
  const QString text = kes::text::toQString(application);
  const QString folder = Uxfiles::GetCurrentProcessDirectory(0);
  QString unified = text;
  unified.replace(u'\\', u'/');
  std::filesystem::path host;
  hostProgram = !folder.isEmpty() && unified.startsWith(folder + u'/') && Uxfiles::ResolvePath(text, host) == ERROR_SUCCESS;
  program = hostProgram ? kes::text::toUtf16(host.string()) : application;
}

struct Started {
  std::u16string name;
  kes::tasks::Task task;
  DWORD launched = 0;
  DWORD exitCode = 0;
};

// What a pass leaves to come: the task due next and when (0: none), and whether any ran.
struct Pass {
  ULONGLONG nextDue = 0;
  std::u16string next;
  bool ran = false;
};

// A task's name as the terminal shows it: a control character in it cannot rewrite the screen.
std::string Shown(const std::u16string& name) { return Printable(kes::text::toQString(name)); }

// Opens a listed task and works out its next run. False, with what went wrong said and counted, for a task
// that cannot be read or whose next run cannot be worked out; a task deleted after the listing is passed
// over without a word.
bool OpenListed(const kes::tasks::TaskScheduler& scheduler, const std::u16string& name, kes::tasks::Task& task,
                ULONGLONG& due, int& failures) {
  due = 0;
  const HRESULT opened = scheduler.open(name, task);
  if (opened == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return false;
  if (FAILED(opened)) {
    std::fprintf(stderr, "kesconsole: the task \"%s\" cannot be read (error 0x%08X)\n", Shown(name).c_str(),
                 static_cast<unsigned>(opened));
    ++failures;
    return false;
  }
  if (task.flags & TASK_FLAG_DISABLED) return true;
  if (const HRESULT found = DueTime(task, due); FAILED(found)) {
    std::fprintf(stderr, "kesconsole: the next run of the task \"%s\" cannot be worked out (error 0x%08X)\n",
                 Shown(name).c_str(), static_cast<unsigned>(found));
    ++failures;
    return false;
  }
  return true;
}

std::string When(const SYSTEMTIME& at) {
  char when[32];
  std::snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u", at.wYear, at.wMonth, at.wDay, at.wHour, at.wMinute);
  return when;
}

// "Nothing due", with the run to come; looping, what it waits for.
std::string NothingDue(const Pass& pass, bool loop) {
  constexpr char kStops[] = " (SIGTERM or Ctrl+C stops the loop)";
  if (pass.nextDue == 0)
    return std::string("Nothing due, and no task is to run again") +
           (loop ? std::string(": looking again every minute for a task scheduled meanwhile") + kStops : "");
  return "Nothing due; the next run is \"" + Shown(pass.next) + "\" at " + When(kes::tasks::localTime(pass.nextDue)) +
         (loop ? std::string(": waiting for it") + kStops : "");
}

// The definition a scope action's task runs: its command line before "-opt:scheduled"; empty for another
// program's task.
QString DefinitionOf(const kes::tasks::Task& task) {
  const QString parameters = kes::text::toQString(task.parameters);
  const qsizetype at = parameters.indexOf(QStringLiteral(" -opt:scheduled"), 0, Qt::CaseInsensitive);
  if (at <= 0) return {};
  QString definition = parameters.left(at).trimmed();
  if (definition.size() > 1 && definition.startsWith(u'"') && definition.endsWith(u'"')) definition = definition.mid(1, definition.size() - 2);
  return definition;
}

// The parameters with the password of "-opt:useMacCreds:ACCOUNT/[PASSWORD]" hidden: everything after
// the account's "/", as the password may hold blanks and brackets.
QString WithoutPassword(const QString& parameters) {
  const qsizetype option = parameters.indexOf(QStringLiteral("-opt:useMacCreds:"), 0, Qt::CaseInsensitive);
  const qsizetype slash = option < 0 ? -1 : parameters.indexOf(u'/', option);
  return slash < 0 ? parameters : parameters.left(slash + 1) + QStringLiteral("[********]");
}

// What a task's process starts with: a scope action's definition as one argument, also a path with blanks
// in a row, which the stored command holds unquoted, and so the run-as option, whose password may hold
// blanks in a row or "] "; the stored command stays as its readers take it.
std::u16string LaunchParameters(const kes::tasks::Task& task) {
  const QString definition = DefinitionOf(task);
  if (definition.isEmpty()) return task.parameters;
  const QString parameters = kes::text::toQString(task.parameters);
  const qsizetype options = parameters.indexOf(QStringLiteral(" -opt:scheduled"), 0, Qt::CaseInsensitive);
  const QString rest = parameters.mid(options);
  const qsizetype credentials = rest.indexOf(QStringLiteral("-opt:useMacCreds:"), 0, Qt::CaseInsensitive);
  using kes::collectors::QuotedWindowsArgument;
  if (credentials < 0) return QuotedWindowsArgument(definition.toStdU16String()) + rest.toStdU16String();
  return QuotedWindowsArgument(definition.toStdU16String()) + rest.left(credentials).toStdU16String() +
         QuotedWindowsArgument(rest.mid(credentials).toStdU16String());
}

// The task's command as a shell takes it again: our own program by its path on this host, a scope
// action's definition quoted, another program's arguments each one word as that program reads them; a
// password it holds is not shown.
std::string CommandText(const kes::tasks::Task& task) {
  std::u16string program;
  bool hostProgram = false;
  ProgramOf(task.application, program, hostProgram);
  std::string text = ShellWord(S(program));
  const QString parameters = WithoutPassword(kes::text::toQString(task.parameters));
  const QString definition = DefinitionOf(task);
  if (definition.isEmpty()) {
    for (const std::u16string& argument : kes::collectors::SplitWindowsArguments(parameters.toStdU16String()))
      text += " " + ShellWord(kes::text::toUtf8(argument));
    return text;
  }
  const qsizetype options = parameters.indexOf(QStringLiteral(" -opt:scheduled"), 0, Qt::CaseInsensitive);
  return text + " " + ShellWord(S(definition)) + S(parameters.mid(options));
}

// What a scope action's scheduled run left, as its history says: why it ended with 1, and its report.
std::string RunOutcome(const kes::tasks::Task& task, DWORD code) {
  const QString definition = DefinitionOf(task);
  KesScopeAction action;
  if (definition.isEmpty() || action.LoadReportObject(W(definition), 1, 1, 0) != 0) return {};
  const SAO_History* history = action.GetHistory();
  QStringList notes;
  if (code == kExitFailed) {
    constexpr LONG kCancelled = static_cast<LONG>(0x80004004);
    if (history->GetLastStatus() == kCancelled)
      notes << QStringLiteral("the run was cancelled");
    else if (history->GetLastStatus() < 0)
      notes << QStringLiteral("the run failed: ") + history->GetLastStatusStr().simplified();
    else if (const DWORD failed = history->GetLastFailedNodeCount())
      notes << QStringLiteral("%1 of %2 nodes failed or were partly processed").arg(failed).arg(history->GetLastTotalNodeCount());
    else
      notes << QStringLiteral("its console log says why");
  }
  const SAO_CONVERTYPE format = action.GetSchedule()->GetConvertType();
  const QString report = history->GetGeneratedReportFilePath(format);
  if (format == SCVT_NONE)
    notes << QStringLiteral("no report: its schedule asks for none (kesconsole schedule ... --format F gives it one)");
  else if (!report.isEmpty() && Uxfiles::FileExists(report))
    notes << QStringLiteral("report ") + QString::fromStdString(HostPath(report));
  else
    notes << QStringLiteral("no %1 report was written: its console log says why").arg(QLatin1String(FormatName(format)));
  return notes.isEmpty() ? std::string() : " (" + S(notes.join(QStringLiteral("; "))) + ")";
}

// One pass: the due tasks run side by side, each recorded when it has ended.
Pass RunPass(const kes::tasks::TaskScheduler& scheduler, int& failures) {
  Pass pass;
  std::vector<std::u16string> names;
  if (FAILED(scheduler.list(names))) {
    std::fprintf(stderr, "kesconsole: the scheduled tasks cannot be listed\n");
    ++failures;
    return pass;
  }
  const ULONGLONG now = kes::machine::fileTimeNow();
  const SYSTEMTIME started = kes::tasks::localTime(now);
  std::vector<Started> runs;
  std::vector<std::thread> threads;
  runs.reserve(names.size());
  for (const std::u16string& name : names) {
    kes::tasks::Task task;
    ULONGLONG due = 0;
    if (!OpenListed(scheduler, name, task, due, failures) || due == 0) continue;
    if (due > now) {
      if (pass.nextDue == 0 || due < pass.nextDue) {
        pass.nextDue = due;
        pass.next = name;
      }
      continue;
    }
    // Another loop of this computer may have found it due too: the run is started by whichever takes it.
    const HRESULT claimed = scheduler.claimRun(name, task.lastRun, started);
    if (claimed == S_FALSE) continue;
    if (FAILED(claimed)) {
      std::fprintf(stderr, "kesconsole: \"%s\" is not started: its run could not be recorded as begun\n", Shown(name).c_str());
      ++failures;
      continue;
    }
    runs.push_back({name, task});
    Started& run = runs.back();
    std::fprintf(stderr, "Starting \"%s\"\n", Shown(name).c_str());
    threads.emplace_back([&scheduler, &run, task] {
      kes::collectors::LaunchOptions options;
      options.wait = true;
      std::u16string program;
      ProgramOf(task.application, program, options.hostProgram);
      run.launched = kes::collectors::StartProcessAndWait(scheduler.machine(), program, LaunchParameters(task), options, run.exitCode);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Started& run : runs) {
    if (run.launched != 0) {
      std::fprintf(stderr, "kesconsole: \"%s\" could not be started (error %u)\n", Shown(run.name).c_str(), run.launched);
      ++failures;
    }
    const DWORD code = run.launched ? run.launched : run.exitCode;
    if (FAILED(scheduler.recordRun(run.name, started, code))) {
      std::fprintf(stderr, "kesconsole: the run of \"%s\" could not be recorded\n", Shown(run.name).c_str());
      ++failures;
    }
    std::printf("Ran \"%s\": exit code %u%s\n", Shown(run.name).c_str(), code, run.launched ? "" : RunOutcome(run.task, code).c_str());
  }
  std::fflush(stdout);
  pass.ran = !runs.empty();
  return pass;
}

}  // namespace

int ListTasks() {
  kes::tasks::TaskScheduler scheduler;
  if (const DWORD opened = kes::tasks::TaskScheduler::open(u"", scheduler)) {
    std::fprintf(stderr, "kesconsole: this computer's Task Scheduler is not available (error %u)\n", opened);
    return kExitFailed;
  }
  std::vector<std::u16string> names;
  if (FAILED(scheduler.list(names))) {
    std::fprintf(stderr, "kesconsole: the scheduled tasks cannot be listed\n");
    return kExitFailed;
  }
  if (names.empty()) std::printf("No task is scheduled on this computer\n");
  int failures = 0;
  for (const std::u16string& name : names) {
    kes::tasks::Task task;
    ULONGLONG due = 0;
    if (!OpenListed(scheduler, name, task, due, failures)) continue;
    SYSTEMTIME at{};
    const std::string next = task.flags & TASK_FLAG_DISABLED ? "disabled" : due ? "next run " + When(kes::tasks::localTime(due)) : "no run to come";
    const std::string last = task.mostRecentRunTime(at) == S_OK
                                 ? "last run " + When(at) + ", exit code " + std::to_string(task.exitCode)
                                 : "never run";
    std::printf("%s\n  %s; %s\n  %s\n", Shown(name).c_str(), next.c_str(), last.c_str(),
                Printable(QString::fromStdString(CommandText(task))).c_str());
  }
  std::fflush(stdout);
  return failures ? kExitFailed : kExitDone;
}

int RunDueTasks(const CommandLine& line) {
  kes::tasks::TaskScheduler scheduler;
  if (const DWORD opened = kes::tasks::TaskScheduler::open(u"", scheduler)) {
    std::fprintf(stderr, "kesconsole: this computer's Task Scheduler is not available (error %u)\n", opened);
    return kExitFailed;
  }
  InstallStopSignals();
  int failures = 0;
  std::string said;  // the last "nothing due", said again only when it changes
  bool again = false;  // the pass after one that ran, at once: it sees the next runs of the tasks that ran
  for (;;) {
    const Pass pass = RunPass(scheduler, failures);
    if (pass.ran) {
      said.clear();
    } else if (const std::string nothing = NothingDue(pass, line.loop); nothing != said) {
      std::fprintf(stderr, "%s\n", nothing.c_str());
      said = nothing;
    }
    if (!line.loop) break;
    again = pass.ran && !again;
    if (again && !StopRequested()) continue;
    const ULONGLONG now = kes::machine::fileTimeNow();
    ULONGLONG waitMs = pass.nextDue > now ? (pass.nextDue - now) / 10000 + 1 : kLongestSleepMs;
    if (waitMs > kLongestSleepMs) waitMs = kLongestSleepMs;
    if (WaitForStop(static_cast<int>(waitMs))) {
      std::fprintf(stderr, "Stopped on %s; no task of this loop is running\n", StopSignalName());
      break;
    }
  }
  return failures ? kExitFailed : kExitDone;
}

}  // namespace kesconsole
