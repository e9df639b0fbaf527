// SQLite's process-wide settings, made once before the first connection of any store.
#pragma once

#include <malloc.h>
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

// SQLite frees and takes again a few hundred kilobytes at every statement that writes (statement journals,
// pages); with the C library's default, each free at the top of the heap gives the memory back to the
// system and the next statement asks for it again, and every such shrink stops all threads of the process
// to flush their address translations. The heap keeps up to 64 MiB it no longer uses instead, and serves
// blocks up to 32 MiB itself (the library would map and unmap those one by one once its limits are set).
// Set while the program starts, before any thread: changed later, the heap is reorganised under running
// threads.
inline constexpr int kHeapKeptFree = 64 << 20;
inline const bool heapKeepsFreedMemory =
    mallopt(M_TRIM_THRESHOLD, kHeapKeptFree) && mallopt(M_MMAP_THRESHOLD, 32 << 20);

}  // namespace kes::sync
