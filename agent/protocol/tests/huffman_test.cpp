#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "agent/protocol/huffman.h"
#include "platform/tests/sanitized.h"

using kes::agent::CHuffmanCoder;

namespace {

std::vector<std::uint8_t> Utf16(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

std::vector<std::uint8_t> Compressed(std::vector<std::uint8_t> data) {
  std::uint32_t length = 0;
  EXPECT_TRUE(CHuffmanCoder::Compress(data.data(), static_cast<std::uint32_t>(data.size()), length, 1));
  data.resize(length);
  return data;
}

std::uint64_t Fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3u;
  return hash;
}

// UTF-16 text of named values with random digits, about `bytes` long: the shape of an inventory answer.
std::vector<std::uint8_t> AnswerText(std::size_t bytes, unsigned seed) {
  static const char16_t* const kNames[] = {u"OSPhysKB", u"AvailPhysKB", u"DeviceLocator", u"BankLabel", u"Capacity"};
  std::mt19937 random(seed);
  std::u16string text;
  for (std::size_t i = 0; text.size() * 2 < bytes; ++i) {
    text += u"<FD><N>";
    text += kNames[i % 5];
    text += u"</N>";
    for (int d = 0; d < 6; ++d) text += static_cast<char16_t>(u'0' + random() % 10);
    text += u"</FD>";
  }
  return Utf16(text);
}

}  // namespace

TEST(HuffmanCodes, LighterNodeTakesTheOneBit) {
  const std::vector<std::uint8_t> data = {'a', 'a', 'a', 'b', 'b', 'b', 'b', 'b'};
  auto codes = CHuffmanCoder::Codes(data.data(), data.size());
  EXPECT_EQ(codes['a'], "1");
  EXPECT_EQ(codes['b'], "0");
  // Equal weights: the entry listed first (the smaller value) goes left.
  const std::vector<std::uint8_t> even = {'x', 'y'};
  codes = CHuffmanCoder::Codes(even.data(), even.size());
  EXPECT_EQ(codes['x'], "0");
  EXPECT_EQ(codes['y'], "1");
}

// The blocks the coder has always written, byte for byte: what a peer of an earlier build reads, and no
// larger than before.
TEST(HuffmanBlocks, BlocksAreTheOnesTheCoderHasAlwaysWritten) {
  std::mt19937 random(3);
  std::vector<std::uint8_t> skewed;
  for (int i = 0; i < 100000; ++i) skewed.push_back(static_cast<std::uint8_t>(random() % (1 + i % 37) * (i % 3)));
  std::vector<std::uint8_t> letters;
  for (int i = 0; i < 200000; ++i) letters.push_back(static_cast<std::uint8_t>("abcdefgh"[random() % 8] + (i % 97 == 0)));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::size_t size;
    std::uint64_t hash;
  };
  const std::u16string runs = std::u16string(20000, u'a') + std::u16string(3000, u'b') + std::u16string(500, u'c');
  const Case cases[] = {
      {"a short answer", AnswerText(700, 1), 391, 0x0ee3a257dbd02393u},
      {"an answer of 3 KiB", AnswerText(3 << 10, 2), 1382, 0x1481e9eb5b08e807u},
      {"an answer of 30 KiB, two passes", AnswerText(30 << 10, 3), 12195, 0xe09d6cd11778f336u},
      {"an answer of 300 KiB", AnswerText(300 << 10, 4), 118801, 0x32556409d8113b4fu},
      {"skewed bytes", skewed, 50255, 0x5a883cdd582fb108u},
      {"eight letters", letters, 78164, 0xa654bdf54efaf738u},
      {"runs of three characters, four passes", Utf16(runs), 597, 0xabbe0607c5818384u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = Compressed(c.data);
    EXPECT_EQ(block.size(), c.size);
    EXPECT_EQ(Fnv1a(block), c.hash);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(CHuffmanCoder::Decompress(block.data(), block.size(), out, 1 << 20), 0u);
    EXPECT_EQ(out, c.data);
  }
}

