#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/shell/icon.h"
#include "platform/shell/shell.h"
#include "platform/testing/temp_root.h"

namespace {

class ShellOpenTest : public kes::testing::TempRootTest {
 protected:
  void TearDown() override {
    kes::shell::setOpenHook(nullptr);
    TempRootTest::TearDown();
  }
};

TEST_F(ShellOpenTest, MissingFilesNeverReachTheOpener) {
  int calls = 0;
  kes::shell::setOpenHook([&](const std::filesystem::path&) -> std::intptr_t {
    ++calls;
    return kes::shell::kOpenStarted;
  });
  EXPECT_EQ(kes::shell::openFile(root_ / "missing.txt"), kes::shell::SE_ERR_FNF);
  EXPECT_EQ(calls, 0);

  const std::filesystem::path file = root_ / "report.txt";
  std::ofstream(file) << "report";
  EXPECT_EQ(kes::shell::openFile(file), kes::shell::kOpenStarted);
  EXPECT_EQ(calls, 1);
}

TEST_F(ShellOpenTest, WithoutAnOpenerOnThePathTheFileHasNoAssociation) {
  const std::filesystem::path file = root_ / "report.txt";
  std::ofstream(file) << "report";
  kes::testing::ScopedEnv path("PATH", (root_ / "empty").string());
  EXPECT_EQ(kes::shell::openFile(file), kes::shell::SE_ERR_NOASSOC);
}

}  // namespace

namespace {
namespace icons {

void put(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One image: header with the doubled height, colour table (at 4 and 8 bits), pixels, mask; every pixel
// byte is `fill`.
std::string image(std::uint32_t side, std::uint32_t bitCount, char fill) {
  std::string out;
  put(out, 40, 4);
  put(out, side, 4);
  put(out, side * 2, 4);
  put(out, 1, 2);
  put(out, bitCount, 2);
  out.append(24, '\0');
  if (bitCount <= 8) out.append((std::size_t{1} << bitCount) * 4, '\x11');
  out.append(((side * bitCount + 31) / 32) * 4 * side, fill);
  out.append(((side + 31) / 32) * 4 * side, '\xF0');
  return out;
}

// An ".ico" of the given images, each with its side in the directory.
std::string file(const std::vector<std::pair<std::uint32_t, std::string>>& images) {
  std::string out;
  put(out, 0, 2);
  put(out, 1, 2);
  put(out, static_cast<std::uint32_t>(images.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& [side, bytes] : images) {
    put(out, side, 1);
    put(out, side, 1);
    put(out, 0, 2);
    put(out, 1, 2);
    put(out, 32, 2);
    put(out, static_cast<std::uint32_t>(bytes.size()), 4);
    put(out, offset, 4);
    offset += static_cast<std::uint32_t>(bytes.size());
  }
  for (const auto& image : images) out += image.second;
  return out;
}

}  // namespace icons

using kes::shell::parseIconFile;

TEST(IconFileTest, TheSixteenPixelImageBecomesTwoBitmaps) {
  // The 32-pixel image comes first; the 16-pixel one is chosen.
  const auto icon = parseIconFile(icons::file({{32, icons::image(32, 32, '\x01')}, {16, icons::image(16, 32, '\x7F')}}));
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->color.info.size(), 40u + 3 * 4);
  EXPECT_EQ(icon->color.info[4], 16);  // width
  EXPECT_EQ(icon->color.info[8], 16);  // the real height, not the doubled one
  EXPECT_EQ(icon->color.info[14], 32);
  EXPECT_EQ(icon->color.bits, std::vector<std::uint8_t>(16 * 16 * 4, 0x7F));
  ASSERT_EQ(icon->mask.info.size(), 40u + 3 * 4);
  EXPECT_EQ(icon->mask.info[14], 1);
  EXPECT_EQ(icon->mask.bits, std::vector<std::uint8_t>(16 * 4, 0xF0));

  // A palette image keeps its table, as many entries as its depth has.
  const auto palette = parseIconFile(icons::file({{16, icons::image(16, 4, '\x21')}}));
  ASSERT_TRUE(palette);
  EXPECT_EQ(palette->color.info.size(), 40u + 16 * 4);
  EXPECT_EQ(palette->color.info[40], 0x11);
  EXPECT_EQ(palette->color.bits.size(), 8u * 16);
}

TEST(IconFileTest, BytesThatAreNoIconGiveNothing) {
  const std::string good = icons::file({{16, icons::image(16, 32, '\x01')}});
  std::string badOffset = good;
  badOffset[18] = '\xFF';
  std::string oddHeight = good;
  oddHeight[22 + 8] = 17;
  std::string oneBit = icons::file({{16, icons::image(16, 1, '\x01')}});
  const std::string png = icons::file({{16, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0')}});
  for (const std::string& bad : {std::string(), std::string("MZ\x90\0", 4), good.substr(0, 6), good.substr(0, 200),
                                 badOffset, oddHeight, oneBit, png}) {
    SCOPED_TRACE(bad.size());
    EXPECT_FALSE(parseIconFile(bad));
  }
}

}  // namespace
