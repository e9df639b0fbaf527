// The statement texts, piece by piece as the service writes them. Texts without a name or path are the
// same under both providers; those with one differ in their literals only.
#include "services/accounts/accountsql.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

#include "database/tests/provider_scope.h"
#include "platform/text/utf.h"

namespace Services::KCoS::KesActManagement {
namespace {

using KestravaDL::DBProvider;
using KestravaDL::testing::ProviderScope;

std::u16string Join(std::initializer_list<const char16_t*> pieces) {
  std::u16string text;
  for (const char16_t* piece : pieces) text += piece;
  return text;
}

struct Golden {
  const char* name;
  std::function<std::u16string()> build;
  std::u16string expected;
};

void ExpectUnder(std::initializer_list<DBProvider> providers, const std::vector<Golden>& cases) {
  for (const DBProvider provider : providers) {
    ProviderScope scope(provider);
    for (const Golden& c : cases)
      EXPECT_EQ(kes::text::toUtf8(c.build()), kes::text::toUtf8(c.expected))
          << c.name << " on provider " << static_cast<int>(provider);
  }
}

TEST(AccountSql, TextsOfThePlainCases) {
  const std::vector<Golden> cases = {
      {"accounts", [] { return BuildAccountsSQL(); }, u"select * from KesAccounts where isDeleted = 0 "},
      {"rights", [] { return BuildRightsInGroupSQL(1, -5, {0xE000, 0xE001}); },
       Join({u"Select RightID from ", u" ( ", u"    Select RoleID, RefServiceGroupId from GroupTreeRolesView ",
             u"    where RefServiceGroupId = ", u"1", u"    UNION ",
             u"    Select KesAccountRoles.RoleID, GroupTreeUsersView.RefServiceGroupId  from GroupTreeUsersView, ",
             u"    KesAccountRoles where ", u"    GroupTreeUsersView.KesAccountID = ", u"-5",
             u" AND GroupTreeUsersView.RefServiceGroupId = ", u"1",
             u"   AND GroupTreeUsersView.KesAccountID = KesAccountRoles.AccountID  ",
             u" AND KesAccountRoles.ServiceGroupID IN (Select ServiceGroupID from GroupTreeView where RefServiceGroupId = ",
             u"1", u")", u" ) as T, RoleRights ",
             u" Where T.RoleId  = RoleRights.RoleId AND ", u"(", u" RoleRights.RightID = ", u"57344", u" OR",
             u" RoleRights.RightID = ", u"57345", u")"})},
      {"rights of one", [] { return BuildRightsInGroupSQL(3, 4, {9}); },
       Join({u"Select RightID from ", u" ( ", u"    Select RoleID, RefServiceGroupId from GroupTreeRolesView ",
             u"    where RefServiceGroupId = ", u"3", u"    UNION ",
             u"    Select KesAccountRoles.RoleID, GroupTreeUsersView.RefServiceGroupId  from GroupTreeUsersView, ",
             u"    KesAccountRoles where ", u"    GroupTreeUsersView.KesAccountID = ", u"4",
             u" AND GroupTreeUsersView.RefServiceGroupId = ", u"3",
             u"   AND GroupTreeUsersView.KesAccountID = KesAccountRoles.AccountID  ",
             u" AND KesAccountRoles.ServiceGroupID IN (Select ServiceGroupID from GroupTreeView where RefServiceGroupId = ",
             u"3", u")", u" ) as T, RoleRights ",
             u" Where T.RoleId  = RoleRights.RoleId AND ", u"(", u" RoleRights.RightID = ", u"9", u")"})},
      {"child groups", [] { return BuildChildGroupsSQL(12); },
       Join({u"select * from ServiceGroups ", u" where ParentGroupID = ", u"12", u" AND isDeleted =0 "})},
      {"group members", [] { return BuildGroupMembersSQL(12); },
       Join({u"select * from KesAccounts where ID IN", u"(Select KesAccountID from ServiceGroupAccounts",
             u" where ServiceGroupID = ", u"12", u" AND isDeleted = 0)"})},
      {"tree groups", [] { return BuildTreeGroupsSQL(2147483647); },
       Join({u"Select * from ServiceGroups ", u"WHERE ID IN ", u" ( ",
             u"   Select DISTINCT ServiceGroupID from GroupTreeView ", u"   Where RefServiceGroupId = ",
             u"2147483647", u" AND ServiceGroupID != ", u"2147483647", u" ) "})},
  };
  ExpectUnder({DBProvider::Sqlite3, DBProvider::SqlServer}, cases);

  const std::vector<Golden> withTexts = {
      {"membership", [] { return BuildMembershipSQL(7, 2, u"/ROOT/Sales/"); },
       Join({u"select * from ",
             u"(select DISTINCT ServiceGroupAccounts.KesAccountID from GroupTreeView, ServiceGroupAccounts ",
             u"where (ServiceGroupAccounts.ServiceGroupID = ", u"2", u" ) AND ",
             u"GroupTreeView.RefServiceGroupId = ServiceGroupAccounts.ServiceGroupID ",
             u" AND ServiceGroupAccounts.isDeleted = 0 ", u"UNION ",
             u"select DISTINCT ServiceGroupAccounts.KesAccountID from GroupTreeUsersView, ServiceGroupAccounts ",
             u"where (RefServiceGroupId = ", u"2", u" ) AND ",
             u"GroupTreeUsersView.KesAccountID = ServiceGroupAccounts.KesAccountID",
             u" AND ServiceGroupAccounts.isDeleted = 0 ", u" UNION ",
             u" select KesAccountID from ServiceGroupAccounts where ", u"KesAccountID = ", u"7",
             u" AND isDeleted = 0 AND ", u" ServiceGroupID IN (Select ID from ServiceGroups where ",
             u" BindString like '", u"/ROOT/Sales/", u"%')", u") as U ", u"where U.KesAccountID = ", u"7"})},
      {"rebase", [] { return BuildRebaseBindstringSQL(u"/ROOT/A/B/", u"/ROOT/A/C/", u"/ROOT/A/C"); },
       Join({u"Update ServiceGroups set Bindstring = replace(Bindstring,'", u"/ROOT/A/B/", u"','", u"/ROOT/A/C/",
             u"') WHERE  Bindstring LIKE '", u"/ROOT/A/B/", u"%' AND Bindstring  != '", u"/ROOT/A/C",
             u"'AND isDeleted = 0"})},
      {"named group", [] { return BuildFindNamedGroupSQL(u"/ROOT/A/", u"C"); },
       Join({u"Select * from ServiceGroups WHERE  Bindstring LIKE '", u"/ROOT/A/", u"%' AND Name = '", u"C",
             u"' AND isDeleted = 0"})},
  };
  ExpectUnder({DBProvider::Sqlite3}, withTexts);
}

// Mended texts: an account's groups leave out removed memberships and deleted groups; quotes are doubled;
// LIKE prefixes match their own text only.
TEST(AccountSql, TextsThatDifferFromThePlainForm) {
  ProviderScope sqlite(DBProvider::Sqlite3);
  const std::vector<Golden> cases = {
      {"account groups", [] { return BuildAccountGroupsSQL(8); },
       Join({u"Select * from ServiceGroups ", u" WHERE ID IN ", u" ( ",
             u"     Select ServiceGroupID from ServiceGroupAccounts ", u"     WHERE KesAccountID = ", u"8",
             u" AND isDeleted = 0", u" ) ", u"AND isDeleted = 0 "})},
      {"membership with quote", [] { return BuildMembershipSQL(7, 2, u"/ROOT/O'Brien/"); },
       BuildMembershipSQL(7, 2, u"/ROOT/X/").replace(BuildMembershipSQL(7, 2, u"/ROOT/X/").find(u"/ROOT/X/"), 8,
                                                     u"/ROOT/O''Brien/")},
      {"membership with wildcards", [] { return BuildMembershipSQL(7, 2, u"/ROOT/5%_[a]\\/"); },
       BuildMembershipSQL(7, 2, u"/ROOT/X/").replace(BuildMembershipSQL(7, 2, u"/ROOT/X/").find(u"/ROOT/X/%')"), 11,
                                                     u"/ROOT/5\\%\\_\\[a]\\\\/%' ESCAPE '\\')")},
      {"rebase with quote and wildcard",
       [] { return BuildRebaseBindstringSQL(u"/ROOT/It's_/", u"/ROOT/B'/", u"/ROOT/B'"); },
       Join({u"Update ServiceGroups set Bindstring = replace(Bindstring,'", u"/ROOT/It''s_/", u"','", u"/ROOT/B''/",
             u"') WHERE  Bindstring LIKE '", u"/ROOT/It''s\\_/", u"%' ESCAPE '\\' AND Bindstring  != '",
             u"/ROOT/B''", u"'AND isDeleted = 0"})},
      {"named group with quote and wildcard", [] { return BuildFindNamedGroupSQL(u"/ROOT/50%/", u"O'Brien"); },
       Join({u"Select * from ServiceGroups WHERE  Bindstring LIKE '", u"/ROOT/50\\%/",
             u"%' ESCAPE '\\' AND Name = '", u"O''Brien", u"' AND isDeleted = 0"})},
  };
  ExpectUnder({DBProvider::Sqlite3}, cases);
}

// SQL Server reads a literal without N in the database's code page: a name outside it would become "?" and
// the statements would neither find nor rewrite the paths they name.
TEST(AccountSql, NamesAndPathsAreUnicodeLiteralsOnSqlServer) {
  std::u16string membership = [] {
    ProviderScope sqlite(DBProvider::Sqlite3);
    return BuildMembershipSQL(7, 2, u"/ROOT/Отдел/");
  }();
  membership.insert(membership.find(u"'/ROOT/Отдел/"), u"N");
  const std::vector<Golden> cases = {
      {"membership", [] { return BuildMembershipSQL(7, 2, u"/ROOT/Отдел/"); }, membership},
      {"rebase", [] { return BuildRebaseBindstringSQL(u"/ROOT/Отдел/", u"/ROOT/Dział_/", u"/ROOT/Dział_"); },
       Join({u"Update ServiceGroups set Bindstring = replace(Bindstring,N'", u"/ROOT/Отдел/", u"',N'",
             u"/ROOT/Dział_/", u"') WHERE  Bindstring LIKE N'", u"/ROOT/Отдел/", u"%' AND Bindstring  != N'",
             u"/ROOT/Dział_", u"'AND isDeleted = 0"})},
      {"named group", [] { return BuildFindNamedGroupSQL(u"/ROOT/A_/", u"Zoë's"); },
       Join({u"Select * from ServiceGroups WHERE  Bindstring LIKE N'", u"/ROOT/A\\_/",
             u"%' ESCAPE '\\' AND Name = N'", u"Zoë''s", u"' AND isDeleted = 0"})},
  };
  ExpectUnder({DBProvider::SqlServer}, cases);
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement
