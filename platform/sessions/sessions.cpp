#include "platform/sessions/sessions.h"

#include <algorithm>

#include "platform/accounts/accounts.h"
#include "platform/accounts/profile.h"
#include "platform/fs/root.h"
#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view sessionsSeed;
}

namespace kes::sessions {
namespace {

using accounts::Sid;
using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Machine;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kSessionColumns[] = {
    {"id", ColumnType::Integer, true},
    {"station", ColumnType::Text, false, true},
    {"state", ColumnType::Integer, false, false, "1"},
    {"user", ColumnType::Text, false, true, "\"\""},
    {"domain", ColumnType::Text, false, true, "\"\""},
    {"sid", ColumnType::Sid},
    {"clientName", ColumnType::Text, false, false, "\"\""},
    {"clientFamily", ColumnType::Integer, false, false, "0"},
    {"clientAddress", ColumnType::Bytes},
    {"logonTime", ColumnType::Time},
    {"logonId", ColumnType::Integer, false, false, "0"},
    {"locked", ColumnType::Boolean, false, false, "false"},
    {"shell", ColumnType::Text, false, false, "\"explorer.exe\""},
    {"shellPid", ColumnType::Integer, false, false, "0"},
};
constexpr Column kTerminalColumns[] = {
    {"console", ColumnType::Integer, false, false, "1"},
    {"installMode", ColumnType::Boolean, false, false, "false"},
};
constexpr Table kTables[] = {{"session", kSessionColumns}, {"terminal", kTerminalColumns}};

constexpr std::u16string_view kConsole = u"Console";
constexpr std::string_view kRowColumns =
    "id, station, state, user, domain, sid, clientName, clientFamily, clientAddress, logonTime, logonId, locked, "
    "shell, shellPid";

// The Linux user sits at the host's console.
DWORD seedHostConsole(Transaction& tx) {
  const std::u16string full = fs::userName();
  const std::u16string user = full.substr(full.rfind(u'\\') + 1);
  if (user.empty()) return ERROR_SUCCESS;
  return tx.prepare("UPDATE session SET user = ?, domain = ?, state = 0, logonTime = ? WHERE station = 'Console'")
      .bind(1, user)
      .bind(2, fs::computerName())
      .bind(3, static_cast<std::int64_t>(machine::fileTimeNow()))
      .run();
}

constexpr Facility kFacility{"sessions", 1, kTables, {}, seedHostConsole};

void readRow(const Statement& q, SessionRecord& r) {
  r.id = static_cast<DWORD>(q.integer(0));
  r.station = q.text(1);
  r.state = static_cast<WTS_CONNECTSTATE_CLASS>(q.integer(2));
  r.user = q.text(3);
  r.domain = q.text(4);
  Sid::parse(q.text(5), r.sid);
  r.clientName = q.text(6);
  r.clientAddress.AddressFamily = static_cast<DWORD>(q.integer(7));
  const std::vector<BYTE> address = q.blob(8);
  std::copy_n(address.begin(), std::min(address.size(), sizeof r.clientAddress.Address), r.clientAddress.Address);
  r.logonTime = static_cast<ULONGLONG>(q.integer(9));
  const auto logonId = static_cast<ULONGLONG>(q.integer(10));
  r.logonId = LUID{static_cast<DWORD>(logonId & 0xFFFFFFFFu), static_cast<LONG>(logonId >> 32)};
  r.locked = q.integer(11) != 0;
  r.shell = q.text(12);
  r.shellPid = r.user.empty() ? 0 : static_cast<DWORD>(q.integer(13));
}

DWORD findSession(Transaction& tx, DWORD id, SessionRecord& out) {
  Statement q = tx.prepare("SELECT " + std::string(kRowColumns) + " FROM session WHERE id = ?");
  q.bind(1, static_cast<std::int64_t>(id));
  if (!q.next()) return q.error() ? q.error() : ERROR_NO_SUCH_LOGON_SESSION;
  readRow(q, out);
  return q.run();
}

// The sessions that stay when their user leaves: the services' and the console.
bool staysWithoutUser(const SessionRecord& r) { return r.id == 0 || text::equalsNoCase(r.station, kConsole); }

// Logs the user of one session off: a lasting session waits for the next, another ends.
DWORD endUser(Transaction& tx, const SessionRecord& r) {
  if (!staysWithoutUser(r)) {
    if (const DWORD err = tx.prepare("DELETE FROM session WHERE id = ?").bind(1, static_cast<std::int64_t>(r.id)).run())
      return err;
    return tx.prepare("UPDATE terminal SET console = ? WHERE console = ?")
        .bind(1, static_cast<std::int64_t>(kNoConsoleSession))
        .bind(2, static_cast<std::int64_t>(r.id))
        .run();
  }
  return tx.prepare(
               "UPDATE session SET user = '', domain = '', sid = NULL, logonTime = NULL, logonId = 0, locked = 0, "
               "shellPid = 0, shell = 'explorer.exe', state = CASE WHEN id = 0 THEN 4 ELSE 1 END WHERE id = ?")
      .bind(1, static_cast<std::int64_t>(r.id))
      .run();
}

// Seeded sessions with a user get what the seed cannot know, once: the user's SID when the computer
// knows the account, a logon id, the shell's process id, and the profile of their earlier logon.
DWORD prepareSessions(const Machine& m) {
  if (!m) return ERROR_INVALID_HANDLE;
  if (const DWORD err = m.prepare(sessionsFacility())) return err;
  machine::Store& store = m.store();
  if (store.ready("sessions.users", 1)) return ERROR_SUCCESS;
  std::vector<Sid> users;
  const DWORD err = store.transact(m, true, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT " + std::string(kRowColumns) + " FROM session WHERE user <> '' ORDER BY id");
    std::vector<SessionRecord> rows;
    while (q.next()) readRow(q, rows.emplace_back());
    if (const DWORD e = q.error()) return e;
    for (SessionRecord& r : rows) {
      if (!r.sid) {
        accounts::AccountName account;
        if (accounts::LocalAccounts(m).lookupName(r.domain + u"\\" + r.user, account) == ERROR_SUCCESS &&
            account.use == SidTypeUser)
          r.sid = account.sid;
      }
      std::uint64_t id = 0;
      if (r.logonId == LUID{})
        if (const DWORD e = m.nextId("logon", id)) return e;
      std::uint64_t pid = r.shellPid;
      if (!r.shell.empty() && !pid)
        if (const DWORD e = m.nextId("process", pid)) return e;
      if (r.sid) users.push_back(r.sid);
      Statement update = tx.prepare(
          "UPDATE session SET sid = ?, logonId = CASE WHEN logonId = 0 THEN ? ELSE logonId END, shellPid = ? WHERE id = ?");
      if (r.sid) update.bind(1, r.sid.text());
      else update.bindNull(1);
      if (const DWORD e = update.bind(2, static_cast<std::int64_t>(0x10000 + id))
                              .bind(3, static_cast<std::int64_t>(pid))
                              .bind(4, static_cast<std::int64_t>(r.id))
                              .run())
        return e;
    }
    return ERROR_SUCCESS;
  });
  if (err) return err;
  // A seeded user has logged on before: the profile is there, as the first logon made it.
  const accounts::ScopedImpersonation system(accounts::systemToken());
  for (const Sid& sid : users) {
    accounts::TokenPtr token;
    if (accounts::makeToken(m, sid, LOGON32_LOGON_INTERACTIVE, 0, token) == ERROR_SUCCESS)
      if (const DWORD e = accounts::ensureProfile(m, *token)) return e;
  }
  store.setReady("sessions.users", 1);
  return ERROR_SUCCESS;
}

std::u16string number(std::int64_t n) { return text::toUtf16(std::to_string(n)); }

}  // namespace

