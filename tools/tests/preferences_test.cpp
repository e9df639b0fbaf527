#include "tools/toolwright/preferences.h"

#include <gtest/gtest.h>

#include <string>

#include "core/profile.h"
#include "platform/testing/temp_root.h"
#include "scopeaction/model/centralclient.h"

namespace Toolwright {
namespace {

// The settings come through the client every program uses, over a root of the test's own.
class PreferencesTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    client_ = SAO_GetCentralClient();
  }
  void TearDown() override {
    client_.reset();
    TempRootTest::TearDown();
  }
  std::shared_ptr<IKesCentral> client_;
};

// The keys of the bag in the order they were stored (each record: type, name length, name, ...).
bool InOrder(const Services::KCoS::OKCoS_Settings& settings, const std::vector<std::string>& keys) {
  const CoreObjects::OMemObject blob = settings.Serialize();
  const std::string bytes(reinterpret_cast<const char*>(blob.Bytes()), blob.GetSize());
  std::size_t at = 0;
  for (const std::string& key : keys) {
    at = bytes.find(static_cast<char>(key.size()) + key, at);
    if (at == std::string::npos) return false;
    at += key.size();
  }
  return true;
}

const std::vector<std::string> kOrder = {"AppDName",    "DataDir",      "DataDirShr", "OutDataDir",  "CDRDir",
                                         "TestCon",     "TestConTO",    "AutoACPrompt", "AC_NoIPNameRes", "ComPort",
                                         "EnvVarResT",  "TSPathdetect", "DFSdetect",  "agt_PromptI", "agt_PromptU",
                                         "agt_AutoI",   "agt_AutoU"};

TEST_F(PreferencesTest, AbsentPreferencesGiveTheDefaults) {
  const Preferences p = ReadPreferences();
  EXPECT_EQ(p.slowConnection, 0);
  EXPECT_EQ(p.testConnectivity, 1);
  EXPECT_EQ(p.connectivityTimeoutMs, 3000);
  EXPECT_EQ(p.promptInstall, 1);
  EXPECT_EQ(p.promptUpdate, 0);
  EXPECT_EQ(p.promptAltCredentials, 1);
  EXPECT_EQ(p.communicationPort, 21158);

  IKesCentral& central = *client_;
  KESBASE_OPTIONS options;
  FillBaseOptions(options, p, central);
  EXPECT_EQ(options.appName, "Kestrava");
  EXPECT_EQ(options.iconResource, 128);
  EXPECT_EQ(options.testConnectivity, 1);
  EXPECT_EQ(options.connectivityTimeoutMs, 3000);
  EXPECT_EQ(options.promptInstallAgent, 1);
  EXPECT_EQ(options.autoInstallAgent, 0);
  EXPECT_EQ(options.promptUpdateAgent, 0);
  EXPECT_EQ(options.autoUpdateAgent, 1);
  EXPECT_EQ(options.promptAltCredentials, 1);
  EXPECT_EQ(options.communicationPort, 21158u);
  EXPECT_EQ(options.noIPNameResolution, 1);
  EXPECT_EQ(options.dataFolder, central.KesAppData_GetDataDir(QString(), nullptr));
  EXPECT_EQ(options.outputFolder, central.KesAppData_GetOutputDir(QString(), nullptr));
  EXPECT_FALSE(options.dataFolder.isEmpty());

  const Services::KCoS::OKCoS_Settings s = BuildStartupSettings(options, central);
  EXPECT_TRUE(InOrder(s, kOrder));
  EXPECT_EQ(s.GetAppDName(), u"Kestrava");
  EXPECT_EQ(QString::fromStdU16String(s.GetDataDir()), options.dataFolder);
  bool found = false;
  EXPECT_TRUE(s.GetDataDirShr(&found).empty());
  EXPECT_TRUE(found);
  EXPECT_TRUE(s.GetBool("TestCon"));
  EXPECT_EQ(s.GetInt32("TestConTO"), 3000);
  EXPECT_TRUE(s.GetBool("AutoACPrompt"));
  EXPECT_TRUE(s.GetBool("AC_NoIPNameRes"));
  EXPECT_EQ(s.GetInt32("ComPort"), 21158);
  EXPECT_FALSE(s.GetBool("EnvVarResT"));
  EXPECT_FALSE(s.GetBool("TSPathdetect"));
  EXPECT_FALSE(s.GetBool("DFSdetect"));
  EXPECT_TRUE(s.GetBool("agt_PromptI"));
  EXPECT_FALSE(s.GetBool("agt_PromptU"));
  EXPECT_FALSE(s.GetBool("agt_AutoI"));
  EXPECT_TRUE(s.GetBool("agt_AutoU"));
  EXPECT_EQ(s.GetPropertyType("TestCon"), 4);
  EXPECT_EQ(s.GetPropertyType("ComPort"), 9);
  EXPECT_EQ(s.GetPropertyType("AppDName"), 17);
}

TEST_F(PreferencesTest, SetPreferencesReachOptionsAndSettings) {
  const kes::registry::Key key = OpenProfileKey(u"Preferences", false, false);
  ASSERT_TRUE(key);
  for (const auto& [name, value] : std::vector<std::pair<std::u16string, DWORD>>{{u"KesOptSlowCon", 1},
                                                                                {u"bTest_Connectivity", 0},
                                                                                {u"Test_Connectivity_TimeOut", 750},
                                                                                {u"PromptSrvInstall", 0},
                                                                                {u"PromptSrvUpdate", 1},
                                                                                {u"PromptAltCredentials", 0},
                                                                                {u"communicationPort", 0x15000 + 2}})
    ASSERT_EQ(key.setDword(name, value), 0u);
  const Preferences p = ReadPreferences();
  EXPECT_EQ(p.slowConnection, 1);
  EXPECT_EQ(p.communicationPort, 0x5002);  // held as 16 bits

  IKesCentral& central = *client_;
  KESBASE_OPTIONS options;
  FillBaseOptions(options, p, central);
  EXPECT_EQ(options.testConnectivity, 0);
  EXPECT_EQ(options.connectivityTimeoutMs, 750);
  EXPECT_EQ(options.autoInstallAgent, 1);
  EXPECT_EQ(options.promptInstallAgent, 0);
  EXPECT_EQ(options.autoUpdateAgent, 0);
  EXPECT_EQ(options.promptUpdateAgent, 1);
  EXPECT_EQ(options.promptAltCredentials, 0);
  EXPECT_EQ(options.communicationPort, 0x5002u);
  const Services::KCoS::OKCoS_Settings s = BuildStartupSettings(options, central);
  EXPECT_TRUE(InOrder(s, kOrder));
  EXPECT_FALSE(s.GetBool("TestCon"));
  EXPECT_EQ(s.GetInt32("TestConTO"), 750);
  EXPECT_FALSE(s.GetBool("AutoACPrompt"));
  EXPECT_EQ(s.GetInt32("ComPort"), 0x5002);
  EXPECT_TRUE(s.GetBool("agt_AutoI"));
  EXPECT_TRUE(s.GetBool("agt_PromptU"));
  EXPECT_FALSE(s.GetBool("agt_AutoU"));
}

}  // namespace
}  // namespace Toolwright
