#include "services/startup/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/startup.h"
#include "database/messages.h"
#include "database/pool.h"
#include "database/provider.h"
#include "database/tests/fixture.h"
#include "platform/fs/winpath.h"
#include "platform/machine/identity.h"
#include "platform/machine/machine.h"
#include "platform/win32/sysinfo.h"
#include "platform/tests/directory_root.h"
#include "platform/text/utf.h"
#include "database/serviceversion.h"
#include "services/accounts/accountservice.h"
#include "services/configuration/configobjects.h"
#include "services/inventory/inventoryservice.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS {
namespace {

namespace fs = std::filesystem;
using Datastore::ODatabaseConfig;
using KestravaDL::testing::TraceCapture;

class StartupTest : public kes::testing::DirectoryRootTest {
 protected:
  void SetUp() override {
    DirectoryRootTest::SetUp();
    KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
    startup_.Add(KestravaDL::DatabaseMessagesStep());
    startup_.Add(Operator::OperatorServiceStep());
    startup_.Add({"inventory", [] { Datastore::RegisterInventoryService(); },
                  [] { RegisterServiceFactory(ServiceKind::Inventory, nullptr); }});
    KesActManagement::AddAccountManagementStartup(startup_);
    KesConfigManagement::AddConfigurationStartup(startup_);
    startup_.Start();
  }
  void TearDown() override {
    globalUninitialize();
    startup_.Shutdown();
    DirectoryRootTest::TearDown();
  }

  // SQLite 3 "Main" without a folder, the data folder "C:\Data".
  static OKCoS_Ini Ini(std::int32_t provider = 3, const char16_t* shared = nullptr, bool noInventory = false) {
    ODatabaseConfig config;
    config.SetInt32("prov", provider);
    config.SetStringW("name", u"Main");
    config.SetStringW("path", u"");
    OKCoS_Settings settings;
    settings.SetStringW("DataDir", u"C:\\Data");
    if (shared) settings.SetStringW("DataDirShr", shared);
    OKCoS_Ini ini;
    ini.SetObject("DBSets", config);
    ini.SetObject("Setgs", settings);
    ini.SetBool("NoInv", noInventory);
    return ini;
  }
  static fs::path Local(const std::u16string& windows) { return kes::fs::fromWindowsPath(windows).path; }
  static bool AllServicesUp() {
    IKCoS* record = GetGlobalIKCoS();
    if (!record) return false;
    for (ServiceKind kind : {ServiceKind::Operator, ServiceKind::Inventory, ServiceKind::Account, ServiceKind::Config})
      if (!record->PeekService(kind)) return false;
    return true;
  }
  // Rewrites one service's stored schema version in the database file.
  static void SetStoredVersion(const fs::path& file, const std::u16string& service, const std::u16string& version) {
    KestravaDL::DBAdapter adapter(u"edit", KestravaDL::testing::SqliteSettings(kes::text::toUtf16(file.string())));
    ASSERT_TRUE(adapter.Connect(false).IsSuccess());
    ASSERT_TRUE(adapter
                    .ExecuteScalar(u"UPDATE ServiceDBVersion SET Version = '" + version + u"' WHERE ServiceName = '" +
                                   service + u"'")
                    .IsSuccess());
  }

  // The first column of the statement's first row, as text.
  static std::u16string Text(const fs::path& file, const std::u16string& statement) {
    KestravaDL::DBAdapter adapter(u"read", KestravaDL::testing::SqliteSettings(kes::text::toUtf16(file.string())));
    EXPECT_TRUE(adapter.Connect(false).IsSuccess());
    const KestravaDL::ColumnDef column(u"V", KestravaDL::ColumnType::Text);
    CoreObjects::ODataObject result;
    EXPECT_TRUE(adapter.ExecuteQuery(statement, {&column}, result).IsSuccess()) << kes::text::toUtf8(statement);
    const CoreObjects::ODataObjectList rows = result.GetList("Rows");
    return rows.GetCount() == 0 ? std::u16string() : rows.GetHead().GetStringW("V");
  }