TEST(HuffmanBlocks, FrameTagsGoOutAsABlockAndComeBackExact) {
  std::u16string text;
  for (int i = 0; i < 4000; ++i) text += u"<FD>";
  const auto plain = Utf16(text);
  const auto block = Compressed(plain);
  ASSERT_GT(block.size(), 10u);
  EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + 4), (std::vector<std::uint8_t>{0x21, 0, 0x2A, 0}));
  std::uint32_t declared;
  std::memcpy(&declared, block.data() + 4, 4);
  EXPECT_EQ(declared, plain.size());
  EXPECT_EQ(block[8], 1);
  EXPECT_GE(block[9], 1);
  CHuffmanCoder::BlockHead head;
  ASSERT_TRUE(CHuffmanCoder::ReadHead(block.data(), block.size(), head));
  EXPECT_EQ(head.declared, plain.size());
  EXPECT_EQ(head.passes, block[9]);
  EXPECT_EQ(head.body, 10u);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(CHuffmanCoder::Decompress(block.data(), block.size(), out, 1 << 20), 0u);
  EXPECT_EQ(out, plain);

  // Without the multi-pass flag the one pass starts right after the flag.
  auto single = plain;
  std::uint32_t length = 0;
  ASSERT_TRUE(CHuffmanCoder::Compress(single.data(), static_cast<std::uint32_t>(single.size()), length, 0));
  EXPECT_EQ(single[8], 0);
  ASSERT_TRUE(CHuffmanCoder::ReadHead(single.data(), length, head));
  EXPECT_EQ(head.declared, plain.size());
  EXPECT_EQ(head.passes, 1u);
  EXPECT_EQ(head.body, 9u);
  ASSERT_EQ(CHuffmanCoder::Decompress(single.data(), length, out, 1 << 20), 0u);
  EXPECT_EQ(out, plain);
}

TEST(HuffmanBlocks, MixedDataRoundTripsOverSeveralPasses) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<std::uint8_t>("abcdefgh"[random() % 8] + (i % 97 == 0)));
  const auto block = Compressed(data);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(CHuffmanCoder::Decompress(block.data(), block.size(), out, 1 << 20), 0u);
  EXPECT_EQ(out, data);
}

// Counts 1, 1, 2, 3, 5, ... make a chain-shaped tree: its rarest values' codes run to 24 bits, past what
// one look-up of the decoder reads, and they come amid short ones anywhere in the stream.
TEST(HuffmanBlocks, CodesLongerThanOneLookUpDecodeAmidShortOnes) {
  std::vector<std::uint8_t> data;
  std::uint32_t a = 1, b = 1;
  for (int v = 0; v < 25; ++v) {
    data.insert(data.end(), a, static_cast<std::uint8_t>(v));
    a = std::exchange(b, a + b);
  }
  std::shuffle(data.begin(), data.end(), std::mt19937(3));
  const auto codes = CHuffmanCoder::Codes(data.data(), data.size());
  EXPECT_EQ(codes[0].size(), 24u);
  EXPECT_EQ(codes[24].size(), 1u);
  const auto block = Compressed(data);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(CHuffmanCoder::Decompress(block.data(), block.size(), out, 1 << 20), 0u);
  EXPECT_EQ(out, data);
  // Cut short in the middle of the stream, where codes are read a word at a time, the block is refused.
  auto cut = block;
  const std::size_t tree = cut[10] | cut[11] << 8;
  const std::size_t codeBytes = cut.size() - 10 - tree - 8;
  cut.resize(cut.size() - codeBytes / 2);
  const std::uint32_t left = static_cast<std::uint32_t>(codeBytes - codeBytes / 2);
  std::memcpy(cut.data() + 10 + tree, &left, 4);
  EXPECT_EQ(CHuffmanCoder::Decompress(cut.data(), cut.size(), out, 1 << 20), ERROR_INVALID_PARAMETER);
}

