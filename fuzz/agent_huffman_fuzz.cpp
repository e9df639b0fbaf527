// The agent transport's compressor: arbitrary bytes decode or are refused, and every block the
// compressor writes is smaller than its input and decodes to exactly that input; one packed for the
// transport declares no more than the reader's bound allows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/protocol/huffman.h"
#include "agent/protocol/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kes::agent::CHuffmanCoder;
  std::vector<std::uint8_t> out;
  CHuffmanCoder::Decompress(data, size, out, 1u << 24);

  for (const auto& [multiPass, maxExpansion] : {std::pair{0, 0u}, std::pair{1, 0u}, std::pair{1, kes::agent::kMaxExpansion}}) {
    std::vector<std::uint8_t> block(data, data + size);
    std::uint32_t length = 0;
    if (!CHuffmanCoder::Compress(block.data(), static_cast<std::uint32_t>(size), length, multiPass, maxExpansion))
      continue;
    if (length >= size) std::abort();
    if (maxExpansion && std::uint64_t(length) * maxExpansion < size) std::abort();
    if (CHuffmanCoder::Decompress(block.data(), length, out, static_cast<std::uint32_t>(size)) != 0) std::abort();
    if (out.size() != size || std::memcmp(out.data(), data, size) != 0) std::abort();
  }
  return 0;
}
