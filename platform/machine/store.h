// machine.db of one machine root: per file and process one writing SQLite connection and as many reading
// ones as threads read at once (WAL, 10 s busy time-out), and the statements and transactions that
// facilities run on them. Every operation is one transaction, taken through Store::transact. Writes are
// serialised on the writing connection; a transaction opened inside a write on the same thread becomes a
// savepoint of it. Reads run side by side, each on a reading connection of its own. Store is thread-safe;
// Transaction and Statement belong to the thread running the transaction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sync/storefile.h"
#include "platform/win32/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kes::machine {

class Machine;
class Store;
class Connection;
struct Facility;
struct Table;

// A table or column name as an SQL identifier.
inline std::string quotedName(std::string_view name) { return "\"" + std::string(name) + "\""; }

// CREATE TABLE IF NOT EXISTS text of a facility's table in the given schema.
std::string createTableSql(const Table& table, std::string_view schema = "main");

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
  // The same without a copy: valid until the statement steps again or is reset.
  std::u16string_view textView(int column) const;
  std::vector<BYTE> blob(int column) const;

 private:
  friend class Transaction;
  Statement(sqlite3_stmt* stmt, DWORD error) : stmt_(stmt), error_(error) {}
  Statement& bound(int rc);
  sqlite3_stmt* stmt_;
  DWORD error_;
  // Each column's text as textView last made it, its room kept from row to row. A deque: growing it for a
  // column a re-prepared statement gained leaves the views of the others where they are.
  mutable std::deque<std::u16string> texts_;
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

  // Tables of a facility that the file does not hold yet read as empty: they are stood in for by empty
  // ones outside the file, dropped again once the file holds the real ones. `madeInFile`: this process
  // has seen all of them made.
  DWORD coverUnmade(const Facility& facility, bool madeInFile);
  // Whether the file holds the table.
  bool inFile(std::string_view table);
  // The version the file records for a facility: false when it records none, or on an error (`error`).
  // A read transaction reads the facility table once for all of them.
  bool facilityVersion(std::string_view name, std::int64_t& version, DWORD& error);
  // Whether the snapshot may hold a fault to match: asked of the file once per transaction, and again after
  // a write in it, since most files never hold one.
  bool mayHoldFaults();

  // What `read` makes of the file for a key (into a T made empty), kept on the connection for the
  // transactions after this one as long as the file holds what it held then: SQLite's data version of the
  // file, which every change to it moves, this connection's or another's, this process's or another's,
  // tells. Only a transaction that has written nothing finds or keeps one (the version does not count
  // changes not yet committed); any other always reads. The key is `owner`'s identity, held while kept so
  // that no other object takes its address, with `name` and T. A value is kept only when `read` returns
  // ERROR_SUCCESS; on an error `out` is empty. A connection keeps the last kMemos made, and drops those of
  // an older file as it makes one. Values are shared and never changed: safe to read from any thread.
  static constexpr std::size_t kMemos = 32;
  template <typename T, typename Read>
  DWORD memo(const std::shared_ptr<const void>& owner, std::u16string_view name, Read&& read,
             std::shared_ptr<const T>& out) {
    std::shared_ptr<const void> value;
    const DWORD err = memoized(typeid(T), owner, name, [&](std::shared_ptr<const void>& made) -> DWORD {
      auto fresh = std::make_shared<T>();
      if (const DWORD e = read(*fresh)) return e;
      made = std::move(fresh);
      return ERROR_SUCCESS;
    }, value);
    out = std::static_pointer_cast<const T>(std::move(value));
    return err;
  }

 private:
  friend class Store;
  Transaction(Connection& connection, const Machine& machine) : connection_(connection), machine_(machine) {}
  DWORD memoized(const std::type_info& type, const std::shared_ptr<const void>& owner, std::u16string_view name,
                 const std::function<DWORD(std::shared_ptr<const void>&)>& make, std::shared_ptr<const void>& out);
  Connection& connection_;
  const Machine& machine_;
};

class Store : public sync::StoreFile, public std::enable_shared_from_this<Store> {
 public:
  // Shares the connection another handle of this process has open on the file. Makes the frame's tables
  // (facility, journal, fault, counter) in a new file. A damaged file (not a database, or cut short) is
  // ERROR_DATABASE_FAILURE and left as it is.
  static DWORD open(const std::filesystem::path& file, std::shared_ptr<Store>& out);
  // Closes the store kept open on the file, now and in this thread, unless a handle still holds it.
  static void letGo(const std::filesystem::path& file);
  // The same where the caller has just looked at which file the path names (nothing: none yet).
  static DWORD open(const std::filesystem::path& file, const std::optional<fs::FileIdentity>& now,
                    std::shared_ptr<Store>& out);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn in one transaction, committed only when fn returns ERROR_SUCCESS. A write transaction takes
  // the database's write lock at once (BEGIN IMMEDIATE), so a read-then-write inside it cannot race.
  // Reads in a sync::ReadingScope share one transaction.
  DWORD transact(const Machine& machine, bool write, const std::function<DWORD(Transaction&)>& fn);

  // Which facilities this process has seen made at a version (stores never go back); `tables`: with
  // their tables in the file (a facility without rows is recorded without them until its first write).
  // A mark set inside a write transaction is seen by other threads only once that transaction commits:
  // until then their reads cannot see the tables it made.
  bool ready(std::string_view facility, int version, bool tables = false);
  void setReady(std::string_view facility, int version, bool tables = false);

 private:
  friend class Transaction;
  Store() = default;
  DWORD init();
  DWORD run(Connection& connection, const Machine& machine, const std::function<DWORD(Transaction&)>& fn,
            bool write);
  DWORD takeReader(std::unique_ptr<Connection>& out, bool nested);
  void giveBackReader(std::unique_ptr<Connection> reader);
  // The idle reading connection holding the scope's read transaction, if any.
  std::unique_ptr<Connection> takeHeldReader(std::uint64_t scope);
  // Ends the read transaction kept open on a connection for a reading scope.
  void endHeld(Connection& connection);
  void endHeldFor(std::uint64_t scope);
  std::size_t readyCount();
  // Marks set since there were `count` are dropped (a mark set by another thread meanwhile only costs a
  // check again).
  void forgetReadyAfter(std::size_t count);
  bool onWriter() const;  // this thread is in a transaction on the writer

  struct Mark {
    std::string facility;
    int version;
    bool tables;
  };

  std::unique_ptr<Connection> writer_;
  std::recursive_mutex mu_;  // the writer's
  std::mutex readersMu_;
  std::condition_variable readerFreed_;  // with readersMu_
  std::size_t readers_ = 0;              // open reading connections
  std::vector<std::unique_ptr<Connection>> idleReaders_;
  std::mutex readyMu_;
  std::vector<Mark> ready_;
  std::vector<Mark> uncommitted_;  // marks set in the writer's running transaction; with mu_
};

// Win32 code of an SQLite result: busy 170, read-only 5, corrupt or no database 4313 (told apart from a
// malformed seed file's 1392), full 112 ...
DWORD sqliteError(int rc);

}  // namespace kes::machine
