#include "platform/registry/store.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "platform/fs/root.h"
#include "platform/registry/seed.h"
#include "platform/sync/readingscope.h"
#include "platform/sync/storefile.h"
#include "platform/text/utf.h"

namespace kes::registry {
namespace {

constexpr int kSchemaVersion = 1;

// Key names are kept as written (UTF-16LE) next to a folded form (lower case, UTF-16BE) whose byte order
// is the code-unit order compareNoCase sorts by, so SQLite can both match and sort sub-keys.
constexpr const char* kSchema = R"(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  written INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, fold));
CREATE TABLE vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
)";

struct HiveBase {
  Hive hive;
  std::u16string_view top;   // the stored root key it lies under
  std::u16string_view path;  // below that root; HKEY_CURRENT_USER adds the user key
};

constexpr HiveBase kHiveBases[] = {
    {Hive::LocalMachine, u"HKEY_LOCAL_MACHINE", u""},
    {Hive::Users, u"HKEY_USERS", u""},
    {Hive::CurrentUser, u"HKEY_USERS", u""},
    {Hive::ClassesRoot, u"HKEY_LOCAL_MACHINE", u"SOFTWARE\\Classes"},
    {Hive::CurrentConfig, u"HKEY_LOCAL_MACHINE", u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
};

struct SqliteError {
  int rc;
  DWORD code;
};

constexpr SqliteError kSqliteErrors[] = {
    {SQLITE_OK, ERROR_SUCCESS},
    {SQLITE_READONLY, ERROR_ACCESS_DENIED},
    {SQLITE_PERM, ERROR_ACCESS_DENIED},
    {SQLITE_AUTH, ERROR_ACCESS_DENIED},
    {SQLITE_BUSY, ERROR_BUSY},
    {SQLITE_LOCKED, ERROR_BUSY},
    {SQLITE_NOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {SQLITE_IOERR, ERROR_REGISTRY_IO_FAILED},
    {SQLITE_CORRUPT, ERROR_REGISTRY_CORRUPT},
    {SQLITE_NOTADB, ERROR_REGISTRY_CORRUPT},
    {SQLITE_FULL, ERROR_DISK_FULL},
    {SQLITE_CANTOPEN, ERROR_CANTOPEN},
    {SQLITE_TOOBIG, ERROR_INVALID_PARAMETER},
};

DWORD mapError(int rc) {
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return ERROR_SUCCESS;
  for (const auto& e : kSqliteErrors)
    if (e.rc == (rc & 0xFF)) return e.code;
  return ERROR_GEN_FAILURE;
}

// The result of a step that should give one row: `missing` when it gives none.
DWORD found(int rc, DWORD missing) {
  return rc == SQLITE_ROW ? ERROR_SUCCESS : rc == SQLITE_DONE ? missing : mapError(rc);
}

bool isAscii(std::u16string_view s) {
  for (const char16_t c : s)
    if (c >= 0x80) return false;
  return true;
}

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c; }

std::vector<BYTE> foldOf(std::u16string_view s) {
  // Nearly every name is ASCII, which lowers unit by unit: the full case map is for the rest.
  const bool ascii = isAscii(s);
  const std::u16string lower = ascii ? std::u16string() : text::toLower(s);
  const std::u16string_view units = ascii ? s : std::u16string_view(lower);
  std::vector<BYTE> out(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t c = ascii ? lowerAscii(units[i]) : units[i];
    out[2 * i] = static_cast<BYTE>(c >> 8);
    out[2 * i + 1] = static_cast<BYTE>(c & 0xFF);
  }
  return out;
}

std::int64_t fileTimeNow() {
  using namespace std::chrono;
  constexpr std::int64_t kEpochDifference = 116444736000000000;  // 1601-01-01 to 1970-01-01 in 100 ns
  return kEpochDifference + duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

constexpr sync::StoreSchema kStoreSchema{kSchemaVersion, "PRAGMA synchronous=NORMAL", "", mapError};

}  // namespace

// A cached prepared statement, reset when it goes out of scope.
class Store::Stmt {
 public:
  Stmt(Store& store, const char* sql) : stmt_(store.prepare(sql, rc_)) {}
  ~Stmt() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v) { return stmt_ ? bound(sqlite3_bind_int64(stmt_, i, v)) : *this; }
  Stmt& bind(int i, const std::vector<BYTE>& bytes) {
    // A null pointer would bind NULL; an empty name or value is an empty blob.
    static const BYTE empty = 0;
    return stmt_ ? bound(sqlite3_bind_blob64(stmt_, i, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                                             SQLITE_TRANSIENT))
                 : *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error: a value SQLite refused to bind fails the statement, which would
  // otherwise run with a NULL in its place.
  int step() { return stmt_ && rc_ == SQLITE_OK ? sqlite3_step(stmt_) : rc_; }
  // The Win32 result of running a statement that returns no rows.
  DWORD run() { return mapError(step()); }

  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::vector<BYTE> blob(int col) const {
    const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, col));
    return p ? std::vector<BYTE>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<BYTE>();
  }
  std::u16string units(int col) const { return utf16leText(blob(col)); }

