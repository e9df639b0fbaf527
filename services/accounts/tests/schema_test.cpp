// The creation scripts against the table classes, and the group-tree views on an SQLite database built
// from the script.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>
#include <map>
#include <string>
#include <vector>

#include "database/tests/fixture.h"
#include "services/accounts/accounttables.h"

namespace Services::KCoS::KesActManagement {
namespace {

using KestravaDL::ColumnDef;
using KestravaDL::ColumnType;
using KestravaDL::QtSqlConnection;
using KestravaDL::testing::TempScripts;

constexpr char kSqliteScript[] = "/DBScripts/SQLITE/AccountMgmt_Sqlite.sql";
constexpr char kSqlServerScript[] = "/DBScripts/SQLServer/AccountsMgmt_SqlServer.sql";

struct ScriptOutline {
  std::map<std::string, std::vector<std::string>> tableColumns;
  std::vector<std::string> views;
  std::vector<std::string> counters;
  std::string rootRow;
};

ScriptOutline Outline(const char* script) {
  QFile file(QStringLiteral(KES_DBSCRIPTS_FOLDER) + script);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << script;
  ScriptOutline outline;
  std::string table;
  const QRegularExpression create(QStringLiteral("^CREATE TABLE (\\w+) \\($"));
  const QRegularExpression column(QStringLiteral("^  (\\w+) "));
  const QRegularExpression view(QStringLiteral("^CREATE VIEW (\\w+) AS$"));
  const QRegularExpression counter(QStringLiteral("^INSERT INTO Max_IDs .* VALUES \\(N?'(\\w+)', (\\d+)\\);$"));
  QTextStream in(&file);
  while (!in.atEnd()) {
    const QString line = in.readLine();
    if (auto m = create.match(line); m.hasMatch()) table = m.captured(1).toStdString();
    else if (line == QStringLiteral(");")) table.clear();
    else if (auto m = column.match(line); m.hasMatch() && !table.empty() && m.captured(1) != QStringLiteral("PRIMARY"))
      outline.tableColumns[table].push_back(m.captured(1).toStdString());
    else if (auto m = view.match(line); m.hasMatch()) outline.views.push_back(m.captured(1).toStdString());
    else if (auto m = counter.match(line); m.hasMatch())
      outline.counters.push_back(m.captured(1).toStdString() + "=" + m.captured(2).toStdString());
    else if (line.contains(QStringLiteral("VALUES (1,"))) outline.rootRow = QString(line).replace(QStringLiteral("N'"), QStringLiteral("'")).toStdString();
  }
  return outline;
}

template <typename Table>
std::vector<std::string> ClassColumns() {
  Table table(nullptr);
  std::vector<std::string> names;
  for (const auto& column : table.Schema().Columns()) names.push_back(column->PropertyName());
  return names;
}

TEST(AccountSchema, ScriptsDeclareTheTableClassesColumnsInOrder) {
  const std::map<std::string, std::vector<std::string>> classes = {
      {"KesAccounts", ClassColumns<KesAccountsTable>()},
      {"ServiceGroups", ClassColumns<ServiceGroupsTable>()},
      {"ServiceGroupAccounts", ClassColumns<ServiceGroupAccountsTable>()},
      {"Roles", ClassColumns<RolesTable>()},
      {"Rights", ClassColumns<RightsTable>()},
      {"RoleRights", ClassColumns<RoleRightsTable>()},
      {"ServiceGroupRoles", ClassColumns<ServiceGroupRolesTable>()},
      {"KesAccountRoles", ClassColumns<KesAccountRolesTable>()},
  };
  const ScriptOutline sqlite = Outline(kSqliteScript);
  const ScriptOutline sqlServer = Outline(kSqlServerScript);
  EXPECT_EQ(sqlite.tableColumns, classes);
  EXPECT_EQ(sqlServer.tableColumns, classes);
  const std::vector<std::string> views = {"GroupTreeView", "GroupTreeUsersView", "GroupTreeRolesView"};
  EXPECT_EQ(sqlite.views, views);
  EXPECT_EQ(sqlServer.views, views);
  EXPECT_EQ(sqlite.counters, sqlServer.counters);
  EXPECT_EQ(sqlite.counters.size(), 7u);
  EXPECT_EQ(sqlite.rootRow, sqlServer.rootRow);
  EXPECT_NE(sqlite.rootRow.find("'/ROOT', 'Root Service Group with all admin rights'"), std::string::npos);
}

// An SQLite database with the root schema and the account schema.
class AccountViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TempScripts::UseInstalled();
    ASSERT_TRUE(connection_.OpenSqlite(scripts_.WidePath("accounts.db3"), true).IsSuccess());
    const retcode rc = connection_.ExecuteScript(u"/DBScripts/SQLITE/AccountMgmt_Sqlite.sql");
    ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
  }

  void Run(const char16_t* statement) {
    const retcode rc = connection_.ExecuteScalar(statement);
    ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
  }

