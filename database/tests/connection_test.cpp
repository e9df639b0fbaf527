#include "database/connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QSqlQuery>

#include "database/adapter.h"
#include "database/tests/fixture.h"
#include "database/tests/provider_scope.h"
#include "platform/testing/process.h"
#include "platform/tests/swap_after_check.h"

namespace KestravaDL {
namespace {

using CoreObjects::ODataObject;
using testing::SqliteSettings;
using testing::TempScripts;
using testing::TraceCapture;
using kes::text::toUtf8;

constexpr char kRootScript[] = "SQLITE/RootSchema_Sqlite.sql";

int CountRows(QtSqlConnection& connection, const char16_t* table) {
  const ColumnDef count(u"Count(*) AS Count", ColumnType::Int);
  std::vector<ODataObject> rows;
  if (!connection.ReadRows(u"SELECT Count(*) FROM " + std::u16string(table), {&count}, QtSqlConnection::RowForm::Append,
                           rows).IsSuccess() || rows.empty())
    return -1;
  return rows.front().GetInt32("Count");
}

bool HasTable(QtSqlConnection& connection, const char16_t* table) { return CountRows(connection, table) >= 0; }

void ExpectDatabaseFailure(const retcode& rc, std::int64_t code) {
  EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
  EXPECT_EQ(rc.GetCode(), code) << toUtf8(rc.GetText());
}

class SqliteConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripts_.Write(kRootScript, "CREATE TABLE Created (Stamp INTEGER);\nINSERT INTO Created VALUES (1);\n");
  }
  std::unique_ptr<DBAdapter> Adapter(const char16_t* name = u"c1") {
    return std::make_unique<DBAdapter>(name, SqliteSettings(path_));
  }
  // A folder on a computer's drive for the database, and one outside every drive.
  void OnADrive(std::filesystem::path& folder, std::filesystem::path& outside) {
    folder = toUtf8(scripts_.WidePath("hosts/TESTHOST/drive_c/Data"));
    outside = toUtf8(scripts_.WidePath("outside"));
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside);
    path_ = (folder / "central.db3").u16string();
  }

  TempScripts scripts_;
  std::u16string path_ = scripts_.WidePath("kes.db3");
};

TEST_F(SqliteConnectionTest, CreatesAMissingFileFromTheRootScriptOnce) {
  auto first = Adapter(u"c1");
  const retcode created = first->Connect(true);
  EXPECT_TRUE(created.IsSuccess()) << toUtf8(created.GetText());
  EXPECT_EQ(created.GetKind(), RCK_HRESULT);
  EXPECT_EQ(CountRows(*first->GetConnection(), u"Created"), 1);

  auto second = Adapter(u"c2");
  const retcode opened = second->Connect(true);
  EXPECT_EQ(opened, retcode());  // kind 0, code 0: no script ran
  EXPECT_EQ(CountRows(*second->GetConnection(), u"Created"), 1);
  EXPECT_EQ(CountRows(*first->GetConnection(), u"Created"), 1);  // the other registration is untouched
}

// A file that is not a database fails when it is opened, and is left as it was.
TEST_F(SqliteConnectionTest, ACorruptFileFailsAtOnceAndIsNotTouched) {
  const std::string garbage(8192, 'k');
  std::ofstream(toUtf8(path_), std::ios::binary) << garbage;
  auto adapter = Adapter();
  ExpectDatabaseFailure(adapter->Connect(true), 3);
  adapter.reset();
  std::ifstream in(toUtf8(path_), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

// What a maker killed during the first set-up leaves: the file, without the root schema it was writing in
// one transaction. The next connect that may create finishes it; one that may not finds no database.
TEST_F(SqliteConnectionTest, AFileLeftWithoutItsSchemaIsFinishedOrCountsAsMissing) {
  std::ofstream(toUtf8(path_), std::ios::binary);
  auto refused = Adapter(u"reader");
  ExpectDatabaseFailure(refused->Connect(false), 2);
  refused.reset();
  auto adapter = Adapter(u"creator");
  const retcode rc = adapter->Connect(true);
  ASSERT_TRUE(rc.IsSuccess()) << toUtf8(rc.GetText());
  EXPECT_EQ(CountRows(*adapter->GetConnection(), u"Created"), 1);
  auto again = Adapter(u"again");
  EXPECT_EQ(again->Connect(false), retcode());
  EXPECT_EQ(CountRows(*again->GetConnection(), u"Created"), 1);
}

// On a machine root's drive the file is named to SQLite through its folder, opened beneath the drive: a
// link swapped in for the folder once the path was checked moves neither an open connection nor a new one.
TEST_F(SqliteConnectionTest, ADatabaseOnADriveStaysInTheFolderItWasCheckedIn) {
  std::filesystem::path folder, outside;
  OnADrive(folder, outside);
  auto first = Adapter(u"c1");
  ASSERT_TRUE(first->Connect(true).IsSuccess());
  ASSERT_EQ(CountRows(*first->GetConnection(), u"Created"), 1);
  EXPECT_TRUE(first->GetConnection()->CanServeThisThreadAgain());
  {
    kes::testing::SwapAfterCheck swap(folder, outside, "/no path checked");
    swap.swap();
    EXPECT_TRUE(first->GetConnection()->ExecuteScalar(u"INSERT INTO Created VALUES (2)").IsSuccess());
    auto second = Adapter(u"c2");
    ExpectDatabaseFailure(second->Connect(true), 3);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
  }
  first.reset();
  auto again = Adapter(u"c3");
  ASSERT_EQ(again->Connect(false), retcode());
  EXPECT_EQ(CountRows(*again->GetConnection(), u"Created"), 2);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  EXPECT_TRUE(names.count("central.db3")) << names.size();
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("central.db3")) << name;
}

// A link at the database's own name is not followed off the drive, whether a database lies there or not.
TEST_F(SqliteConnectionTest, ALinkAtADatabasesNameOnADriveIsNotFollowed) {
  std::filesystem::path folder, outside;
  OnADrive(folder, outside);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "a database outside" : "nothing outside");
    const std::filesystem::path target = outside / (existing ? "other.db3" : "missing.db3");
    if (existing) {
      path_ = (outside / "other.db3").u16string();
      ASSERT_TRUE(Adapter(u"maker")->Connect(true).IsSuccess());
      path_ = (folder / "central.db3").u16string();
    }
    std::filesystem::remove(folder / "central.db3");
    std::filesystem::create_symlink(target, folder / "central.db3");
    EXPECT_FALSE(Adapter(u"c1")->Connect(true).IsSuccess());
    EXPECT_EQ(std::filesystem::exists(target), existing);
  }
  auto outsideDb = std::make_unique<DBAdapter>(u"check", SqliteSettings((outside / "other.db3").u16string()));
  ASSERT_TRUE(outsideDb->Connect(false).IsSuccess());
  EXPECT_EQ(CountRows(*outsideDb->GetConnection(), u"Created"), 1);
}

TEST_F(SqliteConnectionTest, MissingFileWithoutCreateIsCode2AndCreatesNothing) {
  auto adapter = Adapter();
  const retcode rc = adapter->Connect(false);
  ExpectDatabaseFailure(rc, 2);
  EXPECT_TRUE(rc.GetText().empty());
  EXPECT_FALSE(QFile::exists(QString::fromStdU16String(path_)));
}

TEST_F(SqliteConnectionTest, InstalledRootSchemaCreatesTheDataLayerTables) {
  TempScripts::UseInstalled();
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  const ColumnDef maxId(u"Max_ID", ColumnType::Id);
  std::vector<ODataObject> rows;
  ASSERT_TRUE(adapter->GetConnection()
                  ->ReadRows(u"SELECT Max_ID FROM Max_IDs WHERE TableName = 'ServiceDBVersion'", {&maxId},
                             QtSqlConnection::RowForm::Replace, rows)
                  .IsSuccess());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetInt32("Max_ID"), 0);
  EXPECT_TRUE(HasTable(*adapter->GetConnection(), u"ServiceDBVersion"));
}

// Programs started at once (scheduled runs due together) each find the file missing: one makes the root
// schema, once, and every one of them opens the file and keeps what it writes.
TEST_F(SqliteConnectionTest, ProgramsMakingTheMissingFileAtOnceAllOpenItAndKeepTheirRows) {
  constexpr int kRounds = 3, kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    path_ = scripts_.WidePath(QStringLiteral("fresh%1.db3").arg(round));
    // All of them look for the file at the same moment.
    const std::vector<int> statuses = kes::testing::RunAtOnce(kProcesses, [&](int i) {
      auto adapter = Adapter();
      const std::u16string insert = u"INSERT INTO Created VALUES (" + kes::text::toUtf16(std::to_string(10 + i)) + u")";
      if (!adapter->Connect(true).IsSuccess()) return 1;
      return adapter->ExecuteScalar(insert).IsSuccess() ? 0 : 2;
    });
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0)) << "1: the connect failed, 2: the write failed";
    auto adapter = Adapter(u"check");
    ASSERT_TRUE(adapter->Connect(false).IsSuccess());
    EXPECT_EQ(CountRows(*adapter->GetConnection(), u"Created"), 1 + kProcesses);
  }
}

// The new file stays, empty, as another connection may have opened it meanwhile: it counts as missing to a
// connect that may not create, and the next one that may finishes it.
TEST_F(SqliteConnectionTest, FailedRootScriptLeavesTheNewFileUnfinished) {
  scripts_.Write(kRootScript, "CREATE TABLE Created (Stamp INTEGER);\nNOT SQL;\n");
  auto adapter = Adapter();
  ExpectDatabaseFailure(adapter->Connect(true), 17);
  EXPECT_TRUE(QFile::exists(QString::fromStdU16String(path_)));
  ExpectDatabaseFailure(Adapter(u"reader")->Connect(false), 2);

  SetUp();
  EXPECT_TRUE(adapter->Connect(true).IsSuccess());
  EXPECT_EQ(CountRows(*adapter->GetConnection(), u"Created"), 1);
}

