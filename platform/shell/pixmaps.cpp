#include "platform/shell/pixmaps.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>

namespace kes::shell {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3]));
}

std::uint32_t argb(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return a << 24 | r << 16 | g << 8 | b;
}

struct PngHeader {
  std::uint32_t width = 0, height = 0;
  unsigned depth = 0, colorType = 0;
  bool interlaced = false;

  unsigned channels() const {
    switch (colorType) {
      case 2: return 3;
      case 4: return 2;
      case 6: return 4;
      default: return 1;
    }
  }
  unsigned bitsPerPixel() const { return depth * channels(); }
  // Bytes a filter looks back: a whole pixel, at least one byte.
  std::size_t filterStep() const { return (bitsPerPixel() + 7) / 8; }
  std::size_t rowBytes(std::uint32_t pixels) const { return (std::size_t{pixels} * bitsPerPixel() + 7) / 8; }
};

bool validDepth(unsigned colorType, unsigned depth) {
  switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

struct Pass {
  std::uint32_t x0, y0, dx, dy;
};
constexpr std::array<Pass, 7> kAdam7 = {{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
constexpr std::array<Pass, 1> kWhole = {{{0, 0, 1, 1}}};

std::uint32_t passSpan(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Undoes one row's filter in place against the previous row of the same pass (zeros for the first).
bool unfilter(std::uint8_t type, std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t step) {
  for (std::size_t i = 0; i < length; ++i) {
    const int left = i >= step ? row[i - step] : 0;
    const int up = above[i];
    const int corner = i >= step ? above[i - step] : 0;
    switch (type) {
      case 0: break;
      case 1: row[i] = static_cast<std::uint8_t>(row[i] + left); break;
      case 2: row[i] = static_cast<std::uint8_t>(row[i] + up); break;
      case 3: row[i] = static_cast<std::uint8_t>(row[i] + (left + up) / 2); break;
      case 4: row[i] = static_cast<std::uint8_t>(row[i] + paeth(left, up, corner)); break;
      default: return false;
    }
  }
  return true;
}

struct PngState {
  PngHeader header;
  std::vector<std::uint32_t> palette;  // with alpha
  std::optional<std::array<std::uint16_t, 3>> transparent;  // the grey or RGB value tRNS makes clear
};

// Sample n (of `depth` bits) of a row.
std::uint32_t sample(const std::uint8_t* row, std::size_t n, unsigned depth) {
  if (depth == 8) return row[n];
  if (depth == 16) return static_cast<std::uint32_t>(row[2 * n]) << 8 | row[2 * n + 1];
  const std::size_t bit = n * depth;
  return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

std::uint32_t to8(std::uint32_t value, unsigned depth) {
  if (depth == 16) return value >> 8;
  return value * 255 / ((1u << depth) - 1);
}

std::optional<std::uint32_t> pixelAt(const PngState& s, const std::uint8_t* row, std::uint32_t x) {
  const PngHeader& h = s.header;
  const unsigned d = h.depth;
  const std::size_t c = h.channels();
  switch (h.colorType) {
    case 0: {
      const std::uint32_t v = sample(row, x, d);
      const bool clear = s.transparent && (*s.transparent)[0] == v;
      const std::uint32_t g = to8(v, d);
      return argb(clear ? 0 : 255, g, g, g);
    }
    case 2: {
      const std::uint32_t r = sample(row, x * c, d), g = sample(row, x * c + 1, d), b = sample(row, x * c + 2, d);
      const bool clear = s.transparent && (*s.transparent)[0] == r && (*s.transparent)[1] == g && (*s.transparent)[2] == b;
      return argb(clear ? 0 : 255, to8(r, d), to8(g, d), to8(b, d));
    }
    case 3: {
      const std::uint32_t index = sample(row, x, d);
      if (index >= s.palette.size()) return std::nullopt;
      return s.palette[index];
    }
    case 4: {
      const std::uint32_t g = to8(sample(row, x * c, d), d);
      return argb(to8(sample(row, x * c + 1, d), d), g, g, g);
    }
    default:
      return argb(to8(sample(row, x * c + 3, d), d), to8(sample(row, x * c, d), d), to8(sample(row, x * c + 1, d), d),
                  to8(sample(row, x * c + 2, d), d));
  }
}

// The filtered bytes of every pass, exactly as many as the header needs.
std::optional<std::vector<std::uint8_t>> inflateAll(std::string_view compressed, std::size_t expected) {
  std::vector<std::uint8_t> out(expected);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_SYNC_FLUSH);
  const bool complete = z.avail_out == 0 && (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR);
  inflateEnd(&z);
  if (!complete) return std::nullopt;
  return out;
}

template <std::size_t N>
bool decodePasses(const PngState& s, const std::array<Pass, N>& passes, std::vector<std::uint8_t>& data, Pixmap& out) {
  const PngHeader& h = s.header;
  std::size_t at = 0;
  std::vector<std::uint8_t> zeros;
  for (const Pass& pass : passes) {
    const std::uint32_t columns = passSpan(h.width, pass.x0, pass.dx), rows = passSpan(h.height, pass.y0, pass.dy);
    if (columns == 0 || rows == 0) continue;
    const std::size_t length = h.rowBytes(columns);
    zeros.assign(length, 0);
    const std::uint8_t* above = zeros.data();
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::uint8_t* row = data.data() + at + 1;
      if (!unfilter(data[at], row, above, length, h.filterStep())) return false;
      const std::uint32_t y = pass.y0 + r * pass.dy;
      for (std::uint32_t i = 0; i < columns; ++i) {
        const auto pixel = pixelAt(s, row, i);
        if (!pixel) return false;
        out.argb[std::size_t{y} * h.width + pass.x0 + i * pass.dx] = *pixel;
      }
      above = row;
      at += 1 + length;
    }
  }
  return true;
}

std::size_t rawSize(const PngHeader& h) {
  std::size_t total = 0;
  if (!h.interlaced) return std::size_t{h.height} * (1 + h.rowBytes(h.width));
  for (const Pass& pass : kAdam7) {
    const std::uint32_t columns = passSpan(h.width, pass.x0, pass.dx), rows = passSpan(h.height, pass.y0, pass.dy);
    if (columns && rows) total += std::size_t{rows} * (1 + h.rowBytes(columns));
  }
  return total;
}

bool readHeader(std::string_view data, PngHeader& h) {
  if (data.size() != 13) return false;
  h.width = be32(data, 0);
  h.height = be32(data, 4);
  h.depth = static_cast<std::uint8_t>(data[8]);
  h.colorType = static_cast<std::uint8_t>(data[9]);
  const unsigned interlace = static_cast<std::uint8_t>(data[12]);
  if (h.width == 0 || h.height == 0 || h.width > kMaxPixmapSide || h.height > kMaxPixmapSide) return false;
  if (!validDepth(h.colorType, h.depth) || data[10] != 0 || data[11] != 0 || interlace > 1) return false;
  h.interlaced = interlace == 1;
  return true;
}

bool readTransparency(std::string_view data, PngState& s) {
  const PngHeader& h = s.header;
  if (h.colorType == 3) {
    if (s.palette.empty() || data.size() > s.palette.size()) return false;
    for (std::size_t i = 0; i < data.size(); ++i)
      s.palette[i] = (s.palette[i] & 0x00FFFFFFu) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i])) << 24;
    return true;
  }
  const std::size_t values = h.colorType == 0 ? 1 : h.colorType == 2 ? 3 : 0;
  if (values == 0 || data.size() != values * 2) return false;
  std::array<std::uint16_t, 3> key{};
  for (std::size_t i = 0; i < values; ++i)
    key[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[2 * i]) << 8 | static_cast<std::uint8_t>(data[2 * i + 1]));
  s.transparent = key;
  return true;
}

}  // namespace

