#include <gtest/gtest.h>

#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "platform/text/variables.h"
#include "platform/win32/errors.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

using namespace kes::text;

TEST(Utf, RoundTripsWithoutLoss) {
  const std::string samples[] = {"", "plain", "Grüße", "日本語", "emoji 😀 end", std::string("nul\0inside", 10)};
  for (const auto& s : samples) EXPECT_EQ(toUtf8(toUtf16(s)), s) << s;
}

TEST(Utf, HalfASurrogatePairAloneIsFoundWherever) {
  const struct {
    std::u16string text;
    bool lone;
  } cases[] = {
      {u"", false},
      {u"plain", false},
      {u"emoji \U0001F600 end", false},
      {std::u16string{u'a', 0xD83D}, true},
      {std::u16string{0xDE00, u'a'}, true},
      {std::u16string{0xD83D, u'a', 0xDE00}, true},
      {std::u16string{0xDE00, 0xD83D}, true},
      {std::u16string{0xD83D, 0xDE00, 0xDE00}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasLoneSurrogate(c.text), c.lone) << toUtf8(c.text);
}

TEST(Utf, MalformedInputBecomesReplacementNotTruncation) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"a\xC3", u"a\uFFFD"},            // cut sequence at the end
      {"\xE2\x82" "x", u"\uFFFD\uFFFDx"},  // cut sequence in the middle
      {"\xC0\xAF", u"\uFFFD\uFFFD"},    // overlong form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(toUtf16(c.in), c.out);
  EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(Utf, CompareNoCaseFollowsLowerCaseOrdering) {
  EXPECT_EQ(compareNoCase(u"HKEY_Local", u"hkey_local"), 0);
  EXPECT_EQ(compareNoCase(u"ÄBC", u"äbc"), 0);
  // _wcsicmp folds to lower case, so '_' (0x5F) sorts before letters.
  EXPECT_LT(compareNoCase(u"A_", u"AB"), 0);
  EXPECT_LT(compareNoCase(u"abc", u"ABCD"), 0);
  EXPECT_GT(compareNoCase(u"b", u"A"), 0);
}

// The comparison folds as it goes: it must order as folding both whole texts first would, also where a
// fold changes a text's length in code units or meets an unpaired surrogate.
TEST(Utf, CompareNoCaseMatchesComparingTheFoldedTexts) {
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  const std::u16string texts[] = {
      u"", u"a", u"A", u"ab", u"AB_", u"Straße", u"STRASSE", u"ÄBC", u"äbc", u"\U00010400x", u"\U00010428X",
      u"\U00010400", u"\uFFFD", std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)) + u"a",
      u"\uFF21", u"\uFF41b", u"zeta", u"\u0396ETA", u"\u212Aelvin", u"kELVIN",
  };
  for (const auto& a : texts)
    for (const auto& b : texts) {
      const std::u16string la = toLower(a), lb = toLower(b);
      const int expected = la < lb ? -1 : (la == lb ? 0 : 1);
      EXPECT_EQ(sign(compareNoCase(a, b)), expected) << toUtf8(a) << " / " << toUtf8(b);
      EXPECT_EQ(sign(compareNoCaseA(toUtf8(a), toUtf8(b))), sign(compareNoCase(toUtf16(toUtf8(a)), toUtf16(toUtf8(b)))));
    }
  // Texts equal without case share a hash, whatever the fold does to them.
  for (const auto& a : texts)
    for (const auto& b : texts)
      if (compareNoCase(a, b) == 0) { EXPECT_EQ(hashNoCase(a), hashNoCase(b)) << toUtf8(a) << " / " << toUtf8(b); }
  EXPECT_NE(hashNoCase(u"Win32_BIOS"), hashNoCase(u"Win32_Bios_"));
  const std::string narrow[] = {"a\xFF", "A\xEF\xBF\xBD", "\xC3", "\xC3\xA4", "\xC3\x84", "plain"};
  for (const auto& a : narrow)
    for (const auto& b : narrow)
      EXPECT_EQ(sign(compareNoCaseA(a, b)), sign(compareNoCase(toUtf16(a), toUtf16(b)))) << a << " / " << b;
}

TEST(Utf, QStringKeepsEveryUnitAsItStands) {
  const char16_t lone = 0xD800;
  const std::u16string cases[] = {
      u"",        u"\uFEFF", u"\uFEFFab", u"\uFFFEab", u"\uFEFF\uFEFFx", u"a\uFEFF", u"\uFFFE",
      std::u16string(1, lone) + u"x", u"\uFEFF" + std::u16string(1, lone), u"plain", u"emoji \U0001F600",
  };
  for (const std::u16string& text : cases) {
    const QString fromView = toQString(text);
    const QString fromPointer = toQString(text.c_str());
    EXPECT_EQ(fromView.toStdU16String(), text);
    EXPECT_EQ(fromPointer.toStdU16String(), text);
    EXPECT_FALSE(fromView.isNull());
    EXPECT_FALSE(fromPointer.isNull());
  }
  EXPECT_TRUE(toQString(static_cast<const char16_t*>(nullptr)).isNull());
  EXPECT_TRUE(toQString(std::u16string_view()).isNull());
}

TEST(Utf, QStringFromUtf8KeepsALeadingByteOrderMark) {
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"\xEF\xBB\xBF", u"\uFEFF"},
      {"\xEF\xBB\xBF" "ab", u"\uFEFFab"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", u"\uFEFF\uFEFFx"},
      {"\xEF\xBF\xBE" "ab", u"\uFFFEab"},
      {"a\xEF\xBB\xBF", u"a\uFEFF"},
      {"\xEF\xBB\xBF\xFF", u"\uFEFF\uFFFD"},
      {"\xEF\xBB", u"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    const QString read = utf8ToQString(c.in);
    EXPECT_EQ(read.toStdU16String(), c.out) << c.in;
    EXPECT_FALSE(read.isNull());
  }
}

