#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string_view>
#include <vector>

#include "database/boundinsert.h"
#include "database/query.h"
#include "database/tests/provider_scope.h"
#include "database/tests/sqlite_database.h"

namespace KestravaDL {
namespace {

using CoreObjects::ODataObject;
using testing::ProviderScope;
using testing::RolesTable;
using testing::SoftwareTable;
using kes::text::toUtf8;

class TableTest : public testing::SqliteDatabase {
 protected:
  void SetUp() override {
    SqliteDatabase::SetUp();
    roles_.SetAdapter(adapter_.get());
    ASSERT_TRUE(adapter_->ExecuteScalar(u"INSERT INTO Roles (ID, Name, Description, IsSystemRole) VALUES "
                                        u"(1, 'Help desk', 'first', 0), (2, 'O''Brien', 'second', 1), "
                                        u"(3, 'Help_desk', 'third', 0)")
                    .IsSuccess());
  }
  std::unique_ptr<testing::RolesRow> Named(const char16_t* name) {
    auto row = roles_.CreateRow();
    row->SetStringW("Name", name);
    return row;
  }
  std::u16string Description(int id) {
    std::vector<std::unique_ptr<testing::RolesRow>> rows;
    EXPECT_TRUE(roles_.SelectAllRows(rows).IsSuccess());
    for (const auto& r : rows)
      if (r->GetInt32("ID") == id) return r->GetStringW("Description");
    return u"(none)";
  }
  void Break() { ASSERT_TRUE(adapter_->ExecuteScalar(u"DROP TABLE Roles").IsSuccess()); }

