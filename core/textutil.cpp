#include "core/textutil.h"

#include <cstdlib>

namespace CoreObjects {
namespace {

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool PairToByte(char32_t high, char32_t low, std::uint8_t& out) {
  out = 0;
  const int h = HexValue(high), l = HexValue(low);
  if (h < 0 || l < 0) return false;
  out = static_cast<std::uint8_t>(h * 16 + l);
  return true;
}

constexpr char kDigits[] = "0123456789ABCDEF";

template <typename Char>
bool HexToBytes(std::basic_string_view<Char> text, std::uint8_t*& out, std::uint64_t& count) {
  out = nullptr;
  count = 0;
  if (text.empty()) return true;
  if (text.size() % 2 != 0) return false;
  const std::uint64_t n = text.size() / 2;
  auto* block = static_cast<std::uint8_t*>(std::malloc(n));
  if (!block) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!PairToByte(static_cast<char32_t>(text[2 * i]), static_cast<char32_t>(text[2 * i + 1]), block[i])) {
      std::free(block);
      return false;
    }
  }
  out = block;
  count = n;
  return true;
}

}  // namespace

bool HexPairToByteA(char high, char low, std::uint8_t& out) {
  return PairToByte(static_cast<unsigned char>(high), static_cast<unsigned char>(low), out);
}

bool HexPairToByteW(char16_t high, char16_t low, std::uint8_t& out) { return PairToByte(high, low, out); }

std::string BytesToHexA(const void* bytes, std::uint64_t count) {
  std::string s;
  if (!bytes || count == 0) return s;
  s.resize(count * 2);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::uint64_t i = 0; i < count; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  return s;
}

std::u16string BytesToHexW(const void* bytes, std::uint64_t count, bool printable) {
  std::u16string s;
  if (!bytes || count == 0) return s;
  s.reserve(count * 2);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  bool shownBefore = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t b = p[i];
    if (printable && ((b >= 0x21 && b <= 0x7E) || b == ' ' || (b == 0 && shownBefore))) {
      s.push_back(b == 0 ? u'.' : static_cast<char16_t>(b));
      shownBefore = b != 0;
    } else {
      s.push_back(static_cast<char16_t>(kDigits[b >> 4]));
      s.push_back(static_cast<char16_t>(kDigits[b & 0xF]));
      shownBefore = false;
    }
  }
  return s;
}

bool HexToBytesA(std::string_view text, std::uint8_t*& out, std::uint64_t& count) {
  return HexToBytes(text, out, count);
}

bool HexToBytesW(std::u16string_view text, std::uint8_t*& out, std::uint64_t& count) {
  return HexToBytes(text, out, count);
}

}  // namespace CoreObjects
