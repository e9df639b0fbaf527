// The packet coder against zlib level 1 on the same 16 MiB of mixed text and binary data; and the agent's
// coder against zlib level 1 compressing answer-sized payloads (UTF-16 frame text of a few kilobytes, as
// the agent's inventory answers are), and decoding them as a client does.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agent/protocol/huffman.h"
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

// UTF-16LE text of named values with varying digits, about `bytes` long: the shape of an inventory answer.
std::vector<std::uint8_t> AnswerLike(std::size_t bytes) {
  static const char16_t* const kNames[] = {u"OSPhysKB", u"AvailPhysKB", u"TotalPFKB", u"AvailPFKB", u"DeviceLocator",
                                           u"BankLabel", u"Capacity", u"Manufacturer", u"PartNumber", u"Speed"};
  std::mt19937 random(11);
  std::u16string text;
  for (std::size_t i = 0; text.size() * 2 < bytes; ++i) {
    text += u"<FD>";
    text += kNames[i % 10];
    text += u"=";
    for (int d = 0; d < 6; ++d) text += static_cast<char16_t>(u'0' + random() % 10);
  }
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

void AgentCompressAnswer(benchmark::State& state) {
  const auto data = AnswerLike(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> buffer;
  std::uint32_t length = 0;
  for (auto _ : state) {
    buffer = data;
    if (!kes::agent::CHuffmanCoder::Compress(buffer.data(), std::uint32_t(buffer.size()), length, 1))
      state.SkipWithError("compress");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * data.size()));
  state.counters["out_bytes"] = length;
}

void AgentDecompressAnswer(benchmark::State& state) {
  const auto data = AnswerLike(static_cast<std::size_t>(state.range(0)));
  auto block = data;
  std::uint32_t length = 0;
  if (!kes::agent::CHuffmanCoder::Compress(block.data(), std::uint32_t(block.size()), length, 1)) {
    state.SkipWithError("compress");
    return;
  }
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (kes::agent::CHuffmanCoder::Decompress(block.data(), length, out, std::uint32_t(data.size())) != 0)
      state.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * data.size()));
}

void ZlibCompressAnswer(benchmark::State& state) {
  const auto data = AnswerLike(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> buffer, out(compressBound(uLong(data.size())));
  uLongf length = 0;
  for (auto _ : state) {
    buffer = data;  // the same copy the agent's side makes
    length = uLongf(out.size());
    if (compress2(out.data(), &length, buffer.data(), uLong(buffer.size()), 1) != Z_OK) state.SkipWithError("zlib");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * data.size()));
  state.counters["out_bytes"] = double(length);
}

}  // namespace

BENCHMARK(AgentCompressAnswer)->Arg(3 << 10)->Arg(30 << 10)->Arg(300 << 10);
BENCHMARK(AgentDecompressAnswer)->Arg(3 << 10)->Arg(30 << 10)->Arg(300 << 10);
BENCHMARK(ZlibCompressAnswer)->Arg(3 << 10)->Arg(30 << 10)->Arg(300 << 10);
BENCHMARK(HuffmanCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(HuffmanDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibDecompress)->Unit(benchmark::kMillisecond);
