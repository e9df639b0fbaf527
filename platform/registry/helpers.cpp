#include "platform/registry/helpers.h"

#include "platform/registry/environment.h"
#include "platform/text/format.h"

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

DWORD RegReadDword(const Key& key, std::u16string_view name, DWORD& out) {
  out = 0;
  Value value;
  if (const DWORD rc = key.queryValue(name, value); rc != ERROR_SUCCESS) return rc;
  DWORD read = 0;
  if (const DWORD rc = value.toDword(read); rc != ERROR_SUCCESS) return rc;
  out = read;
  return ERROR_SUCCESS;
}

DWORD RegReadStringList(const Key& key, std::u16string_view name, std::vector<std::u16string>& out) {
  out.clear();
  Value value;
  if (const DWORD rc = key.queryValue(name, value); rc != ERROR_SUCCESS) return rc;
  if (value.type == REG_MULTI_SZ) return value.toMultiString(out);
  out.push_back(textUpToZero(value.data));
  return ERROR_SUCCESS;
}

DWORD KesRegQueryValue(const Key& key, std::u16string_view name, std::u16string& text, bool expand) {
  text.clear();
  Value value;
  if (const DWORD rc = key.queryValue(name, value); rc != ERROR_SUCCESS) return rc;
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

DWORD RegEnumSubKeyNames(const Key& key, std::vector<std::u16string>& out) {
  out.clear();
  for (DWORD index = 0;; ++index) {
    std::u16string name;
    const DWORD rc = key.enumKey(index, name);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    out.push_back(std::move(name));
  }
}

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

}  // namespace kes::registry
