// The SQL Server provider through QODBC over unixODBC's SQLite driver, registered under the name the
// SQL Server connection text asks for ("SQL SERVER") in an odbcinst.ini of the test's own, so the text
// is used unchanged. The driver names SQLite as its database system, so the connection speaks SQLite.
#include <gtest/gtest.h>

#include <QFile>
#include <QSqlDatabase>
#include <clocale>
#include <optional>
#include <fstream>
#include <vector>

#include "database/adapter.h"
#include "database/tests/fixture.h"
#include "platform/testing/process.h"
#include "platform/testing/sqlite_budget.h"
#include "platform/testing/temp_root.h"

namespace KestravaDL {
namespace {

using CoreObjects::ODataObject;
using testing::TempScripts;
using kes::text::toUtf8;

class OdbcTest : public ::testing::Test {
 protected:
  // unixODBC hands wide text to a narrow driver in the locale's character set, which a program sets
  // as QCoreApplication does: without it, text beyond ASCII would reach the driver as Latin-1.
  static void SetUpTestSuite() { std::setlocale(LC_ALL, ""); }

  void SetUp() override {
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QODBC"))) GTEST_SKIP() << "no QODBC driver";
    std::ofstream(scripts_.Path("odbcinst.ini").toStdString())
        << "[SQL SERVER]\nDescription=SQLite3 as SQL Server\nDriver=libsqlite3odbc.so\n";
    odbcIni_.emplace("ODBCSYSINI", scripts_.Path("").toStdString());
    scripts_.Write("SQLITE/RootSchema_Sqlite.sql",
                   "CREATE TABLE Max_IDs (TableName TEXT, Max_ID INTEGER);\n"
                   "INSERT INTO Max_IDs VALUES ('ServiceDBVersion', 0);\n");
  }

  std::u16string DatabasePath() { return scripts_.WidePath("Kes'DB.db"); }
  std::unique_ptr<DBAdapter> Adapter() {
    return std::make_unique<DBAdapter>(
        u"odbc", DBConnectionSettings(DatabasePath(), u"", u"", u"server", static_cast<std::int32_t>(DBProvider::SqlServer)));
  }

  // The first column of the query's first row ("N"); -1 when it gives none.
  static std::int32_t Number(QtSqlConnection& connection, const std::u16string& query) {
    const ColumnDef n(u"N", ColumnType::Int);
    std::vector<ODataObject> rows;
    EXPECT_TRUE(connection.ReadRows(query, {&n}, QtSqlConnection::RowForm::Append, rows).IsSuccess());
    return rows.empty() ? -1 : rows.front().GetInt32("N");
  }

  TempScripts scripts_;
  std::optional<kes::testing::ScopedEnv> odbcIni_;
};

TEST_F(OdbcTest, CreatesTheDatabaseThroughODBC) {
  auto adapter = Adapter();
  EXPECT_EQ(CurrentProviderKind.load(), 6);
  const retcode missing = adapter->Connect(false);
  EXPECT_EQ(missing.GetKind(), RCK_DATABASE);
  EXPECT_EQ(missing.GetCode(), 2);
  EXPECT_FALSE(QFile::exists(QString::fromStdU16String(DatabasePath())));

  const retcode created = adapter->Connect(true);
  ASSERT_TRUE(created.IsSuccess()) << toUtf8(created.GetText());
  EXPECT_EQ(adapter->GetConnection()->Database().driverName(), QStringLiteral("QODBC"));
  EXPECT_TRUE(IsSqliteProvider());
  EXPECT_EQ(adapter->GetProvider(), 3);
  EXPECT_EQ(adapter->GetConnectionProvider(), 6);
  const ColumnDef maxId(u"Max_ID", ColumnType::Id);
  std::vector<ODataObject> rows;
  ASSERT_TRUE(adapter->GetConnection()
                  ->ReadRows(u"SELECT Max_ID FROM Max_IDs", {&maxId}, QtSqlConnection::RowForm::Replace, rows)
                  .IsSuccess());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetPropertyType("Max_ID"), CoreObjects::DT_INT32);

