#include "outside/kesbase/scheduletaskmanager.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "platform/machine/clock.h"
#include "platform/tasks/schedule.h"

namespace {

using kesbase::ToQString;
using kesbase::ToWide;

class TaskObject;

class TriggerObject final : public ComObject<ITaskTrigger> {
 public:
  TriggerObject(TaskObject* task, std::uint64_t id);

  HRESULT QueryInterface(REFIID iid, void** object) override { return QueryInterfaceAs(iid, IID_ITaskTrigger, object); }
  HRESULT GetTrigger(TASK_TRIGGER& trigger) override;
  HRESULT SetTrigger(const TASK_TRIGGER& trigger) override;
  HRESULT GetTriggerString(std::u16string& text) override;

 private:
  ~TriggerObject() override;

  TaskObject* task_;
  std::uint64_t id_;
};

class TaskObject final : public ComObject<ITask> {
 public:
  explicit TaskObject(kes::tasks::Task task) : task_(std::move(task)) {
    for (std::size_t i = 0; i < task_.triggers.size(); ++i) ids_.push_back(nextId_++);
  }

  HRESULT QueryInterface(REFIID iid, void** object) override { return QueryInterfaceAs(iid, IID_ITask, object); }

  HRESULT SetApplicationName(std::u16string_view application) override { return Set(&kes::tasks::Task::application, application); }
  HRESULT GetApplicationName(std::u16string& application) override { return Get(&kes::tasks::Task::application, application); }
  HRESULT SetParameters(std::u16string_view parameters) override { return Set(&kes::tasks::Task::parameters, parameters); }
  HRESULT GetParameters(std::u16string& parameters) override { return Get(&kes::tasks::Task::parameters, parameters); }
  HRESULT SetWorkingDirectory(std::u16string_view folder) override { return Set(&kes::tasks::Task::folder, folder); }
  HRESULT GetWorkingDirectory(std::u16string& folder) override { return Get(&kes::tasks::Task::folder, folder); }
  HRESULT SetComment(std::u16string_view comment) override { return Set(&kes::tasks::Task::comment, comment); }
  HRESULT GetComment(std::u16string& comment) override { return Get(&kes::tasks::Task::comment, comment); }

  HRESULT SetFlags(DWORD flags) override {
    std::lock_guard lock(mu_);
    task_.flags = flags;
    return S_OK;
  }
  HRESULT GetFlags(DWORD& flags) override {
    std::lock_guard lock(mu_);
    flags = task_.flags;
    return S_OK;
  }

  HRESULT GetTriggerCount(WORD& count) override {
    std::lock_guard lock(mu_);
    count = static_cast<WORD>(task_.triggers.size());
    return S_OK;
  }

  HRESULT GetTrigger(WORD index, ITaskTrigger** trigger) override {
    if (!trigger) return E_POINTER;
    *trigger = nullptr;
    std::lock_guard lock(mu_);
    if (index >= ids_.size()) return E_INVALIDARG;
    *trigger = new TriggerObject(this, ids_[index]);
    return S_OK;
  }

  HRESULT CreateTrigger(WORD& index, ITaskTrigger** trigger) override {
    if (!trigger) return E_POINTER;
    *trigger = nullptr;
    TASK_TRIGGER fresh = kes::tasks::makeTrigger(TASK_TIME_TRIGGER_ONCE);
    const SYSTEMTIME now = kes::tasks::localTime(kes::machine::fileTimeNow());
    fresh.wBeginYear = now.wYear;
    fresh.wBeginMonth = now.wMonth;
    fresh.wBeginDay = now.wDay;
    fresh.wStartHour = now.wHour;
    fresh.wStartMinute = now.wMinute;
    std::lock_guard lock(mu_);
    // Indexes are words: a task never has more triggers than one can number.
    if (task_.triggers.size() >= std::numeric_limits<WORD>::max()) return E_OUTOFMEMORY;
    index = static_cast<WORD>(task_.triggers.size());
    task_.triggers.push_back(fresh);
    ids_.push_back(nextId_);
    *trigger = new TriggerObject(this, nextId_++);
    return S_OK;
  }

  HRESULT DeleteTrigger(WORD index) override {
    std::lock_guard lock(mu_);
    if (index >= ids_.size()) return E_INVALIDARG;
    task_.triggers.erase(task_.triggers.begin() + index);
    ids_.erase(ids_.begin() + index);
    return S_OK;
  }

  HRESULT GetTriggerString(WORD index, std::u16string& text) override {
    std::lock_guard lock(mu_);
    return task_.triggerString(index, text);
  }

  HRESULT GetNextRunTime(SYSTEMTIME& next) override {
    std::lock_guard lock(mu_);
    return task_.nextRunTime(next);
  }

  HRESULT GetMostRecentRunTime(SYSTEMTIME& last) override {
    std::lock_guard lock(mu_);
    return task_.mostRecentRunTime(last);
  }

  kes::tasks::Task Snapshot() {
    std::lock_guard lock(mu_);
    return task_;
  }

  // The trigger with this id, under the task's lock; SCHED_E_TRIGGER_NOT_FOUND once it was deleted.
  template <typename Fn>
  HRESULT WithTrigger(std::uint64_t id, Fn&& fn) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) return fn(task_, i);
    return SCHED_E_TRIGGER_NOT_FOUND;
  }

 private:
  ~TaskObject() override = default;

  HRESULT Set(std::u16string kes::tasks::Task::*field, std::u16string_view value) {
    std::lock_guard lock(mu_);
    task_.*field = value;
    return S_OK;
  }
  HRESULT Get(std::u16string kes::tasks::Task::*field, std::u16string& value) {
    std::lock_guard lock(mu_);
    value = task_.*field;
    return S_OK;
  }

  std::mutex mu_;
  kes::tasks::Task task_;
  // One id per trigger, parallel to task_.triggers, so a trigger object outlives deletions before it.
  std::vector<std::uint64_t> ids_;
  std::uint64_t nextId_ = 1;
};

