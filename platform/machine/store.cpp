#include "platform/machine/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/machine/clock.h"
#include "platform/machine/facility.h"
#include "platform/sync/readingscope.h"
#include "platform/sync/sqlite.h"
#include "platform/sync/storefile.h"
#include "platform/text/utf.h"

namespace kes::machine {
namespace {

constexpr int kFrameVersion = 1;

// The journal is only ever appended to, so its row ids are never given twice without AUTOINCREMENT's
// extra page write per entry. The other two are small maps by name: kept by their key alone.
constexpr const char* kFrameSchema =
    "CREATE TABLE facility(name TEXT PRIMARY KEY,version INT NOT NULL)WITHOUT ROWID;"
    "CREATE TABLE journal(seq INTEGER PRIMARY KEY,time INT NOT NULL,facility TEXT NOT NULL,op TEXT NOT NULL,"
    "args TEXT NOT NULL,result INT NOT NULL,actor TEXT NOT NULL);"
    "CREATE TABLE counter(name TEXT PRIMARY KEY,next INT NOT NULL)WITHOUT ROWID;"
    "PRAGMA user_version=1;";

struct SqliteCode {
  int rc;
  DWORD code;
};

constexpr SqliteCode kSqliteCodes[] = {
    {SQLITE_OK, ERROR_SUCCESS},
    {SQLITE_READONLY, ERROR_ACCESS_DENIED},
    {SQLITE_PERM, ERROR_ACCESS_DENIED},
    {SQLITE_AUTH, ERROR_ACCESS_DENIED},
    {SQLITE_BUSY, ERROR_BUSY},
    {SQLITE_LOCKED, ERROR_BUSY},
    {SQLITE_NOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {SQLITE_IOERR, ERROR_WRITE_FAULT},
    {SQLITE_CORRUPT, ERROR_DATABASE_FAILURE},
    {SQLITE_NOTADB, ERROR_DATABASE_FAILURE},
    {SQLITE_FULL, ERROR_DISK_FULL},
    {SQLITE_CANTOPEN, ERROR_CANTOPEN},
    {SQLITE_TOOBIG, ERROR_INVALID_PARAMETER},
    {SQLITE_CONSTRAINT, ERROR_ALREADY_EXISTS},
};

// Names compared as Windows compares them (kes::text folding), for columns declared `nocase`.
int compareWin(void*, int aBytes, const void* a, int bBytes, const void* b) {
  const std::u16string_view x(static_cast<const char16_t*>(a), static_cast<std::size_t>(aBytes) / 2);
  const std::u16string_view y(static_cast<const char16_t*>(b), static_cast<std::size_t>(bBytes) / 2);
  return text::compareNoCase(x, y);
}

// Appends the UTF-16 units of UTF-8 as texts are bound (sync::bindText16): half a surrogate pair or U+FFFE
// written on its own is that unit, which SQLite's UTF-16 would give as U+FFFD. False for malformed text
// (over-long, cut short, past U+10FFFF).
bool appendStoredUtf16(std::string_view text, std::u16string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4 || i + length > text.size()) return false;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF) return false;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return true;
}

// The UTF-8 form of a text unit for unit: a pair as its code point, half a pair on its own as that unit's
// three bytes, which appendStoredUtf16 reads back as that unit.
std::string unitsAsUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  char bytes[4];
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    out.append(bytes, static_cast<std::size_t>(text::encodeUtf8(c, bytes) - bytes));
  }
  return out;
}

// The UTF-16 form SQLite itself gives malformed UTF-8, through a connection of this thread's own.
std::u16string sqliteUtf16(std::string_view text) {
  struct Converter {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    Converter() {
      if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK)
        sqlite3_prepare_v2(db, "SELECT ?", -1, &stmt, nullptr);
    }
    ~Converter() {
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    }
  };
  thread_local Converter converter;
  std::u16string out;
  if (!converter.stmt) return out;
  sqlite3_bind_text(converter.stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (sqlite3_step(converter.stmt) == SQLITE_ROW)
    if (const auto* p = static_cast<const char16_t*>(sqlite3_column_text16(converter.stmt, 0)))
      out.assign(p, static_cast<std::size_t>(sqlite3_column_bytes16(converter.stmt, 0)) / 2);
  sqlite3_reset(converter.stmt);
  sqlite3_clear_bindings(converter.stmt);
  return out;
}

