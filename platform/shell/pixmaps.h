// The picture formats a Linux icon theme keeps icons in, decoded into plain pixels: PNG (every colour type,
// bit depth and interlacing the format has) and simple XPM (hex colours, "None" and the basic colour names).
// Any bytes may come in: a file that is not of the format, truncated, damaged or larger than an icon gives
// nothing. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kes::shell {

// No icon a theme offers is larger on either side.
constexpr std::uint32_t kMaxPixmapSide = 1024;

// Straight (not premultiplied) 0xAARRGGBB, row by row from the top.
struct Pixmap {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> argb;
};

bool isPng(std::string_view bytes);
bool isXpm(std::string_view bytes);

std::optional<Pixmap> decodePng(std::string_view bytes);
std::optional<Pixmap> decodeXpm(std::string_view bytes);

}  // namespace kes::shell
