#include "scopeaction/model/schedule.h"

#include "core/console.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesdog/kesdog.h"
#include "platform/win32/errors.h"
#include "scopeaction/model/numbertext.h"
#include "scopeaction/model/valuetext.h"

using kes::scopeaction::DecipherText;
using kes::scopeaction::EncipherText;
using kes::scopeaction::Q;
using kes::scopeaction::W;

namespace {

constexpr HRESULT kTaskExists = static_cast<HRESULT>(0x80070050u);
constexpr HRESULT kNoSuchTask = static_cast<HRESULT>(0x80070002u);
constexpr char16_t kTaskPrefix[] = u"Kestrava Scope Action";
constexpr char16_t kHostProgram[] = u"kesconsole";
constexpr char16_t kScheduledOption[] = u"-opt:scheduled";
constexpr char16_t kMacCredsOption[] = u"-opt:useMacCreds:";
constexpr char16_t kComment[] =
    u"This task is a scope action scheduled by Kestrava.\r\nUse Kestrava to modify its settings";
constexpr char16_t kMissingSchedule[] = u"<missing schedule>";

QString ScheduleText(const char16_t* text) { return Q(text ? text : u""); }

std::u16string U(const QString& text) { return text.toStdU16String(); }

QString ErrorText(HRESULT hr) { return Uxwin32::GetErrorString(hr); }

// One reference, released when the holder goes.
template <typename T>
struct Held {
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T* release() {
    T* out = p;
    p = nullptr;
    return out;
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  T* p = nullptr;
};

// A password that cannot be enciphered is left out rather than stored in clear.
QString Enciphered(QString text) {
  if (!text.isEmpty() && !EncipherText(text)) text.clear();
  return text;
}

// The password a stored text gives: none for a cipher text that does not decipher, whose hex text would
// pass for the password; that text goes to unread, to be written back as it was.
QString Deciphered(QString text, int legacyCipher, QString& unread) {
  unread.clear();
  const QString stored = text;
  if (DecipherText(text, legacyCipher != 0)) return text;
  unread = stored;
  return QString();
}

QString StoredPassword(const QString& password, const QString& unread) {
  return password.isEmpty() && !unread.isEmpty() ? unread : Enciphered(password);
}

void ForgetUnreadOnceSet(const QString& password, QString& unread) {
  if (!password.isEmpty()) unread.clear();
}

// Creates the task, deleting a stored one of that name first.
HRESULT CreateReplacing(CScheduleTaskManager& manager, const QString& name, ITask** task) {
  HRESULT hr = manager.CreateNewTask(name, task);
  if (hr == kTaskExists) {
    if (FAILED(manager.DeleteTask(name))) return kTaskExists;
    hr = manager.CreateNewTask(name, task);
  }
  return hr;
}

}  // namespace

SAO_Schedule::SAO_Schedule() {
  manager_.SetTargetName(QString());
  Reset();
}

SAO_Schedule::SAO_Schedule(const SAO_Schedule& other) {
  manager_.SetTargetName(QString());
  *this = other;
}

SAO_Schedule& SAO_Schedule::operator=(const SAO_Schedule& other) {
  if (this == &other) return *this;
  Copy(&other);
  if (other.task_) other.task_->AddRef();
  task_ = other.task_;
  return *this;
}

SAO_Schedule::~SAO_Schedule() { ReleaseTask(); }

void SAO_Schedule::ReleaseTask() {
  if (task_) task_->Release();
  task_ = nullptr;
}

void SAO_Schedule::Reset() {
  ReleaseTask();
  defined_ = 0;
  convertType_ = SCVT_NONE;
  execMode_ = KSAS_NORMAL;
  settings_ = SCHEDULE_SETTINGS();
  smtp_ = SMM_SMTP_INFO();
  unread_ = UnreadPasswords();
  priority_ = 32;
  taskName_.clear();
}

void SAO_Schedule::Copy(const SAO_Schedule* other) {
  if (!other || other == this) return;
  Reset();
  defined_ = other->defined_;
  convertType_ = other->convertType_;
  execMode_ = other->execMode_;
  settings_ = other->settings_;
  smtp_ = other->smtp_;
  unread_ = other->unread_;
  priority_ = other->priority_;
  taskName_ = other->taskName_;
}

void SAO_Schedule::setTaskName(const char16_t* name) { taskName_ = ScheduleText(name); }

void SAO_Schedule::SetRunAsAct(const char16_t* account) {
  settings_.runAsAccount = ScheduleText(account);
  settings_.defined = settings_.runAsAccount.isEmpty() ? 0 : 1;
}

void SAO_Schedule::SetRunAsActPwd(const char16_t* password) {
  settings_.runAsPassword = ScheduleText(password);
  ForgetUnreadOnceSet(settings_.runAsPassword, unread_.runAs);
}

void SAO_Schedule::SetRunAsLocalAct(const char16_t* account) {
  QString text = ScheduleText(account);
  if (text.size() >= 2 && text.startsWith(u".\\")) text.remove(0, 2);
  settings_.runAsLocalAccount = text;
}

void SAO_Schedule::SetRunAsLocalActPwd(const char16_t* password) {
  settings_.runAsLocalPassword = ScheduleText(password);
  ForgetUnreadOnceSet(settings_.runAsLocalPassword, unread_.runAsLocal);
}

void SAO_Schedule::setSMTPSettings(const SMM_SMTP_INFO& info) {
  smtp_ = info;
  ForgetUnreadOnceSet(smtp_.password, unread_.smtp);
}

void SAO_Schedule::setScheduleSettings(const SCHEDULE_SETTINGS& settings) {
  settings_ = settings;
  ForgetUnreadOnceSet(settings_.runAsPassword, unread_.runAs);
  ForgetUnreadOnceSet(settings_.runAsLocalPassword, unread_.runAsLocal);
}

HRESULT SAO_Schedule::RefuseUnreadPasswords() const {
  // A password whose account is cleared is never used; its text is still kept, for the account set again.
  const bool runAsUnread = !unread_.runAs.isEmpty() && !settings_.runAsAccount.isEmpty();
  const bool localUnread = !unread_.runAsLocal.isEmpty() && !settings_.runAsLocalAccount.isEmpty();
  if (!runAsUnread && !localUnread) return S_OK;
  SendConsoleMessage(MB_ICONWARNING,
                     u"The stored run-as password of the schedule '%s' cannot be deciphered; enter it again.",
                     W(taskName_));
  return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
}

void SAO_Schedule::setNofifyEmail(const char16_t* address) { settings_.notifyEmail = ScheduleText(address); }
void SAO_Schedule::setSenderEmail(const char16_t* address) { settings_.senderEmail = ScheduleText(address); }

void SAO_Schedule::setNotifyContent(int includeReport, int includeExecLog) {
  settings_.includeReport = includeReport;
  settings_.includeExecLog = includeExecLog;
}

void SAO_Schedule::SetPostExecCmd(const char16_t* command) { settings_.postExecCmd = ScheduleText(command); }

void SAO_Schedule::GetTaskInfo(const char16_t* name, QString* taskName, QString* application) {
  if (taskName)
    *taskName = QStringLiteral("%1 - %2").arg(Q(kTaskPrefix), CScheduleTaskManager::NormalTaskName(ScheduleText(name)));
  if (application) *application = Uxfiles::GetCurrentProcessDirectory(1) + Q(kHostProgram);
}

QString SAO_Schedule::Parameters(const QString& definitionPath) const {
  if (settings_.runAsLocalAccount.isEmpty()) return QStringLiteral("%1 %2").arg(definitionPath, Q(kScheduledOption));
  return QStringLiteral("%1 %2 %3%4/[%5]")
      .arg(definitionPath, Q(kScheduledOption), Q(kMacCredsOption), settings_.runAsLocalAccount,
           settings_.runAsLocalPassword);
}

HRESULT SAO_Schedule::CreateTask(const QString& taskName, const QString& application, const QString& definitionPath,
                                 ITask** out) {
  Held<ITask> task;
  HRESULT hr = CreateReplacing(manager_, taskName, &task);
  if (FAILED(hr)) return hr;
  hr = task->SetApplicationName(U(application));
  if (SUCCEEDED(hr)) hr = task->SetComment(kComment);
  DWORD flags = 0;
  if (SUCCEEDED(hr)) hr = task->GetFlags(flags);
  if (SUCCEEDED(hr)) hr = task->SetFlags(flags | TASK_FLAG_INTERACTIVE);
  if (SUCCEEDED(hr)) hr = task->SetParameters(U(Parameters(definitionPath)));
  if (SUCCEEDED(hr)) *out = task.release();
  return hr;
}

ITask* SAO_Schedule::getScheduleTask(const char16_t* name, const char16_t* definitionPath) {
  if (task_) {
    kes::win32::setLastError(0);
    return task_;
  }
  HRESULT hr = S_OK;
  if (defined_) {
    hr = manager_.GetActiveTask(taskName_, &task_);
    if (FAILED(hr)) {
      task_ = nullptr;
      defined_ = 0;
    }
  }
  if (!task_) {
    QString application;
    GetTaskInfo(name, &taskName_, &application);
    hr = CreateTask(taskName_, application, ScheduleText(definitionPath), &task_);
  }
  if (FAILED(hr)) {
    SendConsoleMessage(MB_ICONERROR, u"Failed to create a new Scheduler Interface object. %s", W(ErrorText(hr)));
    ReleaseTask();
  }
  kes::win32::setLastError(static_cast<DWORD>(hr));
  return task_;
}

HRESULT SAO_Schedule::updateScheduleTask() {
  if (!task_) return S_OK;
  if (const HRESULT refused = RefuseUnreadPasswords(); FAILED(refused)) return refused;
  std::u16string parameters;
  HRESULT hr = task_->GetParameters(parameters);
  if (FAILED(hr)) {
    SendConsoleMessage(MB_ICONWARNING, u"Failed to query the scope action's schedule parameters. %s", W(ErrorText(hr)));
  } else {
    QString text = Q(parameters);
    const qsizetype at = text.indexOf(QStringView(kMacCredsOption));
    if (at >= 0) text.truncate(at);
    text = text.trimmed();
    if (!settings_.runAsLocalAccount.isEmpty())
      text += QStringLiteral(" %1%2/[%3]").arg(Q(kMacCredsOption), settings_.runAsLocalAccount,
                                               settings_.runAsLocalPassword);
    hr = task_->SetParameters(U(text));
    if (FAILED(hr))
      SendConsoleMessage(MB_ICONWARNING, u"Failed to update the scope action's schedule parameters. %s",
                         W(ErrorText(hr)));
    else
      hr = manager_.SaveTask(taskName_, settings_.runAsAccount, settings_.runAsPassword, task_);
  }
  defined_ = SUCCEEDED(hr) ? 1 : 0;
  return hr;
}

void SAO_Schedule::cancelUpdateTask() {
  if (!task_) return;
  if (!defined_) deleteScheduleTask();
  ReleaseTask();
}

void SAO_Schedule::deleteScheduleTask() {
  if (!defined_ && !task_) return;
  const HRESULT hr = manager_.DeleteTask(taskName_);
  if (SUCCEEDED(hr) || hr == kNoSuchTask) {
    Reset();
    return;
  }
  SendConsoleMessage(MB_ICONWARNING, u"Failed to remove the schedule: '%s' from the local system.\n%s", W(taskName_),
                     W(ErrorText(hr)));
}

HRESULT SAO_Schedule::renameScheduleTask(const char16_t* newName, const char16_t* newDefinitionPath) {
  if (!defined_) return S_OK;
  if (const HRESULT refused = RefuseUnreadPasswords(); FAILED(refused)) return refused;
  Held<ITask> current;
  HRESULT hr = manager_.GetActiveTask(taskName_, &current);
  if (FAILED(hr)) return hr;
  QString newTaskName, application;
  GetTaskInfo(newName, &newTaskName, &application);
  Held<ITask> renamed;
  hr = CreateTask(newTaskName, application, ScheduleText(newDefinitionPath), &renamed);
  if (FAILED(hr)) return hr;
  WORD count = 0;
  hr = current->GetTriggerCount(count);
  for (WORD index = 0; SUCCEEDED(hr) && index < count; ++index) {
    Held<ITaskTrigger> from, to;
    TASK_TRIGGER trigger{};
    WORD added = 0;
    hr = current->GetTrigger(index, &from);
    if (SUCCEEDED(hr)) hr = from->GetTrigger(trigger);
    if (SUCCEEDED(hr)) hr = renamed->CreateTrigger(added, &to);
    if (SUCCEEDED(hr)) hr = to->SetTrigger(trigger);
  }
  if (FAILED(hr)) return hr;
  current.reset();
  hr = manager_.DeleteTask(taskName_);
  if (FAILED(hr) && hr != kNoSuchTask) return hr;
  taskName_ = newTaskName;
  ReleaseTask();
  task_ = renamed.release();
  hr = manager_.SaveTask(taskName_, settings_.runAsAccount, settings_.runAsPassword, task_);
  defined_ = SUCCEEDED(hr) ? 1 : 0;
  return hr;
}

void SAO_Schedule::EnableToggle() {
  if (!defined_ || FAILED(RefuseUnreadPasswords())) return;
  Held<ITask> task;
  if (FAILED(manager_.GetActiveTask(taskName_, &task))) return;
  DWORD flags = 0;
  if (FAILED(task->GetFlags(flags)) || FAILED(task->SetFlags(flags ^ TASK_FLAG_DISABLED))) return;
  manager_.SaveTask(taskName_, settings_.runAsAccount, settings_.runAsPassword, task.p);
}

HRESULT SAO_Schedule::getScheduleInfo(QString* triggerText, KESTIMESTAMP* lastRun, KESTIMESTAMP* nextRun,
                                      int* enabled) {
  if (nextRun) *nextRun = KESTIMESTAMP();
  if (enabled) *enabled = 0;
  if (!defined_) {
    if (triggerText) triggerText->clear();
    if (lastRun) *lastRun = KESTIMESTAMP();
    return S_OK;
  }
  Held<ITask> task;
  HRESULT hr = manager_.GetActiveTask(taskName_, &task);
  if (FAILED(hr)) return hr;
  DWORD flags = 0;
  task->GetFlags(flags);
  int on = (flags & TASK_FLAG_DISABLED) ? 0 : 1;
  std::u16string text;
  hr = task->GetTriggerString(0, text);
  if (FAILED(hr)) {
    text = kMissingSchedule;
    on = 0;
  }
  if (triggerText) *triggerText = Q(text);
  if (enabled) *enabled = on;
  SYSTEMTIME when{};
  if (nextRun && SUCCEEDED(task->GetNextRunTime(when)) && when.wYear != 0) nextRun->SetSystemTime(when);
  when = SYSTEMTIME{};
  if (lastRun && SUCCEEDED(task->GetMostRecentRunTime(when)) && when.wYear != 0) lastRun->SetSystemTime(when);
  return hr;
}

int SAO_Schedule::ParseRunString(const QString& parameters, QString* definitionPath) {
  if (definitionPath) definitionPath->clear();
  const QString text = parameters.trimmed();
  if (text.isEmpty()) return 0;
  // Found without regard to case, the path kept in its own: file systems here tell case apart.
  const qsizetype at = text.indexOf(QStringView(kScheduledOption), 0, Qt::CaseInsensitive);
  if (at < 0) return 0;
  if (definitionPath) *definitionPath = text.left(at).trimmed();
  return 1;
}

void SAO_Schedule::CleanInvalidSchedules() {
  CScheduleTaskManager manager;
  if (FAILED(manager.SetTargetName(QString()))) return;
  QStringList names;
  if (FAILED(manager.GetAllTasks(names))) return;
  for (const QString& name : names) {
    if (!name.startsWith(QStringView(kTaskPrefix), Qt::CaseInsensitive)) continue;
    QString application, parameters, definition;
    const bool valid = SUCCEEDED(manager.GetRunAction(name, application, parameters)) &&
                       ParseRunString(parameters, &definition) && Uxfiles::FileExists(application) &&
                       Uxfiles::FileExists(definition);
    if (!valid) manager.DeleteTask(name);
  }
}

DWORD SAO_Schedule::Save(KesDOG* document) const {
  if (!document) return ERROR_INVALID_PARAMETER;
  const LONG section = document->InsertObject(u"Schedule", 0);
  if (!section) return 0;
  document->AddProperty(section, u"csScheduleTaskName", W(taskName_));
  document->AddProperty(section, u"ScheduleDefined", LONG{defined_});
  document->AddProperty(section, u"convertType", static_cast<LONG>(convertType_));
  document->AddProperty(section, u"csSenderEmail", W(settings_.senderEmail));
  document->AddProperty(section, u"csNotifyEmail", W(settings_.notifyEmail));
  document->AddProperty(section, u"csNotifyIncludReport", LONG{settings_.includeReport});
  document->AddProperty(section, u"csNotifyIncludExecLog", LONG{settings_.includeExecLog});
  document->AddProperty(section, u"dwProccessPriority", static_cast<LONG>(priority_));
  document->AddProperty(section, u"execMode", static_cast<LONG>(execMode_));
  document->AddProperty(section, u"csPostExecCmd", W(settings_.postExecCmd));
  document->AddProperty(section, u"csRunAsAcct", W(settings_.runAsAccount));
  document->AddProperty(section, u"csRunAsLocalAcct", W(settings_.runAsLocalAccount));
  document->AddProperty(section, u"csRunAsAcctPwd", W(StoredPassword(settings_.runAsPassword, unread_.runAs)));
  document->AddProperty(section, u"csRunAsLocalAcctPwd",
                        W(StoredPassword(settings_.runAsLocalPassword, unread_.runAsLocal)));
  document->AddProperty(section, u"smtpDefined", LONG{smtp_.defined});
  if (smtp_.defined) {
    document->AddProperty(section, u"smtpPort", smtp_.port);
    document->AddProperty(section, u"smtpServer", W(smtp_.server));
    document->AddProperty(section, u"smtpNeedAuth", LONG{smtp_.needAuth});
    document->AddProperty(section, u"smtpUID", W(smtp_.userId));
    document->AddProperty(section, u"smtpPWD", W(StoredPassword(smtp_.password, unread_.smtp)));
  }
  document->CloseHandle(section);
  return 0;
}

DWORD SAO_Schedule::Load(KesDOG* document, int legacyCipher) {
  LONG section = 0;
  if (!document || !document->GetObjectW(&section, u"Schedule", 0, 0)) return 0;
  LONG number = 0;
  auto readFlag = [&](const char16_t* name, int& field) {
    if (document->GetProperty(section, name, &number)) field = static_cast<int>(number);
  };
  document->GetProperty(section, u"csScheduleTaskName", &taskName_);
  readFlag(u"ScheduleDefined", defined_);
  if (document->GetProperty(section, u"convertType", &number)) convertType_ = static_cast<SAO_CONVERTYPE>(number);
  document->GetProperty(section, u"csSenderEmail", &settings_.senderEmail);
  document->GetProperty(section, u"csNotifyEmail", &settings_.notifyEmail);
  readFlag(u"csNotifyIncludReport", settings_.includeReport);
  readFlag(u"csNotifyIncludExecLog", settings_.includeExecLog);
  if (document->GetProperty(section, u"dwProccessPriority", &number)) priority_ = static_cast<DWORD>(number);
  if (document->GetProperty(section, u"execMode", &number)) execMode_ = static_cast<KSAS_DATAMODE>(number);
  document->GetProperty(section, u"csPostExecCmd", &settings_.postExecCmd);
  if (document->GetProperty(section, u"csRunAsAcct", &settings_.runAsAccount))
    settings_.defined = settings_.runAsAccount.isEmpty() ? 0 : 1;
  document->GetProperty(section, u"csRunAsLocalAcct", &settings_.runAsLocalAccount);
  QString text;
  if (document->GetProperty(section, u"csRunAsAcctPwd", &text))
    settings_.runAsPassword = Deciphered(text, legacyCipher, unread_.runAs);
  if (document->GetProperty(section, u"csRunAsLocalAcctPwd", &text))
    settings_.runAsLocalPassword = Deciphered(text, legacyCipher, unread_.runAsLocal);
  smtp_ = SMM_SMTP_INFO();
  unread_.smtp.clear();
  readFlag(u"smtpDefined", smtp_.defined);
  if (smtp_.defined) {
    document->GetProperty(section, u"smtpPort", &smtp_.port);
    document->GetProperty(section, u"smtpServer", &smtp_.server);
    readFlag(u"smtpNeedAuth", smtp_.needAuth);
    document->GetProperty(section, u"smtpUID", &smtp_.userId);
    if (document->GetProperty(section, u"smtpPWD", &text)) smtp_.password = Deciphered(text, legacyCipher, unread_.smtp);
  }
  document->CloseHandle(section);
  return 0;
}