// The same order on the file's own UTF-8, so that SQLite makes no UTF-16 copy of both texts at every
// comparison: that of the texts as Statement::textView reads them.
int compareWinUtf8(void*, int aBytes, const void* a, int bBytes, const void* b) {
  const std::string_view x(static_cast<const char*>(a), static_cast<std::size_t>(aBytes));
  const std::string_view y(static_cast<const char*>(b), static_cast<std::size_t>(bBytes));
  // While both run in ASCII their bytes are their UTF-16 units: the first difference there decides, and
  // with none, any more text makes the longer one greater.
  const std::size_t common = std::min(x.size(), y.size());
  std::size_t i = 0;
  for (; i < common; ++i) {
    const auto l = static_cast<unsigned char>(x[i]), r = static_cast<unsigned char>(y[i]);
    if ((l | r) >= 0x80) break;
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(l) != lower(r)) return lower(l) < lower(r) ? -1 : 1;
  }
  if (i == common) return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
  thread_local std::u16string wideX, wideY;
  const auto widen = [](std::string_view t, std::u16string& out) {
    out.clear();
    if (!appendStoredUtf16(t, out)) out = sqliteUtf16(t);
  };
  widen(x, wideX);
  widen(y, wideY);
  return text::compareNoCase(wideX, wideY);
}

// Facilities are seeded in temporary tables first. Each of the many small tables and indexes takes at least
// one page, so the smallest pages keep a new root's store to a fraction of the size.
constexpr sync::StoreSchema kSchema{kFrameVersion, "PRAGMA synchronous=NORMAL;PRAGMA temp_store=MEMORY",
                                    "PRAGMA page_size=512", sqliteError};

}  // namespace

DWORD sqliteError(int rc) {
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return ERROR_SUCCESS;
  for (const auto& e : kSqliteCodes)
    if (e.rc == (rc & 0xFF)) return e.code;
  return ERROR_GEN_FAILURE;
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), error_(other.error_), texts_(std::move(other.texts_)) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement& Statement::bound(int rc) {
  // A value SQLite refuses (longer than it takes, say) would stay unbound, a NULL: the statement fails instead.
  if (rc != SQLITE_OK && !error_) error_ = sqliteError(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  return stmt_ ? bound(sqlite3_bind_int64(stmt_, index, value)) : *this;
}

Statement& Statement::bind(int index, std::u16string_view text) {
  // SQLite's own UTF-16 to UTF-8 takes the unit after half a surrogate pair for its other half, whatever it
  // is, and stores both as one code point: such a text is bound as its units' UTF-8, kept as given.
  if (stmt_ && text::hasLoneSurrogate(text)) return bindUtf8(index, unitsAsUtf8(text));
  return stmt_ ? bound(sync::bindText16(stmt_, index, text, SQLITE_TRANSIENT)) : *this;
}

Statement& Statement::bindUtf8(int index, std::string_view text) {
  return stmt_ ? bound(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8))
               : *this;
}

Statement& Statement::bindBlob(int index, std::span<const BYTE> bytes) {
  // A null pointer would bind NULL; no bytes are an empty blob.
  static const BYTE empty = 0;
  return stmt_ ? bound(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                                           SQLITE_TRANSIENT))
               : *this;
}

Statement& Statement::bindNull(int index) { return stmt_ ? bound(sqlite3_bind_null(stmt_, index)) : *this; }

bool Statement::next() {
  if (!stmt_ || error_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  error_ = sqliteError(rc);
  return false;
}

DWORD Statement::run() {
  while (next()) {
  }
  return error_;
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::u16string Statement::text(int column) const { return std::u16string(textView(column)); }

std::u16string_view Statement::textView(int column) const {
  // The file's UTF-8 is widened here, unit for unit, into room the statement keeps, rather than into a copy
  // SQLite makes and frees for every value; malformed text takes SQLite's own UTF-16 form.
  const auto* utf8 = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!utf8 || column < 0) return {};
  if (texts_.size() <= static_cast<std::size_t>(column)) texts_.resize(static_cast<std::size_t>(column) + 1);
  std::u16string& wide = texts_[static_cast<std::size_t>(column)];
  wide.clear();
  if (!appendStoredUtf16({utf8, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))}, wide)) {
    const auto* p = static_cast<const char16_t*>(sqlite3_column_text16(stmt_, column));
    wide.assign(p, p ? static_cast<std::size_t>(sqlite3_column_bytes16(stmt_, column)) / 2 : 0);
  }
  return wide;
}

