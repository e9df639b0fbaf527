#include "platform/sync/storefile.h"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sync/sqlite.h"

namespace kes::sync {
namespace {

std::atomic<bool> ending{false};
std::atomic<pid_t> knownPid{0};  // 0: not asked yet in this process

DWORD exec(sqlite3* db, const StoreSchema& schema, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? ERROR_SUCCESS : schema.error(rc);
}

// The switch to WAL, and whether the file is in it after: SQLite answers the mode the file is left in, and
// leaves it as it was, without an error, where the log's index cannot be shared (a VFS without shared
// memory, a database in memory).
int switchToWal(sqlite3* db, bool& wal) {
  sqlite3_stmt* q = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &q, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(q);
  const auto* mode = rc == SQLITE_ROW ? sqlite3_column_text(q, 0) : nullptr;
  wal = mode && sqlite3_stricmp(reinterpret_cast<const char*>(mode), "wal") == 0;
  sqlite3_finalize(q);
  return rc == SQLITE_ROW ? SQLITE_OK : rc;
}

}  // namespace

int openStoreConnection(const std::filesystem::path& file, bool readOnly, sqlite3*& db) {
  noSqliteMemoryStatistics();
  const int flags =
      (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_busy_timeout(db, kStoreBusyTimeoutMs);
  if (readOnly) return rc;
  int keep = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
  // A log kept is emptied as the last connection goes, so the next one has nothing to recover from it.
  return sqlite3_exec(db, "PRAGMA journal_size_limit=1048576", nullptr, nullptr, nullptr);
}

void closeStoreConnection(sqlite3* db) {
  if (db && ending) {
    int keep = 0;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
  }
  sqlite3_close(db);
}

void processEnding() { ending = true; }

pid_t processId() {
  if (const pid_t known = knownPid.load(std::memory_order_relaxed)) return known;
  // Kept only once a fork is sure to clear it in the child.
  static const bool forksClear =
      ::pthread_atfork(nullptr, nullptr, [] { knownPid.store(0, std::memory_order_relaxed); }) == 0;
  const pid_t pid = ::getpid();
  if (forksClear) knownPid.store(pid, std::memory_order_relaxed);
  return pid;
}

CommitMark CommitMark::of(sqlite3* db) {
  CommitMark mark;
  // Only a connection that has opened the file's log has the index mapped: asking another would make one.
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log || !log->pMethods)
    return mark;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods ||
      file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return mark;
  // The index's first page, in the size SQLite maps it; never grown here: not mapped yet is unknown.
  constexpr int kIndexPage = 32768;
  volatile void* page = nullptr;
  if (file->pMethods->xShmMap(file, 0, kIndexPage, 0, &page) != SQLITE_OK || !page) return mark;
  // The index's header, first of its two copies: a commit rewrites it, the last frame and checksums with it.
  // A header caught mid-write differs from both, which only ends a held snapshot early.
  std::atomic_thread_fence(std::memory_order_acquire);
  const auto* header = static_cast<const volatile std::uint32_t*>(page);
  for (std::size_t i = 0; i < mark.header_.size(); ++i) mark.header_[i] = header[i];
  mark.known_ = true;
  return mark;
}

DWORD storedVersion(sqlite3* db, const StoreSchema& schema, int& version) {
  sqlite3_stmt* q = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &q, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(q);
  version = rc == SQLITE_ROW ? sqlite3_column_int(q, 0) : 0;
  sqlite3_finalize(q);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_GEN_FAILURE : schema.error(rc);
  return version > schema.version ? ERROR_REVISION_MISMATCH : ERROR_SUCCESS;
}

DWORD readyStoreFile(sqlite3* db, const StoreSchema& schema, int stored, const std::function<DWORD()>& make) {
  if (const DWORD err = exec(db, schema, schema.connectionPragmas)) return err;
  // A made file was switched to WAL before it was made: its page size and journal stay the file's.
  if (stored == schema.version) return ERROR_SUCCESS;
  if (const DWORD err = exec(db, schema, schema.newFilePragmas)) return err;
  // The switch needs an exclusive lock, and SQLite answers BUSY at once, without its busy handler, while another
  // process is making the same file; wait for it like any other writer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStoreBusyTimeoutMs);
  bool wal = false;
  int rc = switchToWal(db, wal);
  while ((rc & 0xFF) == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rc = switchToWal(db, wal);
  }
  if (rc != SQLITE_OK) return schema.error(rc);
  // Readers kept open beside the writer, and the commit marks, need the log: a file made without it
  // would have its writers time out behind every held read.
  if (!wal) return ERROR_NOT_SUPPORTED;

  if (const DWORD err = exec(db, schema, "BEGIN IMMEDIATE")) return err;
  DWORD err = storedVersion(db, schema, stored);
  if (!err && stored == 0) err = make();  // else another process was first
  if (!err) err = exec(db, schema, "COMMIT");
  if (err) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return err;
}

}  // namespace kes::sync
