// Lossless conversions between UTF-8 (this platform's ANSI code page) and UTF-16, and
// Windows-style case-insensitive comparison. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kes::text {

// Invalid sequences become U+FFFD; nothing is truncated.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

// Writes the code point's UTF-8 form at `at`, which has room for 4 bytes; answers the end of what it wrote.
inline char* encodeUtf8(char32_t cp, char* at) {
  if (cp < 0x80) {
    *at++ = static_cast<char>(cp);
    return at;
  }
  if (cp < 0x800) {
    *at++ = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    *at++ = static_cast<char>(0xE0 | (cp >> 12));
    *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    *at++ = static_cast<char>(0xF0 | (cp >> 18));
    *at++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  *at++ = static_cast<char>(0x80 | (cp & 0x3F));
  return at;
}

// Length of a zero-terminated UTF-16 text (0 for null).
std::size_t length(const char16_t* s);

// Lower-case fold of one UTF-16 text (per code point, simple case mapping).
std::u16string toLower(std::u16string_view s);
std::u16string toUpper(std::u16string_view s);

// _wcsicmp: both texts folded to lower case, then compared by code unit; <0, 0, >0.
int compareNoCase(std::u16string_view a, std::u16string_view b);
inline bool equalsNoCase(std::u16string_view a, std::u16string_view b) { return compareNoCase(a, b) == 0; }
// A hash that texts equal without case share.
std::size_t hashNoCase(std::u16string_view s);

// The same for narrow (UTF-8) text: _stricmp.
int compareNoCaseA(std::string_view a, std::string_view b);

// Whether a UTF-16 text holds half a surrogate pair without the other half, which UTF-8 cannot hold.
bool hasLoneSurrogate(std::u16string_view text);

// At most `most` units of the text, cut between characters: the first half of a pair is never kept
// without its second.
std::u16string_view wholeCharacters(std::u16string_view text, std::size_t most);

}  // namespace kes::text