std::vector<BYTE> Statement::blob(int column) const {
  const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
  return p ? std::vector<BYTE>(p, p + sqlite3_column_bytes(stmt_, column)) : std::vector<BYTE>();
}

// The tables stood in for in "blank", and those of the facilities read that the file lacks but that no
// statement has named yet: each is stood in for when the first statement naming it is prepared, so a read
// of the tables a facility has made needs none (a WMI query, say, that never names the methods' table).
struct StandIns {
  std::vector<std::string> made;
  std::vector<const Table*> wanted;
};

// One SQLite connection to machine.db with its statement cache, used by one thread at a time. The
// empty stand-ins of unmade tables live in the attached in-memory schema "blank", which name lookup
// reaches only after the file's own schema; it is attached with the first stand-in, since most
// connections, reading a computer whose facilities are all made, never need one. Nothing writes to the
// stand-ins: a facility's writes come after its tables are made in the file, which then shadow them.
class Connection {
 public:
  ~Connection() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sync::closeStoreConnection(db_);
  }

  DWORD open(const std::filesystem::path& file, bool reader) {
    if (const int rc = sync::openStoreConnection(file, false, db_); rc != SQLITE_OK) return sqliteError(rc);
    sqlite3_create_collation_v2(db_, "WIN", SQLITE_UTF16_ALIGNED, nullptr, compareWin, nullptr);
    sqlite3_create_collation_v2(db_, "WIN", SQLITE_UTF8, nullptr, compareWinUtf8, nullptr);
    reader_ = reader;
    return reader ? exec("PRAGMA query_only=1") : ERROR_SUCCESS;
  }

  sqlite3* db() const { return db_; }
  int depth = 0;
  // Kept as they were when a transaction started, so that one undone takes its changes to them back.
  StandIns standIns;
  // The facilities whose stand-ins were last matched to the file, with the file's schema version then:
  // while it stays, they still match. Forgotten with a transaction undone.
  std::vector<std::pair<std::string, std::int64_t>> covered;
  // The reading scope whose read transaction stays open between its reads, 0 none, and when (on the
  // process's clock), after which commit to the file and with which stand-ins that transaction began.
  std::uint64_t heldFor = 0;
  ULONGLONG heldSinceMs = 0;
  sync::CommitMark heldMark;
  StandIns standInsAtBegin;
  // The read running began in a transaction kept for its scope: a snapshot that may predate facilities
  // this process has made since, so the store's marks say nothing of what it holds.
  bool continued = false;
  // The file's schema version in the read transaction open, -1 not asked yet: a snapshot's stays.
  std::int64_t snapshotVersion = -1;
  // The transaction open has found the faults table empty, and nothing has written in it since.
  bool noFaults = false;
  // The transaction open has checked the schema held against the file's; what this connection makes or
  // undoes in it SQLite keeps in the schema held.
  bool schemaChecked = false;
  // The facility table as the transaction open sees it, read whole at its first look while nothing has
  // written in that transaction: a snapshot's rows stay. `facilitiesKept`: it may be kept.
  bool facilitiesKept = false;
  bool facilitiesRead = false;
  std::vector<std::pair<std::string, std::int64_t>> facilities;
  // Transaction::memo's values, oldest first.
  struct Memo {
    std::shared_ptr<const void> owner;
    const std::type_info* type;
    std::u16string name;
    unsigned dataVersion;
    std::shared_ptr<const void> value;
  };
  std::vector<Memo> memos;

  DWORD exec(std::string_view sql) {
    const std::string text(sql);
    return sqliteError(sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr));
  }

  // One statement of the cache, run to its end: for those every transaction runs.
  DWORD step(std::string_view sql) {
    DWORD error = ERROR_SUCCESS;
    sqlite3_stmt* stmt = prepare(sql, error);
    if (!stmt) return error;
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return sqliteError(rc);
  }

  sqlite3_stmt* prepare(std::string_view sql, DWORD& error) {
    if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
    std::string key(sql);
    sqlite3_stmt* stmt = nullptr;
    int rc = SQLITE_OK;
    do {
      rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    } while (rc != SQLITE_OK && standInNamed(error));
    if (rc != SQLITE_OK) {
      if (!error) error = sqliteError(rc);
      return nullptr;
    }
    statements_.emplace(std::move(key), stmt);
    return stmt;
  }

  // Text of the caller's, which may name a wanted table.
  DWORD execNaming(std::string_view sql) {
    DWORD error = ERROR_SUCCESS;
    for (;;) {
      const DWORD err = exec(sql);
      if (err == ERROR_SUCCESS || !standInNamed(error)) return error ? error : err;
    }
  }

  // Changes the stand-ins on a reading connection too: they are outside the file.
  DWORD changeBlank(const std::string& sql) {
    if (reader_) exec("PRAGMA query_only=0");
    DWORD err = ERROR_SUCCESS;
    if (!blankAttached_) {
      err = exec("ATTACH ':memory:' AS blank");
      blankAttached_ = err == ERROR_SUCCESS;
    }
    if (!err) err = exec(sql);
    if (reader_) exec("PRAGMA query_only=1");
    return err;
  }

  // After a statement failed: whether it failed on a wanted table, now stood in for (else `error` tells
  // why it could not be).
  bool standInNamed(DWORD& error) {
    constexpr std::string_view kMissing = "no such table: ";
    const std::string_view message = sqlite3_errmsg(db_);
    if (!message.starts_with(kMissing)) return false;
    const std::string_view name = message.substr(kMissing.size());
    auto& wanted = standIns.wanted;
    const auto table = std::find_if(wanted.begin(), wanted.end(), [&](const Table* t) { return t->name == name; });
    if (table == wanted.end()) return false;
    const Table& made = **table;
    if ((error = changeBlank(createTableSql(made, "blank")))) return false;
    standIns.made.emplace_back(made.name);
    wanted.erase(table);
    return true;
  }

 private:
  sqlite3* db_ = nullptr;
  bool reader_ = false;
  bool blankAttached_ = false;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
};

