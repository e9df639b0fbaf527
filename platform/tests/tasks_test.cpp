#include <gtest/gtest.h>

#include <cstring>

#include "platform/machine/clock.h"
#include "platform/tasks/schedule.h"
#include "platform/tasks/tasks.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::tasks;
using kes::text::toUtf8;

namespace {

// 2013-01-07 09:00 UTC, a Monday: 10:00 in the tests' time zone (Europe/Berlin).
constexpr ULONGLONG kNow = 130020228000000000ULL;

SYSTEMTIME at(WORD y, WORD mo, WORD d, WORD h, WORD mi) { return SYSTEMTIME{y, mo, 0, d, h, mi, 0, 0}; }

std::string text(const SYSTEMTIME& st) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  return buf;
}

TASK_TRIGGER trigger(TASK_TRIGGER_TYPE type, SYSTEMTIME begin, std::uint64_t union8 = 0, DWORD flags = 0) {
  TASK_TRIGGER t = makeTrigger(type);
  t.wBeginYear = begin.wYear;
  t.wBeginMonth = begin.wMonth;
  t.wBeginDay = begin.wDay;
  t.wStartHour = begin.wHour;
  t.wStartMinute = begin.wMinute;
  t.rgFlags = flags;
  std::memcpy(&t.Type, &union8, sizeof(t.Type));
  return t;
}
TASK_TRIGGER daily(SYSTEMTIME begin, WORD days) { return trigger(TASK_TIME_TRIGGER_DAILY, begin, days); }
TASK_TRIGGER weekly(SYSTEMTIME begin, WORD weeks, WORD mask) {
  return trigger(TASK_TIME_TRIGGER_WEEKLY, begin, weeks | (std::uint64_t(mask) << 16));
}
TASK_TRIGGER monthlyDate(SYSTEMTIME begin, DWORD days, WORD months) {
  return trigger(TASK_TIME_TRIGGER_MONTHLYDATE, begin, days | (std::uint64_t(months) << 32));
}
TASK_TRIGGER monthlyDow(SYSTEMTIME begin, WORD week, WORD mask, WORD months) {
  return trigger(TASK_TIME_TRIGGER_MONTHLYDOW, begin, week | (std::uint64_t(mask) << 16) | (std::uint64_t(months) << 32));
}
TASK_TRIGGER repeating(TASK_TRIGGER t, DWORD interval, DWORD duration) {
  t.MinutesInterval = interval;
  t.MinutesDuration = duration;
  return t;
}
TASK_TRIGGER ending(TASK_TRIGGER t, WORD y, WORD m, WORD d) {
  t.rgFlags |= TASK_TRIGGER_FLAG_HAS_END_DATE;
  t.wEndYear = y;
  t.wEndMonth = m;
  t.wEndDay = d;
  return t;
}
TASK_TRIGGER disabled(TASK_TRIGGER t) {
  t.rgFlags |= TASK_TRIGGER_FLAG_DISABLED;
  return t;
}

// The schedule templates a user picks from, made on the given local day and time: 1 daily from tomorrow
// at the current time, 2 Mondays at 11:00 and 3 Fridays at 23:00, beginning |d - weekday| days on.
TASK_TRIGGER fromTemplate(int type, SYSTEMTIME now) {
  const std::int64_t today = kes::win32::daysFromCivil(now.wYear, now.wMonth, now.wDay);
  const int d = static_cast<int>(((today + 4) % 7)) + 1;  // 1 = Sunday
  auto dayAfter = [&](int n, WORD h, WORD m) {
    std::int64_t y;
    unsigned mo, dd;
    kes::win32::civilFromDays(today + n, y, mo, dd);
    return at(static_cast<WORD>(y), static_cast<WORD>(mo), static_cast<WORD>(dd), h, m);
  };
  if (type == 1) return daily(dayAfter(1, now.wHour, now.wMinute), 1);
  if (type == 2) return weekly(dayAfter(std::abs(d - 2), 11, 0), 1, TASK_MONDAY);
  return weekly(dayAfter(std::abs(d - 6), 23, 0), 1, TASK_FRIDAY);
}

class TasksTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    kes::machine::setClock(std::make_shared<kes::machine::ManualClock>(kNow));
    ASSERT_EQ(TaskScheduler::open(u"PC01", pc01_), ERROR_SUCCESS);
  }
  void TearDown() override {
    kes::machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }
  TaskScheduler pc01_;
};

}  // namespace

TEST(TaskScheduleTest, NextRunFollowsEachKindOfTrigger) {
  const SYSTEMTIME now = at(2013, 1, 7, 10, 0);  // Monday
  const SYSTEMTIME saturday = at(2013, 1, 12, 10, 0);
  const SYSTEMTIME jan1 = at(2013, 1, 1, 9, 0);
  struct Case {
    const char* name;
    SYSTEMTIME now;
    DWORD taskFlags;
    std::vector<TASK_TRIGGER> triggers;
    HRESULT hr;
    const char* next;
  };
  const Case cases[] = {
      {"once ahead", now, 0, {trigger(TASK_TIME_TRIGGER_ONCE, at(2013, 1, 8, 8, 0))}, S_OK, "2013-01-08 08:00"},
      {"once gone", now, 0, {trigger(TASK_TIME_TRIGGER_ONCE, at(2013, 1, 7, 9, 0))}, SCHED_S_TASK_NO_VALID_TRIGGERS, nullptr},
      {"once now", now, 0, {trigger(TASK_TIME_TRIGGER_ONCE, now)}, S_OK, "2013-01-07 10:00"},
      {"daily later today", now, 0, {daily(at(2012, 6, 1, 23, 30), 1)}, S_OK, "2013-01-07 23:30"},
      {"daily passed today", now, 0, {daily(at(2012, 6, 1, 9, 0), 1)}, S_OK, "2013-01-08 09:00"},
      {"every third day", now, 0, {daily(jan1, 3)}, S_OK, "2013-01-10 09:00"},
      {"daily not begun", now, 0, {daily(at(2013, 3, 1, 9, 0), 1)}, S_OK, "2013-03-01 09:00"},
      {"weekly Mon and Fri", now, 0, {weekly(at(2013, 1, 1, 11, 0), 1, TASK_MONDAY | TASK_FRIDAY)}, S_OK, "2013-01-07 11:00"},
      {"weekly passed today", now, 0, {weekly(at(2013, 1, 1, 8, 0), 1, TASK_MONDAY | TASK_FRIDAY)}, S_OK, "2013-01-11 08:00"},
      {"every second week", now, 0, {weekly(at(2013, 1, 1, 8, 0), 2, TASK_MONDAY)}, S_OK, "2013-01-14 08:00"},
      {"monthly 1st and 15th", now, 0, {monthlyDate(at(2012, 1, 1, 6, 0), 0x4001, 0xFFF)}, S_OK, "2013-01-15 06:00"},
      {"monthly 31st of February", now, 0, {monthlyDate(at(2012, 1, 1, 6, 0), 1u << 30, 0x2)}, SCHED_S_TASK_NO_VALID_TRIGGERS, nullptr},
      {"29th of February", now, 0, {monthlyDate(at(2012, 1, 1, 6, 0), 1u << 28, 0x2)}, S_OK, "2016-02-29 06:00"},
      {"first Monday", now, 0, {monthlyDow(at(2012, 1, 1, 6, 0), TASK_FIRST_WEEK, TASK_MONDAY, 0xFFF)}, S_OK, "2013-02-04 06:00"},
      {"last Friday", now, 0, {monthlyDow(at(2012, 1, 1, 18, 0), TASK_LAST_WEEK, TASK_FRIDAY, 0xFFF)}, S_OK, "2013-01-25 18:00"},
      {"third Sunday of March", now, 0, {monthlyDow(at(2012, 1, 1, 7, 0), 3, TASK_SUNDAY, 0x4)}, S_OK, "2013-03-17 07:00"},
      {"repeating, due now", now, 0, {repeating(daily(jan1, 1), 15, 240)}, S_OK, "2013-01-07 10:00"},
      {"repeating, between runs", now, 0, {repeating(daily(at(2013, 1, 1, 8, 0), 1), 25, 240)}, S_OK, "2013-01-07 10:05"},
      {"repeating, over", now, 0, {repeating(daily(at(2013, 1, 1, 8, 0), 1), 30, 120)}, S_OK, "2013-01-08 08:00"},
      {"repeating from yesterday", now, 0, {repeating(daily(at(2013, 1, 1, 23, 0), 1), 90, 780)}, S_OK, "2013-01-07 11:00"},
      {"repeating once", now, 0, {repeating(trigger(TASK_TIME_TRIGGER_ONCE, at(2013, 1, 7, 9, 0)), 25, 90)}, S_OK, "2013-01-07 10:15"},
      {"ended", now, 0, {ending(daily(jan1, 1), 2013, 1, 7)}, SCHED_S_TASK_NO_VALID_TRIGGERS, nullptr},
      {"ends tomorrow", now, 0, {ending(daily(jan1, 1), 2013, 1, 8)}, S_OK, "2013-01-08 09:00"},
      {"end cuts repetition", now, 0, {ending(repeating(daily(at(2013, 1, 1, 23, 0), 1), 60, 180), 2013, 1, 7)}, S_OK, "2013-01-07 23:00"},
      {"earliest trigger wins", now, 0, {daily(jan1, 1), trigger(TASK_TIME_TRIGGER_ONCE, at(2013, 1, 7, 12, 0))}, S_OK, "2013-01-07 12:00"},
      {"disabled trigger", now, 0, {disabled(daily(jan1, 1))}, SCHED_S_TASK_NO_VALID_TRIGGERS, nullptr},
      {"disabled skipped", now, 0, {disabled(trigger(TASK_TIME_TRIGGER_ONCE, at(2013, 1, 7, 11, 0))), daily(jan1, 1)}, S_OK, "2013-01-08 09:00"},
      {"event only", now, 0, {makeTrigger(TASK_EVENT_TRIGGER_AT_LOGON), makeTrigger(TASK_EVENT_TRIGGER_ON_IDLE)}, SCHED_S_EVENT_TRIGGER, nullptr},
      {"event and a spent time trigger", now, 0, {makeTrigger(TASK_EVENT_TRIGGER_AT_SYSTEMSTART), trigger(TASK_TIME_TRIGGER_ONCE, jan1)}, SCHED_S_TASK_NO_VALID_TRIGGERS, nullptr},
      {"no trigger", now, 0, {}, SCHED_S_TASK_NO_VALID_TRIGGERS, nullptr},
      {"task disabled", now, TASK_FLAG_DISABLED, {daily(jan1, 1)}, SCHED_S_TASK_DISABLED, nullptr},
      {"bad begin date", now, 0, {daily(at(2013, 2, 30, 9, 0), 1)}, SCHED_S_TASK_NO_VALID_TRIGGERS, nullptr},
      {"zero interval", now, 0, {daily(jan1, 0), weekly(jan1, 1, 0)}, SCHED_S_TASK_NO_VALID_TRIGGERS, nullptr},
      {"template 1", now, 0, {fromTemplate(1, now)}, S_OK, "2013-01-08 10:00"},
      {"template 2 on a Monday", now, 0, {fromTemplate(2, now)}, S_OK, "2013-01-07 11:00"},
      {"template 3 on a Monday", now, 0, {fromTemplate(3, now)}, S_OK, "2013-01-11 23:00"},
      {"template 2 on a Saturday", saturday, 0, {fromTemplate(2, saturday)}, S_OK, "2013-01-21 11:00"},
      {"template 3 on a Saturday", saturday, 0, {fromTemplate(3, saturday)}, S_OK, "2013-01-18 23:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SYSTEMTIME next;
    EXPECT_EQ(nextRunTime(c.taskFlags, c.triggers, c.now, next), c.hr);
    EXPECT_EQ(text(next), c.next ? c.next : "0000-00-00 00:00");
  }
  // Within the minute of a run it is not due again.
  SYSTEMTIME later = at(2013, 1, 7, 10, 0);
  later.wSecond = 30;
  SYSTEMTIME next;
  ASSERT_EQ(nextRunTime(0, std::vector{trigger(TASK_TIME_TRIGGER_ONCE, now)}, later, next), SCHED_S_TASK_NO_VALID_TRIGGERS);
}

TEST(TaskScheduleTest, TriggerTexts) {
  const SYSTEMTIME begin = at(2013, 3, 5, 11, 0);
  const std::pair<TASK_TRIGGER, const char*> cases[] = {
      {trigger(TASK_TIME_TRIGGER_ONCE, at(2013, 3, 5, 9, 5)), "At 09:05 on 3/5/2013"},
      {daily(begin, 1), "At 11:00 every day, starting 3/5/2013"},
      {daily(begin, 3), "At 11:00 every 3 days, starting 3/5/2013"},
      {weekly(begin, 1, TASK_MONDAY), "At 11:00 every Mon of every week, starting 3/5/2013"},
      {weekly(begin, 2, TASK_SUNDAY | TASK_SATURDAY), "At 11:00 every Sun, Sat of every 2 weeks, starting 3/5/2013"},
      {monthlyDate(begin, 0x4001, 0xFFF), "At 11:00 on day 1, 15 of every month, starting 3/5/2013"},
      {monthlyDate(begin, 1u << 30, 0x801), "At 11:00 on day 31 of Jan, Dec, starting 3/5/2013"},
      {monthlyDow(begin, TASK_LAST_WEEK, TASK_FRIDAY, 0xFFF), "At 11:00 on the last Fri of every month, starting 3/5/2013"},
      {monthlyDow(begin, 2, TASK_TUESDAY | TASK_THURSDAY, 0x1), "At 11:00 on the second Tue, Thu of Jan, starting 3/5/2013"},
      {repeating(daily(begin, 1), 15, 60), "At 11:00 every day, starting 3/5/2013, repeating every 15 minutes for 1 hour"},
      {repeating(daily(begin, 1), 1, 90), "At 11:00 every day, starting 3/5/2013, repeating every 1 minute for 90 minutes"},
      {ending(daily(begin, 1), 2013, 12, 31), "At 11:00 every day, starting 3/5/2013, until 12/31/2013"},
      {disabled(daily(begin, 1)), "At 11:00 every day, starting 3/5/2013 (disabled)"},
      {makeTrigger(TASK_EVENT_TRIGGER_ON_IDLE), "When the computer is idle"},
      {makeTrigger(TASK_EVENT_TRIGGER_AT_SYSTEMSTART), "At system startup"},
      {makeTrigger(TASK_EVENT_TRIGGER_AT_LOGON), "At logon"},
      {makeTrigger(static_cast<TASK_TRIGGER_TYPE>(9)), "Unknown trigger"},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(toUtf8(triggerText(t)), expected);
}

TEST_F(TasksTest, SeededTasksOpenWithTheirTriggersAndLastRun) {
  std::vector<std::u16string> names;
  ASSERT_EQ(pc01_.list(names), S_OK);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Clean Temp", u"Nightly Backup"}));

  Task task;
  ASSERT_EQ(pc01_.open(u"nightly backup", task), S_OK);
  EXPECT_EQ(task.name, u"Nightly Backup");
  EXPECT_EQ(task.application, u"C:\\Tools\\backup.exe");
  EXPECT_EQ(task.folder, u"C:\\Tools");
  EXPECT_EQ(task.account, u"PC01\\helpdesk");
  EXPECT_EQ(task.flags, TASK_FLAG_INTERACTIVE);
  ASSERT_EQ(task.triggers.size(), 1u);
  std::u16string trig;
  ASSERT_EQ(task.triggerString(0, trig), S_OK);
  EXPECT_EQ(trig, u"At 23:30 every day, starting 6/1/2012");
  EXPECT_EQ(task.triggerString(1, trig), E_INVALIDARG);
  SYSTEMTIME when;
  ASSERT_EQ(task.mostRecentRunTime(when), S_OK);
  EXPECT_EQ(text(when), "2013-01-06 23:30");
  ASSERT_EQ(task.nextRunTime(when), S_OK);
  EXPECT_EQ(text(when), "2013-01-07 23:30");

  ASSERT_EQ(pc01_.open(u"Clean Temp", task), S_OK);
  EXPECT_EQ(task.nextRunTime(when), SCHED_S_TASK_DISABLED);
  EXPECT_EQ(task.mostRecentRunTime(when), SCHED_S_TASK_HAS_NOT_RUN);
  EXPECT_EQ(when.wYear, 0);

  TaskScheduler srv01;
  ASSERT_EQ(TaskScheduler::open(u"SRV01", srv01), ERROR_SUCCESS);
  ASSERT_EQ(srv01.open(u"Monthly Report", task), S_OK);
  ASSERT_EQ(task.nextRunTime(when), S_OK);
  EXPECT_EQ(text(when), "2013-02-01 06:00");
  ASSERT_EQ(srv01.open(u"Startup Check", task), S_OK);
  EXPECT_EQ(task.nextRunTime(when), SCHED_S_EVENT_TRIGGER);
}

TEST_F(TasksTest, CreateOpenSaveDeleteAndRun) {
  Task task;
  EXPECT_EQ(pc01_.create(u"NIGHTLY BACKUP", task), static_cast<HRESULT>(0x80070050u));
  for (const char16_t* bad : {u"", u"a\\b", u"what?", u"ends with a dot.", u"tab\there"})
    EXPECT_EQ(pc01_.create(bad, task), static_cast<HRESULT>(0x8007007Bu)) << toUtf8(bad);
  EXPECT_EQ(pc01_.open(u"Kestrava Scope Action - Weekly", task), static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(pc01_.remove(u"Kestrava Scope Action - Weekly"), static_cast<HRESULT>(0x80070002u));

  ASSERT_EQ(pc01_.create(u"Kestrava Scope Action - Weekly", task), S_OK);
  // Made in memory only, until saved.
  Task again;
  EXPECT_EQ(pc01_.open(u"Kestrava Scope Action - Weekly", again), static_cast<HRESULT>(0x80070002u));
  task.application = u"C:\\Program Files\\Kestrava\\Scopewright.exe";
  task.parameters = u"C:\\Actions\\weekly.ksa -opt:scheduled";
  task.comment = u"This task is a scope action scheduled by Kestrava.\r\nUse Kestrava to modify its settings";
  task.flags = TASK_FLAG_INTERACTIVE;
  // Every byte of a trigger is kept, the reserved words and the union's spare bytes too.
  TASK_TRIGGER odd;
  auto* bytes = reinterpret_cast<unsigned char*>(&odd);
  for (std::size_t i = 0; i < sizeof odd; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
  odd.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
  task.triggers = {weekly(at(2013, 1, 7, 11, 0), 1, TASK_MONDAY), odd};

  EXPECT_EQ(pc01_.save(task, u"nobody-here", u"x"), static_cast<HRESULT>(0x80070534u));
  ASSERT_EQ(pc01_.save(task, u"pat", u"Pat#2012"), S_OK);
  ASSERT_EQ(pc01_.open(u"kestrava scope action - weekly", again), S_OK);
  EXPECT_EQ(again.account, u"PC01\\pat");
  EXPECT_EQ(again.parameters, task.parameters);
  EXPECT_EQ(again.comment, task.comment);
  ASSERT_EQ(again.triggers.size(), 2u);
  EXPECT_EQ(std::memcmp(&again.triggers[1], &odd, sizeof odd), 0);
  SYSTEMTIME when;
  ASSERT_EQ(again.nextRunTime(when), S_OK);
  EXPECT_EQ(text(when), "2013-01-07 11:00");

  // A run is recorded and survives the next save; the password is never journalled.
  ASSERT_EQ(pc01_.recordRun(task.name, at(2013, 1, 7, 11, 0), 3), S_OK);
  EXPECT_EQ(pc01_.recordRun(u"missing", at(2013, 1, 7, 11, 0), 0), static_cast<HRESULT>(0x80070002u));
  again.flags |= TASK_FLAG_DISABLED;
  again.triggers.pop_back();
  ASSERT_EQ(pc01_.save(again, u"", u""), S_OK);
  ASSERT_EQ(pc01_.open(task.name, again), S_OK);
  EXPECT_EQ(again.account, u"");
  EXPECT_EQ(again.triggers.size(), 1u);
  EXPECT_EQ(again.exitCode, 3u);
  ASSERT_EQ(again.mostRecentRunTime(when), S_OK);
  EXPECT_EQ(text(when), "2013-01-07 11:00");
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc01_.machine().journal().entries(0, entries), ERROR_SUCCESS);
  for (const auto& e : entries) EXPECT_EQ(e.args.find(u"Pat#2012"), std::u16string::npos);

  ASSERT_EQ(pc01_.remove(u"KESTRAVA SCOPE ACTION - WEEKLY"), S_OK);
  EXPECT_EQ(pc01_.open(task.name, again), static_cast<HRESULT>(0x80070002u));
  // Its triggers went with it: a new task of that name starts bare.
  ASSERT_EQ(pc01_.create(task.name, again), S_OK);
  ASSERT_EQ(pc01_.save(again, u"", u""), S_OK);
  ASSERT_EQ(pc01_.open(task.name, again), S_OK);
  EXPECT_TRUE(again.triggers.empty());
}

// Two runners that found one task due both claim its run from the last run they read: one takes it, the
// other is told so and changes nothing.
TEST_F(TasksTest, ARunIsClaimedByOneRunnerAlone) {
  Task task;
  ASSERT_EQ(pc01_.create(u"Nightly", task), S_OK);
  ASSERT_EQ(pc01_.save(task, u"", u""), S_OK);
  ASSERT_EQ(pc01_.open(u"Nightly", task), S_OK);
  const SYSTEMTIME seen = task.lastRun;
  ASSERT_EQ(pc01_.claimRun(u"Nightly", seen, at(2013, 1, 7, 10, 0)), S_OK);
  EXPECT_EQ(pc01_.claimRun(u"Nightly", seen, at(2013, 1, 7, 10, 0)), S_FALSE);
  EXPECT_EQ(pc01_.claimRun(u"Nightly", seen, at(2013, 1, 7, 10, 1)), S_FALSE);
  Task claimed;
  ASSERT_EQ(pc01_.open(u"Nightly", claimed), S_OK);
  SYSTEMTIME when;
  ASSERT_EQ(claimed.mostRecentRunTime(when), S_OK);
  EXPECT_EQ(text(when), "2013-01-07 10:00");

  // The next run is claimed from the last run as it now reads, also as a runner spells its time.
  ASSERT_EQ(pc01_.recordRun(u"Nightly", at(2013, 1, 7, 10, 0), 0), S_OK);
  EXPECT_EQ(pc01_.claimRun(u"Nightly", at(2013, 1, 7, 10, 0), at(2013, 1, 8, 10, 0)), S_OK);
  EXPECT_EQ(pc01_.claimRun(u"Nightly", claimed.lastRun, at(2013, 1, 8, 10, 0)), S_FALSE);
  EXPECT_EQ(pc01_.claimRun(u"missing", seen, at(2013, 1, 7, 10, 0)), static_cast<HRESULT>(0x80070002u));
}