TEST(HuffmanBlocks, WhatCannotShrinkStaysAsItIs) {
  std::vector<std::uint8_t> empty, same(1000, 0x55), tiny = {1, 2, 3};
  std::uint32_t length = 0;
  EXPECT_FALSE(CHuffmanCoder::Compress(empty.data(), 0, length, 1));
  EXPECT_FALSE(CHuffmanCoder::Compress(same.data(), 1000, length, 1));
  EXPECT_EQ(same, std::vector<std::uint8_t>(1000, 0x55));
  EXPECT_FALSE(CHuffmanCoder::Compress(tiny.data(), 3, length, 1));
}

TEST(HuffmanBlocks, ShortOrUnmarkedPayloadsAreCopied) {
  const std::vector<std::vector<std::uint8_t>> payloads = {
      {}, {0x21, 0, 0x2A, 0, 5, 0, 0, 0, 1}, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}};
  for (const auto& payload : payloads) {
    CHuffmanCoder::BlockHead head;
    EXPECT_FALSE(CHuffmanCoder::ReadHead(payload.data(), payload.size(), head));
    std::vector<std::uint8_t> out;
    EXPECT_EQ(CHuffmanCoder::Decompress(payload.data(), payload.size(), out, 1 << 20), 0u);
    EXPECT_EQ(out, payload);
  }
}

// A long block's codes are decoded through a look-up table, a short one's (a request's) by walking the tree.
TEST(HuffmanBlocks, MalformedBlocksAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
  };
  std::vector<Case> cases;
  for (const int items : {500, 12}) {
    std::u16string text;
    for (int i = 0; i < items; ++i) text += u"<FD>x</FD>";
    const auto good = Compressed(Utf16(text));
    auto with = [&](const char* name, auto change) {
      auto block = good;
      change(block);
      cases.push_back({name, block});
    };
    with("claims 4 GiB", [](auto& b) { b[4] = b[5] = b[6] = b[7] = 0xFF; });
    with("claims one byte more", [](auto& b) { b[4] += 1; });
    with("pass count 0", [](auto& b) { b[9] = 0; });
    with("pass count above the passes", [](auto& b) { b[9] += 1; });
    with("tree of 323 bytes", [](auto& b) { b[10] = 323 & 0xFF; b[11] = 323 >> 8; });
    with("tree of 1 byte", [](auto& b) { b[10] = 1; b[11] = 0; });
    with("truncated codes", [](auto& b) { b.resize(b.size() - 3); });
    with("leaf-first tree", [](auto& b) { b[12] &= 0x7F; });
    with("last-byte bits 0", [&](auto& b) {
      const std::size_t tree = b[10] | b[11] << 8;
      b[10 + tree + 4] = 0;
    });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out = {1};
    EXPECT_EQ(CHuffmanCoder::Decompress(c.block.data(), c.block.size(), out, 64u << 20), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(out.empty());
  }
}

// What a thread keeps of its pass buffers once a message is packed: a small message's room, never a large
// one's, which goes with the message as its share of the budget does. Read from the allocator's own
// figures while the packing thread still lives.
TEST(HuffmanBlocks, ALargeMessagesPackingRoomGoesOnceItIsPacked) {
  if (kes::testing::kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps no such figures";
  const auto inUse = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
  };
  for (const std::size_t size : {std::size_t(60) << 10, std::size_t(1020) << 10, std::size_t(3) << 20}) {
    long kept = 0;
    std::thread([&] {
      std::vector<std::uint8_t> message(size);
      std::mt19937 random(7);
      for (auto& byte : message) byte = static_cast<std::uint8_t>("ABCD"[random() % 4]);
      const long before = inUse();
      std::uint32_t packed = 0;
      EXPECT_TRUE(kes::agent::CHuffmanCoder::Compress(message.data(), static_cast<std::uint32_t>(size), packed,
                                                      size > (64u << 10) ? 0 : 1));
      kept = inUse() - before;
    }).join();
    EXPECT_LE(kept, static_cast<long>(kes::agent::CHuffmanCoder::kKeptPassBuffer) * 2) << size;
  }
}
