// The agent transport over loopback: 64 KiB messages without a cipher and with AES, beside a raw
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
BENCHMARK(TransportCoder)->Unit(benchmark::kMillisecond);
BENCHMARK(AgentCoder)->Unit(benchmark::kMillisecond);
