#include "agent/sessions/consoletext.h"

#include <algorithm>

#include "platform/text/utf.h"

namespace kes::agent::sessions {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;

bool Matches(const std::uint8_t* at, std::initializer_list<std::uint8_t> pattern) {
  return std::equal(pattern.begin(), pattern.end(), at);
}

bool AllowedControl(char16_t unit) {
  return unit == 0x08 || unit == 0x09 || unit == 0x0A || unit == 0x0C || unit == 0x0D || unit == 0x1B;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) without other control bytes.
bool IsNarrowText(const std::uint8_t* bytes, std::size_t count) {
  std::size_t i = 0;
  while (i < count) {
    const std::uint8_t b = bytes[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0, least = 0;
    if (b < 0x80) {
      if (b < 0x20 && !AllowedControl(b)) return false;
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (count - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (bytes[i + k] & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::u16string ChunkToText(const std::uint8_t* bytes, std::size_t count) {
  if (IsUtf16Text(bytes, count)) {
    std::u16string text(count / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return text;
  }
  if (IsWide32Text(bytes, count)) return Wide32ToText(bytes, count);
  const auto* end = std::find(bytes, bytes + count, std::uint8_t{0});
  return text::toUtf16(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(end - bytes)));
}

}  // namespace

std::size_t FindLineBreak(const std::uint8_t* bytes, std::size_t count, std::size_t start) {
  for (std::size_t i = start; i + 1 < count; ++i) {
    if (Matches(bytes + i, {kCr, kLf})) return i + 2;
    if (count > 4 && i < count - 4 && Matches(bytes + i, {kCr, 0, kLf, 0})) return i + 4;
    if (count > 8 && i < count - 8 && Matches(bytes + i, {kCr, 0, 0, 0, kLf, 0, 0, 0})) return i + 8;
  }
  return count;
}

bool IsUtf16Text(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0 || count % 2 != 0) return false;
  if (bytes[0] == 0xFF && bytes[1] == 0xFE) return true;
  if (bytes[0] == 0xFE && bytes[1] == 0xFF) return false;
  const std::size_t units = count / 2;
  std::size_t latin = 0;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t unit = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if (unit == 0 || (unit < 0x20 && !AllowedControl(unit))) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const char16_t next = i + 1 < units ? static_cast<char16_t>(bytes[2 * i + 2] | bytes[2 * i + 3] << 8) : 0;
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++i;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (bytes[2 * i + 1] == 0) ++latin;
  }
  if (2 * latin >= units) return true;
  return !IsNarrowText(bytes, count);
}

bool IsWide32Text(const std::uint8_t* bytes, std::size_t count) {
  if (count < 4 || count % 4 != 0) return false;
  return (bytes[0] == 0 && bytes[1] == 0) || (bytes[2] == 0 && bytes[3] == 0);
}

std::u16string Wide32ToText(const std::uint8_t* bytes, std::size_t count) {
  std::u16string text;
  text.reserve(count / 4);
  for (std::size_t i = 0; i + 4 <= count; i += 4) {
    const auto low = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    const auto high = static_cast<char16_t>(bytes[i + 2] | bytes[i + 3] << 8);
    text.push_back(low ? low : high);
  }
  return text;
}

std::u16string CollapseCarriageReturns(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != u'\r' || out.empty() || out.back() != u'\r') out.push_back(text[i]);
  return out;
}

std::u16string ConsoleOutputToText(const std::uint8_t* bytes, std::size_t count) {
  std::u16string text;
  for (std::size_t start = 0; start < count;) {
    const std::size_t end = FindLineBreak(bytes, count, start);
    text += CollapseCarriageReturns(ChunkToText(bytes + start, end - start));
    start = end;
  }
  return text;
}

std::size_t CutCharacterBytes(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t k = 1; k <= 3 && k <= count; ++k) {
    const std::uint8_t b = bytes[count - k];
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    return length > k && IsNarrowText(bytes, count - k) ? k : 0;
  }
  return 0;
}

std::string ConsoleInputToNarrow(std::u16string_view text) {
  text = text.substr(0, text.find(u'\0'));
  std::u16string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'\r') {
      lines.push_back(text[i]);
    } else {
      lines.push_back(u'\n');
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    }
  }
  return text::toUtf8(lines);
}

}  // namespace kes::agent::sessions
