// The schedule of a scope action: its task in this computer's Task Scheduler (made, updated, renamed,
// enabled or disabled and deleted through KesBase's CScheduleTaskManager), the run-as accounts, the
// e-mail notification and SMTP settings, and the report format, mode and priority of scheduled runs; the
// "Schedule" section. Its statics keep the defaults in the "kessaiWiz" profile key and the schedule
// templates (OScheduleTemplate, named sets of triggers) in "sao_userSchedules.dat", and remove tasks whose
// program or definition is gone. A schedule is used by one thread at a time; each copy holds its own
// reference to the cached task.
#pragma once

#include <QString>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "core/timestamp.h"
#include "outside/kesbase/scheduletaskmanager.h"
#include "platform/win32/types.h"
#include "scopeaction/model/types.h"

class KesDOG;

struct SMM_SMTP_INFO {
  int defined = 0;
  QString server;
  LONG port = 25;
  int needAuth = 0;
  QString userId;
  QString password;

  bool operator==(const SMM_SMTP_INFO&) const = default;
};

// A set of task triggers that can be put on any task: "dname", its display text, and one nested
// "trigger" record per trigger holding the TASK_TRIGGER fields under their names. Copies share the body.
class OScheduleTemplate : public CoreObjects::ODataObject {
 public:
  // The predefined templates of TemplateTypeToITask.
  enum TRIGGER_TYPE : int {
    TT_DAILY = 1,            // every day from tomorrow, at this hour and minute
    TT_WEEKLY_MONDAY = 2,    // Mondays at 11:00
    TT_WEEKLY_FRIDAY = 3,    // Fridays at 23:00
  };

  OScheduleTemplate() = default;
  OScheduleTemplate(const CoreObjects::ODataObject& other) : CoreObjects::ODataObject(other) {}
  OScheduleTemplate(const OScheduleTemplate& other) = default;
  OScheduleTemplate& operator=(const OScheduleTemplate& other) = default;

  bool isDefined() const { return !getDisplayName().isEmpty(); }
  QString getDisplayName() const;
  void setDisplayName(const QString& name);
  int getTriggerCount() const { return CountProperty("trigger"); }
  // The record at a 0-based index; an empty record when there is none.
  CoreObjects::ODataObject getTriggerObject(int index) const;
  void addTriggerObject(const CoreObjects::ODataObject& trigger) { AddObject("trigger", trigger); }
  // Display names equal, case-sensitive.
  bool operator==(const OScheduleTemplate& other) const { return getDisplayName() == other.getDisplayName(); }

  // Adds one predefined trigger (TRIGGER_TYPE) dated from today on the machines' clock: the scheduler's
  // result, E_INVALIDARG for another type.
  static HRESULT TemplateTypeToITask(int type, ITask* task);
  // Adds the template's triggers to the task, recurring ones beginning tomorrow.
  retcode TemplateToITask(ITask* task) const;
  // The template becomes the task's triggers with the scheduler's texts.
  retcode ITaskToTemplate(ITask* task);
  // Puts the template on the task (the temporary task when null) and reads it back: recurring triggers
  // then start tomorrow and the texts are the scheduler's.
  void updateTriggerStartT(ITask* task);

  // The record of one trigger, and the trigger a record gives (absent fields 0, values cut to width).
  static CoreObjects::ODataObject MakeTriggerRecord(const QString& text, const TASK_TRIGGER& trigger);
  static TASK_TRIGGER ReadTriggerRecord(const CoreObjects::ODataObject& record);
};

using OScheduleTemplateList = CoreObjects::ODataObjectList;

class SAO_Schedule {
 public:
  struct SCHEDULE_SETTINGS {
    int defined = 0;
    QString runAsAccount;
    QString runAsPassword;
    QString runAsLocalAccount;
    QString runAsLocalPassword;
    QString senderEmail;
    QString notifyEmail;
    int includeExecLog = 1;
    int includeReport = 0;
    QString postExecCmd;

    bool operator==(const SCHEDULE_SETTINGS&) const = default;
  };

  // Bound to this computer's scheduler, then Reset.
  SAO_Schedule();
  SAO_Schedule(const SAO_Schedule& other);
  SAO_Schedule& operator=(const SAO_Schedule& other);
  virtual ~SAO_Schedule();

  // Releases the cached task; every field to its default.
  void Reset();
  // Every field but the cached task.
  void Copy(const SAO_Schedule* other);

