// CIM date-time text as it arrives from WMI and stored definitions, then every reader of the stamp.
// Input: the stamp's text as UTF-8, optionally followed by a NUL byte and a format pattern.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/timestamp.h"
#include "platform/text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::u16string text = kes::text::toUtf16(input.substr(0, split));
  const std::u16string pattern = split == std::string::npos ? u"" : kes::text::toUtf16(input.substr(split + 1));

  KESTIMESTAMP t;
  t.SetString(text.c_str());
  std::tm tm;
  t.ParseFields(tm);
  t.GetString();
  t.GetTime64();
  t.GetOleTimeSpan();
  t.GetOleDateTime();
  t.GetSystemTime();
  t.GetDisplayString(true);
  t.GetDisplayString(false);
  t.Format();
  try {
    t.Format(pattern.c_str());
  } catch (const TimeSpanFormatError&) {
  }
  KESTIMESTAMP copy;
  copy.SetSystemTime(t.GetSystemTime());
  copy.SetOleDateTime(t.GetOleDateTime());
  copy.SetOleTimeSpan(t.GetOleTimeSpan());
  (void)(t < copy);
  (void)(t > copy);
  (void)(t >= copy);
  return 0;
}
