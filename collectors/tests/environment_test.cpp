// The environment and autologon collector over the fixture network: variables of PC01 and SRV01 against
// golden files, variables written as REG_SZ or REG_EXPAND_SZ and deleted, the Winlogon settings with the
// password mask, and the one watch per computer that holds back the next automatic logon.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "collectors/environment.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/registry/helpers.h"
#include "platform/sessions/sessions.h"
#include "platform/tests/outside_connection.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using kes::registry::Hive;
using kes::registry::Key;
using Services::KCoS::Operator::PrintRecordList;

namespace {

constexpr std::u16string_view kWinlogon = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr std::u16string_view kSystemEnvironment = u"System\\CurrentControlSet\\Control\\Session Manager\\Environment";

class EnvironmentCollectorTest : public kes::testing::CollectorTest {
 protected:
  kes::registry::Value Read(const Machine& computer, Hive hive, std::u16string_view key, std::u16string_view name) {
    kes::registry::Registry store;
    Key opened;
    kes::registry::Value value;
    EXPECT_EQ(computer.registry(store), 0u);
    if (store.openKey(hive, key, KEY_READ, opened) == 0) opened.queryValue(name, value);
    return value;
  }
  std::u16string Winlogon(const Machine& computer, std::u16string_view name) {
    return kes::registry::utf16leText(Read(computer, Hive::LocalMachine, kWinlogon, name).data).c_str();
  }
  // The watch polls on its own; a test waits (bounded) for what it does.
  template <typename Condition>
  bool Eventually(Condition condition) {
    for (int i = 0; i < 400; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }
};

TEST_F(EnvironmentCollectorTest, ListsEachComputersVariables) {
  const struct {
    const char* host;
    const char16_t* user;
  } hosts[] = {{"PC01", u"pat"}, {"SRV01", u"svc_backup"}};
  for (const auto& h : hosts) {
    const Machine computer = Open(kes::text::toUtf16(h.host));
    CoreObjects::ODataObjectList system, user;
    ASSERT_EQ(ListEnvironmentVariables(computer, false, {}, system), 0u) << h.host;
    ASSERT_EQ(ListEnvironmentVariables(computer, true, h.user, user), 0u) << h.host;
    OWAutoLoginInfo autoLogon;
    ASSERT_EQ(QueryAutoLogon(computer, autoLogon), 0u) << h.host;
    const std::string listing = "system\n" + PrintRecordList(system) + "user\n" + PrintRecordList(user) +
                                "autologon\n" + Services::KCoS::Operator::PrintRecord(autoLogon);
    EXPECT_EQ(listing, kes::testing::CollectorGolden(std::string("environment_") + h.host + ".txt")) << h.host;
  }
  const Machine pc = Open(u"PC01");
  CoreObjects::ODataObjectList list;
  EXPECT_EQ(ListEnvironmentVariables(pc, true, {}, list), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ListEnvironmentVariables(pc, true, u"nobody", list), ERROR_NONE_MAPPED);
}

TEST_F(EnvironmentCollectorTest, WritesExpandingValuesAsExpandStrings) {
  const Machine pc = Open(u"PC01");
  const struct {
    const char16_t* name;
    const char16_t* value;
    DWORD type;
  } cases[] = {
      {u"TOOLS", u"%SystemDrive%\\Tools", REG_EXPAND_SZ},
      {u"RATE", u"50% off", REG_SZ},
      {u"PLAIN", u"C:\\Plain", REG_SZ},
  };
  for (const auto& c : cases) {
    OEnvVariable variable;
    variable.SetName(c.name);
    variable.SetValue(c.value);
    ASSERT_EQ(SetSystemEnvVariable(pc, variable), 0u);
    ASSERT_EQ(SetUserEnvVariable(pc, u"pat", variable), 0u);
    EXPECT_EQ(Read(pc, Hive::LocalMachine, kSystemEnvironment, c.name).type, c.type) << kes::text::toUtf8(c.name);
    EXPECT_EQ(Read(pc, Hive::Users, u"S-1-5-21-1004336348-1177238915-682003330-1000\\Environment", c.name).type, c.type);
  }
  EXPECT_EQ(DeleteSystemEnvironmentVariable(pc, u"TOOLS"), 0u);
  EXPECT_EQ(DeleteSystemEnvironmentVariable(pc, u"TOOLS"), 0u);
  EXPECT_EQ(DeleteUserEnvVariable(pc, u"pat", u"NEVER_SET"), 0u);
  EXPECT_EQ(DeleteUserEnvVariable(pc, u"pat", u"EDITOR"), 0u);
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListEnvironmentVariables(pc, true, u"pat", list), 0u);
  for (int i = 1; i <= list.GetCount(); ++i) EXPECT_NE(OEnvVariable(list.GetAt(i)).GetName().GetWString(), u"EDITOR");
  EXPECT_EQ(Read(pc, Hive::LocalMachine, kSystemEnvironment, u"TOOLS").type, static_cast<DWORD>(REG_NONE));
}

// A value that does not read as text fails the listing wherever it lies among the others: the client never
// takes a list without it for the key's variables.
TEST_F(EnvironmentCollectorTest, AVariableThatDoesNotReadFailsTheList) {
  const Machine pc = Open(u"PC01");
  // Values are listed in the order they were made: the damaged one last, or with a good one after it.
  for (const bool goodAfter : {false, true}) {
    SCOPED_TRACE(goodAfter ? "a good value after it" : "listed last");
    PutDamagedValue(pc, kSystemEnvironment, u"DAMAGED");
    OEnvVariable good;
    good.SetName(u"GOOD_AFTER");
    good.SetValue(u"1");
    if (goodAfter) { ASSERT_EQ(SetSystemEnvVariable(pc, good), 0u); }
    CoreObjects::ODataObjectList list;
    EXPECT_EQ(ListEnvironmentVariables(pc, false, {}, list), static_cast<DWORD>(ERROR_INVALID_DATA));
    ASSERT_EQ(DeleteSystemEnvironmentVariable(pc, u"DAMAGED"), 0u);
    ASSERT_EQ(DeleteSystemEnvironmentVariable(pc, u"GOOD_AFTER"), 0u);
    EXPECT_EQ(ListEnvironmentVariables(pc, false, {}, list), 0u);
  }
}

TEST_F(EnvironmentCollectorTest, NonAdministratorsChangeOnlyTheirOwnVariables) {
  using namespace kes::accounts;
  const Machine pc = Open(u"PC01");
  TokenPtr pat;
  ASSERT_EQ(logonUser(pc, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat, kes::accounts::LogonOrigin::Local),
            0u);
  OEnvVariable variable;
  variable.SetName(u"MINE");
  variable.SetValue(u"1");
  ScopedImpersonation asPat(pat);
  EXPECT_EQ(SetSystemEnvVariable(pc, variable), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteSystemEnvironmentVariable(pc, u"KES_HOME"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetUserEnvVariable(pc, u"pat", variable), 0u);
  EXPECT_EQ(SetAutoLogon(pc, false, false, {}, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Winlogon(pc, u"AutoAdminLogon"), u"1");
}

TEST_F(EnvironmentCollectorTest, TheMaskKeepsTheStoredPassword) {
  const Machine pc = Open(u"PC01");
  OWAutoLoginInfo info;
  info.SetAutoLogin(true);
  info.SetForceAutoLogin(true);
  info.SetAutoLoginUser(u"helpdesk");
  info.SetAutoLoginPwd(std::u16string(kAutoLogonPasswordMask));
  ASSERT_EQ(ApplyAutoLogon(pc, info), 0u);
  EXPECT_EQ(Winlogon(pc, u"DefaultPassword"), u"Pat#2012");
  EXPECT_EQ(Winlogon(pc, u"DefaultUserName"), u"helpdesk");
  EXPECT_EQ(Winlogon(pc, u"DefaultDomainName"), u"");
  EXPECT_EQ(Winlogon(pc, u"ForceAutoLogon"), u"1");
  info.SetAutoLoginUser(u"KESTRAVA\\anna");
  info.SetAutoLoginPwd(u"**********");
  ASSERT_EQ(ApplyAutoLogon(pc, info), 0u);
  EXPECT_EQ(Winlogon(pc, u"DefaultPassword"), u"**********");
  bool autoLogin = false, force = false;
  std::u16string user;
  ASSERT_EQ(GetAutoLogonSettings(pc, autoLogin, force, user), 0u);
  EXPECT_TRUE(autoLogin);
  EXPECT_TRUE(force);
  EXPECT_EQ(user, u"KESTRAVA\\anna");
  EXPECT_EQ(ApplyAutoLogon(pc, OWAutoLoginInfo()), ERROR_INVALID_PARAMETER);
}

// The values are written in order and the first that fails ends the change with its code: no success is
// answered for a setting that was not stored, and no password goes with a user that was not written.
TEST_F(EnvironmentCollectorTest, AFailedWinlogonWriteIsReported) {
  const Machine pc = Open(u"PC01");
  const std::filesystem::path store = pc.folder() / "registry.db";
  const std::u16string oldPassword = u"old", newPassword = u"Secret#1";
  const std::vector<std::pair<std::u16string, std::pair<std::u16string, std::u16string>>> values{
      {u"ForceAutoLogon", {u"1", u"0"}},
      {u"DefaultUserName", {u"old", u"anna"}},
      {u"DefaultDomainName", {u"OLD", u"KESTRAVA"}},
      {u"DefaultPassword", {oldPassword, newPassword}}};
  for (std::size_t refused = 0; refused < values.size(); ++refused) {
    const std::u16string& name = values[refused].first;
    SCOPED_TRACE(kes::text::toUtf8(name));
    ASSERT_EQ(SetAutoLogon(pc, true, true, u"OLD\\old", &oldPassword), 0u);
    // The store matches names by their lower-case UTF-16BE form.
    std::string fold;
    for (const char16_t c : kes::text::toLower(name)) fold += kes::text::formatA("%04X", static_cast<unsigned>(c));
    ASSERT_EQ(kes::testing::changeOutside(store, "CREATE TRIGGER refuse BEFORE INSERT ON vals WHEN hex(NEW.fold) = '" +
                                                     fold + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              0);
    EXPECT_NE(SetAutoLogon(pc, true, false, u"KESTRAVA\\anna", &newPassword), 0u);
    ASSERT_EQ(kes::testing::changeOutside(store, "DROP TRIGGER refuse"), 0);
    for (std::size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(Winlogon(pc, values[i].first), i < refused ? values[i].second.second : values[i].second.first)
          << kes::text::toUtf8(values[i].first);
  }
}

TEST_F(EnvironmentCollectorTest, OneWatchPerComputerHoldsBackTheNextLogon) {
  const Machine srv = Open(u"SRV01");
  const Machine pc = Open(u"PC01");
  PreventNextAutoLogon(srv, true, 5);
  PreventNextAutoLogon(srv, true, 5);
  PreventNextAutoLogon(pc, true, 5);
  EXPECT_TRUE(Eventually([&] { return Winlogon(srv, u"ForceAutoLogon") == u"0"; }));
  EXPECT_TRUE(AutoLogonWatchRunning(srv));
  // Somebody is on PC01's console: nothing to hold back, and ending restores forced logon.
  PreventNextAutoLogon(pc, false);
  EXPECT_FALSE(AutoLogonWatchRunning(pc));
  EXPECT_EQ(Winlogon(pc, u"ForceAutoLogon"), u"1");

  kes::sessions::Sessions sessions;
  ASSERT_EQ(kes::sessions::Sessions::open(u"SRV01", sessions), 0u);
  ASSERT_EQ(sessions.attachConsole(2), 0u);
  EXPECT_TRUE(Eventually([&] { return !AutoLogonWatchRunning(srv); }));
  EXPECT_EQ(Winlogon(srv, u"ForceAutoLogon"), u"1");
  PreventNextAutoLogon(srv, false);
}

}  // namespace
