// The light central-server client: settings from the user's product key or the catalogue, and the
// application-data folders made from them.
#include <gtest/gtest.h>

#include <filesystem>

#include "outside/kescentral/kescentrallight.h"
#include "platform/fs/winpath.h"
#include "platform/registry/registry.h"
#include "platform/tests/temp_root.h"
#include "platform/text/utf.h"

namespace {

using kes::registry::Hive;
using kes::registry::Key;
using kes::testing::ScopedEnv;

class KesCentralLightTest : public kes::testing::TempRootTest {
 protected:
  Key Section(const char16_t* section) {
    Key key;
    EXPECT_EQ(kes::registry::createKey(Hive::CurrentUser,
                                       std::u16string(u"Software\\Halbrook Systems\\Kestrava v8\\") + section,
                                       KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    return key;
  }

  static bool FolderExists(const QString& windowsPath) {
    const kes::fs::PathResult mapped = kes::fs::fromWindowsPath(windowsPath.toStdU16String());
    std::error_code ec;
    return mapped && std::filesystem::is_directory(mapped.path, ec);
  }

  ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
  ScopedEnv user_{"KESTRAVA_USER", "alice"};
  KesCentralLight central_;
};

TEST_F(KesCentralLightTest, FoldersFromTheDefaults) {
  EXPECT_TRUE(central_.WaitForInitialization(0));
  DWORD error = 99;
  const QString data = central_.KesAppData_GetDataDir(QStringLiteral("Scope Actions Templates"), &error);
  EXPECT_EQ(data, QStringLiteral("C:\\Documents and Settings\\alice\\Application Data\\Kestrava\\Scope Actions Templates"));
  EXPECT_EQ(error, ERROR_SUCCESS);
  EXPECT_TRUE(FolderExists(data));

  const QString output = central_.KesAppData_GetOutputDir(QStringLiteral("Riruz Ivaredu d8\\Reports"), nullptr);
  EXPECT_EQ(output,
            QStringLiteral("C:\\Documents and Settings\\All Users\\Application Data\\Kestrava\\Output\\Riruz Ivaredu d8\\Reports"));
  EXPECT_TRUE(FolderExists(output));
  EXPECT_EQ(central_.KesAppData_GetDataDir(QString(), nullptr),
            QStringLiteral("C:\\Documents and Settings\\alice\\Application Data\\Kestrava"));

  EXPECT_FALSE(central_.HasSharedLocation());
  error = 99;
  EXPECT_EQ(central_.KesAppData_GetDataDirShared(QStringLiteral("RunBatchTemplates"), &error), QString());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

TEST_F(KesCentralLightTest, FoldersFromALocalValue) {
  const Key kmc = Section(u"KMC");
  ASSERT_EQ(kmc.setExpandString(u"ApplicationSharedDataPath", u"%SystemDrive%\\Shared\\Kestrava"), ERROR_SUCCESS);
  ASSERT_EQ(kmc.setString(u"ApplicationMiscDataPath", u"D:\\Data\\"), ERROR_SUCCESS);

  EXPECT_TRUE(central_.HasSharedLocation());
  DWORD error = 99;
  const QString shared = central_.KesAppData_GetDataDirShared(QStringLiteral("RunBatchTemplates"), &error);
  EXPECT_EQ(shared, QStringLiteral("C:\\Shared\\Kestrava\\RunBatchTemplates"));
  EXPECT_EQ(error, ERROR_SUCCESS);
  EXPECT_TRUE(FolderExists(shared));
  EXPECT_EQ(central_.KesAppData_GetDataDir(QStringLiteral("Custom Controls"), &error),
            QStringLiteral("D:\\Data\\Custom Controls"));
  EXPECT_TRUE(FolderExists(QStringLiteral("D:\\Data\\Custom Controls")));

  SETTING_VALUE_TYPE source = SOURCE_LOCKED;
  EXPECT_EQ(central_.GetSettingString(15, &source), QStringLiteral("C:\\Shared\\Kestrava"));
  EXPECT_EQ(source, SOURCE_DEFAULT);
}

TEST_F(KesCentralLightTest, SettingsFromTheCatalogueAndTheUsersKey) {
  struct Case {
    KES_SETTING_UID id;
    int number;
    const char16_t* text;
  } defaults[] = {
      {41, 21158, u"21158"},
      {43, 0, u"0"},
      {44, 1, u"1"},
      {601, 1, u"1"},
      {602, 0, u"KestravaV8_DB"},
      {603, 0, u""},
      {607, 0, u"0"},
      {104, 0, u""},
      {17, 0, u"C:\\Windows\\TEMP\\Kestrava"},
  };
  for (const Case& c : defaults) {
    SETTING_VALUE_TYPE source = SOURCE_SPECIFIED;
    EXPECT_EQ(central_.GetSettingInt(c.id, &source), c.number) << c.id;
    EXPECT_EQ(source, SOURCE_DEFAULT);
    source = SOURCE_SPECIFIED;
    EXPECT_EQ(central_.GetSettingString(c.id, &source), QString::fromUtf16(c.text)) << c.id;
    EXPECT_EQ(source, SOURCE_DEFAULT);
  }

  ASSERT_EQ(Section(u"KAGT").setDword(u"communicationPort", 22000), ERROR_SUCCESS);
  ASSERT_EQ(Section(u"KDB").setString(u"DatabaseType", u"3"), ERROR_SUCCESS);
  ASSERT_EQ(Section(u"KDB").setString(u"DatabaseName", u"Inventory"), ERROR_SUCCESS);
  EXPECT_EQ(central_.GetSettingInt(41, nullptr), 22000);
  EXPECT_EQ(central_.GetSettingString(41, nullptr), QStringLiteral("22000"));
  EXPECT_EQ(central_.GetSettingInt(601, nullptr), 3);
  EXPECT_EQ(central_.GetSettingString(602, nullptr), QStringLiteral("Inventory"));

  // Every catalogue row is known, the keyless audit mask included; other numbers are not.
  EXPECT_EQ(central_.GetSettingInt(200, nullptr), 1);
  EXPECT_EQ(central_.GetSettingString(38, nullptr), QStringLiteral("1"));
  SETTING_VALUE_TYPE source = SOURCE_SPECIFIED;
  EXPECT_EQ(central_.GetSettingInt(999, &source), -1);
  EXPECT_EQ(source, SOURCE_DEFAULT);
  EXPECT_EQ(central_.GetSettingString(999, nullptr), QString());
}

}  // namespace

namespace {

TEST_F(KesCentralLightTest, DatabaseConfigurationsFromTheSettings) {
  Services::KCoS::Datastore::ODatabaseConfig config = central_.GetDatabaseConfig();
  EXPECT_EQ(config.GetProvider(), 3);
  EXPECT_EQ(config.GetName(), u"KestravaV8_DB");
  EXPECT_EQ(config.GetPath(), u"");

  struct Case {
    const char16_t* type;
    std::int32_t provider;
  } types[] = {{u"0", 2}, {u"1", 3}, {u"2", 6}, {u"7", 3}, {u"-1", 3}};
  for (const Case& c : types) {
    ASSERT_EQ(Section(u"KDB").setString(u"DatabaseType", c.type), ERROR_SUCCESS);
    EXPECT_EQ(central_.GetDatabaseConfig().GetProvider(), c.provider) << kes::text::toUtf8(c.type);
  }
  ASSERT_EQ(Section(u"KDB").setString(u"DatabaseName", u"Central"), ERROR_SUCCESS);
  ASSERT_EQ(Section(u"KDB").setString(u"DatabaseServer", u"SQL01\\KES"), ERROR_SUCCESS);
  ASSERT_EQ(Section(u"KDB").setString(u"DatabaseUserID", u"sa"), ERROR_SUCCESS);
  ASSERT_EQ(Section(u"KDB").setString(u"DatabaseUserPWD", u"pw"), ERROR_SUCCESS);
  ASSERT_EQ(Section(u"KDB").setString(u"DatabaseInventoryOff", u"1"), ERROR_SUCCESS);
  bool inventoryOff = false;
  config = central_.GetDatabaseConfig(&inventoryOff);
  EXPECT_TRUE(inventoryOff);
  EXPECT_EQ(config.GetProvider(), 3);
  EXPECT_EQ(config.GetServer(), u"SQL01\\KES");
  EXPECT_EQ(config.GetUser(), u"sa");
  EXPECT_EQ(config.GetPassword(), u"pw");
  EXPECT_EQ(config.GetDatabaseName(), u"\\Central.db3");

  // The temporary database: SQLite 3 under the same name in the temporary folder.
  const Services::KCoS::Datastore::ODatabaseConfig temp = central_.GetTempDBConfig();
  EXPECT_EQ(temp.GetProvider(), 3);
  EXPECT_EQ(temp.GetDatabaseName(), u"C:\\Windows\\TEMP\\Kestrava\\Central.db3");
  EXPECT_EQ(temp.GetServer(), u"");
}

}  // namespace
