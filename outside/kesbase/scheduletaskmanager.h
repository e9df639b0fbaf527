// KesBase's scheduled tasks: CScheduleTaskManager opens, makes, stores and deletes the tasks of one
// computer's Task Scheduler by name, handing each out as an ITask. An ITask is a counted object holding
// the task in memory, changed through it and its ITaskTriggers and stored only by SaveTask; trigger texts
// and run times are the scheduler's (platform/tasks). All three are thread-safe; counts are atomic, so
// each holder releases only its own reference, on any thread and in any order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <QString>
#include <QStringList>

#include "platform/com/object.h"
#include "platform/tasks/tasks.h"
#include "platform/win32/tasksched.h"
#include "platform/win32/time.h"
#include "platform/win32/types.h"

inline constexpr IID IID_ITask = {0x148BD524, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
inline constexpr IID IID_ITaskTrigger = {0x148BD52B, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};

// A trigger deleted from its task while a trigger object still pointed at it.
constexpr HRESULT SCHED_E_TRIGGER_NOT_FOUND = static_cast<HRESULT>(0x80041309u);

// One trigger of a task in memory. It holds a reference to its task and keeps naming the same trigger
// when triggers before it are deleted.
struct ITaskTrigger : IUnknown {
  // The whole 48-byte record.
  virtual HRESULT GetTrigger(TASK_TRIGGER& trigger) = 0;
  // E_INVALIDARG unless cbTriggerSize is 48; every byte is kept as given.
  virtual HRESULT SetTrigger(const TASK_TRIGGER& trigger) = 0;
  virtual HRESULT GetTriggerString(std::u16string& text) = 0;

 protected:
  ~ITaskTrigger() = default;
};

// A scheduled task in memory. Texts and flags are plain fields; trigger indexes run from 0 and
// E_INVALIDARG answers one out of range.
struct ITask : IUnknown {
  virtual HRESULT SetApplicationName(std::u16string_view application) = 0;
  virtual HRESULT GetApplicationName(std::u16string& application) = 0;
  virtual HRESULT SetParameters(std::u16string_view parameters) = 0;
  virtual HRESULT GetParameters(std::u16string& parameters) = 0;
  virtual HRESULT SetWorkingDirectory(std::u16string_view folder) = 0;
  virtual HRESULT GetWorkingDirectory(std::u16string& folder) = 0;
  virtual HRESULT SetComment(std::u16string_view comment) = 0;
  virtual HRESULT GetComment(std::u16string& comment) = 0;
  virtual HRESULT SetFlags(DWORD flags) = 0;
  virtual HRESULT GetFlags(DWORD& flags) = 0;

  virtual HRESULT GetTriggerCount(WORD& count) = 0;
  virtual HRESULT GetTrigger(WORD index, ITaskTrigger** trigger) = 0;
  // A new last trigger: once, at the machines' current local time, until SetTrigger says otherwise.
  virtual HRESULT CreateTrigger(WORD& index, ITaskTrigger** trigger) = 0;
  virtual HRESULT DeleteTrigger(WORD index) = 0;
  virtual HRESULT GetTriggerString(WORD index, std::u16string& text) = 0;

  // The scheduler's next run after the machines' clock (SCHED_S_TASK_DISABLED, SCHED_S_EVENT_TRIGGER,
  // SCHED_S_TASK_NO_VALID_TRIGGERS with a zero time) and the last run as it was when the task was opened
  // (SCHED_S_TASK_HAS_NOT_RUN with a zero time).
  virtual HRESULT GetNextRunTime(SYSTEMTIME& next) = 0;
  virtual HRESULT GetMostRecentRunTime(SYSTEMTIME& last) = 0;

 protected:
  ~ITask() = default;
};

// The scheduled tasks of one computer, this one until SetTargetName names another. Task names compare
// without case. Results are HRESULTs; a task handed out through ITask** carries one reference for the
// caller.
class CScheduleTaskManager {
 public:
  CScheduleTaskManager() = default;
  CScheduleTaskManager(const CScheduleTaskManager&) = delete;
  CScheduleTaskManager& operator=(const CScheduleTaskManager&) = delete;

  // The computer ("NAME" or "\\NAME"; null or empty for this one). When it cannot be reached every later
  // call fails with the same code until a target is set that can, so nothing goes to another computer.
  HRESULT SetTargetName(const QString& computer);

  // A new task in memory: 0x80070050 when a stored task has the name, 0x8007007B for a name no task can
  // have. The task is stored by SaveTask.
  HRESULT CreateNewTask(const QString& name, ITask** task);
  // The stored task; 0x80070002 when there is none.
  HRESULT GetActiveTask(const QString& name, ITask** task);
  // 0x80070002 when there is no such task.
  HRESULT DeleteTask(const QString& name);
  // Stores the task whole under `name`, run as `account` (empty: SYSTEM) with `password`, which the
  // scheduler keeps and nothing else records.
  HRESULT SaveTask(const QString& name, const QString& account, const QString& password, ITask* task);
  // Every task's name, in name order.
  HRESULT GetAllTasks(QStringList& names);
  // The stored task's application and parameters.
  HRESULT GetRunAction(const QString& name, QString& application, QString& parameters);

  // A text as a task name: the file-name rule of Uxfiles::NormalizeNameForFile, since the scheduler keeps
  // each task as a file of its folder.
  static QString NormalTaskName(const QString& text);

 private:
  // The scheduler of the target, this computer's when none was set. Bind needs mu_ held.
  HRESULT Scheduler(kes::tasks::TaskScheduler& out);
  void Bind(DWORD openResult, kes::tasks::TaskScheduler scheduler);

  std::mutex mu_;
  bool bound_ = false;
  HRESULT bindResult_ = S_OK;
  kes::tasks::TaskScheduler scheduler_;
};
