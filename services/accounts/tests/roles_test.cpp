// Roles, rights and their assignments through the account service; the service mode and the start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <thread>

#include "services/accounts/accountschema.h"
#include "services/accounts/builtin.h"
#include "services/accounts/roles.h"
#include "services/accounts/tests/account_fixture.h"

namespace Services::KCoS::KesActManagement {
namespace {

using testing::AccountServiceTest;
using testing::kAnna;
using testing::Utf8;

class RolesTest : public AccountServiceTest {
 protected:
  OAccountRole Role(std::int32_t id, const std::u16string& name) {
    OAccountRole role;
    role.SetInt32("ID", id);
    role.SetStringW("Name", name);
    return role;
  }
  OAccountRight Right(std::int32_t id) {
    OAccountRight right;
    right.SetInt32("ID", id);
    return right;
  }
  std::vector<std::int32_t> RoleIds(const ODataObjectList& list) {
    std::vector<std::int32_t> ids;
    for (int position = list.GetHeadPosition(); position != 0;) ids.push_back(OKesAccount::GetID(list.GetNext(position)));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  void Custom() { Exec(u"INSERT INTO Roles (ID, Name, IsSystemRole) VALUES (700, 'Custom', 0)"); }
};

TEST_F(RolesTest, ResultCodesOfTheRoleOperations) {
  Custom();
  MakeGroups({u"/ROOT/X", u"/ROOT/Z"});
  const OKesServiceGroup x = Group(u"/ROOT/X");
  const OKesServiceGroup root = Group(u"/ROOT");
  const OKesAccount bob = StoredAccount(60);
  Join(u"/ROOT/X", 60);
  OKesServiceGroup ghost;
  ghost.SetInt32("ID", 99);
  ghost.SetStringW("Bindstring", u"/ROOT/Ghost");
  OKesServiceGroup lowerRoot = root.Clone();
  lowerRoot.SetStringW("Bindstring", u"/root");
  OKesServiceGroup rootAsX = root.Clone();
  rootAsX.SetStringW("Bindstring", u"/ROOT/X");
  OKesAccount annaUnderBobsId = service_.GetCurrentAccount().Clone();
  annaUnderBobsId.SetInt32("ID", 60);
  const OAccountRole custom = Role(700, u"Custom");
  const OAccountRole unknown = Role(701, u"Unknown");
  // A built-in role, passed without its "system" flag: the stored flag protects it.
  const OAccountRole builtIn = Role(kRoleAdministrator, u"Kestrava Administrator - All Rights");

  struct Case {
    const char* what;
    std::function<retcode()> run;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"create existing", [&] { return service_.CreateRole(custom); }, 18},
      {"add right", [&] { return service_.AddRightToRole(custom, Right(0xE201)); }, 0},
      {"add right twice", [&] { return service_.AddRightToRole(custom, Right(0xE201)); }, 24},
      {"add unknown right", [&] { return service_.AddRightToRole(custom, Right(0xE999)); }, 23},
      {"right to unknown role", [&] { return service_.AddRightToRole(unknown, Right(0xE201)); }, 20},
      {"right to built-in role", [&] { return service_.AddRightToRole(builtIn, Right(0xE201)); }, 44},
      {"remove right not held", [&] { return service_.RemoveRightFromRole(custom, Right(0xE001)); }, 39},
      {"remove unknown right", [&] { return service_.RemoveRightFromRole(custom, Right(0xE999)); }, 36},
      {"role to root group", [&] { return service_.AddRoleToServiceGroup(root, custom, true); }, 45},
      {"role to the root's path without case", [&] { return service_.AddRoleToServiceGroup(lowerRoot, custom, true); }, 45},
      {"role to the root's ID with X's path", [&] { return service_.AddRoleToServiceGroup(rootAsX, custom, true); }, 9},
      {"role to missing group", [&] { return service_.AddRoleToServiceGroup(ghost, custom, true); }, 9},
      {"role to group", [&] { return service_.AddRoleToServiceGroup(x, custom, false); }, 0},
      {"role to group twice", [&] { return service_.AddRoleToServiceGroup(x, custom, false); }, 21},
      {"account role the group gives", [&] { return service_.AddRoleToAccount(bob, custom, x); }, 26},
      {"own account", [&] { return service_.AddRoleToAccount(Account(kAnna), custom, x); }, 45},
      {"own path under another ID", [&] { return service_.AddRoleToAccount(annaUnderBobsId, builtIn, x); }, 45},
      {"unknown role to account", [&] { return service_.AddRoleToAccount(bob, unknown, x); }, 28},
      {"account role", [&] { return service_.AddRoleToAccount(bob, builtIn, x); }, 0},
      {"remove account role", [&] { return service_.RemoveRoleFromAccount(x, bob, builtIn); }, 0},
      {"remove it again", [&] { return service_.RemoveRoleFromAccount(x, bob, builtIn); }, 20},
      {"delete referenced", [&] { return service_.DeleteRole(custom, 2); }, 47},
      {"delete built-in", [&] { return service_.DeleteRole(builtIn, 1); }, 45},
      {"delete unknown", [&] { return service_.DeleteRole(unknown, 0); }, 20},
      {"group role removed", [&] { return service_.RemoveRoleFromServiceGroup(x, custom); }, 0},
      {"group role gone", [&] { return service_.RemoveRoleFromServiceGroup(x, custom); }, 34},
      {"no roles in a missing group", [&] { return service_.GetServiceGroupRoles(ghost, ODataObjectList()); }, 9},
      {"roles of a non-member", [&] { return service_.GetAccountRoles(Group(u"/ROOT/Z"), bob, ODataObjectList()); }, 17},
  };
  for (const Case& c : cases) {
    const retcode rc = c.run();
    if (c.code != 0) {
      EXPECT_EQ(rc.GetKind(), RCK_ACCOUNT) << c.what;
    }
    EXPECT_EQ(rc.GetCode(), c.code) << c.what << ": " << Utf8(rc.GetText());
  }
}

// A role is named by its name, whose stored row is protected or not: a value carrying another role's ID
// changes the role of its name only.
TEST_F(RolesTest, ChangesGoToTheRoleOfTheValuesName) {
  Custom();
  MakeGroups({u"/ROOT/X"});
  const OKesServiceGroup x = Group(u"/ROOT/X");
  const OKesAccount bob = StoredAccount(60);
  Join(u"/ROOT/X", 60);
  // The built-in administrator role's ID under the custom role's name.
  const OAccountRole customWithAdminId = Role(kRoleAdministrator, u"Custom");
  const auto rows = [&](const char16_t* statement) { return Ints(statement); };

  ASSERT_EQ(service_.AddRightToRole(customWithAdminId, Right(0xE201)).GetCode(), 0);
  EXPECT_EQ(rows(u"SELECT RightID FROM RoleRights WHERE RoleID = 61445"), (std::vector<std::int32_t>{0xE000}));
  EXPECT_EQ(rows(u"SELECT RightID FROM RoleRights WHERE RoleID = 700"), (std::vector<std::int32_t>{0xE201}));
  ASSERT_EQ(service_.RemoveRightFromRole(customWithAdminId, Right(0xE201)).GetCode(), 0);
  EXPECT_TRUE(rows(u"SELECT RightID FROM RoleRights WHERE RoleID = 700").empty());

  ASSERT_EQ(service_.AddRoleToServiceGroup(x, customWithAdminId, false).GetCode(), 0);
  EXPECT_EQ(rows(u"SELECT RoleID FROM ServiceGroupRoles"), (std::vector<std::int32_t>{700}));
  ASSERT_EQ(service_.RemoveRoleFromServiceGroup(x, customWithAdminId).GetCode(), 0);
  EXPECT_TRUE(rows(u"SELECT RoleID FROM ServiceGroupRoles").empty());

  ASSERT_EQ(service_.AddRoleToAccount(bob, customWithAdminId, x).GetCode(), 0);
  EXPECT_EQ(rows(u"SELECT RoleID FROM KesAccountRoles WHERE AccountID = 60"), (std::vector<std::int32_t>{700}));
  ASSERT_EQ(service_.RemoveRoleFromAccount(x, bob, customWithAdminId).GetCode(), 0);
  EXPECT_TRUE(rows(u"SELECT RoleID FROM KesAccountRoles WHERE AccountID = 60").empty());
}

// A group whose own role carries the right to manage accounts gives that right to its members only: a
// caller outside the group, or one that is no stored account, changes none of its roles.
TEST_F(RolesTest, GroupRolesChangeForMembersWhoMayManageTheGroupOnly) {
  MakeGroups({u"/ROOT/X", u"/ROOT/Z"});
  const std::u16string x = Id(GroupId(u"/ROOT/X"));
  Exec(u"INSERT INTO ServiceGroupRoles (ID, RoleID, ServiceGroupID, ApplyToChildren) VALUES (900, 61441, " + x + u", 0)");
  StoredAccount(63);
  Join(u"/ROOT/Z", 63);
  StoredAccount(64);
  Join(u"/ROOT/X", 64);
  const OAccountRole admin = Role(kAdministratorRole, u"Kestrava Administrator - All Rights");
  const OAccountRole manager = Role(kAccountManagerRole, u"Kestrava Account Manager");
  const auto groupRoles = [&] { return Ints(u"SELECT RoleID FROM ServiceGroupRoles ORDER BY RoleID"); };
  const auto callAs = [&](std::int32_t id) {
    record_.SetInt32("ID", 0);
    record_.SetStringW("Bindstring", GetBindstringText(Account(id)));
    record_.SetStringW("displayName", u"KESTRAVA\\user" + Id(id));
  };

  const struct {
    const char* who;
    std::int32_t caller;
    std::int64_t code;
  } refused[] = {
      {"a stored account outside the group", 63, kNotMember},
      {"no stored account", 65, kInvalidParameters},
  };
  for (const auto& c : refused) {
    callAs(c.caller);
    EXPECT_EQ(service_.AddRoleToServiceGroup(Group(u"/ROOT/X"), admin, false).GetCode(), c.code) << c.who;
    EXPECT_EQ(service_.RemoveRoleFromServiceGroup(Group(u"/ROOT/X"), manager).GetCode(), c.code) << c.who;
    EXPECT_EQ(groupRoles(), std::vector<std::int32_t>{kAccountManagerRole}) << c.who;
  }

  // A member holds the right through the group's role.
  callAs(64);
  EXPECT_EQ(service_.AddRoleToServiceGroup(Group(u"/ROOT/X"), admin, false).GetCode(), 0);
  EXPECT_EQ(groupRoles(), (std::vector<std::int32_t>{kAccountManagerRole, kAdministratorRole}));
  EXPECT_EQ(service_.RemoveRoleFromServiceGroup(Group(u"/ROOT/X"), admin).GetCode(), 0);
  EXPECT_EQ(groupRoles(), std::vector<std::int32_t>{kAccountManagerRole});
}

TEST_F(RolesTest, ForcedDeletionTakesRightsAndAssignmentsAlong) {
  Custom();
  MakeGroups({u"/ROOT/X"});
  StoredAccount(60);
  Join(u"/ROOT/X", 60);
  GiveRole(60, 700, u"/ROOT/X");
  Exec(u"INSERT INTO RoleRights (RoleID, RightID) VALUES (700, 57345)");
  EXPECT_TRUE(service_.HasRight(Group(u"/ROOT/X"), 0xE001, Account(60)));
  EXPECT_EQ(service_.DeleteRole(Role(700, u"Custom"), 0).GetCode(), 47);
  EXPECT_EQ(service_.DeleteRole(Role(700, u"Custom"), 1).GetCode(), 0);
  EXPECT_EQ(Ints(u"SELECT COUNT(*) FROM KesAccountRoles WHERE RoleID = 700"), std::vector<std::int32_t>{0});
  EXPECT_EQ(Ints(u"SELECT COUNT(*) FROM RoleRights WHERE RoleID = 700"), std::vector<std::int32_t>{0});
  EXPECT_FALSE(service_.HasRight(Group(u"/ROOT/X"), 0xE001, Account(60)));
}

TEST_F(RolesTest, AccountRoleCountsWhereItWasGivenAndBelow) {
  MakeGroups({u"/ROOT/X", u"/ROOT/X/Y"});
  StoredAccount(60);
  Join(u"/ROOT", 60);
  GiveRole(60, kAdministratorRole, u"/ROOT/X");
  EXPECT_FALSE(service_.HasRight(Group(u"/ROOT"), 0xE001, Account(60)));
  EXPECT_TRUE(service_.HasRight(Group(u"/ROOT/X"), 0xE001, Account(60)));
  EXPECT_TRUE(service_.HasRight(Group(u"/ROOT/X/Y"), 0xE001, Account(60)));

  // Effective roles in /ROOT/X: the account's own there and the group's.
  Exec(u"INSERT INTO ServiceGroupRoles (ID, RoleID, ServiceGroupID, ApplyToChildren) VALUES (900, 61444, " +
       Id(GroupId(u"/ROOT/X")) + u", 0)");
  ODataObjectList roles;
  ASSERT_EQ(service_.GetAccountRoles(Group(u"/ROOT/X"), Account(60), roles).GetCode(), 0);
  EXPECT_EQ(RoleIds(roles), (std::vector<std::int32_t>{kRemoteControlRole, kAdministratorRole}));
  ODataObjectList atRoot;
  ASSERT_EQ(service_.GetAccountRoles(Group(u"/ROOT"), Account(60), atRoot).GetCode(), 0);
  EXPECT_EQ(atRoot.GetCount(), 0);
  KestravaDL::DBAdapterGuard guard;
  EXPECT_TRUE(AccountHoldsRoleInGroup(GroupId(u"/ROOT/X"), kRemoteControlRole, guard.GetAdapter(), 60));
  EXPECT_FALSE(AccountHoldsRoleInGroup(GroupId(u"/ROOT/X"), kAccountManagerRole, guard.GetAdapter(), 60));
}

TEST_F(RolesTest, ListsOfRightsAndRoles) {
  ODataObjectList rights;
  rights.AddTail(ODataObject());
  EXPECT_EQ(service_.GetRights(rights).GetCode(), 0);
  ASSERT_EQ(rights.GetCount(), 16);
  EXPECT_EQ(OKesAccount::GetID(rights.GetHead()), 0xE401);

  ODataObjectList roles;
  ASSERT_EQ(service_.GetRoles(roles).GetCode(), 0);
  EXPECT_EQ(roles.GetCount(), 3);
  EXPECT_TRUE(roles.GetHead().GetBool("system"));
  ODataObjectList held;
  EXPECT_EQ(service_.GetRoleRights(OAccountRole(roles.GetHead()), held).GetCode(), 0);
  EXPECT_EQ(held.GetCount(), 1);
  OAccountRole stale = OAccountRole(roles.GetHead().Clone());
  stale.SetStringW("Description", u"changed");
  EXPECT_EQ(service_.GetRoleRights(stale, held).GetCode(), 28);

  OAccountRole made;
  made.SetStringW("Name", u"Made");
  made.SetBool("system", true);
  EXPECT_EQ(service_.CreateRole(made).GetCode(), 0);
  EXPECT_EQ(Ints(u"SELECT IsSystemRole FROM Roles WHERE Name = 'Made'"), std::vector<std::int32_t>{0});
  Exec(u"DELETE FROM RoleRights");
  Exec(u"DELETE FROM KesAccountRoles");
  Exec(u"DELETE FROM Roles");
  EXPECT_EQ(service_.GetRoles(roles).GetCode(), 37);
}

TEST_F(RolesTest, NoFreeAdapter) {
  AllAdaptersTaken taken;
  EXPECT_EQ(service_.GetRoles(ODataObjectList()), MakeAccountRetcode(kAccountDbNotReady));
  EXPECT_EQ(service_.SetServiceMode(1), MakeAccountRetcode(kAccountDbNotReady));
  EXPECT_EQ(service_.Initialize(true), MakeAccountRetcode(kAccountDbNotReady));
  EXPECT_FALSE(service_.HasRight(RootServiceGroup(), 0xE001, Account(kAnna)));
}

class ServiceModeTest : public RolesTest {
 protected:
  void SetUp() override {
    RolesTest::SetUp();
    KestravaDL::DBAdapterGuard guard;
    SeedBuiltInRightsAndRoles(guard.GetAdapter());
    ASSERT_TRUE(AccountSchema().WriteSchemaVersionAndMode(guard.GetAdapter(), 0).IsSuccess());
  }
};

TEST_F(ServiceModeTest, SwitchesBothWays) {
  MakeGroups({u"/ROOT/X"});
  StoredAccount(60);
  StoredAccount(61);
  Join(u"/ROOT/X", 60);
  Join(u"/ROOT", 61);
  GiveRole(61, kAdministratorRole, u"/ROOT");

  EXPECT_EQ(service_.SetServiceMode(0), MakeAccountRetcode(kAccountOk));
  EXPECT_EQ(service_.SetServiceMode(2), MakeAccountRetcode(kInvalidParameters));
  ASSERT_TRUE(service_.SetServiceMode(1).IsSuccess());
  EXPECT_EQ(service_.GetServiceMode(), 1);
  EXPECT_EQ(Ints(u"SELECT AccountID FROM KesAccountRoles WHERE RoleID = 61443 ORDER BY AccountID"),
            (std::vector<std::int32_t>{60, 61}));
  EXPECT_EQ(Ints(u"SELECT AccountID FROM KesAccountRoles WHERE RoleID = 61445"), std::vector<std::int32_t>{kAnna});

  ASSERT_TRUE(service_.SetServiceMode(0).IsSuccess());
  EXPECT_EQ(service_.GetServiceMode(), 0);
  EXPECT_EQ(Ints(u"SELECT DISTINCT ServiceGroupID FROM ServiceGroupAccounts"), std::vector<std::int32_t>{1});
  EXPECT_EQ(Ints(u"SELECT AccountID FROM KesAccountRoles WHERE RoleID = 61445 ORDER BY AccountID"),
            (std::vector<std::int32_t>{kAnna, 60, 61}));
}

// Switching the mode changes every account's rights: a caller who may not manage the accounts of the root
// group switches nothing, or it would make every account, its own included, an administrator.
TEST_F(ServiceModeTest, OnlyARootManagerSwitches) {
  StoredAccount(60);
  Join(u"/ROOT", 60);
  {
    KestravaDL::DBAdapterGuard guard;
    ASSERT_TRUE(AccountSchema().WriteSchemaVersionAndMode(guard.GetAdapter(), 1).IsSuccess());
  }
  Exec(u"DELETE FROM KesAccountRoles WHERE AccountID = 50");
  const std::vector<std::int32_t> before = Ints(u"SELECT AccountID * 100000 + RoleID FROM KesAccountRoles ORDER BY 1");

  EXPECT_EQ(service_.SetServiceMode(0), MakeAccountRetcode(kAccessDenied));
  EXPECT_EQ(service_.GetServiceMode(), 1);
  EXPECT_EQ(Ints(u"SELECT AccountID * 100000 + RoleID FROM KesAccountRoles ORDER BY 1"), before);
  // Asking for the mode in force, or for no mode, changes nothing and answers as it did.
  EXPECT_EQ(service_.SetServiceMode(1), MakeAccountRetcode(kAccountOk));
  EXPECT_EQ(service_.SetServiceMode(2), MakeAccountRetcode(kInvalidParameters));

  GiveRole(kAnna, kAdministratorRole, u"/ROOT");
  ASSERT_TRUE(service_.SetServiceMode(0).IsSuccess());
  EXPECT_EQ(service_.GetServiceMode(), 0);
}

TEST_F(ServiceModeTest, FailingRoleChangeRollsModeOneBack) {
  StoredAccount(60);
  Join(u"/ROOT", 60);
  // An account whose ID is 0 cannot be given a role: the whole switch is undone.
  AddAccountRow(0, u"LDAP://CN=Zero", u"KESTRAVA\\zero");
  const retcode rc = service_.SetServiceMode(1);
  EXPECT_EQ(rc, MakeAccountRetcode(kInvalidParameters));
  EXPECT_EQ(service_.GetServiceMode(), 0);
  EXPECT_EQ(Ints(u"SELECT COUNT(*) FROM KesAccountRoles WHERE RoleID = 61443"), std::vector<std::int32_t>{0});
}

class InitializeTest : public RolesTest {
 protected:
  void SetUp() override {
    RolesTest::SetUp();
    // An empty central database: only the root schema.
    for (const char16_t* view : {u"GroupTreeRolesView", u"GroupTreeUsersView", u"GroupTreeView"})
      Exec(u"DROP VIEW " + std::u16string(view));
    for (const char16_t* table : {u"KesAccountRoles", u"ServiceGroupRoles", u"RoleRights", u"Rights", u"Roles",
                                  u"ServiceGroupAccounts", u"ServiceGroups", u"KesAccounts"})
      Exec(u"DROP TABLE " + std::u16string(table));
    Exec(u"DELETE FROM Max_IDs WHERE TableName <> 'ServiceDBVersion'");
  }
};

TEST_F(InitializeTest, EmptyDatabase) {
  EXPECT_EQ(service_.Initialize(false), MakeAccountRetcode(kAccountNoSchema));
  EXPECT_EQ(Ints(u"SELECT COUNT(*) FROM sqlite_master WHERE name = 'KesAccounts'"), std::vector<std::int32_t>{0});

  ASSERT_TRUE(service_.Initialize(true).IsSuccess());
  const std::vector<std::int32_t> ids = Ints(u"SELECT ID FROM KesAccounts ORDER BY ID");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], kSharedAccountId);
  const std::int32_t anna = ids[0];
  KestravaDL::DBAdapterGuard guard;
  EXPECT_TRUE(AccountHoldsRoleInGroup(kRootGroupId, kRoleAdministrator, guard.GetAdapter(), anna));
  EXPECT_EQ(service_.GetServiceMode(), 0);

