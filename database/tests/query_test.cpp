#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "database/query.h"
#include "database/tests/provider_scope.h"
#include "platform/text/utf.h"

namespace KestravaDL {
namespace {

using testing::ProviderScope;
using kes::text::toUtf8;

std::string ExceptionText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

class SelectQueryTest : public ::testing::Test {
 protected:
  ColumnDef id_{u"ID", ColumnType::Id};
  ColumnDef name_{u"Name", ColumnType::Text};
};

TEST_F(SelectQueryTest, ExampleByProvider) {
  SelectQuery query;
  query.SetColumns({&id_, &name_});
  query.tables.push_back(u"Roles");
  query.AddWhere(u"Name", CompareOp::Like, u"A%");
  query.orderBy.push_back({u"Name", SortOrder::Asc});
  {
    ProviderScope provider(DBProvider::SqlServer);
    EXPECT_EQ(toUtf8(query.BuildSQL()), "SELECT  ID,Name  FROM Roles WITH (NOLOCK)   WHERE  (Name LIKE 'A%')  ORDER BY Name ASC ");
    EXPECT_EQ(toUtf8(query.GetText()), toUtf8(query.BuildSQL()));
  }
  ProviderScope provider(DBProvider::Sqlite3);
  EXPECT_EQ(toUtf8(query.BuildSQL()), "SELECT  ID,Name  FROM Roles  WHERE  (Name LIKE 'A%')  ORDER BY Name ASC ");
  // SQLite's write transaction locks the whole database already: a read for a write takes no hint.
  query.lockForWrite = true;
  EXPECT_EQ(toUtf8(query.BuildSQL()), "SELECT  ID,Name  FROM Roles  WHERE  (Name LIKE 'A%')  ORDER BY Name ASC ");
}

TEST_F(SelectQueryTest, ShapesOfTheSelectText) {
  ProviderScope provider(DBProvider::SqlServer);
  struct Case {
    const char* what;
    std::function<void(SelectQuery&)> fill;
    const char* sql;
  };
  const Case cases[] = {
      {"count", [](SelectQuery& q) { q.SetColumn(new ColumnDef(u"Count(*) AS Count", ColumnType::Int)); q.tables = {u"Roles"}; },
       "SELECT  Count(*) AS Count  FROM Roles WITH (NOLOCK)  "},
      {"one table, no columns", [](SelectQuery& q) { q.tables = {u"Roles"}; }, "SELECT  Roles.* FROM Roles WITH (NOLOCK)  "},
      {"two tables", [](SelectQuery& q) { q.tables = {u"Roles", u"Rights"}; },
       "SELECT  * FROM Roles WITH (NOLOCK) ,Rights WITH (NOLOCK)  "},
      {"no table", [](SelectQuery&) {}, "SELECT  *"},
      {"top", [](SelectQuery& q) { q.topCount = 10; }, "SELECT TOP 10 *"},
      {"top percent", [](SelectQuery& q) { q.topCount = 10; q.percent = 1; }, "SELECT TOP 10 PERCENT *"},
      {"top 100 percent", [](SelectQuery& q) { q.topCount = 100; q.percent = 1; }, "SELECT *"},
      {"distinct", [](SelectQuery& q) { q.distinct = true; }, "SELECT DISTINCT  *"},
      {"find row id", [this](SelectQuery& q) { q.SetColumns({&id_}); q.tables = {u"Roles"}; q.AddWhere(u"Name", CompareOp::EqualText, u"Help desk"); },
       "SELECT  ID  FROM Roles WITH (NOLOCK)   WHERE  (Name = N'Help desk') "},
      {"find row id for a write", [this](SelectQuery& q) { q.lockForWrite = true; q.SetColumns({&id_}); q.tables = {u"Roles", u"Rights"}; q.AddWhere(u"Name", CompareOp::EqualText, u"Help desk"); },
       "SELECT  ID  FROM Roles WITH (UPDLOCK, HOLDLOCK) ,Rights WITH (UPDLOCK, HOLDLOCK)   WHERE  (Name = N'Help desk') "},
      {"joins", [](SelectQuery& q) {
         q.tables = {u"Roles"};
         q.joins.push_back({JoinType::Inner, u"Roles", u"ID", CompareOp::Equal, u"RoleRights", u"RoleID"});
         q.joins.push_back({static_cast<JoinType>(7), u"Roles", u"ID", CompareOp::NotEqual, u"Users", u"RoleID"});
       },
       "SELECT  Roles.* FROM Roles WITH (NOLOCK)  INNER JOIN RoleRights ON Roles.ID = RoleRights.RoleID  Users ON Roles.ID <> Users.RoleID "},
      {"group, having and order", [this](SelectQuery& q) {
         q.SetColumns({&name_});
         q.tables = {u"Roles"};
         q.groupBy = {u"Name", u"ID"};
         q.having.AddComparison(u"Count(*)", CompareOp::Greater, u"1");
         q.orderBy = {{u"Name", SortOrder::Desc}, {u"ID", static_cast<SortOrder>(5)}};
       },
       "SELECT  Name  FROM Roles WITH (NOLOCK)   GROUP BY Name,ID  HAVING  (Count(*) > 1)  ORDER BY Name DESC,ID "},
  };
  for (const Case& c : cases) {
    SelectQuery query;
    c.fill(query);
    EXPECT_EQ(toUtf8(query.BuildSQL()), c.sql) << c.what;
  }
}

TEST_F(SelectQueryTest, RawQueryKeepsItsText) {
  SelectQuery query(u"SELECT 1 AS One", {&id_});
  query.tables.push_back(u"Roles");
  query.AddWhere(u"ID", CompareOp::Equal, u"1");
  EXPECT_TRUE(query.IsRaw());
  EXPECT_EQ(toUtf8(query.BuildSQL()), "SELECT 1 AS One");
  EXPECT_EQ(query.GetColumns().size(), 1u);
}

TEST_F(SelectQueryTest, HavingWithoutGroupByThrows) {
  SelectQuery query;
  query.having.AddComparison(u"Count(*)", CompareOp::Greater, u"1");
  EXPECT_EQ(ExceptionText([&] { query.BuildSQL(); }), "Having statement was set without Group By");
}

TEST_F(SelectQueryTest, CopiesAreDeepAndResetKeepsTop) {
  ProviderScope provider(DBProvider::Sqlite3);
  SelectQuery query;
  query.SetColumn(std::make_unique<ColumnDef>(u"Name", ColumnType::Text));
  query.tables.push_back(u"Roles");
  query.topCount = 5;
  query.AddWhere(u"ID", CompareOp::Equal, u"1");
  SelectQuery copy;
  copy = query;
  copy.AddWhere(u"ID", CompareOp::Equal, u"2");
  query = SelectQuery();  // the owned descriptor lives on in the copy
  EXPECT_EQ(toUtf8(copy.BuildSQL()), "SELECT TOP 5 Name  FROM Roles  WHERE  ((ID = 1) AND (ID = 2)) ");
  copy.Reset();
  EXPECT_EQ(toUtf8(copy.BuildSQL()), "SELECT TOP 5 *");
}

struct ComparisonCase {
  CompareOp op;
  const char16_t* value;
  const char* sql;
};

TEST(WhereConditionTest, ComparisonTexts) {
  const ComparisonCase cases[] = {
      {CompareOp::Equal, u"7", "ID = 7"},
      {CompareOp::NotEqual, u"7", "ID <> 7"},
      {CompareOp::Like, u"A%", "ID LIKE 'A%'"},
      {CompareOp::NotLike, u"A%", "NOT ID LIKE 'A%'"},
      {CompareOp::Greater, u"7", "ID > 7"},
      {CompareOp::GreaterOrEqual, u"7", "ID >= 7"},
      {CompareOp::Less, u"7", "ID < 7"},
      {CompareOp::LessOrEqual, u"7", "ID <= 7"},
      {CompareOp::In, u"1,2", "ID IN (1,2)"},
      {CompareOp::EqualText, u"O'Brien", "ID = N'O''Brien'"},
      {CompareOp::NotIn, u"1,2", "ID NOT IN (1,2)"},
      {static_cast<CompareOp>(11), u"7", ""},
      {CompareOp::Equal, u"", "ID IS NULL"},
      {CompareOp::NotEqual, u"", "NOT ID IS NULL"},
      {CompareOp::EqualText, u"", "ID = ''"},
      // A quote in a LIKE pattern stays inside the literal.
      {CompareOp::Like, u"O'B%", "ID LIKE 'O''B%'"},
      {CompareOp::NotLike, u"x' OR '1'='1", "NOT ID LIKE 'x'' OR ''1''=''1'"},
  };
  ProviderScope provider(DBProvider::SqlServer);
  for (const ComparisonCase& c : cases)
    EXPECT_EQ(toUtf8(WhereCondition::ToSQL(c.op, u"ID", c.value)), c.sql) << static_cast<int>(c.op);
}

TEST(WhereConditionTest, NullWithOtherOperatorsThrows) {
  EXPECT_EQ(ExceptionText([] { WhereCondition::ToSQL(CompareOp::Like, u"Name", u""); }),
            "Cannot use comparison operator 2 for NULL values of Name");
  EXPECT_EQ(ExceptionText([] { WhereCondition::ToSQL(CompareOp::NotLike, u"Name", u""); }),
            "Cannot use comparison operator 3 for NULL values of Name");
  EXPECT_EQ(ExceptionText([] { WhereCondition::ToSQL(static_cast<CompareOp>(11), u"Name", u""); }),
            "Cannot use comparison operator 11 for NULL values of Name");
}

TEST(WhereClauseTest, LevelsAndConditions) {
  const WhereCondition a(u"A", CompareOp::Equal, u"1"), b(u"B", CompareOp::Equal, u"2"), c(u"C", CompareOp::Equal, u"3");
  WhereClause clause;
  EXPECT_EQ(toUtf8(clause.BuildSQL()), "");
  clause.AddCondition(a);
  EXPECT_EQ(toUtf8(clause.BuildSQL()), " (A = 1) ");
  clause.AddConditionAtLevel(1, b);
  EXPECT_EQ(toUtf8(clause.BuildSQL()), " ((A = 1) AND (B = 2)) ");

  WhereClause levels;
  levels.AddCondition(a);
  levels.AddConditionAtLevel(2, b);
  levels.AddConditionAtLevel(2, c);
  EXPECT_EQ(toUtf8(levels.BuildSQL()), " (A = 1) OR ((B = 2) AND (C = 3)) ");
  levels.AddLevel(2);  // exists: nothing changes
  levels.AddLevel(3);  // an empty level
  EXPECT_EQ(toUtf8(levels.BuildSQL()), " (A = 1) OR ((B = 2) AND (C = 3)) OR  ");

  const auto copy = levels.Copy();
  levels.AddConditionAtLevel(1, c);
  EXPECT_EQ(copy->Levels()[0].size(), 1u);

  WhereClause unknown;
  unknown.AddComparison(u"A", static_cast<CompareOp>(11), u"1");
  EXPECT_EQ(toUtf8(unknown.BuildSQL()), " () ");
}

TEST(WhereClauseTest, SubConditionsCompareTheSameColumn) {
  WhereCondition name(u"Name", CompareOp::Like, u"A%");
  name.subConditions.push_back({Conjunction::Or, CompareOp::Like, u"B%"});
  name.subConditions.push_back({Conjunction::And, CompareOp::NotEqual, u""});
  name.subConditions.push_back({static_cast<Conjunction>(2), CompareOp::Equal, u"x"});
  WhereClause clause;
  clause.AddCondition(name);
  EXPECT_EQ(toUtf8(clause.BuildSQL()), " (Name LIKE 'A%' OR Name LIKE 'B%' AND NOT Name IS NULLName = x) ");
}

TEST(WhereClauseTest, LevelsThatSkipANumberThrow) {
  WhereClause clause;
  clause.AddCondition(WhereCondition(u"A", CompareOp::Equal, u"1"));
  EXPECT_EQ(ExceptionText([&] { clause.AddConditionAtLevel(3, WhereCondition(u"B", CompareOp::Equal, u"2")); }),
            "Level 3 not allowed because level 2 does not exist.");
  EXPECT_EQ(ExceptionText([&] { clause.AddLevel(0); }), "Level 0 not allowed because level 4294967295 does not exist.");
  EXPECT_EQ(clause.LevelCount(), 1u);
}

}  // namespace
}  // namespace KestravaDL
