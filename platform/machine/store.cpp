#include "platform/machine/store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <tuple>

#include "platform/fs/fileid.h"
#include "platform/sync/sharedbykey.h"
#include "platform/sync/sqlite.h"
#include "platform/text/utf.h"

namespace kes::machine {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr std::size_t kKeptOpen = 32;
constexpr int kFrameVersion = 1;

// The journal is only ever appended to, so its row ids are never given twice without AUTOINCREMENT's
// extra page write per entry.
constexpr const char* kFrameSchema = R"(
CREATE TABLE facility(name TEXT PRIMARY KEY, version INTEGER NOT NULL);
CREATE TABLE journal(
  seq INTEGER PRIMARY KEY,
  time INTEGER NOT NULL,
  facility TEXT NOT NULL,
  op TEXT NOT NULL,
  args TEXT NOT NULL,
  result INTEGER NOT NULL,
  actor TEXT NOT NULL);
CREATE TABLE counter(name TEXT PRIMARY KEY, next INTEGER NOT NULL);
PRAGMA user_version=1;
)";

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
    {SQLITE_CORRUPT, ERROR_FILE_CORRUPT},
    {SQLITE_NOTADB, ERROR_FILE_CORRUPT},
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

// Connections are shared per process: a child made by fork() must not use its parent's.
using Cache = sync::SharedByKey<std::tuple<std::string, pid_t>, Store>;

Cache& cache() {
  // Outlives every handle, even those in other statics. Keeps the stores of the last few computers open,
  // so the many short uses a computer's stores get in a row share one connection; they are let go when
  // the process ends, so that their logs are folded into their files as the last connection closes.
  static Cache* c = [] {
    auto* made = new Cache(kKeptOpen);
    std::atexit([] { cache().dropKept(); });
    return made;
  }();
  return *c;
}

}  // namespace

