#include "agent/protocol/consolerelay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace kes::agent;

namespace {

// A byte stream in memory that records the size of every block asked for.
struct MemoryStream {
  std::vector<std::uint8_t> bytes;
  std::size_t position = 0;
  std::vector<std::uint32_t> reads, writes;
  bool failWrites = false;

  RelayStream Stream() {
    return {[this](void* data, std::uint32_t size) {
              reads.push_back(size);
              if (bytes.size() - position < size) return false;
              std::memcpy(data, bytes.data() + position, size);
              position += size;
              return true;
            },
            [this](const void* data, std::uint32_t size) {
              if (failWrites) return false;
              writes.push_back(size);
              auto* p = static_cast<const std::uint8_t*>(data);
              bytes.insert(bytes.end(), p, p + size);
              return true;
            }};
  }

  void Word(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

TEST(ConsoleRelay, TextMessagesLeaveAsThreeBlocksAndReadBack) {
  MemoryStream memory;
  auto stream = memory.Stream();
  const std::u16string text = u"dir C:\\ \u00e9\U0001F600\r\n";
  ASSERT_TRUE(WriteRelayText(stream, kRelayStdOutput, text));
  ASSERT_TRUE(WriteRelayText(stream, kRelayStdError, u""));
  ASSERT_TRUE(WriteRelayEnd(stream, 0));
  EXPECT_EQ(memory.writes, (std::vector<std::uint32_t>{4, 4, static_cast<std::uint32_t>(2 * text.size()), 4, 4, 4, 4}));
  // Little-endian type, length and UTF-16LE text.
  EXPECT_EQ(memory.bytes[0], 3);
  EXPECT_EQ(memory.bytes[4], 2 * text.size());
  EXPECT_EQ(memory.bytes[8], 'd');
  EXPECT_EQ(memory.bytes[9], 0);

  RelayReader reader(RelayDirection::kToClient);
  RelayMessage message;
  ASSERT_EQ(reader.Read(stream, message), RelayRead::kMessage);
  EXPECT_EQ(message.type, kRelayStdOutput);
  EXPECT_EQ(message.text, text);
  ASSERT_EQ(reader.Read(stream, message), RelayRead::kMessage);
  EXPECT_EQ(message.type, kRelayStdError);
  EXPECT_TRUE(message.text.empty());
  ASSERT_EQ(reader.Read(stream, message), RelayRead::kMessage);
  EXPECT_EQ(message.type, kRelayClose);
  EXPECT_EQ(message.value, 0u);
  EXPECT_EQ(reader.Read(stream, message), RelayRead::kFailed);
  // Fields are read with the sizes they were written with.
  EXPECT_EQ(memory.reads, (std::vector<std::uint32_t>{4, 4, static_cast<std::uint32_t>(2 * text.size()), 4, 4, 4, 4, 4}));
}

TEST(ConsoleRelay, ClientMessagesAsTheAgentReadsThem) {
  MemoryStream memory;
  auto stream = memory.Stream();
  ASSERT_TRUE(WriteRelaySignal(stream, kRelayClientReady));
  ASSERT_TRUE(WriteRelayInput(stream, u"echo hi\r\n"));
  ASSERT_TRUE(WriteRelaySignal(stream, 99));
  ASSERT_TRUE(WriteRelaySignal(stream, kRelayStdOutput));
  ASSERT_TRUE(WriteRelaySignal(stream, kRelayBreak));
  ASSERT_TRUE(WriteRelaySignal(stream, kRelayClose));

  RelayReader reader(RelayDirection::kToAgent, kRelayMaxInputBytes);
  struct Expected {
    RelayRead result;
    std::uint32_t type;
    std::u16string text;
  };
  const Expected expected[] = {
      {RelayRead::kMessage, kRelayClientReady, u""},
      {RelayRead::kMessage, kRelayInput, u"echo hi\r\n"},
      {RelayRead::kIgnored, 99, u""},
      // An agent-to-client type reaching the agent is a bare unknown type.
      {RelayRead::kIgnored, kRelayStdOutput, u""},
      {RelayRead::kMessage, kRelayBreak, u""},
      {RelayRead::kMessage, kRelayClose, u""},
      {RelayRead::kFailed, 0, u""},
  };
  for (const auto& e : expected) {
    RelayMessage message;
    EXPECT_EQ(reader.Read(stream, message), e.result) << e.type;
    if (e.result == RelayRead::kFailed) continue;
    EXPECT_EQ(message.type, e.type);
    EXPECT_EQ(message.text, e.text);
  }
}

TEST(ConsoleRelay, HostileLengthsAreRefusedBeforeTheTextIsRead) {
  struct Case {
    const char* name;
    std::uint32_t cap;
    std::uint32_t length;
    std::size_t bodyBytes;  // how many bytes of text follow
    RelayRead result;
  };
  const Case cases[] = {
      {"all ones", kRelayMaxInputBytes, 0xFFFFFFFFu, 16, RelayRead::kTooLong},
      {"one above the cap", kRelayMaxInputBytes, kRelayMaxInputBytes + 2, 16, RelayRead::kTooLong},
      {"the cap itself", kRelayMaxInputBytes, kRelayMaxInputBytes, kRelayMaxInputBytes, RelayRead::kMessage},
      {"a cap above the bound is clamped", 0xFFFFFFFFu, kRelayMaxTextBytes + 2, 16, RelayRead::kTooLong},
      {"odd", kRelayMaxInputBytes, 3, 3, RelayRead::kOddLength},
      {"text cut short", kRelayMaxInputBytes, 10, 4, RelayRead::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream memory;
    memory.Word(kRelayInput);
    memory.Word(c.length);
    memory.bytes.resize(memory.bytes.size() + c.bodyBytes, 'a');
    auto stream = memory.Stream();
    RelayReader reader(RelayDirection::kToAgent, c.cap);
    RelayMessage message;
    EXPECT_EQ(reader.Read(stream, message), c.result);
    EXPECT_EQ(message.length, c.length);
    if (c.result == RelayRead::kTooLong || c.result == RelayRead::kOddLength) {
      // Only the type and the length were read: no block of the announced size was asked for.
      EXPECT_EQ(memory.reads, (std::vector<std::uint32_t>{4, 4}));
      EXPECT_TRUE(message.text.empty());
    }
    if (c.result == RelayRead::kMessage) {
      EXPECT_EQ(message.text.size(), c.length / 2);
    }
  }
}

TEST(ConsoleRelay, ATruncatedHeaderIsAFailedRead) {
  for (std::size_t size : {0u, 2u, 4u, 6u}) {
    MemoryStream memory;
    memory.Word(kRelayInput);
    memory.Word(8);
    memory.bytes.resize(size);
    auto stream = memory.Stream();
    RelayMessage message;
    EXPECT_EQ(RelayReader(RelayDirection::kToAgent).Read(stream, message), RelayRead::kFailed) << size;
  }
  // The end message without its value.
  MemoryStream memory;
  memory.Word(kRelayClose);
  auto stream = memory.Stream();
  RelayMessage message;
  EXPECT_EQ(RelayReader(RelayDirection::kToClient).Read(stream, message), RelayRead::kFailed);
}

TEST(ConsoleRelay, InputIsSplitIntoMessagesTheAgentTakes) {
  constexpr std::size_t kPiece = kRelayMaxInputBytes / 2;
  std::u16string text(kPiece + 100, u'x');
  // A surrogate pair across the cut moves whole into the second message.
  text[kPiece - 1] = 0xD83D;
  text[kPiece] = 0xDE00;
  MemoryStream memory;
  auto stream = memory.Stream();
  ASSERT_TRUE(WriteRelayInput(stream, text));
  ASSERT_TRUE(WriteRelayInput(stream, u""));

  RelayReader reader(RelayDirection::kToAgent, kRelayMaxInputBytes);
  RelayMessage first, second, none;
  ASSERT_EQ(reader.Read(stream, first), RelayRead::kMessage);
  ASSERT_EQ(reader.Read(stream, second), RelayRead::kMessage);
  EXPECT_EQ(reader.Read(stream, none), RelayRead::kFailed);
  EXPECT_EQ(first.text.size(), kPiece - 1);
  EXPECT_EQ(second.text.substr(0, 2), std::u16string(u"\U0001F600"));
  EXPECT_EQ(first.text + second.text, text);
}

TEST(ConsoleRelay, WritersReportAFailedStreamAndRefuseOverlongText) {
  MemoryStream memory;
  auto stream = memory.Stream();
  EXPECT_FALSE(WriteRelayText(stream, kRelayStdOutput, std::u16string(kRelayMaxTextBytes / 2 + 1, u'a')));
  EXPECT_TRUE(memory.bytes.empty());
  EXPECT_TRUE(WriteRelayText(stream, kRelayStdOutput, std::u16string(kRelayMaxTextBytes / 2, u'a')));

  memory.failWrites = true;
  EXPECT_FALSE(WriteRelaySignal(stream, kRelayClientReady));
  EXPECT_FALSE(WriteRelayText(stream, kRelayStdOutput, u"x"));
  EXPECT_FALSE(WriteRelayEnd(stream));
  EXPECT_FALSE(WriteRelayInput(stream, u"x"));

  RelayStream empty;
  RelayMessage message;
  EXPECT_FALSE(WriteRelaySignal(empty, kRelayBreak));
  EXPECT_EQ(RelayReader(RelayDirection::kToAgent).Read(empty, message), RelayRead::kFailed);
}

}  // namespace
