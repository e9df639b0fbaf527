// AgentClient against a fake agent that runs the real logon and goes wrong at one step of it: no wrong
// step passes for a logon, whatever the cipher, and nothing a caller sends afterwards reaches the fake. A
// message longer than a token is refused unread.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "agent/protocol/client.h"
#include "scripted_agent.h"
#include "platform/testing/process.h"
#include "served_network.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::testing::Spawned;

namespace {

const AgentLogon kAdministrator{u"PC01\\Administrator", u"Admin#PC01"};

constexpr std::pair<const char*, AgentCipher> kCiphers[] = {
    {"aes", AgentCipher::kAes}, {"best", AgentCipher::kBest}, {"builtin", AgentCipher::kBuiltin}, {"none", AgentCipher::kNone}};

// A run-as request, its password what the fake is after.
KesCSFrame RunAs() {
  KesCSFrame request;
  request.ID = 40;
  request.AddDataString(u"PC01\\helpdesk", u"user");
  request.AddDataString(u"helpdesk", u"password");
  return request;
}

class ImpostorTest : public ServedNetworkTest {
 protected:
  void SetUp() override {
    ServedNetworkTest::SetUp();
    Serve("PC01");
  }
};

}  // namespace

// The fake's own logon is the real one: with every cipher the client logs on, says what the link is, and
// its request reaches the fake. What the table below shows fails for the wrong step alone.
TEST_F(ImpostorTest, TheFakesHonestLogonPassesWithEveryCipher) {
  ScriptedAgent fake(LogonStep::kAfterKeyExchange, LogonFault::kNone);
  ASSERT_TRUE(fake.Ready());
  for (const auto& [name, cipher] : kCiphers) {
    SCOPED_TRACE(name);
    AgentClient client;
    ASSERT_EQ(client.Connect(u"127.0.0.1", fake.Port(), cipher, kAdministrator), 0);
    EXPECT_EQ(client.Secret(), cipher != AgentCipher::kNone);
    EXPECT_TRUE(client.LogonHidden());
    KesCSFrame request = RunAs(), answer;
    ASSERT_EQ(client.Call(request, answer), 0u);
    EXPECT_EQ(answer.GetDataStringByName(u"x"), u"forged");
    client.Close();
  }
  ASSERT_TRUE(fake.WaitEnded(4));
  EXPECT_EQ(fake.Requests(), 4);
}

// Every wrong thing at every step, each with every cipher: Connect fails with an error at once (the fake
// is never left waiting for the client), the client is left unconnected and calls nothing protected,
// secret or hidden, and the run-as request a caller tries next never leaves it.
TEST_F(ImpostorTest, NoWrongStepOfTheLogonPassesForOne) {
  for (const WrongLogon& row : WrongLogons()) {
    SCOPED_TRACE(row.name);
    ScriptedAgent fake(row.step, row.fault, kAdministrator);
    ASSERT_TRUE(fake.Ready());
    for (const auto& [name, cipher] : kCiphers) {
      SCOPED_TRACE(name);
      AgentClient client;
      client.SetTimeout(20000);
      EXPECT_LT(client.Connect(u"127.0.0.1", fake.Port(), cipher, kAdministrator), 0);
      EXPECT_FALSE(client.IsConnected());
      EXPECT_FALSE(client.Secret());
      EXPECT_FALSE(client.LogonHidden());
      EXPECT_EQ(client.MaySendSecrets(), kLinkNotSecret);
      EXPECT_EQ(client.LinkText(), u"not connected");
      KesCSFrame request = RunAs(), answer;
      EXPECT_EQ(client.Call(request, answer), ERROR_NOT_CONNECTED);
    }
    ASSERT_TRUE(fake.WaitEnded(std::size(kCiphers)));
    EXPECT_EQ(fake.Requests(), 0);
    EXPECT_EQ(fake.Outwaited(), 0) << "a client went on waiting after the wrong step";
    for (const std::u16string& text : fake.RequestTexts()) ADD_FAILURE() << CoreObjects::WStringToString(text);
  }
}

// A message longer than any token of the logon, at any step before the agent has proved the link's keys,
// is refused at its length, unread (13), whatever the cipher: a peer that has proved nothing makes the
// client take no more than a token.
TEST_F(ImpostorTest, ALogonMessageLongerThanATokenIsRefusedUnread) {
  for (const LogonStep step : {LogonStep::kAfterKeyExchange, LogonStep::kAfterNegotiate, LogonStep::kAfterAuthenticate,
                               LogonStep::kAtNonce, LogonStep::kAtCheckFrame}) {
    SCOPED_TRACE(static_cast<int>(step));
    ScriptedAgent fake(step, LogonFault::kOversized, kAdministrator);
    ASSERT_TRUE(fake.Ready());
    for (const auto& [name, cipher] : kCiphers) {
      SCOPED_TRACE(name);
      AgentClient client;
      client.SetTimeout(20000);
      EXPECT_EQ(client.Connect(u"127.0.0.1", fake.Port(), cipher, kAdministrator), HResultFromWin32(ERROR_INVALID_DATA));
      EXPECT_FALSE(client.IsConnected());
    }
    ASSERT_TRUE(fake.WaitEnded(std::size(kCiphers)));
    EXPECT_EQ(fake.Outwaited(), 0);
  }
}

