// The remote console's output classifier and input conversion.
#include "agent/sessions/consoletext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kes::agent::sessions;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Narrow(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Utf16(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

Bytes Utf32(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) {
    const Bytes unit = {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8), 0, 0};
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Show(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[12];
      std::snprintf(hex, sizeof hex, "<%04X>", static_cast<unsigned>(c));
      out += hex;
    }
  }
  return out;
}

TEST(ConsoleOutput, EachChunkIsConvertedByItsOwnKind) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      {"UTF-16 lines", Utf16(u"C:\\>dir\r\n Volume\r\nC:\\>"), u"C:\\>dir\r\n Volume\r\nC:\\>"},
      {"UTF-16 with a byte-order mark", Utf16(u"\uFEFFok"), u"\uFEFFok"},
      {"UTF-16 outside Latin", Utf16(u"\u041F\u0440\u0438\u0432\u0435\u0442\r\n\u4E2D\u6587"),
       u"\u041F\u0440\u0438\u0432\u0435\u0442\r\n\u4E2D\u6587"},
      {"UTF-16 beyond the BMP", Utf16(u"\U0001F600\r\n"), u"\U0001F600\r\n"},
      {"UTF-8 lines", Narrow("h\xC3\xA9llo\r\nw\xC3\xB6rld\r\n"), u"h\u00E9llo\r\nw\u00F6rld\r\n"},
      {"UTF-8 outside Latin", Narrow("\xD0\x9F\xD1\x80\xD0\xB8\r\n"), u"\u041F\u0440\u0438\r\n"},
      {"an even-sized ASCII line stays narrow", Narrow("hi\r\n"), u"hi\r\n"},
      {"a POSIX shell's bare line feeds", Narrow("hi\n$ "), u"hi\n$ "},
      {"both kinds in one read", Join({Utf16(u"C:\\>type a.txt\r\n"), Narrow("caf\xC3\xA9\r\n"), Utf16(u"C:\\>")}),
       u"C:\\>type a.txt\r\ncaf\u00E9\r\nC:\\>"},
      {"32-bit characters", Utf32(u"hi\r\nok"), u"hi\r\nok"},
      {"32-bit unit with a zero low half", Bytes{0, 0, 'A', 0, 0, 0, 'B', 0}, u"AB"},
      {"CR CR LF in narrow text", Narrow("a\r\r\nb\r\r\r\n"), u"a\r\nb\r\n"},
      {"CR CR LF in UTF-16", Utf16(u"x\r\r\ny\r\n"), u"x\r\ny\r\n"},
      // The line break after the zero byte goes with the rest of its chunk.
      {"narrow text ends at its first zero byte", Narrow(std::string("ab\0cd\r\nef", 9)), u"abef"},
      {"invalid UTF-8 is replaced, not dropped", Narrow("a\xFF" "b\r\n"), u"a\uFFFDb\r\n"},
      {"an unpaired surrogate is no UTF-16", Bytes{'=', 0xD8, 'a', 0}, u"=\uFFFDa"},
      {"empty", Bytes{}, u""},
  };
  for (const Case& c : cases) {
    const std::u16string text = ConsoleOutputToText(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(text, c.text) << c.name << ": " << Show(text);
  }
}

TEST(ConsoleOutput, LineBreaksOfEachWidthEndAChunk) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t start, end;
  };
  const std::vector<Case> cases = {
      {"two bytes", Narrow("ab\r\ncd"), 0, 4},
      {"four bytes", Utf16(u"a\r\nbc"), 0, 6},
      {"eight bytes", Utf32(u"a\r\nb"), 0, 12},
      {"from a later start", Narrow("a\r\nb\r\nc"), 3, 6},
      {"none: the rest", Narrow("abc"), 0, 3},
      // A wide break that ends exactly at the end is no break of its width.
      {"a four-byte break at the very end", Utf16(u"a\r\n"), 0, 6},
      {"an eight-byte break at the very end", Utf32(u"a\r\n"), 0, 12},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindLineBreak(c.bytes.data(), c.bytes.size(), c.start), c.end) << c.name;
}

TEST(ConsoleOutput, UnicodeTestStandIn) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool utf16;
  };
  const std::vector<Case> cases = {
      {"odd size", Narrow("abc"), false},
      {"byte-order mark", Bytes{0xFF, 0xFE, 'a', 'b'}, true},
      {"reversed mark", Bytes{0xFE, 0xFF, 0, 'a'}, false},
      {"a zero unit (32-bit text)", Utf32(u"a"), false},
      {"a control unit", Bytes{0x01, 0x00, 'a', 0}, false},
      {"Latin UTF-16", Utf16(u"abc"), true},
      {"valid UTF-8 of even size", Narrow("\xC3\xA9\xC3\xA9"), false},
      {"neither Latin nor valid UTF-8", Utf16(u"\u4E2D\u6587"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUtf16Text(c.bytes.data(), c.bytes.size()), c.utf16) << c.name;
  const Bytes three = {'a', 0, 0};
  EXPECT_FALSE(IsWide32Text(three.data(), three.size()));
}

TEST(ConsoleOutput, TheFirstBytesOfACharacterCutByTheReadWait) {
  const struct Case {
    const char* name;
    Bytes bytes;
    std::size_t cut;
  } cases[] = {
      {"nothing", {}, 0},
      {"whole text", {'a', 0xE2, 0x82, 0xAC}, 0},
      {"one of two", {'a', 0xC3}, 1},
      {"one of three", {'a', 0xE2}, 1},
      {"two of three", {'a', 0xE2, 0x82}, 2},
      {"three of four", {0xF0, 0x9F, 0x98}, 3},
      {"a stray continuation byte", {'a', 0x82}, 0},
      {"no lead byte at all", {0xFF}, 0},
      {"text before it that is not narrow", {0x01, 'a', 0xE2, 0x82}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutCharacterBytes(c.bytes.data(), c.bytes.size()), c.cut);
  }
}

TEST(ConsoleInput, BecomesTheShellsLines) {
  struct Case {
    std::u16string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {u"echo hi\r\n", "echo hi\n"},
      {u"a\rb\nc", "a\nb\nc"},
      {u"\r\n", "\n"},
      {u"caf\u00E9 \U0001F600\r\n", "caf\xC3\xA9 \xF0\x9F\x98\x80\n"},
      {std::u16string(u"ls\0rm -rf x", 11), "ls"},
      {u"\xD800x", "\xEF\xBF\xBDx"},
      {u"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConsoleInputToNarrow(c.text), c.bytes);
}

}  // namespace
