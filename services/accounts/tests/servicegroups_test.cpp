#include <functional>

#include "services/accounts/tests/account_fixture.h"

namespace Services::KCoS::KesActManagement::testing {
namespace {

using PathList = std::vector<std::string>;

class ServiceGroupsTest : public AccountServiceTest {
 protected:
  retcode Create(const char16_t* parent, const char16_t* name) {
    OKesServiceGroup group;
    group.SetStringW("Name", name);
    group.SetStringW("Description", u"made here");
    return service_.CreateServiceGroup(group, Group(parent));
  }

  // The IDs of the live groups, then of the live memberships plus 1000.
  std::vector<std::int32_t> LiveRows() {
    return Ints(u"SELECT ID FROM ServiceGroups WHERE isDeleted = 0 UNION ALL "
                u"SELECT ID + 1000 FROM ServiceGroupAccounts WHERE isDeleted = 0 ORDER BY 1");
  }
};

TEST_F(ServiceGroupsTest, CreatedGroupsFollowThePathRule) {
  ASSERT_EQ(Create(u"/ROOT", u"Sales").GetCode(), 0);
  const OKesServiceGroup sales = Group(u"/ROOT/Sales");
  EXPECT_EQ(GetNameText(sales), u"Sales");
  EXPECT_EQ(sales.GetInt32("ParentGroupID"), 1);
  EXPECT_EQ(GetDescriptionText(sales), u"made here");
  EXPECT_EQ(OKesAccount::GetID(sales), 2);  // the root holds ID 1

  OKesServiceGroup parentWithoutId = Group(u"/ROOT").Clone();
  parentWithoutId.RemoveProperty("ID");
  OKesServiceGroup missingParent = Group(u"/ROOT").Clone();
  missingParent.SetStringW("Bindstring", u"/ROOT/Nowhere");
  struct Case {
    const char* what;
    OKesServiceGroup parent;
    const char16_t* name;
    std::int64_t code;
  };
  const Case cases[] = {
      {"again", Group(u"/ROOT"), u"Sales", 40},
      {"again without case", Group(u"/ROOT"), u"SALES", 40},
      {"the root's name", Group(u"/ROOT"), u"ROOT", 40},
      {"the root's name without case", Group(u"/ROOT/Sales"), u"root", 40},
      {"a name on the parent's path", Group(u"/ROOT/Sales"), u"Sales", 40},
      {"an empty name", Group(u"/ROOT"), u"", 43},
      {"a name holding /", Group(u"/ROOT"), u"A/B", 43},
      {"a parent without ID", parentWithoutId, u"East", 43},
      {"a parent that is not there", missingParent, u"East", 9},
  };
  for (const Case& c : cases) {
    OKesServiceGroup group;
    group.SetStringW("Name", c.name);
    const retcode rc = service_.CreateServiceGroup(group, c.parent);
    EXPECT_EQ(rc.GetKind(), RCK_ACCOUNT) << c.what;
    EXPECT_EQ(rc.GetCode(), c.code) << c.what;
  }
  EXPECT_EQ(Paths(), (PathList{"/ROOT", "/ROOT/Sales"}));
}

TEST_F(ServiceGroupsTest, RenameRewritesThePathsBelow) {
  MakeGroups({u"/ROOT/A", u"/ROOT/A/B", u"/ROOT/A/B/D", u"/ROOT/A/B/D/E", u"/ROOT/A/X", u"/ROOT/A/X/C", u"/ROOT/A/BB"});
  const std::int32_t dParent = Group(u"/ROOT/A/B/D").GetInt32("ParentGroupID");
  struct Case {
    const char16_t* name;
    std::int64_t code;
  };
  const Case refused[] = {
      {u"b", 40},     // its own name in another case
      {u"A", 40},     // an ancestor's name
      {u"root", 40},  // the root's
      {u"C", 40},     // a live group of that name below the parent
      {u"BB", 40},    // a sibling's path
      {u"", 43},
      {u"C/D", 43},
  };
  for (const Case& c : refused)
    EXPECT_EQ(service_.RenameServiceGroup(Group(u"/ROOT/A/B"), OString(c.name)).GetCode(), c.code) << Utf8(c.name);

  Exec(u"UPDATE ServiceGroups SET isDeleted = 1 WHERE Name = 'C'");
  ASSERT_TRUE(service_.RenameServiceGroup(Group(u"/ROOT/A/B"), OString(u"C")).IsSuccess());
  EXPECT_EQ(Paths(), (PathList{"/ROOT", "/ROOT/A", "/ROOT/A/BB", "/ROOT/A/C", "/ROOT/A/C/D", "/ROOT/A/C/D/E", "/ROOT/A/X"}));
  EXPECT_EQ(GetNameText(Group(u"/ROOT/A/C")), u"C");
  EXPECT_EQ(Group(u"/ROOT/A/C/D").GetInt32("ParentGroupID"), dParent);
}

TEST_F(ServiceGroupsTest, NamesWithQuotesAndWildcardsRenameAndMoveTheirOwnSubtreeOnly) {
  MakeGroups({u"/ROOT/O'Brien", u"/ROOT/O'Brien/Kids", u"/ROOT/O_Brien", u"/ROOT/O_Brien/Kids", u"/ROOT/OXBrien",
              u"/ROOT/OXBrien/Kids", u"/ROOT/100%"});
  ASSERT_TRUE(service_.RenameServiceGroup(Group(u"/ROOT/O_Brien"), OString(u"It's")).IsSuccess());
  ASSERT_TRUE(service_.MoveServiceGroup(Group(u"/ROOT/O'Brien"), Group(u"/ROOT/100%")).IsSuccess());
  EXPECT_EQ(Paths(), (PathList{"/ROOT", "/ROOT/100%", "/ROOT/100%/O'Brien", "/ROOT/100%/O'Brien/Kids", "/ROOT/It's",
                            "/ROOT/It's/Kids", "/ROOT/OXBrien", "/ROOT/OXBrien/Kids"}));
}

TEST_F(ServiceGroupsTest, MoveKeepsTheTreeAcyclic) {
  MakeGroups({u"/ROOT/A", u"/ROOT/A/B", u"/ROOT/A/B/D", u"/ROOT/C"});
  OKesServiceGroup misnamed = Group(u"/ROOT/A").Clone();
  misnamed.SetStringW("Name", u"Z");
  struct Case {
    const char* what;
    OKesServiceGroup group;
    const char16_t* parent;
    std::int64_t code;
  };
  const Case refused[] = {
      {"under one of its descendants", Group(u"/ROOT/A"), u"/ROOT/A/B", 41},
      {"under itself", Group(u"/ROOT/A"), u"/ROOT/A", 41},
      {"a value whose name is not its path's", misnamed, u"/ROOT/A/B/D", 41},
      {"under its own parent", Group(u"/ROOT/A/B"), u"/ROOT/A", 40},
      {"the root", Group(u"/ROOT"), u"/ROOT/C", 45},
  };
  for (const Case& c : refused) EXPECT_EQ(service_.MoveServiceGroup(c.group, Group(c.parent)).GetCode(), c.code) << c.what;

  ASSERT_TRUE(service_.MoveServiceGroup(Group(u"/ROOT/A/B"), Group(u"/ROOT/C")).IsSuccess());
  EXPECT_EQ(Paths(), (PathList{"/ROOT", "/ROOT/A", "/ROOT/C", "/ROOT/C/B", "/ROOT/C/B/D"}));
  EXPECT_EQ(Group(u"/ROOT/C/B").GetInt32("ParentGroupID"), GroupId(u"/ROOT/C"));
}

TEST_F(ServiceGroupsTest, TheRootStaysAsItIs) {
  MakeGroups({u"/ROOT/A"});
  EXPECT_EQ(service_.DeleteServiceGroup(Group(u"/ROOT"), 0).GetCode(), 45);
  EXPECT_EQ(service_.RenameServiceGroup(Group(u"/ROOT"), OString(u"TOP")).GetCode(), 45);
  EXPECT_EQ(service_.SetServiceGroupDescription(Group(u"/ROOT"), OString(u"x")).GetCode(), 45);
  // The root test comes before the checks of the move, which this caller would fail.
  Exec(u"DELETE FROM KesAccountRoles");
  EXPECT_EQ(service_.MoveServiceGroup(Group(u"/ROOT"), Group(u"/ROOT/A")).GetCode(), 45);
  // Only the exact path is the root.
  OKesServiceGroup lower = Group(u"/ROOT").Clone();
  lower.SetStringW("Bindstring", u"/root");
  EXPECT_EQ(service_.MoveServiceGroup(lower, Group(u"/ROOT/A")).GetCode(), 44);
}

TEST_F(ServiceGroupsTest, PathsInAnotherCaseRewriteTheStoredPaths) {
  MakeGroups({u"/ROOT/A", u"/ROOT/A/B", u"/ROOT/A/B/D", u"/ROOT/X"});
  const auto lower = [&](const char16_t* path, const char16_t* typed) {
    OKesServiceGroup group = Group(path).Clone();
    group.SetStringW("Bindstring", typed);
    return group;
  };
  ASSERT_TRUE(service_.RenameServiceGroup(lower(u"/ROOT/A", u"/root/a"), OString(u"C")).IsSuccess());
  EXPECT_EQ(Paths(), (PathList{"/ROOT", "/ROOT/C", "/ROOT/C/B", "/ROOT/C/B/D", "/ROOT/X"}));
  ASSERT_TRUE(service_.MoveServiceGroup(lower(u"/ROOT/C/B", u"/root/c/b"), lower(u"/ROOT/X", u"/root/x")).IsSuccess());
  EXPECT_EQ(Paths(), (PathList{"/ROOT", "/ROOT/C", "/ROOT/X", "/ROOT/X/B", "/ROOT/X/B/D"}));
  ASSERT_EQ(service_.CreateServiceGroup([] {
              OKesServiceGroup group;
              group.SetStringW("Name", u"E");
              return group;
            }(), lower(u"/ROOT/X/B", u"/root/x/b")).GetCode(), 0);
  EXPECT_EQ(Paths(), (PathList{"/ROOT", "/ROOT/C", "/ROOT/X", "/ROOT/X/B", "/ROOT/X/B/D", "/ROOT/X/B/E"}));

  // Past the checks, the root's path in another case is the stored root.
  const PathList before = Paths();
  EXPECT_EQ(service_.RenameServiceGroup(lower(u"/ROOT", u"/root"), OString(u"Top")).GetCode(), 45);
  EXPECT_EQ(service_.DeleteServiceGroup(lower(u"/ROOT", u"/root"), 0).GetCode(), 45);
  EXPECT_EQ(service_.SetServiceGroupDescription(lower(u"/ROOT", u"/root"), OString(u"x")).GetCode(), 45);
  EXPECT_EQ(service_.MoveServiceGroup(lower(u"/ROOT", u"/root"), Group(u"/ROOT/X")).GetCode(), 45);
  EXPECT_EQ(Paths(), before);
}

// The rights are read by the value's ID: a value carrying another group's path changes nothing.
TEST_F(ServiceGroupsTest, AValueWhosePathIsAnotherGroupsChangesNothing) {
  MakeGroups({u"/ROOT/Mine", u"/ROOT/Other", u"/ROOT/Other/Kid"});
  Join(u"/ROOT/Mine", StoredAccount(63).GetInt32("ID"));
  GiveRole(63, kAccountManagerRole, u"/ROOT/Mine");
  record_.SetInt32("ID", 0);
  record_.SetStringW("Bindstring", GetBindstringText(Account(63)));
  record_.SetStringW("displayName", u"KESTRAVA\\user63");
  ASSERT_EQ(service_.GetCurrentAccount().GetInt32("ID"), 63);

  OKesServiceGroup forged = Group(u"/ROOT/Mine").Clone();
  forged.SetStringW("Name", u"Other");
  forged.SetStringW("Bindstring", u"/ROOT/Other");
  OKesServiceGroup child;
  child.SetStringW("Name", u"Planted");
  const PathList before = Paths();
  struct Case {
    const char* what;
    std::function<retcode()> run;
  };
  const Case cases[] = {
      {"rename", [&] { return service_.RenameServiceGroup(forged, OString(u"Taken")); }},
      {"move", [&] { return service_.MoveServiceGroup(forged, Group(u"/ROOT/Mine")); }},
      {"delete", [&] { return service_.DeleteServiceGroup(forged, 0); }},
      {"create below", [&] { return service_.CreateServiceGroup(child, forged); }},
  };
  for (const Case& c : cases) {
    const retcode rc = c.run();
    EXPECT_EQ(rc.GetKind(), RCK_ACCOUNT) << c.what;
    EXPECT_EQ(rc.GetCode(), 9) << c.what;
    EXPECT_EQ(Paths(), before) << c.what;
  }
  // The same caller changes its own group.
  EXPECT_TRUE(service_.RenameServiceGroup(Group(u"/ROOT/Mine"), OString(u"Ours")).IsSuccess());
}

TEST_F(ServiceGroupsTest, DescriptionsChangeThroughACurrentValueOnly) {
  MakeGroups({u"/ROOT/A"});
  const OKesServiceGroup current = Group(u"/ROOT/A");
  ASSERT_TRUE(service_.SetServiceGroupDescription(current, OString(u"first")).IsSuccess());
  EXPECT_EQ(GetDescriptionText(Group(u"/ROOT/A")), u"first");
  // The value still carries the old description: nothing changes, and that is a success.
  EXPECT_TRUE(service_.SetServiceGroupDescription(current, OString(u"second")).IsSuccess());
  EXPECT_EQ(GetDescriptionText(Group(u"/ROOT/A")), u"first");
}

TEST_F(ServiceGroupsTest, DeleteTakesTheWholeSubtreeAndItsMemberships) {
  MakeGroups({u"/ROOT/A", u"/ROOT/A/B", u"/ROOT/A/B/D", u"/ROOT/A/C", u"/ROOT/E"});
  Join(u"/ROOT/A/B/D", StoredAccount(60).GetInt32("ID"));
  Join(u"/ROOT/A", StoredAccount(61).GetInt32("ID"));
  Join(u"/ROOT/E", 61);

  EXPECT_EQ(service_.DeleteServiceGroup(Group(u"/ROOT/A"), 1).GetCode(), 30);
  EXPECT_EQ(Paths().size(), 6u);
  ASSERT_TRUE(service_.DeleteServiceGroup(Group(u"/ROOT/A/C"), 1).IsSuccess());  // no child groups
  ASSERT_TRUE(service_.DeleteServiceGroup(Group(u"/ROOT/A"), 0).IsSuccess());
  EXPECT_EQ(Paths(), (PathList{"/ROOT", "/ROOT/E"}));
  EXPECT_EQ(Ints(u"SELECT KesAccountID FROM ServiceGroupAccounts WHERE isDeleted = 0 ORDER BY KesAccountID"),
            (std::vector<std::int32_t>{kAnna, 61}));
}

TEST_F(ServiceGroupsTest, AFailureInsideASubtreeDeleteLeavesTheTreeAsItWas) {
  MakeGroups({u"/ROOT/A", u"/ROOT/A/B", u"/ROOT/A/B/D", u"/ROOT/A/C", u"/ROOT/A/C/F"});
  Join(u"/ROOT/A/B/D", StoredAccount(60).GetInt32("ID"));
  Join(u"/ROOT/A/B", 60);
  const std::vector<std::int32_t> before = LiveRows();

  // The database refuses to mark C/F deleted, after B, B/D and their memberships were.
  Exec(u"CREATE TRIGGER FailF BEFORE UPDATE ON ServiceGroups WHEN OLD.Name = 'F' "
       u"BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const retcode failed = service_.DeleteServiceGroup(Group(u"/ROOT/A"), 0);
  EXPECT_EQ(failed.GetKind(), RCK_DATABASE);
  EXPECT_EQ(LiveRows(), before);
  Exec(u"DROP TRIGGER FailF");

  // The current account refuses to remove itself from C, after the same steps.
  Join(u"/ROOT/A/C", kAnna);
  const std::vector<std::int32_t> withAnna = LiveRows();
  EXPECT_EQ(service_.DeleteServiceGroup(Group(u"/ROOT/A"), 0).GetCode(), 45);
  EXPECT_EQ(LiveRows(), withAnna);
}

// A list of child groups or of members that cannot be read fails the deletion: the group is not marked
// deleted over children or memberships left live.
TEST_F(ServiceGroupsTest, AListThatDoesNotReadFailsTheDelete) {
  MakeGroups({u"/ROOT/A", u"/ROOT/A/B"});
  Join(u"/ROOT/A", StoredAccount(60).GetInt32("ID"));
  const std::vector<std::int32_t> before = LiveRows();
  // A column whose value the database cannot compute for one row: reading that row fails.
  const struct {
    const char16_t* table;
    const char16_t* row;
  } cases[] = {
      {u"ServiceGroups", u"Name = 'B'"},  // the child groups of A
      {u"KesAccounts", u"ID = 60"},       // the members of A
  };
  for (const auto& c : cases) {
    const std::u16string table = c.table;
    SCOPED_TRACE(Utf8(table));
    Exec(u"ALTER TABLE " + table + u" ADD COLUMN Unreadable INTEGER GENERATED ALWAYS AS (CASE WHEN " + c.row +
         u" THEN abs(-9223372036854775807 - 1) END) VIRTUAL");
    EXPECT_EQ(service_.DeleteServiceGroup(Group(u"/ROOT/A"), 0).GetKind(), RCK_DATABASE);
    EXPECT_EQ(LiveRows(), before);
    Exec(u"ALTER TABLE " + table + u" DROP COLUMN Unreadable");
  }
  ASSERT_TRUE(service_.DeleteServiceGroup(Group(u"/ROOT/A"), 0).IsSuccess());
  EXPECT_EQ(Paths(), PathList{"/ROOT"});
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement::testing
