// machine.db of one machine root: one SQLite connection per file and process (WAL, 10 s busy time-out)
// and the statements and transactions that facilities run on it. Every operation is one transaction,
// taken through Store::transact; a transaction opened inside another on the same thread becomes a
// savepoint of it. Store is thread-safe (transactions of one process are serialised); Transaction and
// Statement belong to the thread running the transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs/fileid.h"
#include "platform/win32/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kes::machine {

class Machine;
class Store;

// A prepared statement of the running transaction, reset when it goes out of scope. Parameters and
// columns count from 1 and 0 as in SQLite. Text is bound and read as UTF-16.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::u16string_view text);
  Statement& bindUtf8(int index, std::string_view text);
  Statement& bindBlob(int index, std::span<const BYTE> bytes);
  Statement& bindNull(int index);

  // true while a row is ready; at the end or on an error false, with error() telling which.
  bool next();
  DWORD error() const { return error_; }
  // Runs a statement that returns no rows.
  DWORD run();

  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  std::u16string text(int column) const;
  std::vector<BYTE> blob(int column) const;

 private:
  friend class Transaction;
  Statement(sqlite3_stmt* stmt, DWORD error) : stmt_(stmt), error_(error) {}
  sqlite3_stmt* stmt_;
  DWORD error_;
};

// The running transaction of one operation.
class Transaction {
 public:
  Statement prepare(std::string_view sql);
  // Runs SQL text of one or more statements without parameters.
  DWORD exec(std::string_view sql);
  std::int64_t changes() const;
  std::int64_t lastInsertRowId() const;
  const Machine& machine() const { return machine_; }

 private:
  friend class Store;
  Transaction(Store& store, const Machine& machine) : store_(store), machine_(machine) {}
  Store& store_;
  const Machine& machine_;
};

class Store {
 public:
  // Shares the connection another handle of this process has open on the file. Makes the frame's tables
  // (facility, journal, fault, counter) in a new file.
  static DWORD open(const std::filesystem::path& file, std::shared_ptr<Store>& out);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Runs fn in one transaction, committed only when fn returns ERROR_SUCCESS. A write transaction takes
  // the database's write lock at once (BEGIN IMMEDIATE), so a read-then-write inside it cannot race.
  DWORD transact(const Machine& machine, bool write, const std::function<DWORD(Transaction&)>& fn);

  // Which facilities this process has seen made at a version (stores never go back).
  bool ready(std::string_view facility, int version);
  void setReady(std::string_view facility, int version);

 private:
  friend class Transaction;
  Store() = default;
  DWORD init();
  DWORD exec(std::string_view sql);
  // One statement of the connection's cache, run to its end: for those every transaction runs.
  DWORD step(std::string_view sql);
  sqlite3_stmt* prepare(std::string_view sql, DWORD& error);
  std::size_t readyCount();
  // Marks set since there were `count` are dropped (a mark set by another thread meanwhile only costs a
  // check again).
  void forgetReadyAfter(std::size_t count);

  std::filesystem::path file_;
  std::optional<fs::FileIdentity> identity_;  // of the file opened
  sqlite3* db_ = nullptr;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
  std::recursive_mutex mu_;
  std::thread::id owner_;
  int depth_ = 0;
  std::mutex readyMu_;
  std::vector<std::pair<std::string, int>> ready_;
};

// Win32 code of an SQLite result: busy 170, read-only 5, corrupt or no database 1392, full 112 ...
DWORD sqliteError(int rc);

}  // namespace kes::machine
