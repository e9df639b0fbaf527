// The session readers over the fixture network: session lines of PC01 and SRV01, user sessions, the
// console and active interactive session (bounded waits on a held clock), the session user's token and
// name, logon by name and the Administrators check.
#include <gtest/gtest.h>

#include <fstream>

#include "collectors/accounts.h"
#include "collectors/sessions.h"
#include "collectors/sessionuser.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/processes/processes.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"

using namespace kes::collectors;
using kes::machine::Machine;

namespace {

class SessionCollectorTest : public kes::testing::CollectorTest {
 protected:
  static std::string Lines(const std::vector<TS_SESSION_INFO>& list) {
    std::string out;
    for (const TS_SESSION_INFO& s : list) out += kes::text::toUtf8(FormatSessionLine(s)) + "\n";
    return out;
  }
  void ScriptFault(const Machine& computer, std::u16string op, DWORD code, LONG times = 1000) {
    kes::machine::Fault fault;
    fault.facility = u"sessions";
    fault.op = std::move(op);
    fault.code = code;
    fault.remaining = times;
    ASSERT_EQ(computer.faults().add(fault), 0u);
  }
  // Rewrites a computer's seeded sessions before its store is first opened.
  void SeedSessions(const std::string& host, const std::string& json) {
    std::ofstream(root_ / "hosts" / host / "seed" / "sessions.json") << json;
  }
};

TEST_F(SessionCollectorTest, FormatsSessionLines) {
  struct Case {
    TS_SESSION_INFO session;
    const char16_t* line;
  } cases[] = {
      {{2, u"RDP-Tcp#0", WTSActive, u"", u"LAPTOP7", u"anna", u"KESTRAVA"}, u"KESTRAVA\\anna|2|0|RDP-Tcp#0|0|LAPTOP7"},
      {{2, u"RDP-Tcp#0", WTSActive, u"192.168.10.57", u"LAPTOP7", u"anna", u"KESTRAVA"},
       u"KESTRAVA\\anna|2|0|RDP-Tcp#0|0|LAPTOP7 [192.168.10.57]"},
      {{1, u"console", WTSConnected, u"", u"", u"", u""}, u"\\|1|1|console|1|"},
      {{5, u"RDP|Tcp", WTSDisconnected, u"", u"a|b", u"x|y", u"D"}, u"D\\x!y|5|0|RDP!Tcp|4|a!b"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSessionLine(c.session), c.line) << kes::text::toUtf8(c.line);

  WTS_CLIENT_ADDRESS none, v4, other;
  v4.AddressFamily = AF_INET_WTS;
  v4.Address[2] = 10, v4.Address[3] = 0, v4.Address[4] = 0, v4.Address[5] = 255;
  other.AddressFamily = AF_INET6_WTS;
  other.Address[0] = 0xFE, other.Address[1] = 0x80, other.Address[19] = 0x0A;
  EXPECT_EQ(FormatClientAddress(none), u"");
  EXPECT_EQ(FormatClientAddress(v4), u"10.0.0.255");
  EXPECT_EQ(FormatClientAddress(other), u"FE:80:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:A");
}

TEST_F(SessionCollectorTest, ListsEachComputersSessions) {
  std::vector<TS_SESSION_INFO> list;
  ASSERT_EQ(EnumerateWtsSessions(Open(u"PC01"), list), 0u);
  EXPECT_EQ(Lines(list), "\\|0|0|Services|4|\nPC01\\pat|1|1|Console|0|\n");
  const Machine srv = Open(u"SRV01");
  ASSERT_EQ(EnumerateWtsSessions(srv, list), 0u);
  EXPECT_EQ(Lines(list),
            "\\|0|0|Services|4|\n\\|1|1|Console|1|\nKESTRAVA\\anna|2|0|RDP-Tcp#0|0|LAPTOP7 [192.168.10.57]\n"
            "KESTRAVA\\JSmith|3|0|RDP-Tcp#1|4|WS01\n");

  ASSERT_EQ(EnumerateUserSessions(srv, list, false), 0u);
  EXPECT_EQ(Lines(list), "KESTRAVA\\anna|2|0|RDP-Tcp#0|0|LAPTOP7 [192.168.10.57]\nKESTRAVA\\JSmith|3|0|RDP-Tcp#1|4|WS01\n");
  ASSERT_EQ(EnumerateUserSessions(srv, list, true), 0u);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].station, u"Console");
  ASSERT_EQ(GetLoggedOnSessions(srv, list), 0u);
  EXPECT_EQ(list.size(), 2u);

