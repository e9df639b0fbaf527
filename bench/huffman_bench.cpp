// The packet coder against zlib level 1 on the same 16 MiB of mixed text and binary data.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transport/huffman.h"

namespace {

constexpr std::size_t kDataSize = 16u << 20;

// Alternating 64 KiB stretches of prose-like text, binary records and a little noise.
const std::vector<std::uint8_t>& MixedData() {
  static const std::vector<std::uint8_t> data = [] {
    static const char* words[] = {"the", "computer", "scope", "action", "of", "network", "agent", "service",
                                  "and", "packet", "to", "account", "group", "inventory", "a", "is", "request"};
    std::mt19937 rng(2024);
    std::geometric_distribution<int> wordPick(0.18);
    std::vector<std::uint8_t> out;
    out.reserve(kDataSize);
    for (int stretch = 0; out.size() < kDataSize; ++stretch) {
      std::size_t end = std::min(kDataSize, out.size() + 65536);
      switch (stretch % 4) {
        case 0:
        case 2:
          while (out.size() < end) {
            std::string word = words[wordPick(rng) % 17];
            word += rng() % 9 ? ' ' : '\n';
            out.insert(out.end(), word.begin(), word.end());
          }
          break;
        case 1:
          while (out.size() < end) {
            std::uint32_t record[4] = {std::uint32_t(rng() % 1000), std::uint32_t(rng() % 16), 0x40000000u,
                                       std::uint32_t(out.size())};
            auto* p = reinterpret_cast<const std::uint8_t*>(record);
            out.insert(out.end(), p, p + sizeof record);
          }
          break;
        default:
          while (out.size() < end) out.push_back(std::uint8_t(rng()));
      }
      out.resize(std::min(out.size(), end));
    }
    return out;
  }();
  return data;
}

void HuffmanCompress(benchmark::State& state) {
  const auto& data = MixedData();
  std::vector<std::uint8_t> buffer;
  std::uint32_t length = 0;
  for (auto _ : state) {
    buffer = data;
    benchmark::DoNotOptimize(
        NetworkCom::Support::HuffmanCompressBlock(buffer.data(), std::uint32_t(buffer.size()), length));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * data.size()));
  state.counters["ratio"] = double(length) / double(data.size());
}

void HuffmanDecompress(benchmark::State& state) {
  auto block = MixedData();
  std::uint32_t length = 0;
  NetworkCom::Support::HuffmanCompressBlock(block.data(), std::uint32_t(block.size()), length);
  block.resize(length);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (NetworkCom::Support::HuffmanDecompressBlock(block.data(), length, out) != 0) state.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * MixedData().size()));
}

void ZlibCompress(benchmark::State& state) {
  const auto& data = MixedData();
  std::vector<std::uint8_t> out(compressBound(uLong(data.size())));
  uLongf length = 0;
  for (auto _ : state) {
    length = uLongf(out.size());
    if (compress2(out.data(), &length, data.data(), uLong(data.size()), 1) != Z_OK) state.SkipWithError("zlib");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * data.size()));
  state.counters["ratio"] = double(length) / double(data.size());
}

void ZlibDecompress(benchmark::State& state) {
  const auto& data = MixedData();
  std::vector<std::uint8_t> packed(compressBound(uLong(data.size())));
  uLongf packedLength = uLongf(packed.size());
  compress2(packed.data(), &packedLength, data.data(), uLong(data.size()), 1);
  // Both decoders write into a buffer that the caller keeps from one payload to the next.
  std::vector<std::uint8_t> out(data.size());
  for (auto _ : state) {
    uLongf length = uLongf(out.size());
    if (uncompress(out.data(), &length, packed.data(), packedLength) != Z_OK) state.SkipWithError("zlib");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(HuffmanCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(HuffmanDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibDecompress)->Unit(benchmark::kMillisecond);
