#include "platform/shell/icon.h"

#include <algorithm>
#include <cstring>

#include "platform/shell/pixmaps.h"

namespace kes::shell {
namespace {

constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kDirectorySize = 6, kEntrySize = 16;

std::uint32_t u16At(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
std::uint32_t u32At(std::string_view b, std::size_t at) { return u16At(b, at) | u16At(b, at + 2) << 16; }

void putU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  putU16(out, at, v & 0xFFFF);
  putU16(out, at + 2, v >> 16);
}

std::size_t tableEntries(std::uint32_t bitCount) { return bitCount == 4 ? 16 : bitCount == 8 ? 256 : 3; }

// A header of the given shape, the rest zero.
std::vector<std::uint8_t> header(std::uint32_t width, std::uint32_t height, std::uint32_t bitCount,
                                 std::uint32_t imageSize) {
  std::vector<std::uint8_t> out(kHeaderSize + tableEntries(bitCount) * 4, 0);
  putU32(out, 0, kHeaderSize);
  putU32(out, 4, width);
  putU32(out, 8, height);
  putU16(out, 12, 1);
  putU16(out, 14, bitCount);
  putU32(out, 20, imageSize);
  return out;
}

std::optional<IconImage> readImage(std::string_view image) {
  if (image.size() < kHeaderSize || u32At(image, 0) != kHeaderSize) return std::nullopt;
  const std::uint32_t width = u32At(image, 4), doubled = u32At(image, 8), bitCount = u16At(image, 14);
  if (width == 0 || width > 256 || doubled == 0 || doubled > 512 || doubled % 2 || u32At(image, 16) != 0)
    return std::nullopt;
  if (bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32) return std::nullopt;
  const std::uint32_t height = doubled / 2;
  std::size_t colours = bitCount <= 8 ? (std::size_t{1} << bitCount) : 0;
  if (const std::uint32_t used = u32At(image, 32); bitCount <= 8 && used != 0) {
    if (used > colours) return std::nullopt;
    colours = used;
  }
  const std::size_t colorStride = ((std::size_t{width} * bitCount + 31) / 32) * 4;
  const std::size_t maskStride = ((std::size_t{width} + 31) / 32) * 4;
  const std::size_t colorSize = colorStride * height, maskSize = maskStride * height;
  const std::size_t table = colours * 4;
  if (image.size() - kHeaderSize < table || image.size() - kHeaderSize - table < colorSize + maskSize)
    return std::nullopt;
  IconImage out;
  out.color.info = header(width, height, bitCount, static_cast<std::uint32_t>(colorSize));
  if (table) std::memcpy(out.color.info.data() + kHeaderSize, image.data() + kHeaderSize, table);
  const char* pixels = image.data() + kHeaderSize + table;
  out.color.bits.assign(pixels, pixels + colorSize);
  out.mask.info = header(width, height, 1, static_cast<std::uint32_t>(maskSize));
  // The mask's two colours: black where the image shows, white where it does not.
  putU32(out.mask.info, kHeaderSize + 4, 0x00FFFFFF);
  out.mask.bits.assign(pixels + colorSize, pixels + colorSize + maskSize);
  return out;
}

}  // namespace

std::optional<IconImage> parseIconFile(std::string_view bytes) {
  if (bytes.size() < kDirectorySize || u16At(bytes, 0) != 0 || u16At(bytes, 2) != 1) return std::nullopt;
  const std::size_t count = u16At(bytes, 4);
  if (count == 0 || (bytes.size() - kDirectorySize) / kEntrySize < count) return std::nullopt;
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kDirectorySize + i * kEntrySize;
    if (static_cast<std::uint8_t>(bytes[at]) == 16 && static_cast<std::uint8_t>(bytes[at + 1]) == 16) {
      chosen = i;
      break;
    }
  }
  const std::size_t entry = kDirectorySize + chosen * kEntrySize;
  const std::uint32_t size = u32At(bytes, entry + 8), offset = u32At(bytes, entry + 12);
  if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
  return readImage(bytes.substr(offset, size));
}

std::optional<IconImage> iconFromPixels(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& argb) {
  if (width == 0 || height == 0 || argb.size() != std::size_t{width} * height) return std::nullopt;
  constexpr std::uint32_t side = kSmallIconSide;
  constexpr std::size_t colorStride = side * 4, maskStride = ((side + 31) / 32) * 4;
  IconImage out;
  out.color.info = header(side, side, 32, static_cast<std::uint32_t>(colorStride * side));
  out.color.bits.assign(colorStride * side, 0);
  out.mask.info = header(side, side, 1, static_cast<std::uint32_t>(maskStride * side));
  putU32(out.mask.info, kHeaderSize + 4, 0x00FFFFFF);
  out.mask.bits.assign(maskStride * side, 0);
  for (std::uint32_t ty = 0; ty < side; ++ty) {
    const std::uint32_t y0 = ty * height / side, y1 = std::max(y0 + 1, (ty + 1) * height / side);
    for (std::uint32_t tx = 0; tx < side; ++tx) {
      const std::uint32_t x0 = tx * width / side, x1 = std::max(x0 + 1, (tx + 1) * width / side);
      std::uint64_t alpha = 0, red = 0, green = 0, blue = 0, count = 0;
      for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) {
          const std::uint32_t p = argb[std::size_t{y} * width + x], a = p >> 24;
          alpha += a;
          red += a * (p >> 16 & 0xFF);
          green += a * (p >> 8 & 0xFF);
          blue += a * (p & 0xFF);
          ++count;
        }
      const std::uint8_t a = static_cast<std::uint8_t>(alpha / count);
      // Bottom-up rows, blue first, as a bitmap keeps them.
      std::uint8_t* pixel = out.color.bits.data() + (side - 1 - ty) * colorStride + tx * 4;
      if (alpha) {
        pixel[0] = static_cast<std::uint8_t>(blue / alpha);
        pixel[1] = static_cast<std::uint8_t>(green / alpha);
        pixel[2] = static_cast<std::uint8_t>(red / alpha);
      }
      pixel[3] = a;
      if (a < 128) out.mask.bits[(side - 1 - ty) * maskStride + tx / 8] |= static_cast<std::uint8_t>(0x80 >> (tx % 8));
    }
  }
  return out;
}

std::optional<IconImage> readIconImage(std::string_view bytes) {
  std::optional<Pixmap> pixels;
  if (isPng(bytes))
    pixels = decodePng(bytes);
  else if (isXpm(bytes))
    pixels = decodeXpm(bytes);
  else
    return parseIconFile(bytes);
  if (!pixels) return std::nullopt;
  return iconFromPixels(pixels->width, pixels->height, pixels->argb);
}

}  // namespace kes::shell
