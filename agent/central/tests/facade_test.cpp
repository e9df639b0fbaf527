// The facade: which source decides a setting, the expansion of path settings, and the audit switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "agent/central/facade.h"
#include "agent/central/tests/central_fixture.h"

namespace kes::agent::central {
namespace {

using kes::testing::ScopedEnv;

class FacadeTest : public testing::CentralTest {
 protected:
  // A facade whose client has run no pass; `active` gives it one (unreachable) server.
  std::unique_ptr<KesCentral> Facade(bool active) {
    ClientOptions options;
    options.startMonitor = false;
    options.locate = [active](std::vector<KESCENTRAL_SERVERINFO>& list) {
      if (active) list.push_back({u"127.0.0.1", 1, u""});
      return active;
    };
    auto facade = std::make_unique<KesCentral>(computer_, options);
    facade->CreateComClient();
    facade->Client()->RefreshServerList();
    return facade;
  }
};

TEST_F(FacadeTest, TheSourceThatDecides) {
  struct Case {
    const char* what;
    bool active;
    const char16_t* text;  // null: none loaded
    bool checked;          // the text came from a server that proved who it is
    bool locked;
    std::optional<DWORD> policy, product;
    int value;
    SETTING_VALUE_TYPE source;
  } cases[] = {
      {"secured central value", true, u"7|1|60|1|41=22000|0", true, false, 23000, 24000, 22000, SOURCE_SPECIFIED},
      {"unsecured central value", true, u"7|0|60|1|41=22000|0", true, false, 23000, 24000, 23000, SOURCE_GPO},
      {"secured text without it", true, u"7|1|60|1|44=0|0", true, false, 23000, 24000, 23000, SOURCE_GPO},
      {"secured bit of an unchecked text", true, u"7|1|60|1|41=22000|0", false, false, 23000, 24000, 23000,
       SOURCE_GPO},
      {"no server", false, u"7|1|60|1|41=22000|0", true, false, std::nullopt, 24000, 24000, SOURCE_DEFAULT},
      {"locked mode", true, nullptr, true, true, 23000, 24000, 21158, SOURCE_LOCKED},
      {"nothing anywhere", false, nullptr, true, false, std::nullopt, std::nullopt, 21158, SOURCE_DEFAULT},
      {"only the central value", true, u"7|1|60|1|41=22000|0", true, false, std::nullopt, std::nullopt, 22000,
       SOURCE_SPECIFIED},
  };
  for (const Case& c : cases) {
    const registry::Key policy = Policy(u"KAGT"), product = Product(u"KAGT");
    policy.deleteValue(u"communicationPort");
    product.deleteValue(u"communicationPort");
    if (c.policy) policy.setDword(u"communicationPort", *c.policy);
    if (c.product) product.setDword(u"communicationPort", *c.product);
    auto facade = Facade(c.active);
    if (c.text) {
      ASSERT_TRUE(facade->Settings().DeSerializeValues(c.text, c.checked)) << c.what;
    }
    facade->Settings().SetLockedMode(c.locked);
    SETTING_VALUE_TYPE source = SOURCE_LOCKED;
    EXPECT_EQ(facade->GetSettingInt(41, &source), c.value) << c.what;
    EXPECT_EQ(source, c.source) << c.what;
    source = SOURCE_LOCKED;
    EXPECT_EQ(facade->GetSettingText(41, &source), text::toUtf16(std::to_string(c.value))) << c.what;
    EXPECT_EQ(source, c.source) << c.what;
  }
}

TEST_F(FacadeTest, OnlyPathsAreExpanded) {
  ScopedEnv noDrive("SystemDrive", std::nullopt);
  {
    ScopedEnv temp("TEMP", "D:\\Temp");
    EXPECT_EQ(Facade(false)->GetSettingText(17, nullptr), u"D:\\Temp\\Kestrava");
  }
  {
    ScopedEnv temp("TEMP", std::nullopt);
    EXPECT_EQ(Facade(false)->GetSettingText(17, nullptr), u"C:\\TEMP\\Kestrava");
    ScopedEnv drive("SystemDrive", "E:");
    EXPECT_EQ(Facade(false)->GetSettingText(17, nullptr), u"E:\\TEMP\\Kestrava");
  }
  auto facade = Facade(true);
  ASSERT_TRUE(facade->Settings().DeSerializeValues(
      u"7|1|60|5|14=%NOSUCH%\\x|30=p%a%ss|32=%NOSUCH%\\log.txt|15=50%|104=%ALLUSERSPROFILE%\\Repo|0", true));
  EXPECT_EQ(facade->GetSettingText(14, nullptr), u"NOSUCH\\x");
  EXPECT_EQ(facade->GetSettingText(30, nullptr), u"p%a%ss");  // a password keeps its "%"
  EXPECT_EQ(facade->GetSettingText(32, nullptr), u"NOSUCH\\log.txt");
  EXPECT_EQ(facade->GetSettingText(15, nullptr), u"50%");
  EXPECT_EQ(facade->GetSettingText(104, nullptr), u"C:\\Documents and Settings\\All Users\\Repo");

  struct Case {
    const char16_t* text;
    const char16_t* expanded;
  } cases[] = {
      {u"%NOSUCH%\\x", u"NOSUCH\\x"}, {u"%", u"%"},        {u"a%", u"a%"}, {u"a%b", u"a%b"},
      {u"%%x", u"x"},                 {u"%TEMP%", u"C:\\TEMP"}, {u"x%NOSUCH%y%NOSUCH%z", u"xNOSUCHyNOSUCHz"},
  };
  ScopedEnv temp("TEMP", std::nullopt);
  for (const Case& c : cases) EXPECT_EQ(KesCentral::ExpandPathVariables(c.text), c.expanded) << text::toUtf8(c.text);
  EXPECT_EQ(KesCentral::GetPathVariableFallback(u"%allusersprofile%"), u"C:\\Documents and Settings\\All Users");
}

// The settings that send a secret or make the agent write come whole from one source: a mail server or a
// database one source names never gets another source's account or password, and a central text
// nobody checked names none of them.
TEST_F(FacadeTest, SecretAndWriterSettingsComeWholeFromOneSource) {
  struct Case {
    const char* what;
    const char16_t* text;  // null: none loaded
    bool checked;
    bool policy;   // group policy names the mail server, account and password, and the database's
    bool product;  // the own product key names another mail server and database server
    const char16_t* server;
    const char16_t* password;
    const char16_t* database;
    const char16_t* databasePassword;
    SETTING_VALUE_TYPE source;
  } cases[] = {
      {"a checked server's mail server, without the policy's password", u"7|1|60|2|27=mail.central|601=2|0", true,
       true, true, u"mail.central", u"", u"", u"", SOURCE_SPECIFIED},
      {"an unchecked text names nothing", u"7|1|60|3|27=mail.impostor|30=x|604=db.impostor|0", false, true, true,
       u"mail.policy", u"Policy#1", u"db.policy", u"Db#1", SOURCE_GPO},
      {"the policy's group, not the product key's server", nullptr, false, true, true, u"mail.policy", u"Policy#1",
       u"db.policy", u"Db#1", SOURCE_GPO},
      {"the product key's group, without a password", nullptr, false, false, true, u"mail.local", u"", u"db.local",
       u"", SOURCE_DEFAULT},
  };
  for (const Case& c : cases) {
    const registry::Key mailPolicy = Policy(u"KRMS"), dbPolicy = Policy(u"KDB");
    const registry::Key mailProduct = Product(u"KRMS"), dbProduct = Product(u"KDB");
    for (const char16_t* name : {u"smtp_Server", u"smtp_Account", u"smtp_AccountPwd"}) mailPolicy.deleteValue(name);
    for (const char16_t* name : {u"DatabaseServer", u"DatabaseUserPWD"}) dbPolicy.deleteValue(name);
    if (c.policy) {
      mailPolicy.setString(u"smtp_Server", u"mail.policy");
      mailPolicy.setString(u"smtp_Account", u"mailer");
      mailPolicy.setString(u"smtp_AccountPwd", u"Policy#1");
      dbPolicy.setString(u"DatabaseServer", u"db.policy");
      dbPolicy.setString(u"DatabaseUserPWD", u"Db#1");
    }
    if (c.product) {
      mailProduct.setString(u"smtp_Server", u"mail.local");
      dbProduct.setString(u"DatabaseServer", u"db.local");
    }
    auto facade = Facade(true);
    if (c.text) {
      ASSERT_TRUE(facade->Settings().DeSerializeValues(c.text, c.checked)) << c.what;
    }
    SETTING_VALUE_TYPE source = SOURCE_LOCKED;
    EXPECT_EQ(facade->GetSettingText(27, &source), c.server) << c.what;
    EXPECT_EQ(source, c.source) << c.what;
    EXPECT_EQ(facade->GetSettingText(30, nullptr), c.password) << c.what;
    EXPECT_EQ(facade->GetDatabaseConfig().GetServer(), c.database) << c.what;
    EXPECT_EQ(facade->GetDatabaseConfig().GetPassword(), c.databasePassword) << c.what;
  }
}

TEST_F(FacadeTest, AuditEventsFollowTheFlagsAndTheMask) {
  struct Case {
    const char16_t* text;
    unsigned kind;
    BOOL enabled;
  } cases[] = {
      {u"7|3|60|1|200=1|0", 3, 0},          {u"7|3|60|1|200=3|0", 3, 1},
      {u"7|2|60|1|200=3|0", 1, 1},          {u"7|1|60|1|200=3|0", 1, 0},  // audit bit clear
      {u"7|2|60|0|0", 1, 1},                {u"7|2|60|0|0", 2, 0},         // the default mask 1
      {u"7|2|60|1|200=0|0", 0xFFFFFFFFu, 1}, {u"7|2|60|1|200=4294967295|0", 6, 1},
  };
  auto facade = Facade(true);
  for (const Case& c : cases) {
    ASSERT_TRUE(facade->Settings().DeSerializeValues(c.text));
    EXPECT_EQ(facade->IsAuditEventEnabled(c.kind, 0), c.enabled) << text::toUtf8(c.text) << " kind " << c.kind;
  }
}

TEST_F(FacadeTest, FoldersFromTheSettings) {
  ScopedEnv temp("TEMP", std::nullopt);
  auto facade = Facade(false);
  EXPECT_FALSE(facade->HasSharedLocation());
  DWORD error = 0;
  EXPECT_EQ(facade->KesAppData_GetDataDirShared(QStringLiteral("x"), &error), QString());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(facade->KesAppData_GetOutputDir(QStringLiteral("Reports"), &error),
            QStringLiteral("C:\\Documents and Settings\\All Users\\Application Data\\Kestrava\\Output\\Reports"));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
}

// The central database as every program opens it: settings 601 to 607, and the data or shared data
// folder for an SQLite database that names none.
TEST_F(FacadeTest, TheCentralDatabaseFromTheSettings) {
  ScopedEnv temp("TEMP", std::nullopt);
  auto facade = Facade(false);
  using Services::KCoS::Datastore::ODatabaseConfig;
  ODatabaseConfig config = facade->GetCentralDatabaseConfig();
  EXPECT_EQ(config.GetProvider(), 3);
  EXPECT_EQ(config.GetName(), u"KestravaV8_DB");
  EXPECT_EQ(QString::fromStdU16String(config.GetPath()), facade->KesAppData_GetDataDir(QString(), nullptr));
  EXPECT_EQ(facade->GetDatabaseConfig().GetPath(), u"");

  struct Type {
    const char16_t* type;
    std::int32_t provider;
  } types[] = {{u"0", 2}, {u"1", 3}, {u"2", 6}, {u"7", 3}, {u"-1", 3}};
  const registry::Key kdb = Product(u"KDB");
  for (const Type& c : types) {
    ASSERT_EQ(kdb.setString(u"DatabaseType", c.type), ERROR_SUCCESS);
    EXPECT_EQ(facade->GetCentralDatabaseConfig().GetProvider(), c.provider) << text::toUtf8(c.type);
  }
  ASSERT_EQ(kdb.setString(u"DatabaseType", u"1"), ERROR_SUCCESS);
  ASSERT_EQ(kdb.setString(u"DatabaseName", u"Central"), ERROR_SUCCESS);
  ASSERT_EQ(kdb.setString(u"DatabaseServer", u"SQL01\\KES"), ERROR_SUCCESS);
  ASSERT_EQ(kdb.setString(u"DatabaseUserID", u"sa"), ERROR_SUCCESS);
  ASSERT_EQ(kdb.setString(u"DatabaseUserPWD", u"p%w"), ERROR_SUCCESS);
  ASSERT_EQ(kdb.setDword(u"DatabaseInventoryOff", 1), ERROR_SUCCESS);
  ASSERT_EQ(Product(u"KMC").setString(u"ApplicationSharedDataPath", u"C:\\Shared\\"), ERROR_SUCCESS);
  bool inventoryOff = false;
  config = facade->GetCentralDatabaseConfig(&inventoryOff);
  EXPECT_TRUE(inventoryOff);
  EXPECT_EQ(config.GetServer(), u"SQL01\\KES");
  EXPECT_EQ(config.GetUser(), u"sa");
  EXPECT_EQ(config.GetPassword(), u"p%w");
  // A shared data folder takes the database; the folder itself is not made for a question.
  EXPECT_EQ(config.GetDatabaseName(), u"C:\\Shared\\Central.db3");
  EXPECT_EQ(Services::KCoS::DescribeDatabase(config),
            text::toUtf16((root_ / "hosts" / "TESTHOST" / "drive_c" / "Shared" / "Central.db3").string()));
  EXPECT_FALSE(std::filesystem::exists(root_ / "hosts" / "TESTHOST" / "drive_c" / "Shared"));

  // A folder of its own stays; ODBC is named by its server and database.
  ASSERT_EQ(kdb.setString(u"DatabaseFolderPath", u"C:\\Db"), ERROR_SUCCESS);
  EXPECT_EQ(facade->GetCentralDatabaseConfig().GetDatabaseName(), u"C:\\Db\\Central.db3");
  ASSERT_EQ(kdb.setString(u"DatabaseType", u"2"), ERROR_SUCCESS);
  EXPECT_EQ(Services::KCoS::DescribeDatabase(facade->GetCentralDatabaseConfig()), u"Server=SQL01\\KES;Database=Central");

  // The temporary database: SQLite 3 under the same name in the temporary folder.
  const ODatabaseConfig temporary = facade->GetTempDBConfig();
  EXPECT_EQ(temporary.GetProvider(), 3);
  EXPECT_EQ(temporary.GetDatabaseName(), u"C:\\TEMP\\Kestrava\\Central.db3");
  EXPECT_EQ(temporary.GetServer(), u"");
}

}  // namespace
}  // namespace kes::agent::central
