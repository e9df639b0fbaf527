// Static Huffman blocks for packet payloads: each block carries its own code tree, built for that
// payload alone. Block: "!*", uncompressed size (u32 LE), pass flag (0 = one pass, else a pass-count
// byte follows), then per pass {table size T (u16, counting itself), packed pre-order tree bits,
// data byte count N (u32), valid bits in the last byte, 3 spare bytes, N bytes of codes}.
// Bits are packed most significant first. The functions keep no state and are thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32/types.h"
#include "transport/layer.h"

namespace NetworkCom::Support {

// Largest uncompressed size a block may state unless the caller asks for less.
constexpr std::uint32_t kHuffmanMaxDecoded = 256u << 20;

// Compresses buffer[0..length) in place when the block saves more than its 7-byte prefix; returns
// false (buffer and length unchanged) when it would not, or when fewer than two byte values occur.
bool HuffmanCompressBlock(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& compressedLength);

// Decodes a block into output. Input of 7 bytes or less, or without the "!*" marker, is copied as it
// stands. Returns 0, ERROR_NOT_ENOUGH_MEMORY, or ERROR_INVALID_PARAMETER for a malformed block: a
// table outside 2..322 bytes, a tree or record that runs past the input, a decoded size other than
// the stated one, a stated size above maxDecoded, or passes that together decode to more than four
// times the larger of the stated size and the block. Output is left empty on failure.
DWORD HuffmanDecompressBlock(const std::uint8_t* input, std::uint32_t length, std::vector<std::uint8_t>& output,
                             std::uint32_t maxDecoded = kHuffmanMaxDecoded);

// The compression layer that sends payloads as Huffman blocks when that saves space (header word 8).
class CNetCom_Comp_Huff : public CNetCom_Compression {
 public:
  std::uint8_t GetLayerType() override { return 1; }
  bool DecodeIncoming(std::uint32_t headerFlag, const std::uint8_t* input, std::uint32_t length,
                      std::optional<std::vector<std::uint8_t>>& output) override {
    return Decompress(headerFlag, input, length, output);
  }
  bool EncodeOutgoing(std::uint32_t& headerFlag, std::vector<std::uint8_t>& payload) override {
    return Compress(headerFlag, payload);
  }

  // Always true; the flag is 1 when the payload became a block.
  bool Compress(std::uint32_t& headerFlag, std::vector<std::uint8_t>& payload);
  // False for a malformed block; a flag of 0 leaves the input standing.
  bool Decompress(std::uint32_t headerFlag, const std::uint8_t* input, std::uint32_t length,
                  std::optional<std::vector<std::uint8_t>>& output);
};

// The compression layer that leaves payloads as they are.
class CNetCom_Comp_None : public CNetCom_Compression {
 public:
  std::uint8_t GetLayerType() override { return 0; }
};

}  // namespace NetworkCom::Support
