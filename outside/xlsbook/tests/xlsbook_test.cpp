#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "outside/xlsbook/tests/xls_reader.h"
#include "outside/xlsbook/xlsbook.h"
#include "platform/testing/network_root.h"

namespace xlsbook {
namespace {

namespace fs = std::filesystem;
using kes::testing::CellAt;
using kes::testing::ReadWorkbook;

QJsonArray RGB(int r, int g, int b) { return QJsonArray{r, g, b}; }

class XlsBook : public kes::testing::NetworkRootTest {
 protected:
  fs::path Saved(Book& book, const char* name) {
    fs::create_directories(root_ / "hosts/TESTHOST/drive_c/Books");
    EXPECT_TRUE(book.save(QStringLiteral("C:\\Books\\") + QString::fromLatin1(name))) << book.errorMessage();
    return root_ / "hosts/TESTHOST/drive_c/Books" / name;
  }
  kes::testing::ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
};

TEST_F(XlsBook, CellsStylesAndSheetSettingsReadBack) {
  Book book;
  Font* font = book.addFont();
  font->setName(QStringLiteral("Myriad Pro"));
  font->setSize(13);
  font->setColor(63);
  Format* row = book.addFormat();
  row->setFont(font);
  row->setAlignV(ALIGNV_CENTER);
  row->setIndent(1);
  row->setFillPattern(FILLPATTERN_SOLID);
  const Color green = book.colorPack(241, 255, 221);
  row->setPatternForegroundColor(green);
  row->setBorderLeft(BORDERSTYLE_THIN);
  row->setBorderBottom(BORDERSTYLE_MEDIUM);
  row->setBorderBottomColor(book.colorPack(148, 148, 148));
  EXPECT_EQ(book.colorPack(128, 128, 128), 23) << "an entry with the colour is used";
  EXPECT_EQ(book.colorPack(241, 255, 221), green) << "a colour set once is used again";

  Sheet* first = book.addSheet(QStringLiteral("Report - Computer"));
  ASSERT_TRUE(first);
  first->setDisplayGridlines(false);
  first->setLandscape(true);
  first->setPrintFit(1, 1);
  first->setHeader(QStringLiteral("Report - Computer"), 0.5);
  first->setFooter(QStringLiteral("Powered by Kestrava - ünïcode ✓"), 0.5);
  EXPECT_TRUE(first->writeStr(1, 1, QStringLiteral("Titel ✓"), row));
  EXPECT_TRUE(first->writeNum(2, 1, 12.5, row));
  EXPECT_TRUE(first->writeStr(2, 2, QString(), row));
  EXPECT_TRUE(first->setRow(2, 22));
  EXPECT_TRUE(first->setCol(1, 3, 40));
  EXPECT_TRUE(first->setCol(3, 4, 20));
  Sheet* hidden = book.addSheet(QStringLiteral("Hidden > one"));
  ASSERT_TRUE(hidden);
  hidden->setHidden(SHEETSTATE_VERYHIDDEN);
  ASSERT_TRUE(book.addSheet(QStringLiteral("Empty")));

  const QJsonObject read = ReadWorkbook(Saved(book, "styles.xls"));
  const QJsonArray sheets = read.value(QStringLiteral("sheets")).toArray();
  ASSERT_EQ(sheets.size(), 3);
  const QJsonObject s0 = sheets[0].toObject();
  EXPECT_EQ(s0.value(QStringLiteral("name")).toString(), QStringLiteral("Report - Computer"));
  EXPECT_EQ(s0.value(QStringLiteral("visibility")).toInt(), 0);
  EXPECT_EQ(sheets[1].toObject().value(QStringLiteral("visibility")).toInt(), 2);
  EXPECT_FALSE(s0.value(QStringLiteral("gridlines")).toBool());
  EXPECT_TRUE(sheets[2].toObject().value(QStringLiteral("gridlines")).toBool());

  const QJsonObject title = CellAt(s0, 1, 1);
  EXPECT_EQ(title.value(QStringLiteral("value")).toString(), QStringLiteral("Titel ✓"));
  const QJsonObject st = title.value(QStringLiteral("style")).toObject();
  EXPECT_EQ(st.value(QStringLiteral("font")).toString(), QStringLiteral("Myriad Pro"));
  EXPECT_EQ(st.value(QStringLiteral("size")).toDouble(), 13);
  EXPECT_EQ(st.value(QStringLiteral("color")).toArray(), RGB(51, 51, 51));
  EXPECT_EQ(st.value(QStringLiteral("fill")).toInt(), 1);
  EXPECT_EQ(st.value(QStringLiteral("fillColor")).toArray(), RGB(241, 255, 221));
  EXPECT_EQ(st.value(QStringLiteral("indent")).toInt(), 1);
  EXPECT_EQ(st.value(QStringLiteral("alignV")).toInt(), 1);
  EXPECT_EQ(st.value(QStringLiteral("left")).toInt(), 1);
  EXPECT_EQ(st.value(QStringLiteral("bottom")).toInt(), 2);
  EXPECT_EQ(st.value(QStringLiteral("bottomColor")).toArray(), RGB(148, 148, 148));
  EXPECT_EQ(CellAt(s0, 2, 1).value(QStringLiteral("value")).toDouble(), 12.5);
  EXPECT_EQ(CellAt(s0, 2, 2).value(QStringLiteral("type")).toInt(), 6) << "a formatted blank";
  EXPECT_EQ(CellAt(s0, 2, 2).value(QStringLiteral("style")).toObject().value(QStringLiteral("fill")).toInt(), 1);
  EXPECT_EQ(s0.value(QStringLiteral("rows")).toObject().value(QStringLiteral("2")).toDouble(), 22);
  const QJsonObject cols = s0.value(QStringLiteral("cols")).toObject();
  EXPECT_EQ(cols.value(QStringLiteral("1")).toDouble(), 40);
  EXPECT_EQ(cols.value(QStringLiteral("3")).toDouble(), 20) << "the last width set wins";
  EXPECT_EQ(cols.value(QStringLiteral("4")).toDouble(), 20);

  const QJsonObject setup = s0.value(QStringLiteral("setup")).toObject();
  EXPECT_TRUE(setup.value(QStringLiteral("landscape")).toBool());
  EXPECT_TRUE(setup.value(QStringLiteral("fitToPage")).toBool());
  EXPECT_EQ(setup.value(QStringLiteral("fitWide")).toInt(), 1);
  EXPECT_EQ(setup.value(QStringLiteral("fitTall")).toInt(), 1);
  EXPECT_EQ(setup.value(QStringLiteral("headerMargin")).toDouble(), 0.5);
  EXPECT_EQ(setup.value(QStringLiteral("footerMargin")).toDouble(), 0.5);
  EXPECT_EQ(setup.value(QStringLiteral("header")).toString(), QStringLiteral("Report - Computer"));
  EXPECT_EQ(setup.value(QStringLiteral("footer")).toString(), QStringLiteral("Powered by Kestrava - ünïcode ✓"));
  EXPECT_FALSE(sheets[2].toObject().value(QStringLiteral("setup")).toObject().value(QStringLiteral("landscape")).toBool());
}

// Title lines of 18 and 16 points over one another, in rows whose height the writer leaves to the fonts,
// and a row of its own height below.
Sheet* TitleLines(Book& book) {
  Sheet* sheet = book.addSheet(QStringLiteral("Titles"));
  int row = 0;
  for (int size : {18, 16, 16}) {
    Font* font = book.addFont();
    font->setSize(size);
    Format* format = book.addFormat();
    format->setFont(font);
    sheet->writeStr(row, 0, QStringLiteral("Kestrava Report Hgjpqy %1").arg(row + 1), format);
    ++row;
  }
  Font* small = book.addFont();
  small->setSize(13);
  Format* band = book.addFormat();
  band->setFont(small);
  sheet->writeStr(3, 0, QStringLiteral("Data row"), band);
  sheet->setRow(3, 22);
  sheet->writeStr(4, 0, QStringLiteral("Plain"));
  return sheet;
}

TEST_F(XlsBook, RowsWithoutAHeightOfTheirOwnAreWrittenTallEnoughForTheirLargestFont) {
  Book book;
  TitleLines(book);
  const QJsonObject sheet =
      ReadWorkbook(Saved(book, "titles.xls")).value(QStringLiteral("sheets")).toArray().at(0).toObject();
  const QJsonObject fitted = sheet.value(QStringLiteral("fitted")).toObject();
  EXPECT_EQ(fitted.value(QStringLiteral("0")).toDouble(), 23.25);
  EXPECT_EQ(fitted.value(QStringLiteral("1")).toDouble(), 21);
  EXPECT_EQ(fitted.value(QStringLiteral("2")).toDouble(), 21);
  EXPECT_EQ(fitted.value(QStringLiteral("4")).toDouble(), 12.75) << "the default font's row";
  EXPECT_FALSE(fitted.contains(QStringLiteral("3")));
  EXPECT_EQ(sheet.value(QStringLiteral("rows")).toObject().value(QStringLiteral("3")).toDouble(), 22);
}

// The runs of pixel rows with ink in a page rendered as a binary PGM: one run per line of text that no
// other line touches.
int InkBands(const fs::path& pgm) {
  std::ifstream in(pgm, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  in >> magic >> width >> height >> maximum;
  in.get();
  if (magic != "P5" || width <= 0 || height <= 0 || maximum != 255) return -1;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height);
  in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  int bands = 0;
  bool inked = false;
  for (int y = 0; y < height; ++y) {
    const auto line = pixels.begin() + static_cast<std::ptrdiff_t>(y) * width;
    const bool ink = std::any_of(line, line + width, [](unsigned char p) { return p < 128; });
    if (ink && !inked) ++bands;
    inked = ink;
  }
  return bands;
}

// What a user sees: LibreOffice prints the workbook and every title line stands apart from the next.
TEST_F(XlsBook, LibreOfficeShowsTitleLinesWithoutOverlap) {
  if (std::system("command -v soffice >/dev/null 2>&1 && command -v pdftoppm >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "LibreOffice (soffice) or pdftoppm is not installed";
  Book book;
  TitleLines(book);
  const fs::path file = Saved(book, "titles.xls");
  const fs::path out = root_ / "rendered";
  fs::create_directories(out);
  const std::string convert = "cd '" + out.string() + "' && HOME='" + out.string() +
                              "' soffice -env:UserInstallation=file://" + (out / "profile").string() +
                              " --headless --convert-to pdf --outdir . '" + file.string() +
                              "' >/dev/null 2>&1 && pdftoppm -r 100 -gray -f 1 -l 1 titles.pdf page >/dev/null 2>&1";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  fs::path page;
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().extension() == ".pgm") page = entry.path();
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(InkBands(page), 5) << "three title lines, the data row and the plain one, each apart";
}

TEST_F(XlsBook, PaletteKeepsItsNamedEntries) {
  Book book;
  std::set<int> given;
  for (int i = 0; i < 52; ++i) given.insert(book.colorPack(i, 7, 200));
  EXPECT_EQ(given.size(), 52u);
  for (int kept : {8, 9, 23, 63}) EXPECT_EQ(given.count(kept), 0u) << kept;
  EXPECT_EQ(book.colorRgb(23), 0x808080);
  EXPECT_EQ(book.colorRgb(63), 0x333333);
  EXPECT_EQ(book.colorPack(1, 2, 3), COLOR_BLACK) << "a full palette gives black";
  EXPECT_EQ(book.colorRgb(64), -1);
}

TEST_F(XlsBook, SharedStringsContinuePastTheRecordSize) {
  Book book;
  Sheet* sheet = book.addSheet(QStringLiteral("Strings"));
  ASSERT_TRUE(sheet);
  // Texts that cross record ends at every place: narrow and wide, a header at a record's end.
  std::vector<QString> texts;
  for (int i = 0; i < 300; ++i) {
    const QChar fill = i % 3 == 0 ? QChar(u'ž') : QChar(u'a' + i % 26);
    texts.push_back(QString(37 + i * 13, fill) + QString::number(i));
  }
  texts.push_back(QString(kMaxCellText, u'x'));
  texts.push_back(QString(kMaxCellText, u'€'));
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(sheet->writeStr(static_cast<int>(i), 0, texts[i]));
  EXPECT_FALSE(sheet->writeStr(0, 1, QString(kMaxCellText + 1, u'x')));
  EXPECT_FALSE(sheet->writeStr(kMaxRows, 0, QStringLiteral("x")));
  EXPECT_FALSE(sheet->writeNum(0, kMaxColumns, 1));
  EXPECT_TRUE(sheet->writeStr(kMaxRows - 1, kMaxColumns - 1, QStringLiteral("last")));

  const QJsonObject read = ReadWorkbook(Saved(book, "strings.xls"));
  const QJsonObject s = read.value(QStringLiteral("sheets")).toArray()[0].toObject();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(CellAt(s, static_cast<int>(i), 0).value(QStringLiteral("value")).toString(), texts[i]) << i;
  }
  EXPECT_EQ(CellAt(s, kMaxRows - 1, kMaxColumns - 1).value(QStringLiteral("value")).toString(), QStringLiteral("last"));
}

// A reader that decodes each record's piece of a text on its own reads every text whose pairs cross
// record ends: a piece never ends between the halves of a pair, nor a header before a pair's first half.
TEST_F(XlsBook, SharedStringsKeepPairsWholeAcrossRecords) {
  const QString pair = QString::fromUtf16(u"\U0001F600");
  Book book;
  Sheet* sheet = book.addSheet(QStringLiteral("Pairs"));
  ASSERT_TRUE(sheet);
  // First a text that leaves room in the first record for the next one's header and one unit, then one that
  // starts with a pair; then pairs crossing record ends at either parity.
  std::vector<QString> texts{QString(8208, u'a'), pair.repeated(30)};
  for (int i = 0; i < 200; ++i) {
    QString text(i % 3, u'a');
    for (int k = 0; k < 20 + i * 7; ++k) text += pair;
    if (i % 2) text += u'z';
    texts.push_back(text);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(sheet->writeStr(static_cast<int>(i), 0, texts[i]));
  const QJsonObject read = ReadWorkbook(Saved(book, "pairs.xls"));
  const QJsonObject s = read.value(QStringLiteral("sheets")).toArray()[0].toObject();
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(CellAt(s, static_cast<int>(i), 0).value(QStringLiteral("value")).toString(), texts[i]) << i;
}

// A half of a pair standing alone (from a value read off another computer) is written as U+FFFD: the
// workbook's readers refuse the whole book for one. Pairs stay as they are.
TEST_F(XlsBook, LoneHalvesOfPairsAreWrittenAsReplacementCharacters) {
  const QString pair = QString::fromUtf16(u"\U0001F600");
  const QChar high(0xD83D), low(0xDE00), replacement(0xFFFD);
  struct Case {
    QString text, read;
  } const cases[] = {
      {QStringLiteral("ab") + high, QStringLiteral("ab") + replacement},
      {low + QStringLiteral("ab"), replacement + QStringLiteral("ab")},
      {QString(high) + u'x' + pair, QString(replacement) + u'x' + pair},
      {QString(low) + high, QString(replacement) + replacement},
      {pair + high + pair, pair + replacement + pair},
  };
  Book book;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Sheet* sheet = book.addSheet(QString::number(i));
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->writeStr(0, 0, cases[i].text));
    sheet->setHeader(cases[i].text, 0.5);
  }
  const QJsonArray sheets = ReadWorkbook(Saved(book, "halves.xls")).value(QStringLiteral("sheets")).toArray();
  ASSERT_EQ(sheets.size(), static_cast<qsizetype>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const QJsonObject sheet = sheets.at(static_cast<qsizetype>(i)).toObject();
    EXPECT_EQ(CellAt(sheet, 0, 0).value(QStringLiteral("value")).toString(), cases[i].read);
    EXPECT_EQ(sheet.value(QStringLiteral("setup")).toObject().value(QStringLiteral("header")).toString(), cases[i].read);
  }
}

TEST_F(XlsBook, LargeWorkbookNeedsMoreThanTheHeadersAllocationSectors) {
  Book book;
  Sheet* sheet = book.addSheet(QStringLiteral("Big"));
  ASSERT_TRUE(sheet);
  // About 9 MB of stream: more FAT sectors than the header lists.
  for (int r = 0; r < 40000; ++r) {
    for (int c = 0; c < 15; ++c) sheet->writeNum(r, c, r * 100 + c);
  }
  const std::string bytes = book.bytes();
  EXPECT_GT(bytes.size(), 109u * 128 * 512);
  const QJsonObject read = ReadWorkbook(Saved(book, "big.xls"), true);
  const QJsonObject s = read.value(QStringLiteral("sheets")).toArray()[0].toObject();
  EXPECT_EQ(CellAt(s, 39999, 14).value(QStringLiteral("value")).toDouble(), 39999 * 100 + 14);
}

TEST_F(XlsBook, SheetNamesTheFormatRefuses) {
  Book book;
  ASSERT_TRUE(book.addSheet(QStringLiteral("Data")));
  const struct {
    QString name;
    bool taken;
  } cases[] = {
      {QString(), false},
      {QString(32, u'a'), false},
      {QString(31, u'a'), true},
      {QStringLiteral("a:b"), false},
      {QStringLiteral("a/b"), false},
      {QStringLiteral("a\\b"), false},
      {QStringLiteral("a?b"), false},
      {QStringLiteral("a*b"), false},
      {QStringLiteral("[ab"), false},
      {QStringLiteral("ab]"), false},
      {QStringLiteral("'ab"), false},
      {QStringLiteral("ab'"), false},
      {QStringLiteral("a'b > c"), true},
      {QStringLiteral("DATA"), false},
      {QStringLiteral("x") + QChar(0xD800), true},
      {QStringLiteral("X") + QChar(0xDC00), false},
  };
  for (const auto& c : cases) EXPECT_EQ(book.addSheet(c.name) != nullptr, c.taken) << c.name.toStdString();
}

// Ampersands are the text's own, not codes: each is stored doubled and a cut never leaves half of one.
TEST_F(XlsBook, HeadersCutAtTheirLimitKeepWholeCharactersAndDoubledAmpersands) {
  const QString pair = QString::fromUtf16(u"\U0001F600");
  struct Case {
    QString text, written;
  } const cases[] = {
      {QString(254, u'a') + pair, QString(254, u'a')},
      {QString(253, u'a') + pair + u'b', QString(253, u'a') + pair},
      {QString(300, u'a'), QString(255, u'a')},
      {QStringLiteral("R&D"), QStringLiteral("R&&D")},
      {QStringLiteral("&D &P &\"Arial\" &12"), QStringLiteral("&&D &&P &&\"Arial\" &&12")},
      {QString(200, u'&'), QString(254, u'&')},
      {QString(254, u'a') + u'&', QString(254, u'a')},
      {QString(253, u'a') + u'&', QString(253, u'a') + QStringLiteral("&&")},
  };
  Book book;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Sheet* sheet = book.addSheet(QString::number(i));
    sheet->setHeader(cases[i].text, 0.5);
    sheet->setFooter(cases[i].text, 0.5);
  }
  const QJsonArray sheets = ReadWorkbook(Saved(book, "cut.xls")).value(QStringLiteral("sheets")).toArray();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const QJsonObject setup = sheets.at(static_cast<qsizetype>(i)).toObject().value(QStringLiteral("setup")).toObject();
    EXPECT_EQ(setup.value(QStringLiteral("header")).toString(), cases[i].written);
    EXPECT_EQ(setup.value(QStringLiteral("footer")).toString(), cases[i].written);
  }
}

TEST_F(XlsBook, SaveReportsAPathItCannotWrite) {
  Book book;
  book.addSheet(QStringLiteral("x"));
  EXPECT_FALSE(book.save(QStringLiteral("C:\\Missing\\Folder\\x.xls")));
  EXPECT_FALSE(book.errorMessage().empty());
}

// A stream past the format's bound would be written with its size cut: such a book is refused whole before
// a byte is written, the old workbook left as it was. The bound is tried on a small one.
TEST_F(XlsBook, ABookPastTheStreamBoundIsRefusedAndTheOldFileKept) {
  const fs::path folder = root_ / "hosts/TESTHOST/drive_c/Books";
  fs::create_directories(folder);
  const struct {
    const char* what;
    int sheets, cellsPerSheet;
    bool fits;
  } cases[] = {
      {"a small sheet", 1, 100, true},
      {"one sheet past the bound", 1, 5000, false},
      {"two sheets that pass it only together", 2, 2500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(folder / "r.xls", std::ios::binary) << "old";
    Book book(64 * 1024);
    for (int s = 0; s < c.sheets; ++s) {
      Sheet* sheet = book.addSheet(QString::number(s));
      for (int i = 0; i < c.cellsPerSheet; ++i) sheet->writeNum(i / 10, i % 10, i);
    }
    EXPECT_EQ(book.save(QStringLiteral("C:\\Books\\r.xls")), c.fits) << book.errorMessage();
    EXPECT_EQ(book.bytes().empty(), !c.fits);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"r.xls"});
    if (c.fits) {
      const QJsonObject sheet = ReadWorkbook(folder / "r.xls").value(QStringLiteral("sheets")).toArray().at(0).toObject();
      EXPECT_EQ(CellAt(sheet, 9, 9).value(QStringLiteral("value")).toDouble(), 99);
      continue;
    }
    EXPECT_NE(book.errorMessage().find("too large"), std::string::npos) << book.errorMessage();
    std::ifstream in(folder / "r.xls", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  }
}

TEST_F(XlsBook, SaveWritesNothingThroughALinkBesideTheTarget) {
  // A link waiting where a save might put its bytes first, pointing out of the drive.
  const fs::path folder = root_ / "hosts/TESTHOST/drive_c/Books";
  fs::create_directories(folder);
  const fs::path outside = root_ / "outside.txt";
  std::ofstream(outside, std::ios::binary) << "kept";
  fs::create_symlink(outside, folder / "r.xls.writing");
  Book book;
  book.addSheet(QStringLiteral("s"))->writeStr(0, 0, QStringLiteral("v"));
  ASSERT_TRUE(book.save(QStringLiteral("C:\\Books\\r.xls"))) << book.errorMessage();
  std::ifstream in(outside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "r.xls")));
  const QJsonObject sheet =
      ReadWorkbook(folder / "r.xls").value(QStringLiteral("sheets")).toArray().at(0).toObject();
  EXPECT_EQ(CellAt(sheet, 0, 0).value(QStringLiteral("value")).toString(), QStringLiteral("v"));
}

}  // namespace
}  // namespace xlsbook
