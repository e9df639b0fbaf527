// The Task Scheduler 1.0 records and codes the system's scheduled tasks are written against: the 48-byte
// TASK_TRIGGER, trigger types, day, week and month masks, task and trigger flags, and the scheduler's
// status HRESULTs. Plain data; thread-safe.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

enum TASK_TRIGGER_TYPE : std::int32_t {
  TASK_TIME_TRIGGER_ONCE = 0,
  TASK_TIME_TRIGGER_DAILY = 1,
  TASK_TIME_TRIGGER_WEEKLY = 2,
  TASK_TIME_TRIGGER_MONTHLYDATE = 3,
  TASK_TIME_TRIGGER_MONTHLYDOW = 4,
  TASK_EVENT_TRIGGER_ON_IDLE = 5,
  TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6,
  TASK_EVENT_TRIGGER_AT_LOGON = 7,
};

struct DAILY {
  WORD DaysInterval;
};
struct WEEKLY {
  WORD WeeksInterval;
  WORD rgfDaysOfTheWeek;
};
struct MONTHLYDATE {
  DWORD rgfDays;  // bit 0 is day 1
  WORD rgfMonths;
};
struct MONTHLYDOW {
  WORD wWhichWeek;  // TASK_FIRST_WEEK ... TASK_LAST_WEEK
  WORD rgfDaysOfTheWeek;
  WORD rgfMonths;
};
union TRIGGER_TYPE_UNION {
  DAILY Daily;
  WEEKLY Weekly;
  MONTHLYDATE MonthlyDate;
  MONTHLYDOW MonthlyDOW;
};

struct TASK_TRIGGER {
  WORD cbTriggerSize;
  WORD Reserved1;
  WORD wBeginYear;
  WORD wBeginMonth;
  WORD wBeginDay;
  WORD wEndYear;
  WORD wEndMonth;
  WORD wEndDay;
  WORD wStartHour;
  WORD wStartMinute;
  DWORD MinutesDuration;
  DWORD MinutesInterval;
  DWORD rgFlags;
  TASK_TRIGGER_TYPE TriggerType;
  TRIGGER_TYPE_UNION Type;
  WORD Reserved2;
  WORD wRandomMinutesInterval;
};
static_assert(sizeof(TASK_TRIGGER) == 48 && offsetof(TASK_TRIGGER, Type) == 36 && sizeof(TRIGGER_TYPE_UNION) == 8);

// Trigger flags.
constexpr DWORD TASK_TRIGGER_FLAG_HAS_END_DATE = 0x1;
constexpr DWORD TASK_TRIGGER_FLAG_KILL_AT_DURATION_END = 0x2;
constexpr DWORD TASK_TRIGGER_FLAG_DISABLED = 0x4;

// Days of the week, Sunday first; months, January first.
constexpr WORD TASK_SUNDAY = 0x1;
constexpr WORD TASK_MONDAY = 0x2;
constexpr WORD TASK_TUESDAY = 0x4;
constexpr WORD TASK_WEDNESDAY = 0x8;
constexpr WORD TASK_THURSDAY = 0x10;
constexpr WORD TASK_FRIDAY = 0x20;
constexpr WORD TASK_SATURDAY = 0x40;
constexpr WORD TASK_JANUARY = 0x1;
constexpr WORD TASK_DECEMBER = 0x800;
constexpr WORD TASK_FIRST_WEEK = 1;
constexpr WORD TASK_LAST_WEEK = 5;

// Task flags.
constexpr DWORD TASK_FLAG_INTERACTIVE = 0x1;
constexpr DWORD TASK_FLAG_DISABLED = 0x4;

// Scheduler status codes.
constexpr HRESULT SCHED_S_TASK_READY = 0x00041300;
constexpr HRESULT SCHED_S_TASK_DISABLED = 0x00041302;
constexpr HRESULT SCHED_S_TASK_HAS_NOT_RUN = 0x00041303;
constexpr HRESULT SCHED_S_TASK_NO_VALID_TRIGGERS = 0x00041307;
constexpr HRESULT SCHED_S_EVENT_TRIGGER = 0x00041308;
