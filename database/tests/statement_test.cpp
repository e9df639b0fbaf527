#include <gtest/gtest.h>

#include <cstdlib>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/boundinsert.h"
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

// A record as a bag holds it, whatever its value: for values no setter writes.
std::string RawRecord(std::uint8_t type, const std::string& name, const std::string& value) {
  std::string record(1, static_cast<char>(type));
  record += static_cast<char>(name.size());
  record += name;
  for (int i = 0; i < 4; ++i) record += static_cast<char>((value.size() >> (8 * i)) & 0xFF);
  return record + value;
}

void ReadRaw(CoreObjects::ODataObject& bag, const std::string& bytes) {
  CoreObjects::OMemObject buffer;
  buffer.SetData(bytes.data(), bytes.size());
  bag.Deserialize(buffer);
}

std::string Bytes(const CoreObjects::ODataObject& bag) {
  const CoreObjects::OMemObject bytes = bag.Serialize();
  return std::string(reinterpret_cast<const char*>(bytes.Bytes()), bytes.GetSize());
}

// Bags as rows are filled from and written from: values as the setters write them, and values that do not fit
// their columns, repeated, or in a chunk after one whose end is broken.
struct BagCase {
  const char* what;
  std::function<void(CoreObjects::ODataObject&)> fill;
};

std::vector<BagCase> OddBags() {
  using CoreObjects::ODataObject;
  return {
      {"every type as the setters write it",
       [](ODataObject& b) {
         b.SetStringW("Name", u"O'Brien");
         b.SetStringW("Version", u"1.0");
         b.SetStringW("Installed", u"2024-01-02");
         CoreObjects::OMemObject bytes;
         bytes.SetData("\x01\x02", 2);
         b.SetBinary("ExtraData", bytes);
         b.SetUInt64("Size", 42);
         b.SetTime("Seen", 1234567890123ull);
         b.SetFloat("Rating", 3.0f);
         b.SetInt32("Count", -7);
         ODataObject nested;
         nested.SetInt32("a", 1);
         b.SetObject("MetaData", nested);
         b.SetInt32("RoleID", 9);
         b.SetInt32("ID", 3);
         b.SetStringW("Description", u"d");
         b.SetBool("IsSystemRole", true);
       }},
      {"values wider than their columns or narrower",
       [](ODataObject& b) {
         b.SetUInt64("Count", 5);
         b.SetTime("RoleID", 6);
         b.SetInt32("Seen", -1);
         b.SetBool("Size", true);
         b.SetUInt64("Rating", 1);
         b.SetInt32("IsSystemRole", 1);
         b.SetInt32("ID", 4);
       }},
      {"empty, odd and cut texts, and numbers and flags of no bytes",
       [](ODataObject& b) {
         ReadRaw(b, RawRecord(CoreObjects::DT_STRINGW, "Name", "x") +
                        RawRecord(CoreObjects::DT_STRINGW, "Version", std::string("a\0b", 3)) +
                        RawRecord(CoreObjects::DT_STRINGW, "Installed", std::string("a\0\0\0b\0", 6)) +
                        RawRecord(CoreObjects::DT_STRINGW, "Description", "") +
                        RawRecord(CoreObjects::DT_INT32, "Count", "") + RawRecord(CoreObjects::DT_INT32, "ID", "\x05") +
                        RawRecord(CoreObjects::DT_BYTE, "IsSystemRole", "\x05") +
                        RawRecord(CoreObjects::DT_OBJECT, "MetaData", ""));
       }},
      {"the first of repeated names",
       [](ODataObject& b) {
         b.AddLong("Count", 1);
         b.AddLong("Count", 2);
         b.AddStringW("Name", u"first");
         b.AddStringW("Name", u"second");
         b.AddLong("ID", 8);
         b.AddLong("ID", 9);
       }},
      {"a chunk whose end is broken, and one after it",
       [](ODataObject& b) {
         ReadRaw(b, RawRecord(CoreObjects::DT_INT32, "ID", std::string("\x02\0\0\0", 4)) +
                        RawRecord(CoreObjects::DT_INT32, "Count", std::string("\x03\0\0\0", 4)).substr(0, 9));
         b.AddLong("Count", 4);
         b.AddStringW("Name", u"after");
       }},
      {"no column at all", [](ODataObject& b) { b.SetInt32("NotAColumn", 1); }},
  };
}

// A row that holds nothing is filled in one pass over the bag, one that holds values searches it column by
// column: both must store the same records.
void ExpectFilledAlike(const CoreObjects::ODataObject& source, const DBTableSchema& schema) {
  DBTableRow empty(schema.TableName(), &schema);
  empty.FillFrom(source);
  DBTableRow holding(schema.TableName(), &schema);
  holding.SetInt32("Held", 1);
  holding.FillFrom(source);
  holding.RemoveProperty("Held");
  EXPECT_EQ(Bytes(empty), Bytes(holding));
}

// The bound insert names the columns the INSERT text names, and its values stand for the text's literals.
void ExpectBoundAsText(const DBTableRow& row) {
  std::u16string statement;
  std::vector<BoundValue> values;
  const std::u16string text = row.BuildInsertSQL();
  if (!BuildBoundInsert(row, statement, values)) {
    // Only a row without a value has none.
    EXPECT_TRUE(text.ends_with(u" VALUES()")) << toUtf8(text);
    return;
  }
  std::u16string placed;
  std::size_t next = 0;
  for (const char16_t c : statement) {
    if (c != u'?') {
      placed += c;
      continue;
    }
    ASSERT_LT(next, values.size());
    const BoundValue& value = values[next++];
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      placed += kes::text::toUtf16(std::to_string(*number));
    } else if (const auto* real = std::get_if<double>(&value)) {
      // The real the literal's digits read as.
      const std::size_t end = text.find_first_of(u",)", placed.size());
      ASSERT_NE(end, std::u16string::npos);
      const std::u16string digits = text.substr(placed.size(), end - placed.size());
      EXPECT_EQ(std::strtod(toUtf8(digits).c_str(), nullptr), *real) << toUtf8(digits);
      placed += digits;
    } else if (const auto* utf8 = std::get_if<std::string>(&value)) {
      placed += QuoteText(kes::text::toUtf16(*utf8));
    } else {
      placed += QuoteText(std::get<std::u16string>(value));
    }
  }
  EXPECT_EQ(next, values.size());
  EXPECT_EQ(toUtf8(placed), toUtf8(text));
}

TEST(DBTableRowTest, AnEmptyRowIsFilledAsARowHoldingValuesIs) {
  RolesTable roles;
  SoftwareTable software;
  for (const BagCase& c : OddBags()) {
    SCOPED_TRACE(c.what);
    CoreObjects::ODataObject source;
    c.fill(source);
    for (const DBTableSchema* schema : {&roles.Schema(), &software.Schema()}) {
      SCOPED_TRACE(toUtf8(schema->TableName()));
      ExpectFilledAlike(source, *schema);
    }
  }
}

TEST(DBTableRowTest, BoundInsertsNameTheColumnsAndValuesOfTheText) {
  ProviderScope provider(DBProvider::Sqlite3);
  SoftwareTable software;
  for (const BagCase& c : OddBags()) {
    SCOPED_TRACE(c.what);
    auto row = software.CreateRow();
    c.fill(*row);
    ExpectBoundAsText(*row);
  }
}

// Bags of records of every type and length under the columns' names and others, whole or cut anywhere, in one
// chunk or several: rows filled from them and inserts written from them agree with the search by name.
TEST(DBTableRowTest, RowsFromBagsOfAnyRecordsAgreeWithTheSearchByName) {
  ProviderScope provider(DBProvider::Sqlite3);
  SoftwareTable software;
  RolesTable roles;
  const std::string names[] = {"Name", "Version", "Installed", "ExtraData", "Size", "Seen", "Rating",
                               "Count", "MetaData", "RoleID", "ID", "Description", "IsSystemRole", "Nam", "X"};
  const std::uint8_t types[] = {CoreObjects::DT_INT32, CoreObjects::DT_STRINGW, CoreObjects::DT_BOOL,
                                CoreObjects::DT_UINT64, CoreObjects::DT_OBJECT, CoreObjects::DT_BYTES,
                                CoreObjects::DT_FLOAT, CoreObjects::DT_TIME};
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below;
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const auto value = [&] {
      std::string bytes(next(12), '\0');
      for (char& c : bytes) c = static_cast<char>(next(4) == 0 ? 0 : 'a' + next(3));
      return bytes;
    };
    // A first chunk read from bytes, perhaps cut; records added after a cut go into a chunk of their own.
    std::string first;
    for (int r = 0, records = next(8); r < records; ++r)
      first += RawRecord(types[next(std::size(types))], names[next(std::size(names))], value());
    if (next(3) == 0 && !first.empty()) first.resize(next(static_cast<std::uint32_t>(first.size())));
    CoreObjects::ODataObject source;
    ReadRaw(source, first);
    for (int r = 0, records = next(6); r < records; ++r) {
      const std::string bytes = value();
      source.AddProperty(names[next(std::size(names))].c_str(), bytes.data(), bytes.size(), types[next(std::size(types))]);
    }
    for (const DBTableSchema* schema : {&roles.Schema(), &software.Schema()}) ExpectFilledAlike(source, *schema);
    DBTableRow row(software.Schema().TableName(), &software.Schema());
    row.CopyFrom(static_cast<const CoreObjects::OList<CoreObjects::OMemObject>&>(source));
    ExpectBoundAsText(row);
  }
}

