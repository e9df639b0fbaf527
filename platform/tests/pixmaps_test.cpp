// The PNG and XPM decoders behind the Linux host's program icons, and the small icon made from their
// pixels: every colour type, depth, filter and interlacing against the samples written, and damaged files
// refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell/icon.h"
#include "platform/shell/pixmaps.h"
#include "platform/tests/png_writer.h"

namespace {

namespace png = kes::testing::png;
using kes::shell::Pixmap;

std::uint32_t To8(std::uint32_t v, unsigned depth) { return depth == 16 ? v >> 8 : v * 255 / ((1u << depth) - 1); }

struct Format {
  unsigned colorType, depth;
};

class PngFormatTest : public ::testing::TestWithParam<std::tuple<Format, bool>> {};

// Odd sides, so that the interlaced passes and the packed rows end part-way.
constexpr std::uint32_t kWidth = 13, kHeight = 11;

TEST_P(PngFormatTest, DecodesEverySampleAsWritten) {
  const auto [format, interlaced] = GetParam();
  png::Picture p;
  p.width = kWidth;
  p.height = kHeight;
  p.depth = format.depth;
  p.colorType = format.colorType;
  p.interlaced = interlaced;
  const std::uint32_t top = (1u << format.depth) - 1;
  p.samples = [top](std::uint32_t x, std::uint32_t y, unsigned c) { return (x * 7919 + y * 104729 + c * 31337) & top; };
  std::vector<std::uint32_t> palette;
  if (format.colorType == 3) {
    for (std::uint32_t i = 0; i <= top; ++i) {
      const std::uint32_t r = i * 40 % 256, g = i * 80 % 256, b = 255 - i;
      palette.push_back(0xFF000000u | r << 16 | g << 8 | b);
      p.palette += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
    }
    // The first two entries see-through and half so; the rest stay opaque.
    p.transparency = std::string("\x00\x80", 2);
    palette[0] &= 0x00FFFFFFu;
    palette[1] = (palette[1] & 0x00FFFFFFu) | 0x80000000u;
  }
  const auto decoded = kes::shell::decodePng(png::file(p));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, kWidth);
  ASSERT_EQ(decoded->height, kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const auto s = [&](unsigned c) { return To8(p.samples(x, y, c), format.depth); };
      std::uint32_t want = 0;
      switch (format.colorType) {
        case 0: want = 0xFF000000u | s(0) << 16 | s(0) << 8 | s(0); break;
        case 2: want = 0xFF000000u | s(0) << 16 | s(1) << 8 | s(2); break;
        case 3: want = palette[p.samples(x, y, 0)]; break;
        case 4: want = s(1) << 24 | s(0) << 16 | s(0) << 8 | s(0); break;
        default: want = s(3) << 24 | s(0) << 16 | s(1) << 8 | s(2);
      }
      ASSERT_EQ(decoded->argb[y * kWidth + x], want) << "x " << x << " y " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, PngFormatTest,
                         ::testing::Combine(::testing::Values(Format{0, 1}, Format{0, 2}, Format{0, 4}, Format{0, 8},
                                                              Format{0, 16}, Format{2, 8}, Format{2, 16}, Format{3, 1},
                                                              Format{3, 2}, Format{3, 4}, Format{3, 8}, Format{4, 8},
                                                              Format{4, 16}, Format{6, 8}, Format{6, 16}),
                                            ::testing::Bool()));

TEST(PngTest, TransparencyKeyClearsTheMatchingGreyOrColour) {
  png::Picture grey;
  grey.width = 2;
  grey.height = 1;
  grey.depth = 8;
  grey.colorType = 0;
  grey.samples = [](std::uint32_t x, std::uint32_t, unsigned) { return x ? 0x40u : 0x80u; };
  grey.transparency = std::string("\x00\x80", 2);
  auto decoded = kes::shell::decodePng(png::file(grey));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->argb, (std::vector<std::uint32_t>{0x00808080u, 0xFF404040u}));

  png::Picture rgb = grey;
  rgb.colorType = 2;
  rgb.samples = [](std::uint32_t x, std::uint32_t, unsigned c) { return x ? 1u : c + 1; };
  rgb.transparency = std::string("\x00\x01\x00\x02\x00\x03", 6);
  decoded = kes::shell::decodePng(png::file(rgb));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->argb, (std::vector<std::uint32_t>{0x00010203u, 0xFF010101u}));
}

std::string Rows(std::uint32_t rows, std::uint32_t rowBytes, char filter = 0) {
  std::string out;
  for (std::uint32_t r = 0; r < rows; ++r) out += filter + std::string(rowBytes, '\x10');
  return out;
}

TEST(PngTest, DamagedFilesGiveNothing) {
  const std::string good = png::solid(4, 0xFF336699u);
  ASSERT_TRUE(kes::shell::decodePng(good));
  const std::string sig = png::signature(), end = png::chunk("IEND", "");
  const std::string rgba4 = png::header(4, 4, 8, 6);
  std::string badCrc = good;
  badCrc[badCrc.size() - 20] ^= 0x01;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"signature only", sig},
      {"truncated in the data", good.substr(0, good.size() / 2)},
      {"no end chunk", good.substr(0, good.size() - end.size())},
      {"a changed byte", badCrc},
      {"depth a colour type does not have", sig + png::header(4, 4, 4, 2) + png::chunk("IDAT", png::compress(Rows(4, 6))) + end},
      {"zero width", sig + png::header(0, 4, 8, 6) + png::chunk("IDAT", png::compress(Rows(4, 0))) + end},
      {"wider than any icon", sig + png::header(4096, 1, 8, 0) + png::chunk("IDAT", png::compress(Rows(1, 4096))) + end},
      {"header after data", sig + png::chunk("IDAT", png::compress(Rows(4, 16))) + rgba4 + end},
      {"two headers", sig + rgba4 + rgba4 + png::chunk("IDAT", png::compress(Rows(4, 16))) + end},
      {"no data", sig + rgba4 + end},
      {"too few rows", sig + rgba4 + png::chunk("IDAT", png::compress(Rows(3, 16))) + end},
      {"not deflate", sig + rgba4 + png::chunk("IDAT", Rows(4, 16)) + end},
      {"unknown row filter", sig + rgba4 + png::chunk("IDAT", png::compress(Rows(4, 16, 5))) + end},
      {"unknown critical chunk", sig + rgba4 + png::chunk("KSTR", "x") + png::chunk("IDAT", png::compress(Rows(4, 16))) + end},
      {"palette picture without palette", sig + png::header(4, 4, 8, 3) + png::chunk("IDAT", png::compress(Rows(4, 4))) + end},
      {"index beyond the palette", sig + png::header(4, 4, 8, 3) + png::chunk("PLTE", std::string(6, '\x20')) +
                                        png::chunk("IDAT", png::compress(Rows(4, 4))) + end},
      {"palette of no whole entries", sig + png::header(4, 4, 8, 3) + png::chunk("PLTE", std::string(7, '\x20')) +
                                          png::chunk("IDAT", png::compress(Rows(4, 4, 0))) + end},
      {"transparency for a colour type with alpha", sig + rgba4 + png::chunk("tRNS", std::string(2, '\0')) +
                                                        png::chunk("IDAT", png::compress(Rows(4, 16))) + end},
      {"chunk longer than the file", sig + rgba4.substr(0, 3) + '\x7f' + rgba4.substr(4)},
  };
  for (const auto& c : cases) EXPECT_FALSE(kes::shell::decodePng(c.bytes)) << c.name;
  // An ancillary chunk we do not know is passed over.
  const std::string text = sig + rgba4 + png::chunk("tEXt", "Title\0Kestrel") +
                           png::chunk("IDAT", png::compress(Rows(4, 16))) + end;
  EXPECT_TRUE(kes::shell::decodePng(text));
}

TEST(XpmTest, SimpleFilesDecodeWithTheirColours) {
  const std::string xpm =
      "/* XPM */\n"
      "static char * kestrel_xpm[] = {\n"
      "/* columns rows colours chars-per-pixel */\n"
      "\"3 2 4 2\",\n"
      "\"  \tc None\",\n"
      "\".a c #F00\",\n"
      "\"+b c #00ff00 m white\",\n"
      "\"@@ s border c Blue\",\n"
      "\"  .a+b\",\n"
      "\"@@@@  \"};\n";
  const auto decoded = kes::shell::decodeXpm(xpm);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->argb, (std::vector<std::uint32_t>{0, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFF0000FFu, 0}));
}

TEST(XpmTest, MalformedFilesGiveNothing) {
  const auto file = [](const std::string& body) { return "/* XPM */\nstatic char * x[] = {\n" + body + "};\n"; };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not an XPM", "\"1 1 1 1\", \"a c #000\", \"a\""},
      {"no values", file("")},
      {"zero width", file("\"0 1 1 1\", \"a c #000\", \"\"")},
      {"wider than any icon", file("\"5000 1 1 1\", \"a c #000\", \"a\"")},
      {"six chars per pixel", file("\"1 1 1 6\", \"aaaaaa c #000\", \"aaaaaa\"")},
      {"missing row", file("\"2 2 1 1\", \"a c #000\", \"aa\"")},
      {"short row", file("\"2 1 1 1\", \"a c #000\", \"a\"")},
      {"undefined pixel", file("\"2 1 1 1\", \"a c #000\", \"ab\"")},
      {"colour we do not know", file("\"1 1 1 1\", \"a c papayawhip\", \"a\"")},
      {"bad hex", file("\"1 1 1 1\", \"a c #12345\", \"a\"")},
      {"unterminated string", file("\"1 1 1 1\", \"a c #000")},
      {"unterminated comment", "/* XPM */\nstatic char * x[] = { /* \"1 1 1 1\""},
      {"colour line without a key", file("\"1 1 1 1\", \"a #000\", \"a\"")},
  };
  for (const auto& c : cases) EXPECT_FALSE(kes::shell::decodeXpm(c.bytes)) << c.name;
}

// Colour bits are bottom-up BGRA rows; a mask bit is set where the pixel is clear.
std::uint32_t ColorAt(const kes::shell::IconImage& icon, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = icon.color.bits.data() + (15 - y) * 64 + x * 4;
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
bool Masked(const kes::shell::IconImage& icon, std::uint32_t x, std::uint32_t y) {
  return icon.mask.bits[(15 - y) * 4 + x / 8] & (0x80 >> (x % 8));
}

TEST(SmallIconTest, LargerPicturesAreAveragedToSixteenPixels) {
  // 32 x 32: the left half clear, the right half two colours in columns; the bottom-right quarter half clear.
  std::vector<std::uint32_t> pixels(32 * 32);
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 32; ++x)
      pixels[y * 32 + x] = x < 16 ? 0x00FFFFFFu : (x % 2 ? 0xFF0000FFu : 0xFFFF0000u);
  for (std::uint32_t y = 16; y < 32; ++y)
    for (std::uint32_t x = 16; x < 32; x += 2) pixels[y * 32 + x] &= 0x00FFFFFFu;
  const auto icon = kes::shell::iconFromPixels(32, 32, pixels);
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->color.info.size(), 52u);
  EXPECT_EQ(icon->color.info[4], 16);
  EXPECT_EQ(icon->color.info[8], 16);
  EXPECT_EQ(icon->color.info[14], 32);
  EXPECT_EQ(icon->mask.bits.size(), 64u);
  EXPECT_TRUE(Masked(*icon, 0, 0));
  EXPECT_EQ(ColorAt(*icon, 0, 0) >> 24, 0u);
  // Red and blue side by side average to purple; a clear pixel's colour does not count.
  EXPECT_EQ(ColorAt(*icon, 12, 3), 0xFF7F007Fu);
  EXPECT_FALSE(Masked(*icon, 12, 3));
  EXPECT_EQ(ColorAt(*icon, 12, 12), 0x7F0000FFu);
  EXPECT_TRUE(Masked(*icon, 12, 12));
}

TEST(SmallIconTest, IconFilesOfEveryFormatGiveTheSameForm) {
  const auto fromPng = kes::shell::readIconImage(png::solid(48, 0xFF336699u));
  ASSERT_TRUE(fromPng);
  EXPECT_EQ(ColorAt(*fromPng, 7, 9), 0xFF336699u);
  const auto fromXpm = kes::shell::readIconImage("/* XPM */ static char *k[] = {\"8 8 1 1\", \"a c #336699\", "
                                                 "\"aaaaaaaa\",\"aaaaaaaa\",\"aaaaaaaa\",\"aaaaaaaa\",\"aaaaaaaa\","
                                                 "\"aaaaaaaa\",\"aaaaaaaa\",\"aaaaaaaa\"};");
  ASSERT_TRUE(fromXpm);
  EXPECT_EQ(*fromXpm, *fromPng);
  EXPECT_FALSE(kes::shell::readIconImage(png::solid(48, 0xFF336699u).substr(0, 60)));
  EXPECT_FALSE(kes::shell::iconFromPixels(2, 2, {1, 2, 3}));
}

}  // namespace
