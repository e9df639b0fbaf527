#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "database/provider.h"
#include "database/tablerow.h"
#include "database/tests/provider_scope.h"
#include "database/tests/tables.h"
#include "platform/text/utf.h"

namespace KestravaDL {
namespace {

using testing::ProviderScope;
using testing::RolesRow;
using testing::RolesTable;
using testing::SoftwareTable;
using kes::text::toUtf8;

std::unique_ptr<RolesRow> HelpDesk(RolesTable& table, const char16_t* name = u"Help desk") {
  auto row = table.CreateRow();
  row->SetInt32("ID", 7);
  row->SetStringW("Name", name);
  row->SetBool("IsSystemRole", false);
  return row;
}

std::string Sql(DBTableRow& row, SqlStatementKind kind) { return toUtf8(row.GetSQL(kind)); }

struct GoldenCase {
  DBProvider provider;
  const char16_t* name;
  SqlStatementKind kind;
  const char* sql;
};

TEST(DBTableRowTest, StatementTextsByProvider) {
  const GoldenCase cases[] = {
      {DBProvider::SqlServer, u"Help desk", SqlStatementKind::Insert,
       "INSERT INTO Roles(ID,Name,IsSystemRole) VALUES(7,N'Help desk',0)"},
      {DBProvider::Sqlite3, u"Help desk", SqlStatementKind::Insert,
       "INSERT INTO Roles(ID,Name,IsSystemRole) VALUES(7,'Help desk',0)"},
      {DBProvider::SqlServer, u"Help desk", SqlStatementKind::Update,
       "UPDATE Roles SET Name = N'Help desk',Description = '',IsSystemRole = 0 WHERE  (ID = 7) "},
      {DBProvider::Sqlite3, u"Help desk", SqlStatementKind::Update,
       "UPDATE Roles SET Name = 'Help desk',Description = '',IsSystemRole = 0 WHERE  (ID = 7) "},
      {DBProvider::SqlServer, u"Help desk", SqlStatementKind::Delete,
       "DELETE FROM Roles WHERE ID = 7 AND Name = N'Help desk' AND IsSystemRole = 0"},
      {DBProvider::Sqlite3, u"Help desk", SqlStatementKind::Delete,
       "DELETE FROM Roles WHERE ID = 7 AND Name = 'Help desk' AND IsSystemRole = 0"},
      {DBProvider::SqlServer, u"O'Brien", SqlStatementKind::Insert,
       "INSERT INTO Roles(ID,Name,IsSystemRole) VALUES(7,N'O''Brien',0)"},
      {DBProvider::SqlServer, u"O'Brien", SqlStatementKind::Update,
       "UPDATE Roles SET Name = N'O''Brien',Description = '',IsSystemRole = 0 WHERE  (ID = 7) "},
      {DBProvider::SqlServer, u"O'Brien", SqlStatementKind::Delete,
       "DELETE FROM Roles WHERE ID = 7 AND Name = N'O''Brien' AND IsSystemRole = 0"},
      {DBProvider::Sqlite3, u"O'Brien", SqlStatementKind::Insert,
       "INSERT INTO Roles(ID,Name,IsSystemRole) VALUES(7,'O''Brien',0)"},
      {DBProvider::Sqlite3, u"O'Brien", SqlStatementKind::Delete,
       "DELETE FROM Roles WHERE ID = 7 AND Name = 'O''Brien' AND IsSystemRole = 0"},
      // Every provider doubles quotes; none writes an empty literal.
      {DBProvider::Sqlite2, u"O'Brien", SqlStatementKind::Insert,
       "INSERT INTO Roles(ID,Name,IsSystemRole) VALUES(7,'O''Brien',0)"},
      {DBProvider::PostgreSql, u"O'Brien", SqlStatementKind::Insert,
       "INSERT INTO Roles(ID,Name,IsSystemRole) VALUES(7,N'O''Brien',0)"},
      {DBProvider::None, u"O'Brien", SqlStatementKind::Update,
       "UPDATE Roles SET Name = N'O''Brien',Description = '',IsSystemRole = 0 WHERE  (ID = 7) "},
      {DBProvider::MySql, u"a\\' OR 1=1 --", SqlStatementKind::Insert,
       "INSERT INTO Roles(ID,Name,IsSystemRole) VALUES(7,N'a\\\\'' OR 1=1 --',0)"},
      {DBProvider::SqlServer, u"Help desk", static_cast<SqlStatementKind>(0), ""},
      {DBProvider::SqlServer, u"Help desk", static_cast<SqlStatementKind>(4), ""},
  };
  RolesTable table;
  for (const GoldenCase& c : cases) {
    ProviderScope provider(c.provider);
    auto row = HelpDesk(table, c.name);
    EXPECT_EQ(Sql(*row, c.kind), c.sql) << "provider " << static_cast<int>(c.provider);
  }
}

TEST(DBTableRowTest, UpdateResetsUnsetColumns) {
  ProviderScope provider(DBProvider::SqlServer);
  RolesTable table;
  auto row = table.CreateRow();
  row->SetInt32("ID", 7);
  EXPECT_EQ(Sql(*row, SqlStatementKind::Update),
            "UPDATE Roles SET Name = '',Description = '',IsSystemRole = 0 WHERE  (ID = 7) ");
}

TEST(DBTableRowTest, EveryColumnTypeInEveryStatement) {
  ProviderScope provider(DBProvider::SqlServer);
  SoftwareTable table;
  auto row = table.CreateRow();
  row->SetStringW("Name", u"O'Brien");
  row->SetStringW("Version", u"1.0");
  row->SetStringW("Installed", u"2024-01-02");
  row->SetBinary("ExtraData", CoreObjects::OMemObject());
  row->SetUInt64("Size", 18446744073709551615ull);
  row->SetTime("Seen", static_cast<std::uint64_t>(-5));
  row->SetFloat("Rating", 3.14159265f);
  row->SetInt32("Count", -12);
  CoreObjects::ODataObject nested;
  nested.SetInt32("a", 1);
  row->SetObject("MetaData", nested);
  row->SetInt32("RoleID", 3);
  const std::string hex = toUtf8(nested.Serialize().ToHexStringW());
  ASSERT_FALSE(hex.empty());
  EXPECT_EQ(hex.find_first_of("abcdef"), std::string::npos);

  EXPECT_EQ(Sql(*row, SqlStatementKind::Insert),
            "INSERT INTO SoftwareProducts(Name,Version,Installed,Size,Seen,Rating,Count,MetaData,RoleID) "
            "VALUES(N'O''Brien',N'1.0',N'2024-01-02',18446744073709551615,-5,3.14159,-12,N'" + hex + "',3)");
  EXPECT_EQ(Sql(*row, SqlStatementKind::Update),
            "UPDATE SoftwareProducts SET Size = 18446744073709551615,Seen = -5,Rating = 3.14159,Count = -12,"
            "MetaData = N'" + hex + "',RoleID = 3 WHERE  ((Name = N'O''Brien') AND (Version = N'1.0')) ");
  EXPECT_EQ(Sql(*row, SqlStatementKind::Delete),
            "DELETE FROM SoftwareProducts WHERE Name = N'O''Brien' AND Version = N'1.0' AND "
            "Size = 18446744073709551615 AND Seen = -5 AND Rating = 3.14159 AND Count = -12 AND "
            "MetaData = N'" + hex + "' AND RoleID = 3");
}

TEST(DBTableRowTest, ValuesWiderThanTheColumnCountAsUnset) {
  ProviderScope provider(DBProvider::Sqlite3);
  SoftwareTable table;
  auto row = table.CreateRow();
  row->SetStringW("Name", u"n");
  row->SetTime("Count", 1);      // 8 bytes in a 4-byte column
  row->SetFloat("Rating", 1.5f);
  row->SetBool("RoleID", true);  // 1 byte fits a 4-byte read
  EXPECT_EQ(Sql(*row, SqlStatementKind::Insert), "INSERT INTO SoftwareProducts(Name,Rating,RoleID) VALUES('n',1.5,1)");
  EXPECT_EQ(Sql(*row, SqlStatementKind::Update),
            "UPDATE SoftwareProducts SET Size = 0,Seen = 0,Rating = 1.5,Count = 0,MetaData = 0,RoleID = 1 "
            "WHERE  ((Name = 'n') AND (Version = '')) ");
}

TEST(DBTableRowTest, UpdateWithoutPrimaryKeyThrows) {
  SoftwareTable table(false);
  auto row = table.CreateRow();
  row->SetStringW("Name", u"n");
  try {
    row->GetSQL(SqlStatementKind::Update);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No primary key found on tableSoftwareProducts");
  }
}

TEST(DBTableRowTest, EmptyRowsGiveTextTheDatabaseRefuses) {
  ProviderScope provider(DBProvider::Sqlite3);
  RolesTable table;
  auto row = table.CreateRow();
  EXPECT_EQ(Sql(*row, SqlStatementKind::Insert), "INSERT INTO Roles() VALUES()");
  EXPECT_EQ(toUtf8(row->BuildUpdateWhereSQL(CoreObjects::ODataObject())), "UPDATE Roles SET  WHERE ()");
}

class VersionRow : public DBTableRow {
 public:
  using DBTableRow::DBTableRow;
};

class VersionTable : public DBTable<VersionRow> {
 public:
  VersionTable() : DBTable(nullptr) {
    schema_.SetTableName(u"ServiceDBVersion");
    schema_.AddColumn(u"ServiceName", ColumnType::Text);
    schema_.AddColumn(u"Version", ColumnType::Text);
    schema_.AddColumn(u"MetaData", ColumnType::DataObject);
  }
  std::unique_ptr<VersionRow> CreateRow() override { return std::make_unique<VersionRow>(u"ServiceDBVersion", &schema_); }
  kes::sync::Mutex* GetTableMutex() override { return nullptr; }
};

TEST(DBTableRowTest, UpdateByCondition) {
  VersionTable table;
  auto row = table.CreateRow();
  row->SetStringW("Version", u"3");
  CoreObjects::ODataObject condition;
  condition.SetStringW("ServiceName", u"Operator");
  {
    ProviderScope provider(DBProvider::SqlServer);
    EXPECT_EQ(toUtf8(row->BuildUpdateWhereSQL(condition)),
              "UPDATE ServiceDBVersion SET Version = N'3' WHERE (ServiceName = N'Operator')");
  }
  ProviderScope provider(DBProvider::Sqlite3);
  condition.SetStringW("ServiceName", u"O'Brien");
  condition.SetStringW("Version", u"2");
  EXPECT_EQ(toUtf8(row->BuildUpdateWhereSQL(condition)),
            "UPDATE ServiceDBVersion SET Version = '3' WHERE (ServiceName = 'O''Brien' AND Version = '2')");
}

TEST(DBTableRowTest, FillFromCopiesColumnsByType) {
  SoftwareTable table;
  CoreObjects::ODataObject source;
  source.SetStringW("Name", u"n");
  source.SetStringW("Installed", u"2024-01-02");
  source.SetBinary("ExtraData", CoreObjects::OMemObject());
  source.SetUInt64("Size", 9);
  source.SetTime("Seen", 10);
  source.SetInt32("Count", 11);
  source.SetBool("NotAColumn", true);
  CoreObjects::ODataObject nested;
  nested.SetInt32("a", 1);
  source.SetObject("MetaData", nested);

  auto row = table.CreateRow();
  row->SetInt32("Count", 1);
  row->AddLong("Count", 2);
  row->FillFrom(source);
  EXPECT_EQ(row->GetStringW("Name"), u"n");
  EXPECT_EQ(row->CountProperty("Installed"), 0);
  EXPECT_EQ(row->GetPropertyType("ExtraData"), CoreObjects::DT_BYTES);
  EXPECT_EQ(row->GetPropertyType("Size"), CoreObjects::DT_UINT64);
  EXPECT_EQ(row->GetPropertyType("Seen"), CoreObjects::DT_TIME);
  EXPECT_EQ(row->GetInt32("Count"), 11);
  EXPECT_EQ(row->GetInt32("Count", 1), 2);  // the first value is replaced, later ones stay
  EXPECT_EQ(row->GetObject("MetaData").GetInt32("a"), 1);
  EXPECT_EQ(row->CountProperty("NotAColumn"), 0);
  EXPECT_EQ(row->CountProperty("Version"), 0);
}

TEST(DBTableSchemaTest, QualifiedTwinsFollowTheColumns) {
  RolesTable table;
  const auto& qualified = table.Schema().QualifiedColumns();
  ASSERT_EQ(qualified.size(), 4u);
  EXPECT_EQ(qualified[1]->GetName(), u"Roles.Name");
  EXPECT_EQ(qualified[1]->GetType(), ColumnType::Text);
  EXPECT_EQ(qualified[0]->GetFlag(), 0);
}

// Schemas that share their parts: a change to either, a column, a key or the name, changes its own copy only.
TEST(DBTableSchemaTest, ASharedSchemaChangesOnlyItself) {
  const auto describe = [](const DBTableSchema& schema) {
    std::u16string text = schema.TableName() + u":";
    for (const auto& column : schema.Columns()) text += u" " + column->Name();
    for (const auto& column : schema.QualifiedColumns()) text += u" " + column->Name();
    for (const auto& key : schema.Keys()) text += u" key " + key->column;
    return kes::text::toUtf8(text);
  };
  const struct {
    const char* what;
    void (*change)(DBTableSchema&);
    const char* after;
  } cases[] = {
      {"a column", [](DBTableSchema& s) { s.AddColumn(u"Extra", ColumnType::Int); },
       "Roles: ID Name Description IsSystemRole Extra Roles.ID Roles.Name Roles.Description Roles.IsSystemRole "
       "Roles.Extra key ID"},
      {"a key", [](DBTableSchema& s) { s.AddKey(KeyKind::ForeignKey, u"Name", u"ID", u"Names"); },
       "Roles: ID Name Description IsSystemRole Roles.ID Roles.Name Roles.Description Roles.IsSystemRole key ID "
       "key Name"},
      {"the name", [](DBTableSchema& s) { s.SetTableName(u"Others"); },
       "Others: ID Name Description IsSystemRole Roles.ID Roles.Name Roles.Description Roles.IsSystemRole key ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RolesTable original;
    const std::string before = describe(original.Schema());
    DBTableSchema shared, second;
    shared.ShareFrom(original.Schema());
    second.ShareFrom(shared);
    EXPECT_EQ(describe(shared), before);
    c.change(shared);
    EXPECT_EQ(describe(shared), c.after);
    EXPECT_EQ(describe(second), before);
    EXPECT_EQ(describe(original.Schema()), before);
    c.change(original.Schema());
    EXPECT_EQ(describe(second), before) << "the original changed after sharing";
  }
}

}  // namespace
}  // namespace KestravaDL
