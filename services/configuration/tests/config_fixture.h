// Test support for the configuration service: a temporary SQLite central database with the root and the
// account schemas, the groups /ROOT/A, /ROOT/A/B and /ROOT/C, the accounts Anna (50) and Bert (51), and
// account answers that the tests set (the current account, registrations and rights).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/startup.h"
#include "database/pool.h"
#include "database/tests/fixture.h"
#include "platform/text/utf.h"
#include "services/configuration/accountqueries.h"
#include "services/configuration/configservice.h"

namespace Services::KCoS::KesConfigManagement::testing {

inline std::string Utf8(const std::u16string& text) { return kes::text::toUtf8(text); }

class FakeAccounts : public AccountQueries {
 public:
  OKesAccount GetCurrentAccount() override { return current; }
  bool AccountExists(OKesAccount account) override { return registered.count(account.GetInt32("ID")) > 0; }
  bool HasRight(OKesServiceGroup group, std::int32_t right, OKesAccount account) override {
    return rights.count({group.GetInt32("ID"), right, account.GetInt32("ID")}) > 0;
  }

  OKesAccount current;
  std::set<std::int32_t> registered;
  std::set<std::tuple<std::int32_t, std::int32_t, std::int32_t>> rights;  // group, right, account
};

class ConfigServiceTest : public ::testing::Test {
 protected:
  static constexpr std::int32_t kAnna = 50;
  static constexpr std::int32_t kBert = 51;
  static constexpr std::int32_t kGroupA = 2;
  static constexpr std::int32_t kGroupAB = 3;
  static constexpr std::int32_t kGroupC = 4;

  void SetUp() override {
    AddConfigurationStartup(startup_);
    startup_.Start();
    ASSERT_TRUE(KestravaDL::testing::OpenCentralDatabase(scripts_, {u"/DBScripts/SQLITE/AccountMgmt_Sqlite.sql"}));
    Exec(u"INSERT INTO KesAccounts (ID, Type, Bindstring, displayName) VALUES (50, 1, 'LDAP://CN=Anna', 'KESTRAVA\\anna')");
    Exec(u"INSERT INTO KesAccounts (ID, Type, Bindstring, displayName) VALUES (51, 1, 'LDAP://CN=Bert', 'KESTRAVA\\bert')");
    Exec(u"INSERT INTO ServiceGroups (ID, Name, Bindstring, ParentGroupID) VALUES (2, 'A', '/ROOT/A', 1)");
    Exec(u"INSERT INTO ServiceGroups (ID, Name, Bindstring, ParentGroupID) VALUES (3, 'B', '/ROOT/A/B', 2)");
    Exec(u"INSERT INTO ServiceGroups (ID, Name, Bindstring, ParentGroupID) VALUES (4, 'C', '/ROOT/C', 1)");
    accounts_ = std::make_shared<FakeAccounts>();
    accounts_->current = Account(kAnna);
    accounts_->registered = {kAnna, kBert};
    SetAccountQueries(accounts_);
    const retcode rc = service_.Initialize(true);
    ASSERT_EQ(rc.GetCode(), 0) << Utf8(rc.GetText());
  }

  void TearDown() override {
    SetAccountQueries(nullptr);
    KestravaDL::DBAdapterPool::Instance().SetWaiter(nullptr);
    startup_.Shutdown();
  }

  void Exec(const std::u16string& statement) {
    KestravaDL::DBAdapterGuard guard;
    ASSERT_TRUE(guard);
    const retcode rc = guard->ExecuteScalar(statement);
    ASSERT_TRUE(rc.IsSuccess()) << Utf8(statement) << ": " << Utf8(rc.GetText());
  }

