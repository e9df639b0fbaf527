#include "database/provider.h"

namespace KestravaDL {

std::atomic<std::int32_t> CurrentProviderKind{0};
std::atomic<bool> OdbcSpeaksSqlite{false};

std::int32_t DialectOf(std::int32_t provider) {
  return provider == static_cast<std::int32_t>(DBProvider::SqlServer) && OdbcSpeaksSqlite
             ? static_cast<std::int32_t>(DBProvider::Sqlite3)
             : provider;
}

std::int32_t CurrentDialect() { return DialectOf(CurrentProviderKind.load()); }

bool IsSqliteProvider() {
  const std::int32_t kind = CurrentDialect();
  return kind == static_cast<std::int32_t>(DBProvider::Sqlite2) || kind == static_cast<std::int32_t>(DBProvider::Sqlite3);
}

}  // namespace KestravaDL
