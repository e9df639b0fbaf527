#include "platform/registry/value.h"

namespace kes::registry {
namespace {

Value textValue(DWORD type, std::u16string_view text) { return {type, utf16leBytes(std::u16string(text) + u'\0')}; }

ULONGLONG littleEndian(const std::vector<BYTE>& data) {
  ULONGLONG v = 0;
  for (std::size_t i = data.size(); i-- > 0;) v = (v << 8) | data[i];
  return v;
}

}  // namespace

std::vector<BYTE> utf16leBytes(std::u16string_view text) {
  std::vector<BYTE> out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  return out;
}

std::u16string utf16leText(std::span<const BYTE> bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return s;
}

Value Value::string(std::u16string_view text) { return textValue(REG_SZ, text); }

Value Value::expandString(std::u16string_view text) { return textValue(REG_EXPAND_SZ, text); }

Value Value::dword(DWORD v) {
  return {REG_DWORD, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}};
}

Value Value::dwordBigEndian(DWORD v) {
  return {REG_DWORD_BIG_ENDIAN, {BYTE(v >> 24), BYTE(v >> 16), BYTE(v >> 8), BYTE(v)}};
}

Value Value::qword(ULONGLONG v) {
  Value out{REG_QWORD, {}};
  for (int i = 0; i < 8; ++i) out.data.push_back(BYTE(v >> (8 * i)));
  return out;
}

Value Value::multiString(const std::vector<std::u16string>& items) {
  std::u16string all;
  for (const auto& item : items) all += item + u'\0';
  all.append(items.empty() ? 2 : 1, u'\0');  // an empty list is still double-zero-terminated
  return {REG_MULTI_SZ, utf16leBytes(all)};
}

Value Value::binary(std::span<const BYTE> bytes, DWORD type) { return {type, {bytes.begin(), bytes.end()}}; }

DWORD Value::toString(std::u16string& out) const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  out = utf16leText(data);
  out.resize(std::min(out.size(), out.find(u'\0')));
  return ERROR_SUCCESS;
}

DWORD Value::toDword(DWORD& out) const {
  if (type != REG_DWORD && type != REG_DWORD_BIG_ENDIAN) return ERROR_UNSUPPORTED_TYPE;
  if (data.size() != 4) return ERROR_INVALID_DATA;
  out = static_cast<DWORD>(littleEndian(data));
  if (type == REG_DWORD_BIG_ENDIAN)
    out = (out >> 24) | ((out >> 8) & 0xFF00u) | ((out << 8) & 0xFF0000u) | (out << 24);
  return ERROR_SUCCESS;
}

DWORD Value::toQword(ULONGLONG& out) const {
  if (type != REG_QWORD) return ERROR_UNSUPPORTED_TYPE;
  if (data.size() != 8) return ERROR_INVALID_DATA;
  out = littleEndian(data);
  return ERROR_SUCCESS;
}

DWORD Value::toMultiString(std::vector<std::u16string>& out) const {
  if (type != REG_MULTI_SZ) return ERROR_UNSUPPORTED_TYPE;
  out.clear();
  const std::u16string all = utf16leText(data);
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = std::min(all.size(), all.find(u'\0', start));
    if (end == start) break;  // the empty string that ends the list
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

DWORD Value::toBinary(std::vector<BYTE>& out) const {
  if (type != REG_BINARY && type != REG_NONE) return ERROR_UNSUPPORTED_TYPE;
  out = data;
  return ERROR_SUCCESS;
}

DWORD checkValue(DWORD type, std::span<const BYTE> data) {
  switch (type) {
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      return data.size() == 4 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    case REG_QWORD:
      return data.size() == 8 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    default:
      return ERROR_SUCCESS;
  }
}

bool validMultiString(const std::vector<std::u16string>& items) {
  for (const auto& item : items)
    if (item.empty() || item.find(u'\0') != std::u16string::npos) return false;
  return true;
}

}  // namespace kes::registry
