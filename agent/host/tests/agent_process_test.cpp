// Real agentwright processes on a copy of the fixture network: command lines, the service's status
// sequence and controls, the answers the dispatcher gives itself, what a run leaves in the stores, peers
// that misbehave, and many clients while the listeners restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/central_server.h"
#include "agent/host/testing/harness_test.h"
#include "agent/protocol/frame.h"
#include "collectors/registrypath.h"
#include "platform/accounts/accounts.h"
#include "platform/directory/writer.h"
#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/await.h"
#include "platform/text/utf.h"
#include "records/configpayloads.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::machine::Machine;

// gss-ntlmssp keeps its NTLM contexts' OpenSSL state for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\nleak:libcrypto.so\n"; }

namespace {

class AgentProcessTest : public AgentHarnessTest {
 protected:
  // The service's status reports in the journal, each "state/checkPoint/waitHint/exitCode".
  std::vector<std::string> Reports(const Machine& m, std::int64_t seq) {
    std::vector<std::string> out;
    for (const auto& e : Since(m, seq)) {
      if (e.op != u"SetServiceStatus") continue;
      const std::string args = kes::text::toUtf8(e.args);
      auto field = [&](const std::string& name) {
        const std::size_t at = args.find("\"" + name + "\":\"");
        if (at == std::string::npos) return std::string("?");
        const std::size_t start = at + name.size() + 4;
        return args.substr(start, args.find('"', start) - start);
      };
      out.push_back(field("state") + "/" + field("checkPoint") + "/" + field("waitHint") + "/" + field("exitCode"));
    }
    return out;
  }
  // Waits until the journal holds `count` status reports since seq.
  std::vector<std::string> WaitReports(const Machine& m, std::int64_t seq, std::size_t count) {
    std::vector<std::string> reports;
    for (int i = 0; i < 500 && (reports = Reports(m, seq)).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reports;
  }
  DWORD Control(DWORD control) {
    kes::services::ServiceManager scm;
    kes::services::Service service;
    SERVICE_STATUS_PROCESS status;
    if (const DWORD e = kes::services::ServiceManager::open(u"PC01", SC_MANAGER_ALL_ACCESS, scm)) return e;
    if (const DWORD e = scm.openService(u"Agentwright", SERVICE_ALL_ACCESS, service)) return e;
    return service.control(control, status);
  }
  std::u16string Default(std::u16string_view path) {
    std::u16string text;
    if (kes::collectors::RegReadValueTextByPath(Open(u"PC01"), path, {}, text)) return u"<missing>";
    return text;
  }
  static KesCSFrame Request(int id, std::vector<std::u16string> items = {}) {
    KesCSFrame frame;
    frame.ID = id;
    for (const auto& item : items) frame.AddDataString(std::u16string_view(item));
    return frame;
  }
  static std::vector<std::u16string> Values(const KesCSFrame& frame) {
    std::vector<std::u16string> out;
    for (const auto& item : frame.Items()) out.push_back(item.value);
    return out;
  }
  static int Threads(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
};

}  // namespace

TEST_F(AgentProcessTest, TwoAgentsSideBySideAnswerWithTheirOwnNames) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  ASSERT_EQ(harness_->Start(u"SRV01"), 0u);
  const std::pair<const char16_t*, const char16_t*> cases[] = {{u"PC01", u"PC01"}, {u"SRV01", u"SRV01.kestrava.test"}};
  for (const auto& [computer, name] : cases) {
    AgentClient client;
    ASSERT_EQ(harness_->Connect(client, computer, Account::Administrator), 0);
    KesCSFrame request = Request(153), answer;
    ASSERT_EQ(client.Call(request, answer), 0u);
    EXPECT_EQ(answer.resultCode, 0u);
    EXPECT_EQ(Values(answer), std::vector<std::u16string>{name});
  }
  // A domain user reaches the domain member.
  AgentClient anna;
  EXPECT_EQ(harness_->Connect(anna, u"SRV01", Account::DomainUser), 0);
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
  EXPECT_EQ(harness_->Stop(u"SRV01"), 0u);
}

// A password set through the stores' writers is the one NTLM accepts from then on.
TEST_F(AgentProcessTest, PasswordsChangedThroughTheStoresAuthenticate) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  ASSERT_EQ(harness_->Start(u"SRV01"), 0u);
  kes::accounts::LocalAccounts pc01;
  ASSERT_EQ(kes::accounts::LocalAccounts::open(u"PC01", pc01), 0u);
  kes::accounts::UserChange change;
  change.password = u"Pat#2026";
  ASSERT_EQ(pc01.setUser(u"pat", change), 0u);
  ASSERT_EQ(kes::directory::DirectoryWriter().put(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u"userPassword",
                                                  {"Anna#2026"}),
            0u);
  const struct {
    const char16_t* computer;
    AgentLogon logon;
    bool accepted;
  } cases[] = {
      {u"PC01", {u"PC01\\pat", u"Pat#2026"}, true},
      {u"PC01", {u"PC01\\pat", u"Pat#2012"}, false},
      {u"SRV01", {u"KESTRAVA\\anna", u"Anna#2026"}, true},
      {u"SRV01", {u"KESTRAVA\\anna", u"Anna#2011"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.logon.user + u" " + c.logon.password));
    AgentClient client;
    const HRESULT result = client.Connect(u"127.0.0.1", harness_->Port(c.computer), AgentCipher::kNone, c.logon);
    if (c.accepted) EXPECT_EQ(result, 0);
    else EXPECT_NE(result, 0);
  }
}

// The agent's logon refuses what LogonUser refuses, with the same code, read from the account store when
// the client logs on: the user file still holds every password.
TEST_F(AgentProcessTest, AccountsTheStoreRefusesAreRefusedAtTheAgentsLogon) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  ASSERT_EQ(harness_->Start(u"SRV01"), 0u);
  const struct {
    const char16_t* computer;
    const char16_t *domain, *user, *password;
    HRESULT result;
  } cases[] = {
      {u"PC01", u"PC01", u"pat", u"Pat#2012", 0},
      {u"PC01", u"PC01", u"olduser", u"Old#2009", static_cast<HRESULT>(0x80070533)},
      {u"PC01", u"PC01", u"locked", u"Locked#1", static_cast<HRESULT>(0x80070775)},
      {u"PC01", u"PC01", u"expired", u"Expired#1", static_cast<HRESULT>(0x80070701)},
      {u"PC01", u"PC01", u"stale", u"Stale#1", static_cast<HRESULT>(0x80070532)},
      {u"SRV01", u"KESTRAVA", u"former", u"Former#2010", static_cast<HRESULT>(0x80070533)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(std::u16string(c.domain) + u"\\" + c.user));
    kes::accounts::TokenPtr token;
    const DWORD local = kes::accounts::logonUser(Open(c.computer), c.user, c.domain, c.password,
                                                 LOGON32_LOGON_INTERACTIVE, token, kes::accounts::LogonOrigin::Local);
    EXPECT_EQ(local ? static_cast<HRESULT>(0x80070000u | local) : 0, c.result) << "LogonUser";
    AgentClient client;
    const AgentLogon logon{std::u16string(c.domain) + u"\\" + c.user, c.password};
    EXPECT_EQ(client.Connect(u"127.0.0.1", harness_->Port(c.computer), AgentCipher::kNone, logon), c.result);
  }
  // Disabled in the store after the user file was written: refused from then on, and back again.
  kes::accounts::LocalAccounts pc01;
  ASSERT_EQ(kes::accounts::LocalAccounts::open(u"PC01", pc01), 0u);
  kes::accounts::UserRecord pat;
  ASSERT_EQ(pc01.getUser(u"pat", pat), 0u);
  for (const DWORD flags : {pat.flags | UF_ACCOUNTDISABLE, pat.flags}) {
    kes::accounts::UserChange change;
    change.flags = flags;
    ASSERT_EQ(pc01.setUser(u"pat", change), 0u);
    AgentClient client;
    EXPECT_EQ(harness_->Connect(client, u"PC01", Account::PlainUser),
              flags & UF_ACCOUNTDISABLE ? static_cast<HRESULT>(0x80070533) : 0);
  }
}

// Wrong passwords at the agent count toward the account's lock-out as wrong passwords at LogonUser do,
// one count for both; a right one starts the count again, and a locked-out account is refused even with
// its password.
TEST_F(AgentProcessTest, FailedAgentLogonsCountTowardTheLockOut) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const Machine pc = Open(u"PC01");
  kes::accounts::LocalAccounts pc01(pc);
  ASSERT_EQ(pc01.setLockoutThreshold(3), 0u);
  auto agentLogon = [&](const char16_t* password) {
    AgentClient client;
    return client.Connect(u"127.0.0.1", harness_->Port(u"PC01"), AgentCipher::kNone, {u"PC01\\pat", password});
  };
  auto interactive = [&](const char16_t* password) {
    kes::accounts::TokenPtr token;
    return kes::accounts::logonUser(pc, u"pat", u"PC01", password, LOGON32_LOGON_INTERACTIVE, token,
                                    kes::accounts::LogonOrigin::Local);
  };
  auto count = [&] {
    kes::accounts::UserRecord pat;
    EXPECT_EQ(pc01.getUser(u"pat", pat), 0u);
    return pat.badPasswordCount;
  };
  EXPECT_NE(agentLogon(u"guess-1"), 0);
  EXPECT_NE(agentLogon(u"guess-2"), 0);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(agentLogon(u"Pat#2012"), 0);
  EXPECT_EQ(count(), 0u);
  EXPECT_NE(agentLogon(u"guess-3"), 0);
  EXPECT_EQ(interactive(u"guess-4"), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  EXPECT_NE(agentLogon(u"guess-5"), 0);
  kes::accounts::UserRecord pat;
  ASSERT_EQ(pc01.getUser(u"pat", pat), 0u);
  EXPECT_NE(pat.flags & UF_LOCKOUT, 0u);
  EXPECT_EQ(agentLogon(u"Pat#2012"), static_cast<HRESULT>(0x80070775));
  EXPECT_EQ(interactive(u"Pat#2012"), static_cast<DWORD>(ERROR_ACCOUNT_LOCKED_OUT));
  // Another computer's account, or one nobody has, counts nowhere here.
  AgentClient stranger;
  EXPECT_NE(stranger.Connect(u"127.0.0.1", harness_->Port(u"PC01"), AgentCipher::kNone, {u"SRV01\\svc_backup", u"x"}), 0);
  kes::accounts::UserRecord helpdesk;
  ASSERT_EQ(pc01.getUser(u"helpdesk", helpdesk), 0u);
  EXPECT_EQ(helpdesk.badPasswordCount, 0u);
}

// On the computer's clock (each agent runs from the time it is started at; this process, the computer's
// console, stands there): a stranger's wrong guesses lock the built-in Administrator out of the agent for
// the policy's ten minutes only and never out of its console, and a plain user's run-as guesses stop on
// their connection after three, while they still count toward the account's lock-out.
TEST_F(AgentProcessTest, LockOutsFromTheNetworkEndAndLeaveTheAdministratorItsConsole) {
  const Machine pc = Open(u"PC01");
  kes::accounts::LocalAccounts pc01(pc);
  ASSERT_EQ(pc01.setLockoutThreshold(5), 0u);
  const AgentLogon administrator = LogonFor(u"PC01", Account::Administrator);
  constexpr auto kLockedOut = static_cast<HRESULT>(0x80070775);
  const auto at = [&](const char* time) {
    if (harness_->Running(u"PC01")) {
      EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
    }
    AgentHarness::Options options;
    options.environment["KESTRAVA_NOW"] = time;
    ASSERT_EQ(harness_->Start(u"PC01", options), 0u) << time;
    kes::testing::ScopedEnv now("KESTRAVA_NOW", std::string(time) + " frozen");
    std::string error;
    ASSERT_TRUE(kes::machine::setClockFromEnvironment(error)) << error;
  };
  const auto agentLogon = [&](const AgentLogon& logon) {
    AgentClient client;
    return client.Connect(u"127.0.0.1", harness_->Port(u"PC01"), AgentCipher::kNone, logon);
  };
  const auto console = [&] {
    kes::accounts::TokenPtr token;
    return kes::accounts::logonUser(pc, u"Administrator", u"PC01", administrator.password, LOGON32_LOGON_INTERACTIVE,
                                    token, kes::accounts::LogonOrigin::Local);
  };

  at("2030-01-07 10:00");
  for (int guess = 0; guess < 5; ++guess) EXPECT_NE(agentLogon({administrator.user, u"guess"}), 0) << guess;
  EXPECT_EQ(agentLogon(administrator), kLockedOut);
  EXPECT_EQ(console(), 0u);
  at("2030-01-07 10:05");
  EXPECT_EQ(agentLogon(administrator), kLockedOut);
  at("2030-01-07 10:11");
  EXPECT_EQ(agentLogon(administrator), 0);

  // Run-as logons from a plain user's connections: three wrong ones on one connection, then that
  // connection is heard no more, not even with the right password.
  const auto runAs = [](AgentClient& client, const std::u16string& password) {
    Services::KCoS::Operator::ORunAsMode mode;
    mode.SetRunAsType(3);
    mode.SetRunAsUser(u"PC01\\Administrator");
    mode.SetRunAsPassword(password);
    CoreObjects::ODataObject params;
    params.SetStringW("localPath", u"C:\\Windows");
    params.SetObject("runasMode", mode);
    KesCSFrame request = Request(25), answer;
    request.AddDataObject(params, u"params");
    EXPECT_EQ(client.Call(request, answer), 0u);
    return answer.resultCode;
  };
  constexpr DWORD kWrongPassword = 0x8007052E, kRefused = 0x80070005, kAccountLockedOut = 0x80070775;
  AgentClient first, second;
  ASSERT_EQ(harness_->Connect(first, u"PC01", Account::PlainUser), 0);
  ASSERT_EQ(harness_->Connect(second, u"PC01", Account::PlainUser), 0);
  for (int guess = 0; guess < 3; ++guess) EXPECT_EQ(runAs(first, u"guess"), kWrongPassword) << guess;
  EXPECT_EQ(runAs(first, administrator.password), kRefused);
  EXPECT_EQ(runAs(second, administrator.password), 0u);
  // The right password started the count again: five more wrong ones lock the account out.
  EXPECT_EQ(runAs(second, u"guess"), kWrongPassword);
  EXPECT_EQ(runAs(second, u"guess"), kWrongPassword);
  AgentClient third;
  ASSERT_EQ(harness_->Connect(third, u"PC01", Account::PlainUser), 0);
  EXPECT_EQ(runAs(third, u"guess"), kWrongPassword);
  EXPECT_EQ(runAs(third, u"guess"), kWrongPassword);
  EXPECT_EQ(runAs(third, u"guess"), kWrongPassword);
  EXPECT_EQ(runAs(second, administrator.password), kAccountLockedOut);
  EXPECT_EQ(agentLogon(administrator), kLockedOut);
  EXPECT_EQ(console(), 0u);
  kes::machine::setClock(nullptr);
}

// A right password whose account the agent cannot read is the agent's failure, not the client's.
TEST_F(AgentProcessTest, AnAccountStoreThatCannotBeReadIsAnInternalErrorNotARefusal) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const Machine pc = Open(u"PC01");
  constexpr auto kInternal = static_cast<HRESULT>(0x80090304), kDenied = static_cast<HRESULT>(0x8009030C);
  // The account's name looked up, then its token made from its groups.
  struct Case {
    const char16_t* read;
    const char16_t* key;
    DWORD storeAnswers;
    HRESULT client;
  } cases[] = {{u"LookupAccountName", u"PC01\\pat", ERROR_DATABASE_FAILURE, kInternal},
               {u"LookupAccountName", u"PC01\\pat", ERROR_NONE_MAPPED, kDenied},
               {u"groupsHolding", u"", ERROR_DATABASE_FAILURE, kInternal}};
  for (const Case& c : cases) {
    ASSERT_EQ(pc.faults().clear(), 0u);
    ASSERT_EQ(pc.faults().add({u"accounts", c.read, c.key, c.storeAnswers, -1}), 0u);
    AgentClient client;
    EXPECT_EQ(harness_->Connect(client, u"PC01", Account::PlainUser), c.client)
        << kes::text::toUtf8(c.read) << " " << c.storeAnswers;
  }
  ASSERT_EQ(pc.faults().clear(), 0u);
  AgentClient client;
  EXPECT_EQ(harness_->Connect(client, u"PC01", Account::PlainUser), 0);
}

TEST_F(AgentProcessTest, TheDispatchersOwnAnswers) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, u"PC01", Account::PlainUser), 0);
  struct Case {
    int id;
    std::vector<std::u16string> items;
    int answerId;
    std::uint32_t result;
    std::vector<std::u16string> answer;
  } cases[] = {
      {3, {}, 3, 0, {u"8.05.04"}},
      {36, {}, 36, 0, {u"6", u"1", u"7601", u"2", u"Service Pack 1"}},
      {153, {}, 153, 0, {u"PC01"}},
      {0, {}, 0, 1, {}},
      {59, {u"x"}, 0, 1, {}},
      {142, {}, 0, 1, {}},
      {155, {}, 0, 1, {}},
      {114, {}, 114, 0x80070032u, {}},
      {115, {u"a", u"b", u"1", u"2"}, 115, 0x80070005u, {}},  // a plain user
      {17, {}, 17, 0x80073B05u, {}},
  };
  for (const Case& c : cases) {
    KesCSFrame request = Request(c.id, c.items), answer;
    ASSERT_EQ(client.Call(request, answer), 0u) << c.id;
    EXPECT_EQ(answer.ID, c.answerId) << c.id;
    EXPECT_EQ(answer.frameType, 1) << c.id;
    EXPECT_EQ(answer.resultCode, c.result) << c.id;
    EXPECT_EQ(Values(answer), c.answer) << c.id;
  }
  AgentClient admin;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  const std::pair<std::vector<std::u16string>, std::uint32_t> counts[] = {
      {{u"a", u"b", u"1", u"2"}, 0}, {{u"a", u"b", u"1"}, 0x80070057u}};
  for (const auto& [items, result] : counts) {
    KesCSFrame request = Request(115, items), answer;
    ASSERT_EQ(admin.Call(request, answer), 0u);
    EXPECT_EQ(answer.resultCode, result);
    EXPECT_EQ(Values(answer), result ? std::vector<std::u16string>{} : std::vector<std::u16string>{u"0"});
  }
  // Keep-alive comes back; close ends the connection without an answer.
  EXPECT_EQ(admin.KeepAlive(), 0u);
  EXPECT_EQ(admin.Close(), 0u);
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentProcessTest, CommandLines) {
  // No switch and no service: the program refuses, with 1063 through the exit-code channel.
  EXPECT_EQ(harness_->RunOnce(u"PC01", {}, {}), 1063u);
  struct Case {
    std::vector<std::string> arguments;
    bool portFromSetting;
  } cases[] = {
      {{"/STANDALONE", "/PORT:%PORT%"}, false},
      {{"/port:%PORT%", "/standalone"}, false},
      {{"/standalone", "/port:"}, true},  // empty: setting 41
      {{"/port:0", "/standalone"}, true},
  };
  for (const Case& c : cases) {
    AgentHarness::Options options;
    options.arguments = c.arguments;
    options.portFromSetting = c.portFromSetting;
    ASSERT_EQ(harness_->Start(u"PC01", options), 0u) << c.arguments[0] << " " << c.arguments[1];
    AgentClient client;
    EXPECT_EQ(harness_->Connect(client, u"PC01", Account::Administrator), 0);
    EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
  }
}

TEST_F(AgentProcessTest, ServiceStatusSequenceAndControls) {
  const Machine pc01 = Open(u"PC01");
  const std::int64_t seq = LastSeq(pc01);
  AgentHarness::Options service;
  service.service = true;
  ASSERT_EQ(harness_->Start(u"PC01", service), 0u);
  std::vector<std::string> expected = {"2/1/5000/0", "2/2/1000/0", "2/2/5000/0", "4/0/0/0"};
  EXPECT_EQ(WaitReports(pc01, seq, expected.size()), expected);
  AgentClient before;
  ASSERT_EQ(harness_->Connect(before, u"PC01", Account::Administrator), 0);
  const auto answers = [](AgentClient& client) {
    KesCSFrame request = Request(3), answer;
    return client.Call(request, answer) == 0 && answer.resultCode == 0;
  };
  const std::pair<DWORD, std::vector<std::string>> steps[] = {
      {SERVICE_CONTROL_PAUSE, {"6/1/1000/0", "7/0/0/0"}},
      {SERVICE_CONTROL_CONTINUE, {"5/1/1000/0", "4/0/0/0"}},
      {SERVICE_CONTROL_INTERROGATE, {"4/0/0/0"}},
      {200, {"4/0/0/0"}},  // a code the agent does not know: the state
      {SERVICE_CONTROL_STOP, {"3/1/5000/0", "3/2/3000/0", "3/3/3000/0", "1/0/0/0"}},
  };
  for (const auto& [control, reports] : steps) {
    ASSERT_EQ(Control(control), 0u) << control;
    expected.insert(expected.end(), reports.begin(), reports.end());
    EXPECT_EQ(WaitReports(pc01, seq, expected.size()), expected) << control;
    if (control == SERVICE_CONTROL_PAUSE) {
      // Paused: nobody new is accepted, the connection already served goes on.
      AgentClient during;
      EXPECT_NE(harness_->Connect(during, u"PC01", Account::Administrator), 0);
      EXPECT_TRUE(answers(before));
    } else if (control == SERVICE_CONTROL_CONTINUE) {
      AgentClient after;
      bool accepted = false;
      for (int i = 0; i < 100 && !accepted; ++i) {
        accepted = harness_->Connect(after, u"PC01", Account::Administrator) == 0;
        if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(accepted);
      EXPECT_TRUE(answers(after));
    }
  }
  EXPECT_EQ(harness_->WaitExit(u"PC01", 10000), 0u);
}

TEST_F(AgentProcessTest, ATakenPortEndsInStoppedWithTheError) {
  // The port is held on both families, bound but not listening.
  const std::uint16_t port = FreePort();
  const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  const bool haveV6 = v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;

  const Machine pc01 = Open(u"PC01");
  const std::int64_t seq = LastSeq(pc01);
  AgentHarness::Options service;
  service.service = true;
  service.port = port;
  service.waitMs = 15000;
  harness_->Start(u"PC01", service);
  EXPECT_EQ(harness_->WaitExit(u"PC01", 15000), 0u);
  const std::vector<std::string> reports = Reports(pc01, seq);
  ASSERT_FALSE(reports.empty());
  if (haveV6) {
    EXPECT_EQ(reports.back(), "1/0/0/10048");
  }
  EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\.khp8"), u"<missing>");
  ::close(v4);
  if (v6 >= 0) ::close(v6);
}

TEST_F(AgentProcessTest, NoAgentsPolicyAtRunTimeDisablesTheServiceAndEndsWithZero) {
  // The policy comes from a central server, which PC01 finds through its primary DNS suffix.
  CentralServerProcess central(root_, "central");
  ASSERT_EQ(central.Start("1|1|1|0|0"), 0u);
  ASSERT_EQ(PublishCentralServers(root_, {{kDomainCentralServers, central.Port()}}), 0u);
  ASSERT_EQ(SetPrimaryDnsSuffix(u"PC01", u"kestrava.test"), 0u);
  AgentHarness::Options service;
  service.service = true;
  ASSERT_EQ(harness_->Start(u"PC01", service), 0u);
  ASSERT_TRUE(central.WaitForLog("request 12", 10000));
  central.SetScript("text 2|1|1|1|43=1|0");
  EXPECT_EQ(harness_->WaitExit(u"PC01", 10000), 0u);
  EXPECT_EQ(AgentStartType(u"PC01"), static_cast<DWORD>(SERVICE_DISABLED));
}

TEST_F(AgentProcessTest, StartAndStopInTheStores) {
  const Machine pc01 = Open(u"PC01");
  const std::int64_t seq = LastSeq(pc01);
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const std::u16string extension = u"HKEY_LOCAL_MACHINE\\Software\\Classes\\.khp8";
  for (int i = 0; i < 200 && Default(extension) == u"<missing>"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Default(extension), u"KestrAVA.RemoteAssistance.File.V8");
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
  EXPECT_EQ(Default(extension), u"<missing>");
  EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\Agentwright"),
            u"Service");
  bool set = false, removed = false;
  for (const auto& e : Since(pc01, seq)) {
    const std::string args = kes::text::toUtf8(e.args);
    if (args.find(".khp8") == std::string::npos) continue;
    set = set || e.op == u"RegSetValue";
    removed = removed || e.op == u"RegDeleteKey";
  }
  EXPECT_TRUE(set);
  EXPECT_TRUE(removed);
}

TEST_F(AgentProcessTest, HostilePeers) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const pid_t pid = harness_->Pid(u"PC01");
  const std::uint16_t port = harness_->Port(u"PC01");
  const auto connectRaw = [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Every thread of the start is running once a request has been answered (the listeners come up
  // together); this connection's own thread stays to the end, counted in both.
  AgentClient first;
  ASSERT_EQ(harness_->Connect(first, u"PC01", Account::Administrator), 0);
  KesCSFrame hello = Request(3), version;
  ASSERT_EQ(first.Call(hello, version), 0u);
  const int baseline = Threads(pid);

  // A peer the agent still holds: nothing came, and the connection is open.
  const auto held = [](int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  };
  // 64 silent peers hold no listener: an administrator is answered while they wait for their header.
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(connectRaw());
  {
    AgentClient admin;
    ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
    KesCSFrame request = Request(3), answer;
    ASSERT_EQ(admin.Call(request, answer), 0u);
    EXPECT_TRUE(held(silent.back())) << "the administrator was answered only once the silent peers were dropped";

    // A frame that does not parse is answered as unsupported, and the connection goes on.
    const std::uint8_t garbage[] = {'<', 0, 'x', 0, 'y'};
    ASSERT_EQ(admin.Socket()->SendMsg(garbage, sizeof garbage, 0), 0u);
    KesCSFrame unparsed;
    ASSERT_EQ(admin.ReadFrame(unparsed), 0u);
    EXPECT_EQ(unparsed.ID, 0);
    EXPECT_EQ(unparsed.resultCode, 1u);
    KesCSFrame again = Request(153), name;
    ASSERT_EQ(admin.Call(again, name), 0u);
    EXPECT_EQ(Values(name), std::vector<std::u16string>{u"PC01"});
  }
  // The silent peers are dropped at the header's limit.
  const auto allDropped = [&] { return std::none_of(silent.begin(), silent.end(), held); };
  EXPECT_TRUE(kes::testing::Await(allDropped, std::chrono::seconds(30))) << "a hang guard: the header's limit is 3 s";
  for (int fd : silent) ::close(fd);

  // A peer that sends a request in place of the handshake is dropped, and nothing runs.
  {
    const Machine pc01 = Open(u"PC01");
    const std::int64_t seq = LastSeq(pc01);
    KesCSFrame request = Request(21, {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Unauthenticated"});
    const std::vector<std::uint8_t> wire = request.ToWire();
    const int fd = connectRaw();
    const std::uint32_t length = static_cast<std::uint32_t>(wire.size());
    ::send(fd, &length, sizeof length, MSG_NOSIGNAL);
    ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    char byte;
    timeval limit{6, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ::close(fd);
    EXPECT_TRUE(Since(pc01, seq).empty());
    EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Unauthenticated"), u"<missing>");
  }

  // 1,000 connections opened and dropped leave the thread count where it was.
  for (int i = 0; i < 1000; ++i) ::close(connectRaw());
  int threads = 0;
  EXPECT_TRUE(kes::testing::Await([&] { return (threads = Threads(pid)) <= baseline; }, std::chrono::seconds(30)))
      << threads << " threads against " << baseline << " before (awaited 30 s)";
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentProcessTest, ManyClientsWhileTheListenersRestart) {
  // Unsecured central settings leave the port to the local value until a secured text names one.
  CentralServerProcess central(root_, "central");
  ASSERT_EQ(central.Start("1|0|1|0|0"), 0u);
  ASSERT_EQ(PublishCentralServers(root_, {{kDomainCentralServers, central.Port()}}), 0u);
  ASSERT_EQ(SetPrimaryDnsSuffix(u"PC01", u"kestrava.test"), 0u);
  AgentHarness::Options options;
  options.arguments = {"/standalone"};
  options.portFromSetting = true;
  ASSERT_EQ(harness_->Start(u"PC01", options), 0u);
  constexpr int kClients = 16, kRequests = 1000;
  std::atomic<int> wrong{0}, lost{0};
  std::vector<std::unique_ptr<AgentClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<AgentClient>());
    ASSERT_EQ(harness_->Connect(*clients.back(), u"PC01", Account::Administrator), 0);
  }
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      for (int r = 0; r < kRequests; ++r) {
        // Keep-alives carry a text of their own, so a crossed answer shows.
        const std::u16string tag = kes::text::toUtf16(std::to_string(c) + ":" + std::to_string(r));
        KesCSFrame request = r % 2 ? Request(1, {tag}) : Request(3), answer;
        if (clients[c]->Call(request, answer) != 0) {
          ++lost;
          return;
        }
        const std::vector<std::u16string> expected = r % 2 ? std::vector<std::u16string>{tag}
                                                            : std::vector<std::u16string>{u"8.05.04"};
        if (Values(answer) != expected) ++wrong;
      }
    });
  // Setting 41 changes centrally twice meanwhile; the agent listens on the new port each time.
  for (int change = 0; change < 2; ++change) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint16_t next = FreePort();
    central.SetScript("text " + std::to_string(change + 2) + "|1|1|1|41=" + std::to_string(next) + "|0");
    bool listening = false;
    for (int i = 0; i < 300 && !listening; ++i) {
      AgentClient probe;
      listening = probe.Connect(u"127.0.0.1", next, AgentCipher::kNone, LogonFor(u"PC01", Account::PlainUser)) == 0;
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(listening) << next;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong, 0);
  clients.clear();
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}
