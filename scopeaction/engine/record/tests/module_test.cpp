#include <gtest/gtest.h>

#include "scopeaction/engine/record/module.h"
#include "scopeaction/model/centralclient.h"

namespace {

using KesCredentials::KESCREDENTIALS;

TEST(ModuleSettings, ConsoleReceiverCentralClientAndServicesRecord) {
  std::vector<std::string> got;
  SendConsoleMessage(MB_ICONINFORMATION, u"%s", u"broadcast");  // nobody listens yet
  CScopewrightModule::SetModuleConsoleReceiver([&](UINT, const std::string& text) { got.push_back(text); });
  SendConsoleMessage(MB_ICONWARNING, u"to the console %d", 1);
  CScopewrightModule::SetModuleConsoleReceiver(nullptr);
  SendConsoleMessage(MB_ICONERROR, u"%s", u"broadcast again");
  EXPECT_EQ(got, std::vector<std::string>{"to the console 1"});

  // Without a host's client each call answers with one of its own.
  const std::shared_ptr<IKesCentral> central = SAO_GetCentralClient();
  EXPECT_NE(SAO_GetCentralClient(), central);
  CScopewrightModule::SetCentralServerPointer(central.get());
  EXPECT_EQ(SAO_GetCentralClient().get(), central.get());
  CScopewrightModule::SetCentralServerPointer(nullptr);
  EXPECT_NE(SAO_GetCentralClient().get(), central.get());

  Services::KCoS::IKCoS record;
  CScopewrightModule::SetGlobalIKCoS(&record);
  EXPECT_EQ(Services::KCoS::GetGlobalIKCoS(), &record);
  CScopewrightModule::SetGlobalIKCoS(nullptr);
  EXPECT_EQ(Services::KCoS::GetGlobalIKCoS(), nullptr);
}

TEST(ModuleSettings, CredentialsPresenceAndAccountTexts) {
  const struct {
    int smartCard;
    const char* card;
    const char* domain;
    const char* user;
    bool present;
    const char* history;
    const char* node;
  } cases[] = {
      {0, "", "KESTRAVA", "admin", true, "KESTRAVA\\admin", "KESTRAVA\\admin"},
      {0, "", "", "admin", false, "admin", "admin"},
      {0, "", "KESTRAVA", "", false, "KESTRAVA\\", "KESTRAVA\\"},
      {1, "admin@kestrava.test", "", "admin", true, "admin@kestrava.test", "admin (Smart Card)"},
      {1, "", "KESTRAVA", "admin", false, "", "admin (Smart Card)"},
  };
  for (const auto& c : cases) {
    KESCREDENTIALS credentials;
    credentials.iSmartCard = c.smartCard;
    credentials.csSmartCardAccount = c.card;
    credentials.csDomain = c.domain;
    credentials.csUser = c.user;
    EXPECT_EQ(KesCredentials::IsCredentialsPresent(credentials), c.present) << c.user << c.smartCard;
    EXPECT_EQ(KesCredentials::GetCredentialsHistoryAccount(credentials).toStdString(), c.history);
    EXPECT_EQ(KesCredentials::GetCredentialsNodeAccount(credentials).toStdString(), c.node);
  }
}

}  // namespace