  // Twice is harmless; a membership outside the root group goes.
  MakeGroups({u"/ROOT/X"});
  Join(u"/ROOT/X", anna);
  EXPECT_EQ(service_.Initialize(true).GetCode(), 0);
  EXPECT_EQ(Ints(u"SELECT ID FROM KesAccounts ORDER BY ID"), ids);
  EXPECT_EQ(Ints(u"SELECT COUNT(*) FROM KesAccountRoles"), std::vector<std::int32_t>{1});
  EXPECT_EQ(Ints(u"SELECT ServiceGroupID FROM ServiceGroupAccounts"), std::vector<std::int32_t>{1});
}

// Two programs starting on a fresh database: the one that waited for the other's schema registers nobody
// a second time.
TEST_F(InitializeTest, StartsAtOnceRegisterTheUserAndTheSharedAccountOnce) {
  std::latch start(2);
  retcode results[2];
  auto initialize = [&](int i) {
    start.arrive_and_wait();
    results[i] = service_.Initialize(true);
  };
  std::thread first(initialize, 0), second(initialize, 1);
  first.join();
  second.join();
  for (const retcode& rc : results) EXPECT_TRUE(rc.IsSuccess()) << Utf8(rc.GetText());
  EXPECT_EQ(Ints(u"SELECT COUNT(*) FROM KesAccounts"), std::vector<std::int32_t>{2});
  EXPECT_EQ(Ints(u"SELECT COUNT(*) FROM KesAccountRoles"), std::vector<std::int32_t>{1});
  EXPECT_EQ(Ints(u"SELECT COUNT(*) FROM ServiceGroupAccounts"), std::vector<std::int32_t>{1});
}

