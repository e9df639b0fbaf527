// The scheduled-task manager over the fixture network: tasks made, stored, reopened and deleted on the
// chosen computer only, triggers kept byte for byte, the scheduler's texts and run times forwarded, and
// the counting of task and trigger references.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "outside/kesbase/scheduletaskmanager.h"
#include "outside/kesbase/widetext.h"
#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

namespace {

using kes::text::toUtf8;

constexpr HRESULT kExists = static_cast<HRESULT>(0x80070050u);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kBadName = static_cast<HRESULT>(0x8007007Bu);
constexpr HRESULT kNoSuchAccount = static_cast<HRESULT>(0x80070534u);
constexpr HRESULT kBadNetPath = static_cast<HRESULT>(0x80070035u);

// 2013-01-07 09:00 UTC, a Monday: 10:00 in the tests' time zone (Europe/Berlin).
constexpr ULONGLONG kNow = 130020228000000000ULL;
constexpr ULONGLONG kHour = 36000000000ULL;

// One reference, released when the holder goes.
template <typename T>
struct Ref {
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** operator&() { return &p; }
  T* p = nullptr;
};

SYSTEMTIME at(WORD y, WORD mo, WORD d, WORD h, WORD mi) { return SYSTEMTIME{y, mo, 0, d, h, mi, 0, 0}; }

std::string text(const SYSTEMTIME& st) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  return buf;
}

TASK_TRIGGER trigger(TASK_TRIGGER_TYPE type, SYSTEMTIME begin, std::uint64_t union8 = 0, DWORD flags = 0) {
  TASK_TRIGGER t = kes::tasks::makeTrigger(type);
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

// Every byte set, the reserved words and the union's spare bytes too.
TASK_TRIGGER patterned(BYTE first) {
  TASK_TRIGGER t;
  auto* bytes = reinterpret_cast<BYTE*>(&t);
  for (std::size_t i = 0; i < sizeof t; ++i) bytes[i] = static_cast<BYTE>(first + i);
  t.cbTriggerSize = sizeof(TASK_TRIGGER);
  t.TriggerType = TASK_TIME_TRIGGER_MONTHLYDOW;
  return t;
}

bool sameBytes(const TASK_TRIGGER& a, const TASK_TRIGGER& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The journal entries of the computer's task store.
std::size_t taskChanges(const char16_t* computer) {
  kes::machine::Machine machine;
  EXPECT_EQ(kes::machine::Machine::open(computer, machine), ERROR_SUCCESS);
  std::vector<kes::machine::JournalEntry> entries;
  EXPECT_EQ(machine.journal().entries(0, entries), ERROR_SUCCESS);
  return std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.facility == u"tasks"; });
}

class ScheduleTaskManagerTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    clock_ = std::make_shared<kes::machine::ManualClock>(kNow);
    kes::machine::setClock(clock_);
  }
  void TearDown() override {
    kes::machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }

  // Appends a trigger to the task and gives it the record.
  static void AddTrigger(ITask* task, const TASK_TRIGGER& record) {
    WORD index = 0;
    Ref<ITaskTrigger> made;
    ASSERT_EQ(task->CreateTrigger(index, &made), S_OK);
    ASSERT_EQ(made->SetTrigger(record), S_OK);
  }

  std::shared_ptr<kes::machine::ManualClock> clock_;
  CScheduleTaskManager manager_;

 private:
  kes::testing::ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
};

}  // namespace