namespace {

// The transactions this thread runs, innermost last: a write's reads and writes nest in it.
struct Running {
  const Store* store;
  Connection* connection;
  bool write;
};
thread_local std::vector<Running> running;


// A name as the schema text spells it: quoted only where SQLite would read a keyword.
std::string schemaName(std::string_view name) {
  return sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) ? quotedName(name) : std::string(name);
}

}  // namespace

// The file's schema pages hold this text for every table made, so it is kept short: names unquoted where
// they can be, no blanks between columns, INT for every integer but a row id's alias.
std::string createTableSql(const Table& table, std::string_view schema) {
  const auto keyCount =
      std::count_if(table.columns.begin(), table.columns.end(), [](const Column& c) { return c.key; });
  const bool byKey = table.byKey && keyCount > 0;
  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(schema) + "." + schemaName(table.name) + "(";
  std::string keys;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    if (i) sql += ",";
    sql += schemaName(c.name);
    switch (c.type) {
      case ColumnType::Integer:
      case ColumnType::Boolean:
      case ColumnType::Time:
      case ColumnType::Order: sql += c.key && keyCount == 1 && !byKey ? " INTEGER" : " INT"; break;
      case ColumnType::Text:
      case ColumnType::Sid: sql += " TEXT"; break;
      case ColumnType::Bytes: sql += " BLOB"; break;
    }
    if (c.nocase || c.type == ColumnType::Sid) sql += " COLLATE WIN";
    if (c.key) keys += (keys.empty() ? "" : ",") + schemaName(c.name);
  }
  if (!keys.empty()) sql += ",PRIMARY KEY(" + keys + ")";
  return sql + (byKey ? ") WITHOUT ROWID" : ")");
}

Statement Transaction::prepare(std::string_view sql) {
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* stmt = connection_.prepare(sql, error);
  return Statement(stmt, error);
}

DWORD Transaction::exec(std::string_view sql) { return connection_.execNaming(sql); }

std::int64_t Transaction::changes() const { return sqlite3_changes64(connection_.db()); }

std::int64_t Transaction::lastInsertRowId() const { return sqlite3_last_insert_rowid(connection_.db()); }

// Asked of the schema the connection holds rather than by reading the file's schema table, which takes
// every table's text each time. The facility table's statement holds no rows but checks that schema against
// the file's first, as each statement does, so a table another connection made is seen.
bool Transaction::inFile(std::string_view table) {
  // Once a transaction: its snapshot's schema stays, unless SQLite has ended it on an error.
  if (!connection_.schemaChecked || sqlite3_get_autocommit(connection_.db())) {
    if (connection_.step("SELECT 1 FROM main.facility LIMIT 0")) return false;
    connection_.schemaChecked = true;
  }
  const std::string name(table);
  return sqlite3_table_column_metadata(connection_.db(), "main", name.c_str(), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr) == SQLITE_OK;
}

// A statement on the file's tables has run in the transaction open, so the schema held is its snapshot's:
// no other statement need check it again in that transaction.
static void schemaSeen(Connection& c) {
  if (!sqlite3_get_autocommit(c.db())) c.schemaChecked = true;
}

bool Transaction::facilityVersion(std::string_view name, std::int64_t& version, DWORD& error) {
  error = ERROR_SUCCESS;
  // Kept only while SQLite keeps the transaction: on some errors it ends it, and each statement then reads
  // a snapshot of its own.
  const bool kept = connection_.facilitiesKept && !sqlite3_get_autocommit(connection_.db());
  if (!kept) {
    Statement q = prepare("SELECT version FROM facility WHERE name = ?");
    q.bindUtf8(1, name);
    const bool found = q.next();
    if (found) version = q.integer(0);
    error = q.run();
    if (!error) schemaSeen(connection_);
    return found && error == ERROR_SUCCESS;
  }
  auto& rows = connection_.facilities;
  if (!connection_.facilitiesRead) {
    rows.clear();
    Statement q = prepare("SELECT name, version FROM facility");
    while (q.next()) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt_, 0));
      rows.emplace_back(text ? text : "", q.integer(1));
    }
    if ((error = q.error())) return false;
    connection_.facilitiesRead = true;
    schemaSeen(connection_);
  }
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == name; });
  if (row == rows.end()) return false;
  version = row->second;
  return true;
}

bool Transaction::mayHoldFaults() {
  if (connection_.noFaults) return false;
  Statement any = prepare("SELECT 1 FROM faults LIMIT 1");
  const bool found = any.next();
  if (any.error()) return true;  // the query that matches will tell what is wrong
  connection_.noFaults = !found;
  return found;
}

// The file's data version is read inside the transaction's snapshot: SQLite moves it for another
// connection's commits only as a snapshot begins, so before one it may still be an older file's.
DWORD Transaction::memoized(const std::type_info& type, const std::shared_ptr<const void>& owner,
                            std::u16string_view name, const std::function<DWORD(std::shared_ptr<const void>&)>& make,
                            std::shared_ptr<const void>& out) {
  out.reset();
  sqlite3* db = connection_.db();
  // Without a transaction open each statement reads a snapshot of its own.
  const bool open = !sqlite3_get_autocommit(db);
  if (open && sqlite3_txn_state(db, "main") == SQLITE_TXN_NONE)
    connection_.step("SELECT 1 FROM main.facility LIMIT 0");
  unsigned version = 0;
  const bool unwritten = open && sqlite3_txn_state(db, "main") == SQLITE_TXN_READ &&
                         sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
  if (!unwritten) return make(out);
  auto& memos = connection_.memos;
  const auto same = [&](const Connection::Memo& m) {
    return m.owner == owner && *m.type == type && m.name == name;
  };
  if (const auto kept = std::find_if(memos.begin(), memos.end(), same);
      kept != memos.end() && kept->dataVersion == version) {
    out = kept->value;
    return ERROR_SUCCESS;
  }
  if (const DWORD err = make(out)) {
    out.reset();
    return err;
  }
  // Versions only move on: a value of another one is never found again.
  std::erase_if(memos, [&](const Connection::Memo& m) { return m.dataVersion != version || same(m); });
  if (memos.size() >= kMemos) memos.erase(memos.begin());
  memos.push_back({owner, &type, std::u16string(name), version, out});
  return ERROR_SUCCESS;
}

