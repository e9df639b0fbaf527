#include "database/provider.h"

namespace KestravaDL {

std::atomic<std::int32_t> CurrentProviderKind{0};

bool IsSqliteProvider() {
  const std::int32_t kind = CurrentProviderKind.load();
  return kind == static_cast<std::int32_t>(DBProvider::Sqlite2) || kind == static_cast<std::int32_t>(DBProvider::Sqlite3);
}

}  // namespace KestravaDL
