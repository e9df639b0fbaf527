#include "agent/host/testing/source_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kes::agent::testing {
namespace {

sockaddr_in Loopback(const char* address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &out.sin_addr);
  return out;
}

}  // namespace

SourceRelay::SourceRelay(std::uint16_t target, std::string source) : target_(target), source_(std::move(source)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback("127.0.0.1", 0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
  accepter_ = std::thread([this] { Accept(); });
}

SourceRelay::~SourceRelay() {
  stopping_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (accepter_.joinable()) accepter_.join();
  {
    std::lock_guard hold(lock_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& pump : pumps_) pump.join();
  for (int fd : sockets_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

void SourceRelay::Accept() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0 || stopping_) {
      if (client >= 0) ::close(client);
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in from = Loopback(source_.c_str(), 0), to = Loopback("127.0.0.1", target_);
    std::lock_guard hold(lock_);
    sockets_.push_back(client);
    if (server < 0) continue;
    sockets_.push_back(server);
    if (::bind(server, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

void SourceRelay::Pump(int client, int server) {
  pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool open[2] = {true, true};
  char buffer[16384];
  while (open[0] || open[1]) {
    for (int i = 0; i < 2; ++i) ends[i].events = open[i] ? POLLIN : 0;
    if (::poll(ends, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
      const int other = ends[1 - i].fd;
      if (n <= 0) {
        open[i] = false;
        ::shutdown(other, SHUT_WR);
        if (n < 0) return;
        continue;
      }
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t k = ::send(other, buffer + sent, n - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += k;
      }
    }
  }
}

}  // namespace kes::agent::testing
