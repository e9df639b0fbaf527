#include "transport/socketlink.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "core/console.h"
#include "platform/win32/errors.h"

namespace NetworkCom::Support {

namespace {

constexpr DWORD kNotConnected = 2250;
// How long closing a socket drops late data before it gives up.
constexpr std::chrono::milliseconds kDrainTime{250};

retcode SocketError(int err) { return retcode(kes::win32::errnoToWsa(err)); }

socklen_t AddressLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void SetOption(int socket, int level, int option, int value) {
  setsockopt(socket, level, option, &value, sizeof value);
}

}  // namespace

// A call on the socket: the handle stays open until the call ends.
class CNetCom_Link_SocketS::Use {
 public:
  explicit Use(CNetCom_Link_SocketS& link) : link_(link) {
    std::lock_guard guard(link_.fdLock_);
    socket_ = link_.socket_;
    if (socket_ >= 0) ++link_.users_;
  }
  ~Use() {
    if (socket_ < 0) return;
    std::lock_guard guard(link_.fdLock_);
    if (--link_.users_ == 0) link_.idle_.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  int Socket() const { return socket_; }

 private:
  CNetCom_Link_SocketS& link_;
  int socket_;
};

CNetCom_Link_SocketS::~CNetCom_Link_SocketS() { Close(); }

retcode CNetCom_Link_SocketS::CreateSocket(int family) {
  Close();
  int native = ToNativeFamily(family);
  int s = native > 0 ? socket(native, SOCK_STREAM | SOCK_CLOEXEC, 0) : (errno = EAFNOSUPPORT, -1);
  if (s < 0) return retcode(int(kes::win32::errnoToWsa(errno)));
  SetOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
  SetOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
  if (native == AF_INET6) SetOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  std::lock_guard guard(fdLock_);
  socket_ = s;
  return retcode::FromHRESULT(0);
}

retcode CNetCom_Link_SocketS::Connect(ONetAddress address) {
  retcode result = retcode::FromHRESULT(0);
  listening_ = false;
  int count = address.GetResolvedCount();
  for (int index = 0; index < count; ++index) {
    SockAddrBuffer target{};
    result = address.GetSockAddr(index, target);
    if (result.IsSuccess()) result = CreateSocket(FromNativeFamily(target.ss_family));
    if (result.IsSuccess()) {
      if (connect(socket_, reinterpret_cast<const sockaddr*>(&target), AddressLength(target)) == 0) break;
      result = SocketError(errno);
      Close();
    }
    SendConsoleMsg(u"failed to connect to %s. %s", address.GetResolvedAddress(index).c_str(),
                   RetcodeMessage(result).GetText());
  }
  return result;
}

retcode CNetCom_Link_SocketS::Listen(const CoreObjects::ODataObject& options) {
  Close();
  int choice = options.GetInt32("sockbt");
  int port = options.GetInt32("sockp");
  // First and second family to try for each bind choice.
  static constexpr int kFamilies[4][2] = {
      {kFamilyInet6, kFamilyInet}, {kFamilyInet, kFamilyInet6}, {kFamilyInet, 0}, {kFamilyInet6, 0}};
  retcode result = retcode(-1);
  if (choice >= 0 && choice <= 3) {
    result = CreateSocket(kFamilies[choice][0]);
    if (!result.IsSuccess() && kFamilies[choice][1]) result = CreateSocket(kFamilies[choice][1]);
    if (!result.IsSuccess()) return result;
  }
  sockaddr_storage any{};
  socklen_t length = 0;
  int s = socket_;
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  if (s >= 0 && getsockname(s, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0) {
    if (own.ss_family == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(any);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_any;
      in6.sin6_port = htons(std::uint16_t(port));
      length = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(any);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_ANY);
      in.sin_port = htons(std::uint16_t(port));
      length = sizeof in;
    }
  }
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&any), length) != 0 || listen(s, SOMAXCONN) != 0) {
    Close();
    return retcode(-1);
  }
  listening_ = true;
  return retcode(0);
}

retcode CNetCom_Link_SocketS::Accept(std::unique_ptr<CNetCom_Link>& newLink) {
  newLink.reset();
  Use use(*this);
  if (use.Socket() < 0) return retcode::FromHRESULT(ERROR_INVALID_DATA);
  int s;
  do {
    s = accept4(use.Socket(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (s < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (s < 0) return retcode(int(kes::win32::errnoToWsa(errno)));
  std::unique_ptr<CNetCom_Link_SocketS> link(new (std::nothrow) CNetCom_Link_SocketS);
  if (!link) {
    // The connection cannot be served; the listener goes on.
    close(s);
    return retcode::FromHRESULT(ERROR_NOT_ENOUGH_MEMORY);
  }
  SetOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
  link->Attach(s);
  link->SetReceiveTimeout(timeout_);
  newLink = std::move(link);
  return retcode();
}

void CNetCom_Link_SocketS::Attach(int socket, bool keepOpen) {
  Close();
  std::lock_guard guard(fdLock_);
  socket_ = socket;
  keepOpen_ = keepOpen;
}

void CNetCom_Link_SocketS::CloseSocket() {
  std::unique_lock guard(fdLock_);
  int s = socket_.exchange(-1);
  if (s < 0) return;
  guard.unlock();
  bool keepOpen = keepOpen_;
  if (!listening_ && !noGraceful_ && !keepOpen) {
    // Reading what the peer still sends lets the close go out as FIN rather than a reset, which would
    // cost the peer the last frames we sent; a peer that keeps sending is cut off after a while.
    shutdown(s, SHUT_RD);
    char sink[4096];
    auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = recv(s, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        usleep(1000);
        continue;
      }
      break;
    }
  }
  guard.lock();
  if (users_ > 0) {
    // Calls still on the socket end before its number can be reused; a send to a peer that reads
    // nothing, or an accept, is not woken by the drain. A socket kept open for its owner is shut down
    // only then: nothing else would end them.
    shutdown(s, SHUT_RDWR);
    idle_.wait(guard, [this] { return users_ == 0; });
  }
  guard.unlock();
  if (!keepOpen) close(s);
}

void CNetCom_Link_SocketS::Close() {
  CloseSocket();
  timeout_ = -1;
  listening_ = false;
  keepOpen_ = false;
  noGraceful_ = false;
}

bool CNetCom_Link_SocketS::IsConnected(bool& listening) {
  if (socket_ < 0) return false;
  listening = listening_;
  return true;
}

bool CNetCom_Link_SocketS::IsOpen() { return socket_ >= 0; }

std::u16string CNetCom_Link_SocketS::GetPeerAddress() {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  std::u16string text;
  Use use(*this);
  if (use.Socket() < 0 || getpeername(use.Socket(), reinterpret_cast<sockaddr*>(&peer), &length) != 0 || length == 0 ||
      SockAddrToText(reinterpret_cast<const sockaddr*>(&peer), length, text) != 0)
    return {};
  return text;
}

retcode CNetCom_Link_SocketS::Send(const void* bytes, std::uint32_t length) {
  std::lock_guard guard(sendLock_);
  Use use(*this);
  int s = use.Socket();
  if (s < 0) return retcode::FromHRESULT(kNotConnected);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (length > 0) {
    ssize_t n = send(s, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SocketError(errno);
    }
    p += n;
    length -= std::uint32_t(n);
  }
  return retcode::FromHRESULT(0);
}

void CNetCom_Link_SocketS::SetReceiveTimeout(int ms) {
  int s = socket_;
  if (s < 0 || ms == timeout_ || (ms < 0 && timeout_ < 0)) return;
  timeval tv{};  // zero: no time-out, as 0 ms means on the original platform too
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  timeout_ = ms < 0 ? -1 : ms;
}

retcode CNetCom_Link_SocketS::Receive(void* buffer, std::uint32_t length, int timeoutMs) {
  Use use(*this);
  int s = use.Socket();
  if (s < 0) return retcode::FromHRESULT(kNotConnected);
  SetReceiveTimeout(timeoutMs);
  // The time-out is for all the bytes: a peer that sends them one by one, each just in time, must not
  // hold the caller beyond it.
  bool limited = timeoutMs > 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return retcode::FromHRESULT(ERROR_TIMEOUT);
      pollfd wait{s, POLLIN, 0};
      int ready = poll(&wait, 1, int(left));
      if (ready == 0) return retcode::FromHRESULT(ERROR_TIMEOUT);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return SocketError(errno);
      }
    }
    ssize_t n = recv(s, p, length, limited ? MSG_DONTWAIT : 0);
    if (n > 0) {
      p += n;
      length -= std::uint32_t(n);
    } else if (n == 0) {
      return retcode::FromHRESULT(kNotConnected);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return SocketError(errno);
    }
  }
  return retcode::FromHRESULT(0);
}

void CNetCom_Link_SocketS::DiscardPending() {
  std::vector<std::uint8_t> sink;
  for (std::uint32_t pending; (pending = GetPendingSize()) > 0;) {
    std::uint32_t chunk = std::min<std::uint32_t>(pending, 1u << 16);
    sink.resize(chunk);
    if (!Receive(sink.data(), chunk, -1).IsSuccess()) return;
  }
}

bool CNetCom_Link_SocketS::HasPendingData() { return GetPendingSize() > 0; }

std::uint32_t CNetCom_Link_SocketS::GetPendingSize() {
  int pending = 0;
  Use use(*this);
  int s = use.Socket();
  if (s < 0 || ioctl(s, FIONREAD, &pending) != 0 || pending < 0) return 0;
  return std::uint32_t(pending);
}

void CNetCom_Link_SocketS::Interrupt() {
  std::lock_guard guard(fdLock_);
  int s = socket_;
  if (s >= 0) shutdown(s, listening_ ? SHUT_RDWR : SHUT_RD);
}

}  // namespace NetworkCom::Support
