// Test support: the raw connections a hostile host opens to an agent, for the load tests and benches.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

namespace kes::agent::testing {

// A loopback connection from `source` to the agent, not waiting for it to complete. It leaves from a port
// above the system's ephemeral range where there is room, so that the thousands a hostile host opens never
// hold a port that another program was just given as free.
inline int ConnectFrom(const char* source, std::uint16_t port) {
  static const int first = [] {
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return high > 0 && high < 63000 ? high + 1 : 0;
  }();
  static std::atomic<int> next{0};
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (first) local.sin_port = htons(static_cast<std::uint16_t>(first + next++ % (65536 - first)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      continue;
    }
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    agent.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent);
    return fd;
  }
  return -1;
}

// An IPv4 address of this host that is not a loopback one, so that a test speaks as another peer than
// this host (all of whose loopback addresses are one peer); empty when it has none.
inline std::string OtherPeerAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  std::string out;
  for (const ifaddrs* a = all; a && out.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
      out = text;
  }
  ::freeifaddrs(all);
  return out;
}

// The agent closed it (or it failed): nothing to read and no wait.
inline bool Closed(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace kes::agent::testing
