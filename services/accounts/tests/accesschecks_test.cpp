#include "services/accounts/accesschecks.h"

#include "services/accounts/tests/account_fixture.h"

namespace Services::KCoS::KesActManagement::testing {
namespace {

using AccessChecksTest = AccountServiceTest;

TEST_F(AccessChecksTest, TheCurrentAccountIsLookedUpOnceAndKept) {
  OKesAccount current = service_.GetCurrentAccount();
  EXPECT_EQ(OKesAccount::GetID(current), kAnna);
  EXPECT_EQ(record_.GetInt32("ID"), kAnna);
  current.SetInt32("ID", 7);  // a copy: the record keeps its own
  EXPECT_EQ(record_.GetInt32("ID"), kAnna);

  // Kept: no further look-up finds the row gone.
  Exec(u"DELETE FROM KesAccounts WHERE ID = 50");
  EXPECT_EQ(OKesAccount::GetID(service_.GetCurrentAccount()), kAnna);
  EXPECT_EQ(OKesAccount::GetDisplayName(service_.GetCurrentAccount()).GetWString(), kAnnaName);
}

TEST_F(AccessChecksTest, AnUnresolvedCurrentAccountIsLookedUpAgain) {
  // The stored display name differs: the look-up matches all four values, so it finds nothing.
  Exec(u"UPDATE KesAccounts SET displayName = 'KESTRAVA\\annab' WHERE ID = 50");
  EXPECT_EQ(OKesAccount::GetID(service_.GetCurrentAccount()), 0);
  EXPECT_EQ(record_.GetInt32("ID"), 0);
  Exec(u"UPDATE KesAccounts SET displayName = 'kestrava\\ANNA' WHERE ID = 50");  // the same without case
  EXPECT_EQ(OKesAccount::GetID(service_.GetCurrentAccount()), kAnna);

  SetGlobalIKCoS(nullptr);
  EXPECT_EQ(service_.GetCurrentAccount().GetPropertyType("displayName"), 0);
}

TEST_F(AccessChecksTest, WithoutAFreeAdapterTheCurrentAccountWaitsForALaterCall) {
  {
    AllAdaptersTaken busy;
    EXPECT_EQ(OKesAccount::GetID(service_.GetCurrentAccount()), 0);
  }
  EXPECT_EQ(OKesAccount::GetID(service_.GetCurrentAccount()), kAnna);
}

TEST_F(AccessChecksTest, ManagementCheckCodes) {
  MakeGroups({u"/ROOT/Sales", u"/ROOT/Sales/East", u"/ROOT/Hr"});
  StoredAccount(60);                                          // stored, in no group
  Join(u"/ROOT/Sales", StoredAccount(61).GetInt32("ID"));     // member of Sales without a role
  Join(u"/ROOT/Sales", StoredAccount(62).GetInt32("ID"));     // member of Sales, remote control only
  GiveRole(62, kRemoteControlRole, u"/ROOT/Sales");
  Join(u"/ROOT/Sales", StoredAccount(63).GetInt32("ID"));     // account manager in Sales
  GiveRole(63, kAccountManagerRole, u"/ROOT/Sales");
  Join(u"/ROOT/Sales/East", StoredAccount(64).GetInt32("ID"));  // account manager in East only
  GiveRole(64, kAccountManagerRole, u"/ROOT/Sales/East");
  AddAccountRow(65, GetBindstringText(Account(65)), u"gone", true);

  OKesServiceGroup noId = Group(u"/ROOT/Sales").Clone();
  noId.RemoveProperty("ID");
  OKesServiceGroup gone = Group(u"/ROOT/Sales").Clone();
  gone.SetStringW("Bindstring", u"/ROOT/Gone");
  OKesAccount anna = service_.GetCurrentAccount();
  OKesAccount annaNoId = anna.Clone();
  annaNoId.RemoveProperty("ID");

  struct Case {
    const char* name;
    OKesServiceGroup group;
    OKesAccount account;
    std::int64_t code;
  };
  const Case cases[] = {
      {"group without ID", noId, anna, 43},
      {"account without ID", Group(u"/ROOT"), annaNoId, 43},
      {"account not stored", Group(u"/ROOT"), Account(70), 6},
      {"account deleted", Group(u"/ROOT"), Account(65), 6},
      {"no live group of that path", gone, anna, 9},
      {"not a member", Group(u"/ROOT/Sales"), Account(60), 17},
      {"member without a right", Group(u"/ROOT/Sales"), Account(61), 44},
      {"member with other rights", Group(u"/ROOT/Sales"), Account(62), 44},
      {"account manager in the group", Group(u"/ROOT/Sales"), Account(63), 0},
      {"account manager in the group above", Group(u"/ROOT/Sales/East"), Account(63), 0},
      {"account manager of a group below", Group(u"/ROOT/Sales"), Account(64), 44},
      {"account manager in a sibling", Group(u"/ROOT/Hr"), Account(63), 17},
      {"administrator in the root", Group(u"/ROOT/Hr"), anna, 0},
      {"path without case", [&] {
         OKesServiceGroup lower = Group(u"/ROOT/Sales").Clone();
         lower.SetStringW("Bindstring", u"/root/sales");
         return lower;
       }(),
       Account(63), 0},
  };
  KestravaDL::DBAdapterGuard guard;
  for (const Case& c : cases) {
    const retcode rc = CheckManagementAccess(guard.GetAdapter(), c.group, c.account);
    EXPECT_EQ(rc.GetKind(), RCK_ACCOUNT) << c.name;
    EXPECT_EQ(rc.GetCode(), c.code) << c.name;
    EXPECT_EQ(rc.GetText(), u"") << c.name;
  }
}

TEST_F(AccessChecksTest, MembershipCountsTheGroupsBelowByWholeComponents) {
  MakeGroups({u"/ROOT/Sales", u"/ROOT/Sales/East", u"/ROOT/Sales2", u"/ROOT/Sa_es", u"/ROOT/Sa_es/West",
              u"/ROOT/O'Brien", u"/ROOT/O'Brien/Kids", u"/ROOT/50%"});
  Join(u"/ROOT/Sales/East", 71);
  Join(u"/ROOT/Sales2", 72);
  Join(u"/ROOT/Sa_es/West", 73);
  Join(u"/ROOT/O'Brien/Kids", 74);
  Join(u"/ROOT/Sales", 75);
  Exec(u"UPDATE ServiceGroupAccounts SET isDeleted = 1 WHERE KesAccountID = 75");

  struct Case {
    const char16_t* group;
    std::int32_t account;
    bool member;
  };
  const Case cases[] = {
      {u"/ROOT/Sales", 71, true},       // a member of a group below
      {u"/ROOT/Sales/East", 71, true},  // a direct member
      {u"/ROOT", 71, true},
      {u"/ROOT/Sales", 72, false},      // a member of a sibling whose name starts alike
      {u"/ROOT/Sales", 75, false},      // a removed membership
      {u"/ROOT/Sa_es", 73, true},
      {u"/ROOT/Sa_es", 71, false},      // "_" is no wildcard
      {u"/ROOT/O'Brien", 74, true},
      {u"/ROOT/50%", 71, false},
      {u"/ROOT/Sales/East", kAnna, true},  // the root's members belong to every group below it
  };
  KestravaDL::DBAdapterGuard guard;
  for (const Case& c : cases)
    EXPECT_EQ(IsServiceGroupMember(GroupId(c.group), c.account, guard.GetAdapter(), c.group), c.member)
        << Utf8(c.group) << " " << c.account;
}

TEST_F(AccessChecksTest, RightsThroughTheGroupsRolesAndTheAccountsOwn) {
  MakeGroups({u"/ROOT/Sales", u"/ROOT/Sales/East", u"/ROOT/Sales/West"});
  Exec(u"INSERT INTO ServiceGroupRoles (ID, RoleID, ServiceGroupID, ApplyToChildren) VALUES (1, 61441, " +
       Id(GroupId(u"/ROOT/Sales")) + u", 1)");
  Exec(u"INSERT INTO ServiceGroupRoles (ID, RoleID, ServiceGroupID, ApplyToChildren) VALUES (2, 61444, " +
       Id(GroupId(u"/ROOT/Sales/East")) + u", 0)");
  KestravaDL::DBAdapterGuard guard;
  DBAdapter* adapter = guard.GetAdapter();
  const auto has = [&](const char16_t* path, std::int32_t right, OKesAccount account) {
    return AccountHasRight(adapter, Group(path), right, account);
  };
  // A role of the group reaches whoever is asked about, member or not, and the groups below when it
  // applies to them.
  EXPECT_TRUE(has(u"/ROOT/Sales", kRightManageAccounts, Account(80)));
  EXPECT_TRUE(has(u"/ROOT/Sales/West", kRightManageAccounts, Account(80)));
  EXPECT_FALSE(has(u"/ROOT", kRightManageAccounts, Account(80)));
  EXPECT_TRUE(has(u"/ROOT/Sales/East", 57857, Account(80)));
  EXPECT_FALSE(has(u"/ROOT/Sales/West", 57857, Account(80)));
  // The administrator right passes every check; an account without "Bindstring" is the current one.
  EXPECT_TRUE(has(u"/ROOT/Sales/West", 0xE401, OKesAccount()));
  OKesAccount nobody;
  nobody.SetStringW("Bindstring", u"LDAP://CN=Nobody");
  EXPECT_FALSE(has(u"/ROOT/Sales/West", 0xE401, nobody));
  // Both IDs 0: no query, no right.
  EXPECT_FALSE(AccountHasRight(adapter, OKesServiceGroup(), kRightAdministrator, nobody));
}

// The check the other services make: a group's role serves the group's members only, and a group named by
// its ID alone is read with its stored path.
TEST_F(AccessChecksTest, MemberRightsServeTheGroupsMembersOnly) {
  MakeGroups({u"/ROOT/Sales", u"/ROOT/Sales/East", u"/ROOT/Sales/West"});
  Exec(u"INSERT INTO ServiceGroupRoles (ID, RoleID, ServiceGroupID, ApplyToChildren) VALUES (1, 61441, " +
       Id(GroupId(u"/ROOT/Sales")) + u", 1)");
  const OKesAccount outsider = StoredAccount(80);
  const OKesAccount member = StoredAccount(81);
  Join(u"/ROOT/Sales/East", 81);
  const std::int32_t east = GroupId(u"/ROOT/Sales/East");
  struct Case {
    std::int32_t group;
    OKesAccount account;
    bool holds;
  };
  const Case cases[] = {
      {GroupId(u"/ROOT/Sales"), outsider, false},  // registered, a member of nothing
      {GroupId(u"/ROOT/Sales"), member, true},     // a member of a group below
      {east, member, true},
      {GroupId(u"/ROOT/Sales/West"), member, false},  // the role reaches West, the account does not belong there
      {GroupId(u"/ROOT/Sales/West"), OKesAccount(), true},  // the current account, the root's administrator
  };
  KestravaDL::DBAdapterGuard guard;
  const auto holds = [&](std::int32_t groupId, OKesAccount account) {
    OKesServiceGroup byId;
    byId.SetInt32("ID", groupId);
    return MemberHasRight(guard.GetAdapter(), byId, kRightManageAccounts, account);
  };
  for (const Case& c : cases) EXPECT_EQ(holds(c.group, c.account), c.holds) << c.group << " " << OKesAccount::GetID(c.account);
  // A deleted group serves nobody.
  Exec(u"UPDATE ServiceGroups SET isDeleted = 1 WHERE ID = " + Id(east));
  EXPECT_FALSE(holds(east, member));
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement::testing