  // Found again without creation.
  adapter->DestroyConnection();
  ASSERT_TRUE(adapter->Connect(false).IsSuccess());
}

// A file that is not a database fails when its schema is first read, and is left as it was.
TEST_F(OdbcTest, ACorruptFileIsNotTouched) {
  const std::string garbage(4096, 'x');
  std::ofstream(toUtf8(DatabasePath()), std::ios::binary) << garbage;
  auto adapter = Adapter();
  const retcode rc = adapter->Connect(true);
  EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
  EXPECT_EQ(rc.GetCode(), 3);
  adapter.reset();
  std::ifstream in(toUtf8(DatabasePath()), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST_F(OdbcTest, DroppingTheDatabaseFile) {
  const DBConnectionSettings settings(DatabasePath(), u"", u"", u"server", static_cast<std::int32_t>(DBProvider::SqlServer));
  const retcode missing = DBAdapter::DropDatabase(settings);
  EXPECT_EQ(missing.GetKind(), RCK_DATABASE);
  EXPECT_EQ(missing.GetCode(), 2);
  EXPECT_FALSE(QFile::exists(QString::fromStdU16String(DatabasePath())));

  ASSERT_TRUE(Adapter()->Connect(true).IsSuccess());
  EXPECT_TRUE(DBAdapter::DropDatabase(settings).IsSuccess());
  EXPECT_FALSE(QFile::exists(QString::fromStdU16String(DatabasePath())));

  SetConnectionTextBuilder([](const QString&, const QString&, const QString&, const QString&) {
    return QStringLiteral("DRIVER={No Such Driver};Database=x");
  });
  const retcode unreachable = DBAdapter::DropDatabase(settings);
  SetConnectionTextBuilder(nullptr);
  EXPECT_EQ(unreachable.GetKind(), RCK_DATABASE);
  EXPECT_EQ(unreachable.GetCode(), 3);
  EXPECT_FALSE(unreachable.GetText().empty());
}

// The driver makes the missing file as it opens it; of programs connecting at once, one gives it the root
// schema and the others find it made.
TEST_F(OdbcTest, ProgramsMakingTheMissingFileAtOnceAllConnectAndTheSchemaIsMadeOnce) {
  constexpr int kProcesses = 4;
  const std::vector<int> statuses = kes::testing::RunAtOnce(kProcesses, [&](int) {
    auto adapter = Adapter();
    if (!adapter->Connect(true).IsSuccess()) return 1;
    return adapter->ExecuteScalar(u"UPDATE Max_IDs SET Max_ID = Max_ID + 1").IsSuccess() ? 0 : 2;
  });
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0)) << "1: the connect failed, 2: the write failed";
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(false).IsSuccess());
  const ColumnDef maxId(u"Max_ID", ColumnType::Int);
  std::vector<ODataObject> rows;
  ASSERT_TRUE(adapter->GetConnection()
                  ->ReadRows(u"SELECT Max_ID FROM Max_IDs", {&maxId}, QtSqlConnection::RowForm::Replace, rows)
                  .IsSuccess());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetInt32("Max_ID"), kProcesses);
}

