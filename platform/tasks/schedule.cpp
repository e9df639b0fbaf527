#include "platform/tasks/schedule.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "platform/text/utf.h"

namespace kes::tasks {
namespace {

using Minutes = std::int64_t;  // local minutes since 1970-01-01 00:00
using Days = std::int64_t;     // local days since 1970-01-01

constexpr Days kMonthlyHorizon = 366 * 12;  // covers any month and weekday pattern, leap days included
constexpr std::array<std::string_view, 7> kDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 5> kWeekNames{"first", "second", "third", "fourth", "last"};

Days floorDiv(Days a, Days b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int weekday(Days d) { return static_cast<int>(((d + 4) % 7 + 7) % 7); }  // 1970-01-01 was a Thursday

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned monthLength(std::int64_t y, unsigned m) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kLengths[m - 1];
}

std::optional<Days> dateOf(WORD year, WORD month, WORD day) {
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > monthLength(year, month))
    return std::nullopt;
  return win32::daysFromCivil(year, month, day);
}

bool repeats(const TASK_TRIGGER& t) { return t.MinutesInterval > 0 && t.MinutesDuration > 0; }
bool isTimeTrigger(const TASK_TRIGGER& t) {
  return t.TriggerType >= TASK_TIME_TRIGGER_ONCE && t.TriggerType <= TASK_TIME_TRIGGER_MONTHLYDOW;
}

// The first day at or after d on which a recurring trigger starts; nothing when none comes before `limit`.
std::optional<Days> nextDay(const TASK_TRIGGER& t, Days begin, Days d, Days limit) {
  d = std::max(d, begin);
  switch (t.TriggerType) {
    case TASK_TIME_TRIGGER_ONCE:
      return d == begin ? std::optional<Days>(begin) : std::nullopt;
    case TASK_TIME_TRIGGER_DAILY: {
      const Days n = t.Type.Daily.DaysInterval;
      if (n == 0) return std::nullopt;
      const Days day = begin + (d - begin + n - 1) / n * n;
      return day <= limit ? std::optional<Days>(day) : std::nullopt;
    }
    case TASK_TIME_TRIGGER_WEEKLY: {
      const Days n = t.Type.Weekly.WeeksInterval;
      const WORD mask = t.Type.Weekly.rgfDaysOfTheWeek & 0x7F;
      if (n == 0 || mask == 0) return std::nullopt;
      const Days firstWeek = begin - weekday(begin);
      Days week = floorDiv(d - firstWeek, 7);
      if (week % n != 0) {
        week += n - week % n;
        d = firstWeek + week * 7;
      }
      while (d <= limit) {
        for (Days day = d; day < firstWeek + week * 7 + 7; ++day)
          if (mask & (1u << weekday(day))) return day <= limit ? std::optional<Days>(day) : std::nullopt;
        week += n;
        d = firstWeek + week * 7;
      }
      return std::nullopt;
    }
    case TASK_TIME_TRIGGER_MONTHLYDATE:
    case TASK_TIME_TRIGGER_MONTHLYDOW: {
      const bool byDate = t.TriggerType == TASK_TIME_TRIGGER_MONTHLYDATE;
      const WORD months = byDate ? t.Type.MonthlyDate.rgfMonths : t.Type.MonthlyDOW.rgfMonths;
      if ((months & 0xFFF) == 0) return std::nullopt;
      if (byDate ? (t.Type.MonthlyDate.rgfDays & 0x7FFFFFFF) == 0
                 : (t.Type.MonthlyDOW.rgfDaysOfTheWeek & 0x7F) == 0 || t.Type.MonthlyDOW.wWhichWeek < TASK_FIRST_WEEK ||
                       t.Type.MonthlyDOW.wWhichWeek > TASK_LAST_WEEK)
        return std::nullopt;
      for (Days day = d; day <= std::min(limit, d + kMonthlyHorizon); ++day) {
        std::int64_t y;
        unsigned m, md;
        win32::civilFromDays(day, y, m, md);
        if (!(months & (1u << (m - 1)))) continue;
        if (byDate) {
          if (t.Type.MonthlyDate.rgfDays & (1u << (md - 1))) return day;
          continue;
        }
        if (!(t.Type.MonthlyDOW.rgfDaysOfTheWeek & (1u << weekday(day)))) continue;
        const WORD which = t.Type.MonthlyDOW.wWhichWeek;
        if (which == TASK_LAST_WEEK ? md + 7 > monthLength(y, m) : (md - 1) / 7 + 1 == which) return day;
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The first run of one enabled time trigger at or after now.
std::optional<Minutes> nextRun(const TASK_TRIGGER& t, Minutes now) {
  const std::optional<Days> begin = dateOf(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
  if (!begin || t.wStartHour > 23 || t.wStartMinute > 59) return std::nullopt;
  Minutes end = std::numeric_limits<Minutes>::max();  // runs are before this
  if ((t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) && t.TriggerType != TASK_TIME_TRIGGER_ONCE) {
    const std::optional<Days> endDay = dateOf(t.wEndYear, t.wEndMonth, t.wEndDay);
    if (!endDay) return std::nullopt;
    end = (*endDay + 1) * 1440;
  }
  const Minutes start = t.wStartHour * 60 + t.wStartMinute;
  const Minutes lookback = repeats(t) ? (t.MinutesDuration + 1439) / 1440 : 0;
  const Days today = floorDiv(now, 1440);
  const Days limit = std::min<Days>(floorDiv(end - 1, 1440), today + kMonthlyHorizon * 50);
  std::optional<Minutes> best;
  for (Days d = today - lookback; d <= limit;) {
    const std::optional<Days> day = nextDay(t, *begin, d, limit);
    if (!day || (best && *day * 1440 > *best)) break;
    Minutes run = *day * 1440 + start;
    if (run < now && repeats(t)) {
      const Minutes k = (now - run + t.MinutesInterval - 1) / t.MinutesInterval;
      if (k * t.MinutesInterval < t.MinutesDuration) run += k * t.MinutesInterval;
    }
    if (run >= now && run < end && (!best || run < *best)) best = run;
    if (t.TriggerType == TASK_TIME_TRIGGER_ONCE) break;
    d = *day + 1;
  }
  return best;
}

Minutes minutesOf(const SYSTEMTIME& st) {
  const std::optional<Days> day = dateOf(st.wYear, st.wMonth, st.wDay);
  const Minutes m = day ? *day * 1440 : 0;
  // A time within a minute counts as that minute's end, so a run is never due twice in one minute.
  return m + st.wHour * 60 + st.wMinute + (st.wSecond > 0 || st.wMilliseconds > 0 ? 1 : 0);
}

SYSTEMTIME systemTimeOf(Minutes m) {
  std::int64_t y;
  unsigned month, day;
  const Days d = floorDiv(m, 1440);
  win32::civilFromDays(d, y, month, day);
  const Minutes inDay = m - d * 1440;
  return SYSTEMTIME{static_cast<WORD>(y),       static_cast<WORD>(month),         static_cast<WORD>(weekday(d)),
                    static_cast<WORD>(day),     static_cast<WORD>(inDay / 60), static_cast<WORD>(inDay % 60), 0, 0};
}

std::string two(unsigned n) { return (n < 10 ? "0" : "") + std::to_string(n); }
std::string date(WORD year, WORD month, WORD day) {
  return std::to_string(month) + "/" + std::to_string(day) + "/" + std::to_string(year);
}
std::string plural(std::uint64_t n, std::string_view unit) {
  return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}
std::string span(DWORD minutes) { return minutes % 60 == 0 ? plural(minutes / 60, "hour") : plural(minutes, "minute"); }
std::string joined(std::uint32_t mask, std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (mask & (1u << i)) out += (out.empty() ? "" : ", ") + std::string(names[i]);
  return out;
}
std::string monthsText(WORD months) {
  return (months & 0xFFF) == 0xFFF ? "every month" : joined(months & 0xFFF, kMonthNames);
}

}  // namespace

std::u16string triggerText(const TASK_TRIGGER& t) {
  std::string text;
  const std::string at = "At " + two(t.wStartHour) + ":" + two(t.wStartMinute);
  const std::string starting = ", starting " + date(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
  switch (t.TriggerType) {
    case TASK_TIME_TRIGGER_ONCE:
      text = at + " on " + date(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
      break;
    case TASK_TIME_TRIGGER_DAILY:
      text = at + (t.Type.Daily.DaysInterval == 1 ? " every day" : " every " + plural(t.Type.Daily.DaysInterval, "day")) +
             starting;
      break;
    case TASK_TIME_TRIGGER_WEEKLY:
      text = at + " every " + joined(t.Type.Weekly.rgfDaysOfTheWeek & 0x7F, kDayNames) +
             (t.Type.Weekly.WeeksInterval == 1 ? " of every week" : " of every " + plural(t.Type.Weekly.WeeksInterval, "week")) +
             starting;
      break;
    case TASK_TIME_TRIGGER_MONTHLYDATE: {
      std::string days;
      for (unsigned d = 0; d < 31; ++d)
        if (t.Type.MonthlyDate.rgfDays & (1u << d)) days += (days.empty() ? "" : ", ") + std::to_string(d + 1);
      text = at + " on day " + days + " of " + monthsText(t.Type.MonthlyDate.rgfMonths) + starting;
      break;
    }
    case TASK_TIME_TRIGGER_MONTHLYDOW: {
      const WORD which = t.Type.MonthlyDOW.wWhichWeek;
      const std::string week = which >= TASK_FIRST_WEEK && which <= TASK_LAST_WEEK ? std::string(kWeekNames[which - 1]) : "?";
      text = at + " on the " + week + " " + joined(t.Type.MonthlyDOW.rgfDaysOfTheWeek & 0x7F, kDayNames) + " of " +
             monthsText(t.Type.MonthlyDOW.rgfMonths) + starting;
      break;
    }
    case TASK_EVENT_TRIGGER_ON_IDLE:
      text = "When the computer is idle";
      break;
    case TASK_EVENT_TRIGGER_AT_SYSTEMSTART:
      text = "At system startup";
      break;
    case TASK_EVENT_TRIGGER_AT_LOGON:
      text = "At logon";
      break;
    default:
      text = "Unknown trigger";
      break;
  }
  if (isTimeTrigger(t) && repeats(t))
    text += ", repeating every " + span(t.MinutesInterval) + " for " + span(t.MinutesDuration);
  if (isTimeTrigger(t) && t.TriggerType != TASK_TIME_TRIGGER_ONCE && (t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE))
    text += ", until " + date(t.wEndYear, t.wEndMonth, t.wEndDay);
  if (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) text += " (disabled)";
  return text::toUtf16(text);
}

HRESULT nextRunTime(DWORD taskFlags, std::span<const TASK_TRIGGER> triggers, const SYSTEMTIME& now, SYSTEMTIME& next) {
  next = SYSTEMTIME{};
  if (taskFlags & TASK_FLAG_DISABLED) return SCHED_S_TASK_DISABLED;
  const Minutes from = minutesOf(now);
  bool timeTriggers = false, eventTriggers = false;
  std::optional<Minutes> best;
  for (const TASK_TRIGGER& t : triggers) {
    if (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) continue;
    if (!isTimeTrigger(t)) {
      eventTriggers = eventTriggers || (t.TriggerType >= TASK_EVENT_TRIGGER_ON_IDLE && t.TriggerType <= TASK_EVENT_TRIGGER_AT_LOGON);
      continue;
    }
    timeTriggers = true;
    if (const std::optional<Minutes> run = nextRun(t, from); run && (!best || *run < *best)) best = run;
  }
  if (best) {
    next = systemTimeOf(*best);
    return S_OK;
  }
  return eventTriggers && !timeTriggers ? SCHED_S_EVENT_TRIGGER : SCHED_S_TASK_NO_VALID_TRIGGERS;
}

SYSTEMTIME localTime(ULONGLONG fileTime) {
  const std::time_t seconds = static_cast<std::time_t>((static_cast<std::int64_t>(fileTime) - win32::kFileTimeUnixEpoch) / 10000000);
  std::tm tm{};
  if (!::localtime_r(&seconds, &tm)) return SYSTEMTIME{};
  return SYSTEMTIME{static_cast<WORD>(tm.tm_year + 1900), static_cast<WORD>(tm.tm_mon + 1), static_cast<WORD>(tm.tm_wday),
                    static_cast<WORD>(tm.tm_mday),        static_cast<WORD>(tm.tm_hour),    static_cast<WORD>(tm.tm_min),
                    static_cast<WORD>(tm.tm_sec),         static_cast<WORD>((fileTime / 10000) % 1000)};
}

ULONGLONG fileTimeOfLocal(const SYSTEMTIME& local) {
  std::tm tm{};
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  tm.tm_isdst = -1;
  const std::time_t seconds = ::mktime(&tm);
  if (seconds == static_cast<std::time_t>(-1) && local.wYear != 1969) return 0;
  return static_cast<ULONGLONG>(static_cast<std::int64_t>(seconds) * 10000000 + win32::kFileTimeUnixEpoch +
                                local.wMilliseconds * 10000LL);
}

}  // namespace kes::tasks
