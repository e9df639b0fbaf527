// The SQL Server path runs through QODBC against unixODBC's SQLite driver: the connection texts point
// at SQLite files, and the fixture's "SQLServer" scripts are written in SQLite's dialect.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <clocale>

#include "database/adapter.h"
#include "database/tests/fixture.h"

namespace KestravaDL {
namespace {

using CoreObjects::ODataObject;
using testing::TempScripts;
using kes::text::toUtf8;

QString& DataFolder() {
  static QString folder;
  return folder;
}

// The server is one SQLite file, each database another.
QString SqliteOdbcText(const QString& server, const QString& database, const QString&, const QString&) {
  return QStringLiteral("DRIVER={SQLite3};Database=%1/%2.db")
      .arg(DataFolder(), database.isEmpty() ? server : database);
}

class OdbcTest : public ::testing::Test {
 protected:
  // unixODBC hands wide text to a narrow driver in the locale's character set, which a program sets
  // as QCoreApplication does: without it, text beyond ASCII would reach the driver as Latin-1.
  static void SetUpTestSuite() { std::setlocale(LC_ALL, ""); }

  void SetUp() override {
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QODBC"))) GTEST_SKIP() << "no QODBC driver";
    DataFolder() = scripts_.Path("");
    SetConnectionTextBuilder(&SqliteOdbcText);
    scripts_.Write("SQLServer/CreateDatabase_SqlServer.sql",
                   "CREATE TABLE IF NOT EXISTS CreatedDatabases (Name TEXT);\n"
                   "INSERT INTO CreatedDatabases VALUES ('?');\n");
    scripts_.Write("SQLServer/RootSchema_SqlServer.sql",
                   "CREATE TABLE Max_IDs (TableName TEXT, Max_ID INTEGER);\n"
                   "INSERT INTO Max_IDs VALUES ('ServiceDBVersion', 0);\n");
  }
  void TearDown() override { SetConnectionTextBuilder(nullptr); }

  std::unique_ptr<DBAdapter> Adapter(const char16_t* database = u"Kes'DB") {
    return std::make_unique<DBAdapter>(
        u"odbc", DBConnectionSettings(database, u"sa", u"pw", u"server", static_cast<std::int32_t>(DBProvider::SqlServer)));
  }

  TempScripts scripts_;
};

TEST_F(OdbcTest, CreatesTheDatabaseThroughODBC) {
  auto adapter = Adapter();
  EXPECT_EQ(CurrentProviderKind.load(), 6);
  const retcode missing = adapter->Connect(false);
  EXPECT_EQ(missing.GetKind(), RCK_DATABASE);
  EXPECT_EQ(missing.GetCode(), 2);

  const retcode created = adapter->Connect(true);
  ASSERT_TRUE(created.IsSuccess()) << toUtf8(created.GetText());
  EXPECT_EQ(adapter->GetConnection()->Database().driverName(), QStringLiteral("QODBC"));
  const ColumnDef maxId(u"Max_ID", ColumnType::Id);
  std::vector<ODataObject> rows;
  ASSERT_TRUE(adapter->GetConnection()
                  ->ReadRows(u"SELECT Max_ID FROM Max_IDs", {&maxId}, QtSqlConnection::RowForm::Replace, rows)
                  .IsSuccess());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetPropertyType("Max_ID"), CoreObjects::DT_INT32);

  // The creation script ran on the server connection with the database name, quotes doubled.
  DBAdapter server(u"server", testing::SqliteSettings(scripts_.WidePath("server.db")));
  ASSERT_TRUE(server.Connect(false).IsSuccess());
  const ColumnDef name(u"Name", ColumnType::Text);
  ASSERT_TRUE(server.GetConnection()
                  ->ReadRows(u"SELECT Name FROM CreatedDatabases", {&name}, QtSqlConnection::RowForm::Append, rows)
                  .IsSuccess());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetStringW("Name"), u"Kes'DB");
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

TEST_F(OdbcTest, DroppingAMissingOrUnreachableDatabase) {
  const DBConnectionSettings settings(u"Gone]DB", u"sa", u"pw", u"server", static_cast<std::int32_t>(DBProvider::SqlServer));
  const retcode missing = DBAdapter::DropDatabase(settings);
  EXPECT_EQ(missing.GetKind(), RCK_DATABASE);
  EXPECT_EQ(missing.GetCode(), 2);

  SetConnectionTextBuilder([](const QString&, const QString&, const QString&, const QString&) {
    return QStringLiteral("DRIVER={No Such Driver};Database=x");
  });
  const retcode unreachable = DBAdapter::DropDatabase(settings);
  EXPECT_EQ(unreachable.GetKind(), RCK_DATABASE);
  EXPECT_EQ(unreachable.GetCode(), 3);
  EXPECT_FALSE(unreachable.GetText().empty());
}

}  // namespace
}  // namespace KestravaDL
