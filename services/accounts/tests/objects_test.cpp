#include <gtest/gtest.h>

#include <cstdint>

#include "core/startup.h"
#include "services/accounts/accountobjects.h"
#include "services/accounts/accounttables.h"

namespace Services::KCoS::KesActManagement {
namespace {

TEST(AccountObjects, ValuesShareTheirBody) {
  OKesAccount account;
  EXPECT_EQ(OKesAccount::GetID(account), 0);
  EXPECT_EQ(account.GetPropertyType("ID"), 0);

  OKesAccount copy(account);
  copy.SetInt32("ID", 7);
  OKesServiceGroup onTheSameBody(account);
  onTheSameBody.SetStringW("Bindstring", u"/ROOT/Sales");
  EXPECT_EQ(OKesAccount::GetID(account), 7);
  EXPECT_EQ(GetBindstringText(account), u"/ROOT/Sales");
  EXPECT_EQ(OKesAccount::GetBindstring(copy).GetWString(), u"/ROOT/Sales");
}

TEST(AccountObjects, ConstantsAreIndependentCopiesOfTheStartUpRecords) {
  EXPECT_EQ(OKesAccount::GetID(RootServiceGroup()), 0);  // nothing before start-up
  LibraryStartup startup;
  startup.Start();

  OKesServiceGroup root = RootServiceGroup();
  EXPECT_EQ(OKesAccount::GetID(root), 1);
  EXPECT_EQ(GetNameText(root), u"ROOT");
  EXPECT_EQ(GetBindstringText(root), u"/ROOT");
  EXPECT_EQ(GetDescriptionText(root), u"Root Service Group with all admin rights");
  EXPECT_EQ(root.GetPropertyType("ParentGroupID"), 0);
  EXPECT_EQ(root.GetPropertyType("isDeleted"), 0);
  root.SetStringW("Bindstring", u"/changed");
  EXPECT_EQ(GetBindstringText(RootServiceGroup()), u"/ROOT");

  const OKesAccount shared = SharedAccount();
  EXPECT_EQ(OKesAccount::GetID(shared), 100000);
  EXPECT_EQ(OKesAccount::GetDisplayName(shared).GetWString(), u"SharedUser");
  EXPECT_EQ(shared.GetInt32("Type"), 0);
  EXPECT_EQ(shared.GetPropertyType("Bindstring"), CoreObjects::DT_STRINGW);
  EXPECT_EQ(shared.GetPropertyType("isDeleted"), CoreObjects::DT_BOOL);
}

TEST(AccountObjects, MessagesOfKindSeven) {
  struct Case {
    std::int64_t code;
    const char16_t* text;
  };
  const Case cases[] = {
      {0, u"Account Management operation is successful."},
      {1, u"Kestrava database is not initialized or ready for Account Service"},
      {20, u"Specified role does not exist"},
      {28, u"Specified role does not exist"},
      {33, u"Specified account does not have role "},
      {40, u"Specifeid service group already exists"},
      {47, u"Role has references in Group or Accounts"},
      {3, u"An Account management operation failed"},
      {21, u"An Account management operation failed"},
      {48, u"An Account management operation failed"},
      {-1, u"An Account management operation failed"},
      {(std::int64_t{1} << 32) + 4, u"An Account management operation failed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatAccountRetcode(retcode::Make(RCK_ACCOUNT, c.code)), c.text) << c.code;

  const retcode made = MakeAccountRetcode(-2);
  EXPECT_EQ(made.GetKind(), RCK_ACCOUNT);
  EXPECT_EQ(made.GetCode(), -2);
  EXPECT_EQ(MakeAccountRetcode(nullptr, 9).GetText(), u"");
  EXPECT_EQ(MakeAccountRetcode(u"driver text", 9).GetText(), u"driver text");
}

TEST(AccountTables, RowsTakeOnlyTheirTablesColumns) {
  RolesTable roles(nullptr);
  const std::unique_ptr<RolesTableRow> row = roles.CreateRow();
  EXPECT_EQ(row->GetTableName(), u"Roles");
  EXPECT_EQ(row->GetSchema(), &roles.Schema());

  OAccountRole role;
  role.SetInt32("ID", 5);
  role.SetStringW("Name", u"Help desk");
  role.SetBool("system", true);
  row->FillFrom(role);
  EXPECT_EQ(row->GetInt32("ID"), 5);
  EXPECT_EQ(row->GetStringW("Name"), u"Help desk");
  EXPECT_EQ(row->GetPropertyType("IsSystemRole"), 0);
  EXPECT_EQ(row->GetPropertyType("system"), 0);
}

TEST(AccountTables, KeysAndTableLocks) {
  RoleRightsTable links(nullptr);
  ASSERT_EQ(links.Schema().Keys().size(), 2u);
  for (const auto& key : links.Schema().Keys()) EXPECT_EQ(key->kind, KestravaDL::KeyKind::ForeignKey);

  ServiceGroupAccountsTable memberships(nullptr);
  const auto& keys = memberships.Schema().Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0]->kind, KestravaDL::KeyKind::PrimaryKey);
  EXPECT_EQ(keys[0]->column, u"ID");
  EXPECT_EQ(keys[0]->second, u"ServiceGroupAccounts");
  EXPECT_EQ(keys[0]->third, u"");
  EXPECT_EQ(keys[2]->column, u"KesAccountID");
  EXPECT_EQ(keys[2]->second, u"ID");
  EXPECT_EQ(keys[2]->third, u"KesAccounts");

  ServiceGroupAccountsTable another(nullptr);
  EXPECT_EQ(memberships.GetTableMutex(), another.GetTableMutex());
  EXPECT_NE(memberships.GetTableMutex(), links.GetTableMutex());
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement
