#include "outside/xlsbook/xlsbook.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "outside/kesbase/uxfiles.h"
#include "outside/xlsbook/bytes.h"
#include "platform/fs/beneath.h"
#include "platform/text/utf.h"
#include "platform/win32/messages.h"

namespace xlsbook {

namespace {

constexpr std::size_t kMaxRecordData = 8224;
constexpr int kFirstOwnFont = 5;  // the stream's font index 4 does not exist
constexpr int kDefaultFonts = 4;
constexpr int kStyleXfs = 15;
constexpr int kFirstOwnXf = 16;
constexpr int kPaletteFirst = 8;
constexpr int kPaletteSize = 56;

// The default colours of the 56 palette entries 8 to 63, as 0xRRGGBB.
constexpr std::uint32_t kDefaultPalette[kPaletteSize] = {
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0x800000, 0x008000, 0x000080,
    0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080, 0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080,
    0x0066CC, 0xCCCCFF, 0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF, 0x00CCFF,
    0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99, 0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00,
    0xFF9900, 0xFF6600, 0x666699, 0x969696, 0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399,
    0x333333};
// Entries whose colour is never replaced: black, white, and the greys the report styles name by index.
constexpr int kKeptEntries[] = {8, 9, 23, 63};

using bytes::Bytes;
using bytes::Compressible;
using bytes::Record;
using bytes::UnicodeString;

std::string Bof(unsigned kind) {
  Bytes b;
  b.u16(0x0600);
  b.u16(kind);
  b.u16(0x0DBB);
  b.u16(0x07CC);
  b.u32(0);
  b.u32(0x06);
  return b.s;
}

std::string FontRecord(int size, Color color, const QString& name) {
  Bytes b;
  b.u16(static_cast<unsigned>(size * 20));
  b.u16(0);
  b.u16(static_cast<unsigned>(color));
  b.u16(400);
  b.u16(0);
  b.u8(0);
  b.u8(0);
  b.u8(0);
  b.u8(0);
  return b.s + UnicodeString(bytes::Cut(name, 255), true);
}

struct XfFields {
  int font = 0;
  bool style = false;
  int alignV = ALIGNV_BOTTOM;
  int indent = 0;
  int borderLeft = 0, borderRight = 0, borderBottom = 0;
  int leftColor = COLOR_DEFAULT_FOREGROUND, rightColor = COLOR_DEFAULT_FOREGROUND,
      bottomColor = COLOR_DEFAULT_FOREGROUND;
  int fill = 0;
  int fillColor = COLOR_DEFAULT_FOREGROUND;
};

std::string XfRecord(const XfFields& f) {
  Bytes b;
  b.u16(static_cast<unsigned>(f.font));
  b.u16(0);  // the General number format
  b.u16(f.style ? (0x0001 | 0x0004 | 0xFFF0) : 0x0001);
  b.u8(static_cast<unsigned>((f.alignV & 0x07) << 4));
  b.u8(0);
  b.u8(static_cast<unsigned>(f.indent & 0x0F));
  b.u8(f.style ? 0 : 0xFC);
  b.u32(static_cast<std::uint32_t>((f.borderLeft & 0x0F) | ((f.borderRight & 0x0F) << 4) |
                                   ((f.borderBottom & 0x0F) << 12) | ((f.leftColor & 0x7F) << 16) |
                                   ((f.rightColor & 0x7F) << 23)));
  b.u32(static_cast<std::uint32_t>((COLOR_DEFAULT_FOREGROUND & 0x7F) | ((f.bottomColor & 0x7F) << 7) |
                                   ((f.fill & 0x3F) << 26)));
  b.u16(static_cast<unsigned>((f.fillColor & 0x7F) | ((65 & 0x7F) << 7)));
  return b.s;
}

// The SST record and its CONTINUE records, with the EXTSST record that indexes them; `offset` is where
// the SST record starts in the stream.
void SharedStrings(const std::vector<QString>& strings, std::uint32_t uses, std::size_t offset, std::string& out) {
  std::vector<std::string> records;
  Bytes current;
  current.u32(uses);
  current.u32(static_cast<std::uint32_t>(strings.size()));
  std::size_t done = 0;  // bytes of finished records, headers included
  const auto flush = [&]() {
    done += 4 + current.s.size();
    records.push_back(std::move(current.s));
    current.s.clear();
  };
  const std::size_t perBucket = std::max<std::size_t>(8, (strings.size() + 127) / 128);
  Bytes ext;
  ext.u16(static_cast<unsigned>(perBucket));
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const QString text = bytes::WholeUnits(strings[i]);
    const bool compressed = Compressible(text);
    const std::size_t width = compressed ? 1 : 2;
    const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
    // The header goes with the first character, the whole of a pair.
    const std::size_t first = kes::text::wholeCharacters(units, 1).empty() ? 2 : 1;
    if (current.s.size() + 3 + (text.isEmpty() ? 0 : first * width) > kMaxRecordData) flush();
    if (i % perBucket == 0) {
      ext.u32(static_cast<std::uint32_t>(offset + done + 4 + current.s.size()));
      ext.u16(static_cast<unsigned>(4 + current.s.size()));
      ext.u16(0);
    }
    current.u16(static_cast<unsigned>(text.size()));
    current.u8(compressed ? 0 : 1);
    qsizetype at = 0;
    while (true) {
      const std::size_t room = (kMaxRecordData - current.s.size()) / width;
      // A piece never ends between the halves of a pair: readers decode each piece on its own.
      const auto n = static_cast<qsizetype>(
          kes::text::wholeCharacters(units.substr(static_cast<std::size_t>(at)), room).size());
      current.chars(text.mid(at, n), compressed);
      at += n;
      if (at >= text.size()) break;
      // The rest goes on in a CONTINUE record that starts with the string's flags again.
      flush();
      current.u8(compressed ? 0 : 1);
    }
  }
  flush();
  for (std::size_t i = 0; i < records.size(); ++i) Record(out, i == 0 ? 0x00FC : 0x003C, records[i]);
  Record(out, 0x00FF, ext.s);
}

// Spreadsheet programs read "&" in a page header or footer as the start of a code (the date, the page
// number, a font): the text's own ampersands go in doubled, and a cut never parts the two.
QString PageText(const QString& text) {
  QString escaped = text;
  escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
  QString cut = bytes::Cut(escaped, 255);
  qsizetype ampersands = 0;
  while (ampersands < cut.size() && cut[cut.size() - 1 - ampersands] == QLatin1Char('&')) ++ampersands;
  if (ampersands % 2 != 0) cut.chop(1);
  return cut;
}

}  // namespace