// agentcall names the request it sends as the agent's command table does, lists the table's requests, and
// says that a computer the network lacks is none of its computers.
TEST_F(ImpostorTest, AgentcallNamesItsRequestsAndAComputerTheNetworkLacks) {
  ScriptedAgent honest(LogonStep::kAfterKeyExchange, LogonFault::kNone);
  const std::string err = (root_ / "agentcall.err").string();
  const auto call = [&](const std::string& arguments, std::string& out) {
    const std::string command = std::string("'") + KES_AGENTCALL + "' " + arguments + " >'" + err + ".out' 2>'" + err +
                                "' </dev/null";
    const int status = std::system(command.c_str());
    std::ifstream stdoutFile(err + ".out"), stderrFile(err);
    out.assign(std::istreambuf_iterator<char>(stdoutFile), {});
    std::string said((std::istreambuf_iterator<char>(stderrFile)), {});
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
  };
  std::string out;
  const auto sent = call("--host 127.0.0.1 --port " + std::to_string(honest.Port()) +
                         " --user 'PC01\\Administrator' --password 'Admin#PC01' 40", out);
  EXPECT_EQ(sent.first, 0) << sent.second;
  EXPECT_EQ(out, "ID 40 result 0x00000000\nx=forged\n");
  EXPECT_EQ(sent.second, "agentcall: request 40 GetLoggedOnUser (none) to 127.0.0.1:" + std::to_string(honest.Port()) + "\n");

  const auto listed = call("--requests", out);
  EXPECT_EQ(listed.first, 0);
  EXPECT_NE(out.find("\n40       GetLoggedOnUser: none\n"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("3        GetAgentVersion: none\n")) << out;
  // By id, each row's first.
  std::istringstream rows(out);
  long previous = -1;
  for (std::string row; std::getline(rows, row);) {
    const long id = std::stol(row);
    EXPECT_LT(previous, id) << row;
    previous = id;
  }

  const auto unknown = call("--host 127.0.0.1 --port " + std::to_string(honest.Port()) +
                            " --user 'PC01\\Administrator' --password 'Admin#PC01' 9999", out);
  EXPECT_EQ(unknown.second, "agentcall: request 9999, which the agent's command table does not hold, to 127.0.0.1:" +
                                std::to_string(honest.Port()) + "\n");

  const auto missing = call("--computer PC99 3", out);
  EXPECT_EQ(missing.first, 1);
  EXPECT_EQ(missing.second, "agentcall: PC99 is not a computer of the network\n");

  // An id no request carries is a bad command line, not another request: 2^32 + 40 is no request 40.
  for (const char* id : {"4294967336", "2147483648", "99999999999999999999"}) {
    const auto beyond = call("--host 127.0.0.1 --port " + std::to_string(honest.Port()) +
                             " --user 'PC01\\Administrator' --password 'Admin#PC01' " + id, out);
    EXPECT_EQ(beyond.first, 2) << id << ": " << beyond.second;
    EXPECT_TRUE(beyond.second.starts_with("usage: agentcall")) << id << ": " << beyond.second;
  }
  std::filesystem::remove(err);
  std::filesystem::remove(err + ".out");
}

// agentcall as an administrator runs it, with a run-as password among the request's items: after every
// wrong step it prints no answer and ends with 1, and the fake reads no request.
TEST_F(ImpostorTest, AgentcallSendsNothingAfterAWrongStep) {
  const auto call = [](std::uint16_t port, std::string& output) {
    Spawned child(Spawned::Pipes{}, {KES_AGENTCALL, "--host", "127.0.0.1", "--port", std::to_string(port), "--user",
                                     "PC01\\Administrator", "--password", "Admin#PC01", "40", "password=helpdesk"});
    output = child.ReadAll();
    return child.Wait();
  };
  std::string output;
  {
    ScriptedAgent honest(LogonStep::kAfterKeyExchange, LogonFault::kNone);
    EXPECT_EQ(call(honest.Port(), output), 0);
    EXPECT_EQ(output, "ID 40 result 0x00000000\nx=forged\n");
    EXPECT_EQ(honest.Requests(), 1);
  }
  for (const WrongLogon& row : WrongLogons()) {
    SCOPED_TRACE(row.name);
    ScriptedAgent fake(row.step, row.fault, kAdministrator);
    ASSERT_TRUE(fake.Ready());
    EXPECT_EQ(call(fake.Port(), output), 1);
    EXPECT_EQ(output, "");
    ASSERT_TRUE(fake.WaitEnded(1));
    EXPECT_EQ(fake.Requests(), 0);
    EXPECT_EQ(fake.Outwaited(), 0);
  }
}
