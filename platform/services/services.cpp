#include "platform/services/services.h"

#include <algorithm>
#include <functional>
#include <set>

#include <signal.h>
#include <cerrno>
#include <limits>

#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view servicesSeed;
}

namespace kes::services {
namespace {

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Machine;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kServiceColumns[] = {
    {"name", ColumnType::Text, true, true},
    {"displayName", ColumnType::Text, false, true, "\"\""},
    {"description", ColumnType::Text, false, false, "\"\""},
    {"type", ColumnType::Integer, false, false, "16"},
    {"start", ColumnType::Integer, false, false, "3"},
    {"errorControl", ColumnType::Integer, false, false, "1"},
    {"binaryPath", ColumnType::Text, false, false, "\"\""},
    {"loadOrderGroup", ColumnType::Text, false, true, "\"\""},
    {"tagId", ColumnType::Integer, false, false, "0"},
    {"account", ColumnType::Text, false, false, "\"LocalSystem\""},
    {"password", ColumnType::Text, false, false, "\"\""},
    {"controlsAccepted", ColumnType::Integer, false, false, "1"},
    {"state", ColumnType::Integer, false, false, "1"},
    {"pendingUntil", ColumnType::Time},
    {"processId", ColumnType::Integer, false, false, "0"},
    {"exitCode", ColumnType::Integer, false, false, "0"},
    {"specificExitCode", ColumnType::Integer, false, false, "0"},
    {"checkPoint", ColumnType::Integer, false, false, "0"},
    {"waitHint", ColumnType::Integer, false, false, "0"},
    {"deleted", ColumnType::Boolean, false, false, "false"},
    {"startDelayMs", ColumnType::Integer, false, false, "0"},
    {"stopDelayMs", ColumnType::Integer, false, false, "0"},
    {"failCode", ColumnType::Integer, false, false, "0"},
    // The Linux process that serves the service and takes its controls as signals; 0 for none.
    {"hostProcess", ColumnType::Integer, false, false, "0"},
};
// Dependencies of one position are listed in the order they were written.
constexpr Column kDependencyColumns[] = {
    {"service", ColumnType::Text, true, true},
    {"dependency", ColumnType::Text, true, true},
    {"position", ColumnType::Integer, false, false, "0"},
    {"seq", ColumnType::Order},
};
constexpr Table kTables[] = {{"service", kServiceColumns}, {"service_dep", kDependencyColumns, true}};
DWORD upgradeServices(Transaction& tx, int storedVersion);
constexpr Facility kFacility{"services", 3, kTables, {}, nullptr, upgradeServices};

// The name and what a status and its settling need come first: opening a service and reading its status
// read only those. Every statement a connection prepares is prepared once per computer, and a shorter one
// costs less, as do fewer texts widened.
constexpr std::string_view kRowColumns =
    "name, type, controlsAccepted, state, pendingUntil, processId, exitCode, specificExitCode, checkPoint, waitHint, "
    "deleted, hostProcess, displayName, description, start, errorControl, binaryPath, loadOrderGroup, tagId, account, "
    "startDelayMs, stopDelayMs, failCode";
constexpr std::string_view kStateColumns = kRowColumns.substr(0, kRowColumns.find(", displayName"));
static_assert(kStateColumns.ends_with("hostProcess"));

constexpr ULONGLONG kTicksPerMs = 10000;

constexpr DWORD kUserManagerRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                                     READ_CONTROL;
constexpr DWORD kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                     SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

struct Row {
  std::u16string name, displayName, description;
  DWORD type = 0, start = 0, errorControl = 0;
  std::u16string binaryPath, loadOrderGroup;
  DWORD tagId = 0;
  std::u16string account;
  DWORD accepted = 0, state = SERVICE_STOPPED;
  ULONGLONG pendingUntil = 0;
  DWORD processId = 0, exitCode = 0, specificExitCode = 0, checkPoint = 0, waitHint = 0;
  bool deleted = false;
  DWORD startDelayMs = 0, stopDelayMs = 0, failCode = 0;
  DWORD hostProcess = 0;
};

bool isPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

DWORD endOf(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING: return SERVICE_RUNNING;
    case SERVICE_STOP_PENDING: return SERVICE_STOPPED;
    case SERVICE_PAUSE_PENDING: return SERVICE_PAUSED;
    default: return state;
  }
}

bool processAlive(DWORD pid) {
  if (pid == 0 || pid > static_cast<DWORD>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The state the clock has brought the row to. A serving process that is gone without reporting STOPPED
// has ended abnormally, as the service control manager sees it.
void settle(Row& row, ULONGLONG now) {
  if (row.hostProcess && !processAlive(row.hostProcess)) {
    row.state = SERVICE_STOPPED;
    row.exitCode = ERROR_PROCESS_ABORTED;
    row.pendingUntil = 0;
    row.checkPoint = row.waitHint = 0;
    row.processId = row.hostProcess = 0;
    return;
  }
  if (!row.pendingUntil || now < row.pendingUntil) return;
  row.state = endOf(row.state);
  row.pendingUntil = 0;
  row.checkPoint = 0;
  row.waitHint = 0;
  if (row.state == SERVICE_STOPPED) row.processId = row.hostProcess = 0;
}

// A service marked for deletion is gone once it has stopped.
bool gone(const Row& row) { return row.deleted && row.state == SERVICE_STOPPED; }

void readState(const Statement& q, Row& r) {
  r.name = q.text(0);
  r.type = static_cast<DWORD>(q.integer(1));
  r.accepted = static_cast<DWORD>(q.integer(2));
  r.state = static_cast<DWORD>(q.integer(3));
  r.pendingUntil = static_cast<ULONGLONG>(q.integer(4));
  r.processId = static_cast<DWORD>(q.integer(5));
  r.exitCode = static_cast<DWORD>(q.integer(6));
  r.specificExitCode = static_cast<DWORD>(q.integer(7));
  r.checkPoint = static_cast<DWORD>(q.integer(8));
  r.waitHint = static_cast<DWORD>(q.integer(9));
  r.deleted = q.integer(10) != 0;
  r.hostProcess = static_cast<DWORD>(q.integer(11));
}

void readRow(const Statement& q, Row& r) {
  readState(q, r);
  r.displayName = q.text(12);
  r.description = q.text(13);
  r.start = static_cast<DWORD>(q.integer(14));
  r.errorControl = static_cast<DWORD>(q.integer(15));
  r.binaryPath = q.text(16);
  r.loadOrderGroup = q.text(17);
  r.tagId = static_cast<DWORD>(q.integer(18));
  r.account = q.text(19);
  r.startDelayMs = static_cast<DWORD>(q.integer(20));
  r.stopDelayMs = static_cast<DWORD>(q.integer(21));
  r.failCode = static_cast<DWORD>(q.integer(22));
}

// Of the row only its name and state: the configuration stays empty.
enum class RowPart { Whole, State };

// ERROR_SERVICE_DOES_NOT_EXIST for a missing service and one whose deletion has completed.
DWORD findRow(Transaction& tx, std::u16string_view name, Row& out, RowPart part = RowPart::Whole) {
  const bool whole = part == RowPart::Whole;
  Statement q = tx.prepare("SELECT " + std::string(whole ? kRowColumns : kStateColumns) + " FROM service WHERE name = ?");
  q.bind(1, name);
  if (!q.next()) return q.error() ? q.error() : ERROR_SERVICE_DOES_NOT_EXIST;
  if (whole) readRow(q, out);
  else readState(q, out);
  if (const DWORD err = q.run()) return err;
  settle(out, machine::fileTimeNow());
  return gone(out) ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_SUCCESS;
}

DWORD allRows(Transaction& tx, std::vector<Row>& out) {
  out.clear();
  Statement q = tx.prepare("SELECT " + std::string(kRowColumns) + " FROM service ORDER BY name");
  const ULONGLONG now = machine::fileTimeNow();
  while (q.next()) {
    Row r;
    readRow(q, r);
    settle(r, now);
    if (!gone(r)) out.push_back(std::move(r));
  }
  return q.error();
}

DWORD removeRow(Transaction& tx, std::u16string_view name) {
  if (const DWORD err = tx.prepare("DELETE FROM service WHERE name = ?").bind(1, name).run()) return err;
  return tx.prepare("DELETE FROM service_dep WHERE service = ?").bind(1, name).run();
}

// Writes the row's state back; a marked service that has stopped goes.
DWORD saveState(Transaction& tx, const Row& r) {
  if (gone(r)) return removeRow(tx, r.name);
  Statement update = tx.prepare(
      "UPDATE service SET state = ?, pendingUntil = ?, processId = ?, exitCode = ?, specificExitCode = ?, "
      "checkPoint = ?, waitHint = ?, controlsAccepted = ?, deleted = ?, hostProcess = ? WHERE name = ?");
  update.bind(1, r.state);
  if (r.pendingUntil) update.bind(2, static_cast<std::int64_t>(r.pendingUntil));
  else update.bindNull(2);
  return update.bind(3, r.processId)
      .bind(4, r.exitCode)
      .bind(5, r.specificExitCode)
      .bind(6, r.checkPoint)
      .bind(7, r.waitHint)
      .bind(8, r.accepted)
      .bind(9, r.deleted ? 1 : 0)
      .bind(10, r.state == SERVICE_STOPPED ? 0 : r.hostProcess)
      .bind(11, r.name)
      .run();
}

// Settles every row and lets marked services that have stopped go, before a change looks at them.
DWORD settleAll(Transaction& tx) {
  Statement q = tx.prepare("SELECT " + std::string(kRowColumns) + " FROM service WHERE pendingUntil IS NOT NULL OR deleted <> 0");
  std::vector<Row> rows;
  while (q.next()) readRow(q, rows.emplace_back());
  if (const DWORD err = q.error()) return err;
  const ULONGLONG now = machine::fileTimeNow();
  for (Row& r : rows) {
    settle(r, now);
    if (const DWORD err = saveState(tx, r)) return err;
  }
  return ERROR_SUCCESS;
}

SERVICE_STATUS_PROCESS statusOf(const Row& r) {
  SERVICE_STATUS_PROCESS s;
  s.dwServiceType = r.type;
  s.dwCurrentState = r.state;
  s.dwControlsAccepted = isPending(r.state) || r.state == SERVICE_STOPPED ? 0 : r.accepted;
  s.dwWin32ExitCode = r.exitCode;
  s.dwServiceSpecificExitCode = r.specificExitCode;
  s.dwProcessId = r.processId;
  s.dwCheckPoint = r.checkPoint;
  s.dwWaitHint = r.waitHint;
  if (r.pendingUntil) {
    const ULONGLONG now = machine::fileTimeNow();
    s.dwWaitHint = static_cast<DWORD>((r.pendingUntil - std::min(now, r.pendingUntil)) / kTicksPerMs);
    s.dwCheckPoint = r.checkPoint + 1;
  }
  return s;
}

DWORD dependenciesOf(Transaction& tx, std::u16string_view name, std::vector<std::u16string>& out) {
  out.clear();
  Statement q = tx.prepare("SELECT dependency FROM service_dep WHERE service = ? ORDER BY position, seq");
  q.bind(1, name);
  while (q.next()) out.push_back(q.text(0));
  return q.error();
}

// The services a dependency entry stands for: one service, or every member of a "+Group".
DWORD resolveDependency(Transaction& tx, std::u16string_view dependency, std::vector<std::u16string>& out) {
  out.clear();
  if (!dependency.empty() && dependency.front() == SC_GROUP_IDENTIFIER) {
    Statement q = tx.prepare("SELECT name FROM service WHERE loadOrderGroup = ? AND deleted = 0 ORDER BY tagId, name");
    q.bind(1, dependency.substr(1));
    while (q.next()) out.push_back(q.text(0));
    return q.error();
  }
  out.emplace_back(dependency);
  return ERROR_SUCCESS;
}

// Whether following the dependencies from `from` reaches `target`.
DWORD reaches(Transaction& tx, std::u16string_view from, std::u16string_view target, std::set<std::u16string>& seen,
              bool& found) {
  if (text::equalsNoCase(from, target)) {
    found = true;
    return ERROR_SUCCESS;
  }
  if (!seen.insert(text::toLower(from)).second) return ERROR_SUCCESS;
  std::vector<std::u16string> deps, members;
  if (const DWORD err = dependenciesOf(tx, from, deps)) return err;
  for (const auto& d : deps) {
    if (const DWORD err = resolveDependency(tx, d, members)) return err;
    for (const auto& m : members) {
      if (const DWORD err = reaches(tx, m, target, seen, found)) return err;
      if (found) return ERROR_SUCCESS;
    }
  }
  return ERROR_SUCCESS;
}

DWORD storeDependencies(Transaction& tx, std::u16string_view name, const std::vector<std::u16string>& deps) {
  if (const DWORD err = tx.prepare("DELETE FROM service_dep WHERE service = ?").bind(1, name).run()) return err;
  std::int64_t position = 0;
  for (const auto& d : deps) {
    if (d.empty() || d == std::u16string(1, SC_GROUP_IDENTIFIER)) return ERROR_INVALID_PARAMETER;
    Statement insert = tx.prepare(
        "INSERT OR IGNORE INTO service_dep(service, dependency, position, seq) "
        "VALUES(?, ?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM service_dep))");
    if (const DWORD err = insert.bind(1, name).bind(2, d).bind(3, position++).run()) return err;
  }
  // A service may not need itself through others.
  for (const auto& d : deps) {
    std::vector<std::u16string> members;
    if (const DWORD err = resolveDependency(tx, d, members)) return err;
    for (const auto& m : members) {
      std::set<std::u16string> seen;
      bool found = false;
      if (const DWORD err = reaches(tx, m, name, seen, found)) return err;
      if (found) return ERROR_CIRCULAR_DEPENDENCY;
    }
  }
  return ERROR_SUCCESS;
}

bool validType(DWORD type) {
  const DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  if (base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS) return true;
  return (base == SERVICE_KERNEL_DRIVER || base == SERVICE_FILE_SYSTEM_DRIVER) && !(type & SERVICE_INTERACTIVE_PROCESS);
}

bool isDriver(DWORD type) { return (type & SERVICE_DRIVER) != 0; }

DWORD validConfig(DWORD type, DWORD start, DWORD errorControl) {
  if (!validType(type) || start > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
  if (!isDriver(type) && start < SERVICE_AUTO_START) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

bool validServiceName(std::u16string_view name) {
  if (name.empty() || name.size() > 256) return false;
  return std::none_of(name.begin(), name.end(), [](char16_t c) { return c == u'/' || c == u'\\' || c < 0x20; });
}

// The account a service runs as: the local system, the two service accounts, or a user the computer knows.
DWORD validAccount(const Machine& machine, std::u16string_view account) {
  if (account.empty() || text::equalsNoCase(account, u"LocalSystem")) return ERROR_SUCCESS;
  for (const auto known : {u"NT AUTHORITY\\LocalService", u"NT AUTHORITY\\NetworkService",
                           u"NT AUTHORITY\\LOCAL SERVICE", u"NT AUTHORITY\\NETWORK SERVICE"})
    if (text::equalsNoCase(account, known)) return ERROR_SUCCESS;
  accounts::AccountName found;
  const DWORD err = accounts::LocalAccounts(machine).lookupName(account, found);
  if (err == ERROR_NONE_MAPPED || err == ERROR_INVALID_PARAMETER) return ERROR_INVALID_SERVICE_ACCOUNT;
  if (err) return err;
  return found.use == SidTypeUser ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_ACCOUNT;
}

// ERROR_DUPLICATE_SERVICE_NAME when another service has the display name as name or display name.
DWORD displayNameFree(Transaction& tx, std::u16string_view displayName, std::u16string_view self) {
  Statement q = tx.prepare("SELECT 1 FROM service WHERE (name = ?1 OR displayName = ?1) AND name <> ?2");
  q.bind(1, displayName).bind(2, self);
  if (q.next()) return q.run() ? q.error() : ERROR_DUPLICATE_SERVICE_NAME;
  return q.error();
}

bool isAdministrator() {
  const accounts::TokenPtr token = accounts::currentToken();
  return token && token->isAdministrator();
}

DWORD mapManagerAccess(DWORD access) {
  DWORD out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) out |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
  if (access & GENERIC_WRITE) out |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
  if (access & GENERIC_EXECUTE) out |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
  if (access & GENERIC_ALL) out |= SC_MANAGER_ALL_ACCESS;
  return out | SC_MANAGER_CONNECT;
}

DWORD mapServiceAccess(DWORD access) {
  DWORD out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ)
    out |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
  if (access & GENERIC_WRITE) out |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
  if (access & GENERIC_EXECUTE) out |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (access & GENERIC_ALL) out |= SERVICE_ALL_ACCESS;
  return out;
}

// Services of the computer's own processes that run while seeded without a process id get one, once:
// those sharing a process (the same program) share one.
DWORD preparePids(const Machine& m) {
  if (const DWORD err = m.prepare(servicesFacility())) return err;
  machine::Store& store = m.store();
  if (store.ready("services.pids", 1)) return ERROR_SUCCESS;
  // Mostly given before, here or by another process: that is seen without taking the write lock.
  bool pending = true;
  if (const DWORD err = store.transact(m, false, [&](Transaction& tx) -> DWORD {
        Statement q = tx.prepare(
            "SELECT 1 FROM service WHERE state <> 1 AND processId = 0 AND (type & 48) <> 0 LIMIT 1");
        pending = q.next();
        // Stepping a statement that is done runs it again, scanning the table a second time.
        return pending ? q.run() : q.error();
      }))
    return err;
  if (!pending) {
    store.setReady("services.pids", 1);
    return ERROR_SUCCESS;
  }
  const DWORD err = store.transact(m, true, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(
        "SELECT name, type, binaryPath FROM service WHERE state <> 1 AND processId = 0 AND (type & 48) <> 0 "
        "ORDER BY name");
    struct Pending {
      std::u16string name, binary;
      bool shared;
    };
    std::vector<Pending> pending;
    while (q.next()) pending.push_back({q.text(0), q.text(2), (q.integer(1) & SERVICE_WIN32_SHARE_PROCESS) != 0});
    if (const DWORD e = q.error()) return e;
    std::vector<std::pair<std::u16string, std::uint64_t>> shared;
    for (const auto& p : pending) {
      std::uint64_t pid = 0;
      const auto same = std::find_if(shared.begin(), shared.end(),
                                     [&](const auto& s) { return p.shared && text::equalsNoCase(s.first, p.binary); });
      if (same != shared.end()) {
        pid = same->second;
      } else {
        if (const DWORD e = m.nextId("process", pid)) return e;
        if (p.shared) shared.emplace_back(p.binary, pid);
      }
      if (const DWORD e = tx.prepare("UPDATE service SET processId = ? WHERE name = ?")
                              .bind(1, static_cast<std::int64_t>(pid))
                              .bind(2, p.name)
                              .run())
        return e;
    }
    return ERROR_SUCCESS;
  });
  if (err == ERROR_SUCCESS) store.setReady("services.pids", 1);
  return err;
}

// The process a starting service runs in: a running one of the same shared program's, else a new one.
DWORD processFor(Transaction& tx, const Row& r, DWORD& pid) {
  pid = 0;
  if (isDriver(r.type)) return ERROR_SUCCESS;
  if (r.type & SERVICE_WIN32_SHARE_PROCESS) {
    Statement q = tx.prepare(
        "SELECT processId FROM service WHERE binaryPath = ? AND (type & 32) <> 0 AND processId <> 0 AND name <> ? LIMIT 1");
    q.bind(1, r.binaryPath).bind(2, r.name);
    if (q.next()) pid = static_cast<DWORD>(q.integer(0));
    if (const DWORD err = q.run()) return err;
    if (pid) return ERROR_SUCCESS;
  }
  std::uint64_t next = 0;
  if (const DWORD err = tx.machine().nextId("process", next)) return err;
  pid = static_cast<DWORD>(next);
  return ERROR_SUCCESS;
}

// Starts a stopped service after its dependencies. `readyAt` is when it will be running (FILETIME);
// `immediate` ignores the fixture's delays (a restart brings everything up at once).
DWORD startOne(Transaction& tx, std::u16string_view name, bool topLevel, bool immediate,
               std::set<std::u16string>& visiting, ULONGLONG& readyAt) {
  const ULONGLONG now = machine::fileTimeNow();
  Row r;
  if (const DWORD err = findRow(tx, name, r)) return err;
  if (r.deleted) return topLevel ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_DEPENDENCY_DELETED;
  if (r.state != SERVICE_STOPPED) {
    if (topLevel) return ERROR_SERVICE_ALREADY_RUNNING;
    if (r.state == SERVICE_STOP_PENDING) return ERROR_SERVICE_DEPENDENCY_FAIL;
    readyAt = std::max(now, r.pendingUntil);
    return ERROR_SUCCESS;
  }
  if (r.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (!visiting.insert(text::toLower(r.name)).second) return ERROR_CIRCULAR_DEPENDENCY;
  ULONGLONG dependenciesReady = now;
  std::vector<std::u16string> deps, members;
  if (const DWORD err = dependenciesOf(tx, r.name, deps)) return err;
  for (const auto& d : deps) {
    if (const DWORD err = resolveDependency(tx, d, members)) return err;
    for (const auto& m : members) {
      ULONGLONG ready = now;
      const DWORD err = startOne(tx, m, false, immediate, visiting, ready);
      if (err == ERROR_SERVICE_DOES_NOT_EXIST || err == ERROR_SERVICE_DEPENDENCY_DELETED)
        return ERROR_SERVICE_DEPENDENCY_DELETED;
      if (err == ERROR_CIRCULAR_DEPENDENCY) return err;
      if (err) return ERROR_SERVICE_DEPENDENCY_FAIL;
      dependenciesReady = std::max(dependenciesReady, ready);
    }
  }
  visiting.erase(text::toLower(r.name));
  if (r.failCode) return r.failCode;
  if (const DWORD err = processFor(tx, r, r.processId)) return err;
  r.exitCode = 0;
  r.specificExitCode = 0;
  r.checkPoint = 0;
  const ULONGLONG end = immediate ? now : dependenciesReady + ULONGLONG(r.startDelayMs) * kTicksPerMs;
  if (end > now) {
    r.state = SERVICE_START_PENDING;
    r.pendingUntil = end;
  } else {
    r.state = SERVICE_RUNNING;
    r.pendingUntil = 0;
  }
  readyAt = end;
  return saveState(tx, r);
}

// Every service that needs `name`, those needing others first.
DWORD dependentsOf(Transaction& tx, std::u16string_view name, std::vector<Row>& out) {
  std::vector<Row> rows;
  if (const DWORD err = allRows(tx, rows)) return err;
  std::vector<std::u16string> order;
  std::set<std::u16string> seen;
  std::function<DWORD(std::u16string_view)> visit = [&](std::u16string_view target) -> DWORD {
    for (const Row& r : rows) {
      if (seen.contains(text::toLower(r.name))) continue;
      std::vector<std::u16string> deps, members;
      if (const DWORD err = dependenciesOf(tx, r.name, deps)) return err;
      bool needs = false;
      for (const auto& d : deps) {
        if (const DWORD err = resolveDependency(tx, d, members)) return err;
        needs = needs || std::any_of(members.begin(), members.end(), [&](const auto& m) { return text::equalsNoCase(m, target); });
      }
      if (!needs) continue;
      seen.insert(text::toLower(r.name));
      if (const DWORD err = visit(r.name)) return err;
      order.push_back(r.name);
    }
    return ERROR_SUCCESS;
  };
  seen.insert(text::toLower(name));
  if (const DWORD err = visit(name)) return err;
  out.clear();
  for (const auto& n : order)
    for (const Row& r : rows)
      if (text::equalsNoCase(r.name, n)) out.push_back(r);
  return ERROR_SUCCESS;
}

bool passesState(const Row& r, DWORD state) {
  return state == SERVICE_STATE_ALL || (state == SERVICE_ACTIVE) == (r.state != SERVICE_STOPPED);
}

ServiceEntry entryOf(const Row& r) { return {r.name, r.displayName, statusOf(r)}; }

// What a control does to a service: an error, nothing, or a new row.
// A control for a service its own process serves: checked as the service control manager checks it, then
// handed to the process as a signal (stop SIGTERM, pause SIGUSR1, continue SIGUSR2, any other code
// SIGRTMIN carrying the code); the process reports the state that follows.
DWORD signalControl(Transaction& tx, const Row& r, DWORD control) {
  if (control == 0 || control > 255 || control == SERVICE_CONTROL_SHUTDOWN) return ERROR_INVALID_PARAMETER;
  if (r.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  const bool always = control >= 128 || control == SERVICE_CONTROL_INTERROGATE;
  if (!always) {
    if (isPending(r.state)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (control > SERVICE_CONTROL_CONTINUE) return ERROR_INVALID_SERVICE_CONTROL;
    const DWORD needed = control == SERVICE_CONTROL_STOP ? SERVICE_ACCEPT_STOP : SERVICE_ACCEPT_PAUSE_CONTINUE;
    if (!(r.accepted & needed)) return ERROR_INVALID_SERVICE_CONTROL;
  }
  if (control == SERVICE_CONTROL_STOP) {
    std::vector<Row> dependents;
    if (const DWORD err = dependentsOf(tx, r.name, dependents)) return err;
    if (std::any_of(dependents.begin(), dependents.end(), [](const Row& d) { return d.state != SERVICE_STOPPED; }))
      return ERROR_DEPENDENT_SERVICES_RUNNING;
  }
  const pid_t pid = static_cast<pid_t>(r.hostProcess);
  int rc = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: rc = ::kill(pid, SIGTERM); break;
    case SERVICE_CONTROL_PAUSE: rc = ::kill(pid, SIGUSR1); break;
    case SERVICE_CONTROL_CONTINUE: rc = ::kill(pid, SIGUSR2); break;
    default: {
      sigval value{};
      value.sival_int = static_cast<int>(control);
      rc = ::sigqueue(pid, SIGRTMIN, value);
    }
  }
  if (rc == 0) return ERROR_SUCCESS;
  return errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_REQUEST_TIMEOUT;
}

DWORD applyControl(Transaction& tx, Row& r, DWORD control, bool& changes) {
  changes = false;
  if (control == 0 || control > 255 || control == SERVICE_CONTROL_SHUTDOWN) return ERROR_INVALID_PARAMETER;
  if (r.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (control >= 128 || control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
  if (isPending(r.state)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (control > SERVICE_CONTROL_CONTINUE) return ERROR_INVALID_SERVICE_CONTROL;
  const DWORD needed = control == SERVICE_CONTROL_STOP ? SERVICE_ACCEPT_STOP : SERVICE_ACCEPT_PAUSE_CONTINUE;
  if (!(r.accepted & needed)) return ERROR_INVALID_SERVICE_CONTROL;
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      std::vector<Row> dependents;
      if (const DWORD err = dependentsOf(tx, r.name, dependents)) return err;
      if (std::any_of(dependents.begin(), dependents.end(), [](const Row& d) { return d.state != SERVICE_STOPPED; }))
        return ERROR_DEPENDENT_SERVICES_RUNNING;
      const ULONGLONG now = machine::fileTimeNow();
      if (r.stopDelayMs) {
        r.state = SERVICE_STOP_PENDING;
        r.pendingUntil = now + ULONGLONG(r.stopDelayMs) * kTicksPerMs;
      } else {
        r.state = SERVICE_STOPPED;
        r.processId = 0;
      }
      changes = true;
      return ERROR_SUCCESS;
    }
    case SERVICE_CONTROL_PAUSE:
      changes = r.state != SERVICE_PAUSED;
      r.state = SERVICE_PAUSED;
      return ERROR_SUCCESS;
    default:
      changes = r.state != SERVICE_RUNNING;
      r.state = SERVICE_RUNNING;
      return ERROR_SUCCESS;
  }
}

std::u16string number(DWORD n) { return text::toUtf16(std::to_string(n)); }

std::u16string joined(const std::vector<std::u16string>& items) {
  std::u16string out;
  for (const auto& i : items) out += (out.empty() ? u"" : u",") + i;
  return out;
}

// Version 1 knew no serving processes; up to version 2 dependencies kept their order in their row ids.
DWORD upgradeServices(Transaction& tx, int storedVersion) {
  if (storedVersion < 1 || storedVersion > 2) return ERROR_REVISION_MISMATCH;
  if (storedVersion == 1)
    if (const DWORD e = tx.exec("ALTER TABLE service ADD COLUMN hostProcess INTEGER DEFAULT 0")) return e;
  if (!tx.inFile("service_dep")) return ERROR_SUCCESS;
  if (const DWORD e = tx.exec("ALTER TABLE service_dep ADD COLUMN seq INTEGER")) return e;
  return tx.exec("UPDATE service_dep SET seq = rowid");
}

}  // namespace

const Facility& servicesFacility() { return machine::seededFacility<kFacility, embedded::servicesSeed>(); }
[[maybe_unused]] const bool servicesFacilityRegistered = machine::registerFacility(servicesFacility);

DWORD ServiceManager::open(std::u16string_view computer, DWORD access, ServiceManager& out) {
  out = ServiceManager();
  Machine machine;
  if (const DWORD err = Machine::open(computer, machine)) return err;
  return open(machine, access, out);
}

DWORD ServiceManager::open(const Machine& computer, DWORD access, ServiceManager& out) {
  out = ServiceManager();
  if (!computer) return ERROR_INVALID_HANDLE;
  const DWORD rights = mapManagerAccess(access);
  if ((rights & ~kUserManagerRights) && !isAdministrator()) return ERROR_ACCESS_DENIED;
  if (const DWORD err = preparePids(computer)) return err;
  out = ServiceManager(computer, rights);
  return ERROR_SUCCESS;
}

DWORD ServiceManager::openService(std::u16string_view name, DWORD access, Service& out) const {
  out = Service();
  if (!machine_) return ERROR_INVALID_HANDLE;
  const DWORD rights = mapServiceAccess(access);
  if ((rights & ~kUserServiceRights) && !isAdministrator()) return ERROR_ACCESS_DENIED;
  std::u16string canonical;
  const DWORD err = machine_.read(servicesFacility(), "OpenService", name, [&](Transaction& tx) -> DWORD {
    Row r;
    if (const DWORD e = findRow(tx, name, r, RowPart::State)) return e;
    canonical = r.name;
    return ERROR_SUCCESS;
  });
  if (err) return err;
  out = Service(machine_, std::move(canonical), rights);
  return ERROR_SUCCESS;
}

DWORD ServiceManager::createService(std::u16string_view name, const ServiceConfig& config, std::u16string_view password,
                                    DWORD access, Service& out) const {
  out = Service();
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (!(access_ & SC_MANAGER_CREATE_SERVICE)) return ERROR_ACCESS_DENIED;
  if (!validServiceName(name)) return ERROR_INVALID_NAME;
  if (const DWORD err = validConfig(config.serviceType, config.startType, config.errorControl)) return err;
  const std::u16string account =
      config.serviceStartName.empty() && !isDriver(config.serviceType) ? u"LocalSystem" : config.serviceStartName;
  if (!isDriver(config.serviceType))
    if (const DWORD err = validAccount(machine_, account)) return err;
  const std::u16string displayName = config.displayName.empty() ? std::u16string(name) : config.displayName;
  const std::vector<Arg> args{{u"name", std::u16string(name)},
                              {u"binaryPath", config.binaryPathName},
                              {u"type", number(config.serviceType)},
                              {u"start", number(config.startType)},
                              {u"account", account},
                              {u"password", std::u16string(password)},
                              {u"dependencies", joined(config.dependencies)}};
  std::u16string canonical(name);
  const DWORD err = machine_.write(servicesFacility(), "CreateService", name, args, [&](Transaction& tx) -> DWORD {
    if (const DWORD e = settleAll(tx)) return e;
    Row existing;
    const DWORD found = findRow(tx, name, existing);
    if (found == ERROR_SUCCESS) return existing.deleted ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    if (found != ERROR_SERVICE_DOES_NOT_EXIST) return found;
    if (const DWORD e = displayNameFree(tx, displayName, name)) return e;
    if (const DWORD e = displayNameFree(tx, name, name)) return e == ERROR_DUPLICATE_SERVICE_NAME ? ERROR_SERVICE_EXISTS : e;
    Statement insert = tx.prepare(
        "INSERT INTO service(name, displayName, description, type, start, errorControl, binaryPath, loadOrderGroup, "
        "tagId, account, password, controlsAccepted, state, processId, exitCode, specificExitCode, checkPoint, "
        "waitHint, deleted, startDelayMs, stopDelayMs, failCode) "
        "VALUES(?, ?, '', ?, ?, ?, ?, ?, 0, ?, ?, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
    insert.bind(1, name)
        .bind(2, displayName)
        .bind(3, config.serviceType)
        .bind(4, config.startType)
        .bind(5, config.errorControl)
        .bind(6, config.binaryPathName)
        .bind(7, config.loadOrderGroup)
        .bind(8, account)
        .bind(9, password);
    if (const DWORD e = insert.run()) return e;
    return storeDependencies(tx, name, config.dependencies);
  });
  if (err) return err;
  out = Service(machine_, std::move(canonical), mapServiceAccess(access));
  return ERROR_SUCCESS;
}

DWORD ServiceManager::enumerate(DWORD type, DWORD state, std::vector<ServiceEntry>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (!(access_ & SC_MANAGER_ENUMERATE_SERVICE)) return ERROR_ACCESS_DENIED;
  if (!(type & SERVICE_TYPE_ALL) || (type & ~SERVICE_TYPE_ALL) || state < SERVICE_ACTIVE || state > SERVICE_STATE_ALL)
    return ERROR_INVALID_PARAMETER;
  return machine_.read(servicesFacility(), "EnumServicesStatus", {}, [&](Transaction& tx) -> DWORD {
    std::vector<Row> rows;
    if (const DWORD err = allRows(tx, rows)) return err;
    for (const Row& r : rows)
      if ((r.type & type & ~SERVICE_INTERACTIVE_PROCESS) && passesState(r, state)) out.push_back(entryOf(r));
    return ERROR_SUCCESS;
  });
}

DWORD ServiceManager::boot() const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.write(servicesFacility(), "boot", {}, {}, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = settleAll(tx)) return err;
    if (const DWORD err = tx.exec("DELETE FROM service_dep WHERE service IN (SELECT name FROM service WHERE deleted <> 0)"))
      return err;
    if (const DWORD err = tx.exec("DELETE FROM service WHERE deleted <> 0")) return err;
    if (const DWORD err = tx.exec(
            "UPDATE service SET state = 1, pendingUntil = NULL, processId = 0, exitCode = 0, specificExitCode = 0, "
            "checkPoint = 0, waitHint = 0, hostProcess = 0"))
      return err;
    std::vector<Row> rows;
    if (const DWORD err = allRows(tx, rows)) return err;
    for (DWORD start = SERVICE_BOOT_START; start <= SERVICE_AUTO_START; ++start)
      for (const Row& r : rows) {
        if (r.start != start) continue;
        std::set<std::u16string> visiting;
        ULONGLONG ready = 0;
        const DWORD err = startOne(tx, r.name, false, true, visiting, ready);
        // A service that cannot start stays stopped; the rest come up.
        if (err == ERROR_SUCCESS || err == ERROR_SERVICE_DEPENDENCY_FAIL || err == ERROR_SERVICE_DEPENDENCY_DELETED ||
            err == ERROR_CIRCULAR_DEPENDENCY || err == ERROR_SERVICE_DISABLED || err == r.failCode)
          continue;
        return err;
      }
    return ERROR_SUCCESS;
  });
}

DWORD Service::check(DWORD needed) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  return (access_ & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD Service::config(ServiceConfig& out) const {
  out = ServiceConfig{};
  if (const DWORD err = check(SERVICE_QUERY_CONFIG)) return err;
  return machine_.read(servicesFacility(), "QueryServiceConfig", name_, [&](Transaction& tx) -> DWORD {
    Row r;
    if (const DWORD err = findRow(tx, name_, r)) return err;
    out.serviceType = r.type;
    out.startType = r.start;
    out.errorControl = r.errorControl;
    out.binaryPathName = r.binaryPath;
    out.loadOrderGroup = r.loadOrderGroup;
    out.tagId = r.tagId;
    out.serviceStartName = r.account;
    out.displayName = r.displayName;
    return dependenciesOf(tx, name_, out.dependencies);
  });
}

DWORD Service::description(std::u16string& out) const {
  out.clear();
  if (const DWORD err = check(SERVICE_QUERY_CONFIG)) return err;
  return machine_.read(servicesFacility(), "QueryServiceConfig2", name_, [&](Transaction& tx) -> DWORD {
    Row r;
    if (const DWORD err = findRow(tx, name_, r)) return err;
    out = r.description;
    return ERROR_SUCCESS;
  });
}

DWORD Service::status(SERVICE_STATUS_PROCESS& out) const {
  out = SERVICE_STATUS_PROCESS{};
  if (const DWORD err = check(SERVICE_QUERY_STATUS)) return err;
  return machine_.read(servicesFacility(), "QueryServiceStatus", name_, [&](Transaction& tx) -> DWORD {
    Row r;
    if (const DWORD err = findRow(tx, name_, r, RowPart::State)) return err;
    out = statusOf(r);
    return ERROR_SUCCESS;
  });
}

DWORD Service::change(const ServiceChange& change) const {
  if (const DWORD err = check(SERVICE_CHANGE_CONFIG)) return err;
  if (change.serviceStartName)
    if (const DWORD err = validAccount(machine_, *change.serviceStartName)) return err;
  std::vector<Arg> args{{u"name", name_}};
  if (change.serviceType != SERVICE_NO_CHANGE) args.push_back({u"type", number(change.serviceType)});
  if (change.startType != SERVICE_NO_CHANGE) args.push_back({u"start", number(change.startType)});
  if (change.errorControl != SERVICE_NO_CHANGE) args.push_back({u"errorControl", number(change.errorControl)});
  if (change.binaryPathName) args.push_back({u"binaryPath", *change.binaryPathName});
  if (change.dependencies) args.push_back({u"dependencies", joined(*change.dependencies)});
  if (change.serviceStartName) args.push_back({u"account", *change.serviceStartName});
  if (change.password) args.push_back({u"password", *change.password});
  if (change.displayName) args.push_back({u"displayName", *change.displayName});
  return machine_.write(servicesFacility(), "ChangeServiceConfig", name_, args, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = settleAll(tx)) return err;
    Row r;
    if (const DWORD err = findRow(tx, name_, r)) return err;
    if (r.deleted) return ERROR_SERVICE_MARKED_FOR_DELETE;
    const DWORD type = change.serviceType == SERVICE_NO_CHANGE ? r.type : change.serviceType;
    const DWORD start = change.startType == SERVICE_NO_CHANGE ? r.start : change.startType;
    const DWORD errorControl = change.errorControl == SERVICE_NO_CHANGE ? r.errorControl : change.errorControl;
    if (isDriver(type) != isDriver(r.type)) return ERROR_INVALID_PARAMETER;
    if (const DWORD err = validConfig(type, start, errorControl)) return err;
    if (change.displayName && !change.displayName->empty())
      if (const DWORD err = displayNameFree(tx, *change.displayName, name_)) return err;
    Statement update = tx.prepare(
        "UPDATE service SET type = ?, start = ?, errorControl = ?, binaryPath = ?, loadOrderGroup = ?, account = ?, "
        "displayName = ? WHERE name = ?");
    update.bind(1, type)
        .bind(2, start)
        .bind(3, errorControl)
        .bind(4, change.binaryPathName ? *change.binaryPathName : r.binaryPath)
        .bind(5, change.loadOrderGroup ? *change.loadOrderGroup : r.loadOrderGroup)
        .bind(6, change.serviceStartName ? *change.serviceStartName : r.account)
        .bind(7, change.displayName && !change.displayName->empty() ? *change.displayName : r.displayName)
        .bind(8, name_);
    if (const DWORD err = update.run()) return err;
    // The system's own account needs no password; another keeps the one given with it.
    if (change.password || (change.serviceStartName && text::equalsNoCase(*change.serviceStartName, u"LocalSystem"))) {
      const std::u16string password = change.password ? *change.password : std::u16string();
      if (const DWORD err = tx.prepare("UPDATE service SET password = ? WHERE name = ?").bind(1, password).bind(2, name_).run())
        return err;
    }
    if (change.dependencies)
      if (const DWORD err = storeDependencies(tx, name_, *change.dependencies)) return err;
    return ERROR_SUCCESS;
  });
}

DWORD Service::setDescription(std::u16string_view description) const {
  if (const DWORD err = check(SERVICE_CHANGE_CONFIG)) return err;
  const std::vector<Arg> args{{u"name", name_}, {u"description", std::u16string(description)}};
  return machine_.write(servicesFacility(), "ChangeServiceConfig2", name_, args, [&](Transaction& tx) -> DWORD {
    Row r;
    if (const DWORD err = findRow(tx, name_, r)) return err;
    if (r.deleted) return ERROR_SERVICE_MARKED_FOR_DELETE;
    return tx.prepare("UPDATE service SET description = ? WHERE name = ?").bind(1, description).bind(2, name_).run();
  });
}

DWORD Service::start() const {
  if (const DWORD err = check(SERVICE_START)) return err;
  return machine_.write(servicesFacility(), "StartService", name_, {{u"name", name_}}, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = settleAll(tx)) return err;
    std::set<std::u16string> visiting;
    ULONGLONG ready = 0;
    return startOne(tx, name_, true, false, visiting, ready);
  });
}

