#include "platform/tasks/tasks.h"

#include <algorithm>
#include <cstring>

#include "platform/accounts/accounts.h"
#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/tasks/schedule.h"
#include "platform/text/utf.h"

namespace kes::tasks {
namespace {

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Machine;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kTaskColumns[] = {
    {"name", ColumnType::Text, true, true},
    {"application", ColumnType::Text, false, false, "\"\""},
    {"parameters", ColumnType::Text, false, false, "\"\""},
    {"folder", ColumnType::Text, false, false, "\"\""},
    {"comment", ColumnType::Text, false, false, "\"\""},
    {"flags", ColumnType::Integer, false, false, "0"},
    {"account", ColumnType::Text, false, false, "\"\""},
    {"password", ColumnType::Text, false, false, "\"\""},
    {"lastRun", ColumnType::Time},
    {"exitCode", ColumnType::Integer, false, false, "0"},
};
// The fields of TASK_TRIGGER, in their order in the structure.
constexpr Column kTriggerColumns[] = {
    {"task", ColumnType::Text, true, true},
    {"position", ColumnType::Integer, true},
    {"cbTriggerSize", ColumnType::Integer, false, false, "48"},
    {"Reserved1", ColumnType::Integer, false, false, "0"},
    {"wBeginYear", ColumnType::Integer, false, false, "0"},
    {"wBeginMonth", ColumnType::Integer, false, false, "0"},
    {"wBeginDay", ColumnType::Integer, false, false, "0"},
    {"wEndYear", ColumnType::Integer, false, false, "0"},
    {"wEndMonth", ColumnType::Integer, false, false, "0"},
    {"wEndDay", ColumnType::Integer, false, false, "0"},
    {"wStartHour", ColumnType::Integer, false, false, "0"},
    {"wStartMinute", ColumnType::Integer, false, false, "0"},
    {"MinutesDuration", ColumnType::Integer, false, false, "0"},
    {"MinutesInterval", ColumnType::Integer, false, false, "0"},
    {"rgFlags", ColumnType::Integer, false, false, "0"},
    {"TriggerType", ColumnType::Integer, false, false, "0"},
    {"Type", ColumnType::Bytes, false, false, "\"0000000000000000\""},
    {"Reserved2", ColumnType::Integer, false, false, "0"},
    {"wRandomMinutesInterval", ColumnType::Integer, false, false, "0"},
};
constexpr Table kTables[] = {
    {"task", kTaskColumns},
    {"task_trigger", kTriggerColumns},
};
constexpr Facility kFacility{"tasks", 1, kTables};

constexpr std::size_t kMaxTaskName = 200;
constexpr std::string_view kTriggerFields =
    "cbTriggerSize, Reserved1, wBeginYear, wBeginMonth, wBeginDay, wEndYear, wEndMonth, wEndDay, wStartHour, "
    "wStartMinute, MinutesDuration, MinutesInterval, rgFlags, TriggerType, Type, Reserved2, wRandomMinutesInterval";

bool validTaskName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxTaskName || name.back() == u'.' || name.back() == u' ') return false;
  return std::none_of(name.begin(), name.end(), [](char16_t c) {
    return c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos;
  });
}

HRESULT fromWin32(DWORD code) { return HRESULT_FROM_WIN32(code); }

DWORD readTriggers(Transaction& tx, std::u16string_view name, std::vector<TASK_TRIGGER>& out) {
  Statement q = tx.prepare("SELECT " + std::string(kTriggerFields) + " FROM task_trigger WHERE task = ? ORDER BY position");
  q.bind(1, name);
  while (q.next()) {
    TASK_TRIGGER t{};
    const std::vector<BYTE> type = q.blob(14);
    if (type.size() != sizeof(t.Type)) return ERROR_FILE_CORRUPT;
    t.cbTriggerSize = static_cast<WORD>(q.integer(0));
    t.Reserved1 = static_cast<WORD>(q.integer(1));
    t.wBeginYear = static_cast<WORD>(q.integer(2));
    t.wBeginMonth = static_cast<WORD>(q.integer(3));
    t.wBeginDay = static_cast<WORD>(q.integer(4));
    t.wEndYear = static_cast<WORD>(q.integer(5));
    t.wEndMonth = static_cast<WORD>(q.integer(6));
    t.wEndDay = static_cast<WORD>(q.integer(7));
    t.wStartHour = static_cast<WORD>(q.integer(8));
    t.wStartMinute = static_cast<WORD>(q.integer(9));
    t.MinutesDuration = static_cast<DWORD>(q.integer(10));
    t.MinutesInterval = static_cast<DWORD>(q.integer(11));
    t.rgFlags = static_cast<DWORD>(q.integer(12));
    t.TriggerType = static_cast<TASK_TRIGGER_TYPE>(static_cast<std::int32_t>(q.integer(13)));
    std::memcpy(&t.Type, type.data(), sizeof(t.Type));
    t.Reserved2 = static_cast<WORD>(q.integer(15));
    t.wRandomMinutesInterval = static_cast<WORD>(q.integer(16));
    out.push_back(t);
  }
  return q.error();
}

