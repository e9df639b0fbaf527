#include "agent/protocol/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <span>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "agent/protocol/bytes.h"
#include "agent/protocol/huffman.h"
#include "core/trace.h"
#include "platform/sync/threadstate.h"
#include "platform/win32/errors.h"

namespace kes::agent {

namespace {

using kes::win32::setLastError;

std::atomic<int> instanceCount{0};
std::atomic<DWORD> startupError{0};
std::atomic<std::uint16_t> ephemeralBase{0};
std::atomic<std::int32_t> ephemeralCount{100};
std::atomic<std::uint16_t> lastEphemeral{0};

constexpr char16_t kBuiltinKey[31] = u"Kestrava/Agent-Link:v8.0*Key#1";
static_assert(sizeof kBuiltinKey == 62);

constexpr std::size_t kRecordSize = 632;
constexpr std::size_t kRecordTypeOffset = 628;
// Blocks up to this size are read whole at once: the relay's fields, not a peer's claim.
constexpr std::uint32_t kSmallBlock = 64u << 10;
constexpr std::size_t kKeptSendBuffer = 256u << 10;

// What SendMsg compresses or enciphers in place: one a thread, kept from message to message while it is
// small, so that a connection waiting for its next request holds none.
std::vector<std::uint8_t>& SendScratch() {
  thread_local std::vector<std::uint8_t> scratch;
  return scratch;
}

// What a frame's tag covers besides its bytes: its kind and length, so a block cannot pass for a
// message nor a frame for a shorter one.
void MessageHeader(std::uint32_t length, std::uint8_t out[5]) {
  out[0] = 'M';
  StoreU32(out + 1, length);
}

void BlockHeader(std::uint32_t length, std::uint8_t out[5]) {
  out[0] = 'B';
  StoreU32(out + 1, length);
}


DWORD SocketError() { return kes::win32::errnoToWsa(errno); }

constexpr int kConnectFloorMs = 5000;

// connect() within timeoutMs when that is positive: the kernel's own limit, about two minutes for an
// address that never answers, is far past what the caller allows.
DWORD ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
  if (timeoutMs <= 0) return ::connect(fd, address, length) == 0 ? 0 : SocketError();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return SocketError();
  DWORD error = 0;
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) {
      error = SocketError();
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) break;
      }
      int result = 0;
      socklen_t size = sizeof result;
      if (ready == 0) {
        errno = ETIMEDOUT;
        error = SocketError();
      } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) {
        error = SocketError();
      } else if (result != 0) {
        errno = result;
        error = SocketError();
      }
    }
  }
  if (::fcntl(fd, F_SETFL, flags) != 0 && !error) error = SocketError();
  return error;
}

// The status a cipher set-up reports: the code, its low 16 bits for an HRESULT kind.
DWORD StatusOf(const retcode& rc) {
  if (rc.GetKind() == RCK_HRESULT) return static_cast<DWORD>(rc.GetCode() & 0xFFFF);
  return static_cast<DWORD>(rc.GetCode());
}

void SetOption(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

Deadline DeadlineIn(int ms) {
  if (ms < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

void IniHeader::Store(std::uint8_t out[8]) const {
  StoreU32(out, encrypt);
  StoreU32(out + 4, type);
}

IniHeader IniHeader::Load(const std::uint8_t in[8]) { return IniHeader{LoadU32(in), LoadU32(in + 4)}; }

bool IniHeader::ValidateData() const {
  return type == 0 || type == 1 || type == 2 || (type >= kTypeAlgorithmBase && type <= kTypeAlgorithmBase + 2);
}

const char16_t* BuiltinKeyText() { return kBuiltinKey; }

KesSocket2::KesSocket2(int plainMode) : plainMode_(plainMode) {
  // Linux sockets need no start-up; the count stays, so the first and last instance are known.
  instanceCount.fetch_add(1);
}

KesSocket2::~KesSocket2() {
  Close();
  instanceCount.fetch_sub(1);
}

DWORD KesSocket2::GetStartupError() { return startupError.load(); }

void KesSocket2::SetEphemeralPortRange(std::uint16_t base, std::int32_t count) {
  ephemeralBase.store(base);
  ephemeralCount.store(static_cast<std::uint16_t>(count));
  lastEphemeral.store(0);
}

std::uint16_t KesSocket2::LastEphemeralPort() { return lastEphemeral.load(); }

retcode KesSocket2::_createSocket(int family, int type, int protocol) {
  if (DWORD e = startupError.load()) return retcode(static_cast<int>(e));
  Close();
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return retcode(static_cast<int>(SocketError()));
  SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  fd_.store(fd);
  role_ = kCreated;
  return retcode(0);
}

int KesSocket2::Listen(const NetworkCom::ONetConnector& connector) {
  Close();
  if (DWORD e = startupError.load()) return static_cast<int>(e);
  const int choice = connector.GetBindChoice();
  const int first = (choice == 0 || choice == 3) ? AF_INET6 : AF_INET;
  const int second = choice == 0 ? AF_INET : choice == 1 ? AF_INET6 : -1;
  int family = first;
  retcode rc = _createSocket(first, SOCK_STREAM, 0);
  if (!rc.IsSuccess() && second >= 0) {
    family = second;
    rc = _createSocket(second, SOCK_STREAM, 0);
  }
  if (!rc.IsSuccess()) return static_cast<int>(rc.GetCode());
  sockaddr_storage address{};
  const auto port = htons(static_cast<std::uint16_t>(connector.GetListenPort()));
  socklen_t length;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = port;
    a6->sin6_addr = in6addr_any;
    length = sizeof *a6;
    SetOption(fd_.load(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_port = port;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof *a4;
  }
  if (::bind(fd_.load(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd_.load(), SOMAXCONN) != 0) {
    const DWORD error = SocketError();
    Close();
    return static_cast<int>(error);
  }
  return 0;
}

std::uint16_t KesSocket2::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd_.load() < 0 || ::getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

std::unique_ptr<KesSocket2> KesSocket2::AcceptSocket() {
  if (fd_.load() < 0) {
    DebugTrace(u"KesSocket2::Accept:IsOpened failed");
    setLastError(WSAENOTSOCK);
    return nullptr;
  }
  const int client = ::accept4(fd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    setLastError(SocketError());
    return nullptr;
  }
  auto accepted = std::make_unique<KesSocket2>(plainMode_);
  accepted->fd_.store(client);
  accepted->role_ = kAccepted;
  SetOption(client, IPPROTO_TCP, TCP_NODELAY, 1);
  return accepted;
}

DWORD KesSocket2::InitCipher(int algorithm, bool builtinKey) {
  retcode rc = builtinKey ? cipher_.Initialize(CRYPT_KEY_SHA1, algorithm, MakeCryptorKey(kBuiltinKey))
                          : cipher_.Initialize(CRYPT_KEY_SHA1, algorithm, MakeCryptorKey(nullptr));
  return StatusOf(rc);
}

DWORD KesSocket2::AnswerHeader(int timeoutMs, const Deadline& deadline) {
  if (plainMode_) return 0;
  if (headerAnswered_) return *headerAnswered_;
  std::uint8_t raw[8];
  if (!ReadBytes(raw, 8, 1, timeoutMs, deadline)) {
    const DWORD error = kes::win32::getLastError();
    DebugTrace(u"KesSocket2::Accept:ReadBytes(iniHeader) returned %u", error);
    // A peer that closed before its header is dropped, whatever the read reported.
    return error ? error : ERROR_NOT_CONNECTED;
  }
  const IniHeader header = IniHeader::Load(raw);
  if (!header.ValidateData()) {
    DebugTrace(u"KesSocket2::Accept:iniHeader.ValidateData ERROR_INVALID_DATA");
    return ERROR_INVALID_DATA;
  }
  IniHeader reply{0, header.type};
  keysOffered_ = header.OffersKeyExchange();
  if (!header.EncryptionAsked()) {
    reply.encrypt = InitCipher(CRYPT_ALG_NONE, false);
  } else if (header.type >= kTypeAlgorithmBase) {
    reply.encrypt = InitCipher(static_cast<int>(header.type - kTypeAlgorithmBase), false);
    reply.type = kTypeAlgorithmBase + cipher_.GetAlgorithm();
    if (reply.encrypt != 0) {
      reply.encrypt = InitCipher(CRYPT_ALG_BEST, false);
      reply.type = kTypeAlgorithmBase + cipher_.GetAlgorithm();
      if (cipher_.GetAlgorithm() == CRYPT_ALG_NONE) reply.encrypt = ERROR_FUNCTION_FAILED;
    }
  } else if (header.type == kTypeBuiltinKey) {
    reply.encrypt = InitCipher(CRYPT_ALG_RC4, true);
    builtinKey_ = 1;
  } else {
    // Types 1 and 2 name no cipher this side knows.
    reply.encrypt = ERROR_NOT_SUPPORTED;
  }
  if (reply.encrypt != 0) {
    InitCipher(CRYPT_ALG_NONE, false);
    builtinKey_ = 0;
  }
  std::uint8_t out[8];
  reply.Store(out);
  std::memcpy(handshake_, raw, 8);
  std::memcpy(handshake_ + 8, out, 8);
  handshakeSize_ = kHeaderExchange;
  if (!SendBytes(out, 8, 1)) {
    const DWORD error = kes::win32::getLastError();
    DebugTrace(u"KesSocket2::Accept:SendBytes failed %i", static_cast<int>(error));
    return error ? error : ERROR_NOT_CONNECTED;
  }
  return 0;
}

void KesSocket2::AnswerHeaderIfCome() {
  if (plainMode_ || headerAnswered_ || role_ != kAccepted) return;
  std::uint8_t header[8];
  if (::recv(fd_.load(), header, sizeof header, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof header))
    return;
  const int sendLimit = std::exchange(sendLimitMs_, 0);
  headerAnswered_ = AnswerHeader(0);
  sendLimitMs_ = sendLimit;
}

bool KesSocket2::IsKeyShare(std::span<const std::uint8_t> message) {
  return message.size() == kKeyShareSize && std::memcmp(message.data(), kKeyShareTag, kKeyShareTagSize) == 0;
}

DWORD KesSocket2::RunKeyExchange(int timeoutMs, const Deadline& deadline) {
  if (!keysOffered_ || role_ != kAccepted || handshakeSize_ != kHeaderExchange) return ERROR_INVALID_FUNCTION;
  KeyShare own;
  if (const DWORD error = SendKeyShare(own)) return error;
  // Nothing longer than a share is taken before the client's is in.
  const std::uint32_t kept = maxMessage_;
  maxMessage_ = kKeyShareSize;
  std::vector<std::uint8_t> peer;
  DWORD error = ReadMsg(peer, timeoutMs, nullptr, deadline);
  if (!error && !IsKeyShare(peer)) error = ERROR_INVALID_DATA;
  if (!error) error = HideLogon(own, peer.data() + kKeyShareTagSize, own.Public());
  if (!error) error = SendMsg(kLogonHidden, kLogonHiddenSize, 0);
  if (!error) error = ReadLogonHidden(timeoutMs, deadline);
  maxMessage_ = kept;
  return error;
}

DWORD KesSocket2::ReadLogonHidden(int timeoutMs, const Deadline& deadline) {
  std::vector<std::uint8_t> marker;
  if (const DWORD error = ReadMsg(marker, timeoutMs, nullptr, deadline)) return error;
  return marker.size() == kLogonHiddenSize && std::memcmp(marker.data(), kLogonHidden, kLogonHiddenSize) == 0
             ? 0
             : ERROR_INVALID_DATA;
}

DWORD KesSocket2::AnswerKeyExchange(std::span<const std::uint8_t> agentShare, int timeoutMs,
                                    const Deadline& deadline) {
  if (!keysOffered_ || role_ != kConnected || handshakeSize_ != kHeaderExchange || !IsKeyShare(agentShare))
    return ERROR_INVALID_DATA;
  KeyShare own;
  if (const DWORD error = SendKeyShare(own)) return error;
  if (const DWORD error = HideLogon(own, own.Public(), agentShare.data() + kKeyShareTagSize)) return error;
  if (const DWORD error = SendMsg(kLogonHidden, kLogonHiddenSize, 0)) return error;
  return ReadLogonHidden(timeoutMs, deadline);
}

DWORD KesSocket2::SendKeyShare(KeyShare& own) {
  if (!own.Make()) return ERROR_FUNCTION_FAILED;
  std::uint8_t share[kKeyShareSize];
  std::memcpy(share, kKeyShareTag, kKeyShareTagSize);
  std::memcpy(share + kKeyShareTagSize, own.Public(), KeyShare::kSize);
  return SendMsg(share, sizeof share, 0);
}

DWORD KesSocket2::HideLogon(const KeyShare& own, const std::uint8_t clientPublic[KeyShare::kSize],
                            const std::uint8_t agentPublic[KeyShare::kSize]) {
  const std::uint8_t* peer = role_ == kAccepted ? clientPublic : agentPublic;
  std::uint8_t shared[KeyShare::kSize];
  if (!own.Agree(peer, shared)) return ERROR_INVALID_DATA;
  std::memcpy(handshake_ + kHeaderExchange, clientPublic, KeyShare::kSize);
  std::memcpy(handshake_ + kHeaderExchange + KeyShare::kSize, agentPublic, KeyShare::kSize);
  handshakeSize_ = sizeof handshake_;
  auto link = LinkCipher::DeriveLogon(shared, role_ != kAccepted, Handshake());
  if (!link) {
    OPENSSL_cleanse(shared, sizeof shared);
    return ERROR_FUNCTION_FAILED;
  }
  // The secret goes into the link's keys too, so that a session key an impostor learns is not enough.
  std::memcpy(exchangeSecret_, shared, sizeof shared);
  exchangeSecretSize_ = sizeof shared;
  OPENSSL_cleanse(shared, sizeof shared);
  link_ = std::move(link);
  exchangeKeys_ = true;
  logonHidden_ = true;
  return 0;
}

std::unique_ptr<KesSocket2> KesSocket2::Accept() {
  auto accepted = AcceptSocket();
  if (!accepted) return nullptr;
  if (const DWORD error = accepted->AnswerHeader(3000)) {
    accepted.reset();
    setLastError(error);
    return nullptr;
  }
  return accepted;
}

void KesSocket2::SetCipherRequest(int algorithm, bool builtinKey, bool fallback) {
  requestAlgorithm_ = algorithm;
  requestBuiltin_ = builtinKey;
  fallback_ = fallback;
}

int KesSocket2::Encryption_Negotiate(int encrypt, int builtinKey, int timeoutMs) {
  int result = 0;
  const char16_t* note = nullptr;
  const DWORD init = InitCipher(encrypt ? (builtinKey ? CRYPT_ALG_RC4 : requestAlgorithm_) : CRYPT_ALG_NONE,
                                encrypt && builtinKey);
  if (init != 0 || (encrypt && cipher_.GetAlgorithm() == CRYPT_ALG_NONE) ||
      (!encrypt && cipher_.GetAlgorithm() != CRYPT_ALG_NONE)) {
    note = u"Failed to initialize the encryption engine on the local machine. Client/Server communications will "
           u"not be encrypted.\n";
    result = ERROR_FUNCTION_FAILED;
  } else {
    keysOffered_ = offerKeys_;
    IniHeader header{(offerKeys_ ? kOfferKeyExchange : 0u) | (encrypt ? 1u : 0u),
                     builtinKey ? kTypeBuiltinKey
                                : kTypeAlgorithmBase + static_cast<std::uint32_t>(cipher_.GetAlgorithm())};
    header.Store(handshake_);
    if (!SendBytes(handshake_, 8, 1) || !ReadBytes(handshake_ + 8, 8, 1, timeoutMs)) {
      result = static_cast<int>(kes::win32::getLastError());
    } else {
      handshakeSize_ = kHeaderExchange;
      const IniHeader reply = IniHeader::Load(handshake_ + 8);
      if (reply.encrypt != 0) {
        result = static_cast<int>(reply.encrypt);
        DebugTrace(u"Failed to initialize the encryption engine on the remote machine. Client/Server "
                   u"communications will not be encrypted.\nError %i",
                   result);
      } else if (!encrypt || reply.type == header.type) {
        result = 0;
      } else {
        if (builtinKey)
          result = ERROR_NOT_SUPPORTED;
        else if (!fallback_)
          // Asked for one cipher, this side takes no other on the agent's (or anyone's) word.
          result = static_cast<int>(kCipherRefused);
        else if (reply.type < kTypeAlgorithmBase || reply.type > kTypeAlgorithmBase + 2)
          result = ERROR_INVALID_DATA;
        else
          result = static_cast<int>(InitCipher(static_cast<int>(reply.type - kTypeAlgorithmBase), false));
        if (result != 0)
          DebugTrace(u"No encryption exists which is compatible with both the local and remote machine. "
                     u"Client/Server communications will not be encrypted.\nError %i",
                     result);
      }
    }
  }
  if (note) DebugTrace(u"%s", note);
  if (result != 0) InitCipher(CRYPT_ALG_NONE, false);
  builtinKey_ = result == 0 && encrypt && builtinKey ? 1 : 0;
  return result;
}

int KesSocket2::BindLocalPort(std::uint16_t port) {
  if (fd_.load() < 0) return WSAENOTSOCK;
  sockaddr_storage address{};
  socklen_t length;
  if (LocalFamily() == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    a6->sin6_addr = in6addr_any;
    length = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof *a4;
  }
  if (::bind(fd_.load(), reinterpret_cast<sockaddr*>(&address), length) != 0) return static_cast<int>(SocketError());
  return 0;
}

int KesSocket2::LocalFamily() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return AF_INET;
  return address.ss_family;
}

std::uint16_t KesSocket2::ChoosePort(bool advance) {
  const std::uint16_t base = ephemeralBase.load();
  const std::int32_t count = ephemeralCount.load();
  if (base == 0 || count == 0) {
    lastEphemeral.store(0);
    return 0;
  }
  std::uint16_t last = lastEphemeral.load();
  std::uint32_t port;
  if (last != 0 || advance) {
    port = std::uint32_t(last) + 1;
  } else {
    static std::once_flag seeded;
    std::call_once(seeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });
    port = base + static_cast<std::uint32_t>(static_cast<double>(std::rand() % 32768) / 32768.0 * (count - 1));
  }
  if (port >= std::uint32_t(base) + std::uint32_t(count) || port < base) port = base;
  lastEphemeral.store(static_cast<std::uint16_t>(port));
  return static_cast<std::uint16_t>(port);
}

retcode KesSocket2::Connect(const NetworkCom::ONetConnector& connector, int encrypt, int recvTimeoutMs) {
  if (DWORD e = startupError.load()) return retcode(static_cast<int>(e));
  role_ = kConnected;
  Close();
  NetworkCom::ONetConnector target(connector);
  const int count = target.GetResolvedCount();
  if (count <= 0) {
    role_ = kCreated;
    return retcode::FromHRESULT(DNS_ERROR_NO_ADDRESSES);
  }
  std::uint16_t port = ChoosePort(false);
  int attempts = port ? 1 : 0;
  const std::int32_t rangeCount = ephemeralCount.load();
  const int connectMs = connectLimitMs_ > 0 ? connectLimitMs_
                        : recvTimeoutMs <= 0 ? recvTimeoutMs
                                             : std::max(recvTimeoutMs, kConnectFloorMs);
  retcode result = retcode(static_cast<int>(WSAENOTCONN));
  builtinKey_ = 0;
  bool builtin = requestBuiltin_;
  for (int i = 0; i < count; ++i) {
    int e = encrypt;
    bool builtinTried = builtin;
    bool useBuiltin = builtin;
    for (;;) {
      const std::u16string text = target.GetResolvedAddress(i);
      NetworkCom::SockAddrBuffer address{};
      const retcode got = target.GetSockAddr(i, address);
      if (!got.IsSuccess()) {
        DebugTrace(u"KesSocket2::Connect:GetSockAdrStorage(%s) failed %s", text.c_str(), u"");
        result = got;
        break;
      }
      const retcode created =
          _createSocket(NetworkCom::IsIPv6Address(text) ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      if (!created.IsSuccess()) {
        DebugTrace(u"KesSocket2::Connect:_createSocket(%s) failed", text.c_str());
        result = created;
        break;
      }
      SetRecvTimeout(recvTimeoutMs);
      // Each attempt leaves from the port chosen for it, so a firewall's range holds; a port in use, at
      // bind or at connect, moves on to the next one of the range.
      DWORD error = 0;
      if (port != 0) {
        error = static_cast<DWORD>(BindLocalPort(port));
        if (error)
          DebugTrace(u"KesSocket2::Connect:Failed to bind to ephemeral port %u returned %u", unsigned(port),
                     unsigned(error));
      }
      role_ = kConnected;
      const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (!error) error = ConnectWithin(fd_.load(), reinterpret_cast<sockaddr*>(&address), length, connectMs);
      if (error) {
        result = retcode(static_cast<int>(error));
        Close();
        if (error == WSAEADDRINUSE && port != 0 && rangeCount >= 2 && attempts < rangeCount) {
          port = ChoosePort(true);
          ++attempts;
          continue;
        }
        DebugTrace(u"KesSocket2::Connect:connect returned %u", unsigned(error));
        break;
      }
      const int negotiated = plainMode_ ? 0 : Encryption_Negotiate(e, useBuiltin ? 1 : 0, 5000);
      if (negotiated == 0) {
        role_ = kConnected;
        return retcode(0);
      }
      result = retcode(negotiated);
      DebugTrace(u"KesSocket2::Connect:Encryption_Negotiate returned %u", unsigned(negotiated));
      Close();
      if (!fallback_) break;
      if (!builtinTried) {
        builtinTried = true;
        useBuiltin = true;
      } else if (e) {
        e = 0;
        useBuiltin = false;
      } else {
        break;
      }
    }
  }
  role_ = kCreated;
  return result;
}

void KesSocket2::SetClock(std::shared_ptr<machine::Clock> clock) {
  clock_ = clock && !clock->movesOnItsOwn() ? std::move(clock) : nullptr;
}

Clock::time_point KesSocket2::Now() const {
  return clock_ ? Clock::time_point(std::chrono::milliseconds(clock_->steadyMs())) : Clock::now();
}

Deadline KesSocket2::DeadlineAfter(int ms) const {
  if (ms < 0) return std::nullopt;
  return Now() + std::chrono::milliseconds(ms);
}

DWORD KesSocket2::WaitReadable(int timeoutMs, const Deadline& deadline) {
  // How often a wait on a clock that moves only when told reads it again.
  constexpr int kClockSliceMs = 10;
  Deadline due = deadline;
  if (clock_) {
    if (const Deadline wait = DeadlineAfter(timeoutMs); wait && (!due || *wait < *due)) due = wait;
    timeoutMs = -1;
  } else if (const Deadline limit = kes::sync::requestDue(); limit && (!due || *limit < *due)) {
    due = limit;
  }
  for (;;) {
    if (readClosed_) return ERROR_NOT_CONNECTED;
    int wait = timeoutMs < 0 ? -1 : timeoutMs;
    if (due) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Now()).count();
      if (left <= 0 && !clock_) return ERROR_TIMEOUT;
      if (wait < 0 || left < wait) wait = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    // On such a clock each wait is a slice, and the look once the limit has passed (or a time-out of 0)
    // takes only what is there.
    if (clock_ && wait != 0) wait = kClockSliceMs;
    pollfd p{fd_.load(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready > 0) return 0;
    if (ready == 0) {
      if (clock_ && wait != 0) continue;
      return ERROR_TIMEOUT;
    }
    if (errno != EINTR) return SocketError();
  }
}

DWORD KesSocket2::RecvAll(std::uint8_t* data, std::size_t size, int timeoutMs, const Deadline& deadline) {
  // Bytes already there are taken without a wait: the rest of a message usually is. Never more than
  // asked for, so what follows a message stays in the socket for whoever reads next (a helper process
  // that is handed the connection, a raw block).
  std::size_t done = 0;
  while (done < size) {
    if (readClosed_) return ERROR_NOT_CONNECTED;
    const ssize_t n = ::recv(fd_.load(), data + done, size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return ERROR_NOT_CONNECTED;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketError();
    if (const DWORD error = WaitReadable(timeoutMs, deadline)) return error;
  }
  return 0;
}

bool KesSocket2::SendAll(const std::uint8_t* data, std::size_t size) {
  iovec part{const_cast<std::uint8_t*>(data), size};
  return SendVector(&part, 1);
}

bool KesSocket2::SendVector(iovec* parts, std::size_t count) {
  // A served peer that takes a few bytes now and then is no reader: while it holds the send back, each
  // 64 KiB must go within the piece limit, as its own messages must come.
  constexpr std::size_t kPiece = 64u << 10;
  const int paceMs = budget_ && pieceLimitMs_ >= 0 ? pieceLimitMs_ : -1;
  auto pieceFrom = Clock::now();
  std::size_t pieceSent = 0;
  while (count != 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_.load(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        setLastError(SocketError());
        return false;
      }
      // A peer that takes nothing for the send limit holds the sender no longer.
      int waitMs = sendLimitMs_;
      if (paceMs >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(pieceFrom + std::chrono::milliseconds(paceMs) -
                                                                       Clock::now()).count();
        const int pace = static_cast<int>(std::clamp<decltype(left)>(left, 0, paceMs));
        waitMs = waitMs < 0 ? pace : std::min(waitMs, pace);
      }
      if (const Deadline limit = kes::sync::requestDue()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now()).count();
        const int until = static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
        waitMs = waitMs < 0 ? until : std::min(waitMs, until);
      }
      pollfd p{fd_.load(), POLLOUT, 0};
      int ready;
      do ready = ::poll(&p, 1, waitMs);
      while (ready < 0 && errno == EINTR);
      if (ready <= 0) {
        setLastError(ready == 0 ? ERROR_TIMEOUT : SocketError());
        return false;
      }
      continue;
    }
    if ((pieceSent += static_cast<std::size_t>(n)) >= kPiece) {
      pieceSent = 0;
      pieceFrom = Clock::now();
    }
    // What went: whole parts dropped, the first one left cut to its unsent end.
    auto sent = static_cast<std::size_t>(n);
    while (count != 0 && sent >= parts->iov_len) {
      sent -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count != 0) {
      parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + sent;
      parts->iov_len -= sent;
    }
  }
  return true;
}

bool KesSocket2::ReadBytes(void* destination, std::uint32_t size, int raw, int timeoutMs, const Deadline& deadline) {
  if (fd_.load() < 0) {
    setLastError(ERROR_NOT_CONNECTED);
    return false;
  }
  if (size == 0) return true;
  if (link_ && !raw) {
    // A block of a size both ends know: its bytes and its tag.
    std::vector<std::uint8_t> frame;
    DWORD error = 0;
    if (size <= kSmallBlock) {
      frame.resize(size + LinkCipher::kTagSize);
      error = RecvAll(frame.data(), frame.size(), timeoutMs, deadline);
    } else {
      Deadline rest;
      frame.resize(1);
      error = RecvStart(frame.data(), 1, timeoutMs, deadline, rest);
      if (!error) error = RecvGrowing(frame, size - 1 + LinkCipher::kTagSize, rest);
    }
    if (!error) {
      std::uint8_t header[5];
      BlockHeader(size, header);
      if (!link_->Open(header, frame.data(), size, frame.data() + size)) error = Broken();
    }
    if (error) {
      setLastError(error);
      return false;
    }
    std::memcpy(destination, frame.data(), size);
    return true;
  }
  const bool decrypt = cipher_.GetAlgorithm() != CRYPT_ALG_NONE && !raw;
  const std::uint32_t wire = decrypt ? cipher_.GetEncryptedSize(size) : size;
  if (wire == 0) {
    setLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (timeoutMs != recvTimeout_) SetRecvTimeout(timeoutMs);
  std::vector<std::uint8_t> temporary;
  auto* target = static_cast<std::uint8_t*>(destination);
  if (wire > size) {
    temporary.resize(wire);
    target = temporary.data();
  }
  if (const DWORD error = RecvAll(target, wire, timeoutMs, deadline)) {
    setLastError(error);
    return false;
  }
  if (decrypt) {
    DWORD length = wire;
    const retcode rc = cipher_.DecryptBuffer(target, length);
    if (!rc.IsSuccess() || length != size) {
      setLastError(rc.IsSuccess() ? ERROR_INVALID_DATA : StatusOf(rc));
      return false;
    }
    if (target != destination) std::memcpy(destination, target, size);
  }
  return true;
}

bool KesSocket2::SendBytes(const void* data, std::uint32_t size, int raw) {
  if (fd_.load() < 0) {
    setLastError(ERROR_NOT_CONNECTED);
    return false;
  }
  if (link_ && !raw && size != 0) {
    std::vector<std::uint8_t> frame(size + LinkCipher::kTagSize);
    std::memcpy(frame.data(), data, size);
    std::uint8_t header[5];
    BlockHeader(size, header);
    if (!link_->Seal(header, frame.data(), size, frame.data() + size)) {
      setLastError(ERROR_FUNCTION_FAILED);
      return false;
    }
    return SendAll(frame.data(), frame.size());
  }
  if (cipher_.GetAlgorithm() != CRYPT_ALG_NONE && size != 0 && !raw) {
    CoreObjects::OMemObject buffer;
    buffer.SetData(data, size);
    const retcode rc = cipher_.Encrypt(buffer);
    if (!rc.IsSuccess()) {
      setLastError(StatusOf(rc));
      return false;
    }
    return SendAll(buffer.Bytes(), buffer.GetSize());
  }
  return SendAll(static_cast<const std::uint8_t*>(data), size);
}

DWORD KesSocket2::SendMsg(const void* data, std::uint32_t size, int compress, std::uint32_t* sentSize) {
  auto* bytes = static_cast<std::uint8_t*>(const_cast<void*>(data));
  // Only packing and enciphering change the bytes: then they go from a copy. A large message's copy
  // goes once it is sent; a small one serves the next message too.
  if (size == 0 || (!compress && !(link_ && link_->Secret()))) return SendMsgInPlace({bytes, size}, 0, sentSize);
  struct Trim {
    std::vector<std::uint8_t>& buffer;
    ~Trim() {
      if (buffer.capacity() > kKeptSendBuffer) std::vector<std::uint8_t>().swap(buffer);
    }
  } trim{SendScratch()};
  trim.buffer.assign(bytes, bytes + size);
  return SendMsgInPlace(trim.buffer, compress, sentSize);
}

DWORD KesSocket2::SendMsgInPlace(std::span<std::uint8_t> message, int compress, std::uint32_t* sentSize) {
  std::uint8_t* bytes = message.data();
  const auto size = static_cast<std::uint32_t>(message.size());
  std::uint32_t length = size;
  if (compress && size != 0) {
    std::uint32_t compressed = 0;
    if (CHuffmanCoder::Compress(bytes, size, compressed, size > kUncountedMessage ? 0 : 1, kMaxExpansion))
      length = compressed;
  }
  std::uint8_t prefix[4];
  StoreU32(prefix, length);
  if (link_) {
    // One frame in one write: the length (authenticated, not hidden), the bytes, the tag.
    std::uint8_t header[5], tag[LinkCipher::kTagSize];
    MessageHeader(length, header);
    if (!link_->Seal(header, bytes, length, tag)) return ERROR_FUNCTION_FAILED;
    iovec parts[] = {{prefix, 4}, {bytes, length}, {tag, sizeof tag}};
    if (!SendVector(parts, 3)) return kes::win32::getLastError();
    if (sentSize) *sentSize = length;
    return 0;
  }
  if (cipher_.GetAlgorithm() != CRYPT_ALG_NONE) {
    // The length and the bytes are enciphered as separate units.
    if (!SendBytes(prefix, 4, 0)) return kes::win32::getLastError();
    if (length != 0 && !SendBytes(bytes, length, 0)) return kes::win32::getLastError();
  } else {
    iovec parts[] = {{prefix, 4}, {bytes, length}};
    if (!SendVector(parts, length != 0 ? 2 : 1)) return kes::win32::getLastError();
  }
  if (sentSize) *sentSize = length;
  return 0;
}

DWORD KesSocket2::ReadMsg(std::vector<std::uint8_t>& out, int timeoutMs, std::uint32_t* wireLength,
                          const Deadline& deadline) {
  ReleaseMessage();
  out.clear();
  if (fd_.load() < 0) return ERROR_NOT_CONNECTED;
  if (link_) return ReadProtectedMsg(out, timeoutMs, wireLength, deadline);
  const bool decrypt = cipher_.GetAlgorithm() != CRYPT_ALG_NONE;
  // The length: a 4-byte block, enciphered as one unit under a cipher.
  std::vector<std::uint8_t> wire(decrypt ? cipher_.GetEncryptedSize(4) : 4);
  if (wire.empty()) return ERROR_INVALID_DATA;
  Deadline rest;
  if (const DWORD error = RecvStart(wire.data(), wire.size(), timeoutMs, deadline, rest)) return error;
  if (decrypt) {
    DWORD size = static_cast<DWORD>(wire.size());
    const retcode rc = cipher_.DecryptBuffer(wire.data(), size);
    if (!rc.IsSuccess() || size != 4) return rc.IsSuccess() ? ERROR_INVALID_DATA : StatusOf(rc);
  }
  const std::uint32_t length = LoadU32(wire.data());
  if (wireLength) *wireLength = length;
  if (length > maxMessage_) {
    // The stream can no longer be followed: nothing more is read from it.
    ::shutdown(fd_.load(), SHUT_RD);
    readClosed_ = true;
    return ERROR_INVALID_DATA;
  }
  if (length == 0) return 0;
  const std::uint32_t size = decrypt ? cipher_.GetEncryptedSize(length) : length;
  if (size == 0) return ERROR_INVALID_DATA;
  if (!LeaseArriving(size)) return RefuseBlock(out, ERROR_NOT_ENOUGH_QUOTA);
  if (const DWORD error = RecvGrowing(out, size, rest, leased_ != 0)) return DropMessage(out, error);
  DWORD plain = size;
  if (decrypt) {
    const retcode rc = cipher_.DecryptBuffer(out.data(), plain);
    if (!rc.IsSuccess() || plain != length) return DropMessage(out, rc.IsSuccess() ? ERROR_INVALID_DATA : StatusOf(rc));
  }
  return Unpack(out, length);
}

DWORD KesSocket2::Unpack(std::vector<std::uint8_t>& message, std::uint32_t length) {
  message.resize(length);
  // A plain payload is the message as it came; only a compressed block is decoded into another buffer.
  CHuffmanCoder::BlockHead head;
  if (!CHuffmanCoder::ReadHead(message.data(), length, head)) return 0;
  const std::uint32_t declared = head.declared;
  if (declared > maxMessage_ || declared > std::uint64_t(length) * kMaxExpansion)
    return RefuseBlock(message, ERROR_INVALID_PARAMETER);
  // Decoding holds the block and the message and, with more than one pass, the pass before it; then the
  // message and its reader's room.
  const std::size_t decoding = length + std::size_t(declared) * (head.passes > 1 ? 2 : 1);
  if (!HoldMessage(std::max(decoding, MessageShare(declared)))) return RefuseBlock(message, ERROR_NOT_ENOUGH_QUOTA);
  std::vector<std::uint8_t> decoded;
  const DWORD error = CHuffmanCoder::Decompress(message.data(), length, decoded, declared);
  message.swap(decoded);
  decoded = std::vector<std::uint8_t>();
  if (error) return DropMessage(message, error);
  // The message and its reader's room stay with the reader.
  HoldMessage(MessageShare(declared));
  return 0;
}

DWORD KesSocket2::RefuseBlock(std::vector<std::uint8_t>& message, DWORD code) {
  ::shutdown(fd_.load(), SHUT_RD);
  readClosed_ = true;
  return DropMessage(message, code);
}

DWORD KesSocket2::DropMessage(std::vector<std::uint8_t>& message, DWORD code) {
  std::vector<std::uint8_t>().swap(message);
  ReleaseMessage();
  return code;
}

void KesSocket2::SetMessageBudget(std::shared_ptr<MessageBudget> budget, std::u16string account, bool admin) {
  ReleaseMessage();
  budget_ = std::move(budget);
  budgetAccount_ = std::move(account);
  budgetAdmin_ = admin;
}

bool KesSocket2::Lease(std::size_t bytes) {
  if (!budget_ || bytes == 0) return true;
  if (!budget_->Take(budgetAccount_, bytes, budgetAdmin_)) return false;
  leased_ += bytes;
  return true;
}

bool KesSocket2::LeaseArriving(std::size_t length) {
  if (length <= kUncountedMessage || !budget_) return true;
  // The whole must fit now, or the message is refused unread; its share is then taken as its bytes arrive
  // (RecvGrowing), so a message that trickles in holds no more than it brought.
  return budget_->Fits(budgetAccount_, MessageShare(length), budgetAdmin_) && Lease(MessageShare(kUncountedMessage));
}

bool KesSocket2::HoldMessage(std::size_t bytes) {
  if (bytes > leased_) return Lease(bytes - leased_);
  if (budget_ && bytes < leased_) budget_->Give(budgetAccount_, leased_ - bytes);
  leased_ = bytes;
  return true;
}

void KesSocket2::ReleaseMessage() { HoldMessage(0); }

DWORD KesSocket2::ReadProtectedMsg(std::vector<std::uint8_t>& out, int timeoutMs, std::uint32_t* wireLength,
                                   const Deadline& deadline) {
  std::uint8_t prefix[4];
  Deadline rest;
  if (const DWORD error = RecvStart(prefix, 4, timeoutMs, deadline, rest)) return error;
  const std::uint32_t length = LoadU32(prefix);
  if (wireLength) *wireLength = length;
  if (length > maxMessage_) {
    ::shutdown(fd_.load(), SHUT_RD);
    readClosed_ = true;
    return ERROR_INVALID_DATA;
  }
  if (!LeaseArriving(std::size_t(length) + LinkCipher::kTagSize)) return RefuseBlock(out, ERROR_NOT_ENOUGH_QUOTA);
  if (const DWORD error = RecvGrowing(out, std::size_t(length) + LinkCipher::kTagSize, rest, leased_ != 0))
    return DropMessage(out, error);
  std::uint8_t header[5];
  MessageHeader(length, header);
  if (!link_->Open(header, out.data(), length, out.data() + length)) return DropMessage(out, Broken());
  return Unpack(out, length);
}

DWORD KesSocket2::Broken() {
  DebugTrace(u"KesSocket2: a frame failed its check; the connection ends");
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  readClosed_ = true;
  return kLinkFrameAltered;
}

void KesSocket2::Protect(std::unique_ptr<LinkCipher> link) { TakeLinkKeys(std::move(link)); }

void KesSocket2::TakeLinkKeys(std::unique_ptr<LinkCipher> link) {
  link_ = std::move(link);
  exchangeKeys_ = false;
  OPENSSL_cleanse(exchangeSecret_, sizeof exchangeSecret_);
  exchangeSecretSize_ = 0;
}

bool KesSocket2::ProtectWithLogon(std::span<const std::uint8_t> sessionKey,
                                  const std::uint8_t clientNonce[LinkCipher::kNonceSize],
                                  const std::uint8_t serverNonce[LinkCipher::kNonceSize]) {
  auto link = LinkCipher::Derive(sessionKey, clientNonce, serverNonce, role_ != kAccepted,
                                 cipher_.GetAlgorithm() != CRYPT_ALG_NONE, Handshake(),
                                 {exchangeSecret_, exchangeSecretSize_});
  if (!link) return false;
  TakeLinkKeys(std::move(link));
  return true;
}

DWORD KesSocket2::RecvStart(std::uint8_t* data, std::size_t size, int timeoutMs, const Deadline& deadline,
                            Deadline& rest) {
  std::size_t got = 0;
  // A request's own limit is only kept by waits that look at it.
  if (deadline || clock_ || !Blocking() || kes::sync::requestDue()) {
    if (const DWORD error = WaitReadable(timeoutMs, deadline)) return error;
  } else if (const DWORD error = RecvFirst(data, size, timeoutMs, got)) {
    return error;
  }
  rest = DeadlineAfter(messageLimitMs_);
  if (deadline && (!rest || *deadline < *rest)) rest = deadline;
  return RecvAll(data + got, size - got, -1, rest);
}

bool KesSocket2::Blocking() {
  if (waitMode_ == kWaitUnknown) {
    const int flags = ::fcntl(fd_.load(), F_GETFL);
    waitMode_ = flags >= 0 && !(flags & O_NONBLOCK) ? kWaitUnset : kWaitPoll;
  }
  return waitMode_ != kWaitPoll;
}

DWORD KesSocket2::RecvFirst(std::uint8_t* data, std::size_t size, int timeoutMs, std::size_t& got) {
  // The socket's own time-out bounds the wait, so the wait and the read are one call. (0 there would
  // mean no limit: a wait of 0 ms only takes what is there.)
  if (timeoutMs < 0) timeoutMs = -1;
  if (timeoutMs != 0 && waitMode_ != timeoutMs) {
    timeval limit{};
    if (timeoutMs > 0) {
      limit.tv_sec = timeoutMs / 1000;
      limit.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    }
    if (::setsockopt(fd_.load(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return SocketError();
    waitMode_ = timeoutMs;
  }
  for (;;) {
    if (readClosed_) return ERROR_NOT_CONNECTED;
    const ssize_t n = ::recv(fd_.load(), data, size, timeoutMs == 0 ? MSG_DONTWAIT : 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (n == 0) return ERROR_NOT_CONNECTED;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ERROR_TIMEOUT;
    return SocketError();
  }
}

DWORD KesSocket2::RecvGrowing(std::vector<std::uint8_t>& buffer, std::size_t size, const Deadline& deadline,
                              bool paced) {
  // Never more than twice what has arrived and a first step: an announced length alone takes nothing.
  constexpr std::size_t kFirstStep = 64u << 10;
  constexpr std::size_t kStepSlack = 64;
  const std::size_t start = buffer.size();
  std::size_t done = 0;
  while (done < size) {
    // A message just over the first step (a 64 KiB file chunk with its tag) is taken in one.
    std::size_t step = std::min(size - done, std::max(kFirstStep, done));
    if (size - done - step <= kStepSlack) step = size - done;
    if (paced && !HoldMessage(std::max(leased_, MessageShare(start + done + step)))) return ERROR_NOT_ENOUGH_QUOTA;
    buffer.reserve(start + done + step);
    buffer.resize(start + done + step);
    largestRead_ = std::max(largestRead_, buffer.capacity());
    const bool pacing = paced && pieceLimitMs_ >= 0;
    // The pace fits the message limit: at the slowest a message may go, all of it arrives within the limit.
    int paceMs = pieceLimitMs_;
    if (pacing && messageLimitMs_ >= 0 && size > kFirstStep)
      paceMs = static_cast<int>(std::min<std::uint64_t>(paceMs, std::uint64_t(messageLimitMs_) * kFirstStep / size));
    for (const std::size_t end = done + step; done < end;) {
      const std::size_t piece = pacing ? std::min(end - done, kFirstStep) : end - done;
      Deadline due = deadline;
      if (const Deadline pace = DeadlineAfter(pacing ? paceMs : -1); pace && (!due || *pace < *due)) due = pace;
      if (const DWORD error = RecvAll(buffer.data() + start + done, piece, -1, due)) return error;
      done += piece;
    }
  }
  return 0;
}

void KesSocket2::SetRecvTimeout(int ms) {
  if (ms < 0) {
    recvTimeout_ = -1;
    return;
  }
  recvTimeout_ = ms;
}

void KesSocket2::Shutdown() {
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool KesSocket2::Close() {
  ReleaseMessage();
  const int fd = fd_.load();
  if (fd >= 0) {
    if (!duplicated_) {
      ::shutdown(fd, SHUT_RDWR);
      if (role_ == kAccepted && !readClosed_) {
        // Let the peer see the end before the handle goes, so it is not reset.
        const auto until = Clock::now() + std::chrono::milliseconds(500);
        char byte;
        while (Clock::now() < until) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 10) < 0) break;
          const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
          if (n > 0) {
            char sink[4096];
            if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
          }
        }
      }
    }
    ::close(fd);
    fd_.store(-1);
  }
  cipher_.Initialize(CRYPT_KEY_SHA1, CRYPT_ALG_NONE, CoreObjects::OMemObject());
  TakeLinkKeys(nullptr);
  handshakeSize_ = 0;
  headerAnswered_.reset();
  keysOffered_ = false;
  logonHidden_ = false;
  recvTimeout_ = -1;
  waitMode_ = kWaitUnknown;
  readClosed_ = false;
  duplicated_ = 0;
  return true;
}

void KesSocket2::LetGo() {
  duplicated_ = 1;
  Close();
}

bool KesSocket2::DuplicateForProcess(std::uint32_t processId, std::vector<std::uint8_t>& record) {
  record.assign(kRecordSize, 0);
  if (fd_.load() < 0) return false;
  // The identity part: process, descriptor, role; the receiver gets the descriptor itself by SCM_RIGHTS.
  StoreU32(record.data(), processId);
  StoreU32(record.data() + 4, static_cast<std::uint32_t>(fd_.load()));
  StoreU32(record.data() + 8, static_cast<std::uint32_t>(role_));
  std::int32_t type = -1;
  if (cipher_.GetAlgorithm() != CRYPT_ALG_NONE)
    type = builtinKey_ ? 0 : static_cast<std::int32_t>(kTypeAlgorithmBase) + cipher_.GetAlgorithm();
  StoreU32(record.data() + kRecordTypeOffset, static_cast<std::uint32_t>(type));
  if (link_) link_->Store(record);
  duplicated_ = 1;
  return true;
}

bool KesSocket2::AdoptHandle(int fd, const std::vector<std::uint8_t>& record) {
  if (fd < 0 || (record.size() != kRecordSize && record.size() != kRecordSize + LinkCipher::kStateSize)) return false;
  Close();
  const auto type = static_cast<std::int32_t>(LoadU32(record.data() + kRecordTypeOffset));
  DWORD status = 0;
  if (type == 0) {
    status = InitCipher(CRYPT_ALG_RC4, true);
    builtinKey_ = 1;
  } else if (type >= 100 && type <= 102) {
    status = InitCipher(type - 100, false);
  } else if (type != -1) {
    return false;
  }
  if (status != 0) return false;
  if (record.size() > kRecordSize) {
    TakeLinkKeys(LinkCipher::Load(std::span(record).subspan(kRecordSize)));
    if (!link_) {
      Close();
      return false;
    }
  }
  fd_.store(fd);
  role_ = static_cast<int>(LoadU32(record.data() + 8)) == kAccepted ? kAccepted : kConnected;
  return true;
}

bool KesSocket2::CatchUp(const std::vector<std::uint8_t>& record) {
  // The other holder may have set the socket's own time-out.
  waitMode_ = kWaitUnknown;
  if (!link_ || record.size() != kRecordSize + LinkCipher::kStateSize) return false;
  const auto other = LinkCipher::Load(std::span(record).subspan(kRecordSize));
  return other && link_->CatchUp(*other);
}

}  // namespace kes::agent