QString AsWritten(const QString& text) { return bytes::WholeUnits(text); }

// --- sheet -------------------------------------------------------------------------------------------

bool Sheet::writeStr(int row, int column, const QString& text, const Format* format) {
  if (row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns || text.size() > kMaxCellText) return false;
  Cell cell;
  cell.xf = format ? format->xf_ : 15;
  cell.format = format;
  // An empty text is a formatted blank cell.
  cell.sst = text.isEmpty() ? -1 : book_->AddString(text);
  cells_[row][column] = cell;
  return true;
}

bool Sheet::writeNum(int row, int column, double value, const Format* format) {
  if (row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns) return false;
  Cell cell;
  cell.number = true;
  cell.value = std::isfinite(value) ? value : 0.0;
  cell.xf = format ? format->xf_ : 15;
  cell.format = format;
  cells_[row][column] = cell;
  return true;
}

bool Sheet::setRow(int row, double height) {
  if (row < 0 || row >= kMaxRows || !(height >= 0) || height > 409) return false;
  heights_[row] = height;
  return true;
}

bool Sheet::setCol(int first, int last, double width) {
  if (first < 0 || last < first || !(width >= 0) || width > 255) return false;
  widths_.push_back({first, std::min(last, kMaxColumns - 1), width});
  return true;
}

void Sheet::setHeader(const QString& text, double margin) {
  header_ = PageText(text);
  headerMargin_ = margin;
}

void Sheet::setFooter(const QString& text, double margin) {
  footer_ = PageText(text);
  footerMargin_ = margin;
}

// --- book --------------------------------------------------------------------------------------------

