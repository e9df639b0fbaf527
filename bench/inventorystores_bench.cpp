// A full inventory of many computers (every category, realistic counts) written through the inventory
// data service and its category stores, and, in the same run, the very rows that this left in the tables
// written again by raw SQLite prepared INSERTs, with as many transactions as the service used.
//
// KES_BENCH_COMPUTERS sets the number of computers (1000); the databases live in /dev/shm where there is
// one, so that the figures compare the two ways of writing and not the disk. KES_BENCH_DIR overrides it.
// They are removed when the bench ends, however it ends.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/janitor.h"
#include "database/connection.h"
#include "database/pool.h"
#include "platform/text/utf.h"
#include "services/inventory/inventoryservice.h"
#include "services/inventorystores/stores.h"
#include "services/inventorystores/tests/inventoryitems.h"

namespace {

using namespace Services::KCoS::Datastore;
using namespace Services::KCoS::Datastore::testing;

// Items per computer and type, and how computers share catalogue entries: a pool of that many distinct
// entries that computers pick from (each its own window of it); 0 when every computer has its own.
struct Share {
  std::int32_t type;
  int count;
  int pool;
};
constexpr Share kInventory[] = {
    {1, 2, 0},    {2, 150, 400}, {3, 40, 0},  {4, 10, 0},  {5, 1, 0},    {6, 1, 4},   {7, 20, 0},  {8, 5, 0},
    {9, 120, 200}, {10, 60, 0},  {11, 2, 5},  {12, 1, 0},  {13, 3, 20},  {14, 2, 20}, {15, 4, 0},  {16, 2, 0},
    {17, 30, 0},  {18, 80, 0},   {19, 6, 0},  {20, 1, 3},  {21, 1, 0},   {22, 3, 0},  {23, 15, 0}, {24, 5, 0},
    {25, 1, 0},   {26, 100, 300}, {27, 1, 2}, {28, 15, 60}, {29, 1, 0},
};

int Computers() {
  const char* value = std::getenv("KES_BENCH_COMPUTERS");
  return value ? std::max(1, std::atoi(value)) : 1000;
}

QString Folder() {
  if (const char* value = std::getenv("KES_BENCH_DIR")) return QString::fromUtf8(value);
  const QFileInfo shm(QStringLiteral("/dev/shm"));
  return shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
}

ODataObjectList InventoryOf(const Share& share, int computer) {
  ODataObjectList items;
  for (int k = 0; k < share.count; ++k) {
    const int index = share.pool == 0 ? computer * share.count + k : (computer * 7 + k) % share.pool;
    items.AddTail(Item(CategoryOf(share.type), index, 0));
  }
  return items;
}

NETOBJ_INFO NodeOf(std::int32_t type, const std::u16string& bindString) {
  NETOBJ_INFO node;
  node.oType = type;
  node.sBindstring = bindString;
  return node;
}

// The rows of every inventory table, as the service left them.
struct TableRows {
  std::string name;
  int columns = 0;
  std::vector<sqlite3_value*> values;  // row after row
};

struct Written {
  std::vector<TableRows> tables;
  std::int64_t rows = 0;
  std::int64_t transactions = 0;
  ~Written() {
    for (TableRows& table : tables)
      for (sqlite3_value* value : table.values) sqlite3_value_free(value);
  }
};

Written& TheWritten() {
  static Written written;
  return written;
}

// Settings and the service's version row are not part of an inventory.
bool IsInventoryTable(const InventoryTableDecl& decl) { return decl.id != InventoryTableId::InventoryUpdateRefresh; }

void ReadWrittenRows(const std::string& path, Written& written) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (const InventoryTableDecl& decl : InventoryTableDecls()) {
    if (!IsInventoryTable(decl)) continue;
    TableRows table;
    table.name = kes::text::toUtf8(decl.name);
    table.columns = static_cast<int>(decl.columns.size());
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, ("SELECT * FROM " + table.name).c_str(), -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
      for (int i = 0; i < table.columns; ++i)
        table.values.push_back(sqlite3_value_dup(sqlite3_column_value(select, i)));
      ++written.rows;
    }
    sqlite3_finalize(select);
    written.tables.push_back(std::move(table));
  }
  sqlite3_close(db);
}

