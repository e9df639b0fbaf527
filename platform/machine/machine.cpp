#include "platform/machine/machine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/fs/beneath.h"
#include "platform/fs/fileid.h"
#include "platform/fs/root.h"
#include "platform/fs/winpath.h"
#include "platform/machine/clock.h"
#include "platform/registry/store.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::machine {

struct Machine::State {
  std::u16string name;
  std::filesystem::path folder;
  bool live = false;
  std::shared_ptr<Store> store;
  // The registry found on first use: a handle's many uses find the root once, as its machine store does.
  // Kept per process, like every store connection.
  mutable std::mutex registryMu;
  mutable registry::Registry registry;
  mutable pid_t registryPid = 0;
};

namespace {

std::atomic<WriteAuthorizer> writeAuthorizer{nullptr};

DWORD authorizeWrite(std::u16string& actor) {
  if (const WriteAuthorizer rule = writeAuthorizer.load()) return rule(actor);
  actor.clear();
  return ERROR_ACCESS_DENIED;
}

// The system's folders on every simulated C: drive, profiles in the pre-Vista layout.
constexpr std::u16string_view kSystemFolders[] = {
    u"C:\\Windows\\System32",
    u"C:\\Windows\\Temp",
    u"C:\\Program Files\\Common Files",
    u"C:\\Documents and Settings\\All Users\\Application Data",
    u"C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup",
    u"C:\\Documents and Settings\\All Users\\Desktop",
    u"C:\\Documents and Settings\\Default User",
};


// What an Order column takes in an insert: one past the table's last row.
std::string nextInOrderSql(std::string_view table, std::string_view column) {
  return "(SELECT COALESCE(MAX(" + quotedName(column) + "), 0) + 1 FROM " + quotedName(table) + ")";
}

std::string insertSql(const Table& table) {
  std::string sql = "INSERT OR REPLACE INTO " + quotedName(table.name) + "(";
  std::string params;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const Column& column = table.columns[i];
    sql += (i ? ", " : "") + quotedName(column.name);
    params += i ? ", " : "";
    params += column.type == ColumnType::Order ? nextInOrderSql(table.name, column.name) : "?" + std::to_string(i + 1);
  }
  return sql + ") VALUES(" + params + ")";
}

// Rows of a seed file replace the base rows of their key, or the whole base row set of a table without keys.
DWORD insertRows(Transaction& tx, const SeedRows& rows, bool overBase) {
  const Table& table = *rows.table;
  if (overBase && std::none_of(table.columns.begin(), table.columns.end(), [](const Column& c) { return c.key; })) {
    if (const DWORD err = tx.exec("DELETE FROM " + quotedName(table.name))) return err;
  }
  const std::string sql = insertSql(table);
  for (const auto& row : rows.rows) {
    Statement insert = tx.prepare(sql);
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (table.columns[c].type == ColumnType::Order) continue;
      const int index = static_cast<int>(c) + 1;
      const SeedValue& v = row[c];
      switch (v.kind) {
        case SeedValue::Kind::Null: insert.bindNull(index); break;
        case SeedValue::Kind::Integer: insert.bind(index, v.integer); break;
        case SeedValue::Kind::Text: insert.bind(index, v.text); break;
        case SeedValue::Kind::Blob: insert.bindBlob(index, v.blob); break;
      }
    }
    if (const DWORD err = insert.run()) return err;
  }
  return ERROR_SUCCESS;
}

DWORD readFile(const std::filesystem::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return win32::lastError();
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.bad() ? ERROR_READ_FAULT : ERROR_SUCCESS;
}

DWORD appendJournal(Transaction& tx, std::string_view facility, std::string_view op, const std::vector<Arg>& args,
                    DWORD result) {
  if (journalFolded()) return ERROR_SUCCESS;
  return tx.prepare("INSERT INTO journal(time, facility, op, args, result, actor) VALUES(?, ?, ?, ?, ?, ?)")
      .bind(1, static_cast<std::int64_t>(fileTimeNow()))
      .bindUtf8(2, facility)
      .bindUtf8(3, op)
      .bind(4, journalArgs(args))
      .bind(5, static_cast<std::int64_t>(result))
      .bind(6, actor())
      .run();
}

}  // namespace

bool authorizeWritesWith(WriteAuthorizer authorizer) {
  writeAuthorizer.store(authorizer);
  return true;
}

DWORD Machine::open(std::u16string_view name, Machine& out) {
  const fs::PathResult root = fs::findMachineRoot(name);
  if (!root) return root.error;
  auto state = std::make_shared<State>();
  state->folder = root.path;
  state->name = text::toUtf16(root.path.filename().string());
  state->live = fs::isLocalHost(state->name);
  const std::filesystem::path file = state->folder / "machine.db";
  // One look at the file tells both whether the root is new and whether a store kept open is still its.
  const std::optional<fs::FileIdentity> identity = fs::fileIdentity(file);
  if (!identity) {
    // A new root: made once, so opening a known root costs no walk of its drive. Its store is what marks it
    // made: while a folder is missing none is made, and the next open tries again.
    DWORD missing = ERROR_SUCCESS;
    for (const auto folder : kSystemFolders) {
      const fs::PathResult path = fs::fromWindowsPath(folder, state->name);
      const DWORD err = path ? fs::makeMappedFolders(path.path) : path.error;
      if (!missing) missing = err;
    }
    if (missing) return missing;
  }
  if (const DWORD err = Store::open(file, identity, state->store)) return err;
  Machine machine;
  machine.state_ = std::move(state);
  if (const DWORD err = machine.prepare(faultFacility())) return err;
  out = std::move(machine);
  return ERROR_SUCCESS;
}

void Machine::letGo(std::u16string_view name) {
  const fs::PathResult root = fs::findMachineRoot(name);
  if (!root) return;
  Store::letGo(root.path / "machine.db");
  registry::Store::letGo(root.path / "registry.db");
}

DWORD Machine::computers(std::vector<std::u16string>& out) {
  if (const DWORD err = fs::machineNames(out)) return err;
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return text::compareNoCase(a, b) < 0; });
  return ERROR_SUCCESS;
}

const std::u16string& Machine::name() const { return state_->name; }

const std::filesystem::path& Machine::folder() const { return state_->folder; }

bool Machine::live() const { return state_->live; }

Store& Machine::store() const { return *state_->store; }

Journal Machine::journal() const { return Journal(*this); }

Faults Machine::faults() const { return Faults(*this); }

DWORD Machine::registry(registry::Registry& out) const {
  const std::lock_guard lock(state_->registryMu);
  if (!state_->registry || state_->registryPid != sync::processId()) {
    registry::Registry opened;
    if (const DWORD err = registry::Registry::open(opened, state_->name)) return err;
    state_->registry = std::move(opened);
    state_->registryPid = sync::processId();
  }
  out = state_->registry;
  return ERROR_SUCCESS;
}

DWORD Machine::prepare(const Facility& facility, SeedError* error) const { return prepare(facility, error, true); }

namespace {

// Whether the file records a version of the facility, and which; `error` set when it could not be read.
bool storedVersion(Transaction& tx, const Facility& facility, std::int64_t& version, DWORD& error) {
  return tx.facilityVersion(facility.name, version, error);
}

bool allTablesInFile(Transaction& tx, const Facility& facility) {
  return std::all_of(facility.tables.begin(), facility.tables.end(),
                     [&](const Table& t) { return tx.inFile(t.name); });
}

}  // namespace

DWORD Machine::prepareToRead(const Facility& facility, SeedError* error) const {
  return prepare(facility, error, false);
}

// Each table takes a page or two however few its rows, so a table that seeding leaves without rows is
// made at its facility's first write; until then reads find it empty (Transaction::coverUnmade).
DWORD Machine::prepare(const Facility& facility, SeedError* error, bool tables) const {
  const DWORD err = makeReady(facility, error, tables);
  if (err == ERROR_SUCCESS && facility.seeded) {
    // What the facility wrote outside machine.db on its way to being ready (registry keys, say) may have come
    // after the registry read this thread's reading scope holds: that read must look again.
    const std::lock_guard lock(state_->registryMu);
    state_->registry.seeWritesSince();
  }
  return err;
}

DWORD Machine::makeReady(const Facility& facility, SeedError* error, bool tables) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  Store& store = *state_->store;
  if (store.ready(facility.name, facility.version, tables)) return ERROR_SUCCESS;
  bool made = false;
  {
    // A facility made before, the common case, is found without taking the write lock.
    bool found = false;
    const DWORD err = store.transact(*this, false, [&](Transaction& tx) -> DWORD {
      std::int64_t version = 0;
      DWORD e = ERROR_SUCCESS;
      found = storedVersion(tx, facility, version, e) && version == facility.version;
      if (found) made = allTablesInFile(tx, facility);
      return e;
    });
    if (err) return err;
    if (found && (made || !tables)) {
      store.setReady(facility.name, facility.version, made);
      return ERROR_SUCCESS;
    }
  }
  const DWORD err = store.transact(*this, true, [&](Transaction& tx) -> DWORD {
    auto makeTables = [&]() -> DWORD {
      for (const Table& table : facility.tables)
        if (const DWORD e = tx.exec(createTableSql(table))) return e;
      return ERROR_SUCCESS;
    };
    std::int64_t version = 0;
    DWORD stored = ERROR_SUCCESS;
    const bool found = storedVersion(tx, facility, version, stored);
    if (stored) return stored;
    if (found) {
      if (version == facility.version) {  // made before, here or by another process
        made = allTablesInFile(tx, facility);
        if (made || !tables) return ERROR_SUCCESS;
        made = true;
        return makeTables();
      }
      if (version > facility.version || !facility.upgrade) return ERROR_REVISION_MISMATCH;
      // Stores of an older version were made with all their tables; tables never made are made at the
      // version asked for.
      const bool anyMade = std::any_of(facility.tables.begin(), facility.tables.end(),
                                       [&](const Table& t) { return tx.inFile(t.name); });
      if (anyMade)
        if (const DWORD e = facility.upgrade(tx, static_cast<int>(version))) return e;
      if (tables || anyMade) {
        if (const DWORD e = makeTables()) return e;
        made = true;
      }
      return tx.prepare("UPDATE facility SET version = ? WHERE name = ?")
          .bind(1, facility.version)
          .bindUtf8(2, facility.name)
          .run();
    }

    std::vector<SeedRows> base;
    const std::u16string baseName = u"<base>/" + text::toUtf16(facility.name) + u".json";
    if (const DWORD e =
            parseSeed(facility, facility.baseSeed.empty() ? "{}" : facility.baseSeed, baseName, base, error))
      return e;
    std::vector<SeedRows> seeded;
    const std::filesystem::path seedFile = state_->folder / "seed" / (std::string(facility.name) + ".json");
    std::error_code ec;
    if (std::filesystem::exists(seedFile, ec)) {
      std::string json;
      if (const DWORD e = readFile(seedFile, json)) return e;
      if (const DWORD e = parseSeed(facility, json, text::toUtf16(seedFile.string()), seeded, error)) return e;
    }
    // Filled beside the file first (names without a schema find the temporary tables before the file's),
    // then copied in whole: the file's pages come out full, and a table left without rows never reaches it.
    for (const Table& table : facility.tables)
      if (const DWORD e = tx.exec(createTableSql(table, "temp"))) return e;
    for (const auto& rows : base)
      if (const DWORD e = insertRows(tx, rows, false)) return e;
    for (const auto& rows : seeded)
      if (const DWORD e = insertRows(tx, rows, true)) return e;
    if (state_->live && facility.hostSeeder)
      if (const DWORD e = facility.hostSeeder(tx)) return e;
    if (facility.seeded)
      if (const DWORD e = facility.seeded(tx)) return e;
    made = true;
    for (const Table& table : facility.tables) {
      const std::string name = quotedName(table.name);
      bool rows = false;
      {
        Statement any = tx.prepare("SELECT 1 FROM temp." + name + " LIMIT 1");
        rows = any.next();
        if (const DWORD e = any.error()) return e;
      }
      if (rows || tables) {
        if (const DWORD e = tx.exec(createTableSql(table))) return e;
        if (const DWORD e = tx.exec("INSERT INTO main." + name + " SELECT * FROM temp." + name)) return e;
      } else {
        made = false;
      }
      if (const DWORD e = tx.exec("DROP TABLE temp." + name)) return e;
    }
    return tx.prepare("INSERT INTO facility(name, version) VALUES(?, ?)")
        .bindUtf8(1, facility.name)
        .bind(2, facility.version)
        .run();
  });
  if (err == ERROR_SUCCESS) store.setReady(facility.name, facility.version, made);
  return err;
}

DWORD Machine::consumeFault(const Facility& facility, std::string_view op, std::u16string_view key, bool& hit) const {
  DWORD code = ERROR_SUCCESS, delayMs = 0;
  const DWORD err = state_->store->transact(
      *this, true, [&](Transaction& tx) { return matchFault(tx, facility.name, op, key, true, code, delayMs); });
  if (err) return err;
  hit = code != ERROR_SUCCESS;
  if (delayMs) currentClock()->sleepMs(delayMs);
  return code;
}

