#include "platform/text/utf.h"

#include <QChar>
#include <algorithm>
#include <type_traits>

namespace kes::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void appendUtf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(encodeUtf8(cp, bytes) - bytes));
}

// Decodes one code point at s[i]; advances i. Malformed input yields U+FFFD for one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + extra >= s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

char32_t decodeUtf16(std::u16string_view s, std::size_t& i) {
  const char16_t c = s[i++];
  if (c >= 0xD800 && c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i++] - 0xDC00);
  if (c >= 0xD800 && c <= 0xDFFF) return kReplacement;
  return c;
}

template <typename Map>
std::u16string mapCase(std::u16string_view s, Map map) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t cp = decodeUtf16(s, i);
    if (cp == kReplacement && s[start] != kReplacement) {
      out.append(s.substr(start, i - start));  // keep unpaired surrogates as they are
      continue;
    }
    appendUtf16(out, map(cp));
  }
  return out;
}

}  // namespace

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) appendUtf16(out, decodeUtf8(utf8, i));
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 3);
  for (std::size_t i = 0; i < utf16.size();) appendUtf8(out, decodeUtf16(utf16, i));
  return out;
}

std::size_t length(const char16_t* s) {
  if (!s) return 0;
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

std::u16string toLower(std::u16string_view s) {
  return mapCase(s, [](char32_t c) { return static_cast<char32_t>(QChar::toLower(c)); });
}

std::u16string toUpper(std::u16string_view s) {
  return mapCase(s, [](char32_t c) { return static_cast<char32_t>(QChar::toUpper(c)); });
}

namespace {

char32_t lowerOf(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return static_cast<char32_t>(QChar::toLower(c));
}

// The code units of toLower(toUtf16(text)) one at a time, without making either text.
template <typename Text>
class LowerUnits {
 public:
  explicit LowerUnits(Text text) : text_(text) {}

  // False at the end.
  bool next(char16_t& unit) {
    if (pending_) {
      unit = pending_;
      pending_ = 0;
      return true;
    }
    if (at_ >= text_.size()) return false;
    char32_t cp;
    if constexpr (std::is_same_v<Text, std::u16string_view>) {
      const std::size_t start = at_;
      cp = decodeUtf16(text_, at_);
      if (cp == kReplacement && text_[start] != kReplacement) {  // an unpaired surrogate stays as it is
        unit = text_[start];
        return true;
      }
    } else {
      cp = decodeUtf8(text_, at_);
    }
    cp = lowerOf(cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit = static_cast<char16_t>(0xD800 + (cp >> 10));
      pending_ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      unit = static_cast<char16_t>(cp);
    }
    return true;
  }

 private:
  Text text_;
  std::size_t at_ = 0;
  char16_t pending_ = 0;
};

template <typename Text>
int compareLowered(Text a, Text b) {
  // ASCII lowers on its own, one unit to one unit: the common run of it is compared here directly, and
  // only the rest goes unit by unit through the full case map.
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i < common; ++i) {
    const auto x = static_cast<char32_t>(a[i]), y = static_cast<char32_t>(b[i]);
    if (x >= 0x80 || y >= 0x80) break;
    const char32_t l = lowerOf(x), r = lowerOf(y);
    if (l != r) return l < r ? -1 : 1;
  }
  LowerUnits<Text> left(a.substr(i)), right(b.substr(i));
  for (;;) {
    char16_t l = 0, r = 0;
    const bool hasLeft = left.next(l), hasRight = right.next(r);
    if (!hasLeft || !hasRight) return hasLeft ? 1 : (hasRight ? -1 : 0);
    if (l != r) return l < r ? -1 : 1;
  }
}

}  // namespace

int compareNoCase(std::u16string_view a, std::u16string_view b) { return compareLowered(a, b); }

std::size_t hashNoCase(std::u16string_view s) {
  // FNV-1a over the lowered code units: the ASCII run unit by unit, the rest through the full case map.
  std::size_t h = 14695981039346656037ull;
  auto add = [&h](char16_t unit) { h = (h ^ unit) * 1099511628211ull; };
  std::size_t i = 0;
  for (; i < s.size() && s[i] < 0x80; ++i) add(static_cast<char16_t>(lowerOf(s[i])));
  LowerUnits<std::u16string_view> rest(s.substr(i));
  for (char16_t unit = 0; rest.next(unit);) add(unit);
  return h;
}

int compareNoCaseA(std::string_view a, std::string_view b) { return compareLowered(a, b); }

bool hasLoneSurrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
    ++i;
  }
  return false;
}

std::u16string_view wholeCharacters(std::u16string_view text, std::size_t most) {
  if (text.size() <= most) return text;
  const bool parts = most > 0 && text[most - 1] >= 0xD800 && text[most - 1] <= 0xDBFF;
  return text.substr(0, parts ? most - 1 : most);
}

}  // namespace kes::text
