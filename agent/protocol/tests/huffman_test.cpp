#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <iterator>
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

// Inputs of every shape the coder meets, each packed with and without passes and under several bounds:
// what each gives (packed or not, the length, the whole buffer after) is held by one hash per input, so a
// faster coder that wrote one bit differently, kept another pass or left a buffer changed is caught.
TEST(HuffmanBlocks, EveryShapeAndSettingPacksAsItAlwaysHas) {
  const auto randomBytes = [](std::size_t size, unsigned values, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random() % values);
    return out;
  };
  // Half the bytes one value, a quarter the next and so on.
  const auto skewedBytes = [](std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(0x40 + __builtin_ctz(random() | 0x80000000u));
    return out;
  };
  std::vector<std::uint8_t> everyValue(256), everyValueOften;
  for (int v = 0; v < 256; ++v) everyValue[v] = static_cast<std::uint8_t>(v);
  for (int i = 0; i < 40; ++i) everyValueOften.insert(everyValueOften.end(), everyValue.begin(), everyValue.end());
  std::shuffle(everyValueOften.begin(), everyValueOften.end(), std::mt19937(5));
  auto halfZero = randomBytes(20 << 10, 256, 21);
  for (std::size_t i = 0; i < halfZero.size(); i += 2) halfZero[i] = 0;
  std::vector<std::uint8_t> chain;
  for (std::uint32_t v = 0, a = 1, b = 1; v < 25; ++v, a = std::exchange(b, a + b))
    chain.insert(chain.end(), a, static_cast<std::uint8_t>(v));
  std::shuffle(chain.begin(), chain.end(), std::mt19937(9));
  const std::u16string runs = std::u16string(20000, u'a') + std::u16string(3000, u'b') + std::u16string(500, u'c');
  // Equal weights everywhere, between leaves and between leaves and joins: where the tie rule decides.
  const auto withCounts = [](auto countOf, int values, unsigned seed) {
    std::vector<std::uint8_t> out;
    for (int v = 0; v < values; ++v) out.insert(out.end(), countOf(v), static_cast<std::uint8_t>(v * 7 + 3));
    std::shuffle(out.begin(), out.end(), std::mt19937(seed));
    return out;
  };
  const auto flat = withCounts([](int) { return 100; }, 16, 22);
  const auto equalPairs = withCounts([](int v) { return 1 << (v / 2); }, 20, 23);
  const auto rising = withCounts([](int v) { return v + 1; }, 36, 24);
  const auto threes = withCounts([](int v) { return (v % 3 + 1) * 20; }, 30, 25);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"sixteen values, 100 each", flat, 0x88545608177e7ff9u},
      {"counts in equal pairs", equalPairs, 0xb83fa321c4ab5524u},
      {"counts 1 to 36", rising, 0xe2f51d93268d1ce5u},
      {"counts 20, 40, 60 over and over", threes, 0x41b424c751d5c011u},
      {"empty", {}, 0xa8c7f832281a39c5u},
      {"one byte", {7}, 0xa8c7f832281a39c5u},
      {"two values", {1, 2}, 0xa8c7f832281a39c5u},
      {"two values, 1000 bytes", randomBytes(1000, 2, 1), 0x3e8198a70a90ef18u},
      {"every value once", everyValue, 0xa8c7f832281a39c5u},
      {"every value 40 times", everyValueOften, 0xa8c7f832281a39c5u},
      {"every value, half of them 0", halfZero, 0x678a89cec6b426du},
      {"random, 10 bytes", randomBytes(10, 256, 2), 0xa8c7f832281a39c5u},
      {"random, 100 bytes", randomBytes(100, 256, 3), 0xa8c7f832281a39c5u},
      {"random, 4 KiB", randomBytes(4 << 10, 256, 4), 0xa8c7f832281a39c5u},
      {"random, 200 KiB", randomBytes(200 << 10, 256, 5), 0xa8c7f832281a39c5u},
      {"two hundred values, 64 KiB", randomBytes(64 << 10, 200, 20), 0x83b1b38c5277c1bdu},
      {"three values, 10 bytes", randomBytes(10, 3, 6), 0xa8c7f832281a39c5u},
      {"thirteen values, 1200 bytes: a block of exactly half", randomBytes(1200, 13, 30), 0xf37cddae35e02a7bu},
      {"five values, 300 bytes", randomBytes(300, 5, 7), 0x462c1f49af31b330u},
      {"seventeen values, 5000 bytes", randomBytes(5000, 17, 8), 0xa8c99f61c8a813f1u},
      {"five values, 100 KiB", randomBytes(100 << 10, 5, 9), 0x89da7f28c36e6f24u},
      {"skewed, 1000 bytes", skewedBytes(1000, 10), 0x3da33fecdea25ff6u},
      {"skewed, 50 KiB", skewedBytes(50 << 10, 11), 0x31ef2e5dd427bfbbu},
      {"skewed, 200 KiB", skewedBytes(200 << 10, 12), 0x3f4baeefc832738du},
      {"codes of 24 bits", chain, 0x4e1d8ace4a2653deu},
      {"answer of 10 bytes", AnswerText(10, 13), 0xa8c7f832281a39c5u},
      {"answer of 64 bytes", AnswerText(64, 14), 0x7f8362cbccb889a9u},
      {"answer of 700 bytes", AnswerText(700, 15), 0x4331d8e3dccf5849u},
      {"answer of 3 KiB", AnswerText(3 << 10, 16), 0xf0c1032741db9ae2u},
      {"answer of 3200 bytes", AnswerText(3200, 17), 0x2d2c00cf2ede9d84u},
      {"answer of 30 KiB", AnswerText(30 << 10, 18), 0x6474c174bbc18ab1u},
      {"answer of 200 KiB", AnswerText(200 << 10, 19), 0x8c9cd121e76a3d34u},
      {"runs where a later pass would save between 1 and 2 %",
       Utf16(std::u16string(757, u'a') + std::u16string(33, u'b') + std::u16string(64, u'c')), 0x79249f4c7941f966u},
      {"runs of three characters", Utf16(runs), 0xe4c9281fb70a46b7u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t hash = 0xcbf29ce484222325u;
    const auto mix = [&](std::uint64_t value, int bytes) {
      for (int b = 0; b < bytes; ++b) hash = (hash ^ ((value >> (8 * b)) & 0xFF)) * 0x100000001b3u;
    };
    for (const int multiPass : {0, 1}) {
      for (const std::uint32_t maxExpansion : {0u, 2u, 16u, 64u}) {
        auto buffer = c.data;
        std::uint32_t length = 0;
        const bool packed = CHuffmanCoder::Compress(buffer.data(), static_cast<std::uint32_t>(buffer.size()), length,
                                                    multiPass, maxExpansion);
        mix(packed, 1);
        if (!packed) {
          EXPECT_EQ(buffer, c.data) << multiPass << " " << maxExpansion;
          continue;
        }
        mix(length, 4);
        for (const std::uint8_t byte : buffer) mix(byte, 1);
        std::vector<std::uint8_t> out;
        ASSERT_EQ(CHuffmanCoder::Decompress(buffer.data(), length, out, static_cast<std::uint32_t>(c.data.size())), 0u);
        EXPECT_EQ(out, c.data) << multiPass << " " << maxExpansion;
      }
    }
    EXPECT_EQ(hash, c.hash) << std::hex << "0x" << hash << "u";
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

// A pass wrapped around another that saves it 2 percent or less is one no coder keeps: a block of them
// would make the reader decode the message up to 255 times over, so it is refused.
TEST(HuffmanBlocks, ALaterPassThatSavesTooLittleIsRefused) {
  // Two values, 43 and 57 in a hundred: the one pass over them gives bytes whose own pass saves about 1 %.
  std::mt19937 random(11);
  std::vector<std::uint8_t> data(2u << 20);
  for (auto& byte : data) byte = random() % 100 < 43 ? 'a' : 'b';
  const auto passOver = [](std::vector<std::uint8_t> bytes) {
    std::uint32_t length = 0;
    EXPECT_TRUE(CHuffmanCoder::Compress(bytes.data(), static_cast<std::uint32_t>(bytes.size()), length, 0));
    return std::vector<std::uint8_t>(bytes.begin() + 9, bytes.begin() + length);
  };
  const auto first = passOver(data), second = passOver(first);
  const double saved = 1.0 - double(second.size()) / double(first.size());
  ASSERT_GT(saved, 0.0);
  ASSERT_LE(saved, 0.02);
  std::vector<std::uint8_t> block(std::begin(CHuffmanCoder::kMagic), std::end(CHuffmanCoder::kMagic));
  block.insert(block.end(), {0, 0, 0, 0, 1, 2});
  const auto size = static_cast<std::uint32_t>(data.size());
  std::memcpy(block.data() + 4, &size, 4);
  block.insert(block.end(), second.begin(), second.end());
  std::vector<std::uint8_t> out;
  EXPECT_EQ(CHuffmanCoder::Decompress(block.data(), block.size(), out, size), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(out.empty());
  // What the coder keeps over several passes still reads back.
  const auto runs = Utf16(std::u16string(20000, u'a') + std::u16string(3000, u'b') + std::u16string(500, u'c'));
  const auto several = Compressed(runs);
  ASSERT_GT(several[9], 1);
  ASSERT_EQ(CHuffmanCoder::Decompress(several.data(), several.size(), out, 1 << 20), 0u);
  EXPECT_EQ(out, runs);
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
