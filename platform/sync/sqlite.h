// SQLite's process-wide settings, made once before the first connection of any store.
#pragma once

#include <sqlite3.h>

#include <mutex>

namespace kes::sync {

// SQLite counts its memory under one process-wide lock at every allocation unless told not to before its
// first use; with many connections busy at once, every thread queues on that lock. Nothing here reads the
// counts. A call after SQLite has started is refused by SQLite and changes nothing.
inline void noSqliteMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace kes::sync