bool isPng(std::string_view bytes) { return bytes.starts_with(kPngSignature); }

std::optional<Pixmap> decodePng(std::string_view bytes) {
  if (!isPng(bytes)) return std::nullopt;
  PngState s;
  bool haveHeader = false, ended = false;
  std::string compressed;
  for (std::size_t at = kPngSignature.size(); !ended;) {
    if (bytes.size() - at < 12) return std::nullopt;
    const std::uint32_t length = be32(bytes, at);
    if (length > bytes.size() - at - 12) return std::nullopt;
    const std::string_view type = bytes.substr(at + 4, 4), data = bytes.substr(at + 8, length);
    const std::uint32_t crc = be32(bytes, at + 8 + length);
    if (crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(type.data()), 4 + length) != crc) return std::nullopt;
    at += 12 + std::size_t{length};
    if (!haveHeader && type != "IHDR") return std::nullopt;
    if (type == "IHDR") {
      if (haveHeader || !readHeader(data, s.header)) return std::nullopt;
      haveHeader = true;
    } else if (type == "PLTE") {
      if (length == 0 || length % 3 || length / 3 > 256 || !s.palette.empty() || !compressed.empty()) return std::nullopt;
      for (std::size_t i = 0; i < length; i += 3)
        s.palette.push_back(argb(255, static_cast<std::uint8_t>(data[i]), static_cast<std::uint8_t>(data[i + 1]),
                                 static_cast<std::uint8_t>(data[i + 2])));
    } else if (type == "tRNS") {
      if (!readTransparency(data, s)) return std::nullopt;
    } else if (type == "IDAT") {
      compressed.append(data);
    } else if (type == "IEND") {
      ended = true;
    } else if (!(static_cast<std::uint8_t>(type[0]) & 0x20)) {
      return std::nullopt;  // a critical chunk we do not know
    }
  }
  if (compressed.empty() || (s.header.colorType == 3 && s.palette.empty())) return std::nullopt;
  auto data = inflateAll(compressed, rawSize(s.header));
  if (!data) return std::nullopt;
  Pixmap out;
  out.width = s.header.width;
  out.height = s.header.height;
  out.argb.assign(std::size_t{out.width} * out.height, 0);
  const bool ok = s.header.interlaced ? decodePasses(s, kAdam7, *data, out) : decodePasses(s, kWhole, *data, out);
  if (!ok) return std::nullopt;
  return out;
}

