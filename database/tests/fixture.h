// Test helpers: a private folder with its own DBScripts, captured trace lines, settings for an SQLite
// file in that folder, a pool wait that takes no time, the process's pool on a new central database, a
// short SQLite busy wait, a reader that keeps others from committing, and a look at the write mutex.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sqlite3.h>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/adapter.h"
#include "database/connection.h"
#include "database/pool.h"
#include "core/trace.h"
#include "platform/text/utf.h"

namespace KestravaDL::testing {

// A pool wait that takes no time: the stopwatch moves only by the pauses, so a wait of 10 s for an
// adapter ends at once.
class InstantWaiter : public PoolWaiter {
 public:
  void Start() override { elapsed_ = 0; }
  double ElapsedMs() override { return elapsed_; }
  void Pause(DWORD ms) override { elapsed_ += ms; }

 private:
  double elapsed_ = 0;
};

// Collects the debug trace lines written while it lives (the text after the line's stamp).
class TraceCapture {
 public:
  TraceCapture() {
    TraceHooks hooks;
    hooks.readDebugSwitch = [] { return true; };
    hooks.append = [this](const std::u16string& path, std::string_view bytes) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Each debug line goes to two files: keep the first file's copy.
      if (firstPath_.empty()) firstPath_ = path;
      if (path != firstPath_) return ERROR_SUCCESS;
      std::string line(bytes);
      if (const auto stamp = line.find("#\t"); stamp != std::string::npos) line.erase(0, stamp + 2);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines_.push_back(line);
      return ERROR_SUCCESS;
    };
    previous_ = SetTraceHooks(hooks);
  }
  ~TraceCapture() { SetTraceHooks(previous_); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int Count(const std::string& line) {
    int n = 0;
    for (const std::string& l : Lines()) n += l == line;
    return n;
  }

 private:
  TraceHooks previous_;
  std::mutex mutex_;
  std::u16string firstPath_;
  std::vector<std::string> lines_;
};

// A temporary folder that the connections take as the folder of DBScripts.
class TempScripts {
 public:
  TempScripts() : saved_(ScriptFolder()) { SetScriptFolder(dir_.path()); }
  ~TempScripts() { SetScriptFolder(saved_); }
  TempScripts(const TempScripts&) = delete;
  TempScripts& operator=(const TempScripts&) = delete;

  // Writes a script under DBScripts, by its path from there (e.g. "SQLITE/RootSchema_Sqlite.sql").
  void Write(const QString& relative, const QByteArray& text) const {
    const QString path = dir_.path() + "/DBScripts/" + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(text);
  }
  void Remove(const QString& relative) const { QFile::remove(dir_.path() + "/DBScripts/" + relative); }
  // Uses the scripts installed with the programs instead.
  static void UseInstalled() { SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER)); }

  QString Path(const QString& name) const { return dir_.path() + "/" + name; }
  std::u16string WidePath(const QString& name) const { return Path(name).toStdU16String(); }

 private:
  QTemporaryDir dir_;
  QString saved_;
};

inline DBConnectionSettings SqliteSettings(const std::u16string& path) {
  return DBConnectionSettings(path, u"", u"", u"", static_cast<std::int32_t>(DBProvider::Sqlite3));
}

// Points the process's pool at a new SQLite central database "central.db3" in the folder, made with the
// installed DBScripts and then the given creation scripts; waits for an adapter take no time.
inline ::testing::AssertionResult OpenCentralDatabase(const TempScripts& folder,
                                                      std::initializer_list<const char16_t*> scripts = {}) {
  TempScripts::UseInstalled();
  auto& pool = DBAdapterPool::Instance();
  pool.SetWaiter(std::make_shared<InstantWaiter>());
  const retcode opened = pool.Initialize(SqliteSettings(folder.WidePath("central.db3")), true);
  if (!opened.IsSuccess()) return ::testing::AssertionFailure() << kes::text::toUtf8(opened.GetText());
  DBAdapterGuard guard(pool);
  if (!guard) return ::testing::AssertionFailure() << "no adapter";
  for (const char16_t* script : scripts) {
    const retcode created = guard->ExecuteScript(script);
    if (!created.IsSuccess())
      return ::testing::AssertionFailure() << kes::text::toUtf8(script) << ": " << kes::text::toUtf8(created.GetText());
  }
  return ::testing::AssertionSuccess();
}

// Shortens the busy wait of the SQLite connections opened while it lives, so that a test can outlast
// it. Declared as a fixture's member it covers the connections its SetUp opens.
class BusyTimeoutScope {
 public:
  explicit BusyTimeoutScope(int ms) : saved_(SqliteBusyTimeout()) { SetSqliteBusyTimeout(ms); }
  ~BusyTimeoutScope() { SetSqliteBusyTimeout(saved_); }
  BusyTimeoutScope(const BusyTimeoutScope&) = delete;
  BusyTimeoutScope& operator=(const BusyTimeoutScope&) = delete;

 private:
  int saved_;
};

// A reader on a connection of its own that holds SQLite's shared lock on a database file while it lives
// (until Release): another connection may write, but its commit waits out its busy time and fails.
class ReadLock {
 public:
  explicit ReadLock(const std::u16string& path) {
    const std::string file = kes::text::toUtf8(path);
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr) == SQLITE_OK)
      held_ = sqlite3_exec(db_, "BEGIN; SELECT Count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ReadLock() {
    Release();
    sqlite3_close(db_);
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

  bool Held() const { return held_; }
  void Release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// Ways to make a service's look-up of its "ServiceDBVersion" row fail, each with the statement that
// undoes it. A failed look-up is not a missing row: a service start must not take it for a new database.
struct BrokenVersionQuery {
  const char* what;
  const char16_t* breakIt;
  const char16_t* mendIt;
};
inline constexpr BrokenVersionQuery kBrokenVersionQueries[] = {
    {"table renamed", u"ALTER TABLE ServiceDBVersion RENAME TO Elsewhere",
     u"ALTER TABLE Elsewhere RENAME TO ServiceDBVersion"},
    {"column renamed", u"ALTER TABLE ServiceDBVersion RENAME COLUMN Version TO Stored",
     u"ALTER TABLE ServiceDBVersion RENAME COLUMN Stored TO Version"},
};

// A start over such a look-up, with changes allowed and without: both stop with the database's error.
inline void ExpectStartStoppedByTheDatabase(const std::function<retcode(bool allowChanges)>& start) {
  for (const bool allow : {true, false}) {
    const retcode rc = start(allow);
    EXPECT_EQ(rc.GetKind(), RCK_DATABASE) << allow << ": " << kes::text::toUtf8(rc.GetText());
    EXPECT_NE(rc.GetCode(), 0) << allow;
  }
}

// Every table, index and trigger of a SQLite database with its definition, as one row of one text.
inline constexpr char16_t kSqliteSchemaDump[] =
    u"SELECT group_concat(entry, char(10)) FROM (SELECT type || ' ' || name || ': ' || COALESCE(sql, '') AS entry "
    u"FROM sqlite_master ORDER BY type, name)";

// Whether another thread could take the SQLite write mutex at this moment.
inline bool WriteMutexFree() {
  bool free = false;
  std::thread([&] {
    free = SqliteWriteMutex.wait(0) == WAIT_OBJECT_0;
    if (free) SqliteWriteMutex.release();
  }).join();
  return free;
}

}  // namespace KestravaDL::testing
