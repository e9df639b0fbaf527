// Test support: PNG files written from samples, in any colour type, bit depth, row filter and interlacing,
// and their chunks one by one for files that break the format on purpose.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kes::testing::png {

inline void putBe32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

inline std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  putBe32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  putBe32(out, static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
  return out;
}

inline std::string signature() { return std::string("\x89PNG\r\n\x1a\n", 8); }

inline std::string header(std::uint32_t width, std::uint32_t height, unsigned depth, unsigned colorType,
                          unsigned interlace = 0) {
  std::string data;
  putBe32(data, width);
  putBe32(data, height);
  data += static_cast<char>(depth);
  data += static_cast<char>(colorType);
  data += '\0';
  data += '\0';
  data += static_cast<char>(interlace);
  return chunk("IHDR", data);
}

inline std::string compress(std::string_view raw) {
  uLongf length = compressBound(static_cast<uLong>(raw.size()));
  std::string out(length, '\0');
  ::compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
  out.resize(length);
  return out;
}

inline unsigned channels(unsigned colorType) { return colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1; }

// What a picture holds: sample c of pixel (x, y), below 2^depth.
using Samples = std::function<std::uint32_t(std::uint32_t x, std::uint32_t y, unsigned c)>;

struct Picture {
  std::uint32_t width = 0, height = 0;
  unsigned depth = 8, colorType = 6;
  bool interlaced = false;
  Samples samples;
  std::string palette;  // PLTE's data
  std::string transparency;  // tRNS's data
};

// The rows of every pass, packed and filtered: the filter cycles through 0 to 4 by row.
inline std::string filteredRows(const Picture& p) {
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  const std::vector<Pass> passes = p.interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                                                : std::vector<Pass>{{0, 0, 1, 1}};
  const unsigned n = channels(p.colorType), bits = p.depth * n;
  const std::size_t step = (bits + 7) / 8;
  std::string out;
  unsigned rowNumber = 0;
  for (const Pass& pass : passes) {
    const std::uint32_t columns = p.width > pass.x0 ? (p.width - pass.x0 + pass.dx - 1) / pass.dx : 0;
    const std::uint32_t rows = p.height > pass.y0 ? (p.height - pass.y0 + pass.dy - 1) / pass.dy : 0;
    if (!columns || !rows) continue;
    const std::size_t length = (std::size_t{columns} * bits + 7) / 8;
    std::vector<std::uint8_t> previous(length, 0);
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::vector<std::uint8_t> raw(length, 0);
      std::size_t bit = 0;
      for (std::uint32_t i = 0; i < columns; ++i)
        for (unsigned c = 0; c < n; ++c) {
          const std::uint32_t v = p.samples(pass.x0 + i * pass.dx, pass.y0 + r * pass.dy, c);
          if (p.depth == 16) {
            raw[bit / 8] = static_cast<std::uint8_t>(v >> 8);
            raw[bit / 8 + 1] = static_cast<std::uint8_t>(v);
          } else if (p.depth == 8) {
            raw[bit / 8] = static_cast<std::uint8_t>(v);
          } else {
            raw[bit / 8] |= static_cast<std::uint8_t>(v << (8 - p.depth - bit % 8));
          }
          bit += p.depth;
        }
      const std::uint8_t filter = static_cast<std::uint8_t>(rowNumber++ % 5);
      out += static_cast<char>(filter);
      for (std::size_t i = 0; i < length; ++i) {
        const int left = i >= step ? raw[i - step] : 0, up = previous[i], corner = i >= step ? previous[i - step] : 0;
        int predicted = 0;
        switch (filter) {
          case 1: predicted = left; break;
          case 2: predicted = up; break;
          case 3: predicted = (left + up) / 2; break;
          case 4: {
            const int e = left + up - corner, pa = std::abs(e - left), pb = std::abs(e - up), pc = std::abs(e - corner);
            predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
            break;
          }
          default: break;
        }
        out += static_cast<char>(static_cast<std::uint8_t>(raw[i] - predicted));
      }
      previous = std::move(raw);
    }
  }
  return out;
}

// A whole file; the compressed data is split over two IDAT chunks, as encoders may.
inline std::string file(const Picture& p) {
  std::string out = signature() + header(p.width, p.height, p.depth, p.colorType, p.interlaced ? 1 : 0);
  if (!p.palette.empty()) out += chunk("PLTE", p.palette);
  if (!p.transparency.empty()) out += chunk("tRNS", p.transparency);
  const std::string data = compress(filteredRows(p));
  const std::size_t half = data.size() / 2;
  out += chunk("IDAT", data.substr(0, half));
  out += chunk("IDAT", data.substr(half));
  return out + chunk("IEND", "");
}

// A square of one straight-alpha 0xAARRGGBB colour, eight bits per channel.
inline std::string solid(std::uint32_t side, std::uint32_t argb) {
  Picture p;
  p.width = p.height = side;
  p.samples = [argb](std::uint32_t, std::uint32_t, unsigned c) {
    return c == 3 ? argb >> 24 : (argb >> (16 - 8 * c)) & 0xFF;
  };
  return file(p);
}

}  // namespace kes::testing::png
