// SQLite's process-wide settings, made once before the first connection of any store, and how a UTF-16 text
// is handed to it.
#pragma once

#include <malloc.h>
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <string_view>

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

// SQLite takes a UTF-16 text's first unit for a byte-order mark when it is U+FEFF or U+FFFE: it drops it, and
// after U+FFFE reads the rest with each unit's bytes swapped. Only that first unit is looked at.
inline bool sqliteTakesForMark(std::u16string_view text) {
  return !text.empty() && (text.front() == 0xFEFF || text.front() == 0xFFFE);
}

// Binds a UTF-16 text whole: one SQLite would take for marked goes, in a copy SQLite makes, behind a U+FEFF of
// this machine's order, the only mark SQLite then drops.
inline int bindText16(sqlite3_stmt* statement, int at, std::u16string_view text, sqlite3_destructor_type keep) {
  std::u16string marked;
  if (sqliteTakesForMark(text)) {
    marked.reserve(text.size() + 1);
    marked += u'\uFEFF';
    marked += text;
    text = marked;
    keep = SQLITE_TRANSIENT;
  }
  // No text is read as a null pointer, which would bind NULL; the length in 64 bits is refused when too long.
  return sqlite3_bind_text64(statement, at, reinterpret_cast<const char*>(text.empty() ? u"" : text.data()),
                             text.size() * sizeof(char16_t), keep, SQLITE_UTF16);
}

}  // namespace kes::sync