TEST_F(SqliteConnectionTest, ScriptWithAFailingLineRollsBack) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  scripts_.Write("SQLITE/Service_Sqlite.sql",
                 "# the service's tables\n"
                 "CREATE TABLE First (ID INTEGER);\n"
                 "INSERT INTO Created VALUES (2);\n"
                 "INSERT INTO Missing\n"
                 "VALUES (3);\n"
                 "CREATE TABLE Never (ID INTEGER);\n");
  TraceCapture trace;
  const retcode rc = connection.ExecuteScript(u"/DBScripts/SQLITE/Service_Sqlite.sql");
  ExpectDatabaseFailure(rc, 17);
  EXPECT_EQ(toUtf8(rc.GetText()).rfind("Syntax error occurred in specified SQL statement : ", 0), 0u);
  EXPECT_FALSE(HasTable(connection, u"First"));
  EXPECT_FALSE(HasTable(connection, u"Never"));
  EXPECT_EQ(CountRows(connection, u"Created"), 1);
  ASSERT_EQ(trace.Lines().size(), 1u);
  EXPECT_EQ(trace.Lines()[0], "ExecuteScript [VALUES (3);] : returned error [17] [" + toUtf8(rc.GetText()) + "]");

  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(connection.ExecuteScalar(u"BEGIN IMMEDIATE TRANSACTION").IsSuccess());
  EXPECT_TRUE(connection.RollbackTransaction().IsSuccess());
}

TEST_F(SqliteConnectionTest, ScriptLines) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  scripts_.Write("SQLITE/Lines.sql",
                 "-- a comment line ends at its line break\n"
                 "CREATE TABLE Lines\n"
                 "(ID INTEGER);\n"
                 "#INSERT INTO Lines VALUES (9);\n"
                 "INSERT INTO Lines VALUES (1);\r\n"
                 "INSERT INTO Lines VALUES (2);\n"
                 "# done");
  EXPECT_TRUE(connection.ExecuteScript(u"/DBScripts/SQLITE/Lines.sql").IsSuccess());
  EXPECT_EQ(CountRows(connection, u"Lines"), 2);
}

// A script whose last statement never ends (cut short, or written without its ";") runs nothing: a schema
// made without its last part would pass for a whole one.
TEST_F(SqliteConnectionTest, AScriptEndingInsideAStatementFailsAndRunsNothing) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  const char* scripts[] = {
      "CREATE TABLE A (x INTEGER);\nCREATE TABLE B (y INTEGER)",
      "CREATE TABLE A (x INTEGER);\nCREATE TABLE B\n(y INTEGER)\n\n# the end\n",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    scripts_.Write("SQLITE/Cut.sql", script);
    TraceCapture trace;
    const retcode rc = connection.ExecuteScript(u"/DBScripts/SQLITE/Cut.sql");
    ExpectDatabaseFailure(rc, 17);
    EXPECT_TRUE(toUtf8(rc.GetText()).ends_with("(y INTEGER)")) << toUtf8(rc.GetText());
    EXPECT_FALSE(HasTable(connection, u"A"));
    EXPECT_FALSE(HasTable(connection, u"B"));
    EXPECT_EQ(trace.Lines().size(), 1u);
    EXPECT_TRUE(connection.ExecuteScalar(u"BEGIN IMMEDIATE TRANSACTION").IsSuccess());
    EXPECT_TRUE(connection.RollbackTransaction().IsSuccess());
  }
}

// A script that does not read as text runs nothing; one in UTF-16 with Windows line ends runs as written.
TEST_F(SqliteConnectionTest, ScriptsRunOnlyAsTheyReadExactly) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  const QByteArray latin1("CREATE TABLE Early (N TEXT);\nINSERT INTO Early VALUES ('caf\xE9');\n");
  scripts_.Write("SQLITE/Latin1.sql", latin1);
  const retcode script = connection.ExecuteScript(u"/DBScripts/SQLITE/Latin1.sql");
  ExpectDatabaseFailure(script, 14);
  EXPECT_NE(toUtf8(script.GetText()).find("Latin1.sql"), std::string::npos) << toUtf8(script.GetText());
  scripts_.Write("SQLITE/Latin1Create.sql", latin1);
  const retcode create = connection.ExecuteCreateScript(u"/DBScripts/SQLITE/Latin1Create.sql", u"x");
  ExpectDatabaseFailure(create, 17);
  EXPECT_EQ(toUtf8(create.GetText()).rfind("An error occured while opening script file : ", 0), 0u);
  EXPECT_FALSE(HasTable(connection, u"Early"));

  const QString wide = QStringLiteral("CREATE TABLE Wide (N TEXT);\r\nINSERT INTO Wide VALUES ('caf\u00E9');\r\n");
  QByteArray utf16("\xFF\xFE", 2);
  for (const QChar c : wide) utf16.append(static_cast<char>(c.unicode() & 0xFF)).append(static_cast<char>(c.unicode() >> 8));
  scripts_.Write("SQLITE/Wide.sql", utf16);
  EXPECT_TRUE(connection.ExecuteScript(u"/DBScripts/SQLITE/Wide.sql").IsSuccess());
  const ColumnDef n(u"N", ColumnType::Text);
  std::vector<ODataObject> rows;
  ASSERT_TRUE(connection.ReadRows(u"SELECT N FROM Wide", {&n}, QtSqlConnection::RowForm::Append, rows).IsSuccess());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetStringW("N"), u"caf\u00E9");
}

TEST_F(SqliteConnectionTest, FailedScriptCommitIsAFailure) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  scripts_.Write("SQLITE/Commits.sql", "CREATE TABLE Early (ID INTEGER);\nCOMMIT;\n");
  ExpectDatabaseFailure(adapter->GetConnection()->ExecuteScript(u"/DBScripts/SQLITE/Commits.sql"), 7);
}

TEST_F(SqliteConnectionTest, MissingScriptFiles) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  const retcode script = connection.ExecuteScript(u"/DBScripts/SQLITE/None.sql");
  ExpectDatabaseFailure(script, 14);
  EXPECT_FALSE(script.GetText().empty());
  const retcode create = connection.ExecuteCreateScript(u"/DBScripts/SQLITE/None.sql", u"x");
  ExpectDatabaseFailure(create, 17);
  EXPECT_EQ(toUtf8(create.GetText()).rfind("An error occured while opening script file : ", 0), 0u);
}

TEST_F(SqliteConnectionTest, CreateScriptFillsTheParameter) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  scripts_.Write("SQLITE/Names.sql", "CREATE TABLE Names (N TEXT);\nINSERT INTO Names VALUES ('?');\n");
  EXPECT_EQ(connection.ExecuteCreateScript(u"/DBScripts/SQLITE/Names.sql", u"O'Brien"), retcode());
  const ColumnDef n(u"N", ColumnType::Text);
  std::vector<ODataObject> rows;
  ASSERT_TRUE(connection.ReadRows(u"SELECT N FROM Names", {&n}, QtSqlConnection::RowForm::Append, rows).IsSuccess());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetStringW("N"), u"O'Brien");

  scripts_.Write("SQLITE/Bad.sql", "CREATE TABLE Kept (N TEXT);\nNOT SQL ?;\n");
  ExpectDatabaseFailure(connection.ExecuteCreateScript(u"/DBScripts/SQLITE/Bad.sql", u"x"), 9);
  EXPECT_FALSE(HasTable(connection, u"Kept"));

  // A name that could not be quoted where it stands runs nothing at all.
  scripts_.Write("SQLITE/Bare.sql", "CREATE TABLE Kept (N TEXT);\nCREATE TABLE ? (N TEXT);\n");
  const retcode refused = connection.ExecuteCreateScript(u"/DBScripts/SQLITE/Bare.sql", u"x (N TEXT); DROP TABLE Names; --");
  ExpectDatabaseFailure(refused, 9);
  EXPECT_NE(toUtf8(refused.GetText()).find("not a plain name"), std::string::npos) << toUtf8(refused.GetText());
  EXPECT_FALSE(HasTable(connection, u"Kept"));
  EXPECT_TRUE(HasTable(connection, u"Names"));
}

// One table with a column of every type, read back by a table of column descriptors.
TEST_F(SqliteConnectionTest, RowsAreTypedByColumnType) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  ODataObject nested;
  nested.SetStringW("k", u"v");
  const std::string hex = toUtf8(nested.Serialize().ToHexStringW());
  ASSERT_TRUE(connection.ExecuteScalar(u"CREATE TABLE Typed (I INTEGER, T TEXT, F REAL, D TEXT, B BLOB, TM INTEGER, "
                                       u"U INTEGER, BO INTEGER, ID REAL, O TEXT)").IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(kes::text::toUtf16("INSERT INTO Typed VALUES (-7, 'Grüße', 1.5, '2024-01-02', "
                                                          "X'00', -2, 9007199254740993, 1, 41.9, '" + hex + "')"))
                  .IsSuccess());

  struct Column {
    ColumnDef def;
    std::uint8_t propertyType;  // 0: no property
  };
  const Column columns[] = {
      {{u"I", ColumnType::Int}, CoreObjects::DT_INT32},
      {{u"T", ColumnType::Text}, CoreObjects::DT_STRINGW},
      {{u"F", ColumnType::Float}, CoreObjects::DT_FLOAT},
      {{u"D", ColumnType::Date}, CoreObjects::DT_OSTRINGA},
      {{u"B", ColumnType::Bytes}, 0},
      {{u"TM", ColumnType::Time}, CoreObjects::DT_TIME},
      {{u"U", ColumnType::UInt64}, CoreObjects::DT_TIME},
      {{u"BO", ColumnType::Bool}, CoreObjects::DT_BOOL},
      {{u"ID", ColumnType::Id}, CoreObjects::DT_INT32},
      {{u"O", ColumnType::DataObject}, CoreObjects::DT_OBJECT},
  };
  std::vector<const ColumnDef*> defs;
  for (const Column& c : columns) defs.push_back(&c.def);
  std::vector<ODataObject> rows;
  ASSERT_TRUE(connection.ReadRows(u"SELECT I, T, F, D, B, TM, U, BO, ID, O FROM Typed", defs,
                                  QtSqlConnection::RowForm::Append, rows).IsSuccess());
  ASSERT_EQ(rows.size(), 1u);
  const ODataObject& row = rows[0];
  for (const Column& c : columns) {
    const std::string name = toUtf8(c.def.Name());
    EXPECT_EQ(row.GetPropertyType(name.c_str()), c.propertyType) << name;
  }
  EXPECT_EQ(row.GetInt32("I"), -7);
  EXPECT_EQ(row.GetStringW("T"), u"Grüße");
  EXPECT_EQ(row.GetFloat("F"), 1.5f);
  EXPECT_EQ(row.GetOString("D").GetWString(), QDate(2024, 1, 2).toString(Qt::TextDate).toStdU16String());
  EXPECT_EQ(static_cast<std::int64_t>(row.GetTime("TM")), -2);
  EXPECT_EQ(row.GetTime("U"), 9007199254740993ull);
  EXPECT_TRUE(row.GetBool("BO"));
  EXPECT_EQ(row.GetInt32("ID"), 41);
  EXPECT_EQ(row.GetObject("O").GetStringW("k"), u"v");
}

// A row's unsigned value beyond 64 signed bits is stored as a real: it reads back as that unsigned value,
// the largest one exactly, not as the overflow of a signed conversion.
TEST_F(SqliteConnectionTest, UnsignedValuesBeyondSignedBitsReadBack) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  ASSERT_TRUE(connection.ExecuteScalar(u"CREATE TABLE Sizes (N INTEGER, U INTEGER)").IsSuccess());
  struct Case {
    const char* digits;
    std::uint64_t expected;
  } const cases[] = {
      {"0", 0},
      {"9223372036854775807", 9223372036854775807ull},
      {"9223372036854775808", 9223372036854775808ull},
      {"9223372036854777856", 9223372036854777856ull},
      {"18446744073709549568", 18446744073709549568ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"-2", static_cast<std::uint64_t>(-2)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    ASSERT_TRUE(connection
                    .ExecuteScalar(kes::text::toUtf16("INSERT INTO Sizes VALUES (" + std::to_string(i) + ", " +
                                                      cases[i].digits + ")"))
                    .IsSuccess());
  const ColumnDef number(u"N", ColumnType::Int);
  for (const ColumnType type : {ColumnType::UInt64, ColumnType::Time}) {
    const ColumnDef value(u"U", type);
    std::vector<ODataObject> rows;
    ASSERT_TRUE(connection.ReadRows(u"SELECT N, U FROM Sizes ORDER BY N", {&number, &value},
                                    QtSqlConnection::RowForm::Append, rows).IsSuccess());
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].GetTime("U"), cases[i].expected) << cases[i].digits;
  }
}

TEST_F(SqliteConnectionTest, PropertyNamesAndRowForms) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  ASSERT_TRUE(connection.ExecuteScalar(u"CREATE TABLE Roles (ID INTEGER, Name TEXT)").IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Roles VALUES (1, 'a'), (2, 'b')").IsSuccess());
  const ColumnDef alias(u"Roles.ID AS  Key ", ColumnType::Int);
  const ColumnDef qualified(u"Roles.Name", ColumnType::Text);
  const ColumnDef again(u"Roles.ID", ColumnType::Int);
  const std::u16string sql = u"SELECT Roles.ID, Roles.Name, Roles.ID + 10 FROM Roles ORDER BY ID";

  std::vector<ODataObject> rows;
  ASSERT_TRUE(connection.ReadRows(sql, {&alias, &qualified, &again}, QtSqlConnection::RowForm::ReplaceStripped, rows)
                  .IsSuccess());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].GetInt32("Key"), 2);
  EXPECT_EQ(rows[1].GetStringW("Name"), u"b");
  EXPECT_EQ(rows[1].GetInt32("ID"), 12);

  ASSERT_TRUE(connection.ReadRows(sql, {&alias, &qualified, &again}, QtSqlConnection::RowForm::Append, rows).IsSuccess());
  EXPECT_EQ(rows[0].GetStringW("Roles.Name"), u"a");
  EXPECT_EQ(rows[0].CountProperty("Roles.ID"), 1);

  const ColumnDef id(u"ID", ColumnType::Int);
  ASSERT_TRUE(connection.ReadRows(u"SELECT ID, ID + 10 FROM Roles ORDER BY ID", {&id, &id},
                                  QtSqlConnection::RowForm::Append, rows).IsSuccess());
  EXPECT_EQ(rows[0].CountProperty("ID"), 2);
  ASSERT_TRUE(connection.ReadRows(u"SELECT ID, ID + 10 FROM Roles ORDER BY ID", {&id, &id},
                                  QtSqlConnection::RowForm::Replace, rows).IsSuccess());
  EXPECT_EQ(rows[0].CountProperty("ID"), 1);
  EXPECT_EQ(rows[0].GetInt32("ID"), 11);

  ASSERT_TRUE(connection.ReadRows(u"SELECT ID FROM Roles WHERE ID > 5", {&id}, QtSqlConnection::RowForm::Append, rows)
                  .IsSuccess());
  EXPECT_TRUE(rows.empty());
  const retcode failed = connection.ReadRows(u"SELECT Nope FROM Roles", {&id}, QtSqlConnection::RowForm::Append, rows);
  ExpectDatabaseFailure(failed, 17);
  EXPECT_NE(toUtf8(failed.GetText()).find("Nope"), std::string::npos);
}

