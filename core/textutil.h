// Text helpers shared by the core values: hexadecimal forms of byte buffers. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace CoreObjects {

bool HexPairToByteA(char high, char low, std::uint8_t& out);
bool HexPairToByteW(char16_t high, char16_t low, std::uint8_t& out);

// Two upper-case hex digits a byte.
std::string BytesToHexA(const void* bytes, std::uint64_t count);
// With printable, graphic bytes and spaces are shown as themselves and a zero after a shown character as ".".
std::u16string BytesToHexW(const void* bytes, std::uint64_t count, bool printable = false);

// Decodes hex text into a new C-heap block (the caller frees it). False, with nothing allocated and
// the outputs null/0, when the length is odd or a pair is not hex; an empty text gives true and no block.
bool HexToBytesA(std::string_view text, std::uint8_t*& out, std::uint64_t& count);
bool HexToBytesW(std::u16string_view text, std::uint8_t*& out, std::uint64_t& count);

}  // namespace CoreObjects