TriggerObject::TriggerObject(TaskObject* task, std::uint64_t id) : task_(task), id_(id) { task_->AddRef(); }

TriggerObject::~TriggerObject() { task_->Release(); }

HRESULT TriggerObject::GetTrigger(TASK_TRIGGER& trigger) {
  return task_->WithTrigger(id_, [&](kes::tasks::Task& task, std::size_t i) {
    trigger = task.triggers[i];
    return S_OK;
  });
}

HRESULT TriggerObject::SetTrigger(const TASK_TRIGGER& trigger) {
  if (trigger.cbTriggerSize != sizeof(TASK_TRIGGER)) return E_INVALIDARG;
  return task_->WithTrigger(id_, [&](kes::tasks::Task& task, std::size_t i) {
    std::memcpy(&task.triggers[i], &trigger, sizeof(TASK_TRIGGER));
    return S_OK;
  });
}

HRESULT TriggerObject::GetTriggerString(std::u16string& text) {
  text.clear();
  return task_->WithTrigger(id_, [&](kes::tasks::Task& task, std::size_t i) { return task.triggerString(i, text); });
}

HRESULT Hand(kes::tasks::Task task, ITask** out) {
  *out = new TaskObject(std::move(task));
  return S_OK;
}

}  // namespace

HRESULT CScheduleTaskManager::SetTargetName(const QString& computer) {
  kes::tasks::TaskScheduler scheduler;
  const DWORD err = kes::tasks::TaskScheduler::open(ToWide(computer), scheduler);
  std::lock_guard lock(mu_);
  Bind(err, std::move(scheduler));
  return bindResult_;
}

void CScheduleTaskManager::Bind(DWORD openResult, kes::tasks::TaskScheduler scheduler) {
  bound_ = true;
  bindResult_ = HRESULT_FROM_WIN32(openResult);
  scheduler_ = openResult ? kes::tasks::TaskScheduler() : std::move(scheduler);
}

HRESULT CScheduleTaskManager::Scheduler(kes::tasks::TaskScheduler& out) {
  std::lock_guard lock(mu_);
  // Bound here, under the lock, so a target set meanwhile on another thread is never overwritten.
  if (!bound_) {
    kes::tasks::TaskScheduler local;
    const DWORD err = kes::tasks::TaskScheduler::open(u"", local);
    Bind(err, std::move(local));
  }
  out = scheduler_;
  return bindResult_;
}

HRESULT CScheduleTaskManager::CreateNewTask(const QString& name, ITask** task) {
  if (!task) return E_POINTER;
  *task = nullptr;
  kes::tasks::TaskScheduler scheduler;
  if (const HRESULT hr = Scheduler(scheduler); FAILED(hr)) return hr;
  kes::tasks::Task made;
  if (const HRESULT hr = scheduler.create(ToWide(name), made); FAILED(hr)) return hr;
  return Hand(std::move(made), task);
}

HRESULT CScheduleTaskManager::GetActiveTask(const QString& name, ITask** task) {
  if (!task) return E_POINTER;
  *task = nullptr;
  kes::tasks::TaskScheduler scheduler;
  if (const HRESULT hr = Scheduler(scheduler); FAILED(hr)) return hr;
  kes::tasks::Task stored;
  if (const HRESULT hr = scheduler.open(ToWide(name), stored); FAILED(hr)) return hr;
  return Hand(std::move(stored), task);
}

HRESULT CScheduleTaskManager::DeleteTask(const QString& name) {
  kes::tasks::TaskScheduler scheduler;
  if (const HRESULT hr = Scheduler(scheduler); FAILED(hr)) return hr;
  return scheduler.remove(ToWide(name));
}

HRESULT CScheduleTaskManager::SaveTask(const QString& name, const QString& account, const QString& password,
                                       ITask* task) {
  auto* object = dynamic_cast<TaskObject*>(task);
  if (!object) return task ? E_INVALIDARG : E_POINTER;
  kes::tasks::TaskScheduler scheduler;
  if (const HRESULT hr = Scheduler(scheduler); FAILED(hr)) return hr;
  kes::tasks::Task snapshot = object->Snapshot();
  snapshot.name = ToWide(name);
  return scheduler.save(snapshot, ToWide(account), ToWide(password));
}

HRESULT CScheduleTaskManager::GetAllTasks(QStringList& names) {
  names.clear();
  kes::tasks::TaskScheduler scheduler;
  if (const HRESULT hr = Scheduler(scheduler); FAILED(hr)) return hr;
  std::vector<std::u16string> listed;
  if (const HRESULT hr = scheduler.list(listed); FAILED(hr)) return hr;
  for (const auto& n : listed) names.append(ToQString(n));
  return S_OK;
}

HRESULT CScheduleTaskManager::GetRunAction(const QString& name, QString& application, QString& parameters) {
  application.clear();
  parameters.clear();
  kes::tasks::TaskScheduler scheduler;
  if (const HRESULT hr = Scheduler(scheduler); FAILED(hr)) return hr;
  kes::tasks::Task stored;
  if (const HRESULT hr = scheduler.open(ToWide(name), stored); FAILED(hr)) return hr;
  application = ToQString(stored.application);
  parameters = ToQString(stored.parameters);
  return S_OK;
}

QString CScheduleTaskManager::NormalTaskName(const QString& text) { return Uxfiles::NormalizeNameForFile(text); }
