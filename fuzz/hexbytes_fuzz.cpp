// The binary-value text reader on arbitrary text: it must never crash; what it accepts must be the bytes
// the text spells, written back as "xx,yy" and read again to the same bytes, and what it refuses leaves
// no bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "outside/kesbase/objects/computerlink.h"
#include "platform/text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<BYTE> bytes;
  if (!kescomputer::ParseHexBytes(text, bytes)) {
    if (!bytes.empty()) __builtin_trap();
    return 0;
  }
  // Each byte takes at least one digit and every byte after the first a comma.
  if (bytes.size() > text.size()) __builtin_trap();
  std::string written;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    written += (i ? "," : "") + std::string(pair);
  }
  std::vector<BYTE> again;
  if (!kescomputer::ParseHexBytes(kes::text::toUtf16(written), again) || again != bytes) __builtin_trap();
  return 0;
}