  LibraryStartup startup_;
};

TEST_F(StartupTest, CreatesTheDatabaseOnlyWhenAllowed) {
  const fs::path file = Local(u"C:\\Data\\Main.db3");
  fs::create_directories(file.parent_path());
  const retcode refused = globalInitialize(Ini(), false);
  EXPECT_EQ(refused.GetKind(), RCK_DATABASE);
  EXPECT_EQ(refused.GetCode(), 2);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(GetGlobalIKCoS(), nullptr);

  const retcode created = globalInitialize(Ini(), true);
  ASSERT_TRUE(created.IsSuccess()) << kes::text::toUtf8(created.GetText());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(AllServicesUp());
  IKCoS* record = GetGlobalIKCoS();
  EXPECT_TRUE(record->IsPoolOwner());
  EXPECT_FALSE(record->GetStringW("displayName").empty());
  EXPECT_EQ(record->GetInt32("Type"), 1);
  EXPECT_NE(record->GetStringW("Bindstring").find(u"://"), std::u16string::npos);
  EXPECT_NE(ServiceDBVersionTable(nullptr).GetTableMutex(), nullptr);

  globalUninitialize();
  EXPECT_EQ(GetGlobalIKCoS(), nullptr);
  EXPECT_EQ(KestravaDL::DBAdapterPool::Instance().GetAdapterCount(), 0u);
  EXPECT_EQ(ServiceDBVersionTable(nullptr).GetTableMutex(), nullptr);
  globalUninitialize();
  EXPECT_EQ(GetGlobalIKCoS(), nullptr);

  // The next start finds the database as it was left.
  ASSERT_TRUE(globalInitialize(Ini(), false).IsSuccess());
}

TEST_F(StartupTest, TheSharedDataFolderComesFirst) {
  fs::create_directories(Local(u"C:\\Shared"));
  ASSERT_TRUE(globalInitialize(Ini(3, u"C:\\Shared"), true).IsSuccess());
  EXPECT_TRUE(fs::exists(Local(u"C:\\Shared\\Main.db3")));
  EXPECT_FALSE(fs::exists(Local(u"C:\\Data\\Main.db3")));

  ODatabaseConfig config(Ini(2).GetDatabaseConfig());
  config.SetStringW("path", u"C:\\Shared");
  EXPECT_EQ(config.GetDatabaseName(), u"C:\\Shared\\Main.db2");
  EXPECT_TRUE(config.IsSqlite());
}

TEST_F(StartupTest, InventorySwitchedOffStillInitialises) {
  fs::create_directories(Local(u"C:\\Data"));
  ASSERT_TRUE(globalInitialize(Ini(3, nullptr, true), true).IsSuccess());
  ASSERT_TRUE(AllServicesUp());
  EXPECT_FALSE(Datastore::GetInventoryService()->IsEnabled());
  globalUninitialize();
  ASSERT_TRUE(globalInitialize(Ini(3, nullptr, false), true).IsSuccess());
  EXPECT_TRUE(Datastore::GetInventoryService()->IsEnabled());
}

// A Windows path that maps to no local file starts nothing: no database of that literal name is made
// in the working folder, and the path maps to none.
TEST_F(StartupTest, AnUnmappableDatabasePathStartsNothing) {
  fs::create_directories(Local(u"C:\\Data"));
  for (const char16_t* folder : {u"C:\\..\\..", u"\\\\.\\pipe", u"C:\\Data\\a<b", u"\\\\\\x"}) {
    SCOPED_TRACE(kes::text::toUtf8(folder));
    OKCoS_Ini ini = Ini();
    ODatabaseConfig config(ini.GetDatabaseConfig());
    config.SetStringW("path", folder);
    ini.SetObject("DBSets", config);
    ASSERT_FALSE(kes::fs::fromWindowsPath(config.GetDatabaseName()));
    EXPECT_EQ(DatabaseFilePath(config), u"");

    const retcode refused = globalInitialize(ini, true);
    EXPECT_FALSE(refused.IsSuccess());
    EXPECT_EQ(GetGlobalIKCoS(), nullptr);
    EXPECT_EQ(KestravaDL::DBAdapterPool::Instance().GetAdapterCount(), 0u);
    EXPECT_FALSE(fs::exists(kes::text::toUtf8(config.GetDatabaseName())));
  }
  // A path that maps still starts.
  EXPECT_TRUE(globalInitialize(Ini(), true).IsSuccess());
}

// Stored versions: a later build is a notice with every service up, a later revision a failure that
// takes everything down, and an unsupported schema is dropped and made anew when allowed.
TEST_F(StartupTest, SchemaVersions) {
  const fs::path file = Local(u"C:\\Data\\Main.db3");
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(globalInitialize(Ini(), true).IsSuccess());
  globalUninitialize();

  SetStoredVersion(file, u"Operator Service", u"02.00.05");
  const retcode notice = globalInitialize(Ini(), false);
  EXPECT_EQ(notice.GetKind(), RCK_DATABASE);
  EXPECT_EQ(notice.GetCode(), 21);
  EXPECT_TRUE(AllServicesUp());
  globalUninitialize();

  // The notice does not hide a later service's failure.
  SetStoredVersion(file, u"Account Management Service", u"01.00.00");
  const retcode later = globalInitialize(Ini(), false);
  EXPECT_EQ(later.GetCode(), 23);
  EXPECT_EQ(GetGlobalIKCoS(), nullptr);
  SetStoredVersion(file, u"Account Management Service", u"02.00.00");

  SetStoredVersion(file, u"Operator Service", u"02.07.00");
  TraceCapture trace;
  const retcode newer = globalInitialize(Ini(), false);
  EXPECT_EQ(newer.GetCode(), 19);
  EXPECT_EQ(GetGlobalIKCoS(), nullptr);
  bool traced = false;
  for (const std::string& line : trace.Lines())
    traced |= line.rfind("IKCoS::globalInitialize : Operator Service Initialize : returns 19 [", 0) == 0;
  EXPECT_TRUE(traced);

  // Unsupported: the file and its companions are deleted and the database is made anew.
  SetStoredVersion(file, u"Operator Service", u"01.00.00");
  std::ofstream(file.string() + "-journal") << "stale";
  const retcode refused = globalInitialize(Ini(), false);
  EXPECT_EQ(refused.GetCode(), 23);
  ASSERT_TRUE(globalInitialize(Ini(), true).IsSuccess());
  EXPECT_TRUE(AllServicesUp());
  EXPECT_FALSE(fs::exists(file.string() + "-journal"));
  globalUninitialize();
  ASSERT_TRUE(globalInitialize(Ini(), false).IsSuccess());
}

// A stored version that holds no number, or an older major that does not read exactly as versions are
// written, cannot be told older: it is not an unsupported schema, whose database would be dropped, and
// the start fails with the database left as it was.
TEST_F(StartupTest, AVersionThatIsNoVersionKeepsTheDatabase) {
  const fs::path file = Local(u"C:\\Data\\Main.db3");
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(globalInitialize(Ini(), true).IsSuccess());
  globalUninitialize();
  {
    KestravaDL::DBAdapter adapter(u"edit", KestravaDL::testing::SqliteSettings(kes::text::toUtf16(file.string())));
    ASSERT_TRUE(adapter.Connect(false).IsSuccess());
    ASSERT_TRUE(adapter.ExecuteScalar(u"CREATE TABLE Kept (V TEXT)").IsSuccess());
    ASSERT_TRUE(adapter.ExecuteScalar(u"INSERT INTO Kept (V) VALUES ('data')").IsSuccess());
  }
  for (const char16_t* service : {u"Operator Service", u"InventoryService", u"Account Management Service",
                                  u"Kestrava Configuration Service"}) {
    const std::u16string stored =
        Text(file, u"SELECT Version AS V FROM ServiceDBVersion WHERE ServiceName = '" + std::u16string(service) + u"'");
    ASSERT_FALSE(stored.empty()) << kes::text::toUtf8(service);
    for (const char16_t* version : {u"", u"unknown", u"v2.01.00", u" .02.00", u"0.0.0", u"00.00.00", u"-1.00.00", u"01.00",
                                      u" 01.00.00", u"01.00.00x", u"1e0.00.00", u"01..00"}) {
      SetStoredVersion(file, service, version);
      const retcode rc = globalInitialize(Ini(), true);
      EXPECT_EQ(rc.GetCode(), 24) << kes::text::toUtf8(service) << " " << kes::text::toUtf8(version);
      EXPECT_EQ(GetGlobalIKCoS(), nullptr);
      EXPECT_EQ(Text(file, u"SELECT V FROM Kept"), u"data") << kes::text::toUtf8(service) << " " << kes::text::toUtf8(version);
    }
    SetStoredVersion(file, service, stored);
  }
  ASSERT_TRUE(globalInitialize(Ini(), false).IsSuccess());
}

// The inventory's rights check asks the account service for the session account's right in the root
// group: the account the start registered holds it through its administrator role; without its roles
// it is refused.
TEST_F(StartupTest, InventoryRightComesFromTheAccountService) {
  fs::create_directories(Local(u"C:\\Data"));
  ASSERT_TRUE(globalInitialize(Ini(), true).IsSuccess());
  Datastore::IInventoryDataImpl* inventory = Datastore::GetInventoryService();
  ASSERT_NE(inventory, nullptr);
  EXPECT_TRUE(inventory->HasInventoryRight());
  {
    KestravaDL::DBAdapterGuard guard;
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->ExecuteScalar(u"DELETE FROM KesAccountRoles").IsSuccess());
  }
  EXPECT_FALSE(inventory->HasInventoryRight());
  EXPECT_EQ(inventory->ClearInventoryType(0).GetCode(), 
            Datastore::MakeInventoryRetcode(Datastore::kInvNoRight).GetCode());
}

