// CHuffmanCoder: the static Huffman compressor of the agent transport. A block is the marker 21 00 2A 00,
// the uncompressed length (u32 LE), a multi-pass flag, with the flag a pass count (1 to 255), then the
// outermost pass: {tree length T (u16, counting itself), pre-order tree bits, code byte count B (u32),
// valid bits in the last code byte, 3 reserved bytes, B code bytes}. Each pass compresses the previous
// pass's output; a later pass is kept only when it saves more than 2 %. The working node table lives
// on the caller's stack; stateless and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace kes::agent {

class CHuffmanCoder {
 public:
  static constexpr std::uint8_t kMagic[4] = {0x21, 0x00, 0x2A, 0x00};
  static constexpr std::size_t kHeadSize = 9;

  // What a block's header says: the size it decodes to, its pass count (1 without the multi-pass flag;
  // 0 as read, which Decompress refuses) and where its outermost pass starts.
  struct BlockHead {
    std::uint32_t declared = 0;
    unsigned passes = 1;
    std::size_t body = kHeadSize;
  };
  // False when the bytes are not a block: 9 bytes or fewer, or no marker.
  static bool ReadHead(const std::uint8_t* input, std::size_t length, BlockHead& head);

  // Compresses buffer[0..length) in place when the block is smaller than the input; false (buffer
  // unchanged) when it would not be, or when fewer than two byte values occur. With maxExpansion, no pass
  // is kept that would make the block declare more than that many times its own size.
  static bool Compress(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& outLength, int multiPass,
                       std::uint32_t maxExpansion = 0);
  // What a thread keeps of its pass buffers from message to message: the room of a message up to 64 KiB
  // (a connection's own small amount). A larger message's room goes once it is packed, as its share does.
  static constexpr std::size_t kKeptPassBuffer = 72u << 10;

  // A received payload: a block is decoded, anything else (9 bytes or fewer, no marker) copied. 0, or
  // ERROR_INVALID_PARAMETER for a block that fails its checks: a stated length above maxLength, a pass
  // count of 0, a tree outside 2..322 bytes or past the input or the node table, codes past the input
  // or leading nowhere, a pass that does not fill its input exactly, or a decoded size other than the
  // stated one. ERROR_NOT_ENOUGH_MEMORY when the output cannot be allocated.
  static DWORD Decompress(const std::uint8_t* input, std::size_t length, std::vector<std::uint8_t>& out,
                          std::uint32_t maxLength);

  // The codes one pass gives each byte value of data ("" for values that do not occur), as bit text.
  static std::array<std::string, 256> Codes(const std::uint8_t* data, std::size_t length);
};

}  // namespace kes::agent
