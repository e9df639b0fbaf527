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
#include "agent/protocol/server.h"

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

void LinkRelay::WithholdKeyExchange() {
  RewriteHeader(kToAgent,
                [](std::uint8_t header[8]) { StoreU32(header, IniHeader::Load(header).EncryptionAsked() ? 1 : 0); });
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

void LinkRelay::Hold(Direction direction, int reads, std::function<void()> held) {
  std::lock_guard hold(lock_);
  held_[direction] = reads;
  hold_[direction] = std::move(held);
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
  std::size_t passed = 0;
  for (;;) {
    const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    std::size_t at = 0;
    bool armed;
    HeaderRewrite rewrite;
    std::function<void()> held;
    {
      std::lock_guard hold(lock_);
      if (passed >= kHeader && held_[direction] > 0) {
        --held_[direction];
        held = hold_[direction];
      }
      passed += static_cast<std::size_t>(n);
      recorded_[direction].append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
      armed = armed_[direction];
      rewrite = rewrite_[direction];
      if (direction == kToAgent && withoutCipher_) {
        rewrite = [from](std::uint8_t header[8]) {
          if (!IniHeader::Load(header).EncryptionAsked()) return;
          std::uint8_t reply[kHeader];
          StoreU32(reply, 1627);
          std::memcpy(reply + 4, header + 4, 4);
          SendAll(from, reply, kHeader);
          ::shutdown(from, SHUT_RDWR);
        };
      }
    }
    if (held) held();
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

std::vector<std::vector<std::uint8_t>> ReadWithTheProgram(std::string_view direction, std::uint32_t replyType) {
  std::vector<std::vector<std::uint8_t>> messages;
  if (direction.size() <= kHeader) return messages;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return messages;
  std::thread writer([&] {
    SendAll(pair[1], reinterpret_cast<const std::uint8_t*>(direction.data()) + kHeader, direction.size() - kHeader);
    ::close(pair[1]);
  });
  std::vector<std::uint8_t> record(632, 0);
  StoreU32(record.data() + 628, replyType);
  KesSocket2 socket;
  if (socket.AdoptHandle(pair[0], record)) {
    socket.SetMaxMessage(1u << 20);
    std::vector<std::uint8_t> message;
    while (socket.ReadMsg(message, 2000) == 0) messages.push_back(message);
    socket.Close();
  } else {
    ::close(pair[0]);
  }
  writer.join();
  return messages;
}

bool HoldsNtlm(std::span<const std::uint8_t> bytes, std::uint32_t type) {
  static constexpr std::uint8_t kSignature[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  for (auto at = bytes.begin();; ++at) {
    at = std::search(at, bytes.end(), std::begin(kSignature), std::end(kSignature));
    if (bytes.end() - at < 12) return false;
    if (LoadU32(&*(at + 8)) == type) return true;
  }
}

RecordedLogon ReadTheLogon(const std::string& toAgent, const std::string& toClient) {
  RecordedLogon logon;
  if (toClient.size() < kHeader) return logon;
  const std::uint32_t replyType = LoadU32(reinterpret_cast<const std::uint8_t*>(toClient.data()) + 4);
  auto scan = [&](const std::string& recorded, std::uint32_t ntlmType, bool& found) {
    found = HoldsNtlm({reinterpret_cast<const std::uint8_t*>(recorded.data()), recorded.size()}, ntlmType);
    for (const std::vector<std::uint8_t>& message : ReadWithTheProgram(recorded, replyType)) {
      found = found || HoldsNtlm(message, ntlmType);
      logon.keyShares = logon.keyShares || KesSocket2::IsKeyShare(message);
    }
  };
  scan(toClient, 2, logon.challenge);
  scan(toAgent, 3, logon.answer);
  return logon;
}

KeyExchangeRelay::KeyExchangeRelay(std::uint16_t agentPort, int algorithm)
    : agentPort_(agentPort), algorithm_(algorithm) {
  NetworkCom::ONetConnector connector;
  connector.SetBindChoice(2);
  connector.SetListenPort(0);
  if (listener_.Listen(connector) == 0) port_ = listener_.LocalPort();
  runner_ = std::thread([this] { Run(); });
}

KeyExchangeRelay::~KeyExchangeRelay() {
  listener_.Shutdown();
  {
    std::lock_guard hold(lock_);
    if (client_) client_->Shutdown();
    if (agent_) agent_->Shutdown();
  }
  runner_.join();
}

std::vector<std::vector<std::uint8_t>> KeyExchangeRelay::Read(LinkRelay::Direction from) {
  std::lock_guard hold(lock_);
  return read_[from];
}

void KeyExchangeRelay::Run() {
  std::unique_ptr<KesSocket2> accepted = listener_.AcceptSocket();
  if (!accepted) return;
  KesSocket2* client;
  KesSocket2* agent;
  {
    std::lock_guard hold(lock_);
    client_ = std::move(accepted);
    agent_ = std::make_unique<KesSocket2>();
    client = client_.get();
    agent = agent_.get();
  }
  agent->OfferKeyExchange(true);
  agent->SetCipherRequest(algorithm_, false, false);
  NetworkCom::ONetConnector target;
  target.SetAddress(u"127.0.0.1");
  target.SetInt32("napn", agentPort_);
  std::vector<std::uint8_t> share;
  if (client->AnswerHeader(5000) != 0 || !agent->Connect(target, algorithm_ != CRYPT_ALG_NONE ? 1 : 0, 5000).IsSuccess() ||
      agent->ReadMsg(share, 5000) != 0 || agent->AnswerKeyExchange(share, 5000) != 0 || client->RunKeyExchange(5000) != 0) {
    client->Shutdown();
    agent->Shutdown();
    return;
  }
  std::thread toAgent([&] { Pass(LinkRelay::kToAgent, *client, *agent); });
  Pass(LinkRelay::kToClient, *agent, *client);
  toAgent.join();
}

void KeyExchangeRelay::Pass(LinkRelay::Direction direction, KesSocket2& from, KesSocket2& to) {
  // The logon's messages, each opened under one leg's keys and sealed under the other's, up to the
  // nonces; the link's frames after them as they are.
  std::vector<std::uint8_t> message;
  int sinceResult = -1;
  for (bool last = false; !last;) {
    if (from.ReadMsg(message, 10000) != 0) {
      to.Shutdown();
      return;
    }
    if (direction == LinkRelay::kToClient) {
      if (sinceResult >= 0)
        ++sinceResult;
      else if (message.size() == kMarkerSize && std::memcmp(message.data(), kSspiResult, kMarkerSize) == 0)
        sinceResult = 0;
      // The result marker, its status, then the agent's nonce; the client's answers it.
      last = sinceResult == 2;
      if (last) nonceSent_ = true;
    } else {
      last = nonceSent_;
    }
    {
      std::lock_guard hold(lock_);
      read_[direction].push_back(message);
    }
    if (to.SendMsg(message.data(), static_cast<std::uint32_t>(message.size()), 0) != 0) {
      from.Shutdown();
      return;
    }
  }
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(from.NativeHandle(), chunk, sizeof chunk, 0);
    if (n <= 0 || !SendAll(to.NativeHandle(), chunk, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to.NativeHandle(), SHUT_WR);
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