 private:
  Stmt& bound(int rc) {
    if (rc_ == SQLITE_OK) rc_ = rc;
    return *this;
  }

  int rc_ = SQLITE_OK;  // the preparation's, then the first refused binding's
  sqlite3_stmt* stmt_;
};

void Store::letGo(const std::filesystem::path& file) { sync::KeptStores<Store, bool>::letGo(file); }

// A store kept open is given out again only while its file is still the one at the path: a root removed
// and made again gets a connection to its new file.
DWORD Store::open(const std::filesystem::path& file, bool readOnly, std::shared_ptr<Store>& out) {
  return sync::KeptStores<Store, bool>::open(file, readOnly, out, [&](std::shared_ptr<Store>& made) -> DWORD {
    std::shared_ptr<Store> store(new Store);
    store->file_ = file;
    store->readOnly_ = readOnly;
    store->computer_ = text::toUtf16(file.parent_path().filename().string());
    if (const DWORD err = store->init()) return err;
    made = std::move(store);
    return ERROR_SUCCESS;
  });
}

Store::~Store() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sync::closeStoreConnection(db_);
}

namespace {

// Writes committed to any registry store of this process: a read held for a scope since before one of them
// can be asked to look again (seeWritesSince).
std::atomic<std::uint64_t> writesCommitted{0};

}  // namespace

DWORD Store::init() {
  if (const int rc = sync::openStoreConnection(file_, readOnly_, db_); rc != SQLITE_OK) return mapError(rc);
  // A file we may not write is opened read-only by SQLite itself: treat the store as such.
  if (sqlite3_db_readonly(db_, "main") == 1) readOnly_ = true;
  int version = 0;
  if (const DWORD err = sync::storedVersion(db_, kStoreSchema, version)) return err;
  if (readOnly_) return version == kSchemaVersion ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
  bool made = false;
  const DWORD err = sync::readyStoreFile(db_, kStoreSchema, version, [&]() -> DWORD {
    made = true;
    if (const DWORD err = exec(kSchema)) return err;
    for (const char16_t* top : {u"HKEY_LOCAL_MACHINE", u"HKEY_USERS"}) {
      KeyId id;
      if (const DWORD err = walk(0, {top}, true, id, nullptr)) return err;
    }
    if (const DWORD err = seedStore(*this, file_.parent_path())) return err;
    return exec("PRAGMA user_version=1");
  });
  if (err == ERROR_SUCCESS && made) writesCommitted.fetch_add(1);
  return err;
}

DWORD Store::exec(const char* sql) { return mapError(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }

// BEGIN, COMMIT and ROLLBACK run at every transaction: parsing them each time was a good part of a
// short read's cost.
DWORD Store::step(const char* sql) {
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = prepare(sql, rc);
  if (!stmt) return mapError(rc);
  rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return mapError(rc);
}

sqlite3_stmt* Store::prepare(const char* sql, int& rc) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return nullptr;
  statements_.emplace(sql, stmt);
  return stmt;
}

void Store::endHeld() {
  if (heldFor_ == 0) return;
  heldFor_ = 0;
  heldWrites_.store(kNoneHeld);
  if (step("COMMIT")) step("ROLLBACK");
}

void Store::seeWritesSince() {
  // Asked at every read of some facilities: nothing held, or nothing written since, is seen without waiting
  // for a transaction of another thread.
  const std::uint64_t held = heldWrites_.load();
  if (held == kNoneHeld || held == writesCommitted.load()) return;
  std::lock_guard lock(mu_);
  if (heldFor_ != 0 && heldWrites_.load() != writesCommitted.load()) endHeld();
}