TEST_F(OdbcTest, ScriptsRollBackAndRowsAreTyped) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();

  scripts_.Write("SQLServer/Service_SqlServer.sql",
                 "CREATE TABLE Typed (I INTEGER, T TEXT, F REAL, BO INTEGER, TM BIGINT);\n"
                 "INSERT INTO Typed VALUES (-7, 'Grüße', 2.5, 1, 1234567890123);\n");
  ASSERT_TRUE(connection.ExecuteScript(u"/DBScripts/SQLServer/Service_SqlServer.sql").IsSuccess());

  scripts_.Write("SQLServer/Broken_SqlServer.sql",
                 "INSERT INTO Typed VALUES (1, 'kept?', 0, 0, 0);\nINSERT INTO Nowhere VALUES (1);\n");
  const retcode failed = connection.ExecuteScript(u"/DBScripts/SQLServer/Broken_SqlServer.sql");
  EXPECT_EQ(failed.GetKind(), RCK_DATABASE);
  EXPECT_EQ(failed.GetCode(), 17);

  const ColumnDef i(u"I", ColumnType::Int), t(u"T", ColumnType::Text), f(u"F", ColumnType::Float),
      bo(u"BO", ColumnType::Bool), tm(u"TM", ColumnType::Time);
  ODataObject result;
  ASSERT_TRUE(connection.ExecuteQuery(u"SELECT I, T, F, BO, TM FROM Typed", {&i, &t, &f, &bo, &tm}, result).IsSuccess());
  const CoreObjects::ODataObjectList rows = result.GetList("Rows");
  ASSERT_EQ(rows.GetCount(), 1);
  const ODataObject row = rows.GetHead();
  EXPECT_EQ(row.GetInt32("I"), -7);
  EXPECT_EQ(row.GetStringW("T"), u"Grüße");
  EXPECT_EQ(row.GetFloat("F"), 2.5f);
  EXPECT_TRUE(row.GetBool("BO"));
  EXPECT_EQ(row.GetTime("TM"), 1234567890123ull);
  EXPECT_EQ(row.GetPropertyType("T"), CoreObjects::DT_STRINGW);
}

TEST_F(OdbcTest, ODBCTransactionsUseTheDriverCalls) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  ASSERT_TRUE(connection.BeginTransaction().IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"DELETE FROM Max_IDs").IsSuccess());
  ASSERT_TRUE(connection.RollbackTransaction().IsSuccess());
  const ColumnDef count(u"Count(*) AS Count", ColumnType::Int);
  std::vector<ODataObject> rows;
  ASSERT_TRUE(connection.ReadRows(u"SELECT Count(*) FROM Max_IDs", {&count}, QtSqlConnection::RowForm::Append, rows)
                  .IsSuccess());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetInt32("Count"), 1);
}

// The driver's SQLite rolls the whole transaction back when a statement finds the disk full, while the driver
// goes on as if it held: every later statement would be committed alone. Here the transaction counts as gone
// once a statement fails unless SQLite shows it holds, and the connection's next transactions are whole again.
TEST_F(OdbcTest, AStatementTheDiskCannotHoldEndsItsTransactionAndNothingIsWrittenOutsideIt) {
  kes::testing::SqliteWriteBudget& disk = kes::testing::SqliteWriteBudget::Installed();
  disk.Unlimit();
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  // Rows over many pages: a change to the last one needs room of its own in the journal.
  ASSERT_TRUE(connection.ExecuteScalar(u"CREATE TABLE Filler (I INTEGER, T TEXT)").IsSuccess());
  ASSERT_TRUE(connection
                  .ExecuteScalar(u"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
                                 u"INSERT INTO Filler SELECT i, hex(zeroblob(1000)) FROM n")
                  .IsSuccess());

  ASSERT_TRUE(adapter->BeginTransaction().IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"UPDATE Filler SET T = 'changed' WHERE I = 1").IsSuccess());
  disk.Limit(0);
  EXPECT_FALSE(connection.ExecuteScalar(u"UPDATE Filler SET T = 'changed' WHERE I = 64").IsSuccess());
  disk.Unlimit();
  ASSERT_GT(disk.Refused(), 0);
  const retcode after = connection.ExecuteScalar(u"INSERT INTO Filler VALUES (1000, 'after')");
  EXPECT_EQ(after.GetCode(), 17) << toUtf8(after.GetText());
  std::vector<ODataObject> rows;
  EXPECT_FALSE(connection.ReadRows(u"SELECT I FROM Filler", {}, QtSqlConnection::RowForm::Append, rows).IsSuccess());
  const retcode committed = adapter->CommitTransaction();
  EXPECT_EQ(committed.GetCode(), 7) << toUtf8(committed.GetText());
  EXPECT_EQ(Number(connection, u"SELECT count(*) AS N FROM Filler WHERE I = 1000 OR T = 'changed'"), 0);
  EXPECT_EQ(Number(connection, u"SELECT count(*) AS N FROM Filler"), 64);

  // The next transactions are whole: rolled back, nothing stays; committed, all of it.
  ASSERT_TRUE(adapter->BeginTransaction().IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Filler VALUES (2000, 'rolled back')").IsSuccess());
  ASSERT_TRUE(adapter->RollbackTransaction().IsSuccess());
  ASSERT_TRUE(adapter->BeginTransaction().IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Filler VALUES (3000, 'kept')").IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Filler VALUES (3001, 'kept')").IsSuccess());
  ASSERT_TRUE(adapter->CommitTransaction().IsSuccess());
  EXPECT_EQ(Number(connection, u"SELECT count(*) AS N FROM Filler WHERE I >= 2000"), 2);

  // A commit the disk cannot hold: SQLite ends the transaction, and the driver would keep it as open.
  ASSERT_TRUE(adapter->BeginTransaction().IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"UPDATE Filler SET T = 'changed'").IsSuccess());
  disk.Limit(0);
  EXPECT_EQ(adapter->CommitTransaction().GetCode(), 7);
  disk.Unlimit();
  ASSERT_TRUE(adapter->BeginTransaction().IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Filler VALUES (4000, 'rolled back')").IsSuccess());
  ASSERT_TRUE(adapter->RollbackTransaction().IsSuccess());
  EXPECT_EQ(Number(connection, u"SELECT count(*) AS N FROM Filler WHERE I = 4000 OR T = 'changed'"), 0);
}