Book::Book() : palette_(std::begin(kDefaultPalette), std::end(kDefaultPalette)), paletteTaken_(kPaletteSize, false) {
  for (int kept : kKeptEntries) paletteTaken_[static_cast<std::size_t>(kept - kPaletteFirst)] = true;
}

Book::Book(std::uint64_t maxStreamBytes) : Book() { maxStreamBytes_ = std::min(maxStreamBytes, kMaxStreamBytes); }

Book::~Book() = default;

Font* Book::addFont() {
  fonts_.push_back(std::unique_ptr<Font>(new Font(kFirstOwnFont + static_cast<int>(fonts_.size()))));
  return fonts_.back().get();
}

Format* Book::addFormat() {
  formats_.push_back(std::unique_ptr<Format>(new Format(kFirstOwnXf + static_cast<int>(formats_.size()))));
  return formats_.back().get();
}

Color Book::colorPack(int red, int green, int blue) {
  const std::uint32_t rgb = (static_cast<std::uint32_t>(red & 0xFF) << 16) |
                            (static_cast<std::uint32_t>(green & 0xFF) << 8) | static_cast<std::uint32_t>(blue & 0xFF);
  // An entry that has the colour already keeps it from now on.
  for (int i = 0; i < kPaletteSize; ++i) {
    if (palette_[static_cast<std::size_t>(i)] == rgb) {
      paletteTaken_[static_cast<std::size_t>(i)] = true;
      return kPaletteFirst + i;
    }
  }
  for (int i = 0; i < kPaletteSize; ++i) {
    if (!paletteTaken_[static_cast<std::size_t>(i)]) {
      palette_[static_cast<std::size_t>(i)] = rgb;
      paletteTaken_[static_cast<std::size_t>(i)] = true;
      return kPaletteFirst + i;
    }
  }
  return COLOR_BLACK;
}

int Book::colorRgb(Color color) const {
  if (color < kPaletteFirst || color >= kPaletteFirst + kPaletteSize) return -1;
  return static_cast<int>(palette_[static_cast<std::size_t>(color - kPaletteFirst)]);
}

Sheet* Book::addSheet(const QString& given) {
  static const QString kForbidden = QStringLiteral(":\\/?*[]");
  // Compared as written: two names that differ only in lone halves of pairs are one name in the file.
  const QString name = bytes::WholeUnits(given);
  if (name.isEmpty() || name.size() > kMaxSheetName || name.startsWith(u'\'') || name.endsWith(u'\'')) return nullptr;
  for (const QChar c : name) {
    if (kForbidden.contains(c) || c.unicode() < 0x20) return nullptr;
  }
  for (const auto& sheet : sheets_) {
    if (sheet->name().compare(name, Qt::CaseInsensitive) == 0) return nullptr;
  }
  sheets_.push_back(std::unique_ptr<Sheet>(new Sheet(name)));
  sheets_.back()->book_ = this;
  return sheets_.back().get();
}

Sheet* Book::getSheet(int index) const {
  if (index < 0 || index >= sheetCount()) return nullptr;
  return sheets_[static_cast<std::size_t>(index)].get();
}

int Book::AddString(const QString& text) {
  ++stringUses_;
  const auto [it, added] = stringIndex_.emplace(text, static_cast<int>(strings_.size()));
  if (added) strings_.push_back(text);
  return it->second;
}