DWORD Transaction::coverUnmade(const Facility& facility, bool madeInFile) {
  auto& standIns = connection_.standIns.made;
  auto& wanted = connection_.standIns.wanted;
  auto standIn = [&](std::string_view table) { return std::find(standIns.begin(), standIns.end(), table); };
  auto wants = [&](std::string_view table) {
    return std::find_if(wanted.begin(), wanted.end(), [&](const Table* t) { return t->name == table; });
  };
  const auto noneNamed = [&] {
    return std::none_of(facility.tables.begin(), facility.tables.end(), [&](const Table& t) {
      return standIn(t.name) != standIns.end() || wants(t.name) != wanted.end();
    });
  };
  if (madeInFile && !connection_.continued && noneNamed()) return ERROR_SUCCESS;
  // A table made, here or by another process, changes the file's schema version.
  const bool reading = !running.empty() && running.back().connection == &connection_ && !running.back().write;
  std::int64_t version = reading ? connection_.snapshotVersion : -1;
  if (version < 0) {
    Statement q = prepare("PRAGMA main.schema_version");
    if (q.next()) version = q.integer(0);
    if (const DWORD err = q.run()) return err;
    if (reading) connection_.snapshotVersion = version;
  }
  auto& covered = connection_.covered;
  const auto known = std::find_if(covered.begin(), covered.end(), [&](const auto& c) { return c.first == facility.name; });
  if (known != covered.end() && known->second == version) return ERROR_SUCCESS;
  for (const Table& table : facility.tables) {
    const auto covered = standIn(table.name);
    const auto wanting = wants(table.name);
    const bool made = inFile(table.name);
    if (made && covered != standIns.end()) {
      // Made since, by a write here or in another process: the stand-in goes, and with it the statements
      // compiled against it.
      if (const DWORD err = connection_.changeBlank("DROP TABLE blank." + quotedName(table.name))) return err;
      standIns.erase(covered);
    } else if (made && wanting != wanted.end()) {
      wanted.erase(wanting);
    } else if (!made && covered == standIns.end() && wanting == wanted.end()) {
      wanted.push_back(&table);
    }
  }
  if (known != covered.end()) known->second = version;
  else covered.emplace_back(std::string(facility.name), version);
  return ERROR_SUCCESS;
}

// A store kept open is given out again only while its file is still the one at the path: a root removed
// and made again gets a connection to its new file.
DWORD Store::open(const std::filesystem::path& file, std::shared_ptr<Store>& out) {
  return open(file, fs::fileIdentity(file), out);
}

DWORD Store::open(const std::filesystem::path& file, const std::optional<fs::FileIdentity>& now,
                  std::shared_ptr<Store>& out) {
  return sync::KeptStores<Store>::openAs(file, now, out, [&](std::shared_ptr<Store>& made) -> DWORD {
    std::shared_ptr<Store> store(new Store);
    store->file_ = file;
    if (const DWORD err = store->init()) return err;
    made = std::move(store);
    return ERROR_SUCCESS;
  });
}

void Store::letGo(const std::filesystem::path& file) { sync::KeptStores<Store>::letGo(file); }

Store::~Store() {
  // The writer closes last, so that the log is folded into the file as the process's last connection goes.
  idleReaders_.clear();
  writer_.reset();
}

DWORD Store::init() {
  writer_ = std::make_unique<Connection>();
  Connection& c = *writer_;
  if (const DWORD err = c.open(file_, false)) return err;
  int stored = 0;
  if (const DWORD err = sync::storedVersion(c.db(), kSchema, stored)) return err;
  return sync::readyStoreFile(c.db(), kSchema, stored, [&c] { return c.exec(kFrameSchema); });
}

// Reading connections are few: each holds a page cache, and memory freed by the many a burst of clients
// would open stays with the process. A thread already in a transaction of this store never waits for one,
// so nested reads cannot wait on each other.
static std::size_t maxReaders() {
  static const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  return count;
}

DWORD Store::takeReader(std::unique_ptr<Connection>& out, bool nested) {
  {
    std::unique_lock lock(readersMu_);
    readerFreed_.wait(lock, [&] { return nested || !idleReaders_.empty() || readers_ < maxReaders(); });
    if (!idleReaders_.empty()) {
      out = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return ERROR_SUCCESS;
    }
    ++readers_;
  }
  auto reader = std::make_unique<Connection>();
  if (const DWORD err = reader->open(file_, true)) {
    std::lock_guard lock(readersMu_);
    --readers_;
    readerFreed_.notify_one();
    return err;
  }
  out = std::move(reader);
  return ERROR_SUCCESS;
}