  // The first column of every row, as text.
  std::vector<std::string> Texts(const std::u16string& statement) {
    KestravaDL::DBAdapterGuard guard;
    const KestravaDL::ColumnDef column(u"V", KestravaDL::ColumnType::Text);
    CoreObjects::ODataObject result;
    EXPECT_TRUE(guard && guard->ExecuteQuery(statement, {&column}, result).IsSuccess()) << Utf8(statement);
    std::vector<std::string> values;
    const ODataObjectList rows = result.GetList("Rows");
    for (int position = rows.GetHeadPosition(); position != 0;) values.push_back(Utf8(rows.GetNext(position).GetStringW("V")));
    return values;
  }

  OKesAccount Account(std::int32_t id) {
    OKesAccount account;
    account.SetInt32("ID", id);
    account.SetInt32("Type", 1);
    account.SetStringW("Bindstring", id == kAnna ? u"LDAP://CN=Anna" : u"LDAP://CN=Bert");
    account.SetStringW("displayName", id == kAnna ? u"KESTRAVA\\anna" : u"KESTRAVA\\bert");
    return account;
  }
  // The shared account, registered.
  OKesAccount SharedAccount() {
    OKesAccount shared;
    shared.SetInt32("ID", KesActManagement::kSharedAccountId);
    accounts_->registered.insert(KesActManagement::kSharedAccountId);
    return shared;
  }
  static OKesServiceGroup Group(std::int32_t id) {
    OKesServiceGroup group;
    group.SetInt32("ID", id);
    return group;
  }
  void Grant(std::int32_t group, std::int32_t right, std::int32_t account) { accounts_->rights.insert({group, right, account}); }

  static OKesConfigObject Object(const std::u16string& name, std::int32_t type, const std::u16string& path) {
    OKesConfigObject object;
    object.SetInt32("Type", type);
    object.SetStringW("Name", name);
    object.SetStringW("Description", u"about " + name);
    ODataObject definition;
    definition.SetStringW("_scPath", path);
    object.SetObject("ODefinition", definition);
    return object;
  }
  static ODataObjectList List(std::initializer_list<ODataObject> objects) {
    ODataObjectList list;
    for (const ODataObject& object : objects) list.AddTail(object);
    return list;
  }
  // The call's result, made while the account is the current one.
  template <typename Call>
  auto As(const OKesAccount& account, Call call) {
    const OKesAccount current = accounts_->current;
    accounts_->current = account;
    auto result = call();
    accounts_->current = current;
    return result;
  }
  // The account's private objects of the type, listed while that account is the current one.
  ODataObjectList PrivateObjectsOf(std::int32_t type, const OKesAccount& account) {
    return As(account, [&] {
      ODataObjectList list;
      EXPECT_EQ(service_.GetPrivateObjects(type, account, list).GetCode(), 0);
      return list;
    });
  }
  // Stores the objects as the account's private objects, added while that account is the current one.
  retcode AddPrivateObjectsOf(std::int32_t type, const OKesAccount& account, ODataObjectList objects) {
    return As(account, [&] { return service_.AddPrivateObjects(type, account, objects, 0); });
  }
  // Anna's private object "Rule" of Type 1, stored and enforced by her on each group, as she lists it.
  ODataObjectList AnnasRuleEnforcedOn(std::initializer_list<std::int32_t> groups) {
    EXPECT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({Object(u"Rule", 1, u"r")}), 0).GetCode(), 0);
    ODataObjectList mine;
    EXPECT_EQ(service_.GetPrivateObjects(1, Account(kAnna), mine).GetCode(), 0);
    for (const std::int32_t group : groups)
      EXPECT_EQ(service_.EnforceObjects(1, Group(group), mine).GetCode(), 0) << "on " << group;
    return mine;
  }
  // Names of a list's objects, in order.
  static std::vector<std::string> Names(const ODataObjectList& list) {
    std::vector<std::string> names;
    for (int position = list.GetHeadPosition(); position != 0;) names.push_back(Utf8(list.GetNext(position).GetStringW("Name")));
    return names;
  }

  LibraryStartup startup_;
  KestravaDL::testing::TempScripts scripts_;
  std::shared_ptr<FakeAccounts> accounts_;
  IKesConfigManagerImpl service_;
};

}  // namespace Services::KCoS::KesConfigManagement::testing
