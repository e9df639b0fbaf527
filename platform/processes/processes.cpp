#include "platform/processes/processes.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "platform/accounts/token.h"
#include "platform/live/host.h"
#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/journal.h"
#include "platform/machine/opening.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "platform/win32/time.h"

namespace kes::embedded {
extern const std::string_view processesSeed;
}

namespace kes::processes {
namespace {

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kProcessColumns[] = {
    {"pid", ColumnType::Integer, true},
    {"parentPid", ColumnType::Integer, false, false, "0"},
    {"name", ColumnType::Text, false, true},
    {"imagePath", ColumnType::Text, false, false, "\"\""},
    {"commandLine", ColumnType::Text, false, false, "\"\""},
    {"user", ColumnType::Text, false, true, "\"SYSTEM\""},
    {"domain", ColumnType::Text, false, true, "\"NT AUTHORITY\""},
    {"sessionId", ColumnType::Integer, false, false, "0"},
    {"logonId", ColumnType::Integer, false, false, "0"},
    {"priority", ColumnType::Integer, false, false, "32"},
    {"threads", ColumnType::Integer, false, false, "1"},
    {"workingSet", ColumnType::Integer, false, false, "0"},
    {"creationTime", ColumnType::Time},
    {"cpuTime", ColumnType::Integer, false, false, "0"},
    {"handles", ColumnType::Integer, false, false, "0"},
    {"pageFaults", ColumnType::Integer, false, false, "0"},
    {"ioRead", ColumnType::Integer, false, false, "0"},
    {"ioWritten", ColumnType::Integer, false, false, "0"},
    {"bitness", ColumnType::Integer, false, false, "64"},
};
constexpr Column kLaunchedColumns[] = {
    {"pid", ColumnType::Integer, true},
    {"startTicks", ColumnType::Integer, false, false, "0"},
    {"sessionId", ColumnType::Integer, false, false, "0"},
    {"user", ColumnType::Text, false, true, "\"\""},
    {"domain", ColumnType::Text, false, true, "\"\""},
    // The priority class SetPriorityClass gave it; 0 while it runs at the one its nice value shows.
    {"priority", ColumnType::Integer, false, false, "0"},
};
// The top-level windows the processes show on their session's desktop.
constexpr Column kWindowColumns[] = {
    {"hwnd", ColumnType::Integer, true},
    {"pid", ColumnType::Integer, false, false, "0"},
    {"title", ColumnType::Text, false, false, "\"\""},
};
constexpr Table kTables[] = {
    {"process", kProcessColumns}, {"launched", kLaunchedColumns}, {"desktop_window", kWindowColumns}};

// New pids come after every seeded one.
DWORD raiseCounter(Transaction& tx) {
  return tx.exec(
      "INSERT INTO counter(name, next) SELECT 'process', MAX(pid) FROM process HAVING COUNT(*) > 0 "
      "ON CONFLICT(name) DO UPDATE SET next = MAX(next, excluded.next)");
}

DWORD upgradeProcesses(Transaction& tx, int storedVersion) {
  if (storedVersion < 1 || storedVersion > 3) return ERROR_REVISION_MISMATCH;
  if (storedVersion == 1)
    if (const DWORD e = tx.exec("ALTER TABLE launched ADD COLUMN priority INTEGER DEFAULT 0")) return e;
  if (storedVersion <= 2)
    if (const DWORD e = tx.exec(
            "CREATE TABLE \"desktop_window\"(\"hwnd\" INTEGER, \"pid\" INTEGER, \"title\" TEXT, PRIMARY KEY(\"hwnd\"))"))
      return e;
  for (const char* column : {"pageFaults INTEGER DEFAULT 0", "ioRead INTEGER DEFAULT 0", "ioWritten INTEGER DEFAULT 0",
                             "bitness INTEGER DEFAULT 64"})
    if (const DWORD e = tx.exec(std::string("ALTER TABLE process ADD COLUMN ") + column)) return e;
  return ERROR_SUCCESS;
}

constexpr machine::Facility kFacility{"processes", 4, kTables, {}, nullptr, upgradeProcesses, raiseCounter};

constexpr std::string_view kRowColumns =
    "pid, parentPid, name, imagePath, commandLine, user, domain, sessionId, logonId, priority, threads, workingSet, "
    "creationTime, cpuTime, handles, pageFaults, ioRead, ioWritten, bitness";

ProcessRecord readRow(const Statement& q) {
  ProcessRecord r;
  r.pid = static_cast<DWORD>(q.integer(0));
  r.parentPid = static_cast<DWORD>(q.integer(1));
  r.name = q.text(2);
  r.imagePath = q.text(3);
  r.commandLine = q.text(4);
  r.user = q.text(5);
  r.domain = q.text(6);
  r.sessionId = static_cast<DWORD>(q.integer(7));
  r.logonId = static_cast<std::uint64_t>(q.integer(8));
  r.priority = static_cast<DWORD>(q.integer(9));
  r.threads = static_cast<DWORD>(q.integer(10));
  r.workingSet = static_cast<ULONGLONG>(q.integer(11));
  r.creationTime = q.isNull(12) ? 0 : static_cast<ULONGLONG>(q.integer(12));
  r.cpuTime = static_cast<ULONGLONG>(q.integer(13));
  r.handles = static_cast<DWORD>(q.integer(14));
  r.pageFaults = static_cast<DWORD>(q.integer(15));
  r.ioRead = static_cast<ULONGLONG>(q.integer(16));
  r.ioWritten = static_cast<ULONGLONG>(q.integer(17));
  r.bitness = q.integer(18) == 32 ? 32 : 64;
  return r;
}

std::uint64_t logonOf(const sessions::SessionRecord& s) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(s.logonId.HighPart)) << 32) | s.logonId.LowPart;
}

