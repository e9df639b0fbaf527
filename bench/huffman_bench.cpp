// The packet coder against zlib level 1 on the same 16 MiB of mixed text and binary data.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mixed_data.h"
#include "transport/huffman.h"

namespace {

using kes::bench::MixedData;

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
