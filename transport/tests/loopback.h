// Loopback fixtures: a connected pair of socket links, a pair of connections over them, and a peer
// that drips its bytes.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "transport/netcom.h"
#include "transport/socketlink.h"

namespace transport_test {

using NetworkCom::Support::CNetCom_Link_SocketS;

inline int LocalPort(const CNetCom_Link_SocketS& link) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  getsockname(link.GetSocket(), reinterpret_cast<sockaddr*>(&own), &length);
  return ntohs(reinterpret_cast<sockaddr_in&>(own).sin_port);
}

// A listener on an IPv4 port the system chooses.
inline std::unique_ptr<CNetCom_Link_SocketS> Listener() {
  auto listener = std::make_unique<CNetCom_Link_SocketS>();
  NetworkCom::ONetConnector options;
  options.SetBindChoice(2);
  options.SetListenPort(0);
  listener->Listen(options);
  return listener;
}

inline NetworkCom::ONetAddress LoopbackAddress(int port, const char16_t* host = u"127.0.0.1") {
  NetworkCom::ONetAddress address;
  address.SetAddress(host);
  address.SetInt32("napn", port);
  return address;
}

struct LinkPair {
  std::unique_ptr<CNetCom_Link_SocketS> client;
  std::unique_ptr<NetworkCom::CNetCom_Link> server;
};

// The client end may be a socket link of the test's own kind.
template <typename ClientLink = CNetCom_Link_SocketS>
LinkPair ConnectedLinks() {
  auto listener = Listener();
  LinkPair pair;
  pair.client = std::make_unique<ClientLink>();
  pair.client->Connect(LoopbackAddress(LocalPort(*listener)));
  listener->Accept(pair.server);
  return pair;
}

struct ConnectionPair {
  NetworkCom::CNetCom client, server;
  ConnectionPair() : ConnectionPair(ConnectedLinks()) {}
  explicit ConnectionPair(LinkPair links) {
    client.SetLink(std::move(links.client));
    server.SetLink(std::move(links.server));
  }
  // Both sides negotiate at once; the results of client and server.
  std::pair<retcode, retcode> Negotiate(int timeoutMs = 5000) {
    auto server_side = std::async(std::launch::async, [&] { return server.Negotiate(false, timeoutMs); });
    retcode c = client.Negotiate(true, timeoutMs);
    return {c, server_side.get()};
  }
};

// Sends bytes one at a time with a pause after each, until they run out or the dripper goes: a peer
// that is never silent for long and never finishes.
class Dripper {
 public:
  Dripper(NetworkCom::CNetCom_Link& link, std::vector<std::uint8_t> bytes, std::chrono::milliseconds pause)
      : thread_([this, &link, bytes = std::move(bytes), pause] {
          for (std::uint8_t byte : bytes) {
            if (stop_ || !link.Send(&byte, 1).IsSuccess()) return;
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~Dripper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace transport_test