  QString getTaskName() const { return taskName_; }
  void setTaskName(const char16_t* name);
  int IsDefined() const { return defined_; }
  SAO_CONVERTYPE GetConvertType() const { return convertType_; }
  void SetConvertType(SAO_CONVERTYPE type) { convertType_ = type; }
  KSAS_DATAMODE GetExecutionMode() const { return execMode_; }
  void SetExecutionMode(KSAS_DATAMODE mode) { execMode_ = mode; }
  DWORD getProcessPriority() const { return priority_; }
  void setProcessPriority(DWORD priority) { priority_ = priority; }
  QString getRunAsAct() const { return settings_.runAsAccount; }
  // Also marks the settings defined exactly when the account is not empty.
  void SetRunAsAct(const char16_t* account);
  QString getRunAsActPwd() const { return settings_.runAsPassword; }
  void SetRunAsActPwd(const char16_t* password);
  QString getRunAsLocalAct() const { return settings_.runAsLocalAccount; }
  // A leading ".\" is dropped.
  void SetRunAsLocalAct(const char16_t* account);
  QString getRunAsLocalActPwd() const { return settings_.runAsLocalPassword; }
  void SetRunAsLocalActPwd(const char16_t* password);
  QString getNofifyEmail() const { return settings_.notifyEmail; }
  void setNofifyEmail(const char16_t* address);
  QString getSenderEmail() const { return settings_.senderEmail; }
  void setSenderEmail(const char16_t* address);
  int getNotifyContentRept() const { return settings_.includeReport; }
  int getNotifyContentExecRept() const { return settings_.includeExecLog; }
  void setNotifyContent(int includeReport, int includeExecLog);
  QString GetPostExecCmd() const { return settings_.postExecCmd; }
  void SetPostExecCmd(const char16_t* command);
  SMM_SMTP_INFO getSMTPSettings() const { return smtp_; }
  // A password that did not decipher stays kept as stored until a non-empty one replaces it.
  void setSMTPSettings(const SMM_SMTP_INFO& info);
  SCHEDULE_SETTINGS getScheduleSettings() const { return settings_; }
  void setScheduleSettings(const SCHEDULE_SETTINGS& settings);

  // The cached task, else the stored one, else a new task in memory set up for the definition; null on
  // failure. The result code goes to the thread's last error.
  ITask* getScheduleTask(const char16_t* name, const char16_t* definitionPath);
  // Refreshes the cached task's parameters and stores it with the run-as account.
  HRESULT updateScheduleTask();
  // Forgets the cached task, deleting it when it was never stored.
  void cancelUpdateTask();
  // Deletes the task; done (or already gone) resets the schedule.
  void deleteScheduleTask();
  // Moves the task, triggers and all, to the name and definition path of the renamed scope action.
  HRESULT renameScheduleTask(const char16_t* newName, const char16_t* newDefinitionPath);
  // Flips the task's disabled flag.
  void EnableToggle();
  HRESULT getScheduleInfo(QString* triggerText, KESTIMESTAMP* lastRun, KESTIMESTAMP* nextRun, int* enabled);

  // Deletes this computer's scope-action tasks whose parameters, program or definition file are gone.
  static void CleanInvalidSchedules();
  // The definition path before "-opt:scheduled" (found without regard to case) in its own case; 1 when
  // found.
  static int ParseRunString(const QString& parameters, QString* definitionPath);
  static void GetTaskInfo(const char16_t* name, QString* taskName, QString* application);

  DWORD Save(KesDOG* document) const;
  // Nothing changes without a "Schedule" section; 0. A password whose cipher text does not decipher reads
  // as empty and is written back as stored; no task is stored while a run-as one is so.
  DWORD Load(KesDOG* document, int legacyCipher);

  // --- defaults in the "kessaiWiz" profile key and the templates file ---
  static int LoadDefaultSMTPSettings(SMM_SMTP_INFO* info);
  static void SaveDefaultSMTPSettings(const SMM_SMTP_INFO& info);
  static int LoadDefaultScheduleSettings(SCHEDULE_SETTINGS* settings);
  static void SaveDefaultScheduleSettings(SCHEDULE_SETTINGS* settings);
  // Resets the schedule and puts in the stored defaults that are defined.
  static void GetDefaultScheduleSettings(SAO_Schedule* schedule);
  // The templates file, each template refreshed on the temporary task.
  static void GetDefinedScheduleTemplates(OScheduleTemplateList list);
  static void SetDefinedScheduleTemplates(const OScheduleTemplateList& list);
  // Removes the first template of exactly that display name, if any.
  static void DelDefinedScheduleTemplate(const OScheduleTemplate& scheduleTemplate);
  // "sao_userSchedules.dat" in the central client's "Scope Actions Templates" folder.
  static QString GetScheduleTemplatesPath();
  // A new "Kestrava Temporary Task" in memory, with one reference for the caller.
  static retcode getNewScheduleDummyTask(ITask** task);
  // Deletes the temporary task and releases the reference; null does nothing.
  static void releaseDummyTask(ITask* task);

 private:
  void ReleaseTask();
  // ERROR_INVALID_DATA, with a warning, while the password of a run-as account that is set did not
  // decipher: the task would run with none.
  HRESULT RefuseUnreadPasswords() const;
  QString Parameters(const QString& definitionPath) const;
  // A new task under that name, replacing a stored one, set up for the definition path.
  HRESULT CreateTask(const QString& taskName, const QString& application, const QString& definitionPath,
                     ITask** task);

  CScheduleTaskManager manager_;
  int defined_ = 0;
  SAO_CONVERTYPE convertType_ = SCVT_NONE;
  KSAS_DATAMODE execMode_ = KSAS_NORMAL;
  SCHEDULE_SETTINGS settings_;
  SMM_SMTP_INFO smtp_;
  // The stored texts of passwords that did not decipher; empty for a password read or set.
  struct UnreadPasswords {
    QString runAs;
    QString runAsLocal;
    QString smtp;
  } unread_;
  DWORD priority_ = 32;
  QString taskName_;
  ITask* task_ = nullptr;
};
