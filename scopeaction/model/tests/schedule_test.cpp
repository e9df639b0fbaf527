#include <gtest/gtest.h>

#include <QRegularExpression>
#include <cstring>

#include "outside/kesbase/scheduletaskmanager.h"
#include "outside/kesbase/uxfiles.h"
#include "platform/tasks/tasks.h"
#include "scopeaction/model/schedule.h"
#include "scopeaction/model/tests/fixtures.h"
#include "scopeaction/model/tests/root_fixture.h"
#include "scopeaction/model/valuetext.h"

namespace {

using kes::testing::ConsoleCapture;
using kes::testing::NewDocument;
using kes::testing::Parse;
using kes::testing::Reread;
using kes::testing::W;

constexpr char16_t kComment[] = u"This task is a scope action scheduled by Kestrava.\r\nUse Kestrava to modify its settings";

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

class ScheduleTest : public kes::testing::DefinitionRootTest {
 protected:
  void SetUp() override {
    DefinitionRootTest::SetUp();
    ASSERT_EQ(manager_.SetTargetName(QString()), S_OK);
    WriteAll(program_ / "kesconsole", "#!/bin/sh\n");
    WriteAll(Drive() / "Actions" / "Daily.ksa", "<KesDOG/>");
  }

  // The stored task's parameters, empty when it is not stored.
  QString StoredParameters(const QString& name) {
    QString application, parameters;
    manager_.GetRunAction(name, application, parameters);
    return parameters;
  }

  DWORD StoredFlags(const QString& name) {
    Ref<ITask> task;
    DWORD flags = 0xFFFFFFFF;
    if (SUCCEEDED(manager_.GetActiveTask(name, &task))) task->GetFlags(flags);
    return flags;
  }

  static void AddDailyTrigger(ITask* task, WORD hour) {
    WORD index = 0;
    Ref<ITaskTrigger> trigger;
    ASSERT_EQ(task->CreateTrigger(index, &trigger), S_OK);
    TASK_TRIGGER fields = kes::tasks::makeTrigger(TASK_TIME_TRIGGER_DAILY);
    fields.wBeginYear = 2013;
    fields.wBeginMonth = 1;
    fields.wBeginDay = 8;
    fields.wStartHour = hour;
    fields.Type.Daily.DaysInterval = 1;
    ASSERT_EQ(trigger->SetTrigger(fields), S_OK);
  }