// A role the root group carries serves the group's members, a member of a group below included; an
// account outside the group, or a user with no account, is refused and the inventory stays as it was.
TEST_F(StartupTest, TheRootGroupsInventoryRoleServesItsMembersOnly) {
  fs::create_directories(Local(u"C:\\Data"));
  ASSERT_TRUE(globalInitialize(Ini(), true).IsSuccess());
  KesActManagement::IKesActManagerImpl* accounts = KesActManagement::GetAccountService();
  Datastore::IInventoryDataImpl* inventory = Datastore::GetInventoryService();
  ASSERT_NE(accounts, nullptr);
  ASSERT_NE(inventory, nullptr);
  const std::int32_t session = KesActManagement::OKesAccount::GetID(accounts->GetCurrentAccount());
  ASSERT_NE(session, 0);
  KesActManagement::OKesServiceGroup sales;
  sales.SetStringW("Name", u"Sales");
  ASSERT_EQ(accounts->CreateServiceGroup(sales, KesActManagement::RootServiceGroup()).GetCode(), 0);

  const auto run = [](const std::u16string& statement) {
    KestravaDL::DBAdapterGuard guard;
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->ExecuteScalar(statement).IsSuccess()) << kes::text::toUtf8(statement);
  };
  const auto number = [](std::int32_t value) { return kes::text::toUtf16(std::to_string(value)); };
  // A computer and its user with a stamp each: the stores are not this test's.
  const Datastore::NETOBJ_INFO pc{1, u"LDAP://CN=PC1,DC=example,DC=net", u"PC1"};
  const Datastore::NETOBJ_INFO user{0, u"LDAP://CN=Alice,DC=example,DC=net", u"Alice"};
  run(u"INSERT INTO NetworkObjects (ID, Type, BindString, DisplayName) VALUES (1, 1, '" + pc.sBindstring +
      u"', 'PC1'), (2, 0, '" + user.sBindstring + u"', 'Alice')");
  run(u"INSERT INTO NetworkObjUsers (ID, MachineID, UserID) VALUES (1, 1, 2)");
  run(u"INSERT INTO InventoryUpdateTimestamps (MachineID, UserID, InventoryType, LastUpdatedOn) VALUES "
      u"(1, NULL, 3, 1000), (1, 2, 4, 1000)");
  const fs::path file = Local(u"C:\\Data\\Main.db3");
  const std::u16string salesId =
      Text(file, u"SELECT CAST(ID AS TEXT) AS V FROM ServiceGroups WHERE Bindstring = '/ROOT/Sales'");
  ASSERT_FALSE(salesId.empty());
  // The session account's own roles go; the root group itself carries the inventory manager's role.
  run(u"DELETE FROM KesAccountRoles");
  run(u"INSERT INTO ServiceGroupRoles (ID, RoleID, ServiceGroupID, ApplyToChildren) VALUES (900, " +
      number(0xF006) + u", " + number(KesActManagement::kRootGroupId) + u", 1)");

  struct Case {
    const char* name;
    std::u16string group;  // the session account's one membership; empty: none
    bool registered;
    bool holds;
  };
  const Case cases[] = {
      {"a member of the root", number(KesActManagement::kRootGroupId), true, true},
      {"a member of a group below", salesId, true, true},
      {"registered, a member of nothing", u"", true, false},
      {"no account", u"", false, false},
  };
  const std::u16string stamps = u"SELECT CAST((SELECT count(*) FROM InventoryUpdateTimestamps) + "
                                u"(SELECT count(*) FROM NetworkObjUsers) AS TEXT) AS V";
  const std::u16string threshold = u"SELECT CAST(Threshold AS TEXT) AS V FROM InventoryUpdateRefresh WHERE Type = 3";
  const std::u16string storedStamps = Text(file, stamps), storedThreshold = Text(file, threshold);
  ASSERT_EQ(storedStamps, u"3");
  const auto said = [](const retcode& rc) {
    return std::to_string(rc.GetKind()) + " " + std::to_string(rc.GetCode());
  };
  const std::string refused = said(Datastore::MakeInventoryRetcode(Datastore::kInvNoRight));
  CoreObjects::ODataObjectList settings;
  CoreObjects::ODataObject setting;
  setting.SetInt32("Type", 3);
  setting.SetInt32("Enabled", 1);
  setting.SetInt32("Threshold", 1);
  settings.AddTail(setting);
  for (const Case& c : cases) {
    run(u"DELETE FROM ServiceGroupAccounts");
    if (!c.group.empty())
      run(u"INSERT INTO ServiceGroupAccounts (ID, ServiceGroupID, KesAccountID) VALUES (900, " + c.group + u", " +
          number(session) + u")");
    run(u"UPDATE KesAccounts SET isDeleted = " + number(c.registered ? 0 : 1) + u" WHERE ID = " + number(session));
    GetGlobalIKCoS()->SetInt32("ID", c.registered ? session : 0);
    EXPECT_EQ(inventory->HasInventoryRight(), c.holds) << c.name;
    if (c.holds) continue;
    EXPECT_EQ(said(inventory->ClearInventoryType(0)), refused) << c.name;
    EXPECT_EQ(said(inventory->DeleteInventory(pc, 0)), refused) << c.name;
    EXPECT_EQ(said(inventory->DeleteUserInventory(pc, user, 0)), refused) << c.name;
    EXPECT_EQ(said(inventory->SetInventorySettings(settings)), refused) << c.name;
    EXPECT_EQ(Text(file, stamps), storedStamps) << c.name;
    EXPECT_EQ(Text(file, threshold), storedThreshold) << c.name;
  }
}

