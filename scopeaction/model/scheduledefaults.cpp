// The schedule's stored defaults (the "kessaiWiz" profile key) and its templates file, and the
// conversions between schedule templates and task triggers.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/console.h"
#include "core/profile.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kescentral/catalogue.h"
#include "platform/machine/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/time.h"
#include "scopeaction/model/centralclient.h"
#include "scopeaction/model/numbertext.h"
#include "scopeaction/model/schedule.h"
#include "scopeaction/model/valuetext.h"

using kes::scopeaction::DecipherText;
using kes::scopeaction::EncipherText;
using kes::scopeaction::Q;
using kes::scopeaction::W;

namespace {

constexpr char16_t kProfileSection[] = u"kessaiWiz";
constexpr char16_t kTemplatesFolder[] = u"Scope Actions Templates";
constexpr char16_t kTemplatesFile[] = u"sao_userSchedules.dat";
constexpr char16_t kTemporaryTask[] = u"Kestrava Temporary Task";
constexpr HRESULT kDefaultsTaskExists = static_cast<HRESULT>(0x80070050u);
constexpr HRESULT kDefaultsNoSuchTask = static_cast<HRESULT>(0x80070002u);
constexpr WORD kUnknown = 0xFFFF;

// --- the profile -------------------------------------------------------------------------------

// The section's key, opened for reading or writing; null when it cannot be opened (a missing key reads
// as all defaults).
kes::registry::Key ProfileKey(bool read) { return OpenProfileKey(kProfileSection, false, read); }

int ReadInt(const kes::registry::Key& key, const char* name, int fallback) {
  DWORD value = 0;
  if (!key || Uxwin32::KesRegQueryValue(key, QString::fromLatin1(name), value) != ERROR_SUCCESS) return fallback;
  return static_cast<int>(value);
}

QString ReadText(const kes::registry::Key& key, const char* name, const QString& fallback = {}) {
  QString text;
  if (!key || Uxwin32::KesRegQueryValue(key, QString::fromLatin1(name), text, 0) != ERROR_SUCCESS) return fallback;
  return text;
}

// Empty for a cipher text that does not decipher: its hex text would pass for the password.
QString ReadPassword(const kes::registry::Key& key, const char* name) {
  QString text = ReadText(key, name);
  if (DecipherText(text, false)) return text;
  SendConsoleMessage(MB_ICONWARNING, u"The stored default password \"%s\" cannot be deciphered; it is not used.",
                     W(QString::fromLatin1(name)));
  return QString();
}

void WriteInt(const kes::registry::Key& key, const char* name, int value) {
  if (key) Uxwin32::KesRegSetValue(key, QString::fromLatin1(name), static_cast<DWORD>(value));
}

void WriteText(const kes::registry::Key& key, const char* name, const QString& text) {
  if (key) Uxwin32::KesRegSetValue(key, QString::fromLatin1(name), text, REG_SZ);
}

// A password that cannot be enciphered is stored empty, never in clear. An empty one leaves a stored text
// that does not decipher as it is: it reads as empty all the same, and is not lost.
void WritePassword(const kes::registry::Key& key, const char* name, QString text) {
  if (text.isEmpty()) {
    QString stored = ReadText(ProfileKey(true), name);
    if (!DecipherText(stored, false)) return;
  }
  if (!text.isEmpty() && !EncipherText(text)) text.clear();
  WriteText(key, name, text);
}

// --- dates on the machines' clock --------------------------------------------------------------

struct LocalDay {
  bool known = false;
  std::int64_t days = 0;  // since 1970-01-01
  int weekday = 0;        // 1 Sunday to 7 Saturday
  WORD hour = kUnknown;
  WORD minute = kUnknown;
};

LocalDay Today() {
  LocalDay today;
  const std::int64_t seconds =
      static_cast<std::int64_t>(kes::machine::fileTimeNow() - kes::win32::kFileTimeUnixEpoch) / 10000000;
  const std::time_t now = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&now, &local)) return today;
  today.known = true;
  today.days = kes::win32::daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                         static_cast<unsigned>(local.tm_mday));
  today.weekday = local.tm_wday + 1;
  today.hour = static_cast<WORD>(local.tm_hour);
  today.minute = static_cast<WORD>(local.tm_min);
  return today;
}

// The begin date `offset` days after today; 0xFFFF in each field when today is unknown.
void SetBeginDate(TASK_TRIGGER& trigger, const LocalDay& today, std::int64_t offset) {
  if (!today.known) {
    trigger.wBeginYear = trigger.wBeginMonth = trigger.wBeginDay = kUnknown;
    return;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  kes::win32::civilFromDays(today.days + offset, year, month, day);
  trigger.wBeginYear = static_cast<WORD>(year);
  trigger.wBeginMonth = static_cast<WORD>(month);
  trigger.wBeginDay = static_cast<WORD>(day);
}

// --- trigger records ---------------------------------------------------------------------------

struct WordField {
  const char* name;
  WORD TASK_TRIGGER::*field;
};

constexpr WordField kLeadingWords[] = {
    {"cbTriggerSize", &TASK_TRIGGER::cbTriggerSize}, {"Reserved1", &TASK_TRIGGER::Reserved1},
    {"wBeginYear", &TASK_TRIGGER::wBeginYear},       {"wBeginMonth", &TASK_TRIGGER::wBeginMonth},
    {"wBeginDay", &TASK_TRIGGER::wBeginDay},         {"wEndYear", &TASK_TRIGGER::wEndYear},
    {"wEndMonth", &TASK_TRIGGER::wEndMonth},         {"wEndDay", &TASK_TRIGGER::wEndDay},
    {"wStartHour", &TASK_TRIGGER::wStartHour},       {"wStartMinute", &TASK_TRIGGER::wStartMinute},
};

struct DwordField {
  const char* name;
  DWORD TASK_TRIGGER::*field;
};

constexpr DwordField kDwords[] = {
    {"MinutesDuration", &TASK_TRIGGER::MinutesDuration},
    {"MinutesInterval", &TASK_TRIGGER::MinutesInterval},
    {"rgFlags", &TASK_TRIGGER::rgFlags},
};

constexpr WordField kTrailingWords[] = {
    {"Reserved2", &TASK_TRIGGER::Reserved2},
    {"wRandomMinutesInterval", &TASK_TRIGGER::wRandomMinutesInterval},
};

// A value read through a 4-byte buffer: shorter values fill its first bytes, longer ones are not read.
DWORD Read4(const CoreObjects::ODataObject& record, const char* name) {
  DWORD value = 0;
  std::uint64_t size = sizeof value;
  if (!record.GetProperty(name, &value, size)) return 0;
  return value;
}

// One reference, released when the holder goes.
struct HeldTrigger {
  ~HeldTrigger() {
    if (p) p->Release();
  }
  ITaskTrigger* p = nullptr;
};

}  // namespace

// --- defaults --------------------------------------------------------------------------------

int SAO_Schedule::LoadDefaultSMTPSettings(SMM_SMTP_INFO* info) {
  if (!info) return 0;
  *info = SMM_SMTP_INFO();
  const kes::registry::Key key = ProfileKey(true);
  info->defined = ReadInt(key, "smtpSetDef", 0);
  if (info->defined) {
    info->server = ReadText(key, "smtpSetSrv");
    info->port = ReadInt(key, "smtpSetPort", 25);
    info->needAuth = ReadInt(key, "smtpSetRAuth", 0);
    info->userId = ReadText(key, "smtpSetUID");
    info->password = ReadPassword(key, "smtpSetUPWD");
  }
  return info->defined;
}

void SAO_Schedule::SaveDefaultSMTPSettings(const SMM_SMTP_INFO& info) {
  const kes::registry::Key key = ProfileKey(false);
  WriteInt(key, "smtpSetDef", info.defined);
  if (!info.defined) return;
  WriteText(key, "smtpSetSrv", info.server);
  WriteInt(key, "smtpSetPort", info.port);
  WriteInt(key, "smtpSetRAuth", info.needAuth);
  WriteText(key, "smtpSetUID", info.userId);
  WritePassword(key, "smtpSetUPWD", info.password);
}

