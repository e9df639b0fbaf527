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
// Set by an ODBC connection whose driver names SQLite as its database system, cleared by one that names
// another: the process's ODBC database then speaks SQLite's dialect.
extern std::atomic<bool> OdbcSpeaksSqlite;

// The dialect a provider kind speaks: SQLite 3 for ODBC over SQLite, else the kind itself.
std::int32_t DialectOf(std::int32_t provider);
// The dialect of the current provider.
std::int32_t CurrentDialect();
// True when the current dialect is one of the SQLite kinds (2 or 3).
bool IsSqliteProvider();

}  // namespace KestravaDL
