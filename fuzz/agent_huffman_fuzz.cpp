// The agent transport's compressor: arbitrary bytes decode or are refused, and every block the
// compressor writes is smaller than its input and decodes to exactly that input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/protocol/huffman.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kes::agent::CHuffmanCoder;
  std::vector<std::uint8_t> out;
  CHuffmanCoder::Decompress(data, size, out, 1u << 24);

  for (int multiPass : {0, 1}) {
    std::vector<std::uint8_t> block(data, data + size);
    std::uint32_t length = 0;
    if (!CHuffmanCoder::Compress(block.data(), static_cast<std::uint32_t>(size), length, multiPass)) continue;
    if (length >= size) std::abort();
    if (CHuffmanCoder::Decompress(block.data(), length, out, static_cast<std::uint32_t>(size)) != 0) std::abort();
    if (out.size() != size || std::memcmp(out.data(), data, size) != 0) std::abort();
  }
  return 0;
}
