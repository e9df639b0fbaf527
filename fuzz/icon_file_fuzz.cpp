// The ".ico" reader that gives programs their icons, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shell/icon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto icon = kes::shell::parseIconFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (icon) (void)(icon->color.bits.size() + icon->mask.bits.size());
  return 0;
}
