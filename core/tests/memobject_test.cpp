#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/memobject.h"
#include "core/textutil.h"

using namespace CoreObjects;

namespace {
std::vector<std::uint8_t> BytesOf(const OMemObject& m) {
  return std::vector<std::uint8_t>(m.Bytes(), m.Bytes() + m.GetSize());
}
}  // namespace

TEST(OMemObject, CopyFromAndSetDataRefuseTheirOwnBytes) {
  OMemObject a, b;
  EXPECT_FALSE(a.CopyFrom(b));  // both empty
  a.SetData("abcd", 4);
  OMemObject shared = a;
  EXPECT_FALSE(shared.CopyFrom(a));
  EXPECT_FALSE(a.SetData(a.GetData(), 2));
  EXPECT_EQ(a.GetSize(), 4u);
  EXPECT_TRUE(b.CopyFrom(a));
  EXPECT_EQ(BytesOf(b), BytesOf(a));
  EXPECT_NE(b.GetData(), a.GetData());
  EXPECT_TRUE(a.SetData(nullptr, 0));
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(shared.IsEmpty());  // shares the body
}

TEST(OMemObject, AllocKeepsOrZeroes) {
  OMemObject m;
  m.SetData("\x01\x02\x03\x04", 4);
  ASSERT_TRUE(m.Alloc(8, false));
  EXPECT_EQ(std::memcmp(m.GetData(), "\x01\x02\x03\x04", 4), 0);
  ASSERT_TRUE(m.Alloc(8, true));
  EXPECT_EQ(BytesOf(m), std::vector<std::uint8_t>(8, 0));
}

TEST(OMemObject, AttachDetachPrependAppendClone) {
  OMemObject m;
  std::uint64_t size = 99;
  EXPECT_EQ(m.Detach(size), nullptr);
  EXPECT_EQ(size, 0u);
  void* block = std::malloc(2);
  std::memcpy(block, "cd", 2);
  ASSERT_TRUE(m.Attach(block, 2));
  m.Prepend("ab", 2);
  m.Append("ef", 2);
  OMemObject clone = m.Clone();
  m.Free();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(clone.Bytes()), clone.GetSize()), "abcdef");
  void* out = clone.Detach(size);
  EXPECT_EQ(size, 6u);
  EXPECT_TRUE(clone.IsEmpty());
  std::free(out);
}

TEST(OMemObject, ExtendKeepsTheBytesForEveryHandle) {
  OMemObject m;
  bool called = false;
  EXPECT_FALSE(m.Extend(0, [&](std::uint8_t*) { called = true; }));
  EXPECT_FALSE(called);
  OMemObject shared = m;
  std::string want;
  for (int i = 0; i < 500; ++i) {
    const char piece[] = {static_cast<char>('a' + i % 26), static_cast<char>('0' + i % 10), '|'};
    ASSERT_TRUE(m.Extend(sizeof piece, [&](std::uint8_t* at) {
      // The new bytes are written while the buffer is held: no other change can come between.
      EXPECT_FALSE(shared.Lock(0));
      std::memcpy(at, piece, sizeof piece);
    }));
    want.append(piece, sizeof piece);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(shared.Bytes()), shared.GetSize()), want);
  ASSERT_TRUE(m.Alloc(3, false));  // a block with room to spare shrinks as any other
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Bytes()), m.GetSize()), "a0|");

  // A block taken whole, or set to bytes of its own length, grows from the size it was given.
  for (int way = 0; way < 2; ++way) {
    OMemObject given;
    if (way == 0) {
      void* block = std::malloc(3);
      std::memcpy(block, "xyz", 3);
      ASSERT_TRUE(given.Attach(block, 3));
    } else {
      given.SetData("xyz", 3);
    }
    const std::string tail(200, 't');
    ASSERT_TRUE(given.Extend(tail.size(), [&](std::uint8_t* at) { std::memcpy(at, tail.data(), tail.size()); }));
    std::uint64_t size = 0;
    void* out = given.Detach(size);
    EXPECT_EQ(std::string(static_cast<const char*>(out), size), "xyz" + tail);
    std::free(out);
  }
}

TEST(OMemObject, HexForms) {
  OMemObject m;
  m.SetData("\x01\xAB", 2);
  EXPECT_EQ(m.ToHexStringA(), "01AB");
  OMemObject back;
  ASSERT_TRUE(back.FromHexStringA("01ab"));
  EXPECT_EQ(BytesOf(back), BytesOf(m));
  // A bad pair or an odd length leaves the buffer as it was.
  EXPECT_FALSE(back.FromHexStringA("01AG"));
  EXPECT_FALSE(back.FromHexStringW(u"01A"));
  EXPECT_EQ(BytesOf(back), BytesOf(m));
}

TEST(TextUtil, HexTable) {
  const std::uint8_t bytes[] = {0x00, 0x1F, 0xAB};
  EXPECT_EQ(BytesToHexA(bytes, 3), "001FAB");
  EXPECT_EQ(BytesToHexA(bytes, 0), "");
  const std::uint8_t text[] = {'A', 0, 'B', 0, 0};
  EXPECT_EQ(BytesToHexW(text, 5, true), u"A.B.00");
  EXPECT_EQ(BytesToHexW(text, 5, false), u"4100420000");

  struct Case {
    const char* in;
    bool ok;
    std::vector<std::uint8_t> out;
  } cases[] = {
      {"", true, {}}, {"0a", true, {0x0A}}, {"FFfe", true, {0xFF, 0xFE}},
      {"0aF", false, {}}, {"0g", false, {}}, {"a", false, {}}, {"zz00", false, {}},
  };
  for (const auto& c : cases) {
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(1);
    std::uint64_t count = 7;
    EXPECT_EQ(HexToBytesA(c.in, out, count), c.ok) << c.in;
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + count), c.out) << c.in;
    std::free(out);
  }
}

TEST(OString, LayoutsOfWideAndNarrowText) {
  OString wide(u"ab");
  EXPECT_EQ(BytesOf(wide), (std::vector<std::uint8_t>{1, 'a', 0, 'b', 0, 0, 0}));
  OString narrow(std::string("ab"));
  EXPECT_EQ(BytesOf(narrow), (std::vector<std::uint8_t>{0, 'a', 'b', 0}));
  EXPECT_EQ(wide.GetLength(), 2u);
  EXPECT_EQ(narrow.GetLength(), 2u);
  EXPECT_TRUE(OString(static_cast<const char16_t*>(nullptr)).IsEmpty());
}

// Keeps the bytes each release of the buffer's lock leaves: what another holder may see from then on.
class ReleasedString : public OString {
 public:
  void Unlock() override {
    released.push_back(BytesOf(*this));
    OString::Unlock();
  }
  std::vector<std::vector<std::uint8_t>> released;
};

// A new text is written before the buffer is let go: another holder sees the old text or the new, never
// an empty or zeroed buffer in between.
TEST(OString, SetStringWritesUnderTheBuffersLock) {
  const struct {
    const char* what;
    void (*set)(OString&);
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"wide", [](OString& s) { s.SetString(u"ab"); }, {1, 'a', 0, 'b', 0, 0, 0}},
      {"narrow", [](OString& s) { s.SetString("ab"); }, {0, 'a', 'b', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReleasedString text;
    text.SetData("\x00old", 5);
    text.released.clear();
    c.set(text);
    EXPECT_EQ(text.released, std::vector<std::vector<std::uint8_t>>{c.bytes});
    EXPECT_EQ(BytesOf(text), c.bytes);
  }
}

TEST(OString, GetStringWidensEveryCopy) {
  OString narrow(std::string("ab"));
  OString copy = narrow;
  EXPECT_FALSE(copy.IsWide());
  EXPECT_EQ(narrow.GetString(), u"ab");
  EXPECT_TRUE(copy.IsWide());
  EXPECT_EQ(copy.GetSize(), 7u);
}

TEST(OString, BuffersTooShortForTheirMarkReadAsEmpty) {
  struct Case {
    const char* bytes;
    std::size_t size;
  } const cases[] = {{"\x01", 1}, {"\x01\x41", 2}, {"\x01\x41\x00\x42", 4}, {"\x00", 1}, {"\x00\x41", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    OMemObject buffer;
    ASSERT_TRUE(buffer.SetData(c.bytes, c.size));
    OString text(buffer);
    EXPECT_EQ(text.GetLength(), 0u);
    EXPECT_EQ(text.GetWString(), u"");
    EXPECT_TRUE(text.IsEmpty());
  }
}

TEST(OString, Validity) {
  OString s;
  s.SetData("\x01\x00", 2);
  EXPECT_FALSE(s.IsValid());
  s.SetData("\x00\x00", 2);
  EXPECT_TRUE(s.IsValid());
  EXPECT_TRUE(s.IsEmptyText());
  EXPECT_EQ(OString(u"Straße").CompareNoCase(OString(std::string("STRASSE"))) != 0, true);
  EXPECT_EQ(OString(u"Abc").CompareNoCase(OString(std::string("aBC"))), 0);
  EXPECT_TRUE(OString(u"x") == OString(std::string("x")));
  EXPECT_EQ(Int64ToWString(-9223372036854775807LL - 1), u"-9223372036854775808");
}
