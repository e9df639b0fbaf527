// Arbitrary bytes as command 19's value data (read as UTF-8): the reader takes only pairs of hexadecimal
// digits, and what it takes comes back as the same digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "agent/operations/systemhandlers.h"
#include "platform/text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<BYTE> bytes;
  const bool taken = kes::agent::operations::DecodeValueData(text, bytes);
  bool hex = text.size() % 2 == 0;
  for (const char16_t c : text)
    hex = hex && ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'));
  if (taken != hex) std::abort();
  if (!taken) {
    if (!bytes.empty()) std::abort();
    return 0;
  }
  if (bytes.size() * 2 != text.size()) std::abort();
  if (kes::agent::BytesToHexString(bytes.data(), bytes.size()) != kes::text::toUpper(text)) std::abort();
  return 0;
}
