// The session pieces together in one real agentwright: two consoles and a smart-card channel served at
// the same time on three connections, each hand-over counted under the account's cap until it ends, and
// peers that never authenticate asking for a console, the smart-card channel or the remote-control
// hand-over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/harness_test.h"
#include "agent/protocol/consolerelay.h"
#include "agent/protocol/server.h"
#include "agent/protocol/socket.h"
#include "agent/sessions/smartcard.h"
#include "agent/sessions/tests/agent_console.h"
#include "agent/sessions/tests/children.h"
#include "collectors/files.h"
#include "platform/processes/processes.h"
#include "platform/tests/reader_driver.h"
#include "platform/win32/errors.h"
#include "transport/sspi.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using namespace kes::agent::sessions::testing;
using kes::machine::Machine;
using namespace std::chrono_literals;

namespace {

constexpr DWORD kE87 = 0x80070057u;
constexpr std::size_t kAnyItems = ~std::size_t{0};

KesCSFrame Request(std::int32_t id) {
  KesCSFrame frame;
  frame.ID = id;
  return frame;
}

KesCSFrame HandOverRequest() {
  KesCSFrame frame = Request(98);
  frame.session = 0;
  frame.AddDataString(std::u16string_view(u"peer"));
  frame.AddDataUInt(1);
  return frame;
}

KesCSFrame RawBlockRequest(std::uint32_t command, std::size_t size, std::uint32_t cardLength) {
  std::vector<std::uint8_t> block(size, 0);
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(8, command);
  put(12, static_cast<std::uint32_t>(size));
  if (size >= 24) put(20, cardLength);
  KesCSFrame frame = Request(kes::agent::sessions::kChannelRawData);
  frame.AddDataBinary(block.data(), block.size());
  return frame;
}

class AgentCrosscutTest : public AgentHarnessTest {
 protected:
  // Real processes the agent started whose image looks like a shell or the remote-control server.
  std::vector<kes::processes::ProcessRecord> Started(const Machine& m, const std::u16string& image) {
    std::vector<kes::processes::ProcessRecord> all, found;
    EXPECT_EQ(kes::processes::Processes(m).list(all), 0u);
    for (auto& row : all)
      if (row.real && row.name.find(image) != std::u16string::npos) found.push_back(row);
    return found;
  }
  std::vector<kes::processes::ProcessRecord> Shells(const Machine& m, pid_t agent) {
    std::vector<kes::processes::ProcessRecord> shells;
    for (auto& row : Started(m, u"sh"))
      if (row.parentPid == static_cast<DWORD>(agent)) shells.push_back(row);
    return shells;
  }
  std::int64_t LastSeq(const Machine& m) {
    std::int64_t seq = 0;
    EXPECT_EQ(m.journal().lastSeq(seq), 0u);
    return seq;
  }
  // What the agent journalled since: starts of programs and anything of the remote-control server.
  std::vector<std::string> StartsSince(const Machine& m, std::int64_t seq) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(m.journal().entries(seq, entries), 0u);
    std::vector<std::string> starts;
    for (const auto& e : entries)
      if (e.op == u"registerLaunched" || e.facility == u"kestarms" || e.facility == u"devices")
        starts.push_back(kes::text::toUtf8(e.facility + u"/" + e.op));
    return starts;
  }
};

