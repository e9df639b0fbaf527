// The database provider of the process. Every adapter built records its kind here, and the statement
// builders, transactions and the pool read it to choose the SQL dialect. Reads and writes are atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace KestravaDL {

// Provider kinds, kept as signed 32-bit codes in settings and adapters.
enum class DBProvider : std::int32_t {
  None = 0,
  Sqlite2 = 2,     // "QSQLITE2"
  Sqlite3 = 3,     // "QSQLITE"
  MySql = 4,       // "QMYSQL"
  PostgreSql = 5,  // "QPSQL"
  SqlServer = 6,   // "QODBC"
};

// 0 until the first adapter is built.
extern std::atomic<std::int32_t> CurrentProviderKind;

// True when the current provider is one of the SQLite kinds (2 or 3).
bool IsSqliteProvider();

}  // namespace KestravaDL
