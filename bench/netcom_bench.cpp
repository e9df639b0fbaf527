// Throughput of 64 KiB packets over a loopback connection without layers, against a raw TCP
// send/receive loop of the same sizes in the same run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport/netcom.h"
#include "transport/socketlink.h"

namespace {

using NetworkCom::Support::CNetCom_Link_SocketS;

constexpr std::size_t kPacketSize = 64 << 10;

std::pair<std::unique_ptr<CNetCom_Link_SocketS>, std::unique_ptr<NetworkCom::CNetCom_Link>> ConnectedLinks() {
  CNetCom_Link_SocketS listener;
  NetworkCom::ONetConnector options;
  options.SetBindChoice(2);
  options.SetListenPort(0);
  listener.Listen(options);
  sockaddr_in own{};
  socklen_t length = sizeof own;
  getsockname(listener.GetSocket(), reinterpret_cast<sockaddr*>(&own), &length);
  NetworkCom::ONetAddress address;
  address.SetAddress(u"127.0.0.1");
  address.SetInt32("napn", ntohs(own.sin_port));
  auto client = std::make_unique<CNetCom_Link_SocketS>();
  client->Connect(address);
  std::unique_ptr<NetworkCom::CNetCom_Link> server;
  listener.Accept(server);
  return {std::move(client), std::move(server)};
}

// Two connections joined on loopback, without layers.
struct Connections {
  Connections() {
    auto [clientLink, serverLink] = ConnectedLinks();
    client.SetLink(std::move(clientLink));
    server.SetLink(std::move(serverLink));
  }
  NetworkCom::CNetCom client, server;
};

// Sends one 64 KiB packet per iteration while receive runs on a thread; then the client leaves.
template <typename Receive>
void SendPackets(benchmark::State& state, Connections& connections, Receive receive) {
  std::thread receiver(receive);
  std::vector<std::uint8_t> data(kPacketSize, 0x5A);
  NetworkCom::CNetComPacket packet(NetworkCom::PT_REQUEST);
  for (auto _ : state) {
    packet.Clear();
    packet.AddEntry(data.data(), std::uint32_t(data.size()), "pxmsg");
    if (!connections.client.SendPacket(packet)) state.SkipWithError("send");
  }
  connections.client.Disconnect(false);
  receiver.join();
  state.SetBytesProcessed(std::int64_t(state.iterations() * kPacketSize));
}

// Frames built, sent, received and decoded: ReceivePacket on a thread at the other end.
void LinkPackets(benchmark::State& state) {
  Connections connections;
  SendPackets(state, connections, [&] {
    for (std::unique_ptr<NetworkCom::CNetComPacket> packet; connections.server.ReceivePacket(packet, -1).IsSuccess();) {
    }
  });
}

// The same through the connection's receive worker, the packets claimed from its list.
void ConnectionPackets(benchmark::State& state) {
  Connections connections;
  connections.server.StartReceiving();
  SendPackets(state, connections, [&] {
    while (connections.server.TakeNextPacket(INFINITE)) {
    }
  });
}

void RawTcp(benchmark::State& state) {
  auto [clientLink, serverLink] = ConnectedLinks();
  int out = clientLink->GetSocket();
  int in = static_cast<CNetCom_Link_SocketS&>(*serverLink).GetSocket();
  std::vector<std::uint8_t> data(kPacketSize, 0x5A);
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> messages{0};
  std::thread receiver([&] {
    std::vector<std::uint8_t> buffer(kPacketSize);
    while (true) {
      std::size_t got = 0;
      while (got < kPacketSize) {
        ssize_t n = recv(in, buffer.data() + got, kPacketSize - got, 0);
        if (n <= 0) return;
        got += std::size_t(n);
      }
      ++messages;
      if (done && messages >= std::int64_t(state.iterations())) return;
    }
  });
  for (auto _ : state) {
    std::size_t sent = 0;
    while (sent < kPacketSize) {
      ssize_t n = send(out, data.data() + sent, kPacketSize - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        state.SkipWithError("send");
        break;
      }
      sent += std::size_t(n);
    }
  }
  done = true;
  shutdown(out, SHUT_WR);
  receiver.join();
  state.SetBytesProcessed(std::int64_t(state.iterations() * kPacketSize));
}

}  // namespace

BENCHMARK(LinkPackets)->UseRealTime();
BENCHMARK(ConnectionPackets)->UseRealTime();
BENCHMARK(RawTcp)->UseRealTime();
