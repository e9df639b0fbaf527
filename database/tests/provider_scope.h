// Sets the process's provider kind for one test and puts the earlier kind back.
#pragma once

#include "database/provider.h"

namespace KestravaDL::testing {

class ProviderScope {
 public:
  // A server kind set here is a real one: an earlier ODBC connection that found SQLite behind the driver
  // does not make it speak SQLite.
  explicit ProviderScope(DBProvider kind)
      : saved_(CurrentProviderKind.exchange(static_cast<std::int32_t>(kind))), savedOdbc_(OdbcSpeaksSqlite.exchange(false)) {}
  ~ProviderScope() {
    CurrentProviderKind = saved_;
    OdbcSpeaksSqlite = savedOdbc_;
  }
  ProviderScope(const ProviderScope&) = delete;
  ProviderScope& operator=(const ProviderScope&) = delete;

 private:
  std::int32_t saved_;
  bool savedOdbc_;
};

}  // namespace KestravaDL::testing
