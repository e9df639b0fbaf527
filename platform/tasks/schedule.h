// What the Task Scheduler computes from a task's triggers: the text that describes a trigger, and the
// next time a task runs after a given local time. Times are local wall-clock times, as the scheduler
// keeps them. Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>

#include "platform/win32/tasksched.h"
#include "platform/win32/time.h"

namespace kes::tasks {

// An English description of one trigger ("At 11:00 every Mon of every week, starting 3/5/2024").
std::u16string triggerText(const TASK_TRIGGER& trigger);

// The first run at or after `now` of a task with these flags and triggers: S_OK with the time;
// SCHED_S_TASK_DISABLED for a disabled task, SCHED_S_EVENT_TRIGGER when only event triggers are enabled,
// SCHED_S_TASK_NO_VALID_TRIGGERS when no enabled trigger runs again; `next` is zero then.
HRESULT nextRunTime(DWORD taskFlags, std::span<const TASK_TRIGGER> triggers, const SYSTEMTIME& now, SYSTEMTIME& next);

// The local time of a FILETIME (the process's TZ), and back.
SYSTEMTIME localTime(ULONGLONG fileTime);
ULONGLONG fileTimeOfLocal(const SYSTEMTIME& local);

}  // namespace kes::tasks
