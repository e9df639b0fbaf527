// KesBase's application object: the option record's defaults, its whole-record reads and writes under
// concurrent use, the module's start and end, and the application's registry key.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "outside/kesbase/kesbaseapp.h"
#include "platform/testing/temp_root.h"

namespace {

class KesBaseAppTest : public ::testing::Test {
 protected:
  void TearDown() override { CKesBaseApp::uninitializeModule(); }
};

TEST_F(KesBaseAppTest, DefaultsAreTheConstructorsValues) {
  const KESBASE_OPTIONS options = CKesBaseApp::m_KesBaseOptions();
  EXPECT_EQ(options, KESBASE_OPTIONS());
  EXPECT_EQ(options.application, nullptr);
  EXPECT_TRUE(options.appName.isEmpty() && options.dataFolder.isEmpty() && options.outputFolder.isEmpty() &&
              options.centralDataFolder.isEmpty());
  const int words[] = {options.iconResource,       options.testConnectivity,   options.connectivityTimeoutMs,
                       int(options.communicationPort), options.noDirectory,    options.reserved11,
                       options.noDirectorySort,    options.autoInstallAgent,   options.autoUpdateAgent,
                       options.promptInstallAgent, options.promptUpdateAgent,  options.promptAltCredentials,
                       options.noIPNameResolution, options.dfsDetection,       options.tsPathDetection,
                       options.envVarResolution};
  const int expected[] = {0, 1, 3000, 0, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(words), std::end(words), std::begin(expected)));

  EXPECT_EQ(options.AgentPort(), 21158);
  KESBASE_OPTIONS port;
  port.communicationPort = 22000;
  EXPECT_EQ(port.AgentPort(), 22000);
  port.communicationPort = 0x10000;  // only the low 16 bits are the port
  EXPECT_EQ(port.AgentPort(), 21158);
}

TEST_F(KesBaseAppTest, ModuleStartStoresTheFoldersAndEndRestoresTheDefaults) {
  KESBASE_OPTIONS options;
  options.connectivityTimeoutMs = 500;
  CKesBaseApp::SetKesBaseOptions(options);
  ASSERT_EQ(CKesBaseApp::InitializeModule(QStringLiteral("C:\\Data"), QStringLiteral("C:\\Out"),
                                          QStringLiteral("\\\\SRV01\\CDR"), 1),
            1);
  KESBASE_OPTIONS read;
  CKesBaseApp::GetKesBaseOptions(read);
  EXPECT_EQ(read.dataFolder, QStringLiteral("C:\\Data"));
  EXPECT_EQ(read.outputFolder, QStringLiteral("C:\\Out"));
  EXPECT_EQ(read.centralDataFolder, QStringLiteral("\\\\SRV01\\CDR"));
  EXPECT_EQ(read.connectivityTimeoutMs, 500);

  CKesBaseApp::uninitializeModule();
  EXPECT_EQ(CKesBaseApp::m_KesBaseOptions(), KESBASE_OPTIONS());
}

TEST_F(KesBaseAppTest, ReadersNeverSeeAMixOfTwoRecords) {
  KESBASE_OPTIONS first, second;
  first.appName = QStringLiteral("first");
  first.outputFolder = QString(300, u'1');
  first.connectivityTimeoutMs = 1111;
  first.envVarResolution = 1;
  second.appName = QStringLiteral("second");
  second.outputFolder = QString(500, u'2');
  second.connectivityTimeoutMs = 2222;
  second.communicationPort = 22000;

  CKesBaseApp::SetKesBaseOptions(first);
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        CKesBaseApp::SetKesBaseOptions((i + t) % 2 ? first : second);
        const KESBASE_OPTIONS read = CKesBaseApp::m_KesBaseOptions();
        if (!(read == first) && !(read == second)) ++mixed;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mixed.load(), 0);
}

class AppRegKeyTest : public kes::testing::TempRootTest {
 protected:
  kes::testing::ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
  kes::testing::ScopedEnv user_{"KESTRAVA_USER", "alice"};
};

TEST_F(AppRegKeyTest, TheApplicationKeyIsTheProfileKey) {
  const kes::registry::Key key = CKesBaseApp::GetAppRegKey();
  ASSERT_TRUE(key);
  std::u16string path;
  ASSERT_EQ(key.path(path), ERROR_SUCCESS);
  EXPECT_EQ(path, u"HKEY_CURRENT_USER\\Software\\Halbrook Systems\\Kestrava v8");
  kes::registry::Key sub;
  EXPECT_EQ(key.createKey(u"adsiExUser", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
}

}  // namespace