TEST_F(ScheduleTaskManagerTest, CreateSaveWithAnAccountReopenAndDelete) {
  const QString name = "Kestrava Scope Action - Weekly";
  ASSERT_EQ(manager_.SetTargetName("PC01"), S_OK);
  {
    Ref<ITask> task;
    ASSERT_EQ(manager_.CreateNewTask(name, &task), S_OK);
    ASSERT_EQ(task->SetApplicationName(u"C:\\Program Files\\Kestrava\\Scopewright.exe"), S_OK);
    ASSERT_EQ(task->SetParameters(u"C:\\Actions\\weekly.ksa -opt:scheduled"), S_OK);
    ASSERT_EQ(task->SetComment(u"This task is a scope action scheduled by Kestrava.\r\nUse Kestrava to modify its settings"), S_OK);
    DWORD flags = 99;
    ASSERT_EQ(task->GetFlags(flags), S_OK);
    EXPECT_EQ(flags, 0u);
    ASSERT_EQ(task->SetFlags(flags | TASK_FLAG_INTERACTIVE), S_OK);
    AddTrigger(task.p, weekly(at(2013, 1, 7, 11, 0), 1, TASK_MONDAY));

    // In memory only until saved.
    Ref<ITask> absent;
    EXPECT_EQ(manager_.GetActiveTask(name, &absent), kNotFound);
    EXPECT_EQ(absent.p, nullptr);
    EXPECT_EQ(manager_.SaveTask(name, "nobody-here", "x", task.p), kNoSuchAccount);
    EXPECT_EQ(manager_.GetActiveTask(name, &absent), kNotFound);
    ASSERT_EQ(manager_.SaveTask(name, "pat", "Pat#2012", task.p), S_OK);
  }

  Ref<ITask> dup;
  EXPECT_EQ(manager_.CreateNewTask(name.toUpper(), &dup), kExists);
  EXPECT_EQ(dup.p, nullptr);
  EXPECT_EQ(manager_.CreateNewTask("what?", &dup), kBadName);

  CScheduleTaskManager other;
  ASSERT_EQ(other.SetTargetName("\\\\PC01"), S_OK);
  Ref<ITask> reopened;
  ASSERT_EQ(other.GetActiveTask(name.toLower(), &reopened), S_OK);
  std::u16string value;
  ASSERT_EQ(reopened->GetComment(value), S_OK);
  EXPECT_EQ(toUtf8(value), "This task is a scope action scheduled by Kestrava.\r\nUse Kestrava to modify its settings");
  DWORD flags = 0;
  ASSERT_EQ(reopened->GetFlags(flags), S_OK);
  EXPECT_EQ(flags, TASK_FLAG_INTERACTIVE);
  WORD count = 0;
  ASSERT_EQ(reopened->GetTriggerCount(count), S_OK);
  EXPECT_EQ(count, 1);
  QString application, parameters;
  ASSERT_EQ(other.GetRunAction(name, application, parameters), S_OK);
  EXPECT_EQ(application, "C:\\Program Files\\Kestrava\\Scopewright.exe");
  EXPECT_EQ(parameters, "C:\\Actions\\weekly.ksa -opt:scheduled");
  QStringList names;
  ASSERT_EQ(other.GetAllTasks(names), S_OK);
  EXPECT_EQ(names, QStringList({"Clean Temp", name, "Nightly Backup"}));

  // The run-as account is the store's, resolved; its password never reaches the journal.
  kes::tasks::TaskScheduler pc01;
  ASSERT_EQ(kes::tasks::TaskScheduler::open(u"PC01", pc01), ERROR_SUCCESS);
  kes::tasks::Task stored;
  ASSERT_EQ(pc01.open(kesbase::ToWide(name), stored), S_OK);
  EXPECT_EQ(stored.account, u"PC01\\pat");
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc01.machine().journal().entries(0, entries), ERROR_SUCCESS);
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) EXPECT_EQ(e.args.find(u"Pat#2012"), std::u16string::npos);

  ASSERT_EQ(manager_.DeleteTask(name.toUpper()), S_OK);
  EXPECT_EQ(manager_.DeleteTask(name), kNotFound);
  EXPECT_EQ(manager_.GetActiveTask(name, &dup), kNotFound);
  EXPECT_EQ(manager_.GetRunAction(name, application, parameters), kNotFound);
  EXPECT_TRUE(application.isEmpty() && parameters.isEmpty());
  // The handle still open is the caller's copy, unchanged by the delete.
  ASSERT_EQ(reopened->GetParameters(value), S_OK);
  EXPECT_EQ(toUtf8(value), "C:\\Actions\\weekly.ksa -opt:scheduled");
}

