// Loopback fixtures: a connected pair of socket links, and a pair of connections over them.
#pragma once

#include <netinet/in.h>

#include <future>
#include <memory>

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

inline LinkPair ConnectedLinks() {
  auto listener = Listener();
  LinkPair pair;
  pair.client = std::make_unique<CNetCom_Link_SocketS>();
  pair.client->Connect(LoopbackAddress(LocalPort(*listener)));
  listener->Accept(pair.server);
  return pair;
}

struct ConnectionPair {
  NetworkCom::CNetCom client, server;
  ConnectionPair() {
    LinkPair links = ConnectedLinks();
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

}  // namespace transport_test