TEST_F(SqliteConnectionTest, QueryResultsAsBagsOfRows) {
  testing::ProviderScope provider(DBProvider::Sqlite3);
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  ASSERT_TRUE(connection.ExecuteScalar(u"CREATE TABLE Roles (ID INTEGER, Name TEXT)").IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Roles VALUES (1, 'a'), (2, 'b')").IsSuccess());
  const ColumnDef id(u"Roles.ID", ColumnType::Id), name(u"Roles.Name", ColumnType::Text);

  SelectQuery query;
  query.SetColumns({&id, &name});
  query.tables.push_back(u"Roles");
  query.orderBy.push_back({u"Roles.ID", SortOrder::Desc});
  ODataObject result;
  result.SetInt32("stale", 1);
  ASSERT_TRUE(connection.ExecuteNonScalar(query, result, true).IsSuccess());
  EXPECT_EQ(result.CountProperty("stale"), 0);
  EXPECT_EQ(result.GetPropertyType("Rows"), CoreObjects::DT_LIST);
  CoreObjects::ODataObjectList rows = result.GetList("Rows");
  ASSERT_EQ(rows.GetCount(), 2);
  EXPECT_EQ(rows.GetHead().GetInt32("ID"), 2);
  EXPECT_EQ(rows.GetTail().GetStringW("Name"), u"a");

  // No select list: one empty bag per row. No rows: an empty list.
  ASSERT_TRUE(connection.ExecuteQuery(u"SELECT * FROM Roles", {}, result).IsSuccess());
  rows = result.GetList("Rows");
  ASSERT_EQ(rows.GetCount(), 2);
  EXPECT_TRUE(rows.GetHead().IsEmpty());
  ASSERT_TRUE(connection.ExecuteQuery(u"SELECT ID FROM Roles WHERE ID > 5", {&id}, result).IsSuccess());
  EXPECT_EQ(result.CountProperty("Rows"), 1);
  EXPECT_EQ(result.GetList("Rows").GetCount(), 0);

  TraceCapture trace;
  SelectQuery bad(u"SELECT Nope FROM Roles", {&id});
  const retcode failed = connection.ExecuteNonScalar(bad, result, false);
  EXPECT_EQ(failed.GetCode(), 17);
  EXPECT_TRUE(result.IsEmpty());
  ASSERT_EQ(trace.Lines().size(), 1u);
  EXPECT_EQ(trace.Lines()[0], "ExecuteNonScalar [SELECT Nope FROM Roles]  failed with error : [" + toUtf8(failed.GetText()) + "] ");
  EXPECT_EQ(connection.ExecuteQuery(u"SELECT Nope FROM Roles", {&id}, result).GetCode(), 17);
  EXPECT_TRUE(result.IsEmpty());
}

// A query whose third row fails to read (abs() of the smallest integer overflows) after two rows came back:
// every door fails it with no rows, none hands the first rows over as the whole answer.
TEST_F(SqliteConnectionTest, AQueryThatFailsAfterItsFirstRowsGivesNoRows) {
  testing::ProviderScope provider(DBProvider::Sqlite3);
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  ASSERT_TRUE(connection.ExecuteScalar(u"CREATE TABLE Steps (ID INTEGER, Name TEXT)").IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Steps VALUES (1, 'x'), (2, 'x'), (3, 'x'), (4, 'x')").IsSuccess());
  const std::u16string failing = u"CASE WHEN ID < 3 THEN ID ELSE abs(-9223372036854775807 - 1) END";
  const ColumnDef id(failing + u" AS ID", ColumnType::Int);
  const std::u16string text = u"SELECT " + failing + u" FROM Steps ORDER BY ID";

  SelectQuery raw(text, {&id});
  SelectQuery bound;  // its condition binds: run on SQLite's handle first
  bound.SetColumns({&id});
  bound.tables.push_back(u"Steps");
  bound.AddWhere(u"Name", CompareOp::EqualText, u"x");
  const struct {
    const char* door;
    std::function<retcode(std::vector<ODataObject>&)> read;
  } cases[] = {
      {"ReadRows", [&](auto& rows) { return connection.ReadRows(text, {&id}, QtSqlConnection::RowForm::Append, rows); }},
      {"SelectRows of a text", [&](auto& rows) { return connection.SelectRows(raw, rows, false); }},
      {"SelectRows of a bound query", [&](auto& rows) { return connection.SelectRows(bound, rows, false); }},
      {"ExecuteQuery",
       [&](auto& rows) {
         ODataObject result;
         const retcode rc = connection.ExecuteQuery(text, {&id}, result);
         rows.assign(static_cast<std::size_t>(result.GetList("Rows").GetCount()), ODataObject());
         return rc;
       }},
      {"ExecuteNonScalar",
       [&](auto& rows) {
         ODataObject result;
         const retcode rc = connection.ExecuteNonScalar(bound, result, false);
         rows.assign(static_cast<std::size_t>(result.GetList("Rows").GetCount()), ODataObject());
         return rc;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.door);
    std::vector<ODataObject> rows(1);
    const retcode rc = c.read(rows);
    ExpectDatabaseFailure(rc, 17);
    EXPECT_NE(toUtf8(rc.GetText()).find("overflow"), std::string::npos) << toUtf8(rc.GetText());
    EXPECT_TRUE(rows.empty());
  }

  // Inside a transaction the failed read leaves the transaction as it was.
  ASSERT_TRUE(connection.BeginTransaction().IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Steps VALUES (5, 'y')").IsSuccess());
  std::vector<ODataObject> rows;
  ExpectDatabaseFailure(connection.SelectRows(bound, rows, false), 17);
  EXPECT_TRUE(connection.CommitTransaction().IsSuccess());
  EXPECT_EQ(CountRows(connection, u"Steps"), 5);
}

// A stored bag whose text is not hex fails the read of its rows through every door, with no rows and words
// that name the column; an empty or NULL bag reads as an empty bag, and a good one as it was stored.
TEST_F(SqliteConnectionTest, AStoredBagThatDoesNotReadFailsTheQuery) {
  testing::ProviderScope provider(DBProvider::Sqlite3);
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  ODataObject stored;
  stored.SetStringW("k", u"v");
  const std::u16string hex = stored.Serialize().ToHexStringW();
  ASSERT_TRUE(connection.ExecuteScalar(u"CREATE TABLE Bags (ID INTEGER, Name TEXT, O TEXT)").IsSuccess());
  ASSERT_TRUE(
      connection.ExecuteScalar(u"INSERT INTO Bags VALUES (1, 'x', '" + hex + u"'), (2, 'x', NULL), (3, 'x', '')")
          .IsSuccess());
  const ColumnDef id(u"ID", ColumnType::Int);
  const ColumnDef bag(u"O", ColumnType::DataObject);
  const std::u16string text = u"SELECT ID, O FROM Bags ORDER BY ID";
  SelectQuery raw(text, {&id, &bag});
  SelectQuery bound;  // its condition binds: run on SQLite's handle first
  bound.SetColumns({&id, &bag});
  bound.tables.push_back(u"Bags");
  bound.AddWhere(u"Name", CompareOp::EqualText, u"x");
  bound.orderBy.push_back({u"ID", SortOrder::Asc});
  const struct {
    const char* door;
    std::function<retcode(std::vector<ODataObject>&)> read;
  } doors[] = {
      {"ReadRows",
       [&](auto& rows) { return connection.ReadRows(text, {&id, &bag}, QtSqlConnection::RowForm::Replace, rows); }},
      {"SelectRows of a text", [&](auto& rows) { return connection.SelectRows(raw, rows, false); }},
      {"SelectRows of a bound query", [&](auto& rows) { return connection.SelectRows(bound, rows, false); }},
      {"ExecuteNonScalar",
       [&](auto& rows) {
         ODataObject result;
         const retcode rc = connection.ExecuteNonScalar(bound, result, false);
         const CoreObjects::ODataObjectList list = result.GetList("Rows");
         rows.clear();
         for (int at = list.GetHeadPosition(); at;) rows.push_back(list.GetNext(at));
         return rc;
       }},
  };
  for (const auto& door : doors) {
    SCOPED_TRACE(door.door);
    std::vector<ODataObject> rows;
    ASSERT_TRUE(door.read(rows).IsSuccess());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].GetObject("O").GetStringW("k"), u"v");
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].GetPropertyType("O"), CoreObjects::DT_OBJECT);
      EXPECT_TRUE(rows[i].GetObject("O").IsEmpty());
    }
  }

  for (const std::u16string& unreadable : {std::u16string(u"ZZ"), std::u16string(u"ABC"), hex + u"G0", u"0x" + hex}) {
    SCOPED_TRACE(toUtf8(unreadable));
    ASSERT_TRUE(connection.ExecuteScalar(u"DELETE FROM Bags WHERE ID = 4").IsSuccess());
    ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Bags VALUES (4, 'x', '" + unreadable + u"')").IsSuccess());
    for (const auto& door : doors) {
      SCOPED_TRACE(door.door);
      std::vector<ODataObject> rows(1);
      const retcode rc = door.read(rows);
      ExpectDatabaseFailure(rc, 17);
      EXPECT_NE(toUtf8(rc.GetText()).find("column O"), std::string::npos) << toUtf8(rc.GetText());
      EXPECT_TRUE(rows.empty());
    }
  }

  // Inside a transaction the failed read leaves the transaction as it was.
  ASSERT_TRUE(connection.BeginTransaction().IsSuccess());
  ASSERT_TRUE(connection.ExecuteScalar(u"INSERT INTO Bags VALUES (5, 'y', NULL)").IsSuccess());
  std::vector<ODataObject> rows;
  ExpectDatabaseFailure(connection.SelectRows(bound, rows, false), 17);
  EXPECT_TRUE(connection.CommitTransaction().IsSuccess());
  EXPECT_EQ(CountRows(connection, u"Bags"), 5);
}