std::string Book::bytes() const {
  std::string globals;
  Record(globals, 0x0809, Bof(0x0005));
  {
    Bytes b;
    b.u16(1200);  // UTF-16
    Record(globals, 0x0042, b.s);
  }
  int active = 0;
  for (int i = 0; i < sheetCount(); ++i) {
    if (sheets_[static_cast<std::size_t>(i)]->state_ == SHEETSTATE_VISIBLE) {
      active = i;
      break;
    }
  }
  {
    Bytes b;
    b.u16(0);
    b.u16(0);
    b.u16(0x4000);
    b.u16(0x2000);
    b.u16(0x0038);
    b.u16(static_cast<unsigned>(active));
    b.u16(static_cast<unsigned>(active));
    b.u16(1);
    b.u16(0x0258);
    Record(globals, 0x003D, b.s);
  }
  {
    Bytes b;
    b.u16(0);
    Record(globals, 0x0022, b.s);  // dates count from 1900
  }
  for (int i = 0; i < kDefaultFonts; ++i) Record(globals, 0x0031, FontRecord(10, 0x7FFF, QStringLiteral("Arial")));
  for (const auto& font : fonts_) Record(globals, 0x0031, FontRecord(font->size(), font->color(), font->name()));
  for (int i = 0; i < kStyleXfs; ++i) {
    XfFields style;
    style.style = true;
    Record(globals, 0x00E0, XfRecord(style));
  }
  Record(globals, 0x00E0, XfRecord(XfFields{}));
  for (const auto& format : formats_) {
    XfFields f;
    f.font = format->font_ ? format->font_->index_ : 0;
    f.alignV = format->alignV_;
    f.indent = format->indent_;
    f.borderLeft = format->borderLeft_;
    f.borderRight = format->borderRight_;
    f.borderBottom = format->borderBottom_;
    f.leftColor = format->borderLeftColor_;
    f.rightColor = format->borderRightColor_;
    f.bottomColor = format->borderBottomColor_;
    f.fill = format->fill_;
    f.fillColor = format->fillColor_;
    Record(globals, 0x00E0, XfRecord(f));
  }
  {
    Bytes b;
    b.u16(0x8000);
    b.u8(0);
    b.u8(0xFF);
    Record(globals, 0x0293, b.s);  // the Normal style
  }
  {
    Bytes b;
    b.u16(kPaletteSize);
    for (const std::uint32_t rgb : palette_) {
      b.u8(rgb >> 16);
      b.u8(rgb >> 8);
      b.u8(rgb);
      b.u8(0);
    }
    Record(globals, 0x0092, b.s);
  }
  std::vector<std::size_t> positions;
  for (const auto& sheet : sheets_) {
    Bytes b;
    positions.push_back(globals.size() + 4);
    b.u32(0);  // the sheet's place, patched below
    b.u8(static_cast<unsigned>(sheet->state_));
    b.u8(0);
    Record(globals, 0x0085, b.s + UnicodeString(sheet->name(), true));
  }
  SharedStrings(strings_, stringUses_, globals.size(), globals);
  Record(globals, 0x000A, std::string());

  std::string stream = globals;
  if (stream.size() > maxStreamBytes_) return std::string();
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    // A sheet past the bound is refused before it joins the stream, not after.
    const std::string records = sheets_[i]->Records(static_cast<int>(i) == active);
    if (records.size() > maxStreamBytes_ - stream.size()) return std::string();
    const std::uint32_t at = static_cast<std::uint32_t>(stream.size());
    for (int k = 0; k < 4; ++k) stream[positions[i] + static_cast<std::size_t>(k)] = static_cast<char>((at >> (8 * k)) & 0xFF);
    stream += records;
  }
  return CompoundFile(u"Workbook", std::move(stream));
}

bool Book::save(const QString& path) {
  error_.clear();
  errorCode_ = 0;
  std::filesystem::path local;
  if (const DWORD resolved = Uxfiles::ResolvePath(path, local); resolved != 0) {
    error_ = "the path cannot be reached (error " + std::to_string(resolved) + ")";
    errorCode_ = resolved;
    return false;
  }
  const std::string workbook = bytes();
  if (workbook.empty()) {
    error_ = "the workbook is too large for the format: its stream would pass " + std::to_string(maxStreamBytes_) +
             " bytes";
    return false;
  }
  // A name of its own beside the target, synced before it replaces the old file: a failed or interrupted
  // save leaves the old workbook, and a link in the way of a fixed name cannot take the bytes elsewhere.
  if (const DWORD rc = kes::fs::replaceHostFile(local, workbook); rc != 0) {
    std::string why = kes::text::toUtf8(kes::win32::systemMessage(rc));
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    error_ = "the file cannot be written: " + (why.empty() ? "error " + std::to_string(rc) : why);
    errorCode_ = rc;
    return false;
  }
  return true;
}

}  // namespace xlsbook
