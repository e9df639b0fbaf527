#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/cryptor.h"
#include "transport/packet.h"

using dataManagement::serializeObj;
using namespace NetworkCom;

namespace {

std::vector<std::uint8_t> PacketBytes(std::string_view s) { return {s.begin(), s.end()}; }

// A body whose entries are loaded back as a receiver sees them.
void Reload(serializeObj& body) { ASSERT_TRUE(body.LoadBuffer(body.Serialize())); }

}  // namespace

TEST(PacketBody, TextEntryOfOneCharacter) {
  serializeObj body;
  body.AddText(u"x", "T");
  EXPECT_EQ(body.Serialize(), PacketBytes(std::string_view("<T>x\0\0\0</T>", 11)));
  body.AddText(nullptr, "N");
  Reload(body);
  std::u16string text;
  ASSERT_TRUE(body.GetText("T", text));
  EXPECT_EQ(text, u"x");
  ASSERT_TRUE(body.GetText("N", text));
  EXPECT_EQ(text, u"");
}

TEST(PacketBody, EntriesKeepTheirOrderAndAreFoundByTag) {
  serializeObj body;
  std::uint32_t number = 0x01020304;
  std::uint8_t flag = 1;
  body.AddEntry("aa", 2, "A");
  body.AddEntry(&number, 4, "EM");
  body.AddEntry(&flag, 1, "ED");
  EXPECT_EQ(body.Serialize(), PacketBytes(std::string_view("<A>aa</A><EM>\x04\x03\x02\x01</EM><ED>\x01</ED>", 32)));
  Reload(body);
  std::uint32_t em = 0;
  std::uint8_t ed = 0;
  EXPECT_TRUE(body.GetEntryUInt32("EM", em));
  EXPECT_EQ(em, 0x01020304u);
  EXPECT_TRUE(body.GetEntryByte("ED", ed));
  EXPECT_EQ(ed, 1);
  // Too long for the reader: absent, destination untouched.
  std::uint8_t small = 7;
  EXPECT_FALSE(body.GetEntryByte("EM", small));
  EXPECT_EQ(small, 7);
  char two[2] = {};
  EXPECT_FALSE(body.GetFixed("EM", two, 2));
  // GetBytes refuses it too, and tells it from an absent entry by the length it reports.
  std::uint32_t size = 2;
  EXPECT_FALSE(body.GetBytes("EM", two, size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(two[0], 0);
  size = 2;
  EXPECT_FALSE(body.GetBytes("missing", two, size));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(body.GetEntryUInt32("missing", em));
}

TEST(PacketBody, TagSearchIsByBytesNotByEntries) {
  serializeObj body;
  ASSERT_TRUE(body.LoadBuffer(PacketBytes("<A>x<B>inner</B></A><B>outer</B><C>no end")));
  std::uint32_t size = 16;
  char value[16] = {};
  ASSERT_TRUE(body.GetBytes("B", value, size));
  EXPECT_EQ(std::string(value, size), "inner");
  EXPECT_FALSE(body.GetBytes("C", value, size));
  serializeObj empty;
  EXPECT_FALSE(empty.GetBytes("A", value, size));
}

TEST(PacketBody, RetcodeTexts) {
  EXPECT_EQ(serializeObj::RetcodeToText(retcode::Make(2, -5, u"x")), u"2|-5|x");
  struct Case {
    std::u16string text;
    bool parses;
    int kind;
    std::int64_t code;
    std::u16string message;
  };
  const Case cases[] = {
      {u"2|-5|x", true, 2, -5, u"x"},
      {u"2|13|", true, 2, 13, u""},
      {u"7", false, 7, 0, u""},
      {u"2||m", false, 2, 0, u"m"},
      {u"", false, 0, 0, u""},
      {u"4|-9223372036854775808|a|b", true, 4, INT64_MIN, u"a|b"},
      {u"1|123456789012", true, 1, 123456789012, u""},
      // Numbers beyond int64 from a peer hold at its limits instead of wrapping round to a chosen code.
      {u"2|99999999999999999999|", true, 2, INT64_MAX, u""},
      {u"2|-99999999999999999999|", true, 2, INT64_MIN, u""},
      {u"2|20000000000000000000|", true, 2, INT64_MAX, u""},
      {u"2|184467440737095516160|", true, 2, INT64_MAX, u""},
      {u"2|9223372036854775808|", true, 2, INT64_MAX, u""},
      {u"2|-9223372036854775809|", true, 2, INT64_MIN, u""},
  };
  for (const auto& c : cases) {
    retcode rc = retcode::Make(9, 9);
    EXPECT_EQ(serializeObj::TextToRetcode(c.text, rc), c.parses);
    EXPECT_EQ(rc, retcode::Make(std::uint8_t(c.kind), c.code, c.message.c_str()));
  }
  serializeObj body;
  body.AddRetcode(retcode::Make(4, 0xFFFFFFFF1LL, u"detail"), "ER");
  Reload(body);
  retcode back;
  ASSERT_TRUE(body.GetRetcode("ER", back));
  EXPECT_EQ(back, retcode::Make(4, 0xFFFFFFFF1LL, u"detail"));
}

TEST(PacketBody, HexForms) {
  serializeObj body;
  EXPECT_FALSE(body.LoadHex("3c5"));
  EXPECT_FALSE(body.LoadHex("3z"));
  ASSERT_TRUE(body.LoadHex("3c543e"));
  EXPECT_EQ(body.Loaded(), PacketBytes("<T>"));
  serializeObj out;
  out.AddEntry("\xAB", 1, "K");
  EXPECT_EQ(out.ToHexString(), "3c4b3eab3c2f4b3e");
}

TEST(PacketBody, DataObjectEntry) {
  CoreObjects::ODataObject bag;
  bag.SetStringW("uid", u"DOM\\user");
  bag.SetInt32("n", 42);
  serializeObj body;
  body.AddDataObject(bag, "ACR");
  Reload(body);
  CoreObjects::ODataObject back;
  ASSERT_TRUE(body.GetDataObject("ACR", back));
  EXPECT_EQ(back.GetStringW("uid"), u"DOM\\user");
  EXPECT_EQ(back.GetInt32("n"), 42);
}

TEST(PacketFrame, Checksums) {
  auto sum = [](std::string_view s) {
    return dataManagement::PayloadChecksum(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(sum(""), 0u);
  EXPECT_EQ(sum("abc"), 294u);
  EXPECT_EQ(sum("abcd"), 0x64636261u);
  EXPECT_EQ(sum("abcde"), 0x646362C6u);
  EXPECT_EQ(sum("\xFF\xFF\xFF\xFF\x02\x00\x00\x00"), 1u);  // wraps
}

TEST(PacketFrame, HeaderIsElevenLittleEndianWords) {
  CNetComPacket packet(PT_REPLY, 0x11223344);
  EXPECT_EQ(packet.GetType(), PT_REPLY);
  FrameHeader header = packet.header;
  header[HW_PAYLOAD_LENGTH] = 5;
  header[HW_FRAME_LENGTH] = 49;
  std::uint8_t bytes[kFrameHeaderSize];
  WriteFrameHeader(header, bytes);
  EXPECT_EQ(bytes[0], 49);
  EXPECT_EQ(bytes[8], 3);
  EXPECT_EQ(bytes[12], 0x44);
  EXPECT_EQ(bytes[15], 0x11);
  EXPECT_EQ(bytes[40], 5);
  EXPECT_EQ(ReadFrameHeader(bytes), header);
  EXPECT_EQ(CheckFrameHeader(header), 0u);
  header[HW_FRAME_LENGTH] = 50;
  EXPECT_EQ(CheckFrameHeader(header), 87u);
  header[HW_PAYLOAD_LENGTH] = kMaxFramePayload + 1;
  header[HW_FRAME_LENGTH] = kMaxFramePayload + 1 + kFrameHeaderSize;
  EXPECT_EQ(CheckFrameHeader(header), 87u);
}

TEST(PacketFrame, IdentifiersAreNeverShared) {
  std::vector<std::vector<std::uint32_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& ids : seen)
    threads.emplace_back([&ids] {
      for (int i = 0; i < 2000; ++i) ids.push_back(CNetComPacket(PT_REQUEST).GetId());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (const auto& ids : seen) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(all.count(0), 0u);
  EXPECT_EQ(CNetComPacket(PT_CANCEL, 77).GetId(), 77u);
}

TEST(PacketBody, EncryptedFormsRoundTrip) {
  serializeObj body;
  body.AddText(u"secret", "S");
  auto plain = body.Serialize();
  auto cipher = body.Serialize(true);
  EXPECT_NE(cipher, plain);
  EXPECT_EQ(cipher.size() % 16, 0u);  // AES blocks
  serializeObj back;
  ASSERT_TRUE(back.LoadBuffer(cipher, true));
  EXPECT_EQ(back.Loaded(), plain);
  ASSERT_TRUE(back.LoadHex(body.ToHexString(true), true));
  std::u16string text;
  ASSERT_TRUE(back.GetText("S", text));
  EXPECT_EQ(text, u"secret");
}

// A body that cannot be encrypted comes out empty, never as its plain bytes posing as cipher text.
TEST(PacketBody, AFailedEncryptionGivesNothing) {
  serializeObj body;
  body.AddText(u"password", "P");
  CryptorTesting::FailCiphers(true);
  const auto cipher = body.Serialize(true);
  const auto hex = body.ToHexString(true);
  CryptorTesting::FailCiphers(false);
  EXPECT_TRUE(cipher.empty());
  EXPECT_TRUE(hex.empty());
  EXPECT_FALSE(body.Serialize().empty());
}
