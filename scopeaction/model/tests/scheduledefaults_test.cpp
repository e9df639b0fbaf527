#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "outside/kesbase/uxwin32.h"
#include "scopeaction/model/schedule.h"
#include "scopeaction/model/tests/fixtures.h"
#include "scopeaction/model/tests/root_fixture.h"
#include "scopeaction/model/valuetext.h"

namespace {

using kes::testing::ConsoleCapture;
using kes::testing::kDay;
using kes::testing::kMonday;

template <typename T>
struct DefaultsRef {
  DefaultsRef() = default;
  DefaultsRef(const DefaultsRef&) = delete;
  DefaultsRef& operator=(const DefaultsRef&) = delete;
  ~DefaultsRef() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** operator&() { return &p; }
  T* p = nullptr;
};

// The names and type codes of a bag's records in their order.
std::vector<std::pair<std::string, int>> Records(const CoreObjects::ODataObject& bag) {
  std::vector<std::pair<std::string, int>> out;
  const CoreObjects::OMemObject bytes = bag.Serialize();
  const auto* data = bytes.Bytes();
  std::size_t at = 0;
  while (at + 2 <= bytes.GetSize()) {
    const int type = data[at];
    const std::size_t nameLength = data[at + 1];
    std::string name(reinterpret_cast<const char*>(data + at + 2), nameLength);
    std::uint32_t valueLength = 0;
    std::memcpy(&valueLength, data + at + 2 + nameLength, 4);
    out.emplace_back(std::move(name), type);
    at += 2 + nameLength + 4 + valueLength;
  }
  return out;
}

std::string Bytes(const CoreObjects::ODataObject& bag) {
  const CoreObjects::OMemObject bytes = bag.Serialize();
  return std::string(reinterpret_cast<const char*>(bytes.Bytes()), bytes.GetSize());
}

class ScheduleDefaultsTest : public kes::testing::DefinitionRootTest {
 protected:
  QString StoredText(const char* name) {
    const kes::registry::Key key = OpenProfileKey(u"kessaiWiz", false, true);
    QString text;
    EXPECT_EQ(Uxwin32::KesRegQueryValue(key, name, text, 0), 0u) << name;
    return text;
  }
  DWORD StoredInt(const char* name) {
    const kes::registry::Key key = OpenProfileKey(u"kessaiWiz", false, true);
    DWORD value = 0xFFFFFFFF;
    EXPECT_EQ(Uxwin32::KesRegQueryValue(key, name, value), 0u) << name;
    return value;
  }
  void StoreInt(const char* name, DWORD value) {
    const kes::registry::Key key = OpenProfileKey(u"kessaiWiz", false, false);
    ASSERT_EQ(Uxwin32::KesRegSetValue(key, name, value), 0u);
  }
  void StoreText(const char* name, const QString& text) {
    const kes::registry::Key key = OpenProfileKey(u"kessaiWiz", false, false);
    ASSERT_EQ(Uxwin32::KesRegSetValue(key, name, text, REG_SZ), 0u);
  }

  // The temporary task with one predefined trigger, as a template.
  static OScheduleTemplate Predefined(int type) {
    DefaultsRef<ITask> task;
    EXPECT_TRUE(SAO_Schedule::getNewScheduleDummyTask(&task).IsSuccess());
    EXPECT_EQ(OScheduleTemplate::TemplateTypeToITask(type, task.p), S_OK);
    OScheduleTemplate made;
    EXPECT_TRUE(made.ITaskToTemplate(task.p).IsSuccess());
    task->AddRef();
    SAO_Schedule::releaseDummyTask(task.p);
    return made;
  }

