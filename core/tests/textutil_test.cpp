#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/textutil.h"
#include "platform/testing/temp_root.h"
#include "platform/win32/errors.h"

using namespace CoreObjects;

namespace {

TEST(TextUtil, WideHexAndPairs) {
  struct Case {
    std::u16string in;
    bool ok;
    std::vector<std::uint8_t> out;
  } cases[] = {
      {u"", true, {}}, {u"00ff7A", true, {0x00, 0xFF, 0x7A}}, {u"0G", false, {}},
      {u"123", false, {}}, {u"\u0660\u0661", false, {}},  // Arabic-Indic digits are not hex
      {u"4F 0A", false, {}},                               // spaced cipher text is not plain hex
  };
  for (const auto& c : cases) {
    std::uint8_t* out = nullptr;
    std::uint64_t count = 0;
    EXPECT_EQ(HexToBytesW(c.in, out, count), c.ok);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + count), c.out);
    std::free(out);
  }
  std::uint8_t b = 9;
  EXPECT_TRUE(HexPairToByteW(u'a', u'F', b));
  EXPECT_EQ(b, 0xAF);
  EXPECT_FALSE(HexPairToByteA('x', '1', b));
  EXPECT_EQ(b, 0);
  const std::uint8_t mixed[] = {'h', 'i', 0, 0x01, ' ', 0, 0};
  EXPECT_EQ(BytesToHexW(mixed, sizeof mixed, true), u"hi.01 .00");
}