DWORD Machine::read(const Facility& facility, std::string_view op, std::u16string_view key, const Body& body) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  if (const DWORD err = fs::authorizeComputer(name())) return err;
  if (const DWORD err = prepareToRead(facility)) return err;
  const bool made = state_->store->ready(facility.name, facility.version, true);
  bool delayed = false;  // a delay-only fault has been waited for once
  for (;;) {
    // Reading takes no write lock: a fault seen here is used in a write transaction of its own, and
    // when another process used it up meanwhile the read runs again.
    bool faulted = false;
    const DWORD err = state_->store->transact(*this, false, [&](Transaction& tx) -> DWORD {
      DWORD code = ERROR_SUCCESS, delayMs = 0;
      if (const DWORD e = matchFault(tx, facility.name, op, key, false, code, delayMs)) return e;
      faulted = code != ERROR_SUCCESS || (delayMs && !delayed);
      if (faulted) return ERROR_SUCCESS;
      if (const DWORD e = tx.coverUnmade(facility, made)) return e;
      return body(tx);
    });
    if (!faulted) return err;
    bool hit = false;
    const DWORD code = consumeFault(facility, op, key, hit);
    if (hit || code) return code;
    delayed = true;
  }
}

DWORD Machine::write(const Facility& facility, std::string_view op, std::u16string_view key,
                     const std::vector<Arg>& args, const Body& body) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  std::u16string who;
  if (const DWORD err = authorizeWrite(who)) return err;
  if (const DWORD err = fs::authorizeComputer(name())) return err;
  const ScopedActor scopedActor(actor().empty() ? std::move(who) : actor());
  if (const DWORD err = prepare(facility)) return err;
  DWORD faultCode = ERROR_SUCCESS, delayMs = 0;
  const DWORD err = state_->store->transact(*this, true, [&](Transaction& tx) -> DWORD {
    if (const DWORD e = matchFault(tx, facility.name, op, key, true, faultCode, delayMs)) return e;
    if (faultCode) return ERROR_SUCCESS;  // commits the used count and nothing else
    if (const DWORD e = body(tx)) return e;
    return appendJournal(tx, facility.name, op, args, ERROR_SUCCESS);
  });
  if (err) return err;
  if (delayMs) currentClock()->sleepMs(delayMs);
  return faultCode;
}

DWORD Machine::nextId(std::string_view counter, std::uint64_t& out) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  return state_->store->transact(*this, true, [&](Transaction& tx) -> DWORD {
    Statement next = tx.prepare(
        "INSERT INTO counter(name, next) VALUES(?, 1) ON CONFLICT(name) DO UPDATE SET next = next + 1 RETURNING next");
    next.bindUtf8(1, counter);
    if (!next.next()) return next.error() ? next.error() : ERROR_GEN_FAILURE;
    out = static_cast<std::uint64_t>(next.integer(0));
    return next.run();
  });
}

DWORD Journal::record(std::string_view facility, std::string_view op, const std::vector<Arg>& args,
                      DWORD result) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  std::u16string who;
  authorizeWrite(who);
  const ScopedActor scopedActor(actor().empty() ? std::move(who) : actor());
  return machine_.store().transact(machine_, true, [&](Transaction& tx) {
    return appendJournal(tx, facility, op, args, result);
  });
}

DWORD Journal::entries(std::int64_t afterSeq, std::vector<JournalEntry>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.store().transact(machine_, false, [&](Transaction& tx) -> DWORD {
    Statement q =
        tx.prepare("SELECT seq, time, facility, op, args, result, actor FROM journal WHERE seq > ? ORDER BY seq");
    q.bind(1, afterSeq);
    while (q.next()) {
      JournalEntry& e = out.emplace_back();
      e.seq = q.integer(0);
      e.time = static_cast<ULONGLONG>(q.integer(1));
      e.facility = q.text(2);
      e.op = q.text(3);
      e.args = q.text(4);
      e.result = static_cast<DWORD>(q.integer(5));
      e.actor = q.text(6);
    }
    return q.error();
  });
}

DWORD Journal::lastSeq(std::int64_t& out) const {
  out = 0;
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.store().transact(machine_, false, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT COALESCE(MAX(seq), 0) FROM journal");
    if (q.next()) out = q.integer(0);
    return q.error();
  });
}

}  // namespace kes::machine
