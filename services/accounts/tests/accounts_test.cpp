#include "services/accounts/accesschecks.h"
#include "services/accounts/tests/account_fixture.h"

namespace Services::KCoS::KesActManagement::testing {
namespace {

using AccountsTest = AccountServiceTest;

std::vector<std::int32_t> Ids(const ODataObjectList& list) {
  std::vector<std::int32_t> ids;
  int position = list.GetHeadPosition();
  while (position != 0) ids.push_back(OKesAccount::GetID(list.GetNext(position)));
  return ids;
}

TEST_F(AccountsTest, AddedAccountsGetNewIdsOnce) {
  OKesAccount bert;
  bert.SetInt32("Type", 1);
  bert.SetStringW("Bindstring", u"LDAP://CN=Bert,DC=kestrava,DC=test");
  bert.SetStringW("displayName", u"KESTRAVA\\bert");
  std::int32_t id = -7;
  ASSERT_TRUE(service_.AddAccount(bert, &id).IsSuccess());
  EXPECT_EQ(id, 1);
  EXPECT_EQ(bert.GetPropertyType("isDeleted"), CoreObjects::DT_BOOL);

  // The same directory path under another display name is the same account.
  OKesAccount again;
  again.SetInt32("Type", 1);
  again.SetStringW("Bindstring", u"ldap://cn=bert,dc=kestrava,dc=test");
  again.SetStringW("displayName", u"other");
  std::int32_t storedId = 0;
  const retcode exists = service_.AddAccount(again, &storedId);
  EXPECT_EQ(exists.GetKind(), RCK_ACCOUNT);
  EXPECT_EQ(exists.GetCode(), 4);
  EXPECT_EQ(storedId, 1);

  // Once deleted, the path is free for a new account.
  ASSERT_TRUE(service_.DeleteAccount(bert).IsSuccess());
  ASSERT_TRUE(service_.AddAccount(again, &storedId).IsSuccess());
  EXPECT_EQ(storedId, 2);
  EXPECT_EQ(Ints(u"SELECT ID FROM KesAccounts WHERE Bindstring = 'LDAP://CN=Bert,DC=kestrava,DC=test' ORDER BY ID"),
            (std::vector<std::int32_t>{1, 2}));
}

TEST_F(AccountsTest, OnlyAccountManagersOfTheRootAddAndDelete) {
  Exec(u"DELETE FROM KesAccountRoles");
  std::int32_t id = -7;
  const retcode denied = service_.AddAccount(Account(90), &id);
  EXPECT_EQ(denied.GetCode(), 44);
  EXPECT_EQ(id, -7);
  EXPECT_EQ(service_.DeleteAccount(service_.GetCurrentAccount()).GetCode(), 44);

  GiveRole(kAnna, kAccountManagerRole, u"/ROOT");
  EXPECT_TRUE(service_.AddAccount(Account(90), &id).IsSuccess());
  Exec(u"UPDATE ServiceGroupAccounts SET isDeleted = 1 WHERE KesAccountID = 50");
  EXPECT_EQ(service_.AddAccount(Account(91), &id).GetCode(), 44);  // 17 from the check becomes 44
  EXPECT_EQ(service_.DeleteAccount(Account(90)).GetCode(), 17);
}

TEST_F(AccountsTest, DeletedAccountsLoseTheirMembershipsAndLeaveTheList) {
  MakeGroups({u"/ROOT/Sales"});
  const OKesAccount carl = StoredAccount(60);
  StoredAccount(61);
  Join(u"/ROOT/Sales", 60);
  Join(u"/ROOT", 60);

  ASSERT_TRUE(service_.DeleteAccount(carl).IsSuccess());
  EXPECT_EQ(Ints(u"SELECT isDeleted FROM KesAccounts WHERE ID = 60"), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(Ints(u"SELECT isDeleted FROM ServiceGroupAccounts WHERE KesAccountID = 60"),
            (std::vector<std::int32_t>{1, 1}));
  std::int32_t id = 0;
  EXPECT_FALSE(service_.AccountExists(carl, &id));
  EXPECT_EQ(id, -1);

  ODataObjectList list;
  list.AddTail(Account(5));  // entries already there stay, the live rows go in front in reverse order
  ASSERT_TRUE(service_.GetAccounts(list).IsSuccess());
  EXPECT_EQ(Ids(list), (std::vector<std::int32_t>{61, 50, 5}));
}

TEST_F(AccountsTest, DeleteActsOnTheLiveAccountOfTheValuesIdAndPathOnly) {
  const OKesAccount carl = StoredAccount(60);
  StoredAccount(61);
  Join(u"/ROOT", 60);
  Join(u"/ROOT", 61);
  OKesAccount carlWithIdOf61 = carl.Clone();
  carlWithIdOf61.SetInt32("ID", 61);
  OKesAccount madeUp = Account(62);
  madeUp.SetInt32("ID", 61);
  OKesAccount stale = carl.Clone();
  stale.SetStringW("displayName", u"KESTRAVA\\carl (old name)");
  struct Case {
    const char* what;
    OKesAccount account;
    std::int64_t code;
  };
  const Case cases[] = {
      {"another account's ID", carlWithIdOf61, 6},
      {"a path nobody has, with a stored ID", madeUp, 6},
      {"a display name changed since", stale, 0},
  };
  const auto live = [&] {
    return Ints(u"SELECT ID FROM KesAccounts WHERE isDeleted = 0 UNION ALL "
                u"SELECT KesAccountID + 1000 FROM ServiceGroupAccounts WHERE isDeleted = 0 ORDER BY 1");
  };
  EXPECT_EQ(live(), (std::vector<std::int32_t>{kAnna, 60, 61, 1000 + kAnna, 1060, 1061}));
  for (const Case& c : cases) {
    EXPECT_EQ(service_.DeleteAccount(c.account).GetCode(), c.code) << c.what;
    if (c.code != 0) {
      EXPECT_EQ(live(), (std::vector<std::int32_t>{kAnna, 60, 61, 1000 + kAnna, 1060, 1061})) << c.what;
    }
  }
  EXPECT_EQ(live(), (std::vector<std::int32_t>{kAnna, 61, 1000 + kAnna, 1061}));
}

TEST_F(AccountsTest, DeleteOfAnAccountIsOneTransaction) {
  const OKesAccount carl = StoredAccount(60);
  Join(u"/ROOT", 60);
  Exec(u"CREATE TRIGGER FailMemberships BEFORE UPDATE ON ServiceGroupAccounts "
       u"BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const retcode rc = service_.DeleteAccount(carl);
  EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
  EXPECT_EQ(Ints(u"SELECT isDeleted FROM KesAccounts WHERE ID = 60"), (std::vector<std::int32_t>{0}));
}

TEST_F(AccountsTest, AnEmptyAccountValueFindsTheSharedAccount) {
  Exec(u"INSERT INTO KesAccounts (ID, Type, Bindstring, isDeleted, displayName) VALUES (100000, 0, '', 0, 'SharedUser')");
  OKesAccount empty;
  std::int32_t id = 0;
  EXPECT_TRUE(service_.AccountExists(empty, &id));
  EXPECT_EQ(id, 100000);
  EXPECT_EQ(empty.GetPropertyType("isDeleted"), CoreObjects::DT_BOOL);  // set on the caller's value
  EXPECT_TRUE(service_.AccountExists(SharedAccount(), &id));
}

TEST_F(AccountsTest, HasAccountsCountsEveryRow) {
  EXPECT_FALSE(service_.HasAccounts());  // Anna's row alone
  AddAccountRow(61, u"LDAP://CN=Gone", u"gone", true);
  EXPECT_TRUE(service_.HasAccounts());
}

TEST_F(AccountsTest, AccountsFromNtNames) {
  OKesAccount account;
  account.SetStringW("stale", u"x");
  ASSERT_TRUE(service_.GetAccountFromNTName(u"kestrava\\ANNA", account).IsSuccess());
  EXPECT_EQ(account.GetPropertyType("stale"), 0);
  EXPECT_EQ(account.GetInt32("Type"), 1);
  EXPECT_EQ(GetBindstringText(account), kAnnaPath);
  EXPECT_EQ(OKesAccount::GetDisplayName(account).GetWString(), u"kestrava\\ANNA");
  EXPECT_EQ(OKesAccount::GetID(account), kAnna);  // found without case

  OKesAccount unknown;
  unknown.SetInt32("ID", 3);
  const retcode rc = service_.GetAccountFromNTName(u"KESTRAVA\\nobody", unknown);
  EXPECT_EQ(rc.GetKind(), RCK_WIN32);
  EXPECT_EQ(rc.GetCode(), ERROR_NONE_MAPPED);
  EXPECT_TRUE(unknown.IsEmpty());

  std::u16string name = u"stale";
  ASSERT_TRUE(service_.GetNTAccountName(account, &name).IsSuccess());
  EXPECT_EQ(name, u"KESTRAVA\\anna");
}

TEST_F(AccountsTest, WithoutAFreeAdapter) {
  MakeGroups({u"/ROOT/Sales"});
  const OKesServiceGroup sales = Group(u"/ROOT/Sales");
  const OKesAccount anna = service_.GetCurrentAccount();
  AllAdaptersTaken busy;
  ODataObjectList list;
  std::int32_t id = -7;
  const retcode results[] = {
      service_.AddAccount(Account(90), &id),
      service_.DeleteAccount(Account(90)),
      service_.GetAccounts(list),
      service_.CreateServiceGroup(sales, sales),
      service_.DeleteServiceGroup(sales, 0),
      service_.RenameServiceGroup(sales, OString(u"X")),
      service_.SetServiceGroupDescription(sales, OString(u"X")),
      service_.MoveServiceGroup(RootServiceGroup(), sales),
      service_.GetChildServiceGroups(sales, list),
      service_.AddAccountToServiceGroup(sales, Account(90)),
      service_.RemoveAccountFromServiceGroup(sales, Account(90)),
      service_.GetServiceGroupMembers(sales, list),
      service_.GetAccountServiceGroups(anna, list, true),
  };
  for (const retcode& rc : results) {
    EXPECT_EQ(rc.GetKind(), RCK_ACCOUNT);
    EXPECT_EQ(rc.GetCode(), 1);
  }
  EXPECT_EQ(id, -7);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_FALSE(service_.HasAccounts());
  EXPECT_TRUE(service_.AccountExists(Account(90), &id));
  EXPECT_EQ(id, -7);
  EXPECT_TRUE(service_.HasChildServiceGroups(sales));
  EXPECT_TRUE(service_.HasServiceGroupMembers(sales));
  EXPECT_FALSE(service_.HasRight(sales, kRightAdministrator, anna));
}

TEST_F(AccountsTest, TheServiceAndItsMessagesAreRegisteredAtStartUp) {
  std::u16string text;
  FormatRetcodeMessage(text, MakeAccountRetcode(u"detail", 44));
  EXPECT_EQ(text, u"Access Denied for Account Service\ndetail");
  FormatRetcodeMessage(text, MakeAccountRetcode(45));
  EXPECT_EQ(text, u"Requested operation is not allowed");

  CProxyService* made = CreateService(ServiceKind::Account);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetServiceId(), 0xD010);
  EXPECT_EQ(made->CreateSubService(1), nullptr);
  made->DestroySelf();

  IKesActManagerImpl* shared = GetAccountService();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(GetAccountService(), shared);
  EXPECT_EQ(shared->GetServiceName(), u"Account Management Service");
  EXPECT_EQ(shared->GetSqliteUpgradeScript(), u"DBScripts\\SQLITE\\AccountsMgmtUpgrade_Sqlite.sql");
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement::testing
