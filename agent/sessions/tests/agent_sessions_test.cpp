// The terminal-session commands through real agentwright processes on a copy of the fixture network:
// the lines of 52 and 54 as the sessions store holds them, logoff and reset by an administrator shown in
// the store and the journal, and refused for anyone else.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/harness_test.h"
#include "collectors/files.h"
#include "collectors/launch.h"
#include "collectors/sessions.h"
#include "platform/accounts/token.h"
#include "platform/fs/winpath.h"
#include "platform/machine/machine.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::machine::Machine;

// gss-ntlmssp keeps its NTLM contexts' OpenSSL state for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\nleak:libcrypto.so\n"; }

namespace {

constexpr DWORD kDeniedHr = 0x80070005u;
constexpr DWORD kNoSuchSessionHr = 0x80070000u | ERROR_NO_SUCH_LOGON_SESSION;

KesCSFrame Request(int id, std::vector<std::u16string> items = {}) {
  KesCSFrame frame;
  frame.ID = id;
  for (const auto& item : items) frame.AddDataString(std::u16string_view(item));
  return frame;
}

std::vector<std::u16string> Lines(const KesCSFrame& answer) {
  std::vector<std::u16string> lines;
  for (std::size_t i = 0; i < answer.Items().size(); ++i) lines.push_back(answer.GetDataString(i));
  return lines;
}

std::u16string Decimal(DWORD n) { return kes::text::toUtf16(std::to_string(n)); }

class AgentSessionsTest : public AgentHarnessTest {
 protected:
  KesCSFrame Call(AgentClient& client, KesCSFrame request) {
    KesCSFrame answer;
    EXPECT_EQ(client.Call(request, answer), 0u) << request.ID;
    EXPECT_EQ(answer.frameType, 1) << request.ID;
    return answer;
  }
  // Logs the account on in a new remote session from the client "name": its session id.
  DWORD LogonRemote(const Machine& m, std::u16string_view user, std::u16string_view domain,
                    std::u16string_view password, std::u16string clientName, std::array<BYTE, 4> ipv4) {
    kes::accounts::TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(m, user, domain, password, 2, token, kes::accounts::LogonOrigin::Local), 0u);
    kes::sessions::LogonRequest request;
    request.token = token;
    request.station = u"RDP-Tcp";
    request.clientName = std::move(clientName);
    if (ipv4[0]) {
      request.clientAddress.AddressFamily = AF_INET_WTS;
      for (int i = 0; i < 4; ++i) request.clientAddress.Address[2 + i] = ipv4[i];
    }
    DWORD id = 0;
    EXPECT_EQ(kes::sessions::Sessions(m).logon(request, id), 0u);
    return id;
  }
};

TEST_F(AgentSessionsTest, ListsAndQueriesShowTheStoresSessions) {
  for (const std::u16string computer : {u"PC01", u"SRV01"}) {
    SCOPED_TRACE(kes::text::toUtf8(computer));
    ASSERT_EQ(harness_->Start(computer), 0u);
    const Machine m = Open(computer);
    const bool domain = computer == u"SRV01";
    const DWORD remote = domain ? LogonRemote(m, u"anna", u"KESTRAVA", u"Anna#2011", u"LAP|7", {10, 0, 0, 7})
                                : LogonRemote(m, u"pat", u".", u"Pat#2012", u"LAP|7", {10, 0, 0, 7});
    const DWORD bare = LogonRemote(m, u"Administrator", u".", u"Admin#" + computer, u"KIOSK", {0, 0, 0, 0});
    AgentClient client;
    ASSERT_EQ(harness_->Connect(client, computer, Account::PlainUser), 0);

    // 52: every session, line for line as the store has them.
    std::vector<kes::collectors::TS_SESSION_INFO> sessions;
    ASSERT_EQ(kes::collectors::EnumerateWtsSessions(m, sessions), 0u);
    std::vector<std::u16string> expected;
    for (const auto& s : sessions) expected.push_back(kes::collectors::FormatSessionLine(s));
    const KesCSFrame all = Call(client, Request(52));
    EXPECT_EQ(all.resultCode, 0u);
    EXPECT_EQ(Lines(all), expected);
    ASSERT_GE(expected.size(), 4u);

    // 54: the IPv4 client as "name [a.b.c.d]" with "|" as "!", a client without an address by name.
    kes::collectors::TS_SESSION_INFO record;
    ASSERT_EQ(kes::collectors::QueryWtsSessionInfo(m, remote, record), 0u);
    const std::u16string user = domain ? u"KESTRAVA\\anna" : u"PC01\\pat";
    KesCSFrame one = Call(client, Request(54, {Decimal(remote)}));
    EXPECT_EQ(one.resultCode, 0u);
    EXPECT_EQ(Lines(one), std::vector<std::u16string>{user + u"|" + Decimal(remote) + u"|0|" + record.station +
                                                      u"|0|LAP!7 [10.0.0.7]"});
    one = Call(client, Request(54, {Decimal(bare)}));
    ASSERT_EQ(one.Items().size(), 1u);
    EXPECT_TRUE(one.GetDataString(0).ends_with(u"|0|KIOSK")) << kes::text::toUtf8(one.GetDataString(0));
    one = Call(client, Request(54, {u"77"}));
    EXPECT_EQ(one.resultCode, kNoSuchSessionHr);
    EXPECT_TRUE(one.Items().empty());
    EXPECT_EQ(harness_->Stop(computer), 0u);
  }
}

TEST_F(AgentSessionsTest, LogoffAndResetNeedAnAdministratorAndAreJournalled) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const Machine m = Open(u"PC01");
  const DWORD remote = LogonRemote(m, u"pat", u".", u"Pat#2012", u"LAP7", {10, 0, 0, 7});
  // The console has a user (the fixture's, or the administrator).
  DWORD consoleId = 0;
  ASSERT_EQ(kes::sessions::Sessions(m).activeConsole(consoleId), 0u);
  kes::sessions::SessionRecord record;
  ASSERT_EQ(kes::sessions::Sessions(m).query(consoleId, record), 0u);
  if (record.user.empty()) {
    kes::sessions::LogonRequest console;
    ASSERT_EQ(kes::accounts::logonUser(m, u"Administrator", u".", u"Admin#PC01", 2, console.token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    ASSERT_EQ(kes::sessions::Sessions(m).logon(console, consoleId), 0u);
  }

  AgentClient plain, admin;
  ASSERT_EQ(harness_->Connect(plain, u"PC01", Account::PlainUser), 0);
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);

  // A plain user is refused and nothing changes.
  std::int64_t seq = LastSeq(m);
  EXPECT_EQ(Call(plain, Request(53, {Decimal(remote), u"1"})).resultCode, kDeniedHr);
  EXPECT_EQ(Call(plain, Request(44, {Decimal(consoleId)})).resultCode, kDeniedHr);
  EXPECT_TRUE(Since(m, seq, u"sessions").empty());
  ASSERT_EQ(kes::sessions::Sessions(m).query(remote, record), 0u);
  EXPECT_EQ(record.user, u"pat");

  // The administrator logs the remote session off: it ends; the console is reset: its user goes.
  EXPECT_EQ(Call(admin, Request(53, {Decimal(remote), u"1"})).resultCode, 0u);
  EXPECT_EQ(kes::sessions::Sessions(m).query(remote, record), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));
  EXPECT_EQ(Call(admin, Request(44, {Decimal(consoleId)})).resultCode, 0u);
  ASSERT_EQ(kes::sessions::Sessions(m).query(consoleId, record), 0u);
  EXPECT_TRUE(record.user.empty());
  std::vector<std::string> ops;
  for (const auto& e : Since(m, seq, u"sessions")) ops.push_back(kes::text::toUtf8(e.op));
  EXPECT_EQ(ops, (std::vector<std::string>{"WTSLogoffSession", "reset"}));

  // A session that is not there: the store's error.
  EXPECT_EQ(Call(admin, Request(53, {u"77", u"0"})).resultCode, kNoSuchSessionHr);
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentSessionsTest, RemoteControlComponentsAnswerTheirTimesOnlyWhenAllThreeExist) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const Machine m = Open(u"PC01");
  const std::u16string agent = kes::collectors::GetModuleFolder(m, true);
  ASSERT_FALSE(agent.empty());
  const std::vector<std::u16string> files = {agent + u"KestaRMS.EXE", agent + u"KesRMHook.dll",
                                             u"%SystemRoot%\\system32\\KesCPL.CPL"};
  std::vector<std::filesystem::path> paths;
  for (const auto& file : files) {
    const auto where = kes::fs::fromWindowsPath(file, u"PC01");
    ASSERT_TRUE(where) << kes::text::toUtf8(file);
    paths.push_back(where.path);
    std::filesystem::create_directories(where.path.parent_path());
    std::ofstream(where.path) << "component";
  }
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, u"PC01", Account::PlainUser), 0);
  KesCSFrame answer = Call(client, Request(51));
  EXPECT_EQ(answer.resultCode, 0u);
  ASSERT_EQ(answer.Items().size(), 7u);
  EXPECT_EQ(answer.GetDataInt(0), 1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    FILETIME time{};
    ASSERT_EQ(kes::collectors::GetFileTimes(m, files[i], time), 0u);
    EXPECT_EQ(static_cast<DWORD>(answer.GetDataInt(1 + 2 * i)), time.dwHighDateTime);
    EXPECT_EQ(static_cast<DWORD>(answer.GetDataInt(2 + 2 * i)), time.dwLowDateTime);
  }
  // Any one missing: 0 alone.
  for (const auto& path : paths) {
    std::filesystem::rename(path, path.string() + ".away");
    answer = Call(client, Request(51));
    EXPECT_EQ(answer.resultCode, 0u);
    ASSERT_EQ(answer.Items().size(), 1u);
    EXPECT_EQ(answer.GetDataInt(0), 0);
    std::filesystem::rename(path.string() + ".away", path);
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

}  // namespace