  // Every pair of the view, as "first:second", ordered.
  std::vector<std::string> Pairs(const std::u16string& view, const char16_t* first) {
    const ColumnDef a(first, ColumnType::Int);
    const ColumnDef b(u"RefServiceGroupId", ColumnType::Int);
    std::vector<CoreObjects::ODataObject> rows;
    const std::u16string sql =
        u"SELECT " + std::u16string(first) + u", RefServiceGroupId FROM " + view + u" ORDER BY 2, 1";
    EXPECT_TRUE(connection_.ReadRows(sql, {&a, &b}, QtSqlConnection::RowForm::Append, rows).IsSuccess());
    std::vector<std::string> pairs;
    const std::string name = kes::text::toUtf8(first);
    for (const auto& row : rows)
      pairs.push_back(std::to_string(row.GetInt32(name.c_str())) + ":" + std::to_string(row.GetInt32("RefServiceGroupId")));
    return pairs;
  }

  TempScripts scripts_;
  QtSqlConnection connection_{u"AccountViews"};
};

TEST_F(AccountViewsTest, TreeUsersAndRolesFollowTheLiveTree) {
  // 2 /ROOT/Sales, 3 /ROOT/Sales/East, 4 /ROOT/Sales2, 5 /ROOT/Old (deleted), 6 /ROOT/Old/Kid
  Run(u"INSERT INTO ServiceGroups (ID, Name, Bindstring, ParentGroupID) VALUES (2, 'Sales', '/ROOT/Sales', 1)");
  Run(u"INSERT INTO ServiceGroups (ID, Name, Bindstring, ParentGroupID) VALUES (3, 'East', '/ROOT/Sales/East', 2)");
  Run(u"INSERT INTO ServiceGroups (ID, Name, Bindstring, ParentGroupID) VALUES (4, 'Sales2', '/ROOT/Sales2', 1)");
  Run(u"INSERT INTO ServiceGroups (ID, Name, Bindstring, ParentGroupID, isDeleted) VALUES (5, 'Old', '/ROOT/Old', 1, 1)");
  Run(u"INSERT INTO ServiceGroups (ID, Name, Bindstring, ParentGroupID) VALUES (6, 'Kid', '/ROOT/Old/Kid', 5)");
  // Account 10 in the root, 11 in East, 12 in Sales2 (and removed from Sales), 13 in the deleted group.
  Run(u"INSERT INTO ServiceGroupAccounts (ID, ServiceGroupID, KesAccountID) VALUES (1, 1, 10)");
  Run(u"INSERT INTO ServiceGroupAccounts (ID, ServiceGroupID, KesAccountID) VALUES (2, 3, 11)");
  Run(u"INSERT INTO ServiceGroupAccounts (ID, ServiceGroupID, KesAccountID) VALUES (3, 4, 12)");
  Run(u"INSERT INTO ServiceGroupAccounts (ID, ServiceGroupID, KesAccountID, isDeleted) VALUES (4, 2, 12, 1)");
  Run(u"INSERT INTO ServiceGroupAccounts (ID, ServiceGroupID, KesAccountID) VALUES (5, 5, 13)");
  // Role 100 on Sales for its children too, 101 on Sales alone, 102 on the deleted group.
  Run(u"INSERT INTO ServiceGroupRoles (ID, RoleID, ServiceGroupID, ApplyToChildren) VALUES (1, 100, 2, 1)");
  Run(u"INSERT INTO ServiceGroupRoles (ID, RoleID, ServiceGroupID, ApplyToChildren) VALUES (2, 101, 2, 0)");
  Run(u"INSERT INTO ServiceGroupRoles (ID, RoleID, ServiceGroupID, ApplyToChildren) VALUES (3, 102, 5, 1)");

  // Each live group with itself and the groups above it; the deleted group's child has no way up.
  EXPECT_EQ(Pairs(u"GroupTreeView", u"ServiceGroupID"),
            (std::vector<std::string>{"1:1", "1:2", "2:2", "1:3", "2:3", "3:3", "1:4", "4:4", "6:6"}));
  EXPECT_EQ(Pairs(u"GroupTreeUsersView", u"KesAccountID"),
            (std::vector<std::string>{"10:1", "10:2", "10:3", "11:3", "10:4", "12:4"}));
  EXPECT_EQ(Pairs(u"GroupTreeRolesView", u"RoleID"), (std::vector<std::string>{"100:2", "101:2", "100:3"}));
}

TEST_F(AccountViewsTest, NamesAndPathsCompareWithoutCase) {
  const ColumnDef id(u"ID", ColumnType::Int);
  std::vector<CoreObjects::ODataObject> rows;
  ASSERT_TRUE(connection_.ReadRows(u"SELECT ID FROM ServiceGroups WHERE Bindstring = '/root' AND Name = 'Root'", {&id},
                                   QtSqlConnection::RowForm::Append, rows)
                  .IsSuccess());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetInt32("ID"), 1);

  // An insert that names neither text nor flag leaves them empty and live.
  Run(u"INSERT INTO KesAccounts (ID, Type) VALUES (7, 1)");
  ASSERT_TRUE(connection_.ReadRows(u"SELECT ID FROM KesAccounts WHERE Bindstring = '' AND displayName = '' AND isDeleted = 0",
                                   {&id}, QtSqlConnection::RowForm::Append, rows)
                  .IsSuccess());
  EXPECT_EQ(rows.size(), 1u);
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement
