// The remote console's per-read costs: classifying one full reader buffer (4096 bytes of narrow, UTF-16
// or mixed lines) and framing its text as a relay message both ways.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/protocol/consolerelay.h"
#include "agent/sessions/consoletext.h"

namespace {

std::vector<std::uint8_t> Buffer(int kind) {
  std::vector<std::uint8_t> out;
  for (int line = 0; out.size() < 4096; ++line) {
    const std::string text = "drwxr-xr-x 2 root root 4096 Dec 13 04:20 folder-" + std::to_string(line) + "\r\n";
    const bool wide = kind == 1 || (kind == 2 && line % 2 == 0);
    for (char c : text) {
      out.push_back(static_cast<std::uint8_t>(c));
      if (wide) out.push_back(0);
    }
  }
  out.resize(4096);
  return out;
}

void BM_ClassifyReadBuffer(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer = Buffer(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kes::agent::sessions::ConsoleOutputToText(buffer.data(), buffer.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_ClassifyReadBuffer)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"narrow0_wide1_mixed2"});

void BM_RelayTextRoundTrip(benchmark::State& state) {
  using namespace kes::agent;
  const std::vector<std::uint8_t> buffer = Buffer(0);
  const std::u16string text = sessions::ConsoleOutputToText(buffer.data(), buffer.size());
  std::vector<std::uint8_t> wire;
  std::size_t at = 0;
  RelayStream stream{[&](void* data, std::uint32_t size) {
                       std::memcpy(data, wire.data() + at, size);
                       at += size;
                       return true;
                     },
                     [&](const void* data, std::uint32_t size) {
                       auto* p = static_cast<const std::uint8_t*>(data);
                       wire.insert(wire.end(), p, p + size);
                       return true;
                     }};
  const RelayReader reader(RelayDirection::kToClient);
  RelayMessage message;
  for (auto _ : state) {
    wire.clear();
    at = 0;
    WriteRelayText(stream, kRelayStdOutput, text);
    benchmark::DoNotOptimize(reader.Read(stream, message));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size() * 2));
}
BENCHMARK(BM_RelayTextRoundTrip);

}  // namespace
