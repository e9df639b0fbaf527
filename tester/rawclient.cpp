#include "tester/rawclient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "agent/central/client.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/socket.h"
#include "platform/text/utf.h"

namespace kes::tester {

RawLoadClient::RawLoadClient(const kes::agent::central::CentralIdentity& identity,
                             const std::vector<KCS_LOADTEST_TYPE>& types) {
  requests_.push_back({TestRequestWire(identity, LOADTEST_FIRST_TIME), true});
  for (KCS_LOADTEST_TYPE type : types) {
    if (type == LOADTEST_FIRST_TIME) continue;
    requests_.push_back({TestRequestWire(identity, type), type == LOADTEST_CHECK_UPDATE});
  }
}

void RawLoadClient::Start(const LoadTestTarget& target, unsigned threads) {
  Stop();
  target_ = target;
  // Resolved once: the yardstick pays for no name look-up per request.
  address_ = {};
  addressLength_ = 0;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host = kes::text::toUtf8(target.host), port = std::to_string(target.port);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0 && found) {
    std::memcpy(&address_, found->ai_addr, found->ai_addrlen);
    addressLength_ = found->ai_addrlen;
  }
  if (found) ::freeaddrinfo(found);
  stop_.store(false);
  answered_.store(0);
  failed_.store(0);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Loop(i % requests_.size()); });
}

void RawLoadClient::Stop() {
  stop_.store(true);
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void RawLoadClient::Loop(std::size_t next) {
  while (!stop_.load()) {
    const bool ok = Once(requests_[next]);
    // A request cut short by Stop is not counted either way.
    if (stop_.load()) return;
    (ok ? answered_ : failed_).fetch_add(1);
    next = (next + 1) % requests_.size();
  }
}

namespace {

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool RecvAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// Plain sockets: the connection header asking for no cipher, the length-prefixed request in one send, the
// reply's bytes read as they come, undecoded.
bool RawLoadClient::Once(const Request& request) {
  if (addressLength_ == 0) return false;
  const int fd = ::socket(address_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval ttl{static_cast<time_t>(target_.ttlMs / 1000), static_cast<suseconds_t>(target_.ttlMs % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ttl, sizeof ttl);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &ttl, sizeof ttl);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), addressLength_) != 0) return false;
  std::uint8_t header[8];
  kes::agent::IniHeader{0, kes::agent::kTypeAlgorithmBase}.Store(header);
  if (!SendAll(fd, header, sizeof header) || !RecvAll(fd, header, sizeof header)) return false;
  if (kes::agent::IniHeader::Load(header).encrypt != 0) return false;
  std::vector<std::uint8_t> message(4 + request.wire.size());
  kes::agent::StoreU32(message.data(), static_cast<std::uint32_t>(request.wire.size()));
  std::memcpy(message.data() + 4, request.wire.data(), request.wire.size());
  if (!SendAll(fd, message.data(), message.size())) return false;
  if (!request.answered) return true;
  std::uint8_t prefix[4];
  if (!RecvAll(fd, prefix, sizeof prefix)) return false;
  const std::uint32_t length = kes::agent::LoadU32(prefix);
  if (length > kes::agent::central::kMaxCentralReply) return false;
  std::vector<std::uint8_t> reply(length);
  return RecvAll(fd, reply.data(), reply.size());
}

}  // namespace kes::tester
