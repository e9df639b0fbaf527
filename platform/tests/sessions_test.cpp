#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/accounts/token.h"
#include "platform/registry/registry.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::sessions;
using kes::accounts::TokenPtr;
using kes::text::toUtf8;

namespace {

class SessionsTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Sessions::open(u"PC01", pc01_), ERROR_SUCCESS);
    ASSERT_EQ(Sessions::open(u"SRV01", srv01_), ERROR_SUCCESS);
  }

  std::vector<DWORD> ids(const Sessions& on) {
    std::vector<SessionRecord> all;
    EXPECT_EQ(on.enumerate(all), ERROR_SUCCESS);
    std::vector<DWORD> out;
    for (const auto& s : all) out.push_back(s.id);
    return out;
  }

  Sessions pc01_, srv01_;
};

}  // namespace

TEST_F(SessionsTest, QueryClassesOfAConsoleUserAndAnRdpClient) {
  EXPECT_EQ(ids(pc01_), (std::vector<DWORD>{0, 1}));
  EXPECT_EQ(ids(srv01_), (std::vector<DWORD>{0, 1, 2, 3}));

  struct Case {
    const Sessions* on;
    DWORD id;
    DWORD infoClass;
    const char16_t* text;
    DWORD number;
  } cases[] = {
      {&pc01_, 1, WTSUserName, u"pat", 0},
      {&pc01_, 1, WTSDomainName, u"PC01", 0},
      {&pc01_, 1, WTSWinStationName, u"Console", 0},
      {&pc01_, 1, WTSConnectState, u"", WTSActive},
      {&pc01_, 1, WTSClientName, u"", 0},
      {&pc01_, 0, WTSWinStationName, u"Services", 0},
      {&pc01_, 0, WTSConnectState, u"", WTSDisconnected},
      {&pc01_, 0, WTSUserName, u"", 0},
      {&srv01_, 2, WTSUserName, u"anna", 0},
      {&srv01_, 2, WTSDomainName, u"KESTRAVA", 0},
      {&srv01_, 2, WTSWinStationName, u"RDP-Tcp#0", 0},
      {&srv01_, 2, WTSClientName, u"LAPTOP7", 0},
      {&srv01_, 2, WTSConnectState, u"", WTSActive},
      {&srv01_, 3, WTSConnectState, u"", WTSDisconnected},
      {&srv01_, 1, WTSConnectState, u"", WTSConnected},
      {&srv01_, 1, WTSUserName, u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " class " + std::to_string(c.infoClass));
    SessionInformation info;
    ASSERT_EQ(c.on->queryInformation(c.id, c.infoClass, info), ERROR_SUCCESS);
    EXPECT_EQ(info.text, c.text);
    EXPECT_EQ(info.number, c.number);
  }
  SessionInformation address;
  ASSERT_EQ(srv01_.queryInformation(2, WTSClientAddress, address), ERROR_SUCCESS);
  EXPECT_EQ(address.address.AddressFamily, AF_INET_WTS);
  EXPECT_EQ(std::vector<BYTE>(address.address.Address + 2, address.address.Address + 6),
            (std::vector<BYTE>{192, 168, 10, 57}));
  ASSERT_EQ(pc01_.queryInformation(1, WTSClientAddress, address), ERROR_SUCCESS);
  EXPECT_EQ(address.address.AddressFamily, 0u);

  SessionInformation info;
  EXPECT_EQ(pc01_.queryInformation(1, 9, info), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(pc01_.queryInformation(7, WTSUserName, info), ERROR_NO_SUCH_LOGON_SESSION);

  // A user session has its shell process and its SID; the seed's pid comes from the process counter.
  SessionRecord console, rdp, idle;
  ASSERT_EQ(pc01_.query(1, console), ERROR_SUCCESS);
  EXPECT_EQ(console.shell, u"explorer.exe");
  EXPECT_NE(console.shellPid, 0u);
  EXPECT_EQ(console.sid.text(), u"S-1-5-21-1004336348-1177238915-682003330-1000");
  // Seeded users have logged on before: their profiles are there.
  kes::registry::Registry reg;
  kes::registry::Key profile;
  ASSERT_EQ(pc01_.machine().registry(reg), ERROR_SUCCESS);
  EXPECT_EQ(reg.openKey(kes::registry::Hive::LocalMachine,
                        u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + console.sid.text(), KEY_READ,
                        profile),
            ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "hosts/PC01/drive_c/Documents and Settings/pat/Desktop"));
  ASSERT_EQ(srv01_.query(2, rdp), ERROR_SUCCESS);
  EXPECT_EQ(rdp.sid.text(), u"S-1-5-21-67305985-134678021-202050057-1105");  // looked up in the domain
  std::uint64_t next = 0;
  ASSERT_EQ(srv01_.machine().nextId("process", next), ERROR_SUCCESS);
  EXPECT_GT(next, rdp.shellPid);
  ASSERT_EQ(srv01_.query(3, idle), ERROR_SUCCESS);
  EXPECT_EQ(idle.shellPid, 0u);

  // The user's token, in the session; without a shell nobody counts as logged on.
  TokenPtr token;
  ASSERT_EQ(srv01_.userToken(2, token), ERROR_SUCCESS);
  EXPECT_EQ(token->name(), u"anna");
  EXPECT_EQ(token->sessionId(), 2u);
  EXPECT_TRUE(token->isAdministrator());
  EXPECT_EQ(srv01_.userToken(3, token), ERROR_NOT_LOGGED_ON);
  EXPECT_EQ(srv01_.userToken(1, token), ERROR_NOT_LOGGED_ON);
  EXPECT_EQ(srv01_.userToken(9, token), ERROR_NO_SUCH_LOGON_SESSION);
}

