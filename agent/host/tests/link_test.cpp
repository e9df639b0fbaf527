// The protected link against a real agent and real NTLM logons, through a relay in the test that records
// what crosses it and, once the logon is done, changes, drops or replays one frame of a direction.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/harness_test.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/client.h"
#include "agent/protocol/frame.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace {

enum class Action { kPass, kChange, kDrop, kReplay };
enum Direction { kToAgent = 0, kToClient = 1 };

// One client connection relayed to the agent's port. Until armed, bytes pass as they come; once armed
// (after the logon, when both directions stand at a frame boundary), a direction is read frame by frame
// (length, bytes, 16-byte tag) and its next frame gets the action.
class Relay {
 public:
  explicit Relay(std::uint16_t agentPort) : agentPort_(agentPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accepter_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    ::shutdown(listener_, SHUT_RDWR);
    for (int fd : {client_.load(), agent_.load()})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    accepter_.join();
    for (auto& pump : pumps_) pump.join();
    for (int fd : {listener_, client_.load(), agent_.load()})
      if (fd >= 0) ::close(fd);
  }

  std::uint16_t Port() const { return port_; }
  void Arm(Direction direction, Action action) {
    std::lock_guard hold(lock_);
    action_[direction] = action;
    armed_[direction] = true;
  }
  std::string Recorded(Direction direction) {
    std::lock_guard hold(lock_);
    return recorded_[direction];
  }
  // Whether each side has ended its half of the connection, within a generous limit (a busy machine).
  bool Ended(Direction from) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended_[from].load()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  void Run() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int agent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(agentPort_);
    if (::connect(agent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      ::close(agent);
      return;
    }
    const int one = 1;
    ::setsockopt(agent, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = client;
    agent_ = agent;
    pumps_.emplace_back([this, client, agent] { Pump(kToAgent, client, agent); });
    pumps_.emplace_back([this, client, agent] { Pump(kToClient, agent, client); });
  }

  void Pump(Direction direction, int from, int to) {
    std::vector<std::uint8_t> pending;
    std::uint8_t chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bool armed;
      {
        std::lock_guard hold(lock_);
        recorded_[direction].append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
        armed = armed_[direction];
      }
      if (!armed) {
        if (!Send(to, chunk, static_cast<std::size_t>(n))) break;
        continue;
      }
      pending.insert(pending.end(), chunk, chunk + n);
      while (pending.size() >= 4) {
        const std::size_t frame = 4 + std::size_t(LoadU32(pending.data())) + 16;
        if (pending.size() < frame) break;
        std::vector<std::uint8_t> bytes(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frame));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frame));
        Action action;
        {
          std::lock_guard hold(lock_);
          action = action_[direction];
          action_[direction] = Action::kPass;
        }
        if (action == Action::kChange) bytes[bytes.size() / 2] ^= 0x40;
        if (action == Action::kDrop) continue;
        if (!Send(to, bytes.data(), bytes.size())) return Finish(direction, to);
        if (action == Action::kReplay && !Send(to, bytes.data(), bytes.size())) return Finish(direction, to);
      }
    }
    Finish(direction, to);
  }

  void Finish(Direction direction, int to) {
    ended_[direction] = true;
    ::shutdown(to, SHUT_WR);
  }

  static bool Send(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::uint16_t agentPort_, port_ = 0;
  int listener_ = -1;
  std::atomic<int> client_{-1}, agent_{-1};
  std::thread accepter_;
  std::vector<std::thread> pumps_;
  std::mutex lock_;
  std::string recorded_[2];
  bool armed_[2] = {false, false};
  Action action_[2] = {Action::kPass, Action::kPass};
  std::atomic<bool> ended_[2] = {false, false};
};

constexpr char16_t kPassword[] = u"Pa55-for-a-run-as-Xq7!";

// A request that carries an alternate account and its password, as a run-as request does.
KesCSFrame PasswordRequest() {
  KesCSFrame frame;
  frame.ID = 64;
  frame.AddDataUInt(0);
  frame.AddDataString(u"");
  frame.AddDataString(u"PC01\\pat", u"credu");
  frame.AddDataString(kPassword, u"credp");
  return frame;
}

bool Holds(const std::string& recorded, std::u16string_view text) {
  const std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  return recorded.find(bytes) != std::string::npos;
}

class LinkTest : public AgentHarnessTest {
 protected:
  void SetUp() override {
    AgentHarnessTest::SetUp();
    ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  }
  HRESULT Connect(AgentClient& client, Relay& relay, AgentCipher cipher) {
    client.SetTimeout(20000);
    return client.Connect(u"127.0.0.1", relay.Port(), cipher, LogonFor(u"PC01", Account::Administrator));
  }
};

}  // namespace

// A recorded connection gives away nothing of a request that carries a password, though the client
// asked for the previous generation's built-in key or any cipher; only a link that asked for no
// encryption carries it readably, and says so.
TEST_F(LinkTest, RecordingHoldsNoPlaintextOfAPassword) {
  for (AgentCipher cipher : {AgentCipher::kBest, AgentCipher::kAes, AgentCipher::kRc4, AgentCipher::kBuiltin,
                             AgentCipher::kNone}) {
    SCOPED_TRACE(static_cast<int>(cipher));
    Relay relay(harness_->Port(u"PC01"));
    AgentClient client;
    ASSERT_EQ(Connect(client, relay, cipher), 0);
    const bool secret = cipher != AgentCipher::kNone;
    EXPECT_EQ(client.Secret(), secret);
    KesCSFrame request = PasswordRequest(), answer;
    ASSERT_EQ(client.SendFrame(request, false), 0u);
    ASSERT_EQ(client.ReadFrame(answer), 0u);
    EXPECT_EQ(answer.ID, 64);
    client.Close();
    const std::string sent = relay.Recorded(kToAgent);
    EXPECT_EQ(Holds(sent, kPassword), !secret);
    EXPECT_EQ(Holds(sent, u"credp"), !secret);
  }
}

// After the logon, a frame changed, dropped or replayed on the way, in either direction, ends the
// connection on both ends, and the client's call fails with an error it can show.
TEST_F(LinkTest, TamperedFramesEndTheConnectionOnBothSides) {
  struct Case {
    const char* name;
    Direction direction;
    Action action;
    int callsBeforeFailure;  // calls that still get their answer after the tampering
    DWORD clientError;       // 0: any failure
  };
  const Case cases[] = {
      {"request changed", kToAgent, Action::kChange, 0, 0},
      {"answer changed", kToClient, Action::kChange, 0, kLinkFrameAltered},
      {"request dropped", kToAgent, Action::kDrop, 0, 0},
      {"answer replayed", kToClient, Action::kReplay, 1, kLinkFrameAltered},
      {"request replayed", kToAgent, Action::kReplay, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (AgentCipher cipher : {AgentCipher::kAes, AgentCipher::kNone}) {
      SCOPED_TRACE(cipher == AgentCipher::kAes ? "secret" : "signed only");
      Relay relay(harness_->Port(u"PC01"));
      AgentClient client;
      ASSERT_EQ(Connect(client, relay, cipher), 0);
      ASSERT_EQ(client.KeepAlive(), 0u);
      relay.Arm(c.direction, c.action);
      DWORD error = 0;
      int answered = 0;
      for (int call = 0; call < 3 && error == 0; ++call) {
        if (c.action == Action::kDrop) {
          // The dropped request is found by the next one.
          KesCSFrame first = PasswordRequest(), second = PasswordRequest(), answer;
          error = client.SendFrame(first);
          if (!error) error = client.SendFrame(second);
          if (!error) error = client.ReadFrame(answer);
        } else {
          KesCSFrame request = PasswordRequest(), answer;
          error = client.Call(request, answer);
        }
        if (!error) ++answered;
      }
      EXPECT_NE(error, 0u);
      if (c.clientError) {
        EXPECT_EQ(error, c.clientError);
      }
      EXPECT_EQ(answered, c.callsBeforeFailure);
      EXPECT_TRUE(relay.Ended(kToClient)) << "the agent ended the connection";
      client.Disconnect();
      EXPECT_TRUE(relay.Ended(kToAgent)) << "the client ended the connection";
    }
  }
  // The agent itself is still there for everyone else.
  AgentClient other;
  ASSERT_EQ(harness_->Connect(other, u"PC01", Account::Administrator, AgentCipher::kAes), 0);
  EXPECT_EQ(other.KeepAlive(), 0u);
}
