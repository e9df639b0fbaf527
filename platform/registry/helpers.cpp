#include "platform/registry/helpers.h"

#include "platform/registry/environment.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::registry {
namespace {

std::u16string textUpToZero(const std::vector<BYTE>& data) {
  std::u16string text = utf16leText(data);
  text.resize(std::min(text.size(), text.find(u'\0')));
  return text;
}

std::u16string hexText(const std::vector<BYTE>& data) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  text.reserve(data.size() * 2);
  for (BYTE b : data) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

}  // namespace

DWORD RegWriteDword(const Key& key, std::u16string_view name, DWORD value) {
  return key.setValue(name, Value::dword(value));
}

DWORD RegWriteString(const Key& key, std::u16string_view name, std::u16string_view text, DWORD type) {
  if (type == REG_SZ) return key.setValue(name, Value::string(text));
  if (type == REG_EXPAND_SZ) return key.setValue(name, Value::expandString(text));
  return ERROR_INVALID_PARAMETER;
}

DWORD RegWriteStringList(const Key& key, std::u16string_view name, const std::vector<std::u16string>& items) {
  if (!validMultiString(items)) return ERROR_INVALID_PARAMETER;
  return key.setValue(name, Value::multiString(items));
}

namespace {

template <typename Source>
DWORD readDword(const Source& source, std::u16string_view name, DWORD& out) {
  out = 0;
  Value value;
  if (const DWORD rc = source.queryValue(name, value); rc != ERROR_SUCCESS) return rc;
  DWORD read = 0;
  if (const DWORD rc = value.toDword(read); rc != ERROR_SUCCESS) return rc;
  out = read;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD RegReadDword(const Key& key, std::u16string_view name, DWORD& out) { return readDword(key, name, out); }
DWORD RegReadDword(const KeyValues& values, std::u16string_view name, DWORD& out) {
  return readDword(values, name, out);
}

DWORD RegReadStringList(const Key& key, std::u16string_view name, std::vector<std::u16string>& out) {
  out.clear();
  Value value;
  if (const DWORD rc = key.queryValue(name, value); rc != ERROR_SUCCESS) return rc;
  if (value.type == REG_MULTI_SZ) return value.toMultiString(out);
  out.push_back(textUpToZero(value.data));
  return ERROR_SUCCESS;
}

namespace {

DWORD valueText(const Key& key, const Value& value, std::u16string& text, bool expand) {
  switch (value.type) {
    case REG_SZ:
    case REG_LINK:
      text = textUpToZero(value.data);
      return ERROR_SUCCESS;
    case REG_EXPAND_SZ:
      text = textUpToZero(value.data);
      if (expand) text = expandEnvironmentStrings(key.registry(), text);
      return ERROR_SUCCESS;
    case REG_BINARY:
      text = hexText(value.data);
      return ERROR_SUCCESS;
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      DWORD number = 0;
      if (const DWORD rc = value.toDword(number); rc != ERROR_SUCCESS) return rc;
      text = text::formatW(u"%u", number);
      return ERROR_SUCCESS;
    }
    case REG_MULTI_SZ: {
      std::vector<std::u16string> items;
      value.toMultiString(items);
      for (std::size_t i = 0; i < items.size(); ++i) text += (i ? u"\r\n" : u"") + items[i];
      return ERROR_SUCCESS;
    }
    case REG_QWORD: {
      ULONGLONG number = 0;
      if (const DWORD rc = value.toQword(number); rc != ERROR_SUCCESS) return rc;
      text = text::formatW(u"%I64u", number);
      return ERROR_SUCCESS;
    }
    default:
      text = u"<** unsupported data format **>";
      return ERROR_SUCCESS;
  }
}

}  // namespace

DWORD KesRegQueryValue(const Key& key, std::u16string_view name, std::u16string& text, bool expand) {
  text.clear();
  Value value;
  if (const DWORD rc = key.queryValue(name, value); rc != ERROR_SUCCESS) return rc;
  return valueText(key, value, text, expand);
}

DWORD KesRegQueryValue(const KeyValues& values, std::u16string_view name, std::u16string& text, bool expand) {
  text.clear();
  Value value;
  if (const DWORD rc = values.queryValue(name, value); rc != ERROR_SUCCESS) return rc;
  return valueText(values.key(), value, text, expand);
}

DWORD RegEnumSubKeyNames(const Key& key, std::vector<std::u16string>& out) { return key.enumKeys(out); }

DWORD RegEnumValueNames(const Key& key, std::vector<std::u16string>& out) {
  out.clear();
  for (DWORD index = 0;; ++index) {
    std::u16string name;
    const DWORD rc = key.enumValue(index, name);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    if (!name.empty()) out.push_back(std::move(name));
  }
}

DWORD RegQueryValueType(const Key& key, std::u16string_view name, DWORD& type) {
  type = REG_NONE;
  return key.queryValue(name, &type, nullptr, nullptr);
}

DWORD RegReadDefaultValueText(const Key& key, DWORD& type, std::u16string& text) {
  type = REG_NONE;
  text.clear();
  DWORD found = REG_NONE;
  const DWORD rc = RegQueryValueType(key, {}, found);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  if (const DWORD read = KesRegQueryValue(key, {}, text, false)) return read;
  type = found;
  return ERROR_SUCCESS;
}

namespace {

// The value's bytes copied into a zeroed buffer of `capacity` bytes.
DWORD readInto(const Key& key, std::u16string_view name, BYTE* buffer, DWORD capacity, DWORD& read, DWORD& type) {
  std::fill(buffer, buffer + capacity, BYTE{0});
  read = 0;
  type = REG_NONE;
  Value value;
  if (const DWORD rc = key.queryValue(name, value); rc != ERROR_SUCCESS) return rc;
  if (value.data.size() > capacity) return ERROR_MORE_DATA;
  std::copy(value.data.begin(), value.data.end(), buffer);
  read = static_cast<DWORD>(value.data.size());
  type = value.type;
  return ERROR_SUCCESS;
}

std::u16string joinedLines(const std::vector<std::u16string>& items) {
  std::u16string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? u"\r\n" : u"") + items[i];
  return text;
}

}  // namespace