bool validClass(DWORD c) {
  return c == IDLE_PRIORITY_CLASS || c == BELOW_NORMAL_PRIORITY_CLASS || c == NORMAL_PRIORITY_CLASS ||
         c == ABOVE_NORMAL_PRIORITY_CLASS || c == HIGH_PRIORITY_CLASS || c == REALTIME_PRIORITY_CLASS;
}

DWORD classOfNice(std::int64_t nice) {
  if (nice >= 15) return IDLE_PRIORITY_CLASS;
  if (nice >= 5) return BELOW_NORMAL_PRIORITY_CLASS;
  if (nice > -5) return NORMAL_PRIORITY_CLASS;
  if (nice > -15) return ABOVE_NORMAL_PRIORITY_CLASS;
  return HIGH_PRIORITY_CLASS;
}

// Programs of the 32-bit folders run under WOW64.
DWORD bitnessOfImage(std::u16string_view path) {
  const std::u16string lower = text::toLower(path);
  return lower.find(u"\\program files (x86)\\") != std::u16string::npos ||
                 lower.find(u"\\windows\\syswow64\\") != std::u16string::npos
             ? 32
             : 64;
}

std::u16string baseName(std::u16string_view path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// What converts /proc's clock ticks, read once.
struct HostClock {
  long ticks = 100;
  long pageSize = 4096;
  std::uint64_t bootSeconds = 0;
};

const HostClock& hostClock() {
  static const HostClock c = [] {
    HostClock h;
    if (const long t = ::sysconf(_SC_CLK_TCK); t > 0) h.ticks = t;
    if (const long p = ::sysconf(_SC_PAGESIZE); p > 0) h.pageSize = p;
    if (const auto b = live::readStat().bootTime) h.bootSeconds = *b;
    return h;
  }();
  return c;
}

struct Launched {
  std::uint64_t startTicks = 0;
  DWORD sessionId = 0;
  std::u16string user;
  std::u16string domain;
  DWORD priority = 0;
};

// A real process's handles are its open descriptors.
DWORD countDescriptors(DWORD pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  DWORD count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

ProcessRecord realRecord(const live::LiveProcess& p, const Launched* launched) {
  const HostClock& c = hostClock();
  ProcessRecord r;
  r.real = true;
  r.pid = p.stat.pid;
  r.parentPid = p.stat.ppid;
  r.imagePath = p.args.empty() ? std::u16string() : text::toUtf16(p.args.front());
  r.name = r.imagePath.empty() ? text::toUtf16(p.stat.comm) : baseName(r.imagePath);
  for (std::size_t i = 0; i < p.args.size(); ++i) {
    if (i) r.commandLine += u' ';
    r.commandLine += text::toUtf16(p.args[i]);
  }
  if (launched) {
    r.sessionId = launched->sessionId;
    r.user = launched->user;
    r.domain = launched->domain;
  } else {
    r.user = u"SYSTEM";
    r.domain = u"NT AUTHORITY";
  }
  r.priority = launched && launched->priority ? launched->priority : classOfNice(p.stat.nice);
  r.handles = countDescriptors(p.stat.pid);
  r.threads = static_cast<DWORD>(p.stat.threads);
  r.workingSet = p.stat.rssPages * static_cast<ULONGLONG>(c.pageSize);
  r.creationTime = static_cast<ULONGLONG>(win32::kFileTimeUnixEpoch) +
                   (c.bootSeconds * 10000000ULL) + p.stat.startTime * (10000000ULL / static_cast<ULONGLONG>(c.ticks));
  r.cpuTime = (p.stat.utime + p.stat.stime) * (10000000ULL / static_cast<ULONGLONG>(c.ticks));
  r.pageFaults = static_cast<DWORD>(p.stat.minorFaults + p.stat.majorFaults);
  const live::PidIo io = live::readProcessIo(p.stat.pid);
  r.ioRead = io.readBytes.value_or(0);
  r.ioWritten = io.writtenBytes.value_or(0);
  r.bitness = live::readExecutableClass(p.stat.pid).value_or(64);
  return r;
}

bool running(const live::LiveProcess& p) { return p.stat.state != 'Z' && p.stat.state != 'X'; }

// The sessions as the rows see them: id to logon, and the shells.
DWORD readSessions(const machine::Machine& m, std::vector<sessions::SessionRecord>& out) {
  return sessions::Sessions(m).enumerate(out);
}

// Seeded rows of a user session belong to its logon, which the seed cannot know.
DWORD prepareProcesses(const machine::Machine& m) {
  if (!m) return ERROR_INVALID_HANDLE;
  if (const DWORD err = m.prepare(processesFacility())) return err;
  machine::Store& store = m.store();
  if (store.ready("processes.logons", 1)) return ERROR_SUCCESS;
  std::vector<sessions::SessionRecord> all;
  if (const DWORD err = readSessions(m, all)) return err;
  const DWORD err = store.transact(m, true, [&](Transaction& tx) -> DWORD {
    for (const auto& s : all)
      if (const DWORD e = tx.prepare("UPDATE process SET logonId = ? WHERE sessionId = ? AND logonId = 0")
                              .bind(1, static_cast<std::int64_t>(logonOf(s)))
                              .bind(2, static_cast<std::int64_t>(s.id))
                              .run())
        return e;
    return ERROR_SUCCESS;
  });
  if (err) return err;
  store.setReady("processes.logons", 1);
  return ERROR_SUCCESS;
}

DWORD readLaunched(Transaction& tx, std::map<DWORD, Launched>& out) {
  Statement q = tx.prepare("SELECT pid, startTicks, sessionId, user, domain, priority FROM launched");
  while (q.next())
    out[static_cast<DWORD>(q.integer(0))] =
        Launched{static_cast<std::uint64_t>(q.integer(1)), static_cast<DWORD>(q.integer(2)), q.text(3), q.text(4),
                 static_cast<DWORD>(q.integer(5))};
  return q.error();
}

// A pid names one running process: one our launcher registered, while it runs (same start time), rather
// than a simulated row or a session's shell that was given the same number.
const Launched* runningRegistered(const std::map<DWORD, Launched>& launched, const live::LiveProcess& p) {
  const auto it = launched.find(p.stat.pid);
  return it != launched.end() && running(p) && it->second.startTicks == p.stat.startTime ? &it->second : nullptr;
}

// The same for a pid alone; /proc is read only when the launcher registered the number.
bool runsRegistered(const std::map<DWORD, Launched>& launched, DWORD pid) {
  if (!launched.count(pid)) return false;
  const auto p = live::readProcess(pid);
  return p && runningRegistered(launched, *p);
}

// The simulated rows still alive and the shells, by pid.
DWORD simulatedRows(Transaction& tx, const std::vector<sessions::SessionRecord>& all,
                    std::map<DWORD, ProcessRecord>& out, std::optional<DWORD> only = std::nullopt) {
  std::map<DWORD, std::uint64_t> logons;
  for (const auto& s : all)
    if (!s.user.empty()) logons[s.id] = logonOf(s);
  Statement q = only ? tx.prepare("SELECT " + std::string(kRowColumns) + " FROM process WHERE pid = ?")
                     : tx.prepare("SELECT " + std::string(kRowColumns) + " FROM process");
  if (only) q.bind(1, static_cast<std::int64_t>(*only));
  while (q.next()) {
    ProcessRecord r = readRow(q);
    if (r.sessionId != 0) {
      const auto it = logons.find(r.sessionId);
      if (it == logons.end() || it->second != r.logonId) continue;
    }
    out[r.pid] = std::move(r);
  }
  if (const DWORD err = q.error()) return err;
  for (const auto& s : all) {
    if (s.user.empty() || s.shell.empty() || !s.shellPid) continue;
    if (only && *only != s.shellPid) continue;
    ProcessRecord r;
    r.pid = s.shellPid;
    r.name = s.shell;
    r.imagePath = u"C:\\Windows\\" + s.shell;
    r.commandLine = r.imagePath;
    r.user = s.user;
    r.domain = s.domain;
    r.sessionId = s.id;
    r.logonId = logonOf(s);
    r.creationTime = s.logonTime;
    out[r.pid] = std::move(r);
  }
  return ERROR_SUCCESS;
}

// The simulated row or shell a pid names, unless a registered process that runs has that pid now.
DWORD simulatedOnly(Transaction& tx, const std::vector<sessions::SessionRecord>& all, DWORD pid,
                    std::map<DWORD, ProcessRecord>& out) {
  std::map<DWORD, Launched> launched;
  if (const DWORD e = readLaunched(tx, launched)) return e;
  return runsRegistered(launched, pid) ? ERROR_SUCCESS : simulatedRows(tx, all, out, pid);
}

bool isShell(const std::vector<sessions::SessionRecord>& all, DWORD pid) {
  return std::any_of(all.begin(), all.end(), [&](const auto& s) { return !s.user.empty() && s.shellPid == pid; });
}

// A real process may be acted on only if our launcher registered it, and it is still that process (a
// reused pid starts at another time); every other Linux process is left alone. On a root other than the
// host's own, only the registered processes are seen at all.
DWORD checkLaunchedHere(Transaction& tx, const machine::Machine& machine, DWORD pid) {
  if (pid == 0) return ERROR_INVALID_PARAMETER;
  const auto p = live::readProcess(pid);
  if (!p || !running(*p)) return ERROR_INVALID_PARAMETER;
  std::map<DWORD, Launched> launched;
  if (const DWORD e = readLaunched(tx, launched)) return e;
  if (runningRegistered(launched, *p)) return ERROR_SUCCESS;
  return machine.live() ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER;
}

}  // namespace

const machine::Facility& processesFacility() { return machine::seededFacility<kFacility, embedded::processesSeed>(); }
[[maybe_unused]] const bool processesFacilityRegistered = machine::registerFacility(processesFacility);

DWORD Processes::open(std::u16string_view computer, Processes& out) { return machine::openHandle(computer, out); }

DWORD Processes::list(std::vector<ProcessRecord>& out) const {
  out.clear();
  if (const DWORD err = prepareProcesses(machine_)) return err;
  std::vector<sessions::SessionRecord> all;
  if (const DWORD err = readSessions(machine_, all)) return err;
  std::map<DWORD, ProcessRecord> rows;
  std::map<DWORD, Launched> launched;
  const DWORD err = machine_.read(processesFacility(), "List", {}, [&](Transaction& tx) -> DWORD {
    if (const DWORD e = simulatedRows(tx, all, rows)) return e;
    return readLaunched(tx, launched);
  });
  if (err) return err;
  // What this system made keeps its pid; a Linux process of the same number is not shown over it. A
  // registered process that runs is shown over a simulated row of its number.
  if (machine_.live()) {
    for (const live::LiveProcess& p : live::readProcesses()) {
      if (!running(p)) continue;
      if (const Launched* ours = runningRegistered(launched, p))
        rows.insert_or_assign(p.stat.pid, realRecord(p, ours));
      else if (!rows.count(p.stat.pid))
        rows.emplace(p.stat.pid, realRecord(p, nullptr));
    }
  } else {
    for (const auto& [pid, row] : launched)
      if (const auto p = live::readProcess(pid))
        if (const Launched* ours = runningRegistered(launched, *p)) rows.insert_or_assign(pid, realRecord(*p, ours));
  }
  out.reserve(rows.size());
  for (auto& [pid, r] : rows) out.push_back(std::move(r));
  return ERROR_SUCCESS;
}

DWORD Processes::windows(std::vector<WindowRecord>& out) const {
  out.clear();
  std::vector<ProcessRecord> running;
  if (const DWORD err = list(running)) return err;
  std::map<DWORD, DWORD> sessionOf;
  for (const ProcessRecord& r : running) sessionOf[r.pid] = r.sessionId;
  return machine_.read(processesFacility(), "Windows", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT hwnd, pid, title FROM desktop_window ORDER BY hwnd");
    while (q.next()) {
      const auto pid = static_cast<DWORD>(q.integer(1));
      const auto session = sessionOf.find(pid);
      if (session == sessionOf.end()) continue;
      out.push_back({static_cast<DWORD>(q.integer(0)), pid, session->second, q.text(2)});
    }
    return q.error();
  });
}