  TS_SESSION_INFO one;
  EXPECT_EQ(QueryWtsSessionInfo(srv, 3, one), 0u);
  EXPECT_EQ(one.clientName, u"WS01");
  EXPECT_EQ(QueryWtsSessionInfo(srv, 9, one), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));
  EXPECT_FALSE(one.IsConnected());
}

TEST_F(SessionCollectorTest, AliveAndInteractive) {
  const Machine srv = Open(u"SRV01");
  struct Case {
    DWORD id;
    bool alive;
    bool interactive;
  } cases[] = {{0, true, false}, {1, true, true}, {2, true, true}, {3, true, false}, {9, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsSessionAlive(srv, c.id), c.alive) << c.id;
    EXPECT_EQ(IsSessionInteractive(srv, c.id), c.interactive) << c.id;
  }
  ScriptFault(srv, u"WTSQuerySessionInformation", ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(IsSessionAlive(srv, 0));
  EXPECT_TRUE(IsSessionInteractive(srv, 0));
  EXPECT_FALSE(IsSessionInteractive(srv, 2));
}

TEST_F(SessionCollectorTest, WithoutTerminalServicesEverySessionCallAnswers50) {
  const Machine pc = Open(u"PC01");
  ScriptFault(pc, u"WTSEnumerateSessions", ERROR_NOT_SUPPORTED);
  ScriptFault(pc, u"WTSQuerySessionInformation", ERROR_NOT_SUPPORTED);
  ScriptFault(pc, u"WTSLogoffSession", ERROR_NOT_SUPPORTED);
  std::vector<TS_SESSION_INFO> list;
  TS_SESSION_INFO one;
  EXPECT_EQ(EnumerateWtsSessions(pc, list), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(QueryWtsSessionInfo(pc, 1, one), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(LogoffWtsSession(pc, 1, false), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // The active interactive session is found by enumerating too: nobody to fall back to.
  EXPECT_EQ(GetLoggedOnSessions(pc, list), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(list.empty());
}

TEST_F(SessionCollectorTest, LoggedOnSessionsFallBackToTheActiveSessionsUser) {
  const Machine pc = Open(u"PC01");
  ScriptFault(pc, u"WTSEnumerateSessions", ERROR_NOT_SUPPORTED, 1);
  std::vector<TS_SESSION_INFO> list;
  ASSERT_EQ(GetLoggedOnSessions(pc, list), 0u);
  EXPECT_EQ(Lines(list), "PC01\\pat|1|1|Console|0|\n");
}

TEST_F(SessionCollectorTest, ConsoleWaitEndsAtItsLimit) {
  const Machine pc = Open(u"PC01");
  DWORD id = 7;
  EXPECT_TRUE(GetActiveConsoleSessionId(pc, id, true));
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(kes::sessions::Sessions(pc).attachConsole(kNoConsoleSession), 0u);
  const ULONGLONG start = kes::machine::steadyNowMs();
  EXPECT_FALSE(GetActiveConsoleSessionId(pc, id, false));
  EXPECT_EQ(kes::machine::steadyNowMs(), start);
  EXPECT_FALSE(GetActiveConsoleSessionId(pc, id, true, SessionWait{2000}));
  EXPECT_GE(kes::machine::steadyNowMs(), start + 2000);
  EXPECT_LE(kes::machine::steadyNowMs(), start + 2100);
  EXPECT_EQ(GetSessionIdByKind(pc, 0, SessionWait{500}), 0u);
}

TEST_F(SessionCollectorTest, ActiveInteractiveSession) {
  EXPECT_EQ(GetSessionIdByKind(Open(u"PC01"), 1), 1u);
  EXPECT_EQ(GetTerminalSuiteKind(Open(u"SRV01")), 1u);
  EXPECT_TRUE(IsTerminalServicesSuite(Open(u"SRV01")));
  // The console is connected: it wins over the remote sessions.
  EXPECT_EQ(GetSessionIdByKind(Open(u"SRV01"), 1), 1u);
}

TEST_F(SessionCollectorTest, ADetachedConsoleHoldsOnlyTheConsoleLookup) {
  // A request for session -1 takes the active interactive session, which never waits for the console.
  const Machine pc = Open(u"PC01");
  ASSERT_EQ(kes::sessions::Sessions(pc).attachConsole(kNoConsoleSession), 0u);
  const ULONGLONG start = kes::machine::steadyNowMs();
  EXPECT_EQ(GetSessionIdByKind(pc, 1), 1u);
  EXPECT_EQ(kes::machine::steadyNowMs(), start);
  EXPECT_EQ(GetSessionIdByKind(pc, 0, SessionWait{400}), 0u);
  EXPECT_GE(kes::machine::steadyNowMs(), start + 400);
}

TEST_F(SessionCollectorTest, SettlingWaitEndsAtItsLimit) {
  SeedSessions("SRV01", R"({"session": [{"id": 1, "station": "RDP-Tcp#0", "state": 0, "user": "anna",
     "domain": "KESTRAVA"}, {"id": 3, "station": "Console", "state": 9}], "terminal": [{"console": 3}]})");
  const Machine srv = Open(u"SRV01");
  const ULONGLONG start = kes::machine::steadyNowMs();
  // The console never settles; the last connected session is taken once the wait is over.
  EXPECT_EQ(FindActiveInteractiveSession(srv, SessionWait{300}), 1u);
  EXPECT_GE(kes::machine::steadyNowMs(), start + 300);
  EXPECT_LE(kes::machine::steadyNowMs(), start + 320);
}

TEST_F(SessionCollectorTest, SessionUserTokenAndName) {
  const Machine pc = Open(u"PC01");
  const Machine srv = Open(u"SRV01");
  kes::accounts::TokenPtr token;
  ASSERT_EQ(OpenSessionUserToken(pc, token, 1), 0u);
  EXPECT_EQ(token->name(), u"pat");
  EXPECT_EQ(OpenSessionUserToken(pc, token, 0), static_cast<DWORD>(ERROR_NOT_LOGGED_ON));
  EXPECT_FALSE(token);
  // One session with a shell is taken for -1 though the console is the active one; JSmith has no shell.
  ASSERT_EQ(OpenSessionUserToken(srv, token, static_cast<DWORD>(-1)), 0u);
  EXPECT_EQ(token->name(), u"anna");
  EXPECT_EQ(OpenSessionUserToken(srv, token, 3), static_cast<DWORD>(ERROR_NOT_LOGGED_ON));

  std::u16string name;
  EXPECT_EQ(GetSessionUserName(srv, 2, name), 0u);
  EXPECT_EQ(name, u"KESTRAVA\\anna");
  EXPECT_EQ(GetSessionUserName(srv, 1, name), static_cast<DWORD>(ERROR_NOT_LOGGED_ON));
  EXPECT_FALSE(kes::accounts::threadToken());

  ASSERT_EQ(GetLoggedOnUser(pc, name, static_cast<DWORD>(-1)), 0u);
  EXPECT_EQ(name, u"PC01\\pat");
  EXPECT_FALSE(kes::accounts::threadToken());
  ASSERT_EQ(LogoffWtsSession(pc, 1, true), 0u);
  ASSERT_EQ(GetLoggedOnUser(pc, name, static_cast<DWORD>(-1)), 0u);
  EXPECT_EQ(name, u"");
}

TEST_F(SessionCollectorTest, ResetEndsTheSessionsUser) {
  const Machine srv = Open(u"SRV01");
  ASSERT_EQ(ResetWtsSession(srv, 2), 0u);
  TS_SESSION_INFO one;
  ASSERT_EQ(QueryWtsSessionInfo(srv, 2, one), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));
}

TEST_F(SessionCollectorTest, LogonByNameAndLocalAdministrators) {
  const Machine pc = Open(u"PC01");
  kes::accounts::TokenPtr token;
  EXPECT_EQ(LogonUserByName(pc, u"", u"x", token), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  struct Case {
    const char16_t* user;
    const char16_t* password;
    DWORD result;
    bool admin;
  } cases[] = {
      {u"helpdesk", u"Help#2012", 0, true},
      {u"PC01\\pat", u"Pat#2012", 0, false},
      {u"pat", u"wrong", ERROR_LOGON_FAILURE, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogonUserByName(pc, c.user, c.password, token), c.result) << kes::text::toUtf8(c.user);
    bool admin = !c.admin;
    EXPECT_EQ(IsTokenLocalAdmin(pc, token, admin), 0u);
    EXPECT_EQ(admin, c.admin) << kes::text::toUtf8(c.user);
  }
  bool admin = true;
  EXPECT_EQ(IsTokenLocalAdmin(pc, nullptr, admin), 0u);
  EXPECT_FALSE(admin);
}

TEST_F(SessionCollectorTest, RunAsChoicesAndHelperTokens) {
  const Machine pc = Open(u"PC01");
  kes::accounts::TokenPtr client;
  ASSERT_EQ(LogonUserByName(pc, u"helpdesk", u"Help#2012", client), 0u);
  struct Case {
    std::int32_t type;
    const char16_t* user;
    const char16_t* password;
    kes::accounts::TokenPtr client;
    DWORD result;
    const char16_t* name;  // the token's account; null when none is made
  } cases[] = {
      {0, u"", u"", nullptr, 0, u"SYSTEM"},
      {1, u"", u"", nullptr, 0, u"pat"},
      {2, u"", u"", client, 0, u"helpdesk"},
      {2, u"", u"", nullptr, ERROR_INVALID_PARAMETER, nullptr},
      {3, u"PC01\\helpdesk", u"Help#2012", nullptr, 0, u"helpdesk"},
      {3, u"helpdesk", u"nope", nullptr, ERROR_LOGON_FAILURE, nullptr},
      {4, u"", u"", client, ERROR_INVALID_PARAMETER, nullptr},
      {-1, u"", u"", client, ERROR_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    kes::accounts::TokenPtr token;
    EXPECT_EQ(RunAsToken(pc, c.type, c.user, c.password, c.client, static_cast<DWORD>(-1), token), c.result) << c.type;
    ASSERT_EQ(token != nullptr, c.name != nullptr) << c.type;
    if (token) {
      EXPECT_EQ(token->name(), c.name) << c.type;
    }
  }
  // Tokens for a session's programs carry that session; the session user's is pat's in session 1.
  kes::accounts::TokenPtr system, duplicate, primary;
  // The privilege step answers 0, or 1300 when the acting token lacks it; the token is made either way.
  auto privileged = [](DWORD rc) { return rc == 0 || rc == ERROR_NOT_ALL_ASSIGNED; };
  EXPECT_TRUE(privileged(CreateSystemTokenForSession(pc, system, 1)));
  ASSERT_TRUE(system);
  EXPECT_TRUE(system->isSystem());
  EXPECT_EQ(system->sessionId(), 1u);
  EXPECT_TRUE(privileged(DuplicateTokenForSession(pc, client, duplicate, static_cast<DWORD>(-1))));
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->name(), u"helpdesk");
  EXPECT_EQ(duplicate->sessionId(), 1u);
  EXPECT_EQ(DuplicateTokenForSession(pc, nullptr, duplicate, 1), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(duplicate);
  ASSERT_EQ(DuplicateProcessPrimaryToken(pc, primary, 1), 0u);
  EXPECT_EQ(primary->name(), u"pat");
  EXPECT_EQ(DuplicateProcessPrimaryToken(pc, primary, 5), static_cast<DWORD>(ERROR_NOT_LOGGED_ON));
  // No process of the fixture is a helper.
  std::vector<kes::processes::ProcessRecord> list;
  ASSERT_EQ(kes::processes::Processes(pc).list(list), 0u);
  for (const auto& p : list) EXPECT_FALSE(IsHelperProcess(pc, p.pid)) << p.pid;
}

}  // namespace
