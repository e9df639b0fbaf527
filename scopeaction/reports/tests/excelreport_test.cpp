// The Excel report read back by python3-xlrd: sheets, the title block, table placement, styles, number
// columns, hidden sheets, print set-up, the "-1" name and tables cut at the format's limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "outside/xlsbook/tests/xls_reader.h"
#include "outside/xlsbook/xlsbook.h"
#include "platform/testing/full_disk.h"
#include "scopeaction/reports/excelgenerator.h"
#include "scopeaction/reports/tests/generator_fixture.h"

namespace nsScopeActionReportGenerator {
namespace {

namespace fs = std::filesystem;
using kes::testing::CellAt;
using kes::testing::kRecordA;
using kes::testing::kRecordB;
using kes::testing::ReadWorkbook;

QString Str(const QJsonObject& cell) { return cell.value(QStringLiteral("value")).toString(); }
QJsonObject Style(const QJsonObject& cell) { return cell.value(QStringLiteral("style")).toObject(); }
QJsonArray RGB(int r, int g, int b) { return QJsonArray{r, g, b}; }

class Excel : public kes::testing::GeneratorTest {
 protected:
  QJsonArray Sheets(const kes::testing::RecordFixture& record, const QString& folder) {
    const QString source = CopyRecord(record);
    CKesSA_ReportGenerator generator;
    QString out;
    const retcode rc = generator.GenerateReport(Params(record, source, folder, 2), &out, nullptr, nullptr, 0);
    EXPECT_TRUE(rc.IsSuccess());
    return ReadWorkbook(Local(out)).value(QStringLiteral("sheets")).toArray();
  }
};

TEST_F(Excel, WorkbookOfRecordA) {
  const QJsonArray sheets = Sheets(kRecordA, QStringLiteral("C:\\Xls"));
  ASSERT_EQ(sheets.size(), 2);
  const QJsonObject first = sheets[0].toObject();
  const QJsonObject groups = sheets[1].toObject();
  EXPECT_EQ(first.value(QStringLiteral("name")).toString(), QStringLiteral("Fleet Audit - Computer"));
  EXPECT_EQ(groups.value(QStringLiteral("name")).toString(), QStringLiteral("Computer > Local Group"));
  EXPECT_EQ(first.value(QStringLiteral("visibility")).toInt(), 0);
  EXPECT_EQ(groups.value(QStringLiteral("visibility")).toInt(), 0) << "a sheet with tables stays visible";

  // Title block from B2, with a Description on B3 and "Created by" on B4; the first table's title on row 8.
  EXPECT_EQ(Str(CellAt(first, 1, 1)), QStringLiteral("Kestrava v8 Report > Fleet Audit"));
  EXPECT_EQ(Str(CellAt(first, 2, 1)), QStringLiteral("Services & drives <weekly>"));
  EXPECT_EQ(Str(CellAt(first, 3, 1)), QStringLiteral("Created by Anna Berg [KESTRAVA\\anna] on 1/7/2013 10:00 AM"));
  EXPECT_EQ(Str(CellAt(first, 7, 1)), QStringLiteral("Computer > Operating System"));
  // A table of 3 rows at r leaves the next one at r + 11.
  EXPECT_EQ(Str(CellAt(first, 18, 1)), QStringLiteral("Computer > Memory"));
  EXPECT_EQ(Str(CellAt(first, 28, 1)), QStringLiteral("Computer Information")) << "2 rows: r + 10";
  EXPECT_EQ(Str(CellAt(first, 32, 4)), QStringLiteral("<img src=x onerror=alert(1)>")) << "text as it is";
  EXPECT_EQ(Str(CellAt(groups, 16, 1)), QStringLiteral("Computer > Local Group > Member"));

  // Styles.
  const struct {
    int row, col;
    double size;
    QJsonArray color;
    int fill;
    QJsonArray fillColor;
    int indent;
    double rowHeight;
  } styles[] = {
      {1, 1, 16, RGB(128, 128, 128), 0, {}, 0, 0},             // section
      {7, 1, 18, RGB(226, 107, 10), 0, {}, 0, 0},              // sub-title
      {9, 1, 14, RGB(128, 128, 128), 0, {}, 1, 26},            // column header
      {10, 1, 13, RGB(51, 51, 51), 1, RGB(255, 255, 255), 1, 22},  // first data row
      {11, 1, 13, RGB(51, 51, 51), 1, RGB(241, 255, 221), 1, 22},  // the next one
  };
  for (const auto& s : styles) {
    SCOPED_TRACE(s.row);
    const QJsonObject style = Style(CellAt(first, s.row, s.col));
    EXPECT_EQ(style.value(QStringLiteral("font")).toString(), QStringLiteral("Myriad Pro"));
    EXPECT_EQ(style.value(QStringLiteral("size")).toDouble(), s.size);
    EXPECT_EQ(style.value(QStringLiteral("color")).toArray(), s.color);
    EXPECT_EQ(style.value(QStringLiteral("fill")).toInt(), s.fill);
    if (s.fill) {
      EXPECT_EQ(style.value(QStringLiteral("fillColor")).toArray(), s.fillColor);
    }
    EXPECT_EQ(style.value(QStringLiteral("indent")).toInt(), s.indent);
    const QJsonValue height = first.value(QStringLiteral("rows")).toObject().value(QString::number(s.row));
    if (s.rowHeight > 0) {
      EXPECT_EQ(height.toDouble(), s.rowHeight);
    } else {
      // The style sets no height: the row is written as tall as its font needs, for programs to fit.
      EXPECT_TRUE(height.isUndefined());
      const double fitted = first.value(QStringLiteral("fitted")).toObject().value(QString::number(s.row)).toDouble();
      EXPECT_GE(fitted, s.size * 1.25);
    }
  }
  const QJsonObject header = Style(CellAt(first, 9, 1));
  EXPECT_EQ(header.value(QStringLiteral("bottom")).toInt(), 2);
  EXPECT_EQ(header.value(QStringLiteral("bottomColor")).toArray(), RGB(148, 148, 148));
  EXPECT_EQ(header.value(QStringLiteral("alignV")).toInt(), 1);
  const QJsonObject band = Style(CellAt(first, 10, 1));
  for (const char* side : {"left", "right", "bottom"}) {
    EXPECT_EQ(band.value(QLatin1String(side)).toInt(), 1) << side;
    EXPECT_EQ(band.value(QLatin1String(side) + QStringLiteral("Color")).toArray(), RGB(220, 220, 220)) << side;
  }
  EXPECT_EQ(first.value(QStringLiteral("cols")).toObject().value(QStringLiteral("1")).toDouble(), 40);
  EXPECT_EQ(first.value(QStringLiteral("cols")).toObject().value(QStringLiteral("6")).toDouble(), 40);

  // Number columns: a number, a text that is no number, a missing cell.
  EXPECT_EQ(CellAt(first, 21, 4).value(QStringLiteral("value")).toDouble(), 8192);
  EXPECT_EQ(CellAt(first, 52, 5).value(QStringLiteral("value")).toDouble(), 1024);
  EXPECT_EQ(CellAt(first, 53, 5).value(QStringLiteral("type")).toInt(), 1);
  EXPECT_EQ(Str(CellAt(first, 53, 5)), QStringLiteral("oops")) << "kept as the text it is";

  // Print set-up, header and footer of every sheet, from the stream's records.
  for (const QJsonValue& sheet : sheets) {
    const QJsonObject setup = sheet.toObject().value(QStringLiteral("setup")).toObject();
    EXPECT_TRUE(setup.value(QStringLiteral("landscape")).toBool());
    EXPECT_TRUE(setup.value(QStringLiteral("fitToPage")).toBool());
    EXPECT_EQ(setup.value(QStringLiteral("fitWide")).toInt(), 1);
    EXPECT_EQ(setup.value(QStringLiteral("fitTall")).toInt(), 1);
    EXPECT_EQ(setup.value(QStringLiteral("headerMargin")).toDouble(), 0.5);
    EXPECT_EQ(setup.value(QStringLiteral("footerMargin")).toDouble(), 0.5);
    EXPECT_EQ(setup.value(QStringLiteral("header")).toString(), sheet.toObject().value(QStringLiteral("name")).toString());
    EXPECT_EQ(setup.value(QStringLiteral("footer")).toString(),
              QStringLiteral("Powered by Kestrava - www.halbrook-systems.example"));
    EXPECT_FALSE(sheet.toObject().value(QStringLiteral("gridlines")).toBool());
  }
}

TEST_F(Excel, CreatedByOnB3WithoutADescription) {
  const QJsonArray sheets = Sheets(kRecordB, QStringLiteral("C:\\XlsB"));
  ASSERT_EQ(sheets.size(), 1);
  const QJsonObject first = sheets[0].toObject();
  EXPECT_EQ(first.value(QStringLiteral("name")).toString(), QStringLiteral("Password Age - User"));
  EXPECT_EQ(Str(CellAt(first, 2, 1)), QStringLiteral("Created by Ben Cole [KESTRAVA\\ben] on 1/7/2013 10:00 AM"));
  EXPECT_EQ(Str(CellAt(first, 6, 1)), QStringLiteral("User > Account Information"));
  EXPECT_EQ(CellAt(first, 9, 4).value(QStringLiteral("value")).toDouble(), 12);
}

// A record of the given metadata and data sections, scope Computer.
void WriteRecord(const fs::path& folder, const std::string& name, const std::string& metadata, const std::string& data) {
  const std::string header = "<Header><Name>" + name + "</Name><Description></Description><CreatorOwner>x</CreatorOwner>"
                             "<ScopeType>Computer</ScopeType><ExecutionMode>0</ExecutionMode><VariableScope>0</VariableScope>"
                             "<TimeStamp>20130107100000.000000+060</TimeStamp></Header>";
  const std::string open = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KesDOG Name=\"" + name + "\" Description=\"\">" + header;
  fs::create_directories(folder);
  std::ofstream(folder / (name + ".xml"), std::ios::binary)
      << open + "<Metadata>" + metadata + "</Metadata><Data>" + data + "</Data></KesDOG>";
  std::ofstream(folder / (name + "_log.xml"), std::ios::binary) << (
      open + "<Statistics><RunStat><RunOperator>x</RunOperator><ScopeNodeGrandCount>1</ScopeNodeGrandCount>"
             "<RunTime>20130107100000.000000+060</RunTime></RunStat></Statistics><Good_Nodes /><Error_Nodes /></KesDOG>");
}

TEST_F(Excel, HiddenSheetsAndTheNoInformationLine) {
  const std::string computer = "<Computer Name=\"PC1\" Source=\"s\" Timestamp=\"20130107100000.000000+060\">";
  // The first sheet's object has no properties; its only child type has children of its own and data.
  WriteRecord(Drive() / "Records/Hidden", "Hidden",
              "<Computer><Local_Group><Member><Property data_type=\"8\" Category=\"\" atr_dataname=\"Account\">Account"
              "</Property></Member></Local_Group></Computer>",
              computer + "<Local_Group Name=\"Admins\" Source=\"PC1\" Timestamp=\"20130107100000.000000+060\">"
                         "<Member Name=\"anna\" Source=\"D\" Timestamp=\"20130107100000.000000+060\"><Account>D\\anna</Account>"
                         "</Member></Local_Group></Computer>");
  CKesSA_ReportGenerator generator;
  QString out;
  ASSERT_TRUE(generator.GenerateReport(Params({"Hidden", "Hidden"}, QStringLiteral("C:\\Records\\Hidden"),
                                              QStringLiteral("C:\\XlsH"), 2),
                                       &out, nullptr, nullptr, 0)
                  .IsSuccess());
  const QJsonArray sheets = ReadWorkbook(Local(out)).value(QStringLiteral("sheets")).toArray();
  ASSERT_EQ(sheets.size(), 2);
  EXPECT_EQ(sheets[0].toObject().value(QStringLiteral("visibility")).toInt(), 2) << "no table of its own, a sub-sheet with data";
  EXPECT_EQ(sheets[1].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Computer > Local Group"));
  EXPECT_EQ(sheets[1].toObject().value(QStringLiteral("visibility")).toInt(), 0);
  EXPECT_EQ(Str(CellAt(sheets[1].toObject(), 6, 1)), QStringLiteral("Computer > Local Group > Member"));

  // Nothing anywhere: one sheet with the no-information line under its title block.
  WriteRecord(Drive() / "Records/Nothing", "Nothing", "<Computer><Service><Group /></Service></Computer>", computer + "</Computer>");
  ASSERT_TRUE(generator.GenerateReport(Params({"Nothing", "Nothing"}, QStringLiteral("C:\\Records\\Nothing"),
                                              QStringLiteral("C:\\XlsN"), 2),
                                       &out, nullptr, nullptr, 0)
                  .IsSuccess());
  const QJsonArray none = ReadWorkbook(Local(out)).value(QStringLiteral("sheets")).toArray();
  ASSERT_EQ(none.size(), 1);
  const QJsonObject line = CellAt(none[0].toObject(), 6, 1);
  EXPECT_EQ(Str(line), QStringLiteral("** This report contains no information **"));
  EXPECT_EQ(Style(line).value(QStringLiteral("size")).toDouble(), 18);
}

TEST_F(Excel, AWorkbookInTheWayLeadsToTheMinusOneName) {
  const QString source = CopyRecord(kRecordB);
  fs::create_directories(Drive() / "XlsBusy/Password Age.xls");  // a folder: it cannot be deleted as a file
  CKesSA_ReportGenerator generator;
  QString out;
  ASSERT_TRUE(generator.GenerateReport(Params(kRecordB, source, QStringLiteral("C:\\XlsBusy"), 2), &out, nullptr, nullptr, 0)
                  .IsSuccess());
  EXPECT_EQ(out, QStringLiteral("C:\\XlsBusy\\Password Age-1.xls"));
  EXPECT_TRUE(fs::is_regular_file(Drive() / "XlsBusy/Password Age-1.xls"));
  // An old workbook that can be deleted is replaced under its own name.
  WriteAll(Drive() / "XlsOld/Password Age.xls", "old");
  ASSERT_TRUE(generator.GenerateReport(Params(kRecordB, source, QStringLiteral("C:\\XlsOld"), 2), &out, nullptr, nullptr, 0)
                  .IsSuccess());
  EXPECT_EQ(out, QStringLiteral("C:\\XlsOld\\Password Age.xls"));
  EXPECT_NE(ReadAll(Drive() / "XlsOld/Password Age.xls"), "old");
}

TEST_F(Excel, AWorkbookTheDiskRefusesKeepsTheOldOne) {
  WriteAll(Drive() / "XlsFull/report.xls", "old workbook");
  std::string said;
  // The new workbook passes 4 KB, more than the disk takes.
  const int status = kes::testing::onFullDisk(1024, [] {
    CSAExcelGenerator book;
    if (!book.Create() || !book.AddSheet(QStringLiteral("Data"))) return 2;
    QString path = QStringLiteral("C:\\XlsFull\\report.xls");
    if (book.Save(path)) return 3;
    std::fprintf(stderr, "%s|%s", qPrintable(path), qPrintable(book.GetErrorText()));
    return 0;
  }, said);
  ASSERT_EQ(status, 0) << said;
  EXPECT_EQ(said.substr(0, said.find('|')), "C:\\XlsFull\\report.xls") << "no other name for a refused save";
  EXPECT_NE(said.find("Failed to generate excel document file"), std::string::npos) << said;
  EXPECT_EQ(ReadAll(Drive() / "XlsFull/report.xls"), "old workbook");
  EXPECT_EQ(std::distance(fs::directory_iterator(Drive() / "XlsFull"), fs::directory_iterator()), 1) << "nothing left beside it";
}

TEST(ExcelSheetNames, KeptWithinTheFormat) {
  const QString thirtyOne(31, u'n');
  const struct {
    QString wanted;
    QStringList taken;
    QString name;
  } cases[] = {
      {QStringLiteral("Audit: a/b\\c?d*e[f]g - Computer"), {}, QStringLiteral("Audit_ a_b_c_d_e_f_g - Computer")},
      {QStringLiteral("Computer > Local Group > Member > Members of it"), {}, QStringLiteral("Computer > Local Group > Member")},
      {QStringLiteral("'quoted'"), {}, QStringLiteral("_quoted_")},
      {QString(), {}, QStringLiteral("Sheet")},
      {QStringLiteral("Data"), {QStringLiteral("data")}, QStringLiteral("Data (2)")},
      {QStringLiteral("Data"), {QStringLiteral("Data"), QStringLiteral("Data (2)")}, QStringLiteral("Data (3)")},
      {thirtyOne + u'x', {thirtyOne}, QString(27, u'n') + QStringLiteral(" (2)")},
      // A character of two units is not cut in half.
      {QString(30, u'n') + QStringLiteral("\U0001F600"), {}, QString(30, u'n')},
      {QString(26, u'n') + QStringLiteral("\U0001F600"), {QString(26, u'n') + QStringLiteral("\U0001F600")},
       QString(26, u'n') + QStringLiteral(" (2)")},
      // A half of a pair alone is written as U+FFFD, and compared so.
      {QString::fromUtf16(u"A\xD801"), {QString::fromUtf16(u"A\xFFFD")}, QString::fromUtf16(u"A\xFFFD (2)")},
      {QString::fromUtf16(u"A\xDC00" u"b"), {}, QString::fromUtf16(u"A\xFFFD" u"b")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CSAExcelGenerator::SheetName(c.wanted, c.taken), c.name) << c.wanted.toStdString();
  }
}

TEST(ExcelSheetNames, NamesApartOnlyInLoneHalvesOfPairsGetSheetsOfTheirOwn) {
  CSAExcelGenerator book;
  ASSERT_TRUE(book.Create());
  const xlsbook::Sheet* first = book.AddSheet(QString::fromUtf16(u"A\xD800"));
  const xlsbook::Sheet* second = book.AddSheet(QString::fromUtf16(u"A\xD801"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second) << "the child's whole sub-tree would be left out";
  EXPECT_EQ(first->name(), QString::fromUtf16(u"A\xFFFD"));
  EXPECT_EQ(second->name(), QString::fromUtf16(u"A\xFFFD (2)"));
}

class ExcelLimits : public kes::testing::GeneratorTest {};

TEST_F(ExcelLimits, NumberColumnsTakeOnlyWholeNumbers) {
  fs::create_directories(Drive() / "Numbers");
  CSAExcelGenerator book;
  ASSERT_TRUE(book.Create());
  xlsbook::Sheet* sheet = book.AddSheet(QStringLiteral("Numbers"));
  ASSERT_TRUE(sheet);
  // Anything but one finite number stays the cell's text: a list, a word, a number with more after it.
  const struct {
    const char16_t* cell;
    int type;  // 1 text, 2 number, 6 blank
    double number;
  } cases[] = {
      {u"8192", 2, 8192},          {u" -3.5e1 ", 2, -35},      {u"+7", 2, 7},
      {u"", 6, 0},                 {u"1, 2", 1, 0},            {u"Information", 1, 0},
      {u"inf", 1, 0},              {u"nan", 1, 0},             {u"1e400", 1, 0},
      {u"12ab", 1, 0},             {u"--5", 1, 0},             {u"4\u0662", 1, 0},
  };
  CDataTable table(0);
  table.addColumn(u"Size", CDataTable::ALIGN_RIGHT, SDT_INT64);
  int row = 0;
  for (const auto& c : cases) table.addRowData(row++, 0, c.cell);
  book.WriteTable(sheet, 1, QStringLiteral("Numbers"), table);
  QString path = QStringLiteral("C:\\Numbers\\numbers.xls");
  ASSERT_TRUE(book.Save(path)) << book.GetErrorText().toStdString();
  const QJsonObject s = ReadWorkbook(Drive() / "Numbers/numbers.xls").value(QStringLiteral("sheets")).toArray()[0].toObject();
  row = 4;
  for (const auto& c : cases) {
    const QJsonObject cell = CellAt(s, row++, 1);
    const std::string text = QString::fromStdU16String(c.cell).toStdString();
    SCOPED_TRACE(text);
    EXPECT_EQ(cell.value(QStringLiteral("type")).toInt(), c.type);
    if (c.type == 2) EXPECT_EQ(cell.value(QStringLiteral("value")).toDouble(), c.number);
    if (c.type == 1) EXPECT_EQ(Str(cell).toStdString(), text);
  }
}

TEST_F(ExcelLimits, TablesBeyondTheFormatAreCutWithALastLine) {
  fs::create_directories(Drive() / "Limits");
  CSAExcelGenerator wideBook;
  ASSERT_TRUE(wideBook.Create());
  xlsbook::Sheet* sheet = wideBook.AddSheet(QStringLiteral("Wide"));
  ASSERT_TRUE(sheet);
  CDataTable wide(0);
  for (int c = 0; c < 300; ++c) wide.addColumn(QStringLiteral("C%1").arg(c).toStdU16String().c_str());
  wide.addRowData(0, 0, QString(40000, u'x').toStdU16String().c_str());
  // Cut at the limit, the second cell would end in the first half of a pair.
  wide.addRowData(1, 0, (QString(xlsbook::kMaxCellText - 1, u'y') + QStringLiteral("\U0001F600")).toStdU16String().c_str());
  EXPECT_EQ(wideBook.WriteTable(sheet, 1, QStringLiteral("Wide"), wide), 1 + 3 + 2 + 5);
  QString path = QStringLiteral("C:\\Limits\\wide.xls");
  ASSERT_TRUE(wideBook.Save(path)) << wideBook.GetErrorText().toStdString();
  const QJsonObject w = ReadWorkbook(Drive() / "Limits/wide.xls").value(QStringLiteral("sheets")).toArray()[0].toObject();
  EXPECT_EQ(Str(CellAt(w, 3, 254)), QStringLiteral("C253")) << "columns up to the format's last";
  EXPECT_EQ(Str(CellAt(w, 4, 1)).size(), xlsbook::kMaxCellText);
  EXPECT_EQ(Str(CellAt(w, 5, 1)), QString(xlsbook::kMaxCellText - 1, u'y'));
  EXPECT_EQ(Str(CellAt(w, 6, 1)),
            QStringLiteral("** Left out of this table, beyond what the workbook format holds: 46 columns, the end of 2 "
                           "cells longer than 32,767 characters **"));

  CSAExcelGenerator tallBook;
  ASSERT_TRUE(tallBook.Create());
  sheet = tallBook.AddSheet(QStringLiteral("Tall"));
  CDataTable tall(0);
  tall.addColumn(u"N", CDataTable::ALIGN_LEFT, SDT_INT32);
  for (int r = 0; r < 70000; ++r) tall.addRowData(r, 0, static_cast<long>(r));
  // Data from row 13 up to two rows before the last: the next says what was left out of the table, the
  // last what was left out of the sheet.
  const int row = tallBook.WriteTable(sheet, 10, QStringLiteral("Tall"), tall);
  const int shown = xlsbook::kMaxRows - 2 - 13;
  EXPECT_EQ(row, 13 + shown + 5);
  path = QStringLiteral("C:\\Limits\\tall.xls");
  ASSERT_TRUE(tallBook.Save(path)) << tallBook.GetErrorText().toStdString();
  const QJsonObject t = ReadWorkbook(Drive() / "Limits/tall.xls", true).value(QStringLiteral("sheets")).toArray()[0].toObject();
  EXPECT_EQ(Str(CellAt(t, xlsbook::kMaxRows - 2, 1)),
            QStringLiteral("** Left out of this table, beyond what the workbook format holds: 4,479 rows **"));
  EXPECT_EQ(70000 - shown, 4479);

  EXPECT_EQ(tallBook.WriteTable(sheet, row, QStringLiteral("Past the end"), tall), row) << "no room: not written";
  EXPECT_EQ(tallBook.WriteTable(sheet, row, QStringLiteral("Computer > Memory"), tall), row);
  // Titles no cell could hold all of: those that fit, and a count of the rest.
  xlsbook::Sheet* narrow = tallBook.AddSheet(QStringLiteral("Titles"));
  const QString longTitle(20000, u't');
  for (int n = 0; n < 3; ++n) tallBook.WriteTable(narrow, xlsbook::kMaxRows - 3, longTitle, tall);
  ASSERT_TRUE(tallBook.Save(path)) << tallBook.GetErrorText().toStdString();
  const QJsonArray tallSheets = ReadWorkbook(Drive() / "Limits/tall.xls", true).value(QStringLiteral("sheets")).toArray();
  EXPECT_EQ(Str(CellAt(tallSheets[0].toObject(), xlsbook::kMaxRows - 1, 1)),
            QStringLiteral("** Left out of this sheet, beyond what the workbook format holds: the tables Past the end; "
                           "Computer > Memory **"));
  EXPECT_EQ(Str(CellAt(tallSheets[1].toObject(), xlsbook::kMaxRows - 1, 1)),
            QStringLiteral("** Left out of this sheet, beyond what the workbook format holds: the tables ") + longTitle +
                QStringLiteral(" and 2 more **"));
  // One title longer than a cell holds is named as far as it goes.
  xlsbook::Sheet* longest = tallBook.AddSheet(QStringLiteral("Longest"));
  tallBook.WriteTable(longest, xlsbook::kMaxRows - 3, QString(40000, u'L'), tall);
  ASSERT_TRUE(tallBook.Save(path)) << tallBook.GetErrorText().toStdString();
  const QString cut =
      Str(CellAt(ReadWorkbook(Drive() / "Limits/tall.xls", true).value(QStringLiteral("sheets")).toArray()[2].toObject(),
                 xlsbook::kMaxRows - 1, 1));
  EXPECT_TRUE(cut.startsWith(QStringLiteral("** Left out of this sheet, beyond what the workbook format holds: the table LLL")))
      << cut.left(120).toStdString();
  EXPECT_TRUE(cut.endsWith(QStringLiteral("L **")));
  EXPECT_LE(cut.size(), xlsbook::kMaxCellText);
}

}  // namespace
}  // namespace nsScopeActionReportGenerator