// A connection closed with its transaction open ends the transaction: the driver refuses to close on one,
// and SQLite's write lock would stay with a connection no one holds.
TEST_F(OdbcTest, AConnectionClosedInsideATransactionRollsItBackAndLetsOthersWrite) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  ASSERT_TRUE(adapter->BeginTransaction().IsSuccess());
  ASSERT_TRUE(adapter->ExecuteScalar(u"INSERT INTO Max_IDs VALUES ('Left', 1)").IsSuccess());
  adapter->DestroyConnection();

  // The other connection waits a moment for a lock, not the driver's minutes.
  SetConnectionTextBuilder([](const QString& server, const QString& database, const QString& user, const QString& password) {
    return BuildSqlServerConnectionString(server, database, user, password) + QStringLiteral(";Timeout=100");
  });
  auto other = Adapter();
  const retcode connected = other->Connect(false);
  SetConnectionTextBuilder(nullptr);
  ASSERT_TRUE(connected.IsSuccess());
  EXPECT_TRUE(other->ExecuteScalar(u"INSERT INTO Max_IDs VALUES ('Other', 2)").IsSuccess());
  EXPECT_EQ(Number(*other->GetConnection(), u"SELECT Count(*) AS N FROM Max_IDs WHERE TableName = 'Left'"), 0);
}

// A statement that fails on its own (a missing table) leaves the transaction as it was, as on SQLite's own
// driver: SQLite shows that it holds.
TEST_F(OdbcTest, AStatementThatFailsAloneLeavesItsTransactionWhole) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  ASSERT_TRUE(adapter->BeginTransaction().IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Max_IDs VALUES ('Before', 1)").IsSuccess());
  EXPECT_EQ(connection.ExecuteScalar(u"INSERT INTO Nowhere VALUES (1)").GetCode(), 17);
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Max_IDs VALUES ('After', 2)").IsSuccess());
  ASSERT_TRUE(adapter->CommitTransaction().IsSuccess());
  EXPECT_EQ(Number(connection, u"SELECT Count(*) AS N FROM Max_IDs WHERE TableName IN ('Before', 'After')"), 2);
}

}  // namespace
}  // namespace KestravaDL