TEST_F(AgentCrosscutTest, TwoConsolesAndASmartCardChannelAtOnce) {
  using namespace kes::agent::sessions;
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const Machine m = Open(u"PC01");
  const pid_t agent = harness_->Pid(u"PC01");
  kes::testing::writeReaderDriverFiles(kes::collectors::GetModuleFolder(m, false), u"PC01");

  AgentClient first, second, card;
  for (AgentClient* c : {&first, &second, &card})
    ASSERT_EQ(harness_->Connect(*c, u"PC01", Account::Administrator), 0);
  for (AgentClient* c : {&first, &second}) {
    KesCSFrame request = ConsoleRequest(), answer;
    ASSERT_EQ(c->Call(request, answer), 0u);
    ASSERT_EQ(answer.resultCode, 0u);
  }
  {
    KesCSFrame request = Request(141), answer;
    ASSERT_EQ(card.Call(request, answer), 0u);
    ASSERT_EQ(answer.resultCode, 0u);
  }
  ASSERT_TRUE(Eventually([&] { return Shells(m, agent).size() == 2; }));

  constexpr int kRounds = 40;
  ConsoleClient a{StreamOf(first)}, b{StreamOf(second)};
  std::string failure[3];
  // Each console echoes its own tagged lines; a line of the other one in its output is a crossing.
  auto runConsole = [&](ConsoleClient& console, char tag, std::string& failed) {
    if (!WriteRelaySignal(console.stream, kRelayClientReady)) return void(failed = "ready");
    for (int i = 0; i < kRounds; ++i) {
      const std::string line = std::string(1, tag) + std::to_string(i) + "x";
      if (!WriteRelayInput(console.stream, kes::text::toUtf16("echo " + line + "\r\n")))
        return void(failed = "write " + line);
      if (!console.ReadOutput(line + "\n"))
        return void(failed = "read " + line + ": " + console.out);
    }
    if (!WriteRelayInput(console.stream, u"exit\r\n")) return void(failed = "exit");
    if (!console.ReadUntil([&] { return console.endValue >= 0; })) failed = "no end: " + console.out;
  };
  // The channel's answers come back in order, each for its own request.
  auto runChannel = [&](std::string& failed) {
    auto call = [&](KesCSFrame request, DWORD expected, std::size_t items) {
      KesCSFrame answer;
      const std::int32_t id = request.ID;
      if (card.Call(request, answer) != 0) return failed = "no answer to " + std::to_string(id), false;
      if (answer.ID != id || answer.frameType != 1 || answer.resultCode != expected || (items != kAnyItems && answer.Items().size() != items))
        return failed = "answer " + std::to_string(answer.ID) + " result " + std::to_string(answer.resultCode) + " items " +
                        std::to_string(answer.Items().size()) +
                        " to " + std::to_string(id),
               false;
      return true;
    };
    if (!call(Request(kChannelInstall), 0, 0) || !call(Request(kChannelStart), 0, 0)) return;
    for (int i = 0; i < kRounds; ++i) {
      if (!call(RawBlockRequest(RawBlock::kCardConnected, 60, 10), 0, 1)) return;
      if (!call(RawBlockRequest(RawBlock::kCardConnected, 16, 0), kE87, 0)) return;
      if (!call(RawBlockRequest(RawBlock::kCardRemoved, 16, 0), 0, kAnyItems)) return;
    }
    if (!call(Request(kChannelStop), 0, 0)) return;
    call(Request(kChannelClose), 0, 0);
  };
  std::thread one([&] { runConsole(a, 'a', failure[0]); });
  std::thread two([&] { runConsole(b, 'b', failure[1]); });
  std::thread three([&] { runChannel(failure[2]); });
  one.join();
  two.join();
  three.join();
  for (const std::string& f : failure) EXPECT_EQ(f, "");
  EXPECT_EQ(a.endValue, 0);
  EXPECT_EQ(b.endValue, 0);
  EXPECT_EQ(a.out.find("b1"), std::string::npos) << a.out;
  EXPECT_EQ(b.out.find("a1"), std::string::npos) << b.out;
  EXPECT_TRUE(IsVirtualReaderInstalled(m));
  EXPECT_TRUE(Eventually([&] { return Shells(m, agent).empty(); }));
  // The agent serves on.
  AgentClient later;
  ASSERT_EQ(harness_->Connect(later, u"PC01", Account::Administrator), 0);
  KesCSFrame version = Request(3), answer;
  EXPECT_EQ(later.Call(version, answer), 0u);
  EXPECT_EQ(answer.resultCode, 0u);
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

// A connection the agent hands over keeps its place under the account's cap until it ends where it went:
// the remote-control server, the agent's own console, the smart-card channel.
TEST_F(AgentCrosscutTest, HandedConnectionsKeepTheirPlaceUntilTheyEnd) {
  KesCSFrame control = Request(98);
  control.session = 1;
  control.AddDataString(std::u16string_view(u"peer"));
  control.AddDataUInt(0);
  const struct {
    const char* name;
    KesCSFrame request;
    DWORD cap;  // one smart-card channel at a time: a second replaces the first
  } cases[] = {
      {"remote control", control, 2},
      {"console", ConsoleRequest(), 2},
      {"smart-card channel", Request(141), 1},
  };
  const Machine m = Open(u"PC01");
  kes::testing::writeReaderDriverFiles(kes::collectors::GetModuleFolder(m, false), u"PC01");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(harness_->SetAgentSetting(u"PC01", u"maxConnectionsPerAccount", c.cap), 0u);
    ASSERT_EQ(harness_->Start(u"PC01"), 0u);
    std::vector<std::unique_ptr<AgentClient>> handed;
    for (DWORD i = 0; i < c.cap; ++i) {
      handed.push_back(std::make_unique<AgentClient>());
      ASSERT_EQ(harness_->Connect(*handed.back(), u"PC01", Account::Administrator), 0) << i;
      KesCSFrame request = c.request, answer;
      ASSERT_EQ(handed.back()->Call(request, answer), 0u) << i;
      ASSERT_EQ(answer.resultCode, 0u) << i;
    }
    AgentClient over;
    EXPECT_EQ(harness_->Connect(over, u"PC01", Account::Administrator), static_cast<HRESULT>(0x80070047u));
    // Ended at the client, the place comes back.
    handed.front()->Close();
    HRESULT again = 1;
    EXPECT_TRUE(Eventually([&] {
      AgentClient client;
      again = harness_->Connect(client, u"PC01", Account::Administrator);
      return again == 0;
    })) << std::hex << again;
    handed.clear();
    ASSERT_EQ(harness_->Stop(u"PC01"), 0u);
  }
}

// How a peer stops short of authenticating before it sends its request.
enum class Shortcut { NoHandshake, NoToken, GaveUp, Ciphered, WrongPassword };

// Runs the exchange as PC01's administrator with a wrong password until the agent gives its verdict.
bool LogOnWithWrongPassword(KesSocket2& socket, std::vector<std::uint8_t>& message,
                            std::vector<std::vector<std::uint8_t>>& received) {
  namespace Sspi = NetworkCom::Sspi;
  std::u16string package;
  for (std::size_t i = 0; i + 1 < message.size(); i += 2)
    package += static_cast<char16_t>(message[i] | message[i + 1] << 8);
  Sspi::Identity identity;
  identity.user = u"Administrator";
  identity.domain = u"PC01";
  identity.password = u"not the password";
  Sspi::Credentials credentials;
  if (credentials.Acquire(package, false, &identity) != Sspi::SEC_E_OK) return false;
  Sspi::Context context;
  std::vector<std::uint8_t> token;
  Sspi::SecurityStatus status = context.Initialize(credentials, u"127.0.0.1", nullptr, token);
  while (status >= 0) {
    if (!token.empty() && socket.SendMsg(token.data(), static_cast<std::uint32_t>(token.size()), 0) != 0) return false;
    if (socket.ReadMsg(message, 30000) != 0) return false;
    received.push_back(message);
    if (message.size() >= kes::agent::kMarkerSize &&
        (std::memcmp(message.data(), kes::agent::kSspiFailed, kes::agent::kMarkerSize) == 0 ||
         std::memcmp(message.data(), kes::agent::kSspiResult, kes::agent::kMarkerSize) == 0))
      return true;
    status = context.Initialize(credentials, u"127.0.0.1", &message, token);
  }
  return false;
}

// Connects without authenticating and sends the request; every message the agent sends back until it
// ends the connection is collected. False when the connection was still open after the wait.
bool AskUnauthenticated(std::uint16_t port, Shortcut how, KesCSFrame request,
                        std::vector<std::vector<std::uint8_t>>& received) {
  const std::vector<std::uint8_t> wire = request.ToWire();
  if (how == Shortcut::NoHandshake) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return false;
    }
    const auto length = static_cast<std::uint32_t>(wire.size());
    ::send(fd, &length, sizeof length, MSG_NOSIGNAL);
    ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    ::close(fd);
    if (!bytes.empty()) received.push_back(bytes);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  KesSocket2 socket(0);
  const bool ciphered = how == Shortcut::Ciphered;
  socket.SetCipherRequest(ciphered ? CRYPT_ALG_AES : CRYPT_ALG_NONE, false, false);
  NetworkCom::ONetConnector target;
  target.SetAddress(u"127.0.0.1");
  target.SetInt32("napn", port);
  if (!socket.Connect(target, ciphered ? 1 : 0, 30000).IsSuccess()) return false;
  std::vector<std::uint8_t> message;
  // The agent names its package first.
  if (socket.ReadMsg(message, 30000) != 0) return false;
  received.push_back(message);
  if (how == Shortcut::GaveUp) socket.SendMsg(kes::agent::kSspiFailed, kes::agent::kMarkerSize, 0);
  if (how == Shortcut::WrongPassword && !LogOnWithWrongPassword(socket, message, received)) return false;
  socket.SendMsg(wire.data(), static_cast<std::uint32_t>(wire.size()), 0);
  DWORD error;
  while ((error = socket.ReadMsg(message, 30000)) == 0) received.push_back(message);
  socket.Shutdown();
  return error != ERROR_TIMEOUT;
}

TEST_F(AgentCrosscutTest, PeersThatDoNotAuthenticateStartNothing) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const Machine m = Open(u"PC01");
  const pid_t agent = harness_->Pid(u"PC01");
  kes::testing::writeReaderDriverFiles(kes::collectors::GetModuleFolder(m, false), u"PC01");
  const std::int64_t since = LastSeq(m);
  const struct {
    const char* name;
    KesCSFrame request;
  } requests[] = {
      {"console", ConsoleRequest()},
      {"smart-card channel", Request(141)},
      {"reader install", Request(kes::agent::sessions::kChannelInstall)},
      {"hand-over", HandOverRequest()},
  };
  const struct {
    const char* name;
    Shortcut how;
  } shortcuts[] = {
      {"request in place of the handshake", Shortcut::NoHandshake},
      {"request in place of the token", Shortcut::NoToken},
      {"request after giving up", Shortcut::GaveUp},
      {"request on an enciphered connection", Shortcut::Ciphered},
      {"request after a wrong password", Shortcut::WrongPassword},
  };
  for (const auto& r : requests)
    for (const auto& s : shortcuts) {
      SCOPED_TRACE(std::string(r.name) + ", " + s.name);
      std::vector<std::vector<std::uint8_t>> received;
      EXPECT_TRUE(AskUnauthenticated(harness_->Port(u"PC01"), s.how, r.request, received));
      // Nothing but the agent's own words of the exchange: no answer to the request.
      for (const auto& message : received) {
        KesCSFrame answer;
        if (answer.FromWire(message.data(), message.size())) {
          EXPECT_NE(answer.ID, r.request.ID);
        }
      }
    }
  EXPECT_TRUE(Shells(m, agent).empty());
  EXPECT_TRUE(Started(m, u"kestarms").empty());
  for (const std::string& child : kes::agent::sessions::testing::ChildrenOf(static_cast<long>(agent)))
    EXPECT_TRUE(child.find("sh") == std::string::npos && child.find("kestarms") == std::string::npos) << child;
  EXPECT_FALSE(kes::agent::sessions::IsVirtualReaderInstalled(m));
  EXPECT_EQ(StartsSince(m, since), std::vector<std::string>{});

  // The agent is unharmed: an administrator still gets a console.
  AgentClient admin;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  KesCSFrame request = ConsoleRequest(), answer;
  ASSERT_EQ(admin.Call(request, answer), 0u);
  EXPECT_EQ(answer.resultCode, 0u);
  ASSERT_TRUE(Eventually([&] { return Shells(m, agent).size() == 1; }));
  ConsoleClient console{StreamOf(admin)};
  ASSERT_TRUE(WriteRelaySignal(console.stream, kRelayClientReady));
  ASSERT_TRUE(WriteRelayInput(console.stream, u"exit\r\n"));
  ASSERT_TRUE(console.ReadUntil([&] { return console.endValue >= 0; }));
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

}  // namespace
