// Test support for the account service: a temporary SQLite central database built from the root and the
// account creation scripts, the rights and roles the access checks read, and a session record whose
// current user (Anna, account 50) is a member of the root group holding the administrator role there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/centralservices.h"
#include "core/startup.h"
#include "database/pool.h"
#include "database/tests/fixture.h"
#include "platform/tests/directory_root.h"
#include "platform/text/utf.h"
#include "services/accounts/accountservice.h"
#include "services/accounts/accounttables.h"
#include "services/accounts/serviceframe.h"
#include "services/accounts/tests/schema_fixture.h"

namespace Services::KCoS::KesActManagement::testing {

inline constexpr char16_t kAnnaPath[] = u"LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test";
inline constexpr char16_t kAnnaName[] = u"KESTRAVA\\anna";
inline constexpr std::int32_t kAnna = 50;

class AccountServiceTest : public kes::testing::DirectoryRootTest {
 protected:
  void SetUp() override {
    DirectoryRootTest::SetUp();
    AddAccountManagementStartup(startup_);
    startup_.Start();
    ASSERT_TRUE(KestravaDL::testing::OpenCentralDatabase(scripts_, {u"/DBScripts/SQLITE/AccountMgmt_Sqlite.sql"}));
    Exec(u"INSERT INTO Rights (ID, Name) VALUES (57344, 'Kestrava Administrator Rights')");
    Exec(u"INSERT INTO Rights (ID, Name) VALUES (57345, 'Manage Kestrava Accounts')");
    Exec(u"INSERT INTO Rights (ID, Name) VALUES (57857, 'View the screen activitity of a remote machine')");
    Exec(u"INSERT INTO Roles (ID, Name, IsSystemRole) VALUES (61445, 'Kestrava Administrator - All Rights', 1)");
    Exec(u"INSERT INTO Roles (ID, Name, IsSystemRole) VALUES (61441, 'Kestrava Account Manager', 1)");
    Exec(u"INSERT INTO Roles (ID, Name, IsSystemRole) VALUES (61444, 'Kestrava Operator - Remote Control', 1)");
    Exec(u"INSERT INTO RoleRights (RoleID, RightID) VALUES (61445, 57344)");
    Exec(u"INSERT INTO RoleRights (RoleID, RightID) VALUES (61441, 57345)");
    Exec(u"INSERT INTO RoleRights (RoleID, RightID) VALUES (61444, 57857)");
    AddAccountRow(kAnna, kAnnaPath, kAnnaName);
    Join(u"/ROOT", kAnna);
    GiveRole(kAnna, kAdministratorRole, u"/ROOT");

    record_.SetInt32("ID", 0);
    record_.SetInt32("Type", 1);
    record_.SetStringW("Bindstring", kAnnaPath);
    record_.SetStringW("displayName", kAnnaName);
    SetGlobalIKCoS(&record_);
  }

  void TearDown() override {
    SetGlobalIKCoS(nullptr);
    KestravaDL::DBAdapterPool::Instance().SetWaiter(nullptr);
    startup_.Shutdown();
    DirectoryRootTest::TearDown();
  }

  static constexpr std::int32_t kAdministratorRole = 61445;
  static constexpr std::int32_t kAccountManagerRole = 61441;
  static constexpr std::int32_t kRemoteControlRole = 61444;

  void Exec(const std::u16string& statement) {
    KestravaDL::DBAdapterGuard guard;
    ASSERT_TRUE(guard);
    const retcode rc = guard->ExecuteScalar(statement);
    ASSERT_TRUE(rc.IsSuccess()) << Utf8(statement) << ": " << Utf8(rc.GetText());
  }

  // The first column of every row of a query, as integers.
  std::vector<std::int32_t> Ints(const std::u16string& statement) {
    KestravaDL::DBAdapterGuard guard;
    const KestravaDL::ColumnDef column(u"V", KestravaDL::ColumnType::Id);
    std::vector<CoreObjects::ODataObject> rows;
    EXPECT_TRUE(guard && QueryRows(guard.GetAdapter(), statement, {&column}, rows).IsSuccess()) << Utf8(statement);
    std::vector<std::int32_t> values;
    for (const auto& row : rows) values.push_back(row.GetInt32("V"));
    return values;
  }

  // The live paths of the tree, in path order.
  std::vector<std::string> Paths() {
    KestravaDL::DBAdapterGuard guard;
    const KestravaDL::ColumnDef column(u"Bindstring", KestravaDL::ColumnType::Text);
    std::vector<CoreObjects::ODataObject> rows;
    EXPECT_TRUE(guard && QueryRows(guard.GetAdapter(), u"SELECT Bindstring FROM ServiceGroups WHERE isDeleted = 0 ORDER BY Bindstring",
                                             {&column}, rows)
                             .IsSuccess());
    std::vector<std::string> paths;
    for (const auto& row : rows) paths.push_back(Utf8(row.GetStringW("Bindstring")));
    return paths;
  }