TEST(Format, WindowsConversions) {
  EXPECT_EQ(formatW(u"%s-%S", u"wide", "narrow"), u"wide-narrow");
  EXPECT_EQ(formatA("%s-%S", "narrow", u"wide"), "narrow-wide");
  EXPECT_EQ(formatW(u"%hs|%ls|%ws", "n", u"w", u"v"), u"n|w|v");
  EXPECT_EQ(formatW(u"%I64d %I64u %I64x", -5LL, 18446744073709551615ULL, 255ULL), u"-5 18446744073709551615 ff");
  EXPECT_EQ(formatW(u"%ld %lu", -7, 4000000000u), u"-7 4000000000");
  EXPECT_EQ(formatW(u"%u/%u/%u - %u:%u:%u", 12u, 1u, 2026u, 9u, 5u, 7u), u"12/1/2026 - 9:5:7");
  EXPECT_EQ(formatW(u"[%5s][%-4s][%.2s]", u"ab", u"cd", u"xyz"), u"[   ab][cd  ][xy]");
  EXPECT_EQ(formatW(u"%08X %c %C %%", 0xBEEFu, u'W', 'n'), u"0000BEEF W n %");
  EXPECT_EQ(formatW(u"%.3f", 1.23456), u"1.235");
  EXPECT_EQ(formatW(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
  EXPECT_EQ(formatA("%s €", "x"), "x €");
  EXPECT_EQ(formatW(u"trailing %"), u"trailing ");
}

// The one expansion every look-up shares (a computer's environment, a user's block, the system variables).
TEST(Variables, ExpandsKnownNamesOnceAndLeavesTheRestAsWritten) {
  struct Case {
    std::u16string text, expanded;
  } cases[] = {
      {u"%Root%\\x", u"C:\\Windows\\x"},
      {u"%root%%DRIVE%", u"C:\\WindowsC:"},
      {u"%Twice%", u"%Root%"},  // a value is not scanned again
      {u"%NoSuch%\\x", u"%NoSuch%\\x"},
      {u"%NoSuch%Root%", u"%NoSuchC:\\Windows"},  // the closing "%" of an unknown name opens the next
      {u"%%Root%", u"%C:\\Windows"},
      {u"100% sure", u"100% sure"},
      {u"%", u"%"},
      {u"%%", u"%%"},
      {u"", u""},
  };
  std::vector<std::u16string> asked;
  const auto lookUp = [&](std::u16string_view name) -> std::optional<std::u16string> {
    asked.emplace_back(name);
    if (equalsNoCase(name, u"Root")) return u"C:\\Windows";
    if (equalsNoCase(name, u"Drive")) return u"C:";
    if (equalsNoCase(name, u"Twice")) return u"%Root%";
    return std::nullopt;
  };
  for (const Case& c : cases) EXPECT_EQ(expandVariablesWithin(c.text, lookUp), c.expanded) << toUtf8(c.text);
  for (const std::u16string& name : asked) EXPECT_FALSE(name.empty()) << "an empty name is never looked up";

  // A look-up may answer with a pointer into its own table.
  const std::u16string value = u"v";
  EXPECT_EQ(
      expandVariablesWithin(u"[%A%|%B%]", [&](std::u16string_view name) { return name == u"A" ? &value : nullptr; }),
      u"[v|%B%]");
}

// A text is too long as soon as any part of it passes the limit, whether a value, the text around it or a
// name left as written; past that point nothing more is looked up.
TEST(Variables, NothingForATextThatWouldPassTheLimit) {
  struct Case {
    std::u16string text;
    std::size_t limit;
    std::optional<std::u16string> expanded;
    int lookUps;
  } cases[] = {
      {u"%Ten%", 10, u"0123456789", 1},
      {u"%Ten%", 9, std::nullopt, 1},
      {u"%Ten%%Ten%%Ten%", 15, std::nullopt, 2},
      {u"%Ten%%Ten%%Ten%", 25, std::nullopt, 3},
      {u"%Ten%%Ten%%Ten%", 30, u"012345678901234567890123456789", 3},
      {u"ab%Ten%", 11, std::nullopt, 1},
      {u"%Ten%ab", 11, std::nullopt, 1},
      {u"%Ten%%NoSuch%", 17, std::nullopt, 2},
      {u"%Ten%%NoSuch%", 18, u"0123456789%NoSuch%", 2},
      {u"abc", 2, std::nullopt, 0},
      {u"", 0, u"", 0},
  };
  for (const Case& c : cases) {
    int lookUps = 0;
    const auto lookUp = [&](std::u16string_view name) -> std::optional<std::u16string> {
      ++lookUps;
      return name == u"Ten" ? std::optional<std::u16string>(u"0123456789") : std::nullopt;
    };
    EXPECT_EQ(expandVariablesWithin(c.text, lookUp, c.limit), c.expanded) << toUtf8(c.text) << " within " << c.limit;
    EXPECT_EQ(lookUps, c.lookUps) << toUtf8(c.text) << " within " << c.limit;
  }
  // The default is the longest text a Windows program takes.
  const auto none = [](std::u16string_view) -> const std::u16string* { return nullptr; };
  const std::u16string longest(kMaxExpandedLength, u'x');
  EXPECT_EQ(expandVariablesWithin(longest, none), longest);
  EXPECT_EQ(expandVariablesWithin(longest + u"x", none), std::nullopt);
}

TEST(Errors, ErrnoTable) {
  struct Case {
    int err;
    DWORD file, sock;
  } cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND, WSAEINVAL},
      {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
      {ECONNRESET, ERROR_GEN_FAILURE, WSAECONNRESET},
      {EAGAIN, ERROR_BUSY, ERROR_TIMEOUT},
      {ECONNREFUSED, ERROR_CONNECTION_REFUSED, WSAECONNREFUSED},
      {0, ERROR_SUCCESS, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kes::win32::errnoToWin32(c.err), c.file) << c.err;
    EXPECT_EQ(kes::win32::errnoToWsa(c.err), c.sock) << c.err;
  }
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}

// A text is cut between characters: a surrogate pair at the cut goes whole.
TEST(Utf16, WholeCharactersCutBetweenCharacters) {
  const std::u16string smile = u"\U0001F600";
  const struct {
    std::u16string text;
    std::size_t most;
    std::u16string cut;
  } cases[] = {
      {u"abc", 5, u"abc"},
      {u"abc", 2, u"ab"},
      {u"a" + smile + u"b", 2, u"a"},
      {u"a" + smile + u"b", 3, u"a" + smile},
      {smile, 1, u""},
      {smile, 0, u""},
      {u"a\xDC00" u"b", 2, u"a\xDC00"},  // a lone second half is no pair to keep whole
  };
  for (const auto& c : cases) EXPECT_EQ(wholeCharacters(c.text, c.most), c.cut) << c.most;
}
