// Remote-control authorisation on the fixture network's SRV01 (a member of KESTRAVA, DC01 its
// controller): a domain user's own session, setting 38 for a local administrator, the local group, and
// refusals with their logged text.
#include <gtest/gtest.h>

#include <vector>

#include "agent/sessions/authorize.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/eventlog/eventlog.h"
#include "platform/machine/machine.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using kes::machine::Machine;
namespace rc = kes::agent::sessions;

namespace {

class Setting38 : public IKesCentral {
 public:
  int value = 0;
  BOOL WaitForInitialization(DWORD) override { return 1; }
  int GetSettingInt(KES_SETTING_UID id, SETTING_VALUE_TYPE*) override { return id == 38 ? value : -1; }
  QString GetSettingString(KES_SETTING_UID, SETTING_VALUE_TYPE*) override { return {}; }
  QString KesAppData_GetDataDir(const QString&, DWORD*) override { return {}; }
  QString KesAppData_GetDataDirShared(const QString&, DWORD*) override { return {}; }
  QString KesAppData_GetOutputDir(const QString&, DWORD*) override { return {}; }
  bool HasSharedLocation() override { return false; }
};

class AuthorizeTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Machine::open(u"SRV01", srv_), 0u);
  }
  kes::accounts::TokenPtr Logon(std::u16string_view user, std::u16string_view domain, std::u16string_view password) {
    kes::accounts::TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(srv_, user, domain, password, 2, token, kes::accounts::LogonOrigin::Local), 0u);
    return token;
  }
  // The last Application record: its id, source and strings.
  kes::eventlog::EventRecord LastEvent() {
    std::vector<kes::eventlog::EventRecord> records;
    EXPECT_EQ(kes::eventlog::EventLogReader(srv_).records(u"Application", records), 0u);
    return records.empty() ? kes::eventlog::EventRecord{} : records.back();
  }
  bool Authorize(const kes::accounts::TokenPtr& token, DWORD session, DWORD& error, std::u16string& text) {
    return rc::AuthorizeRemoteControl(srv_, &settings_, token, u"console-7", error, session, &text);
  }
  Machine srv_;
  Setting38 settings_;
};

TEST_F(AuthorizeTest, OwnSessionAdministratorsAndTheLocalGroup) {
  const auto anna = Logon(u"anna", u"KESTRAVA", u"Anna#2011");
  const auto admin = Logon(u"Administrator", u".", u"Admin#SRV01");
  const auto backup = Logon(u"svc_backup", u".", u"Backup#2011");
  kes::sessions::LogonRequest request;
  request.token = anna;
  request.station = u"RDP-Tcp";
  DWORD annas = 0;
  ASSERT_EQ(kes::sessions::Sessions(srv_).logon(request, annas), 0u);
  DWORD error = 1;
  std::u16string text;

  // A domain user's own session; not another.
  EXPECT_TRUE(Authorize(anna, annas, error, text));
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(Authorize(anna, 0, error, text));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(text, u"KESTRAVA\\anna has not been explicitly authorized to remote control the local computer.");
  auto event = LastEvent();
  EXPECT_EQ(event.eventId, rc::kRemoteControlRefusedEvent);
  EXPECT_EQ(event.strings, (std::vector<std::u16string>{u"console-7", text}));

  // Setting 38 lets a local administrator in; without it the administrator is refused.
  settings_.value = 1;
  EXPECT_TRUE(Authorize(admin, annas, error, text));
  EXPECT_FALSE(Authorize(backup, annas, error, text));
  EXPECT_EQ(text, u"SRV01\\svc_backup is not a local administrator and has not been explicitly authorized to remote "
                  u"control the local computer.");
  settings_.value = 0;
  EXPECT_FALSE(Authorize(admin, annas, error, text));
  EXPECT_EQ(error, 0u);

  // A member of the local group; a non-member refused without asking the domain.
  kes::accounts::LocalAccounts accounts(srv_);
  ASSERT_EQ(accounts.addGroup(rc::kRemoteControlGroup, u""), 0u);
  ASSERT_EQ(accounts.addMembers(rc::kRemoteControlGroup, {backup->user()}), 0u);
  EXPECT_TRUE(Authorize(backup, annas, error, text));
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(Authorize(admin, annas, error, text));
  EXPECT_EQ(error, 0u);
}

TEST_F(AuthorizeTest, TheGroupOnTheDomainControllerOnly) {
  const auto anna = Logon(u"anna", u"KESTRAVA", u"Anna#2011");
  DWORD error = 1;
  std::u16string text;
  // Nowhere: refused without an error text.
  EXPECT_FALSE(Authorize(anna, 0, error, text));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(text, u"KESTRAVA\\anna has not been explicitly authorized to remote control the local computer.");
  // On DC01 with anna in it: authorised from SRV01.
  Machine dc;
  ASSERT_EQ(Machine::open(u"DC01", dc), 0u);
  kes::accounts::LocalAccounts accounts(dc);
  ASSERT_EQ(accounts.addGroup(rc::kRemoteControlGroup, u""), 0u);
  ASSERT_EQ(accounts.addMembers(rc::kRemoteControlGroup, {anna->user()}), 0u);
  EXPECT_TRUE(Authorize(anna, 0, error, text));
  EXPECT_EQ(error, 0u);
}

TEST_F(AuthorizeTest, AClientWithoutAUserIsRefusedWith2202) {
  DWORD error = 0;
  std::u16string text;
  EXPECT_FALSE(Authorize(nullptr, 0, error, text));
  EXPECT_EQ(error, 2202u);
  EXPECT_EQ(text, u"An invalid session request has been formulated. No requestor ID found.");
  const auto event = LastEvent();
  EXPECT_EQ(event.eventId, rc::kRemoteControlRefusedEvent);
  EXPECT_EQ(event.strings, (std::vector<std::u16string>{u"unknown", text}));
}

}  // namespace