int SAO_Schedule::LoadDefaultScheduleSettings(SCHEDULE_SETTINGS* settings) {
  if (!settings) return 0;
  *settings = SCHEDULE_SETTINGS();
  const kes::registry::Key key = ProfileKey(true);
  settings->defined = ReadInt(key, "schedSetDef", 0);
  settings->runAsAccount = ReadText(key, "saos_RunAsID");
  settings->runAsPassword = ReadPassword(key, "saos_RunAsPwd");
  settings->runAsLocalAccount = ReadText(key, "saos_RunAsLocalAcc");
  settings->runAsLocalPassword = ReadPassword(key, "saos_RunAsLocalAccPwd");
  settings->postExecCmd = ReadText(key, "saos_RunProgString");
  settings->senderEmail = ReadText(key, "saos_lEmailFrom", Q(kDefaultMailSender));
  settings->notifyEmail = ReadText(key, "saos_lEmail");
  settings->includeReport = ReadInt(key, "saos_mailReport", 0);
  settings->includeExecLog = ReadInt(key, "saos_mailExecReport", 1);
  return settings->defined;
}

void SAO_Schedule::SaveDefaultScheduleSettings(SCHEDULE_SETTINGS* settings) {
  if (!settings) return;
  settings->defined = settings->runAsAccount.isEmpty() ? 0 : 1;
  const kes::registry::Key key = ProfileKey(false);
  WriteInt(key, "schedSetDef", settings->defined);
  WriteText(key, "saos_RunAsID", settings->runAsAccount);
  WriteText(key, "saos_RunAsLocalAcc", settings->runAsLocalAccount);
  WriteText(key, "saos_RunProgString", settings->postExecCmd);
  WriteText(key, "saos_lEmailFrom", settings->senderEmail);
  WriteText(key, "saos_lEmail", settings->notifyEmail);
  WriteInt(key, "saos_mailReport", settings->includeReport);
  WriteInt(key, "saos_mailExecReport", settings->includeExecLog);
  WritePassword(key, "saos_RunAsPwd", settings->runAsPassword);
  WritePassword(key, "saos_RunAsLocalAccPwd", settings->runAsLocalPassword);
}

void SAO_Schedule::GetDefaultScheduleSettings(SAO_Schedule* schedule) {
  if (!schedule) return;
  schedule->Reset();
  SMM_SMTP_INFO smtp;
  if (LoadDefaultSMTPSettings(&smtp)) schedule->setSMTPSettings(smtp);
  SCHEDULE_SETTINGS settings;
  if (LoadDefaultScheduleSettings(&settings)) schedule->setScheduleSettings(settings);
}

// --- templates file --------------------------------------------------------------------------

QString SAO_Schedule::GetScheduleTemplatesPath() {
  return SAO_GetCentralClient()->KesAppData_GetOutputDir(Q(kTemplatesFolder), nullptr) + u'\\' + Q(kTemplatesFile);
}

void SAO_Schedule::GetDefinedScheduleTemplates(OScheduleTemplateList list) {
  list.RemoveAll();
  const QString path = GetScheduleTemplatesPath();
  const retcode rc = list.LoadFromFile(path.toStdU16String());
  if (rc.IsSuccess()) {
    ITask* task = nullptr;
    getNewScheduleDummyTask(&task);
    if (task) {
      for (int position = 1; position <= list.GetCount(); ++position) {
        WORD count = 0;
        task->GetTriggerCount(count);
        while (count > 0 && SUCCEEDED(task->DeleteTrigger(--count))) {
        }
        OScheduleTemplate refreshed(list.GetAt(position).Clone());
        refreshed.updateTriggerStartT(task);
        list.SetAt(position, refreshed);
      }
      releaseDummyTask(task);
    }
    return;
  }
  const bool missing = rc.GetKind() == RCK_WIN32 && (rc.GetCode() == ERROR_FILE_NOT_FOUND || rc.GetCode() == ERROR_PATH_NOT_FOUND);
  if (!missing) {
    RetcodeMessage message(rc);
    SendConsoleMessage(MB_ICONWARNING, u"Failed to read the Scope Action Schedule Templates from file: %s.\n%s",
                       W(path), message.GetText());
  }
}

void SAO_Schedule::SetDefinedScheduleTemplates(const OScheduleTemplateList& list) {
  const QString path = GetScheduleTemplatesPath();
  const retcode rc = list.SaveToFile(path.toStdU16String());
  if (!rc.IsSuccess()) {
    RetcodeMessage message(rc);
    SendConsoleMessage(MB_ICONWARNING, u"Failed to save the Scope Action Schedule Templates to file: %s.\n%s", W(path),
                       message.GetText());
  }
}