DWORD Service::control(DWORD control, SERVICE_STATUS_PROCESS& out) const {
  out = SERVICE_STATUS_PROCESS{};
  DWORD needed = SERVICE_USER_DEFINED_CONTROL;
  if (control == SERVICE_CONTROL_STOP) needed = SERVICE_STOP;
  else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) needed = SERVICE_PAUSE_CONTINUE;
  else if (control == SERVICE_CONTROL_INTERROGATE) needed = SERVICE_INTERROGATE;
  if (const DWORD err = check(needed)) return err;
  // Asked first without the write lock: a control that changes nothing is no journalled change.
  bool changes = false;
  const DWORD asked = machine_.read(servicesFacility(), "ControlService", name_, [&](Transaction& tx) -> DWORD {
    Row r;
    if (const DWORD err = findRow(tx, name_, r)) return err;
    if (r.hostProcess) {
      const DWORD err = signalControl(tx, r, control);
      out = statusOf(r);
      return err;
    }
    if (const DWORD err = applyControl(tx, r, control, changes)) return err;
    out = statusOf(r);
    return ERROR_SUCCESS;
  });
  if (asked || !changes) return asked;
  const std::vector<Arg> args{{u"name", name_}, {u"control", number(control)}};
  return machine_.write(servicesFacility(), "ControlService", name_, args, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = settleAll(tx)) return err;
    Row r;
    if (const DWORD err = findRow(tx, name_, r)) return err;
    bool again = false;
    if (const DWORD err = applyControl(tx, r, control, again)) return err;
    out = statusOf(r);
    return saveState(tx, r);
  });
}

