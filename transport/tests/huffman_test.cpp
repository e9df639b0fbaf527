#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transport/huffman.h"

using namespace NetworkCom::Support;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::uint32_t LE32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// Compresses a copy; the result is the block, or the payload itself when it did not compress.
std::vector<std::uint8_t> Compress(std::vector<std::uint8_t> payload, bool* compressed = nullptr) {
  std::uint32_t length = 0;
  bool done = HuffmanCompressBlock(payload.data(), std::uint32_t(payload.size()), length);
  if (compressed) *compressed = done;
  if (done) payload.resize(length);
  return payload;
}

DWORD Decompress(const std::vector<std::uint8_t>& block, std::vector<std::uint8_t>& out) {
  return HuffmanDecompressBlock(block.data(), std::uint32_t(block.size()), out);
}

// One pass record: the table from tree bits, then the data record.
std::vector<std::uint8_t> PassRecord(const std::vector<bool>& tree, const std::vector<std::uint8_t>& data,
                                     std::uint8_t lastBits) {
  std::vector<std::uint8_t> table((tree.size() + 7) / 8);
  for (std::size_t i = 0; i < tree.size(); ++i)
    if (tree[i]) table[i / 8] |= std::uint8_t(0x80 >> (i % 8));
  const std::uint16_t tableSize = std::uint16_t(2 + table.size());
  std::vector<std::uint8_t> record{std::uint8_t(tableSize), std::uint8_t(tableSize >> 8)};
  record.insert(record.end(), table.begin(), table.end());
  const std::uint32_t n = std::uint32_t(data.size());
  record.insert(record.end(),
                {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24), lastBits, 0, 0, 0});
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

}  // namespace

TEST(Huffman, WorkedVectorGivesTheKnownBlock) {
  auto payload = Bytes(std::string(60, 'a') + std::string(30, 'b') + std::string(10, 'c'));
  bool compressed = false;
  auto block = Compress(payload, &compressed);
  ASSERT_TRUE(compressed);
  ASSERT_EQ(block.size(), 39u);
  EXPECT_EQ(block[0], '!');
  EXPECT_EQ(block[1], '*');
  EXPECT_EQ(LE32(&block[2]), 100u);
  EXPECT_EQ(block[6], 0);
  // T = 6; tree bits 1, 0 'a', 1, 0 'b', 0 'c' = 1 0 01100001 1 0 01100010 0 01100011 (29 bits).
  EXPECT_EQ(block[7] | block[8] << 8, 6);
  const std::vector<std::uint8_t> tree = {0b10011000, 0b01100110, 0b00100011, 0b00011000};
  EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 9, block.begin() + 13), tree);
  EXPECT_EQ(LE32(&block[13]), 18u);
  EXPECT_EQ(block[17], 4);  // 140 bits: 4 valid bits in the last byte
  // a = 0 sixty times: the first 7 data bytes and the top 4 bits of the 8th are zero; then b = 10.
  EXPECT_EQ(block[21], 0);
  EXPECT_EQ(block[28], 0x0A);
  EXPECT_EQ(block[38], 0xF0);  // the last c = 11, 11 and the zero fill

  std::vector<std::uint8_t> out;
  ASSERT_EQ(Decompress(block, out), 0u);
  EXPECT_EQ(out, payload);
}

TEST(Huffman, PayloadsThatDoNotShrinkStayAsTheyAre) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
  };
  std::vector<std::uint8_t> random(300);
  std::mt19937 rng(7);
  for (auto& b : random) b = std::uint8_t(rng());
  const Case cases[] = {
      {"one repeated value", std::vector<std::uint8_t>(1000, 'x')},
      {"empty", {}},
      {"random bytes", random},
      {"two values, too short to save 8 bytes", Bytes("abababab")},
  };
  for (const auto& c : cases) {
    bool compressed = true;
    EXPECT_EQ(Compress(c.payload, &compressed), c.payload) << c.name;
    EXPECT_FALSE(compressed) << c.name;
  }
}

TEST(Huffman, RandomRoundTrips) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::size_t size = rng() % (round < 100 ? 300 : 70000);
    // Skewed alphabets of varying width give short and long codes alike.
    int alphabet = 2 + int(rng() % 255);
    std::geometric_distribution<int> skew(0.02 + (rng() % 50) / 100.0);
    std::vector<std::uint8_t> payload(size);
    for (auto& b : payload) b = std::uint8_t(skew(rng) % alphabet);
    bool compressed = false;
    auto block = Compress(payload, &compressed);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(Decompress(block, out), 0u) << round;
    ASSERT_EQ(out, payload) << round;
    if (compressed) {
      EXPECT_LT(block.size(), payload.size());
    }
  }
}

TEST(Huffman, FibonacciWeightsGiveLongCodes) {
  // Counts 1,1,2,3,5,... make a chain-shaped tree whose deepest codes pass the decoder's table.
  std::vector<std::uint8_t> payload;
  std::uint32_t a = 1, b = 1;
  for (int v = 0; v < 25; ++v) {
    payload.insert(payload.end(), a, std::uint8_t(v));
    std::uint32_t c = a + b;
    a = b;
    b = c;
  }
  std::shuffle(payload.begin(), payload.end(), std::mt19937(3));
  bool compressed = false;
  auto block = Compress(payload, &compressed);
  ASSERT_TRUE(compressed);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(Decompress(block, out), 0u);
  EXPECT_EQ(out, payload);
}

TEST(Huffman, UnmarkedOrShortInputIsTakenAsPlain) {
  for (const auto& plain : {Bytes("!*abc"), Bytes("plain text payload")}) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(Decompress(plain, out), 0u);
    EXPECT_EQ(out, plain);
  }
}