void SAO_Schedule::DelDefinedScheduleTemplate(const OScheduleTemplate& scheduleTemplate) {
  OScheduleTemplateList list;
  GetDefinedScheduleTemplates(list);
  const QString name = scheduleTemplate.getDisplayName();
  for (int position = 1; position <= list.GetCount(); ++position) {
    if (OScheduleTemplate(list.GetAt(position)).getDisplayName() != name) continue;
    list.RemoveAt(position);
    SetDefinedScheduleTemplates(list);
    return;
  }
}

retcode SAO_Schedule::getNewScheduleDummyTask(ITask** task) {
  if (!task) return retcode::FromHRESULT(E_INVALIDARG);
  *task = nullptr;
  CScheduleTaskManager manager;
  HRESULT hr = manager.SetTargetName(QString());
  if (SUCCEEDED(hr)) hr = manager.CreateNewTask(Q(kTemporaryTask), task);
  if (hr == kDefaultsTaskExists) {
    hr = manager.DeleteTask(Q(kTemporaryTask));
    hr = SUCCEEDED(hr) ? manager.CreateNewTask(Q(kTemporaryTask), task) : kDefaultsTaskExists;
  }
  return retcode::FromHRESULT(hr);
}

void SAO_Schedule::releaseDummyTask(ITask* task) {
  if (!task) return;
  CScheduleTaskManager manager;
  HRESULT hr = manager.SetTargetName(QString());
  if (SUCCEEDED(hr)) hr = manager.DeleteTask(Q(kTemporaryTask));
  if (FAILED(hr) && hr != kDefaultsNoSuchTask)
    SendConsoleMessage(MB_ICONWARNING, u"Failed to remove the temporary schedule from the local system.\n%s",
                       W(Uxwin32::GetErrorString(hr)));
  task->Release();
}

// --- OScheduleTemplate -----------------------------------------------------------------------

QString OScheduleTemplate::getDisplayName() const { return Q(GetStringW("dname")); }

void OScheduleTemplate::setDisplayName(const QString& name) { SetStringW("dname", name.toStdU16String()); }

CoreObjects::ODataObject OScheduleTemplate::getTriggerObject(int index) const {
  if (index < 0 || index >= getTriggerCount()) return CoreObjects::ODataObject();
  return GetObject("trigger", index);
}

CoreObjects::ODataObject OScheduleTemplate::MakeTriggerRecord(const QString& text, const TASK_TRIGGER& trigger) {
  CoreObjects::ODataObject record;
  record.AddStringW("dname", text.toStdU16String());
  for (const WordField& word : kLeadingWords) record.AddLong(word.name, trigger.*word.field);
  for (const DwordField& dword : kDwords) record.AddULong(dword.name, trigger.*dword.field);
  record.AddLong("TriggerType", trigger.TriggerType);
  record.AddProperty("Type", &trigger.Type, sizeof trigger.Type, CoreObjects::DT_BYTES);
  for (const WordField& word : kTrailingWords) record.AddLong(word.name, trigger.*word.field);
  return record;
}

TASK_TRIGGER OScheduleTemplate::ReadTriggerRecord(const CoreObjects::ODataObject& record) {
  TASK_TRIGGER trigger{};
  for (const WordField& word : kLeadingWords) trigger.*word.field = static_cast<WORD>(Read4(record, word.name));
  for (const DwordField& dword : kDwords) trigger.*dword.field = Read4(record, dword.name);
  trigger.TriggerType = static_cast<TASK_TRIGGER_TYPE>(Read4(record, "TriggerType"));
  std::uint64_t size = sizeof trigger.Type;
  if (!record.GetProperty("Type", &trigger.Type, size)) std::memset(&trigger.Type, 0, sizeof trigger.Type);
  for (const WordField& word : kTrailingWords) trigger.*word.field = static_cast<WORD>(Read4(record, word.name));
  return trigger;
}

