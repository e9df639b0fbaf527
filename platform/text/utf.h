// Lossless conversions between UTF-8 (this platform's ANSI code page) and UTF-16, and
// Windows-style case-insensitive comparison. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kes::text {

// Invalid sequences become U+FFFD; nothing is truncated.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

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

}  // namespace kes::text