  // A live group as the service hands it out: every column of its row.
  OKesServiceGroup Group(const std::u16string& path) {
    KestravaDL::DBAdapterGuard guard;
    ServiceGroupsTable table(guard.GetAdapter());
    std::vector<CoreObjects::ODataObject> rows;
    std::u16string sql = u"SELECT * FROM ServiceGroups WHERE isDeleted = 0 AND Bindstring = ";
    KestravaDL::AppendQuotedText(sql, path);
    EXPECT_TRUE(QueryRows(guard.GetAdapter(), sql, table.Schema().ColumnList(), rows).IsSuccess());
    EXPECT_EQ(rows.size(), 1u) << Utf8(path);
    return rows.empty() ? OKesServiceGroup() : OKesServiceGroup(rows.front());
  }
  std::int32_t GroupId(const std::u16string& path) { return OKesAccount::GetID(Group(path)); }

  // Creates the groups, each under the group its path names as parent.
  void MakeGroups(std::initializer_list<const char16_t*> paths) {
    for (const std::u16string path : paths) {
      const std::size_t slash = path.rfind(u'/');
      OKesServiceGroup group;
      group.SetStringW("Name", path.substr(slash + 1));
      const retcode rc = service_.CreateServiceGroup(group, Group(path.substr(0, slash)));
      ASSERT_EQ(rc.GetCode(), 0) << Utf8(path);
    }
  }

  void AddAccountRow(std::int32_t id, const std::u16string& path, const std::u16string& name, bool deleted = false) {
    std::u16string sql = u"INSERT INTO KesAccounts (ID, Type, Bindstring, isDeleted, displayName) VALUES (" +
                         kes::text::toUtf16(std::to_string(id)) + u", 1, ";
    KestravaDL::AppendQuotedText(sql, path);
    sql += deleted ? u", 1, " : u", 0, ";
    KestravaDL::AppendQuotedText(sql, name);
    Exec(sql + u")");
  }
  OKesAccount Account(std::int32_t id) {
    OKesAccount account;
    account.SetInt32("ID", id);
    account.SetInt32("Type", 1);
    account.SetStringW("Bindstring", u"LDAP://CN=User" + kes::text::toUtf16(std::to_string(id)) + u",DC=kestrava,DC=test");
    return account;
  }
  // A stored live account that belongs to nothing yet.
  OKesAccount StoredAccount(std::int32_t id) {
    OKesAccount account = Account(id);
    AddAccountRow(id, GetBindstringText(account), u"KESTRAVA\\user" + kes::text::toUtf16(std::to_string(id)));
    return account;
  }

  void Join(const std::u16string& path, std::int32_t account) {
    Exec(u"INSERT INTO ServiceGroupAccounts (ID, ServiceGroupID, KesAccountID) VALUES (" + Id(nextRowId_++) + u", " +
         Id(GroupId(path)) + u", " + Id(account) + u")");
  }
  void GiveRole(std::int32_t account, std::int32_t role, const std::u16string& path) {
    Exec(u"INSERT INTO KesAccountRoles (ID, AccountID, RoleID, ServiceGroupID) VALUES (" + Id(nextRowId_++) + u", " +
         Id(account) + u", " + Id(role) + u", " + Id(GroupId(path)) + u")");
  }
  static std::u16string Id(std::int32_t value) { return kes::text::toUtf16(std::to_string(value)); }

  // Takes every adapter of the pool for the life of the holder.
  class AllAdaptersTaken {
   public:
    AllAdaptersTaken() {
      while (KestravaDL::DBAdapter* adapter = KestravaDL::DBAdapterPool::Instance().TryAcquire()) taken_.push_back(adapter);
    }
    ~AllAdaptersTaken() {
      for (KestravaDL::DBAdapter* adapter : taken_) KestravaDL::DBAdapterPool::Instance().Release(adapter);
    }
    AllAdaptersTaken(const AllAdaptersTaken&) = delete;
    AllAdaptersTaken& operator=(const AllAdaptersTaken&) = delete;

   private:
    std::vector<KestravaDL::DBAdapter*> taken_;
  };

  LibraryStartup startup_;
  KestravaDL::testing::TempScripts scripts_;
  IKCoS record_;
  IKesActManagerImpl service_;
  std::int32_t nextRowId_ = 1000;
};

}  // namespace Services::KCoS::KesActManagement::testing