namespace {

// The quoted strings of an XPM file in order, comments skipped.
std::optional<std::vector<std::string_view>> xpmStrings(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("/*")) {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (text[i] == '"') {
      const std::size_t end = text.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.push_back(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<std::uint32_t> hexDigits(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                                                               : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

std::optional<std::uint32_t> xpmColour(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value == "none") return 0;
  if (value.starts_with('#')) {
    const std::string_view digits = std::string_view(value).substr(1);
    if (digits.empty() || digits.size() % 3 || digits.size() > 12) return std::nullopt;
    const std::size_t n = digits.size() / 3;
    std::uint32_t rgb = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto part = hexDigits(digits.substr(i * n, n));
      if (!part) return std::nullopt;
      // The top eight bits of each channel; one digit stands for itself repeated.
      const std::uint32_t byte = n == 1 ? *part * 17 : *part >> (4 * (n - 2));
      rgb = rgb << 8 | byte;
    }
    return 0xFF000000u | rgb;
  }
  static const std::map<std::string, std::uint32_t, std::less<>> kNames = {
      {"black", 0x000000}, {"white", 0xFFFFFF}, {"red", 0xFF0000},   {"green", 0x00FF00},
      {"blue", 0x0000FF},  {"yellow", 0xFFFF00}, {"cyan", 0x00FFFF}, {"magenta", 0xFF00FF},
      {"gray", 0xBEBEBE},  {"grey", 0xBEBEBE}};
  const auto named = kNames.find(value);
  if (named == kNames.end()) return std::nullopt;
  return 0xFF000000u | named->second;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t end = i;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    if (end > i) out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

bool number(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 9) return false;
  out = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return true;
}

// The colour of one colour line after its characters: the "c" (colour) visual, else "g", "g4" or "m".
std::optional<std::uint32_t> xpmLineColour(std::string_view rest) {
  const std::vector<std::string_view> parts = words(rest);
  std::map<std::string, std::string, std::less<>> visuals;
  std::string* current = nullptr;
  for (std::string_view part : parts) {
    if (part == "c" || part == "m" || part == "g" || part == "g4" || part == "s") {
      current = &visuals[std::string(part)];
      continue;
    }
    if (!current) return std::nullopt;
    if (!current->empty()) *current += ' ';
    current->append(part);
  }
  for (const char* key : {"c", "g", "g4", "m"})
    if (const auto found = visuals.find(key); found != visuals.end() && !found->second.empty())
      return xpmColour(found->second);
  return std::nullopt;
}

}  // namespace

bool isXpm(std::string_view bytes) { return bytes.substr(0, 64).find("/* XPM */") != std::string_view::npos; }

std::optional<Pixmap> decodeXpm(std::string_view bytes) {
  if (!isXpm(bytes)) return std::nullopt;
  const auto strings = xpmStrings(bytes);
  if (!strings || strings->empty()) return std::nullopt;
  const std::vector<std::string_view> values = words((*strings)[0]);
  std::uint32_t width = 0, height = 0, colours = 0, perPixel = 0;
  if (values.size() < 4 || !number(values[0], width) || !number(values[1], height) || !number(values[2], colours) ||
      !number(values[3], perPixel))
    return std::nullopt;
  if (width == 0 || height == 0 || width > kMaxPixmapSide || height > kMaxPixmapSide || colours == 0 ||
      perPixel == 0 || perPixel > 4 || strings->size() - 1 < std::size_t{colours} + height)
    return std::nullopt;
  std::map<std::string_view, std::uint32_t> table;
  for (std::uint32_t i = 1; i <= colours; ++i) {
    const std::string_view line = (*strings)[i];
    if (line.size() < perPixel) return std::nullopt;
    const auto colour = xpmLineColour(line.substr(perPixel));
    if (!colour) return std::nullopt;
    table[line.substr(0, perPixel)] = *colour;
  }
  Pixmap out;
  out.width = width;
  out.height = height;
  out.argb.reserve(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::string_view row = (*strings)[1 + colours + y];
    if (row.size() != std::size_t{width} * perPixel) return std::nullopt;
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto found = table.find(row.substr(std::size_t{x} * perPixel, perPixel));
      if (found == table.end()) return std::nullopt;
      out.argb.push_back(found->second);
    }
  }
  return out;
}

}  // namespace kes::shell
