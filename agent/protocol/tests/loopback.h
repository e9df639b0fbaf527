// Test support: loopback connectors and a listening transport on a free port.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/protocol/socket.h"
#include "core/textutil.h"

namespace kes::agent::testing {

inline NetworkCom::ONetConnector Target(std::uint16_t port, const char16_t* host = u"127.0.0.1") {
  NetworkCom::ONetConnector connector;
  connector.SetAddress(host);
  connector.SetInt32("napn", port);
  return connector;
}

// A transport listening on IPv4 with a port the system chose.
struct Listener {
  KesSocket2 socket;
  std::uint16_t port = 0;
  Listener() {
    NetworkCom::ONetConnector connector;
    connector.SetBindChoice(2);
    connector.SetListenPort(0);
    EXPECT_EQ(socket.Listen(connector), 0);
    port = socket.LocalPort();
  }
};

// A client that exchanges no header, for speaking raw bytes to a server.
inline std::unique_ptr<KesSocket2> RawClient(std::uint16_t port) {
  auto client = std::make_unique<KesSocket2>(1);
  EXPECT_TRUE(client->Connect(Target(port), 0, -1).IsSuccess());
  return client;
}

inline std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace kes::agent::testing
