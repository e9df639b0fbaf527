// One journalled store write of a facility (Machine::write: fault check, the row's update and its journal
// entry in one transaction) beside a raw one-row SQLite write transaction on a file with the same WAL
// settings, in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/janitor.h"
#include "platform/machine/machine.h"

namespace {

using namespace kes::machine;

constexpr Column kCounterColumns[] = {{"name", ColumnType::Text, true, true}, {"value", ColumnType::Integer}};
constexpr Table kCounterTables[] = {{"counted", kCounterColumns}};
constexpr Facility kBench{"bench", 1, kCounterTables, R"({"counted": [{"name": "a", "value": 0}]})"};

// A fresh network root for this run, removed when the program ends.
struct BenchRoot {
  BenchRoot() {
    const std::string pattern = kes::bench::temporaryFolder().string();
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "BENCH", 1);
    path = pattern;
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

const std::filesystem::path& benchRoot() {
  static const BenchRoot root;
  return root.path;
}

void JournalledStoreWrite(benchmark::State& state) {
  benchRoot();
  Machine m;
  if (Machine::open(u"", m) || m.prepare(kBench)) {
    state.SkipWithError("cannot open the machine root");
    return;
  }
  std::int64_t value = 0;
  for (auto _ : state) {
    ++value;
    const DWORD err = m.write(kBench, "set", u"a", {{u"value", std::u16string(u"1")}}, [&](Transaction& tx) {
      return tx.prepare("UPDATE counted SET value = ? WHERE name = 'a'").bind(1, value).run();
    });
    if (err) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(JournalledStoreWrite)->Unit(benchmark::kMicrosecond);

void RawSqliteWriteTransaction(benchmark::State& state) {
  const std::filesystem::path file = benchRoot() / "raw.db";
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS counted(name TEXT PRIMARY KEY, value INTEGER); "
               "INSERT OR REPLACE INTO counted VALUES('a', 0);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE counted SET value = ? WHERE name = 'a'", -1, &update, nullptr);
  std::int64_t value = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(update, 1, ++value);
    const int rc = sqlite3_step(update);
    sqlite3_reset(update);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_DONE) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(update);
  sqlite3_close(db);
}
BENCHMARK(RawSqliteWriteTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace
