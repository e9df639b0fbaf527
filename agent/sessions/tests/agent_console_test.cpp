// Request 101 through real agentwright processes: who gets a console, the relay on the request's own
// connection, the shell in the served computer's process table, and the ways the session ends.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/harness_test.h"
#include "agent/protocol/consolerelay.h"
#include "agent/sessions/tests/agent_console.h"
#include "agent/sessions/tests/children.h"
#include "platform/processes/processes.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using namespace kes::agent::sessions::testing;
using kes::machine::Machine;
using namespace std::chrono_literals;

namespace {

constexpr DWORD kLogonFailure = 1326;

bool HasChild(DWORD pid, const std::string& name) {
  return kes::agent::sessions::testing::ChildrenOf(static_cast<long>(pid)).count(name) > 0;
}

class AgentConsoleTest : public AgentHarnessTest {
 protected:
  // The shells of the agent's consoles: registered real processes it started, by their image.
  std::vector<kes::processes::ProcessRecord> Shells(const Machine& m, pid_t agent) {
    std::vector<kes::processes::ProcessRecord> all, shells;
    EXPECT_EQ(kes::processes::Processes(m).list(all), 0u);
    for (auto& row : all)
      if (row.real && row.parentPid == static_cast<DWORD>(agent) && row.name.find(u"sh") != std::u16string::npos)
        shells.push_back(row);
    return shells;
  }
  // Sends 101 and reads its answer.
  KesCSFrame Ask(AgentClient& client, KesCSFrame request) {
    KesCSFrame answer;
    EXPECT_EQ(client.Call(request, answer), 0u);
    EXPECT_EQ(answer.frameType, 1);
    return answer;
  }
  // A connection still serves frames: the agent's version comes back.
  bool StillServes(AgentClient& client) {
    KesCSFrame request, answer;
    request.ID = 3;
    return client.Call(request, answer) == 0 && answer.resultCode == 0 && answer.Items().size() == 1;
  }
};

TEST_F(AgentConsoleTest, AnAdministratorsConsoleRunsOnItsConnectionUntilExit) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const Machine m = Open(u"PC01");
  const pid_t agent = harness_->Pid(u"PC01");
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, u"PC01", Account::Administrator), 0);
  const KesCSFrame answer = Ask(client, ConsoleRequest());
  ASSERT_EQ(answer.resultCode, 0u);

  // The shell runs as the client, registered in the served computer's process table.
  std::vector<kes::processes::ProcessRecord> shells;
  ASSERT_TRUE(Eventually([&] { return (shells = Shells(m, agent)).size() == 1; }));
  EXPECT_EQ(shells[0].user, u"Administrator");

  // Nothing comes before message 2, though the shell has run the command and printed its prompt.
  ConsoleClient console{StreamOf(client)};
  ASSERT_TRUE(WriteRelayInput(console.stream, u"echo hi\r\n"));
  pollfd wire{client.Socket()->NativeHandle(), POLLIN, 0};
  EXPECT_EQ(::poll(&wire, 1, 500), 0);
  ASSERT_TRUE(WriteRelaySignal(console.stream, kRelayClientReady));
  ASSERT_TRUE(console.ReadOutput("hi\n")) << console.out;

  // A break during a long command ends it; the shell goes on.
  ASSERT_TRUE(WriteRelayInput(console.stream, u"sleep 300\r\n"));
  ASSERT_TRUE(Eventually([&] { return HasChild(shells[0].pid, "sleep"); }));
  ASSERT_TRUE(WriteRelaySignal(console.stream, kRelayBreak));
  ASSERT_TRUE(console.ReadOutput("\r\nControl+C\r\n")) << console.out;
  EXPECT_TRUE(Eventually([&] { return !HasChild(shells[0].pid, "sleep"); }));
  ASSERT_TRUE(WriteRelayInput(console.stream, u"echo awake\r\n"));
  ASSERT_TRUE(console.ReadOutput("awake\n")) << console.out;

  // "exit": message 7 with 0, then the agent closes the connection; the shell leaves the table.
  ASSERT_TRUE(WriteRelayInput(console.stream, u"exit\r\n"));
  ASSERT_TRUE(console.ReadUntil([&] { return console.endValue >= 0; }));
  EXPECT_EQ(console.endValue, 0);
  std::uint8_t byte = 0;
  EXPECT_FALSE(client.ReadBytes(&byte, 1));
  EXPECT_TRUE(Eventually([&] { return Shells(m, agent).empty(); }));
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentConsoleTest, AClientThatDoesNotWaitForTheAnswerGetsItFirst) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, u"PC01", Account::Administrator), 0);
  // The request, message 2 and input leave together; the answer still comes before any output.
  KesCSFrame request = ConsoleRequest();
  ASSERT_EQ(client.SendFrame(request), 0u);
  ConsoleClient console{StreamOf(client)};
  ASSERT_TRUE(WriteRelaySignal(console.stream, kRelayClientReady));
  ASSERT_TRUE(WriteRelayInput(console.stream, u"echo early\r\n"));
  KesCSFrame answer;
  ASSERT_EQ(client.ReadFrame(answer), 0u);
  EXPECT_EQ(answer.ID, 101);
  EXPECT_EQ(answer.resultCode, 0u);
  ASSERT_TRUE(console.ReadOutput("early\n")) << console.out;
  ASSERT_TRUE(WriteRelaySignal(console.stream, kRelayClose));
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentConsoleTest, TheRelayRunsOnEncipheredConnections) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  // Every field is enciphered as one block: both ends read with the sizes the other wrote.
  for (AgentCipher cipher : {AgentCipher::kAes, AgentCipher::kRc4, AgentCipher::kBuiltin}) {
    AgentClient client;
    ASSERT_EQ(harness_->Connect(client, u"PC01", Account::Administrator, cipher), 0);
    ASSERT_EQ(Ask(client, ConsoleRequest()).resultCode, 0u);
    ConsoleClient console{StreamOf(client)};
    ASSERT_TRUE(WriteRelaySignal(console.stream, kRelayClientReady));
    ASSERT_TRUE(WriteRelayInput(console.stream, u"echo ciphered\r\n"));
    ASSERT_TRUE(console.ReadOutput("ciphered\n")) << console.out;
    ASSERT_TRUE(WriteRelayInput(console.stream, u"exit\r\n"));
    ASSERT_TRUE(console.ReadUntil([&] { return console.endValue >= 0; }));
    EXPECT_EQ(console.endValue, 0);
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentConsoleTest, RefusalsAnswerOnAConnectionThatGoesOnServing) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const Machine m = Open(u"PC01");
  const pid_t agent = harness_->Pid(u"PC01");
  AgentClient plain;
  ASSERT_EQ(harness_->Connect(plain, u"PC01", Account::PlainUser), 0);
  struct Case {
    const char* name;
    KesCSFrame request;
    DWORD result;
  };
  const std::vector<Case> cases = {
      {"a client that is no administrator", ConsoleRequest(), ERROR_ACCESS_DENIED},
      {"the same for another session", ConsoleRequest(0, {}, {}, 1), ERROR_ACCESS_DENIED},
      {"a named account without its name", ConsoleRequest(1), ERROR_INVALID_PARAMETER},
      {"a wrong password", ConsoleRequest(1, u"Administrator", u"wrong"), kLogonFailure},
      {"a named account that is no administrator", ConsoleRequest(1, u"PC01\\pat", u"Pat#2012"), ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KesCSFrame answer = Ask(plain, c.request);
    EXPECT_EQ(answer.resultCode, c.result);
    EXPECT_TRUE(StillServes(plain));
  }
  EXPECT_TRUE(Shells(m, agent).empty());

  // The administrator's own account named by a plain client: a console as the administrator.
  ASSERT_EQ(Ask(plain, ConsoleRequest(1, u"Administrator", u"Admin#PC01")).resultCode, 0u);
  std::vector<kes::processes::ProcessRecord> shells;
  ASSERT_TRUE(Eventually([&] { return (shells = Shells(m, agent)).size() == 1; }));
  EXPECT_EQ(shells[0].user, u"Administrator");
  ConsoleClient console{StreamOf(plain)};
  ASSERT_TRUE(WriteRelaySignal(console.stream, kRelayClientReady));
  ASSERT_TRUE(WriteRelayInput(console.stream, u"echo named\r\n"));
  ASSERT_TRUE(console.ReadOutput("named\n"));
  ASSERT_TRUE(WriteRelaySignal(console.stream, kRelayClose));
  EXPECT_TRUE(Eventually([&] { return Shells(m, agent).empty(); }));
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentConsoleTest, DroppedClientsAndTheAgentsStopEndTheShells) {
  ASSERT_EQ(harness_->Start(u"SRV01"), 0u);
  const Machine m = Open(u"SRV01");
  const pid_t agent = harness_->Pid(u"SRV01");
  AgentClient first, second;
  ASSERT_EQ(harness_->Connect(first, u"SRV01", Account::Administrator), 0);
  ASSERT_EQ(harness_->Connect(second, u"SRV01", Account::Administrator), 0);
  ASSERT_EQ(Ask(first, ConsoleRequest()).resultCode, 0u);
  ASSERT_EQ(Ask(second, ConsoleRequest()).resultCode, 0u);
  ConsoleClient a{StreamOf(first)}, b{StreamOf(second)};
  for (ConsoleClient* c : {&a, &b}) ASSERT_TRUE(WriteRelaySignal(c->stream, kRelayClientReady));
  ASSERT_TRUE(WriteRelayInput(a.stream, u"echo one\r\n"));
  ASSERT_TRUE(WriteRelayInput(b.stream, u"echo two\r\n"));
  ASSERT_TRUE(a.ReadOutput("one\n"));
  ASSERT_TRUE(b.ReadOutput("two\n"));
  EXPECT_EQ(a.out.find("two"), std::string::npos);
  ASSERT_EQ(Shells(m, agent).size(), 2u);

  // The first client goes away without a word: its shell ends, the other's runs on.
  first.Disconnect();
  ASSERT_TRUE(Eventually([&] { return Shells(m, agent).size() == 1; }));
  ASSERT_TRUE(WriteRelayInput(b.stream, u"echo three\r\n"));
  ASSERT_TRUE(b.ReadOutput("three\n"));

  // Stopping the agent ends the remaining console with it.
  const DWORD shell = Shells(m, agent)[0].pid;
  EXPECT_EQ(harness_->Stop(u"SRV01"), 0u);
  EXPECT_TRUE(Eventually([&] { return ::kill(static_cast<pid_t>(shell), 0) != 0; }));
}

TEST_F(AgentConsoleTest, AnotherSessionsConsoleRunsInItsHelperOnTheSameConnection) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const Machine m = Open(u"PC01");
  DWORD consoleId = 0;
  ASSERT_EQ(kes::sessions::Sessions(m).activeConsole(consoleId), 0u);
  kes::sessions::SessionRecord record;
  ASSERT_EQ(kes::sessions::Sessions(m).query(consoleId, record), 0u);
  if (record.user.empty()) {
    kes::sessions::LogonRequest logon;
    ASSERT_EQ(kes::accounts::logonUser(m, u"Administrator", u".", u"Admin#PC01", 2, logon.token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    ASSERT_EQ(kes::sessions::Sessions(m).logon(logon, consoleId), 0u);
    ASSERT_EQ(kes::sessions::Sessions(m).query(consoleId, record), 0u);
  }
  const pid_t agent = harness_->Pid(u"PC01");
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, u"PC01", Account::Administrator), 0);
  // Session 0 stands for the active console session: its helper takes the connection and runs the shell
  // as the session's user, in that session.
  ASSERT_EQ(Ask(client, ConsoleRequest(0, {}, {}, 0)).resultCode, 0u);
  EXPECT_TRUE(Shells(m, agent).empty());
  auto inSession = [&] {
    std::vector<kes::processes::ProcessRecord> all, found;
    kes::processes::Processes(m).list(all);
    for (auto& row : all)
      if (row.real && row.sessionId == consoleId && row.name.find(u"sh") != std::u16string::npos) found.push_back(row);
    return found;
  };
  std::vector<kes::processes::ProcessRecord> shells;
  ASSERT_TRUE(Eventually([&] { return (shells = inSession()).size() == 1; }));
  EXPECT_EQ(shells[0].user, record.user);

  ConsoleClient console{StreamOf(client)};
  ASSERT_TRUE(WriteRelaySignal(console.stream, kRelayClientReady));
  ASSERT_TRUE(WriteRelayInput(console.stream, u"echo in session\r\n"));
  ASSERT_TRUE(console.ReadOutput("in session\n")) << console.out << "|" << console.err;
  ASSERT_TRUE(WriteRelaySignal(console.stream, kRelayClose));
  EXPECT_TRUE(Eventually([&] { return inSession().empty(); }));
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

}  // namespace