  RolesTable roles_;
};

TEST_F(TableTest, FindRowIdMatchesEverySetValueExactly) {
  std::int32_t id = 0;
  ASSERT_TRUE(roles_.FindRowID(*Named(u"O'Brien"), id).IsSuccess());
  EXPECT_EQ(id, 2);
  ASSERT_TRUE(roles_.FindRowID(*Named(u"Help_desk"), id).IsSuccess());
  EXPECT_EQ(id, 3);
  auto both = Named(u"Help desk");
  both->SetBool("IsSystemRole", true);
  ASSERT_TRUE(roles_.FindRowID(*both, id).IsSuccess());
  EXPECT_EQ(id, -1);
  ASSERT_TRUE(roles_.FindRowID(*Named(u"Nobody"), id).IsSuccess());
  EXPECT_EQ(id, -1);

  SoftwareTable software;  // no "ID" column: the id is left as it was
  id = 77;
  EXPECT_EQ(software.FindRowID(*software.CreateRow(), id).GetCode(), 13);
  EXPECT_EQ(id, 77);

  ASSERT_TRUE(adapter_->ExecuteScalar(u"INSERT INTO Roles (ID, Name) VALUES (4, '')").IsSuccess());
  ASSERT_TRUE(roles_.FindRowID(*Named(u""), id).IsSuccess());
  EXPECT_EQ(id, 4) << "an empty text is compared as ''";
  auto whole = Named(u"O'Brien");
  whole->SetInt32("ID", 2);
  ASSERT_TRUE(roles_.FindRowID(*whole, id).IsSuccess());
  EXPECT_EQ(id, 2);

  // The prepared look-up fails with the code and text of the query text.
  Break();
  const retcode failed = roles_.FindRowID(*Named(u"O'Brien"), id);
  EXPECT_EQ(failed.GetKind(), RCK_DATABASE);
  EXPECT_EQ(failed.GetCode(), 17);
  EXPECT_EQ(id, -1);
  SelectQuery text = roles_.BuildMatchQuery(*roles_.Schema().Columns().front(), *Named(u"O'Brien"));
  ODataObject ignored;
  EXPECT_EQ(toUtf8(failed.GetText()), toUtf8(adapter_->ExecuteNonScalar(text, ignored, false).GetText()));
}

TEST_F(TableTest, RowExistsTellsAFailureFromNoRow) {
  bool exists = false;
  ASSERT_TRUE(roles_.RowExists(*Named(u"Help desk"), exists).IsSuccess());
  EXPECT_TRUE(exists);
  ASSERT_TRUE(roles_.RowExists(*Named(u"Help%"), exists).IsSuccess());
  EXPECT_FALSE(exists);
  ASSERT_TRUE(roles_.RowExists(*roles_.CreateRow(), exists).IsSuccess());  // no value: any row
  EXPECT_TRUE(exists);
  ASSERT_TRUE(roles_.DeleteAllRows().IsSuccess());
  ASSERT_TRUE(roles_.RowExists(*roles_.CreateRow(), exists).IsSuccess());
  EXPECT_FALSE(exists);

  Break();
  exists = true;
  EXPECT_EQ(roles_.RowExists(*Named(u"Help desk"), exists).GetCode(), 17);
  EXPECT_FALSE(exists);
}

TEST_F(TableTest, CountsUpdatesAndDeletes) {
  EXPECT_EQ(roles_.GetRowCount(), 3);

  auto values = roles_.CreateRow();
  values->SetStringW("Description", u"it's changed");
  ODataObject condition;
  condition.SetStringW("Name", u"O'Brien");
  ASSERT_TRUE(roles_.UpdateRowsWhere(condition, *values).IsSuccess());
  EXPECT_EQ(Description(2), u"it's changed");
  EXPECT_EQ(Description(1), u"first");

  auto missing = roles_.CreateRow();  // an UPDATE that matches no row succeeds and changes nothing
  missing->SetInt32("ID", 99);
  missing->SetStringW("Name", u"x");
  ASSERT_TRUE(roles_.UpdateRow(*missing).IsSuccess());
  EXPECT_EQ(roles_.GetRowCount(), 3);

  WhereClause empty;
  EXPECT_EQ(roles_.DeleteWhere(empty).GetCode(), 17);
  EXPECT_EQ(roles_.GetRowCount(), 3);
  WhereClause first;
  first.AddComparison(u"ID", CompareOp::Equal, u"1");
  ASSERT_TRUE(roles_.DeleteWhere(first).IsSuccess());
  EXPECT_EQ(roles_.GetRowCount(), 2);
  ASSERT_TRUE(roles_.DeleteAllRows().IsSuccess());
  EXPECT_EQ(roles_.GetRowCount(), 0);

  Break();
  EXPECT_EQ(roles_.GetRowCount(), -1);
}

TEST_F(TableTest, SelectRowsFillsRowsOrReportsTheFailure) {
  std::vector<std::unique_ptr<testing::RolesRow>> rows;
  ASSERT_TRUE(roles_.SelectAllRows(rows).IsSuccess());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]->GetStringW("Name"), u"O'Brien");
  EXPECT_TRUE(rows[1]->GetBool("IsSystemRole"));
  EXPECT_EQ(rows[1]->GetTableName(), u"Roles");

  const ColumnDef* name = nullptr;
  ASSERT_TRUE(roles_.FindColumn(u"Name", name));
  ASSERT_TRUE(roles_.SelectRows({name}, rows).IsSuccess());
  EXPECT_EQ(rows[0]->CountProperty("ID"), 0);

  Break();
  EXPECT_EQ(roles_.SelectAllRows(rows).GetCode(), 17);
  EXPECT_TRUE(rows.empty());
}

TEST(TableColumnTest, FindColumnIsExact) {
  RolesTable roles;
  const ColumnDef* column = nullptr;
  EXPECT_TRUE(roles.FindColumn(u"Description", column));
  EXPECT_EQ(column->GetName(), u"Description");
  EXPECT_FALSE(roles.FindColumn(u"name", column));
  EXPECT_EQ(column->GetName(), u"IsSystemRole");  // the last one compared

  class Bare : public DBTable<DBTableRow> {
   public:
    Bare() : DBTable(nullptr) { schema_.SetTableName(u"Bare"); }
    std::unique_ptr<DBTableRow> CreateRow() override { return nullptr; }
    kes::sync::Mutex* GetTableMutex() override { return nullptr; }
  } bare;
  EXPECT_FALSE(bare.FindColumn(u"ID", column));
  EXPECT_EQ(column->GetName(), u"IsSystemRole");
  bool exists = true;
  EXPECT_EQ(bare.RowExists(DBTableRow(u"Bare", &bare.Schema()), exists).GetCode(), 3);  // no adapter
}

TEST(TableTextTest, SqlServerTexts) {
  ProviderScope provider(DBProvider::SqlServer);
  RolesTable roles;
  const ColumnDef* id = nullptr;
  ASSERT_TRUE(roles.FindColumn(u"ID", id));
  auto row = roles.CreateRow();
  row->SetStringW("Name", u"Help desk");
  EXPECT_EQ(toUtf8(roles.BuildMatchQuery(*id, *row).BuildSQL()),
            "SELECT  ID  FROM Roles WITH (NOLOCK)   WHERE  (Name = N'Help desk') ");
  EXPECT_EQ(toUtf8(roles.BuildMatchQuery(*id, *row, true).BuildSQL()),
            "SELECT  ID  FROM Roles WITH (UPDLOCK, HOLDLOCK)   WHERE  (Name = N'Help desk') ");
  row->SetInt32("ID", 7);
  row->SetBool("IsSystemRole", true);
  EXPECT_EQ(toUtf8(roles.BuildMatchQuery(*roles.Schema().Columns().front(), *row).BuildSQL()),
            "SELECT  ID  FROM Roles WITH (NOLOCK)   WHERE  ((ID = 7) AND (Name = N'Help desk') AND (IsSystemRole = 1)) ");
  EXPECT_EQ(toUtf8(roles.BuildCountQuery().BuildSQL()), "SELECT  Count(*) AS Count  FROM Roles WITH (NOLOCK)  ");
  WhereClause where;
  where.AddComparison(u"ID", CompareOp::Equal, u"7");
  EXPECT_EQ(toUtf8(roles.BuildDeleteWhereSQL(where)), "DELETE FROM Roles WHERE  (ID = 7) ");
  EXPECT_EQ(toUtf8(roles.BuildDeleteWhereSQL(WhereClause())), "DELETE FROM Roles WHERE ");
  EXPECT_EQ(toUtf8(roles.BuildDeleteAllSQL()), "DELETE FROM Roles");

  SoftwareTable software;
  auto product = software.CreateRow();
  product->SetTime("Seen", 1234567890123ull);
  product->SetStringW("Installed", u"2024-01-02");
  product->SetBinary("ExtraData", CoreObjects::OMemObject());
  product->SetFloat("Rating", 2.5f);
  product->SetUInt64("Size", 18446744073709551615ull);
  ODataObject nested;
  nested.SetInt32("a", 1);
  product->SetObject("MetaData", nested);
  const std::string hex = toUtf8(nested.Serialize().ToHexStringW());
  EXPECT_EQ(toUtf8(software.BuildMatchQuery(*software.Schema().Columns().front(), *product).BuildSQL()),
            "SELECT  Name  FROM SoftwareProducts WITH (NOLOCK)   WHERE  ((Size = 18446744073709551615) AND "
            "(Seen LIKE '1234567890123') AND (Rating = 2.5) AND (MetaData = N'" + hex + "')) ");
}