DWORD Service::remove() const {
  if (const DWORD err = check(DELETE)) return err;
  return machine_.write(servicesFacility(), "DeleteService", name_, {{u"name", name_}}, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = settleAll(tx)) return err;
    Row r;
    if (const DWORD err = findRow(tx, name_, r)) return err;
    if (r.deleted) return ERROR_SERVICE_MARKED_FOR_DELETE;
    r.deleted = true;
    return saveState(tx, r);
  });
}

DWORD Service::dependents(DWORD state, std::vector<ServiceEntry>& out) const {
  out.clear();
  if (const DWORD err = check(SERVICE_ENUMERATE_DEPENDENTS)) return err;
  if (state < SERVICE_ACTIVE || state > SERVICE_STATE_ALL) return ERROR_INVALID_PARAMETER;
  return machine_.read(servicesFacility(), "EnumDependentServices", name_, [&](Transaction& tx) -> DWORD {
    Row self;
    if (const DWORD err = findRow(tx, name_, self, RowPart::State)) return err;
    std::vector<Row> rows;
    if (const DWORD err = dependentsOf(tx, name_, rows)) return err;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      if (passesState(*it, state)) out.push_back(entryOf(*it));
    return ERROR_SUCCESS;
  });
}

DWORD Service::waitForState(DWORD state, DWORD limitMs) const {
  constexpr DWORD kPollMs = 100;
  const auto clock = machine::currentClock();
  const ULONGLONG begin = clock->steadyMs();
  for (;;) {
    SERVICE_STATUS_PROCESS s;
    if (const DWORD err = status(s)) return err;
    if (s.dwCurrentState == state) return ERROR_SUCCESS;
    const ULONGLONG elapsed = clock->steadyMs() - begin;
    if (limitMs != INFINITE && elapsed >= limitMs) return ERROR_TIMEOUT;
    // A pending state ends by the clock: sleep to its end (or the limit), not in small steps.
    ULONGLONG wait = isPending(s.dwCurrentState) && s.dwWaitHint ? s.dwWaitHint : kPollMs;
    if (limitMs != INFINITE) wait = std::min<ULONGLONG>(wait, limitMs - elapsed);
    clock->sleepMs(static_cast<DWORD>(std::max<ULONGLONG>(wait, 1)));
  }
}

