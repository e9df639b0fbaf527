// A store's file as another connection sees it: one that writes without going through the store, as
// another process would, and one that checks no connection still holds a snapshot. Tests only.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace kes::testing {

// Runs one statement on a connection of its own; the rows it changed, -1 on an error.
inline int changeOutside(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  int changed = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) changed = sqlite3_changes(db);
  }
  sqlite3_close(db);
  return changed;
}

// Whether a checkpoint could fold the whole log into the file: not while any connection holds a snapshot.
inline bool noSnapshotHeld(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  bool free = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      free = sqlite3_column_int(q, 0) == 0;
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return free;
}

}  // namespace kes::testing