void Store::giveBackReader(std::unique_ptr<Connection> reader) {
  std::unique_lock lock(readersMu_);
  if (idleReaders_.size() >= maxReaders()) {
    --readers_;
    lock.unlock();
    reader.reset();
  } else {
    idleReaders_.push_back(std::move(reader));
  }
  readerFreed_.notify_one();
}

void Store::endHeld(Connection& c) {
  if (c.heldFor == 0) return;
  c.heldFor = 0;
  if (c.step("COMMIT")) c.step("ROLLBACK");
}

// A transaction or savepoint that is undone takes the facilities made inside it with it: a store kept
// open must not go on taking them for made.
DWORD Store::run(Connection& c, const Machine& machine, const std::function<DWORD(Transaction&)>& fn, bool write) {
  Transaction tx(c, machine);
  const std::size_t readyBefore = readyCount();
  const bool onWriter = &c == writer_.get();  // then this thread holds mu_
  const std::size_t uncommittedBefore = onWriter ? uncommitted_.size() : 0;
  const StandIns standInsBefore = c.standIns;
  if (write) {
    c.noFaults = false;
    c.facilitiesKept = c.facilitiesRead = false;
  }
  auto undone = [&](const StandIns& standIns) {
    forgetReadyAfter(readyBefore);
    if (onWriter) uncommitted_.resize(uncommittedBefore);
    c.standIns = standIns;
    c.covered.clear();
  };
  if (c.depth > 0 && !write) {
    // A read inside a transaction of this connection, a read's on the writer say, writes nothing to undo:
    // the stand-ins it makes stay as made, and an enclosing transaction that ends undone takes them back.
    ++c.depth;
    const DWORD err = fn(tx);
    --c.depth;
    return err;
  }
  if (c.depth > 0) {
    // Nested in a write on this thread: a savepoint, so a failing inner operation undoes only its own changes.
    const std::string name = "nest" + std::to_string(c.depth);
    if (const DWORD err = c.step("SAVEPOINT " + name)) return err;
    ++c.depth;
    const DWORD err = fn(tx);
    --c.depth;
    if (err) {
      c.step("ROLLBACK TO " + name);
      undone(standInsBefore);
    }
    c.step("RELEASE " + name);
    return err;
  }
  // Only a read that is this thread's outermost of the store keeps its transaction for the scope: reads
  // nested in it would otherwise hold snapshots of their own.
  const bool outermost =
      std::none_of(running.begin(), running.end(), [this](const Running& r) { return r.store == this; });
  const std::uint64_t scope = !write && outermost ? sync::ReadingScope::current() : 0;
  const ULONGLONG now = scope != 0 || c.heldFor != 0 ? steadyNowMs() : 0;
  // Read once: a hold it ends is taken again from the same mark.
  std::optional<sync::CommitMark> mark;
  const auto markNow = [&] { return mark ? *mark : *(mark = sync::CommitMark::of(c.db())); };
  if (c.heldFor != 0 && (c.heldFor != scope || sync::ReadingScope::heldPast(c.heldSinceMs, now) || markNow() != c.heldMark))
    endHeld(c);
  c.continued = c.heldFor != 0;
  if (c.heldFor == 0) {
    // Taken before the snapshot is: a commit in between only ends the hold sooner.
    if (scope != 0) c.heldMark = markNow();
    if (const DWORD err = c.step(write ? "BEGIN IMMEDIATE" : "BEGIN")) return err;
    c.snapshotVersion = -1;
    c.noFaults = false;
    c.schemaChecked = false;
    c.facilitiesKept = !write;
    c.facilitiesRead = false;
    c.heldSinceMs = now;
    c.standInsAtBegin = c.standIns;
  }
  running.push_back({this, &c, write});
  ++c.depth;
  DWORD err = fn(tx);
  --c.depth;
  running.pop_back();
  if (scope != 0) {
    if (sqlite3_get_autocommit(c.db()) == 0) {
      // A read that failed changed nothing the store keeps; the transaction goes on serving the scope.
      if (c.heldFor == 0) {
        c.heldFor = scope;
        sync::ReadingScope::atEnd(shared_from_this(), [this, scope] { endHeldFor(scope); });
      }
    } else {
      // SQLite ended it on an error: whatever the scope's reads did to the stand-ins is undone.
      c.heldFor = 0;
      undone(c.standInsAtBegin);
    }
    return err;
  }
  if (err == ERROR_SUCCESS) err = c.step("COMMIT");
  if (err != ERROR_SUCCESS) {
    c.step("ROLLBACK");
    undone(standInsBefore);
  } else if (onWriter && !uncommitted_.empty()) {
    std::lock_guard lock(readyMu_);
    ready_.insert(ready_.end(), uncommitted_.begin(), uncommitted_.end());
    uncommitted_.clear();
  }
  return err;
}