// Mode 0 makes every account an administrator and takes every membership outside the root group: a mode
// that does not read exactly, or a row that cannot be looked up, stops the start and the switch with
// everything stored as it was.
TEST_F(InitializeTest, UnreadableModeOrVersionRowChangesNothing) {
  ASSERT_TRUE(service_.Initialize(true).IsSuccess());
  ASSERT_TRUE(service_.SetServiceMode(1).IsSuccess());
  MakeGroups({u"/ROOT/X"});
  StoredAccount(60);
  Join(u"/ROOT/X", 60);
  const auto stored = [&] {
    std::vector<std::int32_t> all = Ints(u"SELECT ServiceGroupID * 1000000 + KesAccountID FROM ServiceGroupAccounts ORDER BY 1");
    for (std::int32_t role : Ints(u"SELECT AccountID * 100000 + RoleID FROM KesAccountRoles ORDER BY 1")) all.push_back(role);
    return all;
  };
  const std::vector<std::int32_t> before = stored();
  const auto hex = [](const std::function<void(ODataObject&)>& fill) {
    ODataObject bag;
    fill(bag);
    return Utf8(bag.ToStringW());
  };
  const std::string honest = hex([](ODataObject& bag) { bag.SetInt32("ServiceMode", 1); });
  // A stored bag that is not hex fails the read of the row itself.
  const struct {
    std::string text;
    std::int64_t code;
    const char* words;
  } metaData[] = {
      {"", 14, "service mode"},
      {"ZZ", 17, "MetaData"},
      {honest.substr(0, honest.size() - 2), 14, "service mode"},
      {hex([](ODataObject& bag) { bag.SetInt32("Mode", 1); }), 14, "service mode"},
      {hex([](ODataObject& bag) { bag.SetBool("ServiceMode", true); }), 14, "service mode"},
      {hex([](ODataObject& bag) { bag.SetUInt64("ServiceMode", 1); }), 14, "service mode"},
      {hex([](ODataObject& bag) { bag.SetStringW("ServiceMode", u"1"); }), 14, "service mode"},
  };
  for (const auto& c : metaData) {
    const std::string& text = c.text;
    SCOPED_TRACE(text);
    Exec(u"UPDATE ServiceDBVersion SET MetaData = " + (text.empty() ? u"NULL" : u"'" + kes::text::toUtf16(text) + u"'") +
         u" WHERE ServiceName = 'Account Management Service'");
    for (const retcode& rc : {service_.Initialize(true), service_.SetServiceMode(0)}) {
      EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
      EXPECT_EQ(rc.GetCode(), c.code);
      EXPECT_NE(Utf8(rc.GetText()).find(c.words), std::string::npos) << Utf8(rc.GetText());
    }
    EXPECT_EQ(stored(), before);
  }

  Exec(u"ALTER TABLE ServiceDBVersion RENAME TO Elsewhere");
  const retcode failed = service_.Initialize(true);
  EXPECT_FALSE(failed.IsSuccess());
  EXPECT_EQ(failed.GetKind(), RCK_DATABASE) << "a failed look-up is not a missing row";
  EXPECT_EQ(stored(), before);
  Exec(u"ALTER TABLE Elsewhere RENAME TO ServiceDBVersion");
  Exec(u"UPDATE ServiceDBVersion SET MetaData = '" + kes::text::toUtf16(honest) +
       u"' WHERE ServiceName = 'Account Management Service'");
  EXPECT_EQ(service_.Initialize(true).GetCode(), 0);
  EXPECT_EQ(service_.GetServiceMode(), 1);
  EXPECT_EQ(stored(), before);
}

TEST_F(InitializeTest, UnregisteredUserInRoleModeAndNewerBuild) {
  ASSERT_TRUE(service_.Initialize(true).IsSuccess());
  Exec(u"UPDATE ServiceDBVersion SET Version = '02.00.07'");
  EXPECT_EQ(service_.Initialize(false), retcode::Make(RCK_DATABASE, 21));
  Exec(u"UPDATE KesAccounts SET displayName = 'old' WHERE ID <> 100000");
  ASSERT_TRUE(service_.SetServiceMode(1).IsSuccess());
  EXPECT_EQ(service_.Initialize(true).GetCode(), 0);
  EXPECT_EQ(Ints(u"SELECT COUNT(*) FROM KesAccounts WHERE displayName = 'old'"), std::vector<std::int32_t>{0});
  Exec(u"DELETE FROM KesAccounts WHERE ID <> 100000");
  record_.SetInt32("ID", 0);
  EXPECT_EQ(service_.Initialize(true), MakeAccountRetcode(kAccountMissing));
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement
