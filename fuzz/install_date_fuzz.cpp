// The dates of installed software and of Windows Update from arbitrary text: the first byte picks the
// separator and field order of the install date; the rest is the text, also read as a next-detection time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectors/software.h"
#include "collectors/updates.h"
#include "platform/text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char16_t* kSeparators[] = {u"", u"-", u"/", u"."};
  static constexpr const char16_t* kOrders[] = {u"YMD", u"DMY", u"MDY", u"ymd", u"YYD", u"YM"};
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  std::int64_t stamp = 0;
  if (!kes::collectors::ParseDateText(text, kSeparators[data[0] % 4], kOrders[(data[0] / 4) % 6], stamp) && stamp != 0)
    std::abort();
  std::int64_t next = 0;
  if (kes::collectors::ParseNextDetectionTime(text, next) != S_OK && next != 0) std::abort();
  return 0;
}