std::unique_ptr<Connection> Store::takeHeldReader(std::uint64_t scope) {
  std::lock_guard lock(readersMu_);
  const auto held = std::find_if(idleReaders_.begin(), idleReaders_.end(),
                                 [scope](const std::unique_ptr<Connection>& r) { return r->heldFor == scope; });
  if (held == idleReaders_.end()) return nullptr;
  std::unique_ptr<Connection> reader = std::move(*held);
  idleReaders_.erase(held);
  return reader;
}

// A connection in another thread's hands has had the scope's transaction ended by that thread.
void Store::endHeldFor(std::uint64_t scope) {
  if (std::unique_ptr<Connection> reader = takeHeldReader(scope)) {
    endHeld(*reader);
    giveBackReader(std::move(reader));
  }
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock() && writer_->heldFor == scope) endHeld(*writer_);
}

// A read inside a write on this thread must see the write's changes, so it runs on the writer; any other
// read runs on the writer while no one holds it, else on a reading connection of its own (even inside
// another read: the inner one then sees what a write made meanwhile, a facility's first making say).
// A reading scope's reads go back to the connection holding its transaction while it is free.
DWORD Store::transact(const Machine& machine, bool write, const std::function<DWORD(Transaction&)>& fn) {
  const bool inWrite = std::any_of(running.begin(), running.end(),
                                   [this](const Running& r) { return r.store == this && r.write; });
  const std::uint64_t scope = sync::ReadingScope::current();
  if (write || inWrite) {
    // The scope's later reads must see this write, not a snapshot taken before it.
    if (write && scope != 0) endHeldFor(scope);
    std::lock_guard lock(mu_);
    return run(*writer_, machine, fn, write);
  }
  const bool nested = std::any_of(running.begin(), running.end(), [this](const Running& r) { return r.store == this; });
  std::unique_ptr<Connection> reader;
  if (scope != 0 && !nested) reader = takeHeldReader(scope);
  if (!reader) {
    // An idle writer reads as well as a connection of its own, and a computer's stores used by one thread
    // at a time then cost one connection, not two.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock()) return run(*writer_, machine, fn, false);
    if (const DWORD err = takeReader(reader, nested)) return err;
  }
  const DWORD err = run(*reader, machine, fn, false);
  giveBackReader(std::move(reader));
  return err;
}

std::size_t Store::readyCount() {
  std::lock_guard lock(readyMu_);
  return ready_.size();
}

void Store::forgetReadyAfter(std::size_t count) {
  std::lock_guard lock(readyMu_);
  if (ready_.size() > count) ready_.resize(count);
}

bool Store::onWriter() const {
  return std::any_of(running.begin(), running.end(),
                     [this](const Running& r) { return r.store == this && r.connection == writer_.get(); });
}

bool Store::ready(std::string_view facility, int version, bool tables) {
  auto matches = [&](const Mark& m) { return m.version == version && (m.tables || !tables) && m.facility == facility; };
  // Only the thread in a transaction on the writer holds its lock, and with it the uncommitted marks.
  if (onWriter() && std::any_of(uncommitted_.begin(), uncommitted_.end(), matches)) return true;
  std::lock_guard lock(readyMu_);
  return std::any_of(ready_.begin(), ready_.end(), matches);
}

void Store::setReady(std::string_view facility, int version, bool tables) {
  if (onWriter()) {
    uncommitted_.push_back({std::string(facility), version, tables});
    return;
  }
  std::lock_guard lock(readyMu_);
  ready_.push_back({std::string(facility), version, tables});
}

}  // namespace kes::machine
