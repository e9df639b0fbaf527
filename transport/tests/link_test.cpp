#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "core/console.h"
#include "loopback.h"

using namespace NetworkCom;
using namespace transport_test;

namespace {

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = std::uint8_t(i * 7 + 1);
  return bytes;
}

}  // namespace

TEST(SocketLink, ListenerIsConnectedAsListening) {
  auto listener = Listener();
  bool listening = false;
  ASSERT_TRUE(listener->IsConnected(listening));
  EXPECT_TRUE(listening);
  sockaddr_in own{};
  socklen_t length = sizeof own;
  getsockname(listener->GetSocket(), reinterpret_cast<sockaddr*>(&own), &length);
  EXPECT_EQ(own.sin_family, AF_INET);
  EXPECT_EQ(own.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(own.sin_port, 0);
  listener->Close();
  EXPECT_FALSE(listener->IsConnected(listening));

  CNetCom_Link_SocketS bad;
  ONetConnector options;
  options.SetBindChoice(7);
  EXPECT_EQ(bad.Listen(options), retcode(-1));
  EXPECT_FALSE(bad.IsOpen());
}

TEST(SocketLink, ReceiveCollectsSplitArrivals) {
  LinkPair pair = ConnectedLinks();
  ASSERT_TRUE(pair.server);
  auto data = Pattern(100);
  std::thread sender([&] {
    pair.client->Send(data.data(), 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the rest comes as a second piece
    pair.client->Send(data.data() + 60, 40);
  });
  std::vector<std::uint8_t> got(100);
  EXPECT_TRUE(pair.server->Receive(got.data(), 100, 5000).IsSuccess());
  sender.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(pair.server->GetPeerAddress(), u"127.0.0.1");
}

TEST(SocketLink, ReceiveFailures) {
  {
    LinkPair pair = ConnectedLinks();
    auto data = Pattern(60);
    pair.client->Send(data.data(), 60);
    pair.client->Close();
    std::vector<std::uint8_t> got(100);
    EXPECT_EQ(pair.server->Receive(got.data(), 100, 5000), retcode::FromHRESULT(2250));
  }
  {
    LinkPair pair = ConnectedLinks();
    std::uint8_t byte;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.server->Receive(&byte, 1, 500), retcode::FromHRESULT(1460));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  }
  {
    LinkPair pair = ConnectedLinks();
    linger abort{1, 0};  // close with a reset
    setsockopt(pair.client->GetSocket(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    pair.client->SetNoGracefulShutdown(true);
    pair.client->Close();
    std::uint8_t byte;
    EXPECT_EQ(pair.server->Receive(&byte, 1, 5000), retcode(DWORD(10054)));
  }
  CNetCom_Link_SocketS none;
  std::uint8_t byte = 0;
  EXPECT_EQ(none.Receive(&byte, 1, 10), retcode::FromHRESULT(2250));
  EXPECT_EQ(none.Send(&byte, 1), retcode::FromHRESULT(2250));
}

TEST(SocketLink, TimeOutBoundsTheWholeCount) {
  LinkPair pair = ConnectedLinks();
  std::vector<std::uint8_t> got(100);
  auto start = std::chrono::steady_clock::now();
  retcode rc;
  {
    Dripper peer(*pair.client, Pattern(100), std::chrono::milliseconds(20));  // each byte well in time
    rc = pair.server->Receive(got.data(), 100, 200);
  }
  // 1460: the count's limit ended it, before the drip's last byte.
  EXPECT_EQ(rc, retcode::FromHRESULT(1460));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << "a hang guard, ten times the limit";
}

TEST(SocketLink, TimeoutMinusOneMeansNone) {
  LinkPair pair = ConnectedLinks();
  auto& server = static_cast<CNetCom_Link_SocketS&>(*pair.server);
  auto timeout = [&] {
    timeval tv{};
    socklen_t length = sizeof tv;
    getsockopt(server.GetSocket(), SOL_SOCKET, SO_RCVTIMEO, &tv, &length);
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
  };
  server.SetReceiveTimeout(700);
  EXPECT_EQ(timeout(), 700);
  server.SetReceiveTimeout(-1);
  EXPECT_EQ(timeout(), 0);
  EXPECT_EQ(server.GetReceiveTimeout(), -1);
}

TEST(SocketLink, SendWritesLargeBuffersWhole) {
  LinkPair pair = ConnectedLinks();
  auto data = Pattern(8 << 20);  // far more than the socket buffers hold at once
  std::vector<std::uint8_t> got(data.size());
  std::thread receiver([&] { EXPECT_TRUE(pair.server->Receive(got.data(), std::uint32_t(got.size()), 10000).IsSuccess()); });
  EXPECT_TRUE(pair.client->Send(data.data(), std::uint32_t(data.size())).IsSuccess());
  receiver.join();
  EXPECT_EQ(got, data);
}

TEST(SocketLink, ConnectTriesEachAddressInTurn) {
  auto listener = Listener();
  std::vector<std::string> messages;
  SetConsoleReceiver([&](UINT, const std::string& text) { messages.push_back(text); });
  ONetAddress address = LoopbackAddress(LocalPort(*listener), u"localhost.invalid");
  address.SetBool("Resolved", true);
  CoreObjects::OStringList entries;
  entries.Add(CoreObjects::OString(u"[::1]:1"));  // the IPv4-only listener refuses ::1
  entries.Add(CoreObjects::OString(u"127.0.0.1:1"));
  address.SetAddressList(entries);
  CNetCom_Link_SocketS client;
  EXPECT_TRUE(client.Connect(address).IsSuccess());
  SetConsoleReceiver(nullptr);
  EXPECT_TRUE(client.IsOpen());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("failed to connect to ::1. ", 0), 0u) << messages[0];

  CNetCom_Link_SocketS refused;
  ONetAddress closed = LoopbackAddress(1);
  EXPECT_EQ(refused.Connect(closed).GetKind(), 1);
  EXPECT_FALSE(refused.IsOpen());
}

TEST(SocketLink, PendingDataIsCountedAndDiscarded) {
  LinkPair pair = ConnectedLinks();
  auto data = Pattern(300);
  pair.client->Send(data.data(), 300);
  for (int i = 0; i < 200 && pair.server->GetPendingSize() < 300; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pair.server->GetPendingSize(), 300u);
  EXPECT_TRUE(pair.server->HasPendingData());
  pair.server->DiscardPending();
  EXPECT_FALSE(pair.server->HasPendingData());
}
