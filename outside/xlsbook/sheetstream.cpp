// A sheet's records and the compound file around the workbook stream.
#include <algorithm>
#include <cmath>

#include "outside/xlsbook/bytes.h"
#include "outside/xlsbook/xlsbook.h"

namespace xlsbook {

namespace {

using bytes::Bytes;
using bytes::Record;

std::string HeaderText(const QString& text) {
  return text.isEmpty() ? std::string() : bytes::UnicodeString(text, false);
}

constexpr int kRowBlock = 32;
constexpr unsigned kDefaultRowHeight = 255;  // twips: the 10-point default font's row
constexpr int kDefaultFontPoints = 10;

}  // namespace

unsigned Sheet::FittedHeight(int row) const {
  int points = kDefaultFontPoints;
  const auto found = cells_.find(row);
  if (found != cells_.end())
    for (const auto& [column, cell] : found->second)
      if (cell.format && cell.format->font_) points = std::max(points, cell.format->font_->size());
  // The spreadsheet programs give a font's row about 1.275 times its size, in steps of 0.75 point (15 twips).
  const unsigned twips = static_cast<unsigned>(points) * 255 / kDefaultFontPoints;
  return std::max(kDefaultRowHeight, (twips + 14) / 15 * 15);
}

std::string Sheet::Records(bool active) const {
  std::string out;
  {
    Bytes b;
    b.u16(0x0600);
    b.u16(0x0010);
    b.u16(0x0DBB);
    b.u16(0x07CC);
    b.u32(0);
    b.u32(0x06);
    Record(out, 0x0809, b.s);
  }
  const bool fit = fitWide_ > 0 || fitTall_ > 0;
  {
    Bytes b;
    b.u16(0x04C1 | (fit ? 0x0100 : 0));
    Record(out, 0x0081, b.s);
  }
  Record(out, 0x0014, HeaderText(header_));
  Record(out, 0x0015, HeaderText(footer_));
  {
    Bytes b;
    b.u16(9);    // A4
    b.u16(100);  // scale
    b.u16(1);    // first page number
    b.u16(static_cast<unsigned>(std::max(fitWide_, 0)));
    b.u16(static_cast<unsigned>(std::max(fitTall_, 0)));
    b.u16(landscape_ ? 0x0000 : 0x0002);
    b.u16(600);
    b.u16(600);
    b.f64(headerMargin_);
    b.f64(footerMargin_);
    b.u16(1);
    Record(out, 0x00A1, b.s);
  }
  // Column widths: the last width set for a column wins; equal neighbours share one record.
  std::map<int, double> widths;
  for (const ColumnWidth& range : widths_) {
    for (int c = range.first; c <= range.last; ++c) widths[c] = range.width;
  }
  for (auto it = widths.begin(); it != widths.end();) {
    auto end = it;
    int last = it->first;
    while (std::next(end) != widths.end() && std::next(end)->first == last + 1 && std::next(end)->second == it->second) {
      ++end;
      ++last;
    }
    Bytes b;
    b.u16(static_cast<unsigned>(it->first));
    b.u16(static_cast<unsigned>(last));
    b.u16(static_cast<unsigned>(std::lround(it->second * 256)));
    b.u16(15);
    b.u16(0x0002);  // custom width
    b.u16(0);
    Record(out, 0x007D, b.s);
    it = std::next(end);
  }
  // Every row with cells or a height of its own.
  std::map<int, std::pair<int, int>> rows;  // row -> first column, column past the last
  for (const auto& [row, cells] : cells_) {
    if (!cells.empty()) rows[row] = {cells.begin()->first, cells.rbegin()->first + 1};
  }
  for (const auto& [row, height] : heights_) rows.emplace(row, std::pair<int, int>{0, 0});
  {
    Bytes b;
    int firstColumn = kMaxColumns, lastColumn = 0;
    for (const auto& [row, cells] : cells_) {
      if (cells.empty()) continue;
      firstColumn = std::min(firstColumn, cells.begin()->first);
      lastColumn = std::max(lastColumn, cells.rbegin()->first + 1);
    }
    if (rows.empty()) {
      b.u32(0);
      b.u32(0);
      b.u16(0);
      b.u16(0);
    } else {
      b.u32(static_cast<std::uint32_t>(rows.begin()->first));
      b.u32(static_cast<std::uint32_t>(rows.rbegin()->first + 1));
      b.u16(static_cast<unsigned>(firstColumn == kMaxColumns ? 0 : firstColumn));
      b.u16(static_cast<unsigned>(lastColumn));
    }
    b.u16(0);
    Record(out, 0x0200, b.s);
  }
  for (auto block = rows.begin(); block != rows.end();) {
    const int blockIndex = block->first / kRowBlock;
    auto end = block;
    while (end != rows.end() && end->first / kRowBlock == blockIndex) ++end;
    for (auto it = block; it != end; ++it) {
      Bytes b;
      const auto height = heights_.find(it->first);
      b.u16(static_cast<unsigned>(it->first));
      b.u16(static_cast<unsigned>(it->second.first));
      b.u16(static_cast<unsigned>(it->second.second));
      // A row without a height of its own carries the height its fonts need, and no custom-height flag:
      // programs that fit rows refit it, the others show it as written.
      b.u16(height == heights_.end() ? FittedHeight(it->first) : static_cast<unsigned>(std::lround(height->second * 20)));
      b.u16(0);
      b.u16(0);
      b.u32(0x000F0100 | (height == heights_.end() ? 0 : 0x40));
      Record(out, 0x0208, b.s);
    }
    for (auto it = block; it != end; ++it) {
      const auto found = cells_.find(it->first);
      if (found == cells_.end()) continue;
      for (const auto& [column, cell] : found->second) {
        Bytes b;
        b.u16(static_cast<unsigned>(it->first));
        b.u16(static_cast<unsigned>(column));
        b.u16(static_cast<unsigned>(cell.xf));
        if (cell.number) {
          b.f64(cell.value);
          Record(out, 0x0203, b.s);
        } else if (cell.sst < 0) {
          Record(out, 0x0201, b.s);
        } else {
          b.u32(static_cast<std::uint32_t>(cell.sst));
          Record(out, 0x00FD, b.s);
        }
      }
    }
    block = end;
  }
  {
    Bytes b;
    b.u16((gridlines_ ? 0x0002 : 0) | 0x0004 | 0x0010 | 0x0020 | 0x0080 | (active ? 0x0600 : 0));
    b.u16(0);
    b.u16(0);
    b.u16(64);
    b.u16(0);
    b.u16(0);
    b.u16(0);
    b.u32(0);
    Record(out, 0x023E, b.s);
  }
  Record(out, 0x000A, std::string());
  return out;
}

// --- compound file -----------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::size_t kSector = 512;
constexpr std::size_t kEntriesPerSector = kSector / 4;
constexpr std::size_t kHeaderDifat = 109;
constexpr std::size_t kMiniCutoff = 4096;

void DirectoryEntry(Bytes& b, const std::u16string& name, unsigned type, std::uint32_t child, std::uint32_t start,
                    std::uint32_t size) {
  for (char16_t c : name) b.u16(c);
  for (std::size_t i = name.size(); i < 32; ++i) b.u16(0);
  b.u16(name.empty() ? 0 : static_cast<unsigned>((name.size() + 1) * 2));
  b.u8(type);
  b.u8(1);  // black
  b.u32(kNoStream);
  b.u32(kNoStream);
  b.u32(child);
  for (int i = 0; i < 16; ++i) b.u8(0);  // class id
  b.u32(0);                               // state bits
  for (int i = 0; i < 16; ++i) b.u8(0);  // times
  b.u32(start);
  b.u32(size);
  b.u32(0);
}

}  // namespace

std::string CompoundFile(const std::u16string& streamName, std::string stream) {
  if (stream.size() < kMiniCutoff) stream.resize(kMiniCutoff, '\0');
  const std::size_t streamSectors = (stream.size() + kSector - 1) / kSector;
  // FAT sectors and DIFAT sectors cover every sector, themselves included.
  std::size_t fatSectors = 1, difatSectors = 0;
  while (true) {
    const std::size_t total = streamSectors + 1 + fatSectors + difatSectors;
    const std::size_t needFat = (total + kEntriesPerSector - 1) / kEntriesPerSector;
    const std::size_t needDifat =
        needFat > kHeaderDifat ? (needFat - kHeaderDifat + kEntriesPerSector - 2) / (kEntriesPerSector - 1) : 0;
    if (needFat == fatSectors && needDifat == difatSectors) break;
    fatSectors = needFat;
    difatSectors = needDifat;
  }
  const std::uint32_t dirSector = static_cast<std::uint32_t>(streamSectors);
  const std::uint32_t firstFat = dirSector + 1;
  const std::uint32_t firstDifat = firstFat + static_cast<std::uint32_t>(fatSectors);

  std::vector<std::uint32_t> fat(fatSectors * kEntriesPerSector, kFreeSect);
  for (std::size_t i = 0; i < streamSectors; ++i) fat[i] = i + 1 < streamSectors ? static_cast<std::uint32_t>(i + 1) : kEndOfChain;
  fat[dirSector] = kEndOfChain;
  for (std::size_t i = 0; i < fatSectors; ++i) fat[firstFat + i] = kFatSect;
  for (std::size_t i = 0; i < difatSectors; ++i) fat[firstDifat + i] = kDifSect;

  Bytes header;
  for (unsigned v : {0xD0u, 0xCFu, 0x11u, 0xE0u, 0xA1u, 0xB1u, 0x1Au, 0xE1u}) header.u8(v);
  for (int i = 0; i < 16; ++i) header.u8(0);
  header.u16(0x003E);
  header.u16(0x0003);
  header.u16(0xFFFE);
  header.u16(9);
  header.u16(6);
  for (int i = 0; i < 6; ++i) header.u8(0);
  header.u32(0);  // directory sectors: not counted in version 3
  header.u32(static_cast<std::uint32_t>(fatSectors));
  header.u32(dirSector);
  header.u32(0);
  header.u32(static_cast<std::uint32_t>(kMiniCutoff));
  header.u32(kEndOfChain);
  header.u32(0);
  header.u32(difatSectors ? firstDifat : kEndOfChain);
  header.u32(static_cast<std::uint32_t>(difatSectors));
  for (std::size_t i = 0; i < kHeaderDifat; ++i) {
    header.u32(i < fatSectors ? firstFat + static_cast<std::uint32_t>(i) : kFreeSect);
  }

  std::string out = header.s;
  out += stream;
  out.resize(kSector * (1 + streamSectors), '\0');
  Bytes directory;
  DirectoryEntry(directory, u"Root Entry", 5, 1, kEndOfChain, 0);
  DirectoryEntry(directory, streamName, 2, kNoStream, 0, static_cast<std::uint32_t>(stream.size()));
  DirectoryEntry(directory, u"", 0, kNoStream, 0, 0);
  DirectoryEntry(directory, u"", 0, kNoStream, 0, 0);
  out += directory.s;
  Bytes fatBytes;
  for (std::uint32_t entry : fat) fatBytes.u32(entry);
  out += fatBytes.s;
  Bytes difat;
  std::size_t next = kHeaderDifat;
  for (std::size_t d = 0; d < difatSectors; ++d) {
    for (std::size_t i = 0; i < kEntriesPerSector - 1; ++i, ++next) {
      difat.u32(next < fatSectors ? firstFat + static_cast<std::uint32_t>(next) : kFreeSect);
    }
    difat.u32(d + 1 < difatSectors ? firstDifat + static_cast<std::uint32_t>(d + 1) : kEndOfChain);
  }
  out += difat.s;
  return out;
}

}  // namespace xlsbook