TEST(TextUtil, DelimitedFields) {
  struct Case {
    const char16_t* text;
    const char16_t* separator;
    int index;
    const char16_t* field;  // null: fails with 87
  } cases[] = {
      {u"x.y.z", u".", 1, u"x"},
      {u"x.y.z", u".", 2, u"y"},
      {u"x.y.z", u".", 3, u"z"},
      {u"x.y.z", u".", 4, nullptr},
      {u"a..b", u".", 2, u""},
      {u"a.b.", u".", 3, u""},
      {u"a.b.", u".", 4, nullptr},
      {u"a", u".", 1, u"a"},
      {u"", u".", 1, nullptr},
      {u"x.y", u".", 0, nullptr},
      {u"x.y", u"", 1, nullptr},
      {u"[one][two]", u"[]", 1, u"one"},
      {u"[one][two]", u"[]", 2, u"two"},
      {u"[one][two]", u"[]", 3, nullptr},
      {u"a[bc", u"[]", 1, u"b"},  // unclosed: up to the last character
      {u"ab[", u"[]", 1, u""},
      {u"[a]", u"[[", 1, nullptr},
      {u"[a]", u"[]x", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QString::fromUtf16(c.text).toStdString() + " #" + std::to_string(c.index));
    kes::win32::setLastError(12345);
    const QString field = GetDelimitedField(QString::fromUtf16(c.text), QString::fromUtf16(c.separator), c.index);
    EXPECT_EQ(field, c.field ? QString::fromUtf16(c.field) : QString());
    EXPECT_EQ(kes::win32::getLastError(), c.field ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(GetDelimitedFieldByChar(u"p;q"_qs, u';', 2), u"q"_qs);
}

TEST(TextUtil, ExtractDelimitedFieldIsStricter) {
  struct Case {
    std::u16string text;
    int index;
    std::u16string field;
    std::int64_t code;
  } cases[] = {
      {u"x.y.z", 2, u"y", 0}, {u"x.y.z", 4, u"", 87},  // index within the length but no such field
      {u"x.y", 4, u"", 87},                            // index beyond the length
      {u"a", 1, u"", 87},                              // fewer than two characters
      {u"ab", 0, u"", 87},
  };
  for (const auto& c : cases) {
    retcode rc(5);
    EXPECT_EQ(ExtractDelimitedField(c.text, u".", c.index, rc), c.field);
    EXPECT_EQ(rc.GetKind(), RCK_HRESULT);
    EXPECT_EQ(rc.GetCode(), c.code);
  }
  retcode rc;
  EXPECT_EQ(ExtractDottedField("10.0.\xC3\xA9t\xC3\xA9", 3, rc), "\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(rc.IsSuccess());
}

TEST(TextUtil, CountDottedFields) {
  EXPECT_EQ(CountDottedFields(u"1.2.3.4"_qs), 4);
  EXPECT_EQ(CountDottedFields(u"a.b"_qs), 2);
  EXPECT_EQ(CountDottedFields(u"a.b."_qs), 3);
  EXPECT_EQ(CountDottedFields(QString()), 0);
  EXPECT_EQ(CountFields(u"explorer.exe|412|Desktop"_qs, u'|'), 3);
  EXPECT_EQ(CountFields(u"a||"_qs, u'|'), 3);
  EXPECT_EQ(CountFields(u"a.b"_qs, u'|'), 1);
  // A legacy file's line may be long: its fields are counted in one pass.
  EXPECT_EQ(CountFields(QString(1 << 20, u'|'), u'|'), (1 << 20) + 1);
}

TEST(TextUtil, HexDigitValue) {
  const std::pair<char16_t, int> cases[] = {{u'0', 0}, {u'9', 9}, {u'a', 10}, {u'F', 15}, {u'g', -1},
                                            {u'G', -1}, {u' ', -1}, {u'\uFF10', -1}, {u'/', -1}, {u':', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(HexDigitValue(c), value) << static_cast<int>(c);
}

TEST(TextUtil, ReplaceAll) {
  struct Case {
    std::u16string text, find, replacement, result;
  } cases[] = {
      {u"aaa", u"a", u"aa", u"aaaaaa"}, {u"abcabc", u"bc", u"", u"aa"}, {u"abc", u"", u"x", u"abc"},
      {u"abab", u"aba", u"X", u"Xb"},   {u"", u"a", u"b", u""},          {u"x%sx", u"%s", u"%s%s", u"x%s%sx"},
  };
  for (auto c : cases) {
    ReplaceAllW(c.text, c.find, c.replacement);
    EXPECT_EQ(c.text, c.result);
  }
}

TEST(TextUtil, CaseTrimAndCount) {
  EXPECT_TRUE(EqualsNoCaseW(u"Abc", u"aBC"));
  EXPECT_FALSE(EqualsNoCaseW(u"\u00C9", u"\u00E9"));
  EXPECT_FALSE(EqualsNoCaseW(u"ab", u"abc"));
  std::u16string lower = u"MiXeD \u00C9";
  ToLowerW(lower);
  EXPECT_EQ(lower, u"mixed \u00E9");
  std::u16string w = u"\t x y \r\n";
  TrimLeftW(w);
  EXPECT_EQ(w, u"x y \r\n");
  TrimRightW(w);
  EXPECT_EQ(w, u"x y");
  std::string a = " \v\f ";
  TrimRightA(a);
  EXPECT_EQ(a, "");
  a = "  z ";
  TrimLeftA(a);
  EXPECT_EQ(a, "z ");
  EXPECT_EQ(CountWChar(u"a\\b\\c", u'\\'), 2);
}

TEST(TextUtil, ConversionsKeepEveryCharacter) {
  const std::u16string wide = u"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600";
  const std::string narrow = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(WStringToString(wide), narrow);  // longer in bytes than in characters, and not cut
  EXPECT_EQ(WCharToString(wide.c_str()), narrow);
  EXPECT_EQ(StringToWString(narrow), wide);
  EXPECT_EQ(CharToWString(narrow.c_str()), wide);
  EXPECT_EQ(WCharToString(nullptr), "");
  EXPECT_EQ(CharToWString(nullptr), u"");
}

TEST(TextUtil, FormattingIsNotCut) {
  EXPECT_EQ(FormatWString(u"%s=%S %I64d", u"k", "v", static_cast<long long>(-5)), u"k=v -5");
  EXPECT_EQ(FormatString("%s:%S:%u", "n", u"w", 7u), "n:w:7");
  const std::u16string big(20000, u'x');
  EXPECT_EQ(FormatWString(u"%s", big.c_str()).size(), 20000u);
  EXPECT_EQ(FormatString("%s", std::string(3000, 'y').c_str()).size(), 3000u);
}

TEST(TextUtil, PhysicalComputerNameIsThisComputer) {
  kes::testing::ScopedEnv computer("KESTRAVA_COMPUTERNAME", "probe-7");
  EXPECT_EQ(GetPhysicalComputerName(), u"PROBE-7");
}

TEST(TextUtil, ModuleDirectoryEndsInASeparator) {
  const std::u16string dir = GetModuleDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), u'/');
  EXPECT_EQ(dir.back(), u'/');
  EXPECT_NE(dir.find(u"core"), std::u16string::npos);  // the test program's own folder, case kept
}

TEST(TextUtil, WaitOrTerminateThreadNeverKills) {
  kes::sync::Thread none;
  EXPECT_TRUE(WaitOrTerminateThread(10, none));

  auto gate = kes::sync::Event::create(kes::sync::Reset::Manual, false);
  kes::sync::Thread worker = kes::sync::Thread::start([gate] { gate.wait(INFINITE); });
  kes::sync::Thread watch = worker;
  EXPECT_FALSE(WaitOrTerminateThread(20, worker));
  EXPECT_FALSE(worker);
  gate.set();  // the thread was left running and ends by itself
  EXPECT_EQ(watch.wait(5000), WAIT_OBJECT_0);
  EXPECT_TRUE(WaitOrTerminateThread(5000, watch));
}

TEST(TextUtil, ReallocOrAlloc) {
  void* block = nullptr;
  ASSERT_TRUE(ReallocOrAlloc(block, 4));
  std::memcpy(block, "abcd", 4);
  ASSERT_TRUE(ReallocOrAlloc(block, 64));
  EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
  ASSERT_TRUE(ReallocOrAlloc(block, 0));
  EXPECT_EQ(block, nullptr);
}

}  // namespace