DWORD writeTrigger(Transaction& tx, std::u16string_view name, std::size_t position, const TASK_TRIGGER& t) {
  Statement insert = tx.prepare("INSERT INTO task_trigger(task, position, " + std::string(kTriggerFields) +
                                ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  BYTE type[sizeof(t.Type)];
  std::memcpy(type, &t.Type, sizeof(type));
  insert.bind(1, name)
      .bind(2, static_cast<std::int64_t>(position))
      .bind(3, t.cbTriggerSize)
      .bind(4, t.Reserved1)
      .bind(5, t.wBeginYear)
      .bind(6, t.wBeginMonth)
      .bind(7, t.wBeginDay)
      .bind(8, t.wEndYear)
      .bind(9, t.wEndMonth)
      .bind(10, t.wEndDay)
      .bind(11, t.wStartHour)
      .bind(12, t.wStartMinute)
      .bind(13, t.MinutesDuration)
      .bind(14, t.MinutesInterval)
      .bind(15, t.rgFlags)
      .bind(16, static_cast<std::int64_t>(t.TriggerType))
      .bindBlob(17, type)
      .bind(18, t.Reserved2)
      .bind(19, t.wRandomMinutesInterval);
  return insert.run();
}

SYSTEMTIME storedRunTime(Statement& q, int column) {
  return q.isNull(column) || q.integer(column) <= 0 ? SYSTEMTIME{} : localTime(static_cast<ULONGLONG>(q.integer(column)));
}

// A last run as a point in time, 0 when it never ran.
ULONGLONG runTime(const SYSTEMTIME& lastRun) { return lastRun.wYear == 0 ? 0 : fileTimeOfLocal(lastRun); }

DWORD readTask(Transaction& tx, std::u16string_view name, Task& out) {
  Statement q = tx.prepare(
      "SELECT name, application, parameters, folder, comment, flags, account, lastRun, exitCode FROM task WHERE name = ?");
  q.bind(1, name);
  if (!q.next()) return q.error() ? q.error() : ERROR_FILE_NOT_FOUND;
  out.name = q.text(0);
  out.application = q.text(1);
  out.parameters = q.text(2);
  out.folder = q.text(3);
  out.comment = q.text(4);
  out.flags = static_cast<DWORD>(q.integer(5));
  out.account = q.text(6);
  out.lastRun = storedRunTime(q, 7);
  out.exitCode = static_cast<DWORD>(q.integer(8));
  if (const DWORD err = q.run()) return err;
  return readTriggers(tx, out.name, out.triggers);
}

// SYSTEM, spelled as the scheduler accepts it.
bool isSystemAccount(std::u16string_view account) {
  return account.empty() || text::equalsNoCase(account, u"SYSTEM") || text::equalsNoCase(account, u"NT AUTHORITY\\SYSTEM");
}

}  // namespace

const Facility& tasksFacility() { return kFacility; }
[[maybe_unused]] const bool tasksFacilityRegistered = machine::registerFacility(tasksFacility);

TASK_TRIGGER makeTrigger(TASK_TRIGGER_TYPE type) {
  TASK_TRIGGER t{};
  t.cbTriggerSize = sizeof(TASK_TRIGGER);
  t.TriggerType = type;
  return t;
}

HRESULT Task::triggerString(std::size_t index, std::u16string& out) const {
  out.clear();
  if (index >= triggers.size()) return E_INVALIDARG;
  out = triggerText(triggers[index]);
  return S_OK;
}

HRESULT Task::nextRunTime(SYSTEMTIME& out) const {
  return tasks::nextRunTime(flags, triggers, localTime(machine::fileTimeNow()), out);
}

HRESULT Task::mostRecentRunTime(SYSTEMTIME& out) const {
  out = lastRun;
  return lastRun.wYear == 0 ? SCHED_S_TASK_HAS_NOT_RUN : S_OK;
}

DWORD TaskScheduler::open(std::u16string_view computer, TaskScheduler& out) {
  return machine::openHandle(computer, out);
}

HRESULT TaskScheduler::create(std::u16string_view name, Task& out) const {
  out = Task{};
  if (!machine_) return E_HANDLE;
  if (!validTaskName(name)) return fromWin32(ERROR_INVALID_NAME);
  const DWORD err = machine_.read(tasksFacility(), "NewWorkItem", name, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT 1 FROM task WHERE name = ?");
    q.bind(1, name);
    if (q.next()) return ERROR_FILE_EXISTS;
    return q.error();
  });
  if (err) return fromWin32(err);
  out.name = name;
  return S_OK;
}

HRESULT TaskScheduler::open(std::u16string_view name, Task& out) const {
  out = Task{};
  if (!machine_) return E_HANDLE;
  const DWORD err =
      machine_.read(tasksFacility(), "Activate", name, [&](Transaction& tx) { return readTask(tx, name, out); });
  if (err) out = Task{};
  return fromWin32(err);
}