// With credentials the logon's account is registered: a directory account by its LDAP path (on a member
// of its domain, which takes the domain's accounts); a failed logon leaves the record empty.
TEST_F(StartupTest, RegistersTheAccountOfALogon) {
  IKCoS record;
  const AccountCredentials anna{u"anna", u"KESTRAVA", u"Anna#2011"};
  kes::machine::Machine here;
  ASSERT_EQ(kes::machine::Machine::open({}, here), 0u);
  ASSERT_EQ(kes::machine::ComputerIdentity(here).netJoinDomain(u"KESTRAVA", u"", u"KESTRAVA\\anna", u"Anna#2011",
                                                               NETSETUP_JOIN_DOMAIN),
            0u);
  ASSERT_TRUE(RegisterCurrentUserAccount(&anna, record).IsSuccess());
  EXPECT_EQ(record.GetStringW("displayName"), u"KESTRAVA\\anna");
  EXPECT_EQ(record.GetStringW("Bindstring"), u"LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test");
  EXPECT_EQ(record.GetInt32("Type"), 1);
  EXPECT_EQ(record.GetInt32("ID"), 0);

  const AccountCredentials wrong{u"anna", u"KESTRAVA", u"guess"};
  const retcode refused = RegisterCurrentUserAccount(&wrong, record);
  EXPECT_EQ(refused, retcode(1326u));
  EXPECT_TRUE(record.IsEmpty());

  // The process's own account is one of this computer's: a "WinNT://" path.
  ASSERT_TRUE(RegisterCurrentUserAccount(nullptr, record).IsSuccess());
  EXPECT_EQ(record.GetStringW("Bindstring").rfind(u"WinNT://TESTHOST\\", 0), 0u);
}