// The prepared path stores what the literal text stores: type and bytes of every column, on columns of
// every affinity; values without an exact bound form take the literal path.
// A look-up's prepared form answers as its text does, rows and failures alike; what has no bound form
// (NULL, IN) keeps the text. A text holding NUL is looked up as a row's text is read, up to the NUL, where
// its literal would end the statement.
TEST_F(TableTest, BoundLookUpsAnswerAsTheirTexts) {
  ASSERT_TRUE(adapter_->ExecuteScalar(u"INSERT INTO Roles (ID, Name, IsSystemRole) VALUES (4, '', 1), (5, NULL, 0)")
                  .IsSuccess());
  const ColumnDef* id = nullptr;
  ASSERT_TRUE(roles_.FindColumn(u"ID", id));
  using Level = std::vector<WhereCondition>;
  const struct {
    const char* what;
    std::vector<Level> levels;
    bool bound;
  } cases[] = {
      {"a number", {{{u"IsSystemRole", CompareOp::Equal, u"0"}}}, true},
      {"a quoted text and a number", {{{u"Name", CompareOp::EqualText, u"O'Brien"}, {u"ID", CompareOp::Equal, u"2"}}}, true},
      {"an empty text", {{{u"Name", CompareOp::EqualText, u""}}}, true},
      {"levels or-ed", {{{u"ID", CompareOp::Equal, u"1"}}, {{u"Name", CompareOp::EqualText, u"Help_desk"}}}, true},
      {"a negative number", {{{u"ID", CompareOp::Equal, u"-1"}}}, true},
      {"NULL", {{{u"Name", CompareOp::Equal, u""}}}, false},
      {"a pattern", {{{u"Name", CompareOp::Like, u"Help%"}}}, true},
      {"a pattern of one character and a quote", {{{u"Name", CompareOp::Like, u"O'Brie_"}}}, true},
      {"a pattern and a number", {{{u"Name", CompareOp::Like, u"Help_desk"}, {u"ID", CompareOp::Equal, u"3"}}}, true},
      {"a list", {{{u"ID", CompareOp::In, u"1,3"}}}, false},
      {"a fraction", {{{u"ID", CompareOp::Equal, u"1.5"}}}, true},
  };
  auto ids = [&](SelectQuery& query, retcode& rc) {
    ODataObject result;
    rc = adapter_->ExecuteNonScalar(query, result, false);
    std::vector<std::int32_t> out;
    const CoreObjects::ODataObjectList rows = result.GetList("Rows");
    for (int i = 0; i < rows.GetCount(); ++i) out.push_back(rows.GetAt(i).GetInt32("ID"));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SelectQuery query;
    query.tables = {u"Roles"};
    query.SetColumns({id});
    for (std::uint32_t n = 1; n <= c.levels.size(); ++n)
      for (const WhereCondition& condition : c.levels[n - 1]) query.where.AddConditionAtLevel(n, condition);
    std::u16string statement;
    std::vector<BoundValue> values;
    EXPECT_EQ(BuildBoundSelect(query, statement, values), c.bound);
    SelectQuery text(query.BuildSQL(), query.GetColumns());
    retcode boundRc, textRc;
    EXPECT_EQ(ids(query, boundRc), ids(text, textRc));
    EXPECT_EQ(boundRc.GetCode(), textRc.GetCode());
  }

  {
    SelectQuery withNul, cut;
    for (SelectQuery* query : {&withNul, &cut}) {
      query->tables = {u"Roles"};
      query->SetColumns({id});
    }
    withNul.AddWhere(u"Name", CompareOp::EqualText, std::u16string(u"Help desk\0b", 11));
    cut.AddWhere(u"Name", CompareOp::EqualText, u"Help desk");
    retcode withNulRc, cutRc;
    EXPECT_EQ(ids(withNul, withNulRc), ids(cut, cutRc));
    EXPECT_EQ(ids(cut, cutRc).size(), 1u);
    EXPECT_TRUE(withNulRc.IsSuccess());
  }

  Break();
  SelectQuery query;
  query.tables = {u"Roles"};
  query.SetColumns({id});
  query.AddWhere(u"ID", CompareOp::Equal, u"1");
  SelectQuery text(query.BuildSQL(), query.GetColumns());
  retcode boundRc, textRc;
  ids(query, boundRc);
  ids(text, textRc);
  EXPECT_EQ(boundRc.GetCode(), 17);
  EXPECT_EQ(toUtf8(boundRc.GetText()), toUtf8(textRc.GetText()));
}

// Deletes and updates whose values bind run through statements kept on the connection: each leaves the rows
// and answers the code its text would, also once the table is made anew or dropped under a kept statement.
TEST_F(TableTest, BoundDeletesAndUpdatesDoWhatTheirTextsDo) {
  const std::u16string withNul(u"a\0b", 3);
  const auto where = [](std::u16string column, CompareOp op, std::u16string value) {
    WhereClause clause;
    clause.AddComparison(std::move(column), op, std::move(value));
    return clause;
  };
  const auto bag = [](auto&& fill) {
    ODataObject values;
    fill(values);
    return values;
  };
  const struct {
    const char* what;
    std::optional<WhereClause> deleted;  // else the update below
    ODataObject set, condition;
  } cases[] = {
      {"a delete by number", where(u"ID", CompareOp::Equal, u"1"), {}, {}},
      {"a delete by a quoted text", where(u"Name", CompareOp::EqualText, u"O'Brien"), {}, {}},
      {"a delete by a pattern", where(u"Name", CompareOp::Like, u"Help_desk"), {}, {}},
      {"a delete of NULL", where(u"Description", CompareOp::Equal, u""), {}, {}},
      {"a delete matching nothing", where(u"ID", CompareOp::Equal, u"99"), {}, {}},
      {"an update by a quoted text", std::nullopt, bag([](ODataObject& v) { v.SetStringW("Description", u"it's"); }),
       bag([](ODataObject& v) { v.SetStringW("Name", u"O'Brien"); })},
      {"an update of two columns by number", std::nullopt,
       bag([](ODataObject& v) { v.SetBool("IsSystemRole", true); v.SetStringW("Name", u""); }),
       bag([](ODataObject& v) { v.SetInt32("ID", 3); })},
      {"an update by two values", std::nullopt, bag([](ODataObject& v) { v.SetStringW("Description", u"both"); }),
       bag([](ODataObject& v) { v.SetBool("IsSystemRole", false); v.SetStringW("Name", u"Help desk"); })},
      {"an update to a text holding NUL", std::nullopt,
       bag([&](ODataObject& v) { v.SetStringW("Description", withNul); }),
       bag([](ODataObject& v) { v.SetInt32("ID", 2); })},
      {"an update without a condition", std::nullopt, bag([](ODataObject& v) { v.SetInt32("ID", 7); }), {}},
  };
  const auto reset = [&] {
    ASSERT_TRUE(adapter_->ExecuteScalar(u"DELETE FROM Roles").IsSuccess());
    ASSERT_TRUE(adapter_->ExecuteScalar(u"INSERT INTO Roles (ID, Name, Description, IsSystemRole) VALUES "
                                        u"(1, 'Help desk', 'first', 0), (2, 'O''Brien', NULL, 1), "
                                        u"(3, 'Help_desk', 'third', 0)")
                    .IsSuccess());
  };
  const auto stored = [&] {
    const ColumnDef text(u"Value", ColumnType::Text);
    ODataObject result;
    EXPECT_TRUE(adapter_
                    ->ExecuteQuery(u"SELECT group_concat(ID||quote(Name)||quote(Description)||quote(IsSystemRole), "
                                   u"' | ') AS Value FROM (SELECT * FROM Roles ORDER BY ID)",
                                   {&text}, result)
                    .IsSuccess());
    return toUtf8(result.GetList("Rows").GetHead().GetStringW("Value"));
  };
  const auto bound = [&](const auto& c) {
    if (c.deleted) return roles_.DeleteWhere(*c.deleted);
    auto row = roles_.CreateRow();
    row->CopyFrom(c.set.Clone());
    return roles_.UpdateRowsWhere(c.condition, *row);
  };
  const auto text = [&](const auto& c) {
    if (c.deleted) return adapter_->ExecuteScalar(roles_.BuildDeleteWhereSQL(*c.deleted));
    auto row = roles_.CreateRow();
    row->CopyFrom(c.set.Clone());
    return adapter_->ExecuteScalar(row->BuildUpdateWhereSQL(c.condition));
  };
  // One transaction: a commit of each step would sync the file a hundred times over.
  ASSERT_TRUE(adapter_->BeginTransaction().IsSuccess());
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      reset();
      const retcode boundRc = bound(c);
      const std::string boundRows = stored();
      reset();
      const retcode textRc = text(c);
      EXPECT_EQ(boundRc.GetCode(), textRc.GetCode());
      EXPECT_EQ(toUtf8(boundRc.GetText()), toUtf8(textRc.GetText()));
      EXPECT_EQ(boundRows, stored());
    }
    // The second round meets the statements kept by the first on a table made anew with its columns moved.
    ASSERT_TRUE(adapter_->ExecuteScalar(u"DROP TABLE Roles").IsSuccess());
    ASSERT_TRUE(adapter_->ExecuteScalar(u"CREATE TABLE Roles (Description TEXT, IsSystemRole INTEGER, Name TEXT, "
                                        u"ID INTEGER PRIMARY KEY)")
                    .IsSuccess());
  }

  Break();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const retcode boundRc = bound(c);
    const retcode textRc = text(c);
    EXPECT_EQ(boundRc.GetCode(), 17);
    EXPECT_EQ(toUtf8(boundRc.GetText()), toUtf8(textRc.GetText()));
  }
  EXPECT_TRUE(adapter_->RollbackTransaction().IsSuccess());
}

