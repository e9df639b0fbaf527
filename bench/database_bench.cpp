// Inserting 100,000 rows in one transaction: through the statement text of table rows and the adapter's
// connection, through the table's own insert (how every service writes its rows), and, in the same run,
// through raw SQLite prepared statements with the same values.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/janitor.h"
#include "database/adapter.h"
#include "database/connection.h"
#include "database/provider.h"
#include "database/tablerow.h"
#include "platform/text/utf.h"

namespace {

using namespace KestravaDL;

constexpr int kRows = 100000;
constexpr char kCreate[] =
    "CREATE TABLE Software (ID INTEGER PRIMARY KEY, Name TEXT, Publisher TEXT, Size INTEGER, IsSystem INTEGER)";

class SoftwareRow : public DBTableRow {
 public:
  using DBTableRow::DBTableRow;
};

class SoftwareTable : public DBTable<SoftwareRow> {
 public:
  explicit SoftwareTable(DBAdapter* adapter = nullptr) : DBTable(adapter) {
    schema_.SetTableName(u"Software");
    schema_.AddColumn(u"ID", ColumnType::Id, 0);
    schema_.AddColumn(u"Name", ColumnType::Text);
    schema_.AddColumn(u"Publisher", ColumnType::Text);
    schema_.AddColumn(u"Size", ColumnType::UInt64);
    schema_.AddColumn(u"IsSystem", ColumnType::Bool);
    schema_.AddKey(KeyKind::PrimaryKey, u"ID", u"Software");
  }
  std::unique_ptr<SoftwareRow> CreateRow() override { return std::make_unique<SoftwareRow>(u"Software", &schema_); }
  kes::sync::Mutex* GetTableMutex() override { return nullptr; }
};

struct Values {
  std::vector<std::u16string> names;
  std::vector<std::string> namesUtf8;
  Values() {
    for (int i = 0; i < kRows; ++i) {
      namesUtf8.push_back("Product " + std::to_string(i) + (i % 7 == 0 ? " O'Brien edition" : ""));
      names.push_back(kes::text::toUtf16(namesUtf8.back()));
    }
  }
};

const Values& TheValues() {
  static const Values values;
  return values;
}

// The values of the i-th row, set as a service sets them.
std::unique_ptr<SoftwareRow> RowOf(SoftwareTable& table, int i) {
  const Values& values = TheValues();
  auto row = table.CreateRow();
  row->SetInt32("ID", i + 1);
  row->SetStringW("Name", values.names[i]);
  row->SetStringW("Publisher", u"Kestrava");
  row->SetUInt64("Size", 1000u + i);
  row->SetBool("IsSystem", i % 2 == 0);
  return row;
}

void BM_InsertThroughRowText(benchmark::State& state) {
  TheValues();  // made before anything is timed
  CurrentProviderKind = static_cast<std::int32_t>(DBProvider::Sqlite3);  // as an SQLite adapter records it
  // The layer makes a new file with the central database's root schema.
  SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
  SoftwareTable table;
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    const kes::bench::Janitor janitor(dir.path().toStdString());
    const QString path = dir.path() + "/bench.db3";
    QtSqlConnection connection(u"bench");
    if (!connection.OpenSqlite(path.toStdU16String(), true).IsSuccess() ||
        !connection.ExecuteScalar(kes::text::toUtf16(kCreate)).IsSuccess())
      return state.SkipWithError("open failed");
    state.ResumeTiming();

    connection.BeginTransaction();
    for (int i = 0; i < kRows; ++i) {
      const auto row = RowOf(table, i);
      if (!connection.ExecuteScalar(row->GetSQL(SqlStatementKind::Insert)).IsSuccess())
        return state.SkipWithError("insert");
    }
    if (!connection.CommitTransaction().IsSuccess()) return state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The same rows through the table's own insert, as every service writes its rows.
void BM_InsertThroughTable(benchmark::State& state) {
  TheValues();  // made before anything is timed
  SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    const kes::bench::Janitor janitor(dir.path().toStdString());
    DBAdapter adapter(u"bench", DBConnectionSettings((dir.path() + "/bench.db3").toStdU16String(), u"", u"", u"",
                                                     static_cast<std::int32_t>(DBProvider::Sqlite3)));
    if (!adapter.Connect(true).IsSuccess() || !adapter.ExecuteScalar(kes::text::toUtf16(kCreate)).IsSuccess())
      return state.SkipWithError("open failed");
    SoftwareTable table(&adapter);
    state.ResumeTiming();

    adapter.BeginTransaction();
    for (int i = 0; i < kRows; ++i) {
      const auto row = RowOf(table, i);
      if (!table.InsertRow(*row).IsSuccess()) return state.SkipWithError("insert");
    }
    if (!adapter.CommitTransaction().IsSuccess()) return state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_InsertRawSqlitePrepared(benchmark::State& state) {
  const Values& values = TheValues();
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    const kes::bench::Janitor janitor(dir.path().toStdString());
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() + "/raw.db3").toStdString().c_str(), &db);
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    state.ResumeTiming();

    sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Software(ID,Name,Publisher,Size,IsSystem) VALUES(?,?,?,?,?)", -1, &insert,
                       nullptr);
    bool stored = true;
    for (int i = 0; i < kRows && stored; ++i) {
      sqlite3_bind_int(insert, 1, i + 1);
      sqlite3_bind_text(insert, 2, values.namesUtf8[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, "Kestrava", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 4, 1000 + i);
      sqlite3_bind_int(insert, 5, i % 2 == 0);
      stored = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    stored = stored && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!stored) return state.SkipWithError("insert or commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_InsertThroughRowText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertThroughTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertRawSqlitePrepared)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