const Facility& sessionsFacility() { return machine::seededFacility<kFacility, embedded::sessionsSeed>(); }
[[maybe_unused]] const bool sessionsFacilityRegistered = machine::registerFacility(sessionsFacility);

DWORD Sessions::open(std::u16string_view computer, Sessions& out) { return machine::openHandle(computer, out); }

DWORD Sessions::enumerate(std::vector<SessionRecord>& out) const {
  out.clear();
  if (const DWORD err = prepareSessions(machine_)) return err;
  return machine_.read(sessionsFacility(), "WTSEnumerateSessions", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT " + std::string(kRowColumns) + " FROM session ORDER BY id");
    while (q.next()) readRow(q, out.emplace_back());
    return q.error();
  });
}

DWORD Sessions::query(DWORD id, SessionRecord& out) const {
  out = SessionRecord{};
  if (const DWORD err = prepareSessions(machine_)) return err;
  return machine_.read(sessionsFacility(), "WTSQuerySessionInformation", number(id),
                       [&](Transaction& tx) { return findSession(tx, id, out); });
}

DWORD Sessions::queryInformation(DWORD id, DWORD infoClass, SessionInformation& out) const {
  out = SessionInformation{};
  SessionRecord r;
  switch (infoClass) {
    case WTSSessionId:
    case WTSUserName:
    case WTSWinStationName:
    case WTSDomainName:
    case WTSConnectState:
    case WTSClientName:
    case WTSClientAddress: break;
    default: return ERROR_INVALID_PARAMETER;
  }
  if (const DWORD err = query(id, r)) return err;
  switch (infoClass) {
    case WTSSessionId: out.number = r.id; break;
    case WTSUserName: out.text = r.user; break;
    case WTSWinStationName: out.text = r.station; break;
    case WTSDomainName: out.text = r.domain; break;
    case WTSConnectState: out.number = r.state; break;
    case WTSClientName: out.text = r.clientName; break;
    default: out.address = r.clientAddress; break;
  }
  return ERROR_SUCCESS;
}

DWORD Sessions::logoff(DWORD id) const {
  if (const DWORD err = prepareSessions(machine_)) return err;
  return machine_.write(sessionsFacility(), "WTSLogoffSession", number(id), {{u"session", number(id)}},
                        [&](Transaction& tx) -> DWORD {
                          SessionRecord r;
                          if (const DWORD err = findSession(tx, id, r)) return err;
                          return endUser(tx, r);
                        });
}

DWORD Sessions::reset(DWORD id) const {
  if (const DWORD err = prepareSessions(machine_)) return err;
  return machine_.write(sessionsFacility(), "reset", number(id), {{u"session", number(id)}}, [&](Transaction& tx) -> DWORD {
    SessionRecord r;
    if (const DWORD err = findSession(tx, id, r)) return err;
    return endUser(tx, r);
  });
}

DWORD Sessions::endShell(DWORD pid) const {
  if (const DWORD err = prepareSessions(machine_)) return err;
  return machine_.write(sessionsFacility(), "endShell", number(pid), {{u"pid", number(pid)}},
                        [&](Transaction& tx) -> DWORD {
                          if (pid == 0) return ERROR_INVALID_PARAMETER;
                          if (const DWORD err = tx.prepare("UPDATE session SET shell = '', shellPid = 0 "
                                                           "WHERE shellPid = ? AND user <> ''")
                                                    .bind(1, static_cast<std::int64_t>(pid))
                                                    .run())
                            return err;
                          return tx.changes() > 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
                        });
}

DWORD Sessions::activeConsole(DWORD& id) const {
  id = kNoConsoleSession;
  if (const DWORD err = prepareSessions(machine_)) return err;
  return machine_.read(sessionsFacility(), "WTSGetActiveConsoleSessionId", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT console FROM terminal LIMIT 1");
    if (q.next()) id = static_cast<DWORD>(q.integer(0));
    return q.error();
  });
}

DWORD Sessions::attachConsole(DWORD id) const {
  if (const DWORD err = prepareSessions(machine_)) return err;
  return machine_.write(sessionsFacility(), "attachConsole", number(id), {{u"session", number(id)}},
                        [&](Transaction& tx) -> DWORD {
                          if (id != kNoConsoleSession) {
                            SessionRecord r;
                            if (const DWORD err = findSession(tx, id, r)) return err;
                          }
                          return tx.prepare("UPDATE terminal SET console = ?").bind(1, static_cast<std::int64_t>(id)).run();
                        });
}

DWORD Sessions::setLocked(DWORD id, bool locked) const {
  if (const DWORD err = prepareSessions(machine_)) return err;
  const std::vector<Arg> args{{u"session", number(id)}, {u"locked", locked ? u"1" : u"0"}};
  return machine_.write(sessionsFacility(), "lock", number(id), args, [&](Transaction& tx) -> DWORD {
    SessionRecord r;
    if (const DWORD err = findSession(tx, id, r)) return err;
    return tx.prepare("UPDATE session SET locked = ? WHERE id = ?")
        .bind(1, locked ? 1 : 0)
        .bind(2, static_cast<std::int64_t>(id))
        .run();
  });
}

DWORD Sessions::installMode(bool& out) const {
  out = false;
  if (const DWORD err = prepareSessions(machine_)) return err;
  return machine_.read(sessionsFacility(), "installMode", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT installMode FROM terminal LIMIT 1");
    if (q.next()) out = q.integer(0) != 0;
    return q.error();
  });
}

DWORD Sessions::setInstallMode(bool install) const {
  if (const DWORD err = prepareSessions(machine_)) return err;
  return machine_.write(sessionsFacility(), "installMode", {}, {{u"install", install ? u"1" : u"0"}},
                        [&](Transaction& tx) {
                          return tx.prepare("UPDATE terminal SET installMode = ?").bind(1, install ? 1 : 0).run();
                        });
}