// Columns are found by the names of their properties however many a table has; a schema with a name twice
// or a name a bag cannot hold is not read by name.
TEST(DBTableSchemaTest, ColumnsAreFoundByTheirPropertyNames) {
  for (const std::size_t count : {1u, 3u, 4u, 5u, 7u, 12u, 33u, 100u}) {
    SCOPED_TRACE(count);
    DBTableSchema schema;
    schema.SetTableName(u"Wide");
    for (std::size_t i = 0; i < count; ++i)
      schema.AddColumn(u"C" + kes::text::toUtf16(std::to_string(i * 7)) + u"x", ColumnType::Int);
    ASSERT_TRUE(schema.PlainPropertyNames());
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t position = count;
      EXPECT_TRUE(schema.FindProperty("C" + std::to_string(i * 7) + "x", position));
      EXPECT_EQ(position, i);
    }
    std::size_t position = 0;
    EXPECT_FALSE(schema.FindProperty("C1x", position));
    EXPECT_FALSE(schema.FindProperty("", position));
    EXPECT_FALSE(schema.FindProperty("C0", position));
  }
  const struct {
    const char* what;
    std::vector<std::u16string> names;
  } unplain[] = {
      {"a name twice", {u"A", u"B", u"A"}},
      {"an empty name", {u"A", u""}},
      {"a name longer than a record's", {u"A", std::u16string(256, u'n')}},
      {"a name holding NUL", {std::u16string(u"A\0B", 3)}},
  };
  for (const auto& c : unplain) {
    SCOPED_TRACE(c.what);
    DBTableSchema schema;
    for (const std::u16string& name : c.names) schema.AddColumn(name, ColumnType::Int);
    EXPECT_FALSE(schema.PlainPropertyNames());
  }
}

// Look-ups of one shape share their text; shapes whose names would run together if joined do not.
TEST(DBTableRowTest, LookUpsKeepATextForEachShape) {
  ProviderScope provider(DBProvider::Sqlite3);
  const struct {
    const char16_t* table;
    const char16_t* selected;
    std::vector<const char16_t*> columns;
    const char* statement;
  } cases[] = {
      {u"T", u"AB", {u"AB", u"C"}, "SELECT  AB  FROM T  WHERE  ((AB = ?) AND (C = ?)) "},
      {u"T", u"A", {u"A", u"BC"}, "SELECT  A  FROM T  WHERE  ((A = ?) AND (BC = ?)) "},
      {u"T", u"XY", {u"C"}, "SELECT  XY  FROM T  WHERE  (C = ?) "},
      {u"TX", u"Y", {u"C"}, "SELECT  Y  FROM TX  WHERE  (C = ?) "},
      {u"T", u"AB", {u"AB", u"C"}, "SELECT  AB  FROM T  WHERE  ((AB = ?) AND (C = ?)) "},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(toUtf8(c.table) + " " + std::to_string(round));
      DBTableSchema schema;
      schema.SetTableName(c.table);
      for (const char16_t* column : c.columns) schema.AddColumn(column, ColumnType::Int);
      DBTableRow row(c.table, &schema);
      for (const char16_t* column : c.columns) row.SetInt32(toUtf8(column).c_str(), 1);
      std::u16string statement;
      std::vector<BoundValue> values;
      const ColumnDef selected(c.selected, ColumnType::Int);
      ASSERT_TRUE(BuildBoundMatch(schema, selected, row, statement, values));
      EXPECT_EQ(toUtf8(statement), c.statement);
      EXPECT_EQ(values.size(), c.columns.size());
    }
  }
}