// A database with the inventory schema, made by the service's own creation.
std::unique_ptr<IInventoryDataImpl> NewService(KestravaDL::DBAdapterPool& pool, const QString& path,
                                               std::int64_t& now) {
  KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
  pool.Initialize(KestravaDL::DBConnectionSettings(path.toStdU16String(), u"", u"", u"", 3), true);
  InventoryServiceHooks hooks;
  hooks.hasInventoryRight = [] { return true; };
  hooks.now = [&now] { return now += 100000; };
  auto service = std::make_unique<IInventoryDataImpl>(pool, hooks);
  service->Initialize(true);
  return service;
}

void BM_InventoryThroughService(benchmark::State& state) {
  RegisterInventoryStores();
  const int computers = Computers();
  Written& written = TheWritten();
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir(Folder() + "/kes-bench-XXXXXX");
    const kes::bench::Janitor janitor(dir.path().toStdString());
    KestravaDL::DBAdapterPool pool;
    std::int64_t now = 1'700'000'000;
    const auto service = NewService(pool, dir.path() + "/central.db3", now);
    std::int64_t updates = 0;
    for (int computer = 0; computer < computers; ++computer) {
      const std::u16string name = kes::text::toUtf16(std::to_string(computer));
      const NETOBJ_INFO machine = NodeOf(1, u"WinNT://KES/PC-" + name);
      const NETOBJ_INFO user = NodeOf(2, u"WinNT://KES/user-" + name);
      std::vector<ODataObjectList> inventory;
      for (const Share& share : kInventory) inventory.push_back(InventoryOf(share, computer));
      state.ResumeTiming();
      for (std::size_t i = 0; i < inventory.size(); ++i) {
        const std::int32_t type = kInventory[i].type;
        const retcode rc = IsUserInventoryType(type)
                               ? service->UpdateUserInventory(machine, user, type, inventory[i], false)
                               : service->UpdateInventory(machine, type, inventory[i], false);
        if (!rc.IsSuccess()) return state.SkipWithError("update failed");
      }
      state.PauseTiming();
      updates += static_cast<std::int64_t>(inventory.size());
    }
    written = Written();
    ReadWrittenRows((dir.path() + "/central.db3").toStdString(), written);
    written.transactions = updates;
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(written.rows);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(written.rows) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_SameRowsThroughRawSqlite(benchmark::State& state) {
  const Written& written = TheWritten();
  if (written.rows == 0) {
    state.SkipWithError("run the service benchmark first");
    return;
  }
  const std::int64_t perTransaction = std::max<std::int64_t>(1, written.rows / written.transactions);
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir(Folder() + "/kes-bench-XXXXXX");
    const kes::bench::Janitor janitor(dir.path().toStdString());
    const QString path = dir.path() + "/raw.db3";
    {
      KestravaDL::QtSqlConnection schema(u"raw-schema");
      KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
      schema.OpenSqlite(path.toStdU16String(), true);
      schema.ExecuteScript(u"/DBScripts/SQLITE/Inventory_Sqlite.sql");
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.toStdString().c_str(), &db);
    state.ResumeTiming();

    std::int64_t inTransaction = 0;
    bool stored = true;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const TableRows& table : written.tables) {
      std::string sql = "INSERT INTO " + table.name + " VALUES (";
      for (int i = 0; i < table.columns; ++i) sql += i == 0 ? "?" : ",?";
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db, (sql + ")").c_str(), -1, &insert, nullptr);
      for (std::size_t at = 0; stored && at < table.values.size(); at += static_cast<std::size_t>(table.columns)) {
        for (int i = 0; i < table.columns; ++i)
          sqlite3_bind_value(insert, i + 1, table.values[at + static_cast<std::size_t>(i)]);
        stored = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        if (++inTransaction == perTransaction) {
          sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
          inTransaction = 0;
        }
      }
      sqlite3_finalize(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (!stored) return state.SkipWithError("insert failed");
  }
  state.counters["rows"] = static_cast<double>(written.rows);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(written.rows) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_InventoryThroughService)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SameRowsThroughRawSqlite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