DWORD reportStatus(const Machine& machine, std::u16string_view name, const SERVICE_STATUS& status) {
  if (!machine) return ERROR_INVALID_HANDLE;
  if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED) return ERROR_INVALID_PARAMETER;
  const std::vector<Arg> args{{u"name", std::u16string(name)},
                              {u"state", number(status.dwCurrentState)},
                              {u"exitCode", number(status.dwWin32ExitCode)},
                              {u"checkPoint", number(status.dwCheckPoint)},
                              {u"waitHint", number(status.dwWaitHint)}};
  return machine.write(servicesFacility(), "SetServiceStatus", name, args, [&](Transaction& tx) -> DWORD {
    Row r;
    if (const DWORD err = findRow(tx, name, r)) return err;
    r.state = status.dwCurrentState;
    r.pendingUntil = 0;
    // A stopped service accepts nothing; what it accepts when running again it says then.
    if (r.state != SERVICE_STOPPED) r.accepted = status.dwControlsAccepted;
    r.exitCode = status.dwWin32ExitCode;
    r.specificExitCode = status.dwServiceSpecificExitCode;
    r.checkPoint = status.dwCheckPoint;
    r.waitHint = status.dwWaitHint;
    if (r.state == SERVICE_STOPPED) r.processId = r.hostProcess = 0;
    return saveState(tx, r);
  });
}

DWORD attachServiceProcess(const Machine& machine, std::u16string_view name, DWORD processId) {
  if (!machine) return ERROR_INVALID_HANDLE;
  if (!processAlive(processId)) return ERROR_INVALID_PARAMETER;
  const std::vector<Arg> args{{u"name", std::u16string(name)}, {u"processId", number(processId)}};
  return machine.write(servicesFacility(), "RegisterServiceCtrlHandler", name, args, [&](Transaction& tx) -> DWORD {
    Row r;
    if (const DWORD err = findRow(tx, name, r)) return err;
    if (r.hostProcess && r.hostProcess != processId && processAlive(r.hostProcess))
      return ERROR_SERVICE_ALREADY_RUNNING;
    if (r.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    r.hostProcess = r.processId = processId;
    r.state = SERVICE_START_PENDING;
    r.pendingUntil = 0;
    r.exitCode = r.specificExitCode = 0;
    r.checkPoint = r.waitHint = 0;
    return saveState(tx, r);
  });
}

}  // namespace kes::services
