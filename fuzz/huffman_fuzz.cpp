// Decodes arbitrary bytes as a compressed block, and round-trips them as a payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/huffman.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace NetworkCom::Support;
  std::vector<std::uint8_t> out;
  HuffmanDecompressBlock(data, std::uint32_t(size), out, 1u << 24);

  std::vector<std::uint8_t> payload(data, data + size);
  std::uint32_t length = 0;
  if (HuffmanCompressBlock(payload.data(), std::uint32_t(size), length)) {
    if (length >= size) std::abort();
    if (HuffmanDecompressBlock(payload.data(), length, out) != 0) std::abort();
    if (out.size() != size || (size && std::memcmp(out.data(), data, size) != 0)) std::abort();
  }
  return 0;
}
