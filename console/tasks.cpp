// The Task Scheduler's service part for this computer: every enabled task whose time has come is started
// as a process of its own, and its start and exit code are recorded. A task that missed several times
// runs once.
#include <cstdio>
#include <thread>
#include <vector>

#include "collectors/launch.h"
#include "outside/kesbase/uxfiles.h"
#include "console/commands.h"
#include "platform/machine/clock.h"
#include "platform/tasks/schedule.h"
#include "platform/tasks/tasks.h"
#include "platform/text/utf.h"

namespace kesconsole {

namespace {

constexpr ULONGLONG kOneSecond = 10000000ULL;
// --loop looks again at least this often, for tasks made meanwhile.
constexpr ULONGLONG kLongestSleepMs = 60000;

// When the task runs next, counted from after its last run (from its triggers' beginning when it never
// ran): 0 when it never runs again.
ULONGLONG DueTime(const kes::tasks::Task& task) {
  SYSTEMTIME from{};
  from.wYear = 1601;
  from.wMonth = 1;
  from.wDay = 1;
  if (task.lastRun.wYear != 0) from = kes::tasks::localTime(kes::tasks::fileTimeOfLocal(task.lastRun) + kOneSecond);
  SYSTEMTIME next{};
  if (kes::tasks::nextRunTime(task.flags, task.triggers, from, next) != S_OK) return 0;
  return kes::tasks::fileTimeOfLocal(next);
}

// Our own programs are named by their path in the program folder: they start as host programs.
void ProgramOf(const std::u16string& application, std::u16string& program, bool& hostProgram) {
  const QString text = QString::fromStdU16String(application);
  const QString folder = Uxfiles::GetCurrentProcessDirectory(0);
  QString unified = text;
  unified.replace(u'\\', u'/');
  std::filesystem::path host;
  hostProgram = !folder.isEmpty() && unified.startsWith(folder + u'/') && Uxfiles::ResolvePath(text, host) == ERROR_SUCCESS;
  program = hostProgram ? kes::text::toUtf16(host.string()) : application;
}

struct Started {
  std::u16string name;
  DWORD launched = 0;
  DWORD exitCode = 0;
};

// One pass: the due tasks run side by side, each recorded when it has ended. The next due time (0: none).
ULONGLONG RunPass(const kes::tasks::TaskScheduler& scheduler, int& failures) {
  std::vector<std::u16string> names;
  if (FAILED(scheduler.list(names))) {
    std::fprintf(stderr, "kesconsole: the scheduled tasks cannot be listed\n");
    ++failures;
    return 0;
  }
  const ULONGLONG now = kes::machine::fileTimeNow();
  const SYSTEMTIME started = kes::tasks::localTime(now);
  ULONGLONG nextDue = 0;
  std::vector<Started> runs;
  std::vector<std::thread> threads;
  runs.reserve(names.size());
  for (const std::u16string& name : names) {
    kes::tasks::Task task;
    if (FAILED(scheduler.open(name, task)) || (task.flags & TASK_FLAG_DISABLED)) continue;
    const ULONGLONG due = DueTime(task);
    if (due == 0) continue;
    if (due > now) {
      if (nextDue == 0 || due < nextDue) nextDue = due;
      continue;
    }
    runs.push_back({name});
    Started& run = runs.back();
    std::fprintf(stderr, "Starting \"%s\"\n", S(name).c_str());
    threads.emplace_back([&scheduler, &run, task] {
      kes::collectors::LaunchOptions options;
      options.wait = true;
      std::u16string program;
      ProgramOf(task.application, program, options.hostProgram);
      run.launched = kes::collectors::StartProcessAndWait(scheduler.machine(), program, task.parameters, options, run.exitCode);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Started& run : runs) {
    if (run.launched != 0) {
      std::fprintf(stderr, "kesconsole: \"%s\" could not be started (error %u)\n", S(run.name).c_str(), run.launched);
      ++failures;
    }
    const DWORD code = run.launched ? run.launched : run.exitCode;
    if (FAILED(scheduler.recordRun(run.name, started, code))) {
      std::fprintf(stderr, "kesconsole: the run of \"%s\" could not be recorded\n", S(run.name).c_str());
      ++failures;
    }
    std::printf("Ran \"%s\": exit code %u\n", S(run.name).c_str(), code);
  }
  std::fflush(stdout);
  return nextDue;
}

}  // namespace

int RunDueTasks(const CommandLine& line) {
  kes::tasks::TaskScheduler scheduler;
  if (const DWORD opened = kes::tasks::TaskScheduler::open(u"", scheduler)) {
    std::fprintf(stderr, "kesconsole: this computer's Task Scheduler is not available (error %u)\n", opened);
    return kExitFailed;
  }
  InstallStopSignals();
  int failures = 0;
  for (;;) {
    const ULONGLONG nextDue = RunPass(scheduler, failures);
    if (!line.loop) break;
    const ULONGLONG now = kes::machine::fileTimeNow();
    ULONGLONG waitMs = nextDue > now ? (nextDue - now) / 10000 + 1 : kLongestSleepMs;
    if (waitMs > kLongestSleepMs) waitMs = kLongestSleepMs;
    if (WaitForStop(static_cast<int>(waitMs))) break;
  }
  return failures ? kExitFailed : kExitDone;
}

}  // namespace kesconsole
