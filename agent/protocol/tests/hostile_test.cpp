#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "agent/protocol/bytes.h"
#include "agent/protocol/client.h"
#include "agent/protocol/huffman.h"
#include "agent/protocol/server.h"
#include "echo_server.h"
#include "platform/tests/await.h"
#include "platform/tests/sanitized.h"
#include "platform/win32/errors.h"
#include "served_network.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using namespace std::chrono_literals;

namespace {

int ThreadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
  }
  return count;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

const AgentLogon kPat{u"PC01\\pat", u"Pat#2012"};

// Sends a header, a token's length of 100 and its bytes, one byte at a time, until the server drops
// the connection (or 10 s pass).
void Drip(std::uint16_t port, std::chrono::milliseconds pause) {
  KesSocket2 peer(1);
  if (!peer.Connect(Target(port), 0, -1).IsSuccess()) return;
  const std::uint8_t start[12] = {0, 0, 0, 0, 100, 0, 0, 0, 100, 0, 0, 0};
  const auto until = Clock::now() + 10s;
  for (std::size_t i = 0; Clock::now() < until; ++i) {
    const std::uint8_t byte = i < sizeof start ? start[i] : 'N';
    if (!peer.SendBytes(&byte, 1, 1)) return;
    std::uint8_t in;
    if (!peer.ReadBytes(&in, 1, 1, static_cast<int>(pause.count())) && kes::win32::getLastError() != ERROR_TIMEOUT)
      return;
  }
}

// A client that authenticated honestly and then sends what the test gives it.
void AfterAuthentication(std::uint16_t port, const std::function<void(KesSocket2&)>& send) {
  AgentClient client;
  ASSERT_EQ(client.Connect(u"127.0.0.1", port, AgentCipher::kAes, kPat), 0);
  send(*client.Socket());
  std::vector<std::uint8_t> answer;
  EXPECT_NE(client.Socket()->ReadMsg(answer, 5000), 0u);
}

std::vector<std::uint8_t> BadBlock(int which) {
  std::u16string text;
  for (int i = 0; i < 500; ++i) text += u"<FD>x</FD>";
  std::vector<std::uint8_t> block(reinterpret_cast<const std::uint8_t*>(text.data()),
                                  reinterpret_cast<const std::uint8_t*>(text.data()) + text.size() * 2);
  std::uint32_t length = 0;
  CHuffmanCoder::Compress(block.data(), static_cast<std::uint32_t>(block.size()), length, 1);
  block.resize(length);
  switch (which) {
    case 0:  // claims 4 GiB
      StoreU32(block.data() + 4, 0xFFFFFFFFu);
      break;
    case 1:  // a tree of 323 bytes
      block[10] = 323 & 0xFF;
      block[11] = 323 >> 8;
      break;
    case 2:  // pass count 0
      block[9] = 0;
      break;
    default:  // truncated codes
      block.resize(block.size() - 5);
  }
  return block;
}

class HostilePeerTest : public ServedNetworkTest {
 protected:
  void SetUp() override {
    ServedNetworkTest::SetUp();
    Serve("PC01");
  }

  // Whether an honest client is served while a hostile peer holds a connection.
  static void ExpectServed(std::uint16_t port) {
    AgentClient client;
    ASSERT_EQ(client.Connect(u"127.0.0.1", port, AgentCipher::kBest, kPat), 0);
    EXPECT_EQ(client.KeepAlive(), 0u);
    client.Close();
  }
};

}  // namespace

TEST_F(HostilePeerTest, PeersAreDroppedAtTheirLimitWhileOthersAreServed) {
  // The whole handshake's limit is over ten times the others, so a bound can tell which one ended a peer.
  const HandshakeLimits limits{300, 500, 6000};
  struct Case {
    const char* name;
    std::function<void(std::uint16_t)> peer;
    HRESULT result;
    std::chrono::milliseconds from, to;
  } cases[] = {
      {"silent",
       [](std::uint16_t port) {
         KesSocket2 peer(1);
         peer.Connect(Target(port), 0, -1);
         std::uint8_t byte;
         peer.ReadBytes(&byte, 1, 1, 5000);
       },
       HResultFromWin32(ERROR_TIMEOUT), 280ms, 3000ms},
      {"header, then silence",
       [](std::uint16_t port) {
         auto peer = PastHeader(port);
         std::uint8_t byte;
         peer->ReadBytes(&byte, 1, 1, 5000);
       },
       HResultFromWin32(ERROR_TIMEOUT), 480ms, 5000ms},
      // Its own end (after 10 s) would not be ERROR_TIMEOUT.
      {"one byte every 150 ms", [](std::uint16_t port) { Drip(port, 150ms); }, HResultFromWin32(ERROR_TIMEOUT),
       5950ms, 60000ms},
      {"length 0xFFFFFFF0 in place of a token",
       [](std::uint16_t port) {
         auto peer = PastHeader(port);
         const std::uint8_t huge[4] = {0xF0, 0xFF, 0xFF, 0xFF};
         peer->SendBytes(huge, 4, 0);
         std::vector<std::uint8_t> message;
         while (peer->ReadMsg(message, 5000) == 0) {
         }
       },
       kTokenTooLarge, 0ms, 5000ms},
      {"a frame in place of a token",
       [](std::uint16_t port) {
         auto peer = PastHeader(port);
         KesCSFrame frame;
         frame.ID = 40;
         frame.AddDataString(u"echo me", u"x");
         const auto wire = frame.ToWire();
         peer->SendMsg(wire.data(), static_cast<std::uint32_t>(wire.size()), 0);
         std::vector<std::uint8_t> message;
         std::string seen;
         while (peer->ReadMsg(message, 5000) == 0) seen.append(message.begin(), message.end());
         EXPECT_EQ(seen.find("echo"), std::string::npos);
         EXPECT_NE(seen.find(kSspiResult), std::string::npos);
       },
       NetworkCom::Sspi::SEC_E_INVALID_TOKEN, 0ms, 5000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer server(limits);
    ASSERT_TRUE(server.Start());
    std::thread hostile(c.peer, server.Port());
    // Served once the hostile peer's connection is taken (or already over).
    EXPECT_TRUE(kes::testing::Await([&] { return server.Active() > 0 || !server.Outcomes().empty(); })) << "hang guard";
    ExpectServed(server.Port());
    hostile.join();
    ASSERT_TRUE(server.WaitIdle(2, 5s));
    const auto outcomes = server.Outcomes();
    const auto dropped = std::find_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.result != 0; });
    ASSERT_NE(dropped, outcomes.end());
    EXPECT_EQ(dropped->result, c.result) << std::hex << dropped->result;
    EXPECT_GE(dropped->elapsed, c.from);
    EXPECT_LE(dropped->elapsed, c.to) << "a hang guard, ten times the limit that ends the peer";
  }
}

TEST_F(HostilePeerTest, AuthenticatedPeersSendingOversizeOrBadBlocksAreClosed) {
  struct Case {
    const char* name;
    std::function<void(KesSocket2&)> send;
    HRESULT closed;
  } cases[] = {
      {"70 MiB",
       [](KesSocket2& s) {
         // A protected message's length travels as it is.
         std::uint8_t length[4];
         StoreU32(length, 70u << 20);
         s.SendBytes(length, 4, 1);
       },
       HResultFromWin32(ERROR_INVALID_DATA)},
      {"block claiming 4 GiB", [](KesSocket2& s) { auto b = BadBlock(0); s.SendMsg(b.data(), b.size(), 0); },
       HResultFromWin32(ERROR_INVALID_PARAMETER)},
      {"tree of 323 bytes", [](KesSocket2& s) { auto b = BadBlock(1); s.SendMsg(b.data(), b.size(), 0); },
       HResultFromWin32(ERROR_INVALID_PARAMETER)},
      {"pass count 0", [](KesSocket2& s) { auto b = BadBlock(2); s.SendMsg(b.data(), b.size(), 0); },
       HResultFromWin32(ERROR_INVALID_PARAMETER)},
      {"truncated codes", [](KesSocket2& s) { auto b = BadBlock(3); s.SendMsg(b.data(), b.size(), 0); },
       HResultFromWin32(ERROR_INVALID_PARAMETER)},
  };
  EchoServer server;
  ASSERT_TRUE(server.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.Closes().size();
    AfterAuthentication(server.Port(), c.send);
    ASSERT_TRUE(server.WaitIdle(before + 1, 5s));
    const auto closes = server.Closes();
    ASSERT_EQ(closes.size(), before + 1);
    EXPECT_EQ(closes.back(), c.closed) << std::hex << closes.back();
  }
}

// The agent does not wait without limit for a client's next request, nor for the rest of one begun.
TEST_F(HostilePeerTest, IdleAndStalledClientsAreDroppedAtTheirLimits) {
  EchoServer server(HandshakeLimits{}, 300);
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* name;
    std::function<void(KesSocket2&)> send;
  } cases[] = {
      {"silent", [](KesSocket2&) {}},
      {"a message that stops after its length",
       [](KesSocket2& s) {
         std::uint8_t length[4];
         StoreU32(length, 1000);
         s.SendBytes(length, 4, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.Closes().size();
    AgentClient client;
    ASSERT_EQ(client.Connect(u"127.0.0.1", server.Port(), AgentCipher::kAes, kPat), 0);
    c.send(*client.Socket());
    std::vector<std::uint8_t> answer;
    const auto start = Clock::now();
    EXPECT_EQ(client.Socket()->ReadMsg(answer, 20000), ERROR_NOT_CONNECTED);
    EXPECT_LT(Clock::now() - start, 15s) << "hang guard";
    ASSERT_TRUE(server.WaitIdle(before + 1, 10s));
    EXPECT_EQ(server.Closes().back(), HResultFromWin32(ERROR_TIMEOUT));
  }
}

TEST_F(HostilePeerTest, TwoHundredMixedPeersAtOnce) {
  // A sanitizer's build logs on several times slower: its honest peers get twice the time, which still
  // ends a dripping peer (10 s) by the whole handshake's limit.
  const int scale = kes::testing::kSanitized ? 2 : 1;
  const HandshakeLimits limits{1000 * scale, 2000 * scale, 4000 * scale};
  // A sanitizer's runtime starts a thread of its own with the first thread; let it come before counting.
  std::thread([] {}).join();
  const int threadsBefore = ThreadCount();
  const long residentBefore = ResidentKiB();
  {
    EchoServer server(limits);
    ASSERT_TRUE(server.Start());
    std::atomic<int> honestServed{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < 200; ++i) {
      peers.emplace_back([&, i, port = server.Port()] {
        switch (i % 4) {
          case 0: {
            KesSocket2 silent(1);
            silent.Connect(Target(port), 0, -1);
            std::uint8_t byte;
            silent.ReadBytes(&byte, 1, 1, 8000);
            break;
          }
          case 1:
            Drip(port, 150ms);
            break;
          case 2: {
            auto peer = PastHeader(port);
            const std::uint8_t huge[4] = {0xF0, 0xFF, 0xFF, 0xFF};
            peer->SendBytes(huge, 4, 0);
            std::vector<std::uint8_t> message;
            while (peer->ReadMsg(message, 8000) == 0) {
            }
            break;
          }
          default: {
            AgentClient client;
            client.SetTimeout(20000);
            if (client.Connect(u"127.0.0.1", port, AgentCipher::kBest, kPat) == 0 && client.KeepAlive() == 0)
              ++honestServed;
            client.Close();
          }
        }
      });
    }
    for (auto& t : peers) t.join();
    ASSERT_TRUE(server.WaitIdle(200, 60s)) << "a hang guard";
    EXPECT_EQ(honestServed.load(), 50);
    int dropped = 0;
    for (const auto& outcome : server.Outcomes()) {
      if (outcome.result == 0) continue;
      ++dropped;
      // Ended by a limit, not by the peer giving up.
      EXPECT_TRUE(outcome.result == HResultFromWin32(ERROR_TIMEOUT) || outcome.result == kTokenTooLarge)
          << std::hex << outcome.result;
      EXPECT_LE(outcome.elapsed, std::chrono::milliseconds(10 * limits.totalMs))
          << "a hang guard, ten times the whole handshake's limit";
    }
    EXPECT_EQ(dropped, 150);
  }
  // Served threads end just after they say so.
  EXPECT_TRUE(kes::testing::Await([&] { return ThreadCount() == threadsBefore; }, 30s))
      << ThreadCount() << " threads against " << threadsBefore << " before (awaited 30 s)";
  // The sanitizers hold freed memory back on purpose.
  if (!kes::testing::kSanitized) {
    EXPECT_LT(ResidentKiB() - residentBefore, 64 * 1024);
  }
}
