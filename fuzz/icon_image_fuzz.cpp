// The icon pictures of the Linux host's programs (PNG, XPM) and of simulated ones (".ico"), on arbitrary
// bytes: each decoder directly, and the reader that tells them apart and makes the small icon.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shell/icon.h"
#include "platform/shell/pixmaps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto png = kes::shell::decodePng(bytes)) (void)png->argb.size();
  if (const auto xpm = kes::shell::decodeXpm(bytes)) (void)xpm->argb.size();
  if (const auto icon = kes::shell::readIconImage(bytes)) (void)(icon->color.bits.size() + icon->mask.bits.size());
  return 0;
}