HRESULT OScheduleTemplate::TemplateTypeToITask(int type, ITask* task) {
  if (!task) return E_INVALIDARG;
  TASK_TRIGGER trigger{};
  trigger.cbTriggerSize = sizeof(TASK_TRIGGER);
  const LocalDay today = Today();
  switch (type) {
    case TT_DAILY:
      trigger.TriggerType = TASK_TIME_TRIGGER_DAILY;
      trigger.Type.Daily.DaysInterval = 1;
      SetBeginDate(trigger, today, 1);
      trigger.wStartHour = today.hour;
      trigger.wStartMinute = today.minute;
      break;
    case TT_WEEKLY_MONDAY:
      trigger.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
      trigger.Type.Weekly.WeeksInterval = 1;
      trigger.Type.Weekly.rgfDaysOfTheWeek = TASK_MONDAY;
      // The distance to the weekday, not the days until it: the scheduler starts on the first match from
      // the begin date.
      SetBeginDate(trigger, today, today.known ? std::abs(today.weekday - 2) : 3);
      trigger.wStartHour = 11;
      break;
    case TT_WEEKLY_FRIDAY:
      trigger.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
      trigger.Type.Weekly.WeeksInterval = 1;
      trigger.Type.Weekly.rgfDaysOfTheWeek = TASK_FRIDAY;
      SetBeginDate(trigger, today, today.known ? std::abs(today.weekday - 6) : 7);
      trigger.wStartHour = 23;
      break;
    default: return E_INVALIDARG;
  }
  WORD index = 0;
  HeldTrigger added;
  HRESULT hr = task->CreateTrigger(index, &added.p);
  if (SUCCEEDED(hr)) hr = added.p->SetTrigger(trigger);
  return hr;
}

retcode OScheduleTemplate::TemplateToITask(ITask* task) const {
  if (!task) return retcode::FromHRESULT(E_INVALIDARG);
  HRESULT hr = S_OK;
  const LocalDay today = Today();
  std::vector<WORD> made;
  for (int index = 0; index < getTriggerCount(); ++index) {
    TASK_TRIGGER trigger = ReadTriggerRecord(getTriggerObject(index));
    if (trigger.TriggerType >= TASK_TIME_TRIGGER_DAILY && trigger.TriggerType <= TASK_TIME_TRIGGER_MONTHLYDOW) {
      SetBeginDate(trigger, today, 1);
      trigger.wEndYear = trigger.wEndMonth = trigger.wEndDay = 0;
      trigger.rgFlags = 0;
      trigger.Reserved1 = trigger.Reserved2 = 0;
    }
    WORD added = 0;
    HeldTrigger created;
    hr = task->CreateTrigger(added, &created.p);
    if (FAILED(hr)) break;
    made.push_back(added);
    hr = created.p->SetTrigger(trigger);
    if (FAILED(hr)) break;
  }
  // A refused trigger would stay as the scheduler made it, and be read back in the template's place; the
  // ones before it would leave the task half the template. The task is left as it was given.
  if (FAILED(hr))
    for (auto trigger = made.rbegin(); trigger != made.rend(); ++trigger) task->DeleteTrigger(*trigger);
  return retcode::FromHRESULT(hr);
}

retcode OScheduleTemplate::ITaskToTemplate(ITask* task) {
  Clear();
  if (!task) return retcode::FromHRESULT(E_INVALIDARG);
  WORD count = 0;
  HRESULT hr = task->GetTriggerCount(count);
  QString display;
  setDisplayName(display);
  for (WORD index = 0; SUCCEEDED(hr) && index < count; ++index) {
    std::u16string text;
    task->GetTriggerString(index, text);
    HeldTrigger trigger;
    TASK_TRIGGER fields{};
    fields.cbTriggerSize = sizeof(TASK_TRIGGER);
    hr = task->GetTrigger(index, &trigger.p);
    if (SUCCEEDED(hr)) hr = trigger.p->GetTrigger(fields);
    if (FAILED(hr)) break;
    addTriggerObject(MakeTriggerRecord(Q(text), fields));
    if (!display.isEmpty()) display += QStringLiteral(" , ");
    display += Q(text);
    setDisplayName(display);
  }
  return retcode::FromHRESULT(hr);
}

void OScheduleTemplate::updateTriggerStartT(ITask* task) {
  ITask* own = nullptr;
  if (!task) {
    SAO_Schedule::getNewScheduleDummyTask(&own);
    if (!own) return;
    task = own;
  }
  if (TemplateToITask(task).IsSuccess()) ITaskToTemplate(task);
  if (own) SAO_Schedule::releaseDummyTask(own);
}
