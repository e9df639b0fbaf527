#include "agent/protocol/tests/link_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "agent/protocol/bytes.h"

namespace kes::agent::testing {

namespace {

constexpr std::size_t kHeader = 8;
constexpr std::size_t kTag = 16;

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

LinkRelay::LinkRelay(std::uint16_t agentPort) : agentPort_(agentPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 4) == 0 &&
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
  accepter_ = std::thread([this] { Run(); });
}

LinkRelay::~LinkRelay() {
  ::shutdown(listener_, SHUT_RDWR);
  accepter_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard hold(lock_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    pumps.swap(pumps_);
  }
  for (auto& pump : pumps) pump.join();
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void LinkRelay::RewriteHeader(Direction direction, HeaderRewrite rewrite) {
  std::lock_guard hold(lock_);
  rewrite_[direction] = std::move(rewrite);
}

void LinkRelay::StripCipher() {
  RewriteHeader(kToAgent, [](std::uint8_t header[8]) { StoreU32(header, 0); });
  RewriteHeader(kToClient, [](std::uint8_t reply[8]) { StoreU32(reply + 4, 100); });
}

void LinkRelay::AnswerAsAgentWithoutCipher() {
  std::lock_guard hold(lock_);
  withoutCipher_ = true;
}

void LinkRelay::Arm(Direction direction, Action action) {
  std::lock_guard hold(lock_);
  action_[direction] = action;
  armed_[direction] = true;
}

std::string LinkRelay::Recorded(Direction direction) {
  std::lock_guard hold(lock_);
  return recorded_[direction];
}

bool LinkRelay::Ended(Direction from) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard hold(lock_);
      if (ended_[from] == connections_) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int LinkRelay::Connections() {
  std::lock_guard hold(lock_);
  return connections_;
}

bool LinkRelay::Holds(const std::string& recorded, std::u16string_view text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return recorded.find(bytes) != std::string::npos;
}

void LinkRelay::Run() {
  for (;;) {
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
      continue;
    }
    const int one = 1;
    ::setsockopt(agent, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard hold(lock_);
    sockets_.push_back(client);
    sockets_.push_back(agent);
    ++connections_;
    pumps_.emplace_back([this, client, agent] { Pump(kToAgent, client, agent); });
    pumps_.emplace_back([this, client, agent] { Pump(kToClient, agent, client); });
  }
}

void LinkRelay::Pump(Direction direction, int from, int to) {
  std::vector<std::uint8_t> header, pending;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    std::size_t at = 0;
    bool armed;
    HeaderRewrite rewrite;
    {
      std::lock_guard hold(lock_);
      recorded_[direction].append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
      armed = armed_[direction];
      rewrite = rewrite_[direction];
      if (direction == kToAgent && withoutCipher_) {
        rewrite = [from](std::uint8_t header[8]) {
          if (LoadU32(header) == 0) return;
          std::uint8_t reply[kHeader];
          StoreU32(reply, 1627);
          std::memcpy(reply + 4, header + 4, 4);
          SendAll(from, reply, kHeader);
          ::shutdown(from, SHUT_RDWR);
        };
      }
    }
    // The first 8 bytes of each direction are the header or its reply.
    if (rewrite && header.size() < kHeader) {
      const std::size_t take = std::min(kHeader - header.size(), static_cast<std::size_t>(n));
      header.insert(header.end(), chunk, chunk + take);
      at = take;
      if (header.size() < kHeader) continue;
      rewrite(header.data());
      if (!SendAll(to, header.data(), kHeader)) break;
    }
    if (!armed) {
      if (!SendAll(to, chunk + at, static_cast<std::size_t>(n) - at)) break;
      continue;
    }
    pending.insert(pending.end(), chunk + at, chunk + n);
    while (pending.size() >= 4) {
      const std::size_t frame = 4 + std::size_t(LoadU32(pending.data())) + kTag;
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
      if (!SendAll(to, bytes.data(), bytes.size())) return Finish(direction, to);
      if (action == Action::kReplay && !SendAll(to, bytes.data(), bytes.size())) return Finish(direction, to);
    }
  }
  Finish(direction, to);
}

void LinkRelay::Finish(Direction direction, int to) {
  ::shutdown(to, SHUT_WR);
  std::lock_guard hold(lock_);
  ++ended_[direction];
}

std::vector<UnseenRewrite> UnseenHeaderRewrites() {
  auto word = [](std::size_t at, std::uint8_t value) {
    return [at, value](LinkRelay& relay) {
      relay.RewriteHeader(LinkRelay::kToAgent, [at, value](std::uint8_t header[8]) { header[at] = value; });
    };
  };
  return {{"cipher stripped both ways", AgentCipher::kBest, [](LinkRelay& relay) { relay.StripCipher(); }},
          {"encryption word changed, AES", AgentCipher::kAes, word(0, 7)},
          {"encryption word changed, RC4", AgentCipher::kRc4, word(1, 1)},
          {"encryption word changed, built-in key", AgentCipher::kBuiltin, word(3, 0x80)}};
}

}  // namespace kes::agent::testing
