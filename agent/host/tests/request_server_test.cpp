// The request server's listeners in the test's own process: a family that cannot have the port at the
// start is opened again once the port is free, and a port that no family can have fails the start.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/host/server.h"
#include "agent/host/testing/harness_test.h"
#include "agent/protocol/client.h"
#include "platform/accounts/token.h"
#include "platform/tests/temp_root.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace {

std::uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

class RequestServerTest : public AgentHarnessTest {};

TEST_F(RequestServerTest, AFamilyThatLostThePortAtTheStartIsOpenedOnceItIsFree) {
  kes::testing::ScopedEnv computerName("KESTRAVA_COMPUTERNAME", "PC01");
  kes::accounts::setServiceProcess(true);
  const int v4 = HoldPort(AF_INET, 0);
  ASSERT_GE(v4, 0);
  const std::uint16_t port = BoundPort(v4);
  const int probe = HoldPort(AF_INET6, port);
  if (probe < 0) {
    ::close(v4);
    GTEST_SKIP() << "no IPv6 on this machine: the start has no second family to serve while IPv4 waits";
  }
  ::close(probe);

  auto pc01 = Open(u"PC01");
  host::AgentDispatcher dispatcher(pc01);
  host::RequestServer server(dispatcher, [port] { return port; });
  DWORD error = 0;
  ASSERT_TRUE(server.StartListeners(error)) << error;
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(server.Port(), port);

  // The other socket lets the port go: IPv4 clients are served from then on.
  ::close(v4);
  AgentClient client;
  bool connected = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!connected && std::chrono::steady_clock::now() < until) {
    connected = client.Connect(u"127.0.0.1", port, AgentCipher::kNone, LogonFor(u"PC01", Account::Administrator)) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(connected) << "IPv4 was never listened on again (hang guard: 20 s)";
  KesCSFrame request, answer;
  request.ID = 3;
  ASSERT_EQ(client.Call(request, answer), 0u);
  EXPECT_EQ(answer.Items().size(), 1u);
}

TEST_F(RequestServerTest, APortThatNoFamilyCanHaveFailsTheStart) {
  kes::testing::ScopedEnv computerName("KESTRAVA_COMPUTERNAME", "PC01");
  const int v4 = HoldPort(AF_INET, 0);
  ASSERT_GE(v4, 0);
  const std::uint16_t port = BoundPort(v4);
  const int v6 = HoldPort(AF_INET6, port);

  auto pc01 = Open(u"PC01");
  host::AgentDispatcher dispatcher(pc01);
  host::RequestServer server(dispatcher, [port] { return port; });
  DWORD error = 0;
  EXPECT_FALSE(server.StartListeners(error));
  EXPECT_EQ(error, 10048u);  // WSAEADDRINUSE
  ::close(v4);
  if (v6 >= 0) ::close(v6);
}

}  // namespace