DWORD Sessions::logon(const LogonRequest& request, DWORD& id) const {
  id = 0;
  if (!request.token) return ERROR_INVALID_PARAMETER;
  if (const DWORD err = prepareSessions(machine_)) return err;
  const accounts::Token& token = *request.token;
  {
    accounts::ScopedImpersonation system(accounts::systemToken());
    if (const DWORD err = accounts::ensureProfile(machine_, token)) return err;
  }
  const bool console = text::equalsNoCase(request.station, kConsole);
  const std::vector<Arg> args{{u"user", token.domain() + u"\\" + token.name()},
                              {u"station", request.station},
                              {u"client", request.clientName}};
  return machine_.write(sessionsFacility(), "logon", token.name(), args, [&](Transaction& tx) -> DWORD {
    std::uint64_t pid = 0, remote = 0;
    if (!request.shell.empty())
      if (const DWORD err = machine_.nextId("process", pid)) return err;
    std::u16string station = std::u16string(kConsole);
    if (console) {
      Statement q = tx.prepare("SELECT id, user FROM session WHERE station = 'Console' LIMIT 1");
      if (!q.next()) return q.error() ? q.error() : ERROR_NO_SUCH_LOGON_SESSION;
      id = static_cast<DWORD>(q.integer(0));
      const bool taken = !q.text(1).empty();
      if (const DWORD err = q.run()) return err;
      if (taken) return ERROR_BUSY;
    } else {
      Statement q = tx.prepare("SELECT MAX(COALESCE(MAX(id), 0) + 1, 2) FROM session");
      if (!q.next()) return q.error() ? q.error() : ERROR_GEN_FAILURE;
      id = static_cast<DWORD>(q.integer(0));
      if (const DWORD err = q.run()) return err;
      if (const DWORD err = machine_.nextId("rdp", remote)) return err;
      station = u"RDP-Tcp#" + number(static_cast<std::int64_t>(remote - 1));
      if (const DWORD err = tx.prepare("INSERT INTO session(id, station, state) VALUES(?, ?, 0)")
                                .bind(1, static_cast<std::int64_t>(id))
                                .bind(2, station)
                                .run())
        return err;
    }
    const LUID logonId = token.info().logonId;
    Statement update = tx.prepare(
        "UPDATE session SET state = 0, user = ?, domain = ?, sid = ?, clientName = ?, clientFamily = ?, "
        "clientAddress = ?, logonTime = ?, logonId = ?, locked = 0, shell = ?, shellPid = ? WHERE id = ?");
    update.bind(1, token.name())
        .bind(2, token.domain())
        .bind(3, token.user().text())
        .bind(4, request.clientName)
        .bind(5, request.clientAddress.AddressFamily)
        .bindBlob(6, std::span<const BYTE>(request.clientAddress.Address))
        .bind(7, static_cast<std::int64_t>(machine::fileTimeNow()))
        .bind(8, static_cast<std::int64_t>(ULONGLONG(std::uint32_t(logonId.HighPart)) << 32 | logonId.LowPart))
        .bind(9, request.shell)
        .bind(10, static_cast<std::int64_t>(pid))
        .bind(11, static_cast<std::int64_t>(id));
    return update.run();
  });
}

DWORD Sessions::endAll() const {
  if (const DWORD err = prepareSessions(machine_)) return err;
  return machine_.write(sessionsFacility(), "endAll", {}, {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT " + std::string(kRowColumns) + " FROM session ORDER BY id");
    std::vector<SessionRecord> rows;
    while (q.next()) readRow(q, rows.emplace_back());
    if (const DWORD err = q.error()) return err;
    for (const SessionRecord& r : rows)
      if (!r.user.empty() || !staysWithoutUser(r))
        if (const DWORD err = endUser(tx, r)) return err;
    return ERROR_SUCCESS;
  });
}

DWORD Sessions::userToken(DWORD id, accounts::TokenPtr& out) const {
  out = nullptr;
  SessionRecord r;
  if (const DWORD err = query(id, r)) return err;
  if (r.user.empty() || r.shell.empty()) return ERROR_NOT_LOGGED_ON;
  Sid sid = r.sid;
  if (!sid) {
    accounts::AccountName account;
    const DWORD err = accounts::LocalAccounts(machine_).lookupName(r.domain + u"\\" + r.user, account);
    sid = account.sid;
    // The host's console user is an account of the host, though no process of ours made it yet.
    if (err == ERROR_NONE_MAPPED && machine_.live() && r.station == kConsole)
      if (const accounts::TokenPtr host = accounts::hostUserToken(); host && text::equalsNoCase(host->name(), r.user))
        sid = host->user();
    if (!sid) return err == ERROR_NONE_MAPPED || !err ? ERROR_NOT_LOGGED_ON : err;
  }
  return accounts::makeToken(machine_, sid, LOGON32_LOGON_INTERACTIVE, id, out);
}

}  // namespace kes::sessions