  static OScheduleTemplateList Load() {
    OScheduleTemplateList list;
    SAO_Schedule::GetDefinedScheduleTemplates(list);
    return list;
  }
};

TEST_F(ScheduleDefaultsTest, SmtpProfileRoundTripsWithACipheredPassword) {
  SMM_SMTP_INFO info;
  EXPECT_EQ(SAO_Schedule::LoadDefaultSMTPSettings(&info), 0);
  EXPECT_EQ(info, SMM_SMTP_INFO());

  const SMM_SMTP_INFO saved{1, "mail.example.local", 587, 1, "mailer", "Smtp#3"};
  SAO_Schedule::SaveDefaultSMTPSettings(saved);
  const QString stored = StoredText("smtpSetUPWD");
  EXPECT_NE(stored, "Smtp#3");
  QString plain = stored;
  kes::scopeaction::DecipherText(plain, false);
  EXPECT_EQ(plain, "Smtp#3");
  EXPECT_EQ(SAO_Schedule::LoadDefaultSMTPSettings(&info), 1);
  EXPECT_EQ(info, saved);

  // Not defined: the defaults, whatever else is stored.
  StoreInt("smtpSetDef", 0);
  EXPECT_EQ(SAO_Schedule::LoadDefaultSMTPSettings(&info), 0);
  EXPECT_EQ(info, SMM_SMTP_INFO());
  EXPECT_EQ(info.port, 25);
}

TEST_F(ScheduleDefaultsTest, ScheduleProfileRoundTripsAndFillsASchedule) {
  SAO_Schedule::SCHEDULE_SETTINGS settings;
  EXPECT_EQ(SAO_Schedule::LoadDefaultScheduleSettings(&settings), 0);
  EXPECT_EQ(settings.senderEmail, "no-reply@kestrava.invalid");
  EXPECT_EQ(settings.includeExecLog, 1);

  SAO_Schedule::SCHEDULE_SETTINGS saved;
  saved.runAsAccount = "EXAMPLE\\svc";
  saved.runAsPassword = "Run-As#1";
  saved.runAsLocalAccount = "admin";
  saved.runAsLocalPassword = "Local#2";
  saved.senderEmail = "ops@example.local";
  saved.notifyEmail = "admins@example.local";
  saved.includeReport = 1;
  saved.includeExecLog = 0;
  saved.postExecCmd = "cleanup.cmd";
  SAO_Schedule::SaveDefaultScheduleSettings(&saved);
  EXPECT_EQ(saved.defined, 1);
  EXPECT_NE(StoredText("saos_RunAsPwd"), "Run-As#1");
  EXPECT_NE(StoredText("saos_RunAsLocalAccPwd"), "Local#2");
  EXPECT_EQ(SAO_Schedule::LoadDefaultScheduleSettings(&settings), 1);
  EXPECT_EQ(settings, saved);

  SAO_Schedule::SaveDefaultSMTPSettings({1, "mail", 25, 0, "", ""});
  SAO_Schedule schedule;
  schedule.SetConvertType(SCVT_EXCEL);
  SAO_Schedule::GetDefaultScheduleSettings(&schedule);
  EXPECT_EQ(schedule.GetConvertType(), SCVT_NONE);
  EXPECT_EQ(schedule.getScheduleSettings(), saved);
  EXPECT_EQ(schedule.getSMTPSettings().server, "mail");

  // No run-as account: stored as not defined, and a schedule keeps its defaults.
  saved.runAsAccount.clear();
  SAO_Schedule::SaveDefaultScheduleSettings(&saved);
  EXPECT_EQ(saved.defined, 0);
  EXPECT_EQ(StoredInt("schedSetDef"), 0u);
  SAO_Schedule::GetDefaultScheduleSettings(&schedule);
  EXPECT_EQ(schedule.getScheduleSettings(), SAO_Schedule::SCHEDULE_SETTINGS());
}

// A stored default password whose cipher text does not decipher is not used: its hex text would pass for
// the password. Saving the defaults again with no password keeps it as stored; a new password replaces it.
TEST_F(ScheduleDefaultsTest, AnUndecipheredPasswordIsNotUsedAndStaysStored) {
  const QString damaged = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";
  SAO_Schedule::SCHEDULE_SETTINGS saved;
  saved.runAsAccount = "EXAMPLE\\svc";
  saved.runAsPassword = "Run-As#1";
  saved.runAsLocalAccount = "admin";
  saved.runAsLocalPassword = "Local#2";
  SAO_Schedule::SaveDefaultScheduleSettings(&saved);
  SAO_Schedule::SaveDefaultSMTPSettings({1, "mail", 25, 1, "mailer", "Smtp#3"});
  const struct {
    const char* name;
    QString (*read)();
  } cases[] = {
      {"saos_RunAsPwd",
       [] {
         SAO_Schedule::SCHEDULE_SETTINGS settings;
         SAO_Schedule::LoadDefaultScheduleSettings(&settings);
         return settings.runAsPassword;
       }},
      {"saos_RunAsLocalAccPwd",
       [] {
         SAO_Schedule::SCHEDULE_SETTINGS settings;
         SAO_Schedule::LoadDefaultScheduleSettings(&settings);
         return settings.runAsLocalPassword;
       }},
      {"smtpSetUPWD",
       [] {
         SMM_SMTP_INFO info;
         SAO_Schedule::LoadDefaultSMTPSettings(&info);
         return info.password;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString before = StoredText(c.name);
    StoreText(c.name, damaged);
    ConsoleCapture console;
    EXPECT_TRUE(c.read().isEmpty());
    EXPECT_EQ(console.messages.size(), 1u);

    SAO_Schedule::SCHEDULE_SETTINGS settings;
    SAO_Schedule::LoadDefaultScheduleSettings(&settings);
    SAO_Schedule::SaveDefaultScheduleSettings(&settings);
    SMM_SMTP_INFO info;
    SAO_Schedule::LoadDefaultSMTPSettings(&info);
    SAO_Schedule::SaveDefaultSMTPSettings(info);
    EXPECT_EQ(StoredText(c.name), damaged);

    StoreText(c.name, before);
    EXPECT_FALSE(c.read().isEmpty());
  }

  saved.runAsPassword = "Again#4";
  StoreText("saos_RunAsPwd", damaged);
  SAO_Schedule::SaveDefaultScheduleSettings(&saved);
  SAO_Schedule::SCHEDULE_SETTINGS settings;
  SAO_Schedule::LoadDefaultScheduleSettings(&settings);
  EXPECT_EQ(settings.runAsPassword, "Again#4");
}

TEST_F(ScheduleDefaultsTest, TemplatesFileRoundTrip) {
  ConsoleCapture console;
  EXPECT_EQ(Load().GetCount(), 0);
  EXPECT_TRUE(console.messages.empty());

  const OScheduleTemplate daily = Predefined(OScheduleTemplate::TT_DAILY);
  ASSERT_TRUE(daily.isDefined());
  ASSERT_EQ(daily.getTriggerCount(), 1);
  const std::vector<std::pair<std::string, int>> expected = {
      {"dname", 17},         {"cbTriggerSize", 9},   {"Reserved1", 9},       {"wBeginYear", 9},
      {"wBeginMonth", 9},    {"wBeginDay", 9},       {"wEndYear", 9},        {"wEndMonth", 9},
      {"wEndDay", 9},        {"wStartHour", 9},      {"wStartMinute", 9},    {"MinutesDuration", 10},
      {"MinutesInterval", 10}, {"rgFlags", 10},      {"TriggerType", 9},     {"Type", 3},
      {"Reserved2", 9},      {"wRandomMinutesInterval", 9}};
  EXPECT_EQ(Records(daily.getTriggerObject(0)), expected);
  EXPECT_EQ(daily.getDisplayName(), QString::fromStdU16String(daily.getTriggerObject(0).GetStringW("dname")));
  EXPECT_TRUE(daily.getTriggerObject(1).IsEmpty());

  OScheduleTemplate both = Predefined(OScheduleTemplate::TT_WEEKLY_MONDAY);
  both.addTriggerObject(Predefined(OScheduleTemplate::TT_WEEKLY_FRIDAY).getTriggerObject(0));
  OScheduleTemplateList list;
  list.AddTail(daily);
  list.AddTail(both);
  SAO_Schedule::SetDefinedScheduleTemplates(list);

  // A temporary task left behind is replaced, and gone again after the refresh.
  CScheduleTaskManager manager;
  ASSERT_EQ(manager.SetTargetName(QString()), S_OK);
  {
    DefaultsRef<ITask> stale;
    ASSERT_EQ(manager.CreateNewTask("Kestrava Temporary Task", &stale), S_OK);
    ASSERT_EQ(manager.SaveTask("Kestrava Temporary Task", "", "", stale.p), S_OK);
  }
  const OScheduleTemplateList loaded = Load();
  DefaultsRef<ITask> gone;
  EXPECT_EQ(manager.GetActiveTask("Kestrava Temporary Task", &gone), static_cast<HRESULT>(0x80070002u));
  ASSERT_EQ(loaded.GetCount(), 2);
  const OScheduleTemplate first(loaded.GetAt(1));
  const OScheduleTemplate second(loaded.GetAt(2));
  EXPECT_EQ(first.getDisplayName(), daily.getDisplayName());
  EXPECT_EQ(Records(first.getTriggerObject(0)), expected);
  ASSERT_EQ(second.getTriggerCount(), 2);
  EXPECT_TRUE(second.getDisplayName().contains(" , "));
  // Recurring triggers begin tomorrow after the refresh.
  const TASK_TRIGGER monday = OScheduleTemplate::ReadTriggerRecord(second.getTriggerObject(0));
  EXPECT_EQ(monday.wBeginDay, 8);
  EXPECT_EQ(monday.TriggerType, TASK_TIME_TRIGGER_WEEKLY);
  EXPECT_EQ(monday.Type.Weekly.rgfDaysOfTheWeek, TASK_MONDAY);
  EXPECT_EQ(OScheduleTemplate::ReadTriggerRecord(second.getTriggerObject(1)).Type.Weekly.rgfDaysOfTheWeek,
            TASK_FRIDAY);

  // Deleting goes by the exact display name.
  OScheduleTemplate other;
  other.setDisplayName(daily.getDisplayName().toUpper());
  SAO_Schedule::DelDefinedScheduleTemplate(other);
  EXPECT_EQ(Load().GetCount(), 2);
  SAO_Schedule::DelDefinedScheduleTemplate(daily);
  const OScheduleTemplateList left = Load();
  ASSERT_EQ(left.GetCount(), 1);
  EXPECT_EQ(OScheduleTemplate(left.GetAt(1)).getTriggerCount(), 2);
  EXPECT_TRUE(console.messages.empty());

  EXPECT_FALSE(OScheduleTemplate().isDefined());
}

TEST_F(ScheduleDefaultsTest, ATriggerTheSchedulerRefusesLeavesTheTemplateAsStored) {
  ConsoleCapture console;
  // The first trigger's record claims no size: the scheduler refuses it.
  const OScheduleTemplate monday = Predefined(OScheduleTemplate::TT_WEEKLY_MONDAY);
  TASK_TRIGGER refused = OScheduleTemplate::ReadTriggerRecord(monday.getTriggerObject(0));
  refused.cbTriggerSize = 0;
  OScheduleTemplate broken;
  broken.setDisplayName(QStringLiteral("Mondays, then Fridays"));
  broken.addTriggerObject(OScheduleTemplate::MakeTriggerRecord(QStringLiteral("Mondays"), refused));
  broken.addTriggerObject(Predefined(OScheduleTemplate::TT_WEEKLY_FRIDAY).getTriggerObject(0));
  const std::string stored = Bytes(broken);

  // Refused second, the trigger set before it goes too: the task is not left half the template.
  OScheduleTemplate refusedSecond;
  refusedSecond.addTriggerObject(Predefined(OScheduleTemplate::TT_WEEKLY_FRIDAY).getTriggerObject(0));
  refusedSecond.addTriggerObject(OScheduleTemplate::MakeTriggerRecord(QStringLiteral("Mondays"), refused));
  for (const OScheduleTemplate* given : {&broken, &refusedSecond}) {
    DefaultsRef<ITask> task;
    ASSERT_TRUE(SAO_Schedule::getNewScheduleDummyTask(&task).IsSuccess());
    EXPECT_EQ(given->TemplateToITask(task.p), retcode::FromHRESULT(E_INVALIDARG));
    WORD count = 9;
    task->GetTriggerCount(count);
    EXPECT_EQ(count, 0) << "no trigger is left on the task";
    task->AddRef();
    SAO_Schedule::releaseDummyTask(task.p);
  }

  // Neither the refresh of a load nor a save after it puts a made-up trigger in the template's place.
  OScheduleTemplate other = Predefined(OScheduleTemplate::TT_DAILY);
  OScheduleTemplateList list;
  list.AddTail(broken);
  list.AddTail(other);
  SAO_Schedule::SetDefinedScheduleTemplates(list);
  SAO_Schedule::DelDefinedScheduleTemplate(other);
  const OScheduleTemplateList left = Load();
  ASSERT_EQ(left.GetCount(), 1);
  EXPECT_EQ(Bytes(OScheduleTemplate(left.GetAt(1))), stored);
  EXPECT_TRUE(console.messages.empty());
}

TEST_F(ScheduleDefaultsTest, PredefinedTemplatesOverAWeek) {
  // 2013-01-06 is a Sunday; each day at 10:25 local time.
  const ULONGLONG sunday = kMonday - kDay + 25ULL * 600000000ULL;
  for (int weekday = 1; weekday <= 7; ++weekday) {
    clock_->setFileTime(sunday + (weekday - 1) * kDay);
    const WORD today = static_cast<WORD>(5 + weekday);
    struct Case {
      int type;
      WORD beginDay;
      WORD hour, minute, mask;
    };
    const Case cases[] = {
        {OScheduleTemplate::TT_DAILY, static_cast<WORD>(today + 1), 10, 25, 0},
        {OScheduleTemplate::TT_WEEKLY_MONDAY, static_cast<WORD>(today + std::abs(weekday - 2)), 11, 0, TASK_MONDAY},
        {OScheduleTemplate::TT_WEEKLY_FRIDAY, static_cast<WORD>(today + std::abs(weekday - 6)), 23, 0, TASK_FRIDAY},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "weekday " << weekday << " type " << c.type);
      DefaultsRef<ITask> task;
      ASSERT_TRUE(SAO_Schedule::getNewScheduleDummyTask(&task).IsSuccess());
      ASSERT_EQ(OScheduleTemplate::TemplateTypeToITask(c.type, task.p), S_OK);
      DefaultsRef<ITaskTrigger> trigger;
      ASSERT_EQ(task->GetTrigger(0, &trigger), S_OK);
      TASK_TRIGGER fields{};
      ASSERT_EQ(trigger->GetTrigger(fields), S_OK);
      EXPECT_EQ(fields.cbTriggerSize, 48);
      EXPECT_EQ(fields.wBeginYear, 2013);
      EXPECT_EQ(fields.wBeginMonth, 1);
      EXPECT_EQ(fields.wBeginDay, c.beginDay);
      EXPECT_EQ(fields.wStartHour, c.hour);
      EXPECT_EQ(fields.wStartMinute, c.minute);
      EXPECT_EQ(fields.wEndYear, 0);
      if (c.mask) {
        EXPECT_EQ(fields.Type.Weekly.WeeksInterval, 1);
        EXPECT_EQ(fields.Type.Weekly.rgfDaysOfTheWeek, c.mask);
      } else {
        EXPECT_EQ(fields.Type.Daily.DaysInterval, 1);
      }
      if (weekday == 7 && c.type == OScheduleTemplate::TT_WEEKLY_FRIDAY) {
        SYSTEMTIME next{};
        ASSERT_EQ(task->GetNextRunTime(next), S_OK);
        EXPECT_EQ(next.wDay, 18);
        EXPECT_EQ(next.wHour, 23);
      }
      task->AddRef();
      SAO_Schedule::releaseDummyTask(task.p);
    }
  }
  DefaultsRef<ITask> task;
  ASSERT_TRUE(SAO_Schedule::getNewScheduleDummyTask(&task).IsSuccess());
  EXPECT_EQ(OScheduleTemplate::TemplateTypeToITask(4, task.p), E_INVALIDARG);
  WORD count = 9;
  task->GetTriggerCount(count);
  EXPECT_EQ(count, 0);
}

}  // namespace