TEST_F(SqliteConnectionTest, TableNamesAreAppended) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  CoreObjects::OStringList names;
  names.Add(CoreObjects::OString(u"Earlier"));
  EXPECT_EQ(adapter->GetConnection()->GetTableNames(names), retcode());
  ASSERT_EQ(names.GetCount(), 2);
  EXPECT_EQ(names.GetAt(1).GetWString(), u"Earlier");
  EXPECT_EQ(names.Find(CoreObjects::OString(u"created"), true), 2);
}

TEST_F(SqliteConnectionTest, Transactions) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  QtSqlConnection& connection = *adapter->GetConnection();
  TraceCapture trace;
  EXPECT_TRUE(connection.BeginTransaction().IsSuccess());
  ExpectDatabaseFailure(connection.BeginTransaction(), 17);  // SQLite does not nest
  EXPECT_EQ(trace.Lines().size(), 1u);
  EXPECT_TRUE(connection.ExecuteScalar(u"INSERT INTO Created VALUES (5)").IsSuccess());
  EXPECT_TRUE(connection.RollbackTransaction().IsSuccess());
  EXPECT_EQ(CountRows(connection, u"Created"), 1);
  EXPECT_TRUE(connection.BeginTransaction().IsSuccess());
  EXPECT_TRUE(connection.ExecuteScalar(u"INSERT INTO Created VALUES (5)").IsSuccess());
  EXPECT_TRUE(connection.CommitTransaction().IsSuccess());
  EXPECT_EQ(CountRows(connection, u"Created"), 2);
  ExpectDatabaseFailure(connection.CommitTransaction(), 7);
}