// The SQL Server provider over unixODBC's SQLite driver, registered under the name the connection text
// asks for: the services run for real in SQLite's dialect.
TEST_F(StartupTest, OverOdbc) {
  std::ofstream(root_ / "odbcinst.ini") << "[SQL SERVER]\nDriver=libsqlite3odbc.so\n";
  kes::testing::ScopedEnv odbcIni("ODBCSYSINI", root_.string());
  const fs::path file = root_ / "central.db";
  OKCoS_Ini ini = Ini(6);
  ODatabaseConfig config(ini.GetDatabaseConfig());
  config.SetStringW("name", kes::text::toUtf16(file.string()));
  config.SetStringW("server", u"(local)");
  ini.SetObject("DBSets", config);

  const retcode missing = globalInitialize(ini, false);
  EXPECT_EQ(missing.GetCode(), 2);
  EXPECT_FALSE(fs::exists(file));
  const retcode created = globalInitialize(ini, true);
  ASSERT_TRUE(created.IsSuccess()) << int(created.GetKind()) << " " << created.GetCode() << " "
                                    << kes::text::toUtf8(created.GetText());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(AllServicesUp());
  EXPECT_TRUE(KestravaDL::IsSqliteProvider());
  globalUninitialize();
  const retcode reused = globalInitialize(ini, false);
  EXPECT_TRUE(reused.IsSuccess()) << kes::text::toUtf8(reused.GetText());
  EXPECT_TRUE(AllServicesUp());
  globalUninitialize();

  const std::string garbage(8192, 'k');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << garbage;
  const retcode corrupt = globalInitialize(ini, true);
  EXPECT_EQ(corrupt.GetKind(), RCK_DATABASE);
  EXPECT_EQ(corrupt.GetCode(), 3);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

}  // namespace
}  // namespace Services::KCoS
