// A registry value as Windows lays it out: its type and the exact byte image (REG_SZ is UTF-16LE with its
// terminating zero, REG_MULTI_SZ ends in two zeros, REG_DWORD is four bytes little-endian ...), with
// typed constructors and readers. A plain value; thread-compatible.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace kes::registry {

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;

  static Value string(std::u16string_view text);        // REG_SZ
  static Value expandString(std::u16string_view text);  // REG_EXPAND_SZ, kept unexpanded
  static Value dword(DWORD v);
  static Value dwordBigEndian(DWORD v);
  static Value qword(ULONGLONG v);
  static Value multiString(const std::vector<std::u16string>& items);
  static Value binary(std::span<const BYTE> bytes, DWORD type = REG_BINARY);

  // Readers give ERROR_UNSUPPORTED_TYPE for a value of another type and ERROR_INVALID_DATA for an image
  // of the wrong size. Text ends at the first zero; a missing terminator is tolerated.
  DWORD toString(std::u16string& out) const;  // REG_SZ, REG_EXPAND_SZ
  DWORD toDword(DWORD& out) const;            // REG_DWORD, REG_DWORD_BIG_ENDIAN
  DWORD toQword(ULONGLONG& out) const;        // REG_QWORD
  DWORD toMultiString(std::vector<std::u16string>& out) const;  // REG_MULTI_SZ
  DWORD toBinary(std::vector<BYTE>& out) const;                 // REG_BINARY, REG_NONE

  bool operator==(const Value&) const = default;
};

// Text as UTF-16LE code units and back (an odd last byte is dropped); no terminator is added or expected.
std::vector<BYTE> utf16leBytes(std::u16string_view text);
std::u16string utf16leText(std::span<const BYTE> bytes);

// ERROR_INVALID_PARAMETER for an image the store refuses for its type: REG_DWORD and
// REG_DWORD_BIG_ENDIAN must be 4 bytes, REG_QWORD 8. Other types keep whatever bytes they are given.
DWORD checkValue(DWORD type, std::span<const BYTE> data);

// Whether a list can be a REG_MULTI_SZ: no empty item (it would end the list) and no zero inside an item.
bool validMultiString(const std::vector<std::u16string>& items);

}  // namespace kes::registry