TEST_F(ScheduleTaskManagerTest, TheTargetAloneIsTouched) {
  ASSERT_EQ(manager_.SetTargetName("SRV01"), S_OK);
  {
    Ref<ITask> task;
    ASSERT_EQ(manager_.CreateNewTask("Nightly Backup", &task), S_OK);  // PC01's name, free on SRV01
    ASSERT_EQ(manager_.SaveTask("Nightly Backup", "", "", task.p), S_OK);
  }
  ASSERT_EQ(manager_.DeleteTask("Monthly Report"), S_OK);
  QStringList names;
  ASSERT_EQ(manager_.GetAllTasks(names), S_OK);
  EXPECT_EQ(names, QStringList({"Nightly Backup", "Startup Check"}));
  EXPECT_EQ(taskChanges(u"SRV01"), 2u);
  EXPECT_EQ(taskChanges(u"PC01"), 0u);
  EXPECT_EQ(taskChanges(u""), 0u);

  // This computer's scheduler, by default and when the name is cleared.
  CScheduleTaskManager local;
  ASSERT_EQ(local.GetAllTasks(names), S_OK);
  EXPECT_TRUE(names.isEmpty());
  ASSERT_EQ(manager_.SetTargetName(QString()), S_OK);
  ASSERT_EQ(manager_.GetAllTasks(names), S_OK);
  EXPECT_TRUE(names.isEmpty());

  // A computer that cannot be reached leaves nothing bound: the calls fail rather than reach the last target.
  ASSERT_EQ(manager_.SetTargetName("PC01"), S_OK);
  EXPECT_EQ(manager_.SetTargetName("NOSUCH"), kBadNetPath);
  EXPECT_EQ(manager_.DeleteTask("Nightly Backup"), kBadNetPath);
  EXPECT_EQ(manager_.GetAllTasks(names), kBadNetPath);
  Ref<ITask> task;
  EXPECT_EQ(manager_.GetActiveTask("Nightly Backup", &task), kBadNetPath);
  EXPECT_EQ(taskChanges(u"PC01"), 0u);
}

