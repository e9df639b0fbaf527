// Many allocations of Roles ids at once: each thread connects its own adapter to the file.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/adapter.h"
#include "database/tests/tables.h"
#include "platform/text/utf.h"

namespace KestravaDL::testing {

// The ids handed out, in no order. A failure ends its thread's run and is written to stderr.
inline std::vector<std::int32_t> AllocateIds(const std::u16string& path, int threads, int allocations) {
  std::mutex lock;
  std::vector<std::int32_t> ids;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      DBAdapter adapter(u"ids" + kes::text::toUtf16(std::to_string(t)),
                        DBConnectionSettings(path, u"", u"", u"", static_cast<std::int32_t>(DBProvider::Sqlite3)));
      retcode rc = adapter.Connect(false);
      // Durability plays no part here: without syncs and journal files the run takes a fraction of the
      // time. The locks stay those of the rollback journal, on the database file.
      if (rc.IsSuccess()) rc = adapter.ExecuteScalar(u"PRAGMA synchronous = OFF");
      if (rc.IsSuccess()) rc = adapter.ExecuteScalar(u"PRAGMA journal_mode = MEMORY");
      RolesTable table(&adapter);
      std::vector<std::int32_t> mine;
      for (int i = 0; i < allocations && rc.IsSuccess(); ++i) {
        std::int32_t id = 0;
        rc = table.GetNextID(id);
        if (rc.IsSuccess()) mine.push_back(id);
      }
      std::lock_guard<std::mutex> hold(lock);
      if (!rc.IsSuccess()) std::fprintf(stderr, "code %d: %s\n", static_cast<int>(rc.GetCode()), kes::text::toUtf8(rc.GetText()).c_str());
      ids.insert(ids.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& worker : workers) worker.join();
  return ids;
}

}  // namespace KestravaDL::testing
