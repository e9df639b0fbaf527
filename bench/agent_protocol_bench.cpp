// The agent transport over loopback: 64 KiB messages and request/answer round trips without a cipher, with
// the previous generation's AES blocks, and on the protected link (AES-256-GCM; tagged only), beside a raw
// length-prefixed TCP loop; and the agent's multi-pass Huffman coder beside the packet transport's coder on
// the same 16 MiB of mixed data.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "agent/protocol/bytes.h"
#include "agent/protocol/huffman.h"
#include "agent/protocol/linkcipher.h"
#include "agent/protocol/socket.h"
#include "loopback.h"
#include "mixed_data.h"
#include "transport/huffman.h"

namespace {

using kes::agent::KesSocket2;
using kes::bench::MixedData;

constexpr std::uint32_t kMessage = 64 * 1024;

// A connected pair of the agent transport with the given cipher.
struct AgentPair {
  KesSocket2 listener, client;
  std::unique_ptr<KesSocket2> server;
  explicit AgentPair(int algorithm) {
    NetworkCom::ONetConnector listen;
    listen.SetBindChoice(2);
    listener.Listen(listen);
    NetworkCom::ONetConnector target;
    target.SetAddress(u"127.0.0.1");
    target.SetInt32("napn", listener.LocalPort());
    auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
    client.SetCipherRequest(algorithm == CRYPT_ALG_NONE ? CRYPT_ALG_BEST : algorithm, false, false);
    client.Connect(target, algorithm == CRYPT_ALG_NONE ? 0 : 1, -1);
    server = accepted.get();
  }
};

// Sends messages from the benchmark's thread while another thread reads them; one message per iteration.
template <typename Send, typename Receive>
void Stream(benchmark::State& state, Send send, Receive receive) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (receive()) {
    }
    done = true;
  });
  std::vector<std::uint8_t> payload(kMessage, 0x5A);
  for (auto _ : state)
    if (!send(payload.data(), kMessage)) state.SkipWithError("send");
  send(nullptr, 0);  // the empty message ends the reader
  reader.join();
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kMessage);
}

// Both ends protected as a logon leaves them, secret or tagged only.
bool Protect(AgentPair& pair, bool secret) {
  const std::uint8_t session[16] = {9, 8, 7};
  std::uint8_t clientNonce[kes::agent::LinkCipher::kNonceSize] = {1}, serverNonce[kes::agent::LinkCipher::kNonceSize] = {2};
  auto client = kes::agent::LinkCipher::Derive(session, clientNonce, serverNonce, true, secret, {});
  auto server = kes::agent::LinkCipher::Derive(session, clientNonce, serverNonce, false, secret, {});
  if (!client || !server || !pair.server) return false;
  pair.client.Protect(std::move(client));
  pair.server->Protect(std::move(server));
  return true;
}

// Link kinds of the benchmarks' argument: 0 no cipher, 2 the AES blocks, 3 protected and secret, 4 tagged only.
bool MakeLink(AgentPair& pair, std::int64_t kind) {
  if (!pair.server) return false;
  if (kind == 3 || kind == 4) return Protect(pair, kind == 3);
  return pair.client.Algorithm() == kind;
}

int PairAlgorithm(std::int64_t kind) { return kind == 2 || kind == 3 ? CRYPT_ALG_AES : CRYPT_ALG_NONE; }

void LinkMessages(benchmark::State& state) {
  AgentPair pair(PairAlgorithm(state.range(0)));
  if (!MakeLink(pair, state.range(0))) {
    state.SkipWithError("link");
    return;
  }
  std::vector<std::uint8_t> in;
  Stream(
      state, [&](const void* data, std::uint32_t size) { return pair.client.SendMsg(data, size, 0) == 0; },
      [&] { return pair.server->ReadMsg(in, -1) == 0 && !in.empty(); });
}

// One request of a typical frame's size and its answer per iteration: requests per second.
constexpr std::uint32_t kRequest = 300;