TEST_F(ScheduleTaskManagerTest, TriggersKeepEveryByteThroughSaveAndReopen) {
  Ref<ITask> task;
  ASSERT_EQ(manager_.CreateNewTask("Triggers", &task), S_OK);
  const TASK_TRIGGER first = patterned(0x10), second = patterned(0x80);
  Ref<ITaskTrigger> a, b;
  WORD index = 9;
  ASSERT_EQ(task->CreateTrigger(index, &a), S_OK);
  EXPECT_EQ(index, 0);
  // A new trigger runs once, now.
  TASK_TRIGGER fresh;
  ASSERT_EQ(a->GetTrigger(fresh), S_OK);
  EXPECT_EQ(fresh.cbTriggerSize, 48);
  EXPECT_EQ(fresh.TriggerType, TASK_TIME_TRIGGER_ONCE);
  EXPECT_EQ(text(at(fresh.wBeginYear, fresh.wBeginMonth, fresh.wBeginDay, fresh.wStartHour, fresh.wStartMinute)),
            "2013-01-07 10:00");
  ASSERT_EQ(a->SetTrigger(first), S_OK);
  ASSERT_EQ(task->CreateTrigger(index, &b), S_OK);
  EXPECT_EQ(index, 1);
  ASSERT_EQ(b->SetTrigger(second), S_OK);

  TASK_TRIGGER wrongSize = second;
  wrongSize.cbTriggerSize = 47;
  EXPECT_EQ(a->SetTrigger(wrongSize), E_INVALIDARG);
  TASK_TRIGGER back;
  ASSERT_EQ(a->GetTrigger(back), S_OK);
  EXPECT_TRUE(sameBytes(back, first));

  ASSERT_EQ(manager_.SaveTask("Triggers", "", "", task.p), S_OK);
  Ref<ITask> reopened;
  ASSERT_EQ(manager_.GetActiveTask("Triggers", &reopened), S_OK);
  WORD count = 0;
  ASSERT_EQ(reopened->GetTriggerCount(count), S_OK);
  ASSERT_EQ(count, 2);
  for (WORD i = 0; i < count; ++i) {
    Ref<ITaskTrigger> t;
    ASSERT_EQ(reopened->GetTrigger(i, &t), S_OK);
    ASSERT_EQ(t->GetTrigger(back), S_OK);
    EXPECT_TRUE(sameBytes(back, i == 0 ? first : second)) << i;
  }

  Ref<ITaskTrigger> none;
  EXPECT_EQ(reopened->GetTrigger(2, &none), E_INVALIDARG);
  EXPECT_EQ(none.p, nullptr);
  EXPECT_EQ(reopened->GetTrigger(0, nullptr), E_POINTER);
  EXPECT_EQ(reopened->DeleteTrigger(2), E_INVALIDARG);
  std::u16string words;
  EXPECT_EQ(reopened->GetTriggerString(2, words), E_INVALIDARG);

  // A trigger object keeps naming its own trigger when an earlier one goes, and fails once its own does.
  ASSERT_EQ(task->DeleteTrigger(0), S_OK);
  ASSERT_EQ(b->GetTrigger(back), S_OK);
  EXPECT_TRUE(sameBytes(back, second));
  EXPECT_EQ(a->GetTrigger(back), SCHED_E_TRIGGER_NOT_FOUND);
  EXPECT_EQ(a->SetTrigger(second), SCHED_E_TRIGGER_NOT_FOUND);
  EXPECT_EQ(a->GetTriggerString(words), SCHED_E_TRIGGER_NOT_FOUND);
  ASSERT_EQ(task->GetTriggerCount(count), S_OK);
  EXPECT_EQ(count, 1);
}

TEST_F(ScheduleTaskManagerTest, TriggerTextsMatchTheGoldenFile) {
  const SYSTEMTIME begin = at(2013, 3, 5, 11, 0);
  TASK_TRIGGER repeating = daily(begin, 1);
  repeating.MinutesInterval = 15;
  repeating.MinutesDuration = 60;
  TASK_TRIGGER ending = weekly(begin, 2, TASK_SUNDAY | TASK_SATURDAY);
  ending.rgFlags = TASK_TRIGGER_FLAG_HAS_END_DATE;
  ending.wEndYear = 2013;
  ending.wEndMonth = 12;
  ending.wEndDay = 31;
  const TASK_TRIGGER triggers[] = {
      trigger(TASK_TIME_TRIGGER_ONCE, at(2013, 3, 5, 9, 5)),
      daily(begin, 1),
      daily(begin, 3),
      weekly(begin, 1, TASK_MONDAY),
      ending,
      monthlyDate(begin, 0x4001, 0xFFF),
      monthlyDow(begin, TASK_LAST_WEEK, TASK_FRIDAY, 0xFFF),
      repeating,
      trigger(TASK_TIME_TRIGGER_DAILY, begin, 1, TASK_TRIGGER_FLAG_DISABLED),
      kes::tasks::makeTrigger(TASK_EVENT_TRIGGER_ON_IDLE),
      kes::tasks::makeTrigger(TASK_EVENT_TRIGGER_AT_SYSTEMSTART),
      kes::tasks::makeTrigger(TASK_EVENT_TRIGGER_AT_LOGON),
  };
  Ref<ITask> task;
  ASSERT_EQ(manager_.CreateNewTask("Texts", &task), S_OK);
  for (const TASK_TRIGGER& t : triggers) AddTrigger(task.p, t);
  ASSERT_EQ(manager_.SaveTask("Texts", "", "", task.p), S_OK);

  Ref<ITask> reopened;
  ASSERT_EQ(manager_.GetActiveTask("Texts", &reopened), S_OK);
  std::string lines;
  for (WORD i = 0; i < std::size(triggers); ++i) {
    std::u16string fromTask, fromTrigger;
    ASSERT_EQ(reopened->GetTriggerString(i, fromTask), S_OK);
    Ref<ITaskTrigger> t;
    ASSERT_EQ(reopened->GetTrigger(i, &t), S_OK);
    ASSERT_EQ(t->GetTriggerString(fromTrigger), S_OK);
    EXPECT_EQ(fromTask, fromTrigger);
    lines += toUtf8(fromTask) + "\n";
  }
  std::ifstream golden(KES_KESBASE_GOLDEN "/task_triggers.txt", std::ios::binary);
  EXPECT_EQ(lines, std::string(std::istreambuf_iterator<char>(golden), std::istreambuf_iterator<char>()));
}