TEST_F(SqliteConnectionTest, ExecuteScalarFailureIsTraced) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  TraceCapture trace;
  const retcode rc = adapter->GetConnection()->ExecuteScalar(u"DROP TABLE Nope");
  ExpectDatabaseFailure(rc, 17);
  ASSERT_EQ(trace.Lines().size(), 1u);
  EXPECT_EQ(trace.Lines()[0], "ExecuteScalar [DROP TABLE Nope] : returned error [17] [" + toUtf8(rc.GetText()) + "]");
}

TEST(ConnectionTest, ProvidersWithoutADriverHere) {
  testing::TempScripts scripts;
  struct Case {
    std::int32_t provider;
    std::int64_t code;
  };
  const Case cases[] = {{2, 3}, {0, 1}, {1, 1}, {7, 1}, {-3, 1}};
  for (const Case& c : cases) {
    DBAdapter adapter(u"p", DBConnectionSettings(scripts.WidePath("x.db2"), u"", u"", u"", c.provider));
    EXPECT_EQ(CurrentProviderKind.load(), c.provider);
    const retcode rc = adapter.Connect(true);
    ExpectDatabaseFailure(rc, c.code);
  }
  EXPECT_FALSE(QFile::exists(scripts.Path("x.db2")));
}

TEST(ConnectionTest, DescribeSqlError) {
  struct Case {
    QSqlError::ErrorType type;
    const char* text;
  };
  const Case cases[] = {
      {QSqlError::NoError, "Operation is successful."},
      {QSqlError::ConnectionError, "Connection error is : says driver"},
      {QSqlError::StatementError, "Syntax error occurred in specified SQL statement : says driver"},
      {QSqlError::TransactionError, "Transaction failed. The error is : says driver"},
      {QSqlError::UnknownError, "An unknown error occurred : says driver"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(toUtf8(DescribeSqlError(QSqlError(QStringLiteral("driver"), QStringLiteral("says"), c.type))), c.text);
}

TEST(ConnectionTest, SqlServerConnectionTexts) {
  EXPECT_EQ(BuildSqlServerConnectionString("srv\\SQL", "Kes", "sa", "pw"),
            "DRIVER={SQL SERVER};Server=srv\\SQL;Database=Kes;Uid=sa;Pwd=pw");
  EXPECT_EQ(BuildSqlServerConnectionString("srv", "", "", "ignored"),
            "DRIVER={SQL SERVER};Server=srv;Database=;Trusted_Connection=Yes");
  // Values that would end their attribute early travel between braces.
  EXPECT_EQ(BuildSqlServerConnectionString("srv", "Kes", "sa", "a;Database=master"),
            "DRIVER={SQL SERVER};Server=srv;Database=Kes;Uid=sa;Pwd={a;Database=master}");
  EXPECT_EQ(BuildSqlServerConnectionString("srv", "Kes", "sa", " {x} "),
            "DRIVER={SQL SERVER};Server=srv;Database=Kes;Uid=sa;Pwd={ {x}} }");
  EXPECT_EQ(BuildSqlServerConnectionString("%2", "%1", "u", "p"),
            "DRIVER={SQL SERVER};Server=%2;Database=%1;Uid=u;Pwd=p");
}

TEST_F(SqliteConnectionTest, DatabaseExistenceTestText) {
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->Connect(true).IsSuccess());
  TraceCapture trace;
  EXPECT_FALSE(adapter->GetConnection()->DatabaseExists(u"O'Brien"));  // SQLite knows no DB_ID
  ASSERT_EQ(trace.Lines().size(), 1u);
  EXPECT_EQ(trace.Lines()[0].rfind("ExecuteQuery [SELECT DB_ID(N'O''Brien') AS DBID] failed with error : [", 0), 0u);
}

}  // namespace
}  // namespace KestravaDL