// Sightings: an id, then a text, a time (matched with LIKE) and a number, as the inventory's catalogues are.
class SightingsTable : public DBTable<testing::RolesRow> {
 public:
  SightingsTable() : DBTable(nullptr) {
    schema_.SetTableName(kName);
    schema_.AddColumn(u"ID", ColumnType::Id, 0);
    using Column = std::pair<const char16_t*, ColumnType>;
    for (const auto& [name, type] : {Column{u"Name", ColumnType::Text}, Column{u"Seen", ColumnType::Time},
                                      Column{u"Count", ColumnType::Int}})
      schema_.AddColumn(name, type);
  }
  std::unique_ptr<testing::RolesRow> CreateRow() override { return std::make_unique<testing::RolesRow>(kName, &schema_); }
  kes::sync::Mutex* GetTableMutex() override { return nullptr; }

 private:
  static constexpr char16_t kName[] = u"Sightings";
};

// FindRowID and RowExists look a row up through the one bound builder, LIKE included: each answers as the
// row's match text does.
TEST_F(TableTest, RowLookUpsAnswerAsTheirMatchTexts) {
  for (const char16_t* statement :
       {u"CREATE TABLE Sightings (ID INTEGER PRIMARY KEY, Name TEXT, Seen BIGINT, Count INTEGER)",
        u"INSERT INTO Sightings (ID, Name, Seen, Count) VALUES (1, 'a''b', 1234, 1), (2, 'a_b', 1234, 2), "
        u"(3, 'c', 99, 1), (4, '', 5, NULL)"})
    ASSERT_TRUE(adapter_->ExecuteScalar(statement).IsSuccess());
  SightingsTable sightings;
  sightings.SetAdapter(adapter_.get());
  const ColumnDef* id = nullptr;
  ASSERT_TRUE(sightings.FindColumn(u"ID", id));
  const struct {
    const char* what;
    void (*fill)(testing::RolesRow&);
    std::int32_t id;
  } cases[] = {
      {"a quoted text", [](auto& r) { r.SetStringW("Name", u"a'b"); }, 1},
      {"a text and a time", [](auto& r) { r.SetStringW("Name", u"a_b"); r.SetTime("Seen", 1234); }, 2},
      {"a time alone", [](auto& r) { r.SetTime("Seen", 99); }, 3},
      {"a time that is no row's", [](auto& r) { r.SetTime("Seen", 7); }, -1},
      {"a time and a number", [](auto& r) { r.SetTime("Seen", 1234); r.SetInt32("Count", 2); }, 2},
      {"an empty text", [](auto& r) { r.SetStringW("Name", u""); }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto row = sightings.CreateRow();
    c.fill(*row);
    SelectQuery match = sightings.BuildMatchQuery(*id, *row);
    std::u16string statement;
    std::vector<BoundValue> values;
    EXPECT_TRUE(BuildBoundSelect(match, statement, values));
    SelectQuery text(match.BuildSQL(), match.GetColumns());
    ODataObject result;
    ASSERT_TRUE(adapter_->ExecuteNonScalar(text, result, false).IsSuccess());
    const CoreObjects::ODataObjectList rows = result.GetList("Rows");
    std::int32_t found = 0;
    bool exists = false;
    ASSERT_TRUE(sightings.FindRowID(*row, found).IsSuccess());
    ASSERT_TRUE(sightings.RowExists(*row, exists).IsSuccess());
    EXPECT_EQ(found, c.id);
    EXPECT_EQ(found, rows.GetCount() > 0 ? rows.GetHead().GetInt32("ID") : -1);
    EXPECT_EQ(exists, rows.GetCount() > 0);
  }
}

TEST_F(TableTest, BoundInsertsStoreWhatLiteralsStore) {
  ASSERT_TRUE(adapter_->ExecuteScalar(u"CREATE TABLE SoftwareProducts (Name TEXT, Version NVARCHAR(50), Installed "
                                      u"DATETIME, ExtraData BLOB, Size NUMERIC, Seen BIGINT, Rating REAL, Count, "
                                      u"MetaData TEXT, RoleID INTEGER, UNIQUE(Name, Version))")
                  .IsSuccess());
  SoftwareTable software;
  software.SetAdapter(adapter_.get());
  ODataObject nested;
  nested.SetInt32("a", 1);
  const char16_t lone[] = {u'x', static_cast<char16_t>(0xD800), u'y', 0};
  const std::u16string withNul(u"a\0b", 3);
  std::vector<std::unique_ptr<testing::SoftwareRow>> rows;
  auto add = [&](std::u16string name, auto&& fill) {
    auto row = software.CreateRow();
    row->SetStringW("Name", name);
    row->SetStringW("Version", u"1");
    fill(*row);
    rows.push_back(std::move(row));
  };
  add(u"O'Brien \\ Gr\u00fc\u00dfe \U0001F600", [](auto& r) { r.SetInt32("Count", -2147483647 - 1); });
  add(u"", [](auto& r) { r.SetStringW("Version", u"2.0"); r.SetUInt64("Size", 42); });
  add(lone, [](auto& r) { r.SetInt32("Count", 3); });
  add(u"huge", [](auto& r) { r.SetUInt64("Size", 18446744073709551615ull); });
  add(u"float", [](auto& r) { r.SetFloat("Rating", 1.5f); r.SetStringW("Count", u"7"); });
  add(u"whole float", [](auto& r) { r.SetFloat("Rating", 3.0f); r.SetTime("Seen", 1234567890123ull); });
  add(u"big float", [](auto& r) { r.SetFloat("Rating", 1e6f); r.SetInt32("RoleID", 9); });
  add(u"nested", [&](auto& r) { r.SetObject("MetaData", nested); r.SetStringW("Installed", u"2024-01-02"); });
  add(u"numbers as text", [](auto& r) { r.SetStringW("Version", u"0012"); r.SetInt32("Count", 12); });
  add(withNul, [](auto& r) { r.SetInt32("Count", 1); });

  auto stored = [&] {
    const ColumnDef text(u"Value", ColumnType::Text);
    ODataObject result;
    EXPECT_TRUE(adapter_
                    ->ExecuteQuery(u"SELECT group_concat(typeof(Name)||quote(Name)||typeof(Version)||quote(Version)||"
                                   u"typeof(Installed)||quote(Installed)||typeof(Size)||quote(Size)||typeof(Seen)||"
                                   u"quote(Seen)||typeof(Rating)||quote(Rating)||typeof(Count)||quote(Count)||"
                                   u"typeof(MetaData)||quote(MetaData)||typeof(RoleID)||quote(RoleID), ' | ') "
                                   u"AS Value FROM (SELECT * FROM SoftwareProducts ORDER BY rowid)",
                                   {&text}, result)
                    .IsSuccess());
    return toUtf8(result.GetList("Rows").GetHead().GetStringW("Value"));
  };
  std::vector<std::int64_t> boundCodes, literalCodes;
  for (const auto& row : rows) boundCodes.push_back(software.InsertRow(*row).GetCode());
  const std::string bound = stored();
  const retcode duplicate = software.InsertRow(*rows.front());
  ASSERT_TRUE(adapter_->ExecuteScalar(u"DELETE FROM SoftwareProducts").IsSuccess());
  for (const auto& row : rows) literalCodes.push_back(adapter_->ExecuteScalar(row->BuildInsertSQL()).GetCode());
  // Every row goes in; the text holding half a surrogate pair, which its literal cannot carry, with U+FFFD.
  EXPECT_EQ(boundCodes, std::vector<std::int64_t>(rows.size(), 0));
  EXPECT_EQ(literalCodes, [&] {
    std::vector<std::int64_t> codes(rows.size(), 0);
    codes[2] = 17;
    return codes;
  }());
  const std::string replaced = "text'x\xEF\xBF\xBDy'text'1'nullNULLnullNULLnullNULLnullNULLinteger3nullNULLnullNULL | ";
  const std::size_t at = bound.find(replaced);
  ASSERT_NE(at, std::string::npos) << bound;
  EXPECT_EQ(std::string(bound).erase(at, replaced.size()), stored());
  EXPECT_NE(bound.find("real1.5"), std::string::npos) << bound;
  const retcode literalDuplicate = adapter_->ExecuteScalar(rows.front()->BuildInsertSQL());
  EXPECT_EQ(duplicate.GetKind(), literalDuplicate.GetKind());
  EXPECT_EQ(duplicate.GetCode(), 17);
  EXPECT_EQ(toUtf8(duplicate.GetText()), toUtf8(literalDuplicate.GetText()));

  // A table made anew with other columns: the kept statement follows the schema, or fails as the text would.
  ASSERT_TRUE(adapter_->ExecuteScalar(u"DROP TABLE SoftwareProducts").IsSuccess());
  ASSERT_TRUE(adapter_->ExecuteScalar(u"CREATE TABLE SoftwareProducts (Name TEXT, Version TEXT)").IsSuccess());
  auto plain = software.CreateRow();
  plain->SetStringW("Name", u"n");
  plain->SetStringW("Version", u"v");
  EXPECT_TRUE(software.InsertRow(*plain).IsSuccess());
  const retcode gone = software.InsertRow(*rows.front());
  EXPECT_EQ(gone.GetCode(), 17);
  EXPECT_EQ(toUtf8(gone.GetText()), toUtf8(adapter_->ExecuteScalar(rows.front()->BuildInsertSQL()).GetText()));
}

// What a row's INSERT text stores, read back and bound, is what SQLite stores running the text itself.
TEST_F(TableTest, InsertTextsStoreWhatSqliteStoresForTheText) {
  constexpr char16_t create[] = u"CREATE TABLE Mixed (A TEXT, B INTEGER, C, D NUMERIC, UNIQUE(A, B))";
  ASSERT_TRUE(adapter_->ExecuteScalar(create).IsSuccess());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  const auto run = [raw](std::u16string_view text) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare16_v2(raw, text.data(), static_cast<int>(text.size() * 2), &statement, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE || rc == SQLITE_OK;
  };
  ASSERT_TRUE(run(create));
  const char16_t lone[] = {u'\'', u'x', static_cast<char16_t>(0xDC00), u'\'', 0};
  const std::vector<std::u16string> texts = {
      u"INSERT INTO Mixed(A,B,C,D) VALUES('O''Brien \u00fc \U0001F600',-9223372036854775808,007,'12')",
      u"INSERT INTO Mixed(A,B,C,D) VALUES('a,b)c','42',-0,'1.50')",
      u"INSERT INTO Mixed(A,B,C,D) VALUES('','x',9223372036854775807,'')",
      u"INSERT INTO Mixed(A,B) VALUES('O''Brien \u00fc \U0001F600',-9223372036854775808)",  // a duplicate
      u"INSERT INTO Mixed(A,B,C,D) VALUES('real',1.5,9223372036854775808,0x10)",
      u"INSERT INTO Mixed(A,B) VALUES(" + std::u16string(lone) + u",1)",
      u"INSERT INTO Mixed(A,B) VALUES('short')",
      u"INSERT INTO Mixed(A,Nope) VALUES('x',1)",
  };
  for (const std::u16string& text : texts) {
    EXPECT_EQ(adapter_->ExecuteScalar(text).IsSuccess(), run(text)) << toUtf8(text);
  }
  const std::u16string look =
      u"SELECT group_concat(typeof(A)||quote(A)||typeof(B)||quote(B)||typeof(C)||quote(C)||typeof(D)||quote(D), ' | ')"
      u" AS Value FROM (SELECT * FROM Mixed ORDER BY rowid)";
  const ColumnDef value(u"Value", ColumnType::Text);
  ODataObject result;
  ASSERT_TRUE(adapter_->ExecuteQuery(look, {&value}, result).IsSuccess());
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare16_v2(raw, look.c_str(), -1, &read, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  const std::string expected(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)));
  sqlite3_finalize(read);
  sqlite3_close(raw);
  EXPECT_EQ(toUtf8(result.GetList("Rows").GetHead().GetStringW("Value")), expected);
}

}  // namespace
}  // namespace KestravaDL
