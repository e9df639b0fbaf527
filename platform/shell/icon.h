// The small icon a file carries, read from an ".ico" file: the image of 16 x 16 pixels (else the first),
// as the two bitmaps a process item sends, the colour bitmap (header with its own height, colour table,
// pixel bits) and the one-bit mask. Any bytes may come in: a file that is not an icon, a truncated one
// or one of a format we do not draw (PNG entries, 1 bit per pixel) gives nothing. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kes::shell {

struct IconBitmap {
  std::vector<std::uint8_t> info;  // BITMAPINFOHEADER (40 bytes) and the colour table
  std::vector<std::uint8_t> bits;
};
struct IconImage {
  IconBitmap color, mask;
  bool operator==(const IconImage& o) const {
    return color.info == o.color.info && color.bits == o.color.bits && mask.info == o.mask.info &&
           mask.bits == o.mask.bits;
  }
};

// The colour table follows the header with 16 entries at 4 bits per pixel, 256 at 8, else 3.
std::optional<IconImage> parseIconFile(std::string_view bytes);

// The side of the small icon a process shows.
constexpr std::uint32_t kSmallIconSide = 16;

// A small icon of 32 bits per pixel from straight-alpha 0xAARRGGBB pixels, row by row from the top, scaled
// to 16 x 16 by averaging (weighted by alpha); the mask is set where a pixel is mostly clear. Nothing for
// an empty picture or one whose pixels do not fill it.
std::optional<IconImage> iconFromPixels(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& argb);

// The small icon of an icon file of any format a Linux icon theme or a Windows program keeps: ".ico", PNG
// or XPM, told by its content.
std::optional<IconImage> readIconImage(std::string_view bytes);

}  // namespace kes::shell