TEST(Huffman, MalformedBlocksAreRefused) {
  auto good = Compress(Bytes(std::string(60, 'a') + std::string(30, 'b') + std::string(10, 'c')));
  ASSERT_EQ(good.size(), 39u);
  auto with = [&](auto change) {
    auto block = good;
    change(block);
    return block;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
  };
  const Case cases[] = {
      {"table of 323 bytes", with([](auto& b) { b[7] = 323 & 0xFF, b[8] = 323 >> 8; })},
      {"table of 1 byte", with([](auto& b) { b[7] = 1, b[8] = 0; })},
      {"table past the input", with([](auto& b) { b[7] = 200, b[8] = 0; })},
      {"record cut short", with([](auto& b) { b.resize(20); })},
      {"data count past the input", with([](auto& b) { b[13] = 19; })},
      {"last-byte bits 0", with([](auto& b) { b[17] = 0; })},
      {"last-byte bits 9", with([](auto& b) { b[17] = 9; })},
      {"stated size larger than decoded", with([](auto& b) { b[2] = 101; })},
      {"stated size smaller than decoded", with([](auto& b) { b[2] = 99; })},
      {"huge stated size", with([](auto& b) { b[5] = 0x7F; })},
      {"root written as a leaf", with([](auto& b) { b[9] &= 0x7F; })},
      {"pass count missing", with([](auto& b) { b[6] = 1, b.resize(7 + 1); })},
      {"no pass for a non-empty payload", with([](auto& b) { b[6] = 1, b[7] = 0; })},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_EQ(Decompress(c.block, out), 87u) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(Huffman, TreeWithMoreInnerNodesThanSlotsIsRefused) {
  // 320 bytes of 1 bits: inner nodes without end, more than the 255 slots hold.
  std::vector<std::uint8_t> block = {'!', '*', 10, 0, 0, 0, 0, 0x42, 0x01};
  block.insert(block.end(), 320, 0xFF);
  block.insert(block.end(), 8, 0);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(Decompress(block, out), 87u);
}

// Long enough for the look-up table; its last code, over 64 bits long, is cut off by the end of the data
// and must end the decoding, not be tried again for ever.
TEST(Huffman, ALongCodeCutOffAtTheEndEndsTheDecoding) {
  // A chain 255 nodes deep: the code of byte i is i ones and a zero, byte 255's 255 ones.
  std::vector<bool> tree{true};
  for (int i = 0; i < 255; ++i) {
    tree.push_back(false);
    for (int bit = 7; bit >= 0; --bit) tree.push_back((i >> bit) & 1);
    tree.push_back(i < 254);
  }
  for (int bit = 7; bit >= 0; --bit) tree.push_back(true);
  constexpr std::uint32_t kZeros = 20000, kOnes = 100, kBits = kZeros + kOnes;
  std::vector<std::uint8_t> data((kBits + 7) / 8);
  for (std::uint32_t i = kZeros; i < kBits; ++i) data[i / 8] |= std::uint8_t(0x80 >> (i % 8));

  std::vector<std::uint8_t> block{'!', '*', 0, 0, 0, 0, 0};
  const std::uint32_t stated = kBits;
  std::memcpy(&block[2], &stated, 4);
  const auto record = PassRecord(tree, data, kBits % 8 ? kBits % 8 : 8);
  block.insert(block.end(), record.begin(), record.end());

  std::vector<std::uint8_t> out;
  EXPECT_EQ(Decompress(block, out), 87u) << "fewer bytes decode than the block states";
  EXPECT_TRUE(out.empty());
}

TEST(Huffman, TwoPassBlockDecodesThroughTheIntermediate) {
  auto payload = Bytes(std::string(300, 'a') + std::string(150, 'b') + std::string(50, 'c'));
  auto inner = Compress(payload);
  ASSERT_LT(inner.size(), payload.size());
  // The second pass's input is the first pass's output: a block without its 7-byte prefix.
  std::vector<std::uint8_t> passRecord(inner.begin() + 7, inner.end());
  auto outer = passRecord;
  outer.insert(outer.end(), 64, 'z');  // padding so the outer pass saves space
  std::vector<std::uint8_t> compressedOuter = Compress(outer);
  ASSERT_EQ(compressedOuter[0], '!');
  // Same record, now under a prefix that states two passes and the final size.
  auto block = compressedOuter;
  std::uint32_t size = std::uint32_t(payload.size());
  std::memcpy(&block[2], &size, 4);
  block[6] = 1;
  block.insert(block.begin() + 7, std::uint8_t(2));
  std::vector<std::uint8_t> out;
  // The padding decodes as trailing bytes of the first pass's output, which the second pass ignores.
  ASSERT_EQ(Decompress(block, out), 0u);
  EXPECT_EQ(out, payload);
}

namespace {

// A tree in which every byte's code is its own 8 bits: a pass through it copies its data.
std::vector<bool> IdentityTree() {
  std::vector<bool> bits;
  auto walk = [&](auto& self, int depth, int prefix) -> void {
    bits.push_back(depth < 8);
    if (depth == 8) {
      for (int bit = 7; bit >= 0; --bit) bits.push_back((prefix >> bit) & 1);
      return;
    }
    self(self, depth + 1, prefix << 1);
    self(self, depth + 1, prefix << 1 | 1);
  };
  walk(walk, 0, 0);
  return bits;
}

// Passes of `size` bytes each: the last decodes an ordinary record, every one before it copies through the
// identity tree the record of the next, with zeros after it that the next pass ignores.
std::vector<std::uint8_t> FullSizePasses(unsigned passes, std::uint32_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::uint32_t i = 0; i < size; i += 97) payload[i] = std::uint8_t(i);
  auto inner = Compress(payload);
  std::vector<std::uint8_t> level(inner.begin() + 7, inner.end());
  const std::vector<bool> identity = IdentityTree();
  const std::size_t wrapping = PassRecord(identity, {}, 8).size();
  level.resize(size - (passes - 2) * wrapping);
  for (unsigned pass = 1; pass < passes; ++pass) level = PassRecord(identity, level, 8);
  std::vector<std::uint8_t> block{'!', '*', 0, 0, 0, 0, 1, std::uint8_t(passes)};
  std::memcpy(&block[2], &size, 4);
  block.insert(block.end(), level.begin(), level.end());
  return block;
}

}  // namespace

TEST(Huffman, PassesTogetherMayNotDecodeFarBeyondThePayload) {
  constexpr std::uint32_t kSize = 1u << 20;
  struct Case {
    unsigned passes;
    DWORD status;
  };
  for (const Case c : {Case{3, 0}, Case{5, 87}, Case{255, 87}}) {
    auto block = FullSizePasses(c.passes, kSize);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(Decompress(block, out), c.status) << c.passes << " passes";
    EXPECT_EQ(out.size(), c.status ? 0u : kSize) << c.passes << " passes";
  }
}