TEST(DBTableRowTest, InsertTextsAreReadBackOnlyWhereEveryLiteralIsExact) {
  const ProviderScope sqlite(DBProvider::Sqlite3);
  using Values = std::vector<BoundValue>;
  const char16_t lone[] = {u'\'', static_cast<char16_t>(0xD800), u'\'', 0};
  const std::u16string nul(u"'a\0b'", 5);
  struct Case {
    std::u16string values;
    std::optional<Values> read;  // nullopt: the text runs as it stands
  };
  const Case cases[] = {
      {u"'O''Brien','',-9223372036854775808", Values{std::u16string(u"O'Brien"), std::u16string(), INT64_MIN}},
      {u"'a,b)c','Gr\u00fc\u00dfe \U0001F600',007",
       Values{std::u16string(u"a,b)c"), std::u16string(u"Gr\u00fc\u00dfe \U0001F600"), std::int64_t{7}}},
      {u"'''','-0',-0", Values{std::u16string(u"'"), std::u16string(u"-0"), std::int64_t{0}}},
      {u"1,2,9223372036854775807", Values{std::int64_t{1}, std::int64_t{2}, INT64_MAX}},
      {u"1.5,'x',1", std::nullopt},                  // a real's digits may round otherwise
      {u"9223372036854775808,'x',1", std::nullopt},  // beyond 64 bits SQLite reads a real
      {u"0x10,'x',1", std::nullopt},
      {u"NULL,'x',1", std::nullopt},
      {u"N'x','y',1", std::nullopt},
      {u"X'00','y',1", std::nullopt},
      {u"-,'x',1", std::nullopt},
      {u"+1,'x',1", std::nullopt},
      {std::u16string(lone) + u",'x',1", std::nullopt},
      {nul + u",'x',1", std::nullopt},
      {u"'unclosed,'x',1", std::nullopt},
      {u"'x','y'", std::nullopt},  // fewer values than columns
      {u"'x','y',1,2", std::nullopt},
      {u"'x', 'y',1", std::nullopt},
      {u"'x','y',1 ", std::nullopt},
      {u"'x','y',(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::u16string text = u"INSERT INTO Roles(ID,Name,IsSystemRole) VALUES(" + c.values + u")";
    std::u16string statement;
    Values values;
    const bool read = ReadInsertText(text, statement, values);
    EXPECT_EQ(read, c.read.has_value()) << toUtf8(text);
    if (!read || !c.read) continue;
    EXPECT_EQ(toUtf8(statement), "INSERT INTO Roles(ID,Name,IsSystemRole) VALUES(?,?,?)");
    EXPECT_EQ(values, *c.read) << toUtf8(text);
  }
  // Only the shape of the rows' INSERT text is read.
  for (const char16_t* other :
       {u"insert into Roles(ID) VALUES(1)", u"INSERT INTO Roles (ID) VALUES(1)", u"INSERT INTO \"Roles\"(ID) VALUES(1)",
        u"INSERT INTO Roles(ID) VALUES(1);DELETE FROM Roles", u"INSERT INTO Roles(ID) SELECT 1",
        u"INSERT INTO Roles() VALUES()", u"INSERT INTO Roles(ID,) VALUES(1,)", u"INSERT INTO Roles(ID) VALUES(1),(2)",
        u"INSERT OR REPLACE INTO Roles(ID) VALUES(1)", u"INSERT INTO dbo.Roles(ID) VALUES(1)"}) {
    std::u16string statement;
    Values values;
    EXPECT_FALSE(ReadInsertText(other, statement, values)) << toUtf8(other);
  }
  RolesTable table;
  const auto row = HelpDesk(table, u"O'Brien");
  std::u16string statement, bound;
  Values values, boundValues;
  ASSERT_TRUE(ReadInsertText(row->BuildInsertSQL(), statement, values));
  ASSERT_TRUE(BuildBoundInsert(*row, bound, boundValues));
  EXPECT_EQ(toUtf8(statement), toUtf8(bound));
  EXPECT_EQ(values.size(), boundValues.size());
  const ProviderScope server(DBProvider::SqlServer);
  EXPECT_FALSE(ReadInsertText(row->BuildInsertSQL(), statement, values)) << "N'' texts are another provider's";
}

}  // namespace
}  // namespace KestravaDL