DWORD Processes::query(DWORD pid, ProcessRecord& out) const {
  out = {};
  if (const DWORD err = prepareProcesses(machine_)) return err;
  std::vector<sessions::SessionRecord> all;
  if (const DWORD err = readSessions(machine_, all)) return err;
  std::map<DWORD, ProcessRecord> rows;
  std::map<DWORD, Launched> launched;
  const DWORD err = machine_.read(processesFacility(), "Query", {}, [&](Transaction& tx) -> DWORD {
    if (const DWORD e = simulatedRows(tx, all, rows, pid)) return e;
    return readLaunched(tx, launched);
  });
  if (err) return err;
  const auto row = rows.find(pid);
  const auto p = pid != 0 && (launched.count(pid) || row == rows.end()) ? live::readProcess(pid) : std::nullopt;
  const Launched* ours = p ? runningRegistered(launched, *p) : nullptr;
  if (row != rows.end() && !ours) {
    out = row->second;
    return ERROR_SUCCESS;
  }
  if (ours || (p && running(*p) && machine_.live())) {
    out = realRecord(*p, ours);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD Processes::terminate(DWORD pid, UINT exitCode) const {
  if (const DWORD err = prepareProcesses(machine_)) return err;
  std::vector<sessions::SessionRecord> all;
  if (const DWORD err = readSessions(machine_, all)) return err;
  // A shell ends as any process does; its session keeps its user.
  ProcessRecord real;
  if (isShell(all, pid) && registered(pid, real) != ERROR_SUCCESS) return sessions::Sessions(machine_).endShell(pid);
  const std::vector<Arg> args = {{u"pid", text::toUtf16(std::to_string(pid))},
                                 {u"exitCode", text::toUtf16(std::to_string(exitCode))}};
  return machine_.write(processesFacility(), "terminate", text::toUtf16(std::to_string(pid)), args,
                        [&](Transaction& tx) -> DWORD {
                          std::map<DWORD, ProcessRecord> rows;
                          if (const DWORD e = simulatedOnly(tx, all, pid, rows)) return e;
                          if (rows.count(pid)) {
                            return tx.prepare("DELETE FROM process WHERE pid = ?")
                                .bind(1, static_cast<std::int64_t>(pid))
                                .run();
                          }
                          if (const DWORD e = checkLaunchedHere(tx, machine_, pid)) return e;
                          if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return win32::errnoToWin32(errno);
                          return tx.prepare("DELETE FROM launched WHERE pid = ?")
                              .bind(1, static_cast<std::int64_t>(pid))
                              .run();
                        });
}

DWORD Processes::setPriority(DWORD pid, DWORD priorityClass) const {
  if (!validClass(priorityClass)) return ERROR_INVALID_PARAMETER;
  if (const DWORD err = prepareProcesses(machine_)) return err;
  std::vector<sessions::SessionRecord> all;
  if (const DWORD err = readSessions(machine_, all)) return err;
  const std::vector<Arg> args = {{u"pid", text::toUtf16(std::to_string(pid))},
                                 {u"priority", text::toUtf16(std::to_string(priorityClass))}};
  return machine_.write(processesFacility(), "setPriority", text::toUtf16(std::to_string(pid)), args,
                        [&](Transaction& tx) -> DWORD {
                          std::map<DWORD, ProcessRecord> rows;
                          if (const DWORD e = simulatedOnly(tx, all, pid, rows)) return e;
                          if (rows.count(pid)) {
                            if (isShell(all, pid)) return ERROR_ACCESS_DENIED;
                            return tx.prepare("UPDATE process SET priority = ? WHERE pid = ?")
                                .bind(1, static_cast<std::int64_t>(priorityClass))
                                .bind(2, static_cast<std::int64_t>(pid))
                                .run();
                          }
                          // The class is kept in the row: the Linux process keeps its scheduling.
                          if (const DWORD e = checkLaunchedHere(tx, machine_, pid)) return e;
                          return tx.prepare("UPDATE launched SET priority = ? WHERE pid = ?")
                              .bind(1, static_cast<std::int64_t>(priorityClass))
                              .bind(2, static_cast<std::int64_t>(pid))
                              .run();
                        });
}

DWORD Processes::alive(DWORD pid, bool& out) const {
  out = false;
  ProcessRecord r;
  const DWORD err = query(pid, r);
  if (err == ERROR_SUCCESS) out = true;
  return err == ERROR_INVALID_PARAMETER ? ERROR_SUCCESS : err;
}

DWORD Processes::start(const StartRequest& request, DWORD& pid) const {
  pid = 0;
  if (request.imagePath.empty() || !validClass(request.priority)) return ERROR_INVALID_PARAMETER;
  if (const DWORD err = prepareProcesses(machine_)) return err;
  if (machine_.live()) return ERROR_NOT_SUPPORTED;
  sessions::SessionRecord owner;
  if (request.sessionId != 0) {
    const DWORD err = sessions::Sessions(machine_).query(request.sessionId, owner);
    if (err) return err;
    if (owner.user.empty()) return ERROR_NO_SUCH_LOGON_SESSION;
  }
  // Any user starts programs of their own in a session of their own; the system keeps the table, and the
  // journal names the starter.
  const accounts::TokenPtr starter = accounts::currentToken();
  const bool ownSession = starter && request.sessionId != 0 && starter->sessionId() == request.sessionId &&
                          (request.user.empty() || (text::equalsNoCase(request.user, starter->name()) &&
                                                    text::equalsNoCase(request.domain, starter->domain())));
  if (!ownSession && !(starter && starter->isAdministrator())) return ERROR_ACCESS_DENIED;
  const machine::ScopedActor actor(machine::actor().empty() && starter ? starter->user().text() : machine::actor());
  const accounts::ScopedImpersonation system(ownSession ? accounts::systemToken() : starter);
  const std::vector<Arg> args = {{u"imagePath", request.imagePath},
                                 {u"commandLine", request.commandLine},
                                 {u"sessionId", text::toUtf16(std::to_string(request.sessionId))}};
  std::uint64_t next = 0;
  const DWORD err = machine_.write(processesFacility(), "start", request.imagePath, args, [&](Transaction& tx) -> DWORD {
    // The number must not be that of a registered process that runs: a pid names one process.
    std::map<DWORD, Launched> launched;
    if (const DWORD e = readLaunched(tx, launched)) return e;
    do {
      if (const DWORD e = machine_.nextId("process", next)) return e;
    } while (runsRegistered(launched, static_cast<DWORD>(next)));
    Statement insert = tx.prepare(
        "INSERT INTO process (pid, parentPid, name, imagePath, commandLine, user, domain, sessionId, logonId, "
        "priority, threads, workingSet, creationTime, cpuTime, handles, bitness) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "1, 0, ?, 0, 0, ?)");
    insert.bind(1, static_cast<std::int64_t>(next))
        .bind(2, static_cast<std::int64_t>(request.parentPid))
        .bind(3, baseName(request.imagePath))
        .bind(4, request.imagePath)
        .bind(5, request.commandLine.empty() ? request.imagePath : request.commandLine)
        .bind(6, !request.user.empty() ? request.user : request.sessionId ? owner.user : std::u16string(u"SYSTEM"))
        .bind(7, !request.user.empty() ? request.domain
                 : request.sessionId  ? owner.domain
                                      : std::u16string(u"NT AUTHORITY"))
        .bind(8, static_cast<std::int64_t>(request.sessionId))
        .bind(9, static_cast<std::int64_t>(request.sessionId ? logonOf(owner) : 0))
        .bind(10, static_cast<std::int64_t>(request.priority))
        .bind(11, static_cast<std::int64_t>(machine::fileTimeNow()))
        .bind(12, static_cast<std::int64_t>(bitnessOfImage(request.imagePath)));
    return insert.run();
  });
  if (err == ERROR_SUCCESS) pid = static_cast<DWORD>(next);
  return err;
}

DWORD Processes::registerLaunched(DWORD pid, DWORD sessionId, std::u16string_view user,
                                  std::u16string_view domain) const {
  if (const DWORD err = prepareProcesses(machine_)) return err;
  const auto p = live::readProcess(pid);
  if (pid == 0 || !p || !running(*p)) return ERROR_INVALID_PARAMETER;
  const std::vector<Arg> args = {{u"pid", text::toUtf16(std::to_string(pid))},
                                 {u"sessionId", text::toUtf16(std::to_string(sessionId))},
                                 {u"user", std::u16string(user)},
                                 {u"domain", std::u16string(domain)}};
  return machine_.write(processesFacility(), "registerLaunched", text::toUtf16(std::to_string(pid)), args,
                        [&](Transaction& tx) -> DWORD {
                          // Rows of processes that have ended go, so the table stays as small as what runs.
                          std::map<DWORD, Launched> launched;
                          if (const DWORD e = readLaunched(tx, launched)) return e;
                          for (const auto& [old, row] : launched) {
                            const auto q = live::readProcess(old);
                            if (q && running(*q) && q->stat.startTime == row.startTicks) continue;
                            if (const DWORD e = tx.prepare("DELETE FROM launched WHERE pid = ?")
                                                    .bind(1, static_cast<std::int64_t>(old))
                                                    .run())
                              return e;
                          }
                          return tx.prepare("INSERT OR REPLACE INTO launched (pid, startTicks, sessionId, user, "
                                            "domain) VALUES (?, ?, ?, ?, ?)")
                              .bind(1, static_cast<std::int64_t>(pid))
                              .bind(2, static_cast<std::int64_t>(p->stat.startTime))
                              .bind(3, static_cast<std::int64_t>(sessionId))
                              .bind(4, user)
                              .bind(5, domain)
                              .run();
                        });
}

DWORD Processes::registered(DWORD pid, ProcessRecord& out) const {
  out = {};
  if (const DWORD err = prepareProcesses(machine_)) return err;
  const auto p = pid ? live::readProcess(pid) : std::nullopt;
  if (!p || !running(*p)) return ERROR_NOT_FOUND;
  std::map<DWORD, Launched> launched;
  if (const DWORD err = machine_.read(processesFacility(), "Registered", text::toUtf16(std::to_string(pid)),
                                      [&](Transaction& tx) { return readLaunched(tx, launched); }))
    return err;
  const auto it = launched.find(pid);
  if (it == launched.end() || it->second.startTicks != p->stat.startTime) return ERROR_NOT_FOUND;
  out = realRecord(*p, &it->second);
  return ERROR_SUCCESS;
}

DWORD Processes::endAll() const {
  if (const DWORD err = prepareProcesses(machine_)) return err;
  return machine_.write(processesFacility(), "endAll", {}, {},
                        [&](Transaction& tx) -> DWORD { return tx.exec("DELETE FROM process"); });
}

}  // namespace kes::processes