HRESULT TaskScheduler::remove(std::u16string_view name) const {
  if (!machine_) return E_HANDLE;
  return fromWin32(machine_.write(tasksFacility(), "Delete", name, {{u"name", std::u16string(name)}}, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = tx.prepare("DELETE FROM task WHERE name = ?").bind(1, name).run()) return err;
    if (!tx.changes()) return ERROR_FILE_NOT_FOUND;
    return tx.prepare("DELETE FROM task_trigger WHERE task = ?").bind(1, name).run();
  }));
}

HRESULT TaskScheduler::save(const Task& task, std::u16string_view account, std::u16string_view password) const {
  if (!machine_) return E_HANDLE;
  if (!validTaskName(task.name)) return fromWin32(ERROR_INVALID_NAME);
  std::u16string runAs;
  if (!isSystemAccount(account)) {
    accounts::LocalAccounts accounts(machine_);
    accounts::AccountName found;
    if (accounts.lookupName(account, found)) return fromWin32(ERROR_NONE_MAPPED);
    runAs = found.domain.empty() ? found.name : found.domain + u"\\" + found.name;
  }
  const std::vector<Arg> args{{u"name", task.name},
                              {u"application", task.application},
                              {u"parameters", task.parameters},
                              {u"account", runAs},
                              {u"password", std::u16string(password)}};
  return fromWin32(machine_.write(tasksFacility(), "Save", task.name, args, [&](Transaction& tx) -> DWORD {
    // The run history survives a save, as it does in the scheduler's own file.
    Statement upsert = tx.prepare(
        "INSERT INTO task(name, application, parameters, folder, comment, flags, account, password, exitCode) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(name) DO UPDATE SET application = excluded.application, "
        "parameters = excluded.parameters, folder = excluded.folder, comment = excluded.comment, flags = excluded.flags, "
        "account = excluded.account, password = excluded.password");
    upsert.bind(1, task.name)
        .bind(2, task.application)
        .bind(3, task.parameters)
        .bind(4, task.folder)
        .bind(5, task.comment)
        .bind(6, task.flags)
        .bind(7, runAs)
        .bind(8, password);
    if (const DWORD err = upsert.run()) return err;
    if (const DWORD err = tx.prepare("DELETE FROM task_trigger WHERE task = ?").bind(1, task.name).run()) return err;
    for (std::size_t i = 0; i < task.triggers.size(); ++i)
      if (const DWORD err = writeTrigger(tx, task.name, i, task.triggers[i])) return err;
    return ERROR_SUCCESS;
  }));
}

HRESULT TaskScheduler::list(std::vector<std::u16string>& out) const {
  out.clear();
  if (!machine_) return E_HANDLE;
  return fromWin32(machine_.read(tasksFacility(), "Enum", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT name FROM task ORDER BY name");
    while (q.next()) out.push_back(q.text(0));
    return q.error();
  }));
}

HRESULT TaskScheduler::recordRun(std::u16string_view name, const SYSTEMTIME& started, DWORD exitCode) const {
  if (!machine_) return E_HANDLE;
  const ULONGLONG when = fileTimeOfLocal(started);
  if (when == 0) return E_INVALIDARG;
  const std::vector<Arg> args{{u"name", std::u16string(name)}, {u"exitCode", text::toUtf16(std::to_string(exitCode))}};
  return fromWin32(machine_.write(tasksFacility(), "Run", name, args, [&](Transaction& tx) -> DWORD {
    Statement update = tx.prepare("UPDATE task SET lastRun = ?, exitCode = ? WHERE name = ?");
    update.bind(1, static_cast<std::int64_t>(when)).bind(2, exitCode).bind(3, name);
    if (const DWORD err = update.run()) return err;
    return tx.changes() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }));
}

HRESULT TaskScheduler::claimRun(std::u16string_view name, const SYSTEMTIME& seenLastRun, const SYSTEMTIME& started) const {
  if (!machine_) return E_HANDLE;
  const ULONGLONG when = fileTimeOfLocal(started);
  if (when == 0) return E_INVALIDARG;
  bool taken = false;
  const DWORD err = machine_.write(tasksFacility(), "Claim", name, {{u"name", std::u16string(name)}}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT lastRun FROM task WHERE name = ?");
    q.bind(1, name);
    if (!q.next()) return q.error() ? q.error() : ERROR_FILE_NOT_FOUND;
    const SYSTEMTIME last = storedRunTime(q, 0);
    if (const DWORD done = q.run()) return done;
    if (runTime(last) != runTime(seenLastRun)) {
      taken = true;
      return ERROR_BUSY;
    }
    return tx.prepare("UPDATE task SET lastRun = ? WHERE name = ?").bind(1, static_cast<std::int64_t>(when)).bind(2, name).run();
  });
  if (taken) return S_FALSE;
  return fromWin32(err);
}

}  // namespace kes::tasks