  const QString path_ = "C:\\Actions\\Daily.ksa";
  CScheduleTaskManager manager_;
};

TEST_F(ScheduleTest, NewTaskIsSetUpAndStoredOnUpdate) {
  SAO_Schedule schedule;
  ITask* task = schedule.getScheduleTask(u"Daily: check?", W(path_));
  ASSERT_NE(task, nullptr);
  const QString name = "Kestrava Scope Action - " + CScheduleTaskManager::NormalTaskName("Daily: check?");
  EXPECT_EQ(name, "Kestrava Scope Action - Daily_ check_");
  EXPECT_EQ(schedule.getTaskName(), name);
  EXPECT_EQ(schedule.IsDefined(), 0);
  EXPECT_EQ(schedule.getScheduleTask(u"ignored", u"ignored"), task);

  std::u16string text;
  ASSERT_EQ(task->GetApplicationName(text), S_OK);
  EXPECT_EQ(QString::fromStdU16String(text), Uxfiles::GetCurrentProcessDirectory(1) + "kesconsole");
  ASSERT_EQ(task->GetComment(text), S_OK);
  EXPECT_EQ(text, kComment);
  ASSERT_EQ(task->GetParameters(text), S_OK);
  EXPECT_EQ(QString::fromStdU16String(text), path_ + " -opt:scheduled");
  DWORD flags = 0;
  ASSERT_EQ(task->GetFlags(flags), S_OK);
  EXPECT_EQ(flags, TASK_FLAG_INTERACTIVE);

  EXPECT_EQ(StoredParameters(name), "");
  ASSERT_EQ(schedule.updateScheduleTask(), S_OK);
  EXPECT_EQ(schedule.IsDefined(), 1);
  EXPECT_EQ(StoredParameters(name), path_ + " -opt:scheduled");

  // A stored task is reopened by a later schedule, not made again.
  SAO_Schedule later;
  later.setTaskName(W(name));
  auto document = NewDocument();
  schedule.Save(document.get());
  later.Load(Reread(*document).get(), 0);
  ASSERT_EQ(later.IsDefined(), 1);
  ITask* reopened = later.getScheduleTask(u"Other name", u"C:\\Other.ksa");
  ASSERT_NE(reopened, nullptr);
  ASSERT_EQ(reopened->GetParameters(text), S_OK);
  EXPECT_EQ(QString::fromStdU16String(text), path_ + " -opt:scheduled");
}

TEST_F(ScheduleTest, LocalCredentialsEndTheParametersOnce) {
  SAO_Schedule schedule;
  schedule.SetRunAsLocalAct(u".\\admin");
  schedule.SetRunAsLocalActPwd(u"pw");
  EXPECT_EQ(schedule.getRunAsLocalAct(), "admin");
  ASSERT_NE(schedule.getScheduleTask(u"Daily", W(path_)), nullptr);
  ASSERT_EQ(schedule.updateScheduleTask(), S_OK);
  const QString expected = path_ + " -opt:scheduled -opt:useMacCreds:admin/[pw]";
  EXPECT_EQ(StoredParameters(schedule.getTaskName()), expected);
  ASSERT_EQ(schedule.updateScheduleTask(), S_OK);
  EXPECT_EQ(StoredParameters(schedule.getTaskName()), expected);

  schedule.SetRunAsLocalAct(u"");
  ASSERT_EQ(schedule.updateScheduleTask(), S_OK);
  EXPECT_EQ(StoredParameters(schedule.getTaskName()), path_ + " -opt:scheduled");
  schedule.SetRunAsLocalAct(u".");
  EXPECT_EQ(schedule.getRunAsLocalAct(), ".");
}

TEST_F(ScheduleTest, RenameMovesTheTriggersAndRemovesTheOldTask) {
  SAO_Schedule schedule;
  EXPECT_EQ(schedule.renameScheduleTask(u"Nightly", u"C:\\Actions\\Nightly.ksa"), S_OK);
  ITask* task = schedule.getScheduleTask(u"Daily", W(path_));
  ASSERT_NE(task, nullptr);
  AddDailyTrigger(task, 6);
  AddDailyTrigger(task, 18);
  ASSERT_EQ(schedule.updateScheduleTask(), S_OK);
  const QString old = schedule.getTaskName();

  ASSERT_EQ(schedule.renameScheduleTask(u"Nightly", u"C:\\Actions\\Nightly.ksa"), S_OK);
  EXPECT_EQ(schedule.getTaskName(), "Kestrava Scope Action - Nightly");
  EXPECT_EQ(schedule.IsDefined(), 1);
  Ref<ITask> gone;
  EXPECT_EQ(manager_.GetActiveTask(old, &gone), static_cast<HRESULT>(0x80070002u));
  Ref<ITask> renamed;
  ASSERT_EQ(manager_.GetActiveTask("Kestrava Scope Action - Nightly", &renamed), S_OK);
  WORD count = 0;
  ASSERT_EQ(renamed->GetTriggerCount(count), S_OK);
  ASSERT_EQ(count, 2);
  Ref<ITaskTrigger> second;
  ASSERT_EQ(renamed->GetTrigger(1, &second), S_OK);
  TASK_TRIGGER fields{};
  ASSERT_EQ(second->GetTrigger(fields), S_OK);
  EXPECT_EQ(fields.wStartHour, 18);
  EXPECT_EQ(StoredParameters("Kestrava Scope Action - Nightly"), "C:\\Actions\\Nightly.ksa -opt:scheduled");
}

TEST_F(ScheduleTest, EnableToggleInfoAndDelete) {
  SAO_Schedule schedule;
  QString text = "stale";
  KESTIMESTAMP last, next;
  int enabled = 1;
  EXPECT_EQ(schedule.getScheduleInfo(&text, &last, &next, &enabled), S_OK);
  EXPECT_TRUE(text.isEmpty());
  EXPECT_EQ(enabled, 0);

  ITask* task = schedule.getScheduleTask(u"Daily", W(path_));
  ASSERT_NE(task, nullptr);
  AddDailyTrigger(task, 6);
  ASSERT_EQ(schedule.updateScheduleTask(), S_OK);
  const QString name = schedule.getTaskName();
  ASSERT_EQ(schedule.getScheduleInfo(&text, &last, &next, &enabled), S_OK);
  EXPECT_EQ(enabled, 1);
  EXPECT_FALSE(text.isEmpty());
  EXPECT_NE(text, "<missing schedule>");
  EXPECT_TRUE(next.IsValid());
  EXPECT_FALSE(last.IsValid());

  schedule.EnableToggle();
  EXPECT_EQ(StoredFlags(name), TASK_FLAG_INTERACTIVE | TASK_FLAG_DISABLED);
  ASSERT_EQ(schedule.getScheduleInfo(&text, &last, &next, &enabled), S_OK);
  EXPECT_EQ(enabled, 0);
  schedule.EnableToggle();
  EXPECT_EQ(StoredFlags(name), TASK_FLAG_INTERACTIVE);

  // Removed by hand: the delete resets the schedule without a word.
  ASSERT_EQ(manager_.DeleteTask(name), S_OK);
  ConsoleCapture console;
  schedule.SetConvertType(SCVT_EXCEL);
  schedule.deleteScheduleTask();
  EXPECT_TRUE(console.messages.empty());
  EXPECT_EQ(schedule.IsDefined(), 0);
  EXPECT_TRUE(schedule.getTaskName().isEmpty());
  EXPECT_EQ(schedule.GetConvertType(), SCVT_NONE);
}

TEST_F(ScheduleTest, CancelDeletesOnlyANewTask) {
  SAO_Schedule schedule;
  ASSERT_NE(schedule.getScheduleTask(u"Daily", W(path_)), nullptr);
  const QString name = schedule.getTaskName();
  schedule.cancelUpdateTask();
  EXPECT_EQ(StoredParameters(name), "");
  EXPECT_EQ(schedule.IsDefined(), 0);

  ASSERT_NE(schedule.getScheduleTask(u"Daily", W(path_)), nullptr);
  ASSERT_EQ(schedule.updateScheduleTask(), S_OK);
  schedule.cancelUpdateTask();
  EXPECT_EQ(schedule.IsDefined(), 1);
  EXPECT_EQ(StoredParameters(name), path_ + " -opt:scheduled");
}

TEST_F(ScheduleTest, EveryCopyHoldsItsOwnTaskReference) {
  auto first = std::make_unique<SAO_Schedule>();
  ITask* task = first->getScheduleTask(u"Daily", W(path_));
  ASSERT_NE(task, nullptr);
  SAO_Schedule copy(*first);
  SAO_Schedule assigned;
  assigned = *first;
  first.reset();
  EXPECT_EQ(copy.getScheduleTask(nullptr, nullptr), task);
  EXPECT_EQ(assigned.getScheduleTask(nullptr, nullptr), task);
  ASSERT_EQ(copy.updateScheduleTask(), S_OK);
  copy.Reset();
  std::u16string text;
  EXPECT_EQ(task->GetParameters(text), S_OK);

  SAO_Schedule plain;
  plain.Copy(&assigned);
  EXPECT_EQ(plain.getTaskName(), assigned.getTaskName());
  EXPECT_EQ(plain.IsDefined(), 0);
}

TEST_F(ScheduleTest, CleanInvalidSchedules) {
  struct Case {
    const char* name;
    const char* application;  // "" for kesconsole in the program folder
    const char* parameters;  // "%P" stands for the program folder
    bool kept;
  };
  WriteAll(program_ / "Definitions" / "Mixed Case.ksa", "<KesDOG/>");
  const Case cases[] = {
      {"Kestrava Scope Action - Program folder", "", "%PDefinitions\\Mixed Case.ksa -OPT:Scheduled", true},
      {"Kestrava Scope Action - Upper case", "", "%PDEFINITIONS\\MIXED CASE.KSA -opt:scheduled", false},
      {"Kestrava Scope Action - Windows path", "", "c:\\ACTIONS\\Daily.ksa -OPT:Scheduled", true},
      {"Kestrava Scope Action - Exact", "", "C:\\Actions\\Daily.ksa -opt:scheduled", true},
      {"Kestrava Scope Action - Mixed", "", "C:\\Actions\\Daily.ksa -OPT:SCHEDULED -opt:useMacCreds:a/[b]", true},
      {"Kestrava Scope Action - No option", "", "C:\\Actions\\Daily.ksa", false},
      {"Kestrava Scope Action - No definition", "", "C:\\Actions\\Gone.ksa -opt:scheduled", false},
      {"Kestrava Scope Action - No program", "C:\\Program Files\\gone", "C:\\Actions\\Daily.ksa -opt:scheduled", false},
      {"Backup", "C:\\Program Files\\gone", "", true},
  };
  for (const Case& c : cases) {
    Ref<ITask> task;
    ASSERT_EQ(manager_.CreateNewTask(c.name, &task), S_OK);
    const QString application = *c.application ? QString(c.application) : Uxfiles::GetCurrentProcessDirectory(1) + "kesconsole";
    task->SetApplicationName(application.toStdU16String());
    task->SetParameters(QString(c.parameters).replace("%P", Uxfiles::GetCurrentProcessDirectory(1)).toStdU16String());
    ASSERT_EQ(manager_.SaveTask(c.name, "", "", task.p), S_OK);
  }
  SAO_Schedule::CleanInvalidSchedules();
  for (const Case& c : cases) {
    Ref<ITask> task;
    EXPECT_EQ(SUCCEEDED(manager_.GetActiveTask(c.name, &task)), c.kept) << c.name;
  }
}

TEST_F(ScheduleTest, ParseRunString) {
  struct Case {
    const char* parameters;
    int found;
    const char* path;
  };
  const Case cases[] = {
      {"  C:\\Actions\\Daily.ksa -opt:scheduled  ", 1, "C:\\Actions\\Daily.ksa"},
      {"C:\\Actions\\Mixed Case.ksa -OPT:Scheduled -opt:useMacCreds:a/[b]", 1, "C:\\Actions\\Mixed Case.ksa"},
      {"-opt:scheduled", 1, ""},
      {"C:\\Actions\\Daily.ksa", 0, ""},
      {"   ", 0, ""},
  };
  for (const Case& c : cases) {
    QString path = "stale";
    EXPECT_EQ(SAO_Schedule::ParseRunString(c.parameters, &path), c.found) << c.parameters;
    EXPECT_EQ(path, c.path) << c.parameters;
  }
}

TEST_F(ScheduleTest, SectionKeepsPasswordsEncipheredAndSmtpOnlyWhenDefined) {
  SAO_Schedule schedule;
  schedule.setTaskName(u"Kestrava Scope Action - Daily");
  schedule.SetConvertType(SCVT_TEXT);
  schedule.SetExecutionMode(KSAS_RERUN_MERGE);
  schedule.setProcessPriority(0x4000);
  schedule.SetRunAsAct(u"EXAMPLE\\svc");
  schedule.SetRunAsActPwd(u"Run-As#1");
  schedule.SetRunAsLocalAct(u"admin");
  schedule.SetRunAsLocalActPwd(u"Local#2");
  schedule.setSenderEmail(u"ops@example.local");
  schedule.setNofifyEmail(u"admins@example.local");
  schedule.setNotifyContent(1, 0);
  schedule.SetPostExecCmd(u"cleanup.cmd");
  EXPECT_EQ(schedule.getScheduleSettings().defined, 1);

  auto plain = NewDocument();
  schedule.Save(plain.get());
  const QString plainXml = plain->GetXMLstring(0, 1);
  EXPECT_TRUE(plainXml.contains("smtpDefined"));
  for (const char* smtp : {"smtpPort", "smtpServer", "smtpNeedAuth", "smtpUID", "smtpPWD"})
    EXPECT_FALSE(plainXml.contains(smtp)) << smtp;
  EXPECT_FALSE(plainXml.contains("Run-As#1"));
  EXPECT_FALSE(plainXml.contains("Local#2"));
  auto reread = Reread(*plain);
  QString stored;
  LONG section = kes::testing::Child(*reread, u"Schedule");
  ASSERT_TRUE(reread->GetProperty(section, u"csRunAsAcctPwd", &stored));
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{2}( [0-9A-F]{2})+$").match(stored).hasMatch()) << stored.toStdString();
  kes::scopeaction::DecipherText(stored, false);
  EXPECT_EQ(stored, "Run-As#1");

  SAO_Schedule loaded;
  loaded.Load(reread.get(), 0);
  EXPECT_EQ(loaded.getScheduleSettings(), schedule.getScheduleSettings());
  EXPECT_EQ(loaded.getSMTPSettings(), SMM_SMTP_INFO());
  EXPECT_EQ(loaded.getSMTPSettings().port, 25);
  EXPECT_EQ(loaded.GetConvertType(), SCVT_TEXT);
  EXPECT_EQ(loaded.GetExecutionMode(), KSAS_RERUN_MERGE);
  EXPECT_EQ(loaded.getProcessPriority(), 0x4000u);
  EXPECT_EQ(loaded.getTaskName(), "Kestrava Scope Action - Daily");

  SMM_SMTP_INFO smtp{1, "mail.example.local", 587, 1, "mailer", "Smtp#3"};
  schedule.setSMTPSettings(smtp);
  auto withSmtp = NewDocument();
  schedule.Save(withSmtp.get());
  EXPECT_FALSE(withSmtp->GetXMLstring(0, 1).contains("Smtp#3"));
  loaded.Load(Reread(*withSmtp).get(), 0);
  EXPECT_EQ(loaded.getSMTPSettings(), smtp);

  // "Pa55word!" as the previous generation enciphered it: narrow text under RC4 with the pass-phrase key.
  auto old = Parse("<KesDOG Name=\"Old\"><Schedule><csRunAsAcctPwd>1C 22 92 30 04 7F 1B AF CF</csRunAsAcctPwd>"
                   "<csRunAsLocalAcctPwd>not cipher text</csRunAsLocalAcctPwd></Schedule></KesDOG>");
  SAO_Schedule fromOld;
  fromOld.Load(old.get(), 1);
  EXPECT_EQ(fromOld.getRunAsActPwd(), "Pa55word!");
  EXPECT_EQ(fromOld.getRunAsLocalActPwd(), "not cipher text");

  // Without a section nothing changes.
  loaded.Load(NewDocument().get(), 0);
  EXPECT_EQ(loaded.getSMTPSettings(), smtp);
}

// A stored password whose cipher text does not decipher reads as no password, is written back as stored,
// and keeps the task from being stored until a password is entered again or its account is cleared.
TEST_F(ScheduleTest, AnUndecipheredPasswordIsKeptUnreadAndStoresNoTask) {
  const QString damaged = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";
  // The schedule's section, reread with the password's text replaced by the damaged one.
  const auto withDamaged = [&](const SAO_Schedule& schedule, const char16_t* property) {
    auto document = NewDocument();
    schedule.Save(document.get());
    auto reread = Reread(*document);
    const LONG section = kes::testing::Child(*reread, u"Schedule");
    reread->SetProperty(section, property, W(damaged));
    QString text;
    EXPECT_TRUE(reread->GetProperty(section, property, &text) && text == damaged);
    return reread;
  };
  const auto savedText = [](const SAO_Schedule& schedule, const char16_t* property) {
    auto document = NewDocument();
    schedule.Save(document.get());
    auto reread = Reread(*document);
    QString text;
    EXPECT_TRUE(reread->GetProperty(kes::testing::Child(*reread, u"Schedule"), property, &text));
    return text;
  };
  const struct {
    const char16_t* property;
    QString (*password)(const SAO_Schedule&);
    bool storesNoTask;
    void (*clearAccount)(SAO_Schedule&);
  } cases[] = {
      {u"csRunAsAcctPwd", [](const SAO_Schedule& s) { return s.getRunAsActPwd(); }, true,
       [](SAO_Schedule& s) { s.SetRunAsAct(u""); }},
      {u"csRunAsLocalAcctPwd", [](const SAO_Schedule& s) { return s.getRunAsLocalActPwd(); }, true,
       [](SAO_Schedule& s) { s.SetRunAsLocalAct(u""); }},
      {u"smtpPWD", [](const SAO_Schedule& s) { return s.getSMTPSettings().password; }, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QString::fromStdU16String(c.property).toStdString());
    SAO_Schedule stored;
    stored.SetRunAsAct(u"NT AUTHORITY\\SYSTEM");
    stored.SetRunAsActPwd(u"Run-As#1");
    stored.SetRunAsLocalAct(u"admin");
    stored.SetRunAsLocalActPwd(u"Local#2");
    stored.setSMTPSettings({1, "mail.example.local", 587, 1, "mailer", "Smtp#3"});
    SAO_Schedule loaded;
    loaded.Load(withDamaged(stored, c.property).get(), 0);
    EXPECT_TRUE(c.password(loaded).isEmpty());

    // Handed back unchanged, the settings keep the stored text, which is saved as it was read.
    loaded.setScheduleSettings(loaded.getScheduleSettings());
    loaded.setSMTPSettings(loaded.getSMTPSettings());
    EXPECT_EQ(savedText(loaded, c.property), damaged);
    EXPECT_EQ(savedText(SAO_Schedule(loaded), c.property), damaged);

    ASSERT_NE(loaded.getScheduleTask(u"Daily", W(path_)), nullptr);
    ConsoleCapture console;
    EXPECT_EQ(loaded.updateScheduleTask(), c.storesNoTask ? HRESULT_FROM_WIN32(ERROR_INVALID_DATA) : S_OK);
    EXPECT_EQ(StoredParameters(loaded.getTaskName()).isEmpty(), c.storesNoTask);
    EXPECT_EQ(console.messages.empty(), !c.storesNoTask);
    if (c.clearAccount) {
      c.clearAccount(loaded);
      EXPECT_EQ(loaded.updateScheduleTask(), S_OK);
      EXPECT_FALSE(StoredParameters(loaded.getTaskName()).isEmpty());
      EXPECT_EQ(savedText(loaded, c.property), damaged);
    }
    loaded.deleteScheduleTask();
  }

  // A password entered again replaces the unread one, in the task and in the section.
  SAO_Schedule loaded;
  loaded.Load(withDamaged(SAO_Schedule(), u"csRunAsLocalAcctPwd").get(), 0);
  loaded.SetRunAsLocalAct(u"admin");
  loaded.SetRunAsLocalActPwd(u"Again#4");
  ASSERT_NE(loaded.getScheduleTask(u"Daily", W(path_)), nullptr);
  ASSERT_EQ(loaded.updateScheduleTask(), S_OK);
  EXPECT_EQ(StoredParameters(loaded.getTaskName()), path_ + " -opt:scheduled -opt:useMacCreds:admin/[Again#4]");
  QString password = savedText(loaded, u"csRunAsLocalAcctPwd");
  EXPECT_TRUE(kes::scopeaction::DecipherText(password, false));
  EXPECT_EQ(password, "Again#4");
  loaded.deleteScheduleTask();
}

}  // namespace