TEST_F(SessionsTest, LogoffAndResetClearUserAndShell) {
  ASSERT_EQ(pc01_.logoff(1), ERROR_SUCCESS);
  SessionRecord console;
  ASSERT_EQ(pc01_.query(1, console), ERROR_SUCCESS);  // the console stays
  EXPECT_EQ(console.user, u"");
  EXPECT_EQ(console.shellPid, 0u);
  EXPECT_FALSE(console.sid);
  EXPECT_EQ(console.state, WTSConnected);
  TokenPtr token;
  EXPECT_EQ(pc01_.userToken(1, token), ERROR_NOT_LOGGED_ON);

  ASSERT_EQ(srv01_.reset(2), ERROR_SUCCESS);  // a remote session ends
  ASSERT_EQ(srv01_.logoff(3), ERROR_SUCCESS);
  EXPECT_EQ(ids(srv01_), (std::vector<DWORD>{0, 1}));
  EXPECT_EQ(srv01_.logoff(2), ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(srv01_.reset(0), ERROR_SUCCESS);  // the services' session stays too
  EXPECT_EQ(ids(srv01_), (std::vector<DWORD>{0, 1}));

  // Logging on again: the console, then a remote session with its own station.
  TokenPtr pat, helpdesk;
  ASSERT_EQ(kes::accounts::logonUser(pc01_.machine(), u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                     kes::accounts::LogonOrigin::Local),
            ERROR_SUCCESS);
  ASSERT_EQ(kes::accounts::logonUser(pc01_.machine(), u"helpdesk", u".", u"Help#2012", LOGON32_LOGON_INTERACTIVE,
                                     helpdesk, kes::accounts::LogonOrigin::Local),
            ERROR_SUCCESS);
  LogonRequest request;
  request.token = pat;
  DWORD id = 0;
  ASSERT_EQ(pc01_.logon(request, id), ERROR_SUCCESS);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(pc01_.logon(request, id), ERROR_BUSY);
  request.token = helpdesk;
  request.station = u"RDP-Tcp";
  request.clientName = u"SUPPORT1";
  request.clientAddress.AddressFamily = AF_INET_WTS;
  request.clientAddress.Address[2] = 10;
  request.clientAddress.Address[5] = 7;
  request.shell = u"progman.exe";
  ASSERT_EQ(pc01_.logon(request, id), ERROR_SUCCESS);
  EXPECT_EQ(id, 2u);
  SessionRecord remote;
  ASSERT_EQ(pc01_.query(2, remote), ERROR_SUCCESS);
  EXPECT_EQ(remote.station, u"RDP-Tcp#0");
  EXPECT_EQ(remote.user, u"helpdesk");
  EXPECT_EQ(remote.shell, u"progman.exe");
  EXPECT_NE(remote.shellPid, 0u);
  EXPECT_EQ(remote.logonId, helpdesk->info().logonId);
  ASSERT_EQ(pc01_.userToken(2, token), ERROR_SUCCESS);
  EXPECT_TRUE(token->isAdministrator());

  // The restart ends every user's session.
  ASSERT_EQ(pc01_.endAll(), ERROR_SUCCESS);
  EXPECT_EQ(ids(pc01_), (std::vector<DWORD>{0, 1}));
  ASSERT_EQ(pc01_.query(1, console), ERROR_SUCCESS);
  EXPECT_EQ(console.user, u"");
}

TEST_F(SessionsTest, ConsoleLockAndInstallModeAreJournalled) {
  DWORD console = 0;
  ASSERT_EQ(srv01_.activeConsole(console), ERROR_SUCCESS);
  EXPECT_EQ(console, 1u);
  std::int64_t seq = 0;
  ASSERT_EQ(srv01_.machine().journal().lastSeq(seq), ERROR_SUCCESS);
  ASSERT_EQ(srv01_.attachConsole(kNoConsoleSession), ERROR_SUCCESS);
  ASSERT_EQ(srv01_.activeConsole(console), ERROR_SUCCESS);
  EXPECT_EQ(console, kNoConsoleSession);
  EXPECT_EQ(srv01_.attachConsole(12), ERROR_NO_SUCH_LOGON_SESSION);
  ASSERT_EQ(srv01_.setLocked(2, true), ERROR_SUCCESS);
  SessionRecord rdp;
  ASSERT_EQ(srv01_.query(2, rdp), ERROR_SUCCESS);
  EXPECT_TRUE(rdp.locked);
  bool install = true;
  ASSERT_EQ(srv01_.installMode(install), ERROR_SUCCESS);
  EXPECT_FALSE(install);
  ASSERT_EQ(srv01_.setInstallMode(true), ERROR_SUCCESS);
  ASSERT_EQ(srv01_.installMode(install), ERROR_SUCCESS);
  EXPECT_TRUE(install);
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(srv01_.machine().journal().entries(seq, entries), ERROR_SUCCESS);
  std::vector<std::u16string> ops;
  for (const auto& e : entries) ops.push_back(e.op);
  EXPECT_EQ(ops, (std::vector<std::u16string>{u"attachConsole", u"lock", u"installMode"}));

  // Only administrators change sessions.
  TokenPtr pat;
  ASSERT_EQ(kes::accounts::logonUser(pc01_.machine(), u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                     kes::accounts::LogonOrigin::Local),
            ERROR_SUCCESS);
  kes::accounts::ScopedImpersonation asPat(pat);
  EXPECT_EQ(pc01_.logoff(1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(pc01_.setInstallMode(true), ERROR_ACCESS_DENIED);
}

TEST_F(SessionsTest, AbsentTerminalServicesAreAScriptedFault) {
  ASSERT_EQ(pc01_.machine().faults().add({u"sessions", u"", u"", ERROR_NOT_SUPPORTED, -1, 0}), ERROR_SUCCESS);
  std::vector<SessionRecord> all;
  EXPECT_EQ(pc01_.enumerate(all), ERROR_NOT_SUPPORTED);
  SessionInformation info;
  EXPECT_EQ(pc01_.queryInformation(1, WTSUserName, info), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(pc01_.logoff(1), ERROR_NOT_SUPPORTED);
  DWORD console = 0;
  EXPECT_EQ(pc01_.activeConsole(console), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ids(srv01_).size(), 4u);  // another computer has them
}

TEST_F(SessionsTest, TheLinuxHostsConsoleIsItsLinuxUser) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(host));
  kes::testing::ScopedEnv user("KESTRAVA_USER", "linuxuser");
  Sessions live;
  ASSERT_EQ(Sessions::open(u"", live), ERROR_SUCCESS);
  ASSERT_TRUE(live.machine().live());
  SessionRecord console;
  ASSERT_EQ(live.query(1, console), ERROR_SUCCESS);
  EXPECT_EQ(console.user, u"linuxuser");
  EXPECT_EQ(console.state, WTSActive);
  EXPECT_NE(console.shellPid, 0u);
}