TEST_F(ScheduleTaskManagerTest, NextRunFollowsTheInjectedClock) {
  struct Case {
    const char* name;
    DWORD flags;
    std::vector<TASK_TRIGGER> triggers;
    HRESULT hr;
    const char* next;       // at 10:00 on Monday 2013-01-07
    const char* twoLater;   // at 12:00
  };
  const Case cases[] = {
      {"daily", 0, {daily(at(2012, 6, 1, 11, 30), 1)}, S_OK, "2013-01-07 11:30", "2013-01-08 11:30"},
      {"weekly", 0, {weekly(at(2013, 1, 1, 11, 0), 1, TASK_MONDAY | TASK_FRIDAY)}, S_OK, "2013-01-07 11:00",
       "2013-01-11 11:00"},
      {"monthly", 0, {monthlyDate(at(2012, 1, 1, 6, 0), 0x4001, 0xFFF)}, S_OK, "2013-01-15 06:00", "2013-01-15 06:00"},
      {"once", 0, {trigger(TASK_TIME_TRIGGER_ONCE, at(2013, 1, 7, 11, 0))}, S_OK, "2013-01-07 11:00", nullptr},
      {"event", 0, {kes::tasks::makeTrigger(TASK_EVENT_TRIGGER_AT_LOGON)}, SCHED_S_EVENT_TRIGGER, nullptr, nullptr},
      {"none", 0, {}, SCHED_S_TASK_NO_VALID_TRIGGERS, nullptr, nullptr},
      {"disabled", TASK_FLAG_DISABLED, {daily(at(2012, 6, 1, 11, 30), 1)}, SCHED_S_TASK_DISABLED, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->setFileTime(kNow);
    Ref<ITask> task;
    ASSERT_EQ(manager_.CreateNewTask(c.name, &task), S_OK);
    ASSERT_EQ(task->SetFlags(c.flags), S_OK);
    for (const TASK_TRIGGER& t : c.triggers) AddTrigger(task.p, t);
    SYSTEMTIME next{1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(task->GetNextRunTime(next), c.hr);
    EXPECT_EQ(text(next), c.next ? c.next : "0000-00-00 00:00");
    clock_->setFileTime(kNow + 2 * kHour);
    const HRESULT later = task->GetNextRunTime(next);
    EXPECT_EQ(later, c.twoLater ? S_OK : (c.hr == S_OK ? SCHED_S_TASK_NO_VALID_TRIGGERS : c.hr));
    EXPECT_EQ(text(next), c.twoLater ? c.twoLater : "0000-00-00 00:00");
  }
}

TEST_F(ScheduleTaskManagerTest, MostRecentRunIsTheStoredOne) {
  ASSERT_EQ(manager_.SetTargetName("PC01"), S_OK);
  struct Case {
    const char* task;
    HRESULT hr;
    const char* last;
  };
  const Case cases[] = {
      {"Nightly Backup", S_OK, "2013-01-06 23:30"},
      {"Clean Temp", SCHED_S_TASK_HAS_NOT_RUN, "0000-00-00 00:00"},
  };
  for (const Case& c : cases) {
    Ref<ITask> task;
    ASSERT_EQ(manager_.GetActiveTask(c.task, &task), S_OK);
    SYSTEMTIME last{1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(task->GetMostRecentRunTime(last), c.hr) << c.task;
    EXPECT_EQ(text(last), c.last) << c.task;
  }
  Ref<ITask> fresh;
  ASSERT_EQ(manager_.CreateNewTask("Fresh", &fresh), S_OK);
  SYSTEMTIME last;
  EXPECT_EQ(fresh->GetMostRecentRunTime(last), static_cast<HRESULT>(0x00041303));
  EXPECT_EQ(last.wYear, 0);
}

TEST_F(ScheduleTaskManagerTest, NormalTaskNamesAreNamesATaskCanHave) {
  const std::pair<QString, QString> cases[] = {
      {"Weekly inventory", "Weekly inventory"},
      {"a\\b/c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"ends with dots. . ", "ends with dots"},
      {"CON", "_CON"},
      {"tab\there", "tab_here"},
  };
  for (const auto& [given, expected] : cases) {
    const QString name = CScheduleTaskManager::NormalTaskName(given);
    EXPECT_EQ(name, expected) << given.toStdString();
    EXPECT_EQ(CScheduleTaskManager::NormalTaskName(name), name);
    const QString full = QString("Kestrava Scope Action - %1").arg(name);
    Ref<ITask> task;
    EXPECT_EQ(manager_.CreateNewTask(full, &task), S_OK) << full.toStdString();
    EXPECT_EQ(CScheduleTaskManager::NormalTaskName(full), full);
  }
  EXPECT_FALSE(CScheduleTaskManager::NormalTaskName("").isEmpty());
  EXPECT_FALSE(CScheduleTaskManager::NormalTaskName("..").isEmpty());
}

TEST_F(ScheduleTaskManagerTest, EachReferenceReleasesOnlyItself) {
  ASSERT_EQ(manager_.SetTargetName("PC01"), S_OK);
  // Four holders of one task: the opener, an AddRef copy, a QueryInterface copy and a trigger of it.
  std::array<int, 4> order{0, 1, 2, 3};
  do {
    ITask* opened = nullptr;
    ASSERT_EQ(manager_.GetActiveTask("Nightly Backup", &opened), S_OK);
    opened->AddRef();
    ITask* copied = opened;
    void* queried = nullptr;
    ASSERT_EQ(opened->QueryInterface(IID_ITask, &queried), S_OK);
    ITaskTrigger* trigger = nullptr;
    ASSERT_EQ(opened->GetTrigger(0, &trigger), S_OK);
    void* unrelated = nullptr;
    EXPECT_EQ(opened->QueryInterface(IID_ITaskTrigger, &unrelated), E_NOINTERFACE);
    EXPECT_EQ(unrelated, nullptr);

    std::vector<ULONG> left;
    for (int holder : order) {
      if (holder == 0) left.push_back(opened->Release());
      if (holder == 1) left.push_back(copied->Release());
      if (holder == 2) left.push_back(static_cast<ITask*>(queried)->Release());
      if (holder == 3) {
        TASK_TRIGGER back;
        EXPECT_EQ(trigger->GetTrigger(back), S_OK);  // its task is alive while it is
        EXPECT_EQ(back.wStartHour, 23);
        left.push_back(trigger->Release());
      }
    }
    EXPECT_EQ(left.back(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));

  // Copies taken and dropped on many threads at once.
  ITask* shared = nullptr;
  ASSERT_EQ(manager_.GetActiveTask("Nightly Backup", &shared), S_OK);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([shared] {
      for (int n = 0; n < 1000; ++n) {
        shared->AddRef();
        ITaskTrigger* t = nullptr;
        if (shared->GetTrigger(0, &t) == S_OK) t->Release();
        std::u16string parameters;
        shared->GetParameters(parameters);
        shared->Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->Release(), 0u);
}