DWORD Store::transact(bool write, const std::function<DWORD()>& fn) {
  std::lock_guard lock(mu_);
  if (write && readOnly_) return ERROR_ACCESS_DENIED;
  // A read-only handle is a store of its own beside the file's writing one: a write there (this thread's or
  // another's) cannot end a transaction held here, so it holds none.
  const std::uint64_t scope = write || readOnly_ ? 0 : sync::ReadingScope::current();
  const std::uint64_t now = scope != 0 || heldFor_ != 0 ? sync::ReadingScope::nowMs() : 0;
  // Read once: a hold it ends is taken again from the same mark.
  std::optional<sync::CommitMark> mark;
  const auto markNow = [&] { return mark ? *mark : *(mark = sync::CommitMark::of(db_)); };
  if (heldFor_ != 0 && (heldFor_ != scope || sync::ReadingScope::heldPast(heldSinceMs_, now) || markNow() != heldMark_))
    endHeld();
  if (heldFor_ == 0) {
    beganAt_ = writesCommitted.load();
    // Taken before the snapshot is: a commit in between only ends the hold sooner.
    if (scope != 0) heldMark_ = markNow();
    if (const DWORD err = step(write ? "BEGIN IMMEDIATE" : "BEGIN")) return err;
    heldSinceMs_ = now;
    static std::atomic<std::uint64_t> lastTransaction{0};
    transaction_ = lastTransaction.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  DWORD err = fn();
  if (scope != 0) {
    // A read that failed changed nothing; its transaction goes on serving the scope unless SQLite ended it.
    if (sqlite3_get_autocommit(db_) == 0) {
      if (heldFor_ == 0) {
        heldFor_ = scope;
        heldWrites_.store(beganAt_);
        sync::ReadingScope::atEnd(shared_from_this(), [this, scope] {
          std::lock_guard held(mu_);
          if (heldFor_ == scope) endHeld();
        });
      }
    } else {
      heldFor_ = 0;
      heldWrites_.store(kNoneHeld);
    }
    return err;
  }
  if (err == ERROR_SUCCESS) err = step("COMMIT");
  if (err != ERROR_SUCCESS) step("ROLLBACK");
  else if (write) writesCommitted.fetch_add(1);
  return err;
}

DWORD Store::apply(const std::vector<RegSection>& sections, int& line, std::u16string_view user) {
  for (const auto& s : sections) {
    line = s.line;
    KeyId root, id, up;
    std::vector<std::u16string_view> names;
    if (const DWORD e = hiveRoot(s.hive, true, root, user)) return e;
    if (const DWORD e = splitKeyPath(s.path, names)) return e;
    if (s.remove) {
      const DWORD e = walk(root, names, false, id, nullptr);
      if (e == ERROR_FILE_NOT_FOUND) continue;
      if (e) return e;
      if (const DWORD e2 = parent(id, up)) return e2;
      if (isHive(s.hive, root, id, up)) return ERROR_ACCESS_DENIED;
      if (const DWORD e2 = removeTree(id, false)) return e2;
      if (const DWORD e2 = touch(up)) return e2;
      continue;
    }
    if (const DWORD e = walk(root, names, true, id, nullptr)) return e;
    for (const auto& v : s.values) {
      line = v.line;
      const DWORD e = v.remove ? removeValue(id, v.name) : setValue(id, v.name, v.value);
      if (e && !(v.remove && e == ERROR_FILE_NOT_FOUND)) return e;
    }
  }
  return ERROR_SUCCESS;
}

DWORD Store::hiveRoot(Hive hive, bool create, KeyId& id, std::u16string_view user) {
  for (const auto& base : kHiveBases) {
    if (base.hive != hive) continue;
    if (const DWORD err = walk(0, {base.top}, false, id, nullptr))
      return err == ERROR_FILE_NOT_FOUND ? ERROR_REGISTRY_CORRUPT : err;
    std::u16string below(base.path);
    if (hive == Hive::CurrentUser) {
      if (user.empty() || user.find(u'\\') != std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
      below = user;
    }
    std::vector<std::u16string_view> names;
    if (const DWORD err = splitKeyPath(below, names)) return err;
    return walk(id, names, create, id, nullptr);
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD Store::alive(KeyId id) {
  Stmt q(*this, "SELECT 1 FROM keys WHERE id=?1");
  return found(q.bind(1, id).step(), ERROR_KEY_DELETED);
}

DWORD Store::parent(KeyId id, KeyId& parent, std::u16string* name) {
  Stmt q(*this, "SELECT parent, name FROM keys WHERE id=?1");
  if (const DWORD err = found(q.bind(1, id).step(), ERROR_KEY_DELETED)) return err;
  parent = q.integer(0);
  if (name) *name = q.units(1);
  return ERROR_SUCCESS;
}

DWORD Store::walk(KeyId from, const std::vector<std::u16string_view>& names, bool create, KeyId& id,
                  bool* created) {
  if (created) *created = false;
  KeyId cur = from;
  const std::int64_t now = fileTimeNow();
  bool checked = false;
  for (const auto name : names) {
    const std::vector<BYTE> fold = foldOf(name);
    Stmt find(*this, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
    const int rc = find.bind(1, cur).bind(2, fold).step();
    if (rc == SQLITE_ROW) {
      cur = find.integer(0);
      continue;
    }
    if (rc != SQLITE_DONE) return mapError(rc);
    if (!create) return ERROR_FILE_NOT_FOUND;
    if (!checked) {
      if (const DWORD err = fitsDepth(from, names.size())) return err;
      checked = true;
    }
    Stmt insert(*this, "INSERT INTO keys(parent, name, fold, written) VALUES(?1, ?2, ?3, ?4)");
    if (const DWORD err = insert.bind(1, cur).bind(2, utf16leBytes(name)).bind(3, fold).bind(4, now).run())
      return err;
    if (cur != 0) {
      if (const DWORD err = touch(cur)) return err;
    }
    cur = sqlite3_last_insert_rowid(db_);
    if (created) *created = true;
  }
  id = cur;
  return ERROR_SUCCESS;
}

DWORD Store::fitsDepth(KeyId from, std::size_t names) {
  // Keys from `from` up to its stored top (HKEY_LOCAL_MACHINE, HKEY_USERS), which no path names.
  std::size_t depth = 0;
  for (KeyId cur = from; cur != 0 && depth + names <= kMaxKeyDepth + 1; ++depth)
    if (const DWORD err = parent(cur, cur)) return err;
  return depth + names <= kMaxKeyDepth + 1 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD Store::hasSubKeys(KeyId id, bool& any) {
  Stmt q(*this, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
  const int rc = q.bind(1, id).step();
  any = rc == SQLITE_ROW;
  return mapError(rc);
}

DWORD Store::subKey(KeyId id, DWORD index, std::u16string& name, KeyId* child) {
  Stmt q(*this, "SELECT name, id FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  if (const DWORD err = found(q.bind(1, id).bind(2, index).step(), ERROR_NO_MORE_ITEMS)) return err;
  name = q.units(0);
  if (child) *child = q.integer(1);
  return ERROR_SUCCESS;
}

DWORD Store::subKeys(KeyId id, std::vector<std::pair<KeyId, std::u16string>>& out) {
  out.clear();
  Stmt q(*this, "SELECT id, name FROM keys WHERE parent=?1 ORDER BY fold");
  q.bind(1, id);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.emplace_back(q.integer(0), q.units(1));
  return mapError(rc);
}

DWORD Store::removeTree(KeyId id, bool keepKey) {
  // With keepKey the walk starts at the children, so the key itself and its values stay. UNION, not UNION
  // ALL: a damaged file whose keys are each other's parents ends the walk instead of growing it for ever.
  static constexpr const char* kValues[] = {
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION SELECT k.id FROM keys k JOIN t ON k.parent=t.id)"
      " DELETE FROM vals WHERE key IN t",
      "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE parent=?1 UNION"
      " SELECT k.id FROM keys k JOIN t ON k.parent=t.id) DELETE FROM vals WHERE key IN t"};
  static constexpr const char* kKeys[] = {
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION SELECT k.id FROM keys k JOIN t ON k.parent=t.id)"
      " DELETE FROM keys WHERE id IN t",
      "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE parent=?1 UNION"
      " SELECT k.id FROM keys k JOIN t ON k.parent=t.id) DELETE FROM keys WHERE id IN t"};
  if (const DWORD err = Stmt(*this, kValues[keepKey]).bind(1, id).run()) return err;
  if (const DWORD err = Stmt(*this, kKeys[keepKey]).bind(1, id).run()) return err;
  if (keepKey) return Stmt(*this, "DELETE FROM vals WHERE key=?1").bind(1, id).run();
  return ERROR_SUCCESS;
}

DWORD Store::value(KeyId id, std::u16string_view name, Value& out) {
  Stmt q(*this, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
  if (const DWORD err = found(q.bind(1, id).bind(2, foldOf(name)).step(), ERROR_FILE_NOT_FOUND)) return err;
  out.type = static_cast<DWORD>(q.integer(0));
  out.data = q.blob(1);
  return ERROR_SUCCESS;
}

DWORD Store::setValue(KeyId id, std::u16string_view name, const Value& v) {
  // An existing value keeps its name's case and its place in the enumeration order.
  Stmt q(*this,
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
         " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  if (const DWORD err = q.bind(1, id).bind(2, utf16leBytes(name)).bind(3, foldOf(name)).bind(4, v.type)
                            .bind(5, v.data)
                            .run())
    return err;
  return touch(id);
}

DWORD Store::removeValue(KeyId id, std::u16string_view name) {
  Stmt q(*this, "DELETE FROM vals WHERE key=?1 AND fold=?2");
  if (const DWORD err = q.bind(1, id).bind(2, foldOf(name)).run()) return err;
  if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  return touch(id);
}

DWORD Store::valueAt(KeyId id, DWORD index, std::u16string& name, Value* out) {
  Stmt q(*this, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
  if (const DWORD err = found(q.bind(1, id).bind(2, index).step(), ERROR_NO_MORE_ITEMS)) return err;
  name = q.units(0);
  if (out) {
    out->type = static_cast<DWORD>(q.integer(1));
    out->data = q.blob(2);
  }
  return ERROR_SUCCESS;
}

DWORD Store::values(KeyId id, std::vector<std::pair<std::vector<BYTE>, Value>>& out) {
  out.clear();
  // In the key's index order: each name is there once, and ORDER BY id would have SQLite copy every row,
  // data and all, into a sorter of its own.
  Stmt q(*this, "SELECT fold, type, data FROM vals WHERE key=?1");
  q.bind(1, id);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.emplace_back(q.blob(0), Value{static_cast<DWORD>(q.integer(1)), q.blob(2)});
  return mapError(rc);
}

const Store::OpenedKey* Store::openedKey(const std::string& path) const {
  const auto it = opened_.find(path);
  return it == opened_.end() ? nullptr : &it->second;
}

void Store::keepOpenedKey(std::string path, OpenedKey key) {
  // Paths of keys removed since stay until they are opened again: a store that keeps being handed new
  // paths starts over rather than growing with them.
  if (opened_.size() >= kOpenedKeysKept && !opened_.contains(path)) opened_.clear();
  opened_.insert_or_assign(std::move(path), key);
}

std::vector<BYTE> Store::fold(std::u16string_view name) { return foldOf(name); }

bool Store::folds(std::u16string_view name, const std::vector<BYTE>& folded) {
  // An ASCII start folds unit by unit whatever follows it, so a difference there settles it.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] >= 0x80) return foldOf(name) == folded;
    if (2 * i + 1 >= folded.size() || folded[2 * i] != 0 || folded[2 * i + 1] != lowerAscii(name[i])) return false;
  }
  return folded.size() == name.size() * 2;
}

DWORD Store::info(KeyId id, KeyInfo& out) {
  out = {};
  {
    Stmt q(*this, "SELECT count(*), ifnull(max(length(name)), 0) FROM keys WHERE parent=?1");
    if (const DWORD err = found(q.bind(1, id).step(), ERROR_GEN_FAILURE)) return err;
    out.subKeys = static_cast<DWORD>(q.integer(0));
    out.maxSubKeyLength = static_cast<DWORD>(q.integer(1) / 2);
  }
  {
    Stmt q(*this,
           "SELECT count(*), ifnull(max(length(name)), 0), ifnull(max(length(data)), 0) FROM vals WHERE key=?1");
    if (const DWORD err = found(q.bind(1, id).step(), ERROR_GEN_FAILURE)) return err;
    out.values = static_cast<DWORD>(q.integer(0));
    out.maxValueNameLength = static_cast<DWORD>(q.integer(1) / 2);
    out.maxValueLength = static_cast<DWORD>(q.integer(2));
  }
  Stmt q(*this, "SELECT written FROM keys WHERE id=?1");
  if (const DWORD err = found(q.bind(1, id).step(), ERROR_KEY_DELETED)) return err;
  out.lastWriteTime = static_cast<ULONGLONG>(q.integer(0));
  return ERROR_SUCCESS;
}

DWORD Store::touch(KeyId id) {
  return Stmt(*this, "UPDATE keys SET written=?2 WHERE id=?1").bind(1, id).bind(2, fileTimeNow()).run();
}

}  // namespace kes::registry
