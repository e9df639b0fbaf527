#include "services/accounts/tests/account_fixture.h"

namespace Services::KCoS::KesActManagement::testing {
namespace {

using MembershipsTest = AccountServiceTest;

std::vector<std::string> PathsOf(const ODataObjectList& list) {
  std::vector<std::string> paths;
  int position = list.GetHeadPosition();
  while (position != 0) paths.push_back(Utf8(GetBindstringText(list.GetNext(position))));
  return paths;
}

TEST_F(MembershipsTest, AddAndRemoveMembers) {
  MakeGroups({u"/ROOT/Sales", u"/ROOT/Sales/East"});
  const OKesServiceGroup sales = Group(u"/ROOT/Sales");
  const OKesAccount bert = StoredAccount(60);
  ASSERT_TRUE(service_.AddAccountToServiceGroup(sales, bert).IsSuccess());
  EXPECT_EQ(service_.AddAccountToServiceGroup(sales, bert).GetCode(), 15);
  EXPECT_TRUE(service_.HasServiceGroupMembers(sales));

  ODataObjectList members;
  ASSERT_TRUE(service_.GetServiceGroupMembers(sales, members).IsSuccess());
  ASSERT_EQ(members.GetCount(), 1u);
  EXPECT_EQ(OKesAccount::GetDisplayName(members.GetHead()).GetWString(), u"KESTRAVA\\user60");

  // Removing someone who is no member changes nothing; the caller cannot remove itself.
  EXPECT_TRUE(service_.RemoveAccountFromServiceGroup(sales, Account(61)).IsSuccess());
  EXPECT_EQ(service_.RemoveAccountFromServiceGroup(Group(u"/ROOT"), service_.GetCurrentAccount()).GetCode(), 45);
  ASSERT_TRUE(service_.RemoveAccountFromServiceGroup(sales, bert).IsSuccess());
  EXPECT_FALSE(service_.HasServiceGroupMembers(sales));

  // Added again: a second row for the pair.
  ASSERT_TRUE(service_.AddAccountToServiceGroup(sales, bert).IsSuccess());
  EXPECT_EQ(Ints(u"SELECT isDeleted FROM ServiceGroupAccounts WHERE KesAccountID = 60 ORDER BY ID"),
            (std::vector<std::int32_t>{1, 0}));
}

TEST_F(MembershipsTest, OnlyALiveAccountJoinsAndUnderItsOwnId) {
  MakeGroups({u"/ROOT/Sales"});
  const OKesServiceGroup sales = Group(u"/ROOT/Sales");
  StoredAccount(60);
  AddAccountRow(62, GetBindstringText(Account(62)), u"gone", true);
  OKesAccount pathOf60IdOf61 = Account(60);
  pathOf60IdOf61.SetInt32("ID", 61);
  struct Case {
    const char* what;
    OKesAccount account;
  };
  const Case cases[] = {
      {"an ID no account has yet", Account(61)},
      {"another account's path", pathOf60IdOf61},
      {"a deleted account", Account(62)},
  };
  for (const Case& c : cases) {
    const retcode rc = service_.AddAccountToServiceGroup(sales, c.account);
    EXPECT_EQ(rc.GetKind(), RCK_ACCOUNT) << c.what;
    EXPECT_EQ(rc.GetCode(), 6) << c.what;
  }
  EXPECT_TRUE(Ints(u"SELECT KesAccountID FROM ServiceGroupAccounts WHERE ServiceGroupID = " + Id(GroupId(u"/ROOT/Sales")))
                  .empty());
}

TEST_F(MembershipsTest, MembersOfGroupsBelowBelongButAreNotListed) {
  MakeGroups({u"/ROOT/Sales", u"/ROOT/Sales/East"});
  Join(u"/ROOT/Sales/East", StoredAccount(60).GetInt32("ID"));
  const OKesServiceGroup sales = Group(u"/ROOT/Sales");
  EXPECT_EQ(service_.AddAccountToServiceGroup(sales, Account(60)).GetCode(), 15);
  EXPECT_FALSE(service_.HasServiceGroupMembers(sales));
  ODataObjectList members;
  members.AddTail(Account(1));
  EXPECT_EQ(service_.GetServiceGroupMembers(sales, members).GetCode(), 31);
  EXPECT_EQ(members.GetCount(), 1u);
}

TEST_F(MembershipsTest, ChildGroups) {
  MakeGroups({u"/ROOT/Sales", u"/ROOT/Sales/East", u"/ROOT/Sales/West", u"/ROOT/Sales/Old", u"/ROOT/Sales/East/Kid"});
  Exec(u"UPDATE ServiceGroups SET isDeleted = 1 WHERE Name = 'Old'");
  ODataObjectList children;
  ASSERT_TRUE(service_.GetChildServiceGroups(Group(u"/ROOT/Sales"), children).IsSuccess());
  EXPECT_EQ(PathsOf(children), (std::vector<std::string>{"/ROOT/Sales/East", "/ROOT/Sales/West"}));
  EXPECT_TRUE(service_.HasChildServiceGroups(Group(u"/ROOT/Sales")));
  EXPECT_FALSE(service_.HasChildServiceGroups(Group(u"/ROOT/Sales/West")));

  ODataObjectList none;
  const retcode leaf = service_.GetChildServiceGroups(Group(u"/ROOT/Sales/West"), none);
  EXPECT_TRUE(leaf.IsSuccess());
  EXPECT_EQ(leaf.GetKind(), RCK_HRESULT);
  EXPECT_EQ(none.GetCount(), 0u);

  OKesServiceGroup gone = Group(u"/ROOT/Sales").Clone();
  gone.SetStringW("Bindstring", u"/ROOT/Gone");
  EXPECT_EQ(service_.GetChildServiceGroups(gone, none).GetCode(), 9);
  EXPECT_EQ(service_.GetServiceGroupMembers(gone, none).GetCode(), 9);
  EXPECT_FALSE(service_.HasChildServiceGroups(gone));
  EXPECT_FALSE(service_.HasServiceGroupMembers(gone));
}

TEST_F(MembershipsTest, AnAccountsGroupsLeaveOutRemovedMembershipsAndDeletedGroups) {
  MakeGroups({u"/ROOT/Sales", u"/ROOT/Sales/East", u"/ROOT/Sales/East/Kid", u"/ROOT/Hr", u"/ROOT/Old", u"/ROOT/Left"});
  StoredAccount(60);
  Join(u"/ROOT/Sales/East/Kid", 60);
  Join(u"/ROOT/Hr", 60);
  Join(u"/ROOT/Old", 60);
  Join(u"/ROOT/Left", 60);
  Exec(u"UPDATE ServiceGroups SET isDeleted = 1 WHERE Name = 'Old'");
  Exec(u"UPDATE ServiceGroupAccounts SET isDeleted = 1 WHERE ServiceGroupID = " + Id(GroupId(u"/ROOT/Left")));

  ODataObjectList list;
  list.AddTail(Account(1));  // replaced
  const retcode direct = service_.GetAccountServiceGroups(Account(60), list, false);
  EXPECT_EQ(direct.GetKind(), RCK_HRESULT);
  EXPECT_EQ(direct.GetCode(), 0);
  EXPECT_EQ(PathsOf(list), (std::vector<std::string>{"/ROOT/Sales/East/Kid", "/ROOT/Hr"}));

  ASSERT_TRUE(service_.GetAccountServiceGroups(Account(60), list, true).IsSuccess());
  EXPECT_EQ(PathsOf(list), (std::vector<std::string>{"/ROOT/Sales/East/Kid", "/ROOT/Hr", "/ROOT", "/ROOT/Sales",
                                                     "/ROOT/Sales/East"}));

  ASSERT_TRUE(service_.GetAccountServiceGroups(Account(61), list, false).IsSuccess());
  EXPECT_EQ(list.GetCount(), 0u);
  ASSERT_TRUE(service_.GetAccountServiceGroups(Account(61), list, true).IsSuccess());
  EXPECT_EQ(PathsOf(list), (std::vector<std::string>{"/ROOT"}));
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement::testing