void LinkRequests(benchmark::State& state) {
  AgentPair pair(PairAlgorithm(state.range(0)));
  if (!MakeLink(pair, state.range(0))) {
    state.SkipWithError("link");
    return;
  }
  std::thread echo([&] {
    std::vector<std::uint8_t> in;
    while (pair.server->ReadMsg(in, -1) == 0 && !in.empty())
      if (pair.server->SendMsg(in.data(), static_cast<std::uint32_t>(in.size()), 0) != 0) break;
  });
  std::vector<std::uint8_t> request(kRequest, 0x41), answer;
  for (auto _ : state)
    if (pair.client.SendMsg(request.data(), kRequest, 0) != 0 || pair.client.ReadMsg(answer, -1) != 0)
      state.SkipWithError("round trip");
  pair.client.SendMsg(nullptr, 0, 0);
  echo.join();
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void RawTcpRequests(benchmark::State& state) {
  sockaddr_in address;
  const int listener = kes::bench::LoopbackListener(address);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int server = ::accept(listener, nullptr, nullptr);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto exchange = [](int fd, std::vector<std::uint8_t>& in) {
    std::uint8_t prefix[4];
    if (!kes::bench::RecvAll(fd, prefix, 4)) return false;
    in.assign(kes::agent::LoadU32(prefix), 0);
    return !in.empty() && kes::bench::RecvAll(fd, in.data(), in.size());
  };
  auto send = [](int fd, const std::vector<std::uint8_t>& out) {
    std::uint8_t prefix[4];
    kes::agent::StoreU32(prefix, static_cast<std::uint32_t>(out.size()));
    return kes::bench::SendAll(fd, prefix, 4) && (out.empty() || kes::bench::SendAll(fd, out.data(), out.size()));
  };
  std::thread echo([&] {
    std::vector<std::uint8_t> in;
    while (exchange(server, in))
      if (!send(server, in)) break;
  });
  std::vector<std::uint8_t> request(kRequest, 0x41), answer;
  for (auto _ : state)
    if (!send(client, request) || !exchange(client, answer)) state.SkipWithError("round trip");
  send(client, {});
  echo.join();
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ::close(server);
  ::close(client);
  ::close(listener);
}

void AgentMessages(benchmark::State& state) {
  AgentPair pair(static_cast<int>(state.range(0)));
  if (!pair.server || pair.client.Algorithm() != state.range(0)) {
    state.SkipWithError("negotiation");
    return;
  }
  std::vector<std::uint8_t> in;
  Stream(
      state, [&](const void* data, std::uint32_t size) { return pair.client.SendMsg(data, size, 0) == 0; },
      [&] { return pair.server->ReadMsg(in, -1) == 0 && !in.empty(); });
}

// The same stream as plain TCP: a 4-byte length, then the payload into a buffer of that size.
void RawTcpMessages(benchmark::State& state) {
  sockaddr_in address;
  const int listener = kes::bench::LoopbackListener(address);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int server = ::accept(listener, nullptr, nullptr);
  std::vector<std::uint8_t> in;
  Stream(
      state,
      [&](const void* data, std::uint32_t size) {
        std::uint8_t prefix[4];
        kes::agent::StoreU32(prefix, size);
        return kes::bench::SendAll(client, prefix, 4) && kes::bench::SendAll(client, data, size);
      },
      [&] {
        std::uint8_t prefix[4];
        if (!kes::bench::RecvAll(server, prefix, 4)) return false;
        in.assign(kes::agent::LoadU32(prefix), 0);
        return !in.empty() && kes::bench::RecvAll(server, in.data(), in.size());
      });
  ::close(server);
  ::close(client);
  ::close(listener);
}

// Compresses the mixed data and decodes it again, per iteration.
template <typename Compress, typename Decompress>
void CoderRoundTrip(benchmark::State& state, Compress compress, Decompress decompress) {
  const auto& data = MixedData();
  std::vector<std::uint8_t> buffer, out;
  std::uint32_t length = 0;
  for (auto _ : state) {
    buffer = data;
    if (!compress(buffer, length)) state.SkipWithError("compress");
    if (decompress(buffer, length, out) != 0 || out.size() != data.size()) state.SkipWithError("decompress");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * data.size()));
  state.counters["ratio"] = double(length) / double(data.size());
}

void AgentCoder(benchmark::State& state) {
  CoderRoundTrip(
      state,
      [](std::vector<std::uint8_t>& b, std::uint32_t& length) {
        return kes::agent::CHuffmanCoder::Compress(b.data(), std::uint32_t(b.size()), length, 1);
      },
      [](const std::vector<std::uint8_t>& b, std::uint32_t length, std::vector<std::uint8_t>& out) {
        return kes::agent::CHuffmanCoder::Decompress(b.data(), length, out, std::uint32_t(MixedData().size()));
      });
}

void TransportCoder(benchmark::State& state) {
  CoderRoundTrip(
      state,
      [](std::vector<std::uint8_t>& b, std::uint32_t& length) {
        return NetworkCom::Support::HuffmanCompressBlock(b.data(), std::uint32_t(b.size()), length);
      },
      [](const std::vector<std::uint8_t>& b, std::uint32_t length, std::vector<std::uint8_t>& out) {
        return NetworkCom::Support::HuffmanDecompressBlock(b.data(), length, out);
      });
}

}  // namespace

BENCHMARK(RawTcpMessages)->UseRealTime();
BENCHMARK(AgentMessages)->Arg(CRYPT_ALG_NONE)->Arg(CRYPT_ALG_AES)->UseRealTime();
// 64 KiB throughput and requests per second: raw TCP, the AES blocks (2), the protected link (3), tagged only (4).
BENCHMARK(LinkMessages)->Arg(2)->Arg(3)->Arg(4)->UseRealTime();
BENCHMARK(RawTcpRequests)->UseRealTime();
BENCHMARK(LinkRequests)->Arg(2)->Arg(3)->Arg(4)->UseRealTime();
BENCHMARK(TransportCoder)->Unit(benchmark::kMillisecond);
BENCHMARK(AgentCoder)->Unit(benchmark::kMillisecond);
