// A request frame with the members the dispatcher uses, for tests that need no protocol: items are
// (name, text) pairs, numbers are read as decimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/utf.h"
#include "platform/win32/types.h"

namespace kes::agent::host::testing {

struct TestItem {
  std::u16string name;
  std::u16string value;
};

struct TestFrame {
  int version = 2;
  std::int32_t ID = 0;
  std::int32_t frameType = 0;
  std::int32_t session = -1;
  std::uint32_t resultCode = 0;
  std::vector<TestItem> items;

  const std::vector<TestItem>& Items() const { return items; }
  void Reset() { *this = TestFrame(); }
  void RemoveAllData() { items.clear(); }
  DWORD SetWin32Result(DWORD code) {
    frameType = 1;
    resultCode = code ? 0x80070000u | code : 0;
    return resultCode;
  }
  void AddDataString(std::u16string_view text, const char16_t* name = nullptr) {
    items.push_back({name ? name : u"", std::u16string(text)});
  }
  void AddDataUInt(std::uint32_t value, const char16_t* name = nullptr) {
    AddDataString(text::toUtf16(std::to_string(value)), name);
  }
  std::u16string GetDataString(std::size_t index) const { return index < items.size() ? items[index].value : u""; }
  std::int32_t GetDataInt(std::size_t index) const {
    return static_cast<std::int32_t>(std::stoll("0" + text::toUtf8(GetDataString(index))));
  }
  std::int32_t GetDataIntByName(std::u16string_view name, std::int32_t fallback = 0) const {
    for (const TestItem& item : items)
      if (text::equalsNoCase(item.name, name)) return static_cast<std::int32_t>(std::stoll("0" + text::toUtf8(item.value)));
    return fallback;
  }
};

}  // namespace kes::agent::host::testing
