// The Task Scheduler of a simulated computer: its scheduled tasks (application, parameters, working
// folder, comment, flags, run-as account, triggers, last run) kept in the `tasks` facility of machine.db,
// with the next-run and trigger texts computed as the scheduler does. TaskScheduler is a small copyable
// handle and Task a plain value; every TaskScheduler operation is thread-safe and shared with the
// computer's other processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/tasksched.h"
#include "platform/win32/time.h"

namespace kes::tasks {

// The `tasks` facility: tables task and task_trigger (one row per trigger, in order).
const machine::Facility& tasksFacility();

// One task as the scheduler holds it. Its password is kept by the store and never read back.
struct Task {
  std::u16string name;
  std::u16string application;
  std::u16string parameters;
  std::u16string folder;
  std::u16string comment;
  DWORD flags = 0;  // TASK_FLAG_*
  std::u16string account;
  std::vector<TASK_TRIGGER> triggers;
  // Local time of the most recent run (zero when it never ran) and that run's exit code.
  SYSTEMTIME lastRun{};
  DWORD exitCode = 0;

  // GetTriggerString: E_INVALIDARG for an index out of range.
  HRESULT triggerString(std::size_t index, std::u16string& out) const;
  // GetNextRunTime after the machines' clock, in local time (nextRunTime's codes).
  HRESULT nextRunTime(SYSTEMTIME& out) const;
  // GetMostRecentRunTime: SCHED_S_TASK_HAS_NOT_RUN with a zero time when it never ran.
  HRESULT mostRecentRunTime(SYSTEMTIME& out) const;
};

// A trigger of the given type with the size set and everything else zero.
TASK_TRIGGER makeTrigger(TASK_TRIGGER_TYPE type);

class TaskScheduler {
 public:
  TaskScheduler() = default;
  explicit TaskScheduler(machine::Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, TaskScheduler& out);
  const machine::Machine& machine() const { return machine_; }

  // NewWorkItem: a new task in memory only, stored by save. 0x80070050 when a stored task has the name
  // (names compare without case), 0x8007007B for a name no task can have.
  HRESULT create(std::u16string_view name, Task& out) const;
  // Activate: 0x80070002 when there is no such task.
  HRESULT open(std::u16string_view name, Task& out) const;
  // Delete: 0x80070002 when there is no such task.
  HRESULT remove(std::u16string_view name) const;
  // Stores the task whole, triggers included, under its name, run as `account` (empty: SYSTEM).
  // 0x80070534 for an account no lookup resolves, 0x8007007B for a bad name; writes need an administrator.
  HRESULT save(const Task& task, std::u16string_view account, std::u16string_view password) const;
  // Enum: the names of every task, in name order.
  HRESULT list(std::vector<std::u16string>& out) const;
  // A run that ended: its start (local time) and exit code. 0x80070002 when there is no such task.
  HRESULT recordRun(std::u16string_view name, const SYSTEMTIME& started, DWORD exitCode) const;
  // The start of a due run, taken by one runner alone: `started` becomes the last run, in one transaction
  // with the check that the last run is still `seenLastRun` (what the runner read when it found the task
  // due). S_FALSE, nothing written, when another runner took it meanwhile; 0x80070002 for no such task.
  HRESULT claimRun(std::u16string_view name, const SYSTEMTIME& seenLastRun, const SYSTEMTIME& started) const;

 private:
  machine::Machine machine_;
};

}  // namespace kes::tasks
