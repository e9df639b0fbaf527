// The little-endian writer both halves of the workbook stream build their records with, and the
// record and string forms they share. Inside the writer only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <QString>

#include "platform/text/utf.h"

namespace xlsbook::bytes {

class Bytes {
 public:
  void u8(unsigned v) { s.push_back(static_cast<char>(v & 0xFF)); }
  void u16(unsigned v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(static_cast<std::uint32_t>(bits));
    u32(static_cast<std::uint32_t>(bits >> 32));
  }
  void chars(const QString& text, bool compressed) {
    for (const QChar c : text) {
      if (compressed) u8(c.unicode());
      else u16(c.unicode());
    }
  }
  std::string s;
};

// Whether every character fits one byte, so the string may be written a byte a character.
inline bool Compressible(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() <= 0xFF; });
}

// The text with each half of a pair that stands alone as U+FFFD, one unit for one: readers of the workbook
// refuse the whole of it for one such unit, which is no character.
inline QString WholeUnits(const QString& text) {
  const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
  if (!kes::text::hasLoneSurrogate(units)) return text;
  QString out = text;
  const auto high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  const auto low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (high(units[i]) && i + 1 < units.size() && low(units[i + 1])) {
      ++i;
    } else if (high(units[i]) || low(units[i])) {
      out[static_cast<qsizetype>(i)] = QChar(0xFFFD);
    }
  }
  return out;
}

// At most `most` UTF-16 units of the text, never the first half of a pair alone at the end.
inline QString Cut(const QString& text, qsizetype most) {
  const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()),
                                  static_cast<std::size_t>(text.size()));
  return text.left(static_cast<qsizetype>(kes::text::wholeCharacters(units, static_cast<std::size_t>(most)).size()));
}

inline void Record(std::string& out, unsigned type, const std::string& body) {
  Bytes header;
  header.u16(type);
  header.u16(static_cast<unsigned>(body.size()));
  out += header.s;
  out += body;
}

// cch (one or two bytes), the flags byte and the characters.
inline std::string UnicodeString(const QString& given, bool shortLength) {
  const QString text = WholeUnits(given);
  Bytes b;
  const bool compressed = Compressible(text);
  if (shortLength) b.u8(static_cast<unsigned>(text.size()));
  else b.u16(static_cast<unsigned>(text.size()));
  b.u8(compressed ? 0 : 1);
  b.chars(text, compressed);
  return b.s;
}

}  // namespace xlsbook::bytes
