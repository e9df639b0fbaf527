// The .reg reader on arbitrary bytes: it must never crash, and whatever it accepts the writer must give
// back as text that reads to the same sections.
#include <cstdint>
#include <string_view>

#include "platform/registry/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::registry;
  std::u16string text;
  if (decodeRegFile(std::string_view(reinterpret_cast<const char*>(data), size), text) != ERROR_SUCCESS) return 0;
  std::vector<RegSection> sections;
  RegFileError error;
  if (parseRegText(text, sections, &error) != ERROR_SUCCESS) {
    if (error.line <= 0 || error.message.empty()) __builtin_trap();
    return 0;
  }
  std::u16string written;
  if (formatRegText(sections, written) != ERROR_SUCCESS) __builtin_trap();
  std::vector<RegSection> again;
  if (parseRegText(written, again) != ERROR_SUCCESS || again != sections) __builtin_trap();
  return 0;
}