DWORD RegReadDwordAsInt64(const Key& key, std::u16string_view name, LONGLONG& out) {
  out = 0;
  BYTE bytes[8];
  DWORD read = 0, type = REG_NONE;
  if (const DWORD rc = readInto(key, name, bytes, sizeof bytes, read, type)) return rc;
  if (type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) {
    DWORD number = 0;
    if (const DWORD rc = Value{type, {bytes, bytes + read}}.toDword(number)) return rc;
    out = static_cast<std::int32_t>(number);
    return ERROR_SUCCESS;
  }
  ULONGLONG raw = 0;
  for (DWORD i = 0; i < read; ++i) raw |= ULONGLONG(bytes[i]) << (8 * i);
  out = static_cast<LONGLONG>(raw);
  return ERROR_SUCCESS;
}

DWORD RegReadQword(const Key& key, std::u16string_view name, ULONGLONG& out) {
  out = 0;
  BYTE bytes[8];
  DWORD read = 0, type = REG_NONE;
  if (const DWORD rc = readInto(key, name, bytes, sizeof bytes, read, type)) return rc;
  for (DWORD i = 0; i < read; ++i) out |= ULONGLONG(bytes[i]) << (8 * i);
  return ERROR_SUCCESS;
}

DWORD RegReadStringBuffer(const Key& key, std::u16string_view name, char16_t* buffer, DWORD& size) {
  const DWORD characters = size;
  size = 0;
  if (!buffer || characters == 0) return ERROR_INVALID_PARAMETER;
  std::fill(buffer, buffer + characters, u'\0');
  Value value;
  if (const DWORD rc = key.queryValue(name, value); rc != ERROR_SUCCESS) return rc;
  const std::u16string text = utf16leText(value.data);
  const std::size_t used = std::min(text.size(), text.find(u'\0'));
  if (used >= characters) return ERROR_MORE_DATA;
  if (value.data.size() > std::size_t(characters) * 2) {
    // Only what follows the text's zero does not fit: the text is whole.
    std::copy(text.begin(), text.begin() + used, buffer);
    size = static_cast<DWORD>((used + 1) * 2);
    return ERROR_SUCCESS;
  }
  std::copy(text.begin(), text.end(), buffer);
  size = static_cast<DWORD>(value.data.size());
  return ERROR_SUCCESS;
}

DWORD RegReadValueA(const Key& key, const char* name, char* buffer, DWORD& size) {
  const DWORD capacity = size;
  size = 0;
  if (buffer) std::fill(buffer, buffer + capacity, '\0');
  Value value;
  if (const DWORD rc = key.queryValue(text::toUtf16(name ? name : ""), value); rc != ERROR_SUCCESS) return rc;
  std::string bytes;
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ) {
    bytes = text::toUtf8(utf16leText(value.data));
  } else {
    bytes.assign(value.data.begin(), value.data.end());
  }
  size = static_cast<DWORD>(bytes.size());
  if (!buffer) return ERROR_SUCCESS;
  if (bytes.size() > capacity) return ERROR_MORE_DATA;
  std::copy(bytes.begin(), bytes.end(), buffer);
  return ERROR_SUCCESS;
}

std::u16string FormatRegistryValueText(std::span<const BYTE> data, DWORD type) {
  std::u16string text = u"<< failed to query default value >>";
  if (data.empty()) return text;
  const Value value{type, {data.begin(), data.end()}};
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
      return textUpToZero(value.data);
    case REG_BINARY:
      return hexText(value.data);
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      if (data.size() < 4) return text;
      DWORD number = 0;
      Value{type, {data.begin(), data.begin() + 4}}.toDword(number);
      return text::formatW(u"%u", number);
    }
    case REG_MULTI_SZ: {
      std::vector<std::u16string> items;
      value.toMultiString(items);
      return joinedLines(items);
    }
    case REG_QWORD: {
      if (data.size() < 8) return text;
      ULONGLONG number = 0;
      for (int i = 0; i < 8; ++i) number |= ULONGLONG(data[i]) << (8 * i);
      return text::formatW(u"%I64u", number);
    }
    default:
      return u"<** unsupported data format **>";
  }
}

}  // namespace kes::registry