DWORD sqliteError(int rc) {
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return ERROR_SUCCESS;
  for (const auto& e : kSqliteCodes)
    if (e.rc == (rc & 0xFF)) return e.code;
  return ERROR_GEN_FAILURE;
}

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), error_(other.error_) { other.stmt_ = nullptr; }

Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::u16string_view text) {
  if (stmt_)
    sqlite3_bind_text16(stmt_, index, text.empty() ? u"" : text.data(), static_cast<int>(text.size() * 2),
                        SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bindUtf8(int index, std::string_view text) {
  if (stmt_)
    sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bindBlob(int index, std::span<const BYTE> bytes) {
  // A null pointer would bind NULL; no bytes are an empty blob.
  static const BYTE empty = 0;
  if (stmt_) sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (stmt_) sqlite3_bind_null(stmt_, index);
  return *this;
}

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

std::u16string Statement::text(int column) const {
  const auto* p = static_cast<const char16_t*>(sqlite3_column_text16(stmt_, column));
  return p ? std::u16string(p, static_cast<std::size_t>(sqlite3_column_bytes16(stmt_, column)) / 2) : std::u16string();
}

std::vector<BYTE> Statement::blob(int column) const {
  const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
  return p ? std::vector<BYTE>(p, p + sqlite3_column_bytes(stmt_, column)) : std::vector<BYTE>();
}

Statement Transaction::prepare(std::string_view sql) {
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* stmt = store_.prepare(sql, error);
  return Statement(stmt, error);
}

DWORD Transaction::exec(std::string_view sql) { return store_.exec(sql); }

std::int64_t Transaction::changes() const { return sqlite3_changes64(store_.db_); }

std::int64_t Transaction::lastInsertRowId() const { return sqlite3_last_insert_rowid(store_.db_); }

// A store kept open is given out again only while its file is still the one at the path: a root removed
// and made again gets a connection to its new file.
DWORD Store::open(const std::filesystem::path& file, std::shared_ptr<Store>& out) {
  return cache().open(
      std::make_tuple(file.lexically_normal().string(), ::getpid()), out,
      [&](std::shared_ptr<Store>& made) -> DWORD {
        std::shared_ptr<Store> store(new Store);
        store->file_ = file;
        if (const DWORD err = store->init()) return err;
        store->identity_ = fs::fileIdentity(file);
        made = std::move(store);
        return ERROR_SUCCESS;
      },
      [&](const Store& kept) { return kept.identity_ && fs::fileIdentity(file) == kept.identity_; });
}

Store::~Store() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

DWORD Store::init() {
  sync::noSqliteMemoryStatistics();
  constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (const int rc = sqlite3_open_v2(file_.c_str(), &db_, flags, nullptr); rc != SQLITE_OK) return sqliteError(rc);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_create_collation_v2(db_, "WIN", SQLITE_UTF16_ALIGNED, nullptr, compareWin, nullptr);
  // A new file only (an existing one keeps its pages): each of the many small tables and indexes takes at
  // least one page, so small pages keep a root's store to a fraction of the size.
  if (const DWORD err = exec("PRAGMA page_size=1024")) return err;
  // Switching a new file to WAL needs an exclusive lock and SQLite answers BUSY at once, without its busy
  // handler, while another process is making the same file; wait for it like any other writer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  DWORD walError = exec("PRAGMA journal_mode=WAL");
  while (walError == ERROR_BUSY && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    walError = exec("PRAGMA journal_mode=WAL");
  }
  if (walError) return walError;
  if (const DWORD err = exec("PRAGMA synchronous=NORMAL")) return err;

  auto version = [this](int& out) -> DWORD {
    DWORD error = ERROR_SUCCESS;
    sqlite3_stmt* q = prepare("PRAGMA user_version", error);
    if (!q) return error;
    const int rc = sqlite3_step(q);
    out = rc == SQLITE_ROW ? sqlite3_column_int(q, 0) : 0;
    sqlite3_reset(q);
    return rc == SQLITE_ROW ? ERROR_SUCCESS : sqliteError(rc);
  };
  int stored = 0;
  if (const DWORD err = version(stored)) return err;
  if (stored > kFrameVersion) return ERROR_REVISION_MISMATCH;
  if (stored == kFrameVersion) return ERROR_SUCCESS;

  if (const DWORD err = exec("BEGIN IMMEDIATE")) return err;
  DWORD err = version(stored);
  if (!err && stored == 0) err = exec(kFrameSchema);  // else another process was first
  if (!err) err = exec("COMMIT");
  if (err) exec("ROLLBACK");
  return err;
}

DWORD Store::exec(std::string_view sql) {
  const std::string text(sql);
  return sqliteError(sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr));
}

// BEGIN, COMMIT and the like run at every transaction: parsing them each time was a good part of a
// short read's cost.
DWORD Store::step(std::string_view sql) {
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* stmt = prepare(sql, error);
  if (!stmt) return error;
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return sqliteError(rc);
}

sqlite3_stmt* Store::prepare(std::string_view sql, DWORD& error) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  std::string key(sql);
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    error = sqliteError(rc);
    return nullptr;
  }
  statements_.emplace(std::move(key), stmt);
  return stmt;
}

// A transaction or savepoint that is undone takes the facilities made inside it with it: a store kept
// open must not go on taking them for made.
DWORD Store::transact(const Machine& machine, bool write, const std::function<DWORD(Transaction&)>& fn) {
  std::lock_guard lock(mu_);
  Transaction tx(*this, machine);
  const std::size_t readyBefore = readyCount();
  if (depth_ > 0) {
    // Nested on this thread: a savepoint, so a failing inner operation undoes only its own changes.
    const std::string name = "nest" + std::to_string(depth_);
    if (const DWORD err = step("SAVEPOINT " + name)) return err;
    ++depth_;
    const DWORD err = fn(tx);
    --depth_;
    if (err) {
      step("ROLLBACK TO " + name);
      forgetReadyAfter(readyBefore);
    }
    step("RELEASE " + name);
    return err;
  }
  if (const DWORD err = step(write ? "BEGIN IMMEDIATE" : "BEGIN")) return err;
  ++depth_;
  DWORD err = fn(tx);
  --depth_;
  if (err == ERROR_SUCCESS) err = step("COMMIT");
  if (err != ERROR_SUCCESS) {
    step("ROLLBACK");
    forgetReadyAfter(readyBefore);
  }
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

bool Store::ready(std::string_view facility, int version) {
  std::lock_guard lock(readyMu_);
  return std::any_of(ready_.begin(), ready_.end(),
                     [&](const auto& r) { return r.second == version && r.first == facility; });
}

void Store::setReady(std::string_view facility, int version) {
  std::lock_guard lock(readyMu_);
  ready_.emplace_back(facility, version);
}

}  // namespace kes::machine
