// xlsbook: our writer of Excel 97-2003 workbooks (".xls": a BIFF8 "Workbook" stream in a compound
// file). A book holds fonts, cell formats, a palette and sheets of text and number cells with row
// heights, column widths and page set-up, and writes them in one go. Everything a book made belongs to
// it and lives as long as it. One thread per book.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QString>

namespace xlsbook {

// Limits of the format.
inline constexpr int kMaxRows = 65536;
inline constexpr int kMaxColumns = 256;
inline constexpr int kMaxCellText = 32767;
inline constexpr int kMaxSheetName = 31;
// The Workbook stream of a version 3 compound file holds at most 2 GB; its size and the places of the
// sheets in it are kept in 32 bits, so a larger one would be written cut.
inline constexpr std::uint64_t kMaxStreamBytes = 0x80000000;

// A palette index (8 to 63); colorPack gives one for an RGB colour.
using Color = int;
inline constexpr Color COLOR_BLACK = 8;
inline constexpr Color COLOR_DEFAULT_FOREGROUND = 64;

enum BorderStyle : int { BORDERSTYLE_NONE = 0, BORDERSTYLE_THIN = 1, BORDERSTYLE_MEDIUM = 2 };
enum AlignV : int { ALIGNV_TOP = 0, ALIGNV_CENTER = 1, ALIGNV_BOTTOM = 2 };
enum FillPattern : int { FILLPATTERN_NONE = 0, FILLPATTERN_SOLID = 1 };
enum SheetState : int { SHEETSTATE_VISIBLE = 0, SHEETSTATE_HIDDEN = 1, SHEETSTATE_VERYHIDDEN = 2 };

class Book;

class Font {
 public:
  void setName(const QString& name) { name_ = name; }
  void setSize(int points) { size_ = points; }
  void setColor(Color color) { color_ = color; }
  const QString& name() const { return name_; }
  int size() const { return size_; }
  Color color() const { return color_; }

 private:
  friend class Book;
  explicit Font(int index) : index_(index) {}
  int index_;  // the FONT record's index in the stream
  QString name_ = QStringLiteral("Arial");
  int size_ = 10;
  Color color_ = 0x7FFF;  // the window text colour
};

class Format {
 public:
  void setFont(Font* font) { font_ = font; }
  void setAlignV(AlignV align) { alignV_ = align; }
  void setIndent(int indent) { indent_ = indent < 0 ? 0 : (indent > 15 ? 15 : indent); }
  void setBorderLeft(BorderStyle style) { borderLeft_ = style; }
  void setBorderRight(BorderStyle style) { borderRight_ = style; }
  void setBorderBottom(BorderStyle style) { borderBottom_ = style; }
  void setBorderLeftColor(Color color) { borderLeftColor_ = color; }
  void setBorderRightColor(Color color) { borderRightColor_ = color; }
  void setBorderBottomColor(Color color) { borderBottomColor_ = color; }
  void setFillPattern(FillPattern pattern) { fill_ = pattern; }
  void setPatternForegroundColor(Color color) { fillColor_ = color; }

 private:
  friend class Book;
  friend class Sheet;
  explicit Format(int xf) : xf_(xf) {}
  int xf_;  // the cell XF record's index
  Font* font_ = nullptr;
  AlignV alignV_ = ALIGNV_BOTTOM;
  int indent_ = 0;
  BorderStyle borderLeft_ = BORDERSTYLE_NONE, borderRight_ = BORDERSTYLE_NONE, borderBottom_ = BORDERSTYLE_NONE;
  Color borderLeftColor_ = COLOR_DEFAULT_FOREGROUND, borderRightColor_ = COLOR_DEFAULT_FOREGROUND,
        borderBottomColor_ = COLOR_DEFAULT_FOREGROUND;
  FillPattern fill_ = FILLPATTERN_NONE;
  Color fillColor_ = COLOR_DEFAULT_FOREGROUND;
};

class Sheet {
 public:
  // False outside the sheet's limits or, for text, past 32,767 characters; nothing is stored then.
  bool writeStr(int row, int column, const QString& text, const Format* format = nullptr);
  bool writeNum(int row, int column, double value, const Format* format = nullptr);
  // Height in points.
  bool setRow(int row, double height);
  // Width in characters of the default font, for columns first to last.
  bool setCol(int first, int last, double width);
  void setDisplayGridlines(bool show) { gridlines_ = show; }
  void setLandscape(bool landscape) { landscape_ = landscape; }
  void setPrintFit(int wide, int tall) {
    fitWide_ = wide;
    fitTall_ = tall;
  }
  // Plain texts: each "&" is written doubled, so none is read as a code. 255 characters at most, doubled
  // ampersands counted; longer ones are cut there, before a pair of UTF-16 units that would lose its second
  // half and before an ampersand whose double would not fit.
  void setHeader(const QString& text, double margin);
  void setFooter(const QString& text, double margin);
  void setHidden(SheetState state) { state_ = state; }
  const QString& name() const { return name_; }

 private:
  friend class Book;
  explicit Sheet(QString name) : name_(std::move(name)) {}
  // The sheet's substream; `active` for the sheet shown first.
  std::string Records(bool active) const;
  struct Cell {
    bool number = false;
    double value = 0;
    int sst = 0;
    int xf = 15;
    const Format* format = nullptr;  // the book's, which outlives its sheets
  };
  // A row without a height of its own: tall enough for its largest font, in twips.
  unsigned FittedHeight(int row) const;
  struct ColumnWidth {
    int first, last;
    double width;
  };
  QString name_;
  std::map<int, std::map<int, Cell>> cells_;
  std::map<int, double> heights_;
  std::vector<ColumnWidth> widths_;
  bool gridlines_ = true, landscape_ = false;
  int fitWide_ = 0, fitTall_ = 0;
  QString header_, footer_;
  double headerMargin_ = 0.5, footerMargin_ = 0.5;
  SheetState state_ = SHEETSTATE_VISIBLE;
  Book* book_ = nullptr;
};

class Book {
 public:
  Book();
  // A book whose stream may hold no more than `maxStreamBytes`, which is below the format's bound only
  // for trying that bound.
  explicit Book(std::uint64_t maxStreamBytes);
  ~Book();
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  Font* addFont();
  Format* addFormat();
  // A palette index for the colour: an entry that has it already, else the next free entry of the
  // palette set to it (the entries for black, white, 23 and 63 are never changed). Black once the
  // palette is full.
  Color colorPack(int red, int green, int blue);
  // The RGB value (0xRRGGBB) of a palette index; -1 outside the palette.
  int colorRgb(Color color) const;
  // Null for a name that is empty, longer than 31 characters, holds one of : \ / ? * [ ], starts or ends
  // with an apostrophe, or is another sheet's name without regard to case (a lone half of a pair is
  // written, and compared, as U+FFFD).
  Sheet* addSheet(const QString& name);
  int sheetCount() const { return static_cast<int>(sheets_.size()); }
  Sheet* getSheet(int index) const;

  // The workbook's bytes, none when its stream would pass the bound; and the file written with them (a
  // Windows path of this computer, replaced only when complete, and not touched for a book too large).
  std::string bytes() const;
  bool save(const QString& path);
  const std::string& errorMessage() const { return error_; }
  // The Win32 code of the last save's failure to reach or write the file; 0 for a book too large.
  std::uint32_t errorCode() const { return errorCode_; }

 private:
  friend class Sheet;
  int AddString(const QString& text);

  std::vector<std::unique_ptr<Font>> fonts_;
  std::vector<std::unique_ptr<Format>> formats_;
  std::vector<std::unique_ptr<Sheet>> sheets_;
  std::vector<std::uint32_t> palette_;  // RGB of indexes 8 to 63
  std::vector<bool> paletteTaken_;
  std::vector<QString> strings_;
  std::map<QString, int> stringIndex_;
  std::uint32_t stringUses_ = 0;
  std::uint64_t maxStreamBytes_ = kMaxStreamBytes;
  std::string error_;
  std::uint32_t errorCode_ = 0;
};

// The text as a workbook holds it: each half of a pair that stands alone as U+FFFD.
QString AsWritten(const QString& text);

// The compound file holding one stream of the given name; the stream is padded to 4096 bytes so that it
// never lands in the small-stream area.
std::string CompoundFile(const std::u16string& streamName, std::string stream);

}  // namespace xlsbook
