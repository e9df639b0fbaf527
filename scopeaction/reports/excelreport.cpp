// The Excel report: a first sheet for the run's root objects and one more sheet for every metadata
// object with children of its own, each with the report's title block and one table per property
// category and per child type.
#include <algorithm>

#include <QUrl>

#include "scopeaction/reports/reporttext.h"
#include "core/product.h"
#include "outside/kesbase/reportgenerator.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "outside/xlsbook/xlsbook.h"
#include "platform/text/utf.h"
#include "scopeaction/reports/excelgenerator.h"
#include "scopeaction/reports/generator.h"

namespace nsScopeActionReportGenerator {

using namespace nsScopeActionData;

namespace {

QString ExcelDisplay(const QString& name) { return CKesSA_Database::normalize_NodeNameToString(name, 0); }

struct StyleSpec {
  int size;
  int paletteColor;  // 0: the RGB colour below
  int red, green, blue;
  double rowHeight;
};
constexpr StyleSpec kStyles[6] = {
    {18, 23, 0, 0, 0, 0},         {18, 0, 226, 107, 10, 0},    {16, 23, 0, 0, 0, 0},
    {14, 0, 128, 128, 128, 26},   {13, 63, 0, 0, 0, 22},       {13, 63, 0, 0, 0, 22},
};
constexpr int kCreateOrder[6] = {0, 1, 2, 3, 5, 4};
constexpr int kFirstColumn = 1;
// A sheet's last row is kept for the line naming the tables that found no room on it.
constexpr int kSheetNoteRow = xlsbook::kMaxRows - 1;

QString Footer() {
  return QStringLiteral("Powered by Kestrava - ") + QUrl(Q(kes::product::kHomePageUrl)).host();
}

QString Count(long value) { return ReportGenerator::SFormat(static_cast<std::uint64_t>(value)); }

// At most `most` UTF-16 units of the text, never the first half of a pair alone at the end: a workbook's
// readers refuse a text that holds one.
QString Whole(const QString& text, qsizetype most) {
  const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
  return text.left(static_cast<qsizetype>(kes::text::wholeCharacters(units, static_cast<std::size_t>(most)).size()));
}

// The line naming the tables left out of a sheet, as many titles as one cell holds and a count of the rest.
QString LeftOutLine(const QStringList& titles) {
  const QString head = QStringLiteral("** Left out of this sheet, beyond what the workbook format holds: %1 ")
                           .arg(titles.size() == 1 ? QStringLiteral("the table") : QStringLiteral("the tables"));
  const QString tail = QStringLiteral(" **");
  const qsizetype room = xlsbook::kMaxCellText - head.size() - tail.size() - 40;  // 40: " and <count> more"
  QString list;
  qsizetype shown = 0;
  for (const QString& title : titles) {
    if (list.size() + (shown ? 2 : 0) + title.size() > room) {
      // The first is named even when it alone is too long for the cell: cut.
      if (shown == 0) {
        list = Whole(title, room);
        shown = 1;
      }
      break;
    }
    if (shown++) list += QStringLiteral("; ");
    list += title;
  }
  if (shown < titles.size()) list += QStringLiteral(" and %1 more").arg(Count(static_cast<long>(titles.size() - shown)));
  return head + list + tail;
}

}  // namespace

CSAExcelGenerator::CSAExcelGenerator() = default;
CSAExcelGenerator::~CSAExcelGenerator() = default;

bool CSAExcelGenerator::Create() {
  book_ = std::make_unique<xlsbook::Book>();
  sheetNames_.clear();
  leftOut_.clear();
  for (int number : kCreateOrder) {
    const StyleSpec& spec = kStyles[number];
    xlsbook::Font* font = book_->addFont();
    font->setName(QStringLiteral("Myriad Pro"));
    font->setSize(spec.size);
    font->setColor(spec.paletteColor ? spec.paletteColor : book_->colorPack(spec.red, spec.green, spec.blue));
    xlsbook::Format* format = book_->addFormat();
    format->setFont(font);
    if (number == XLSTYLE_HEADER) {
      format->setBorderBottom(xlsbook::BORDERSTYLE_MEDIUM);
      format->setBorderBottomColor(book_->colorPack(148, 148, 148));
      format->setAlignV(xlsbook::ALIGNV_CENTER);
      format->setIndent(1);
    } else if (number == XLSTYLE_ROW || number == XLSTYLE_ROW_ALT) {
      format->setAlignV(xlsbook::ALIGNV_CENTER);
      format->setIndent(1);
      format->setFillPattern(xlsbook::FILLPATTERN_SOLID);
      format->setPatternForegroundColor(number == XLSTYLE_ROW ? book_->colorPack(255, 255, 255)
                                                              : book_->colorPack(241, 255, 221));
      const xlsbook::Color line = book_->colorPack(220, 220, 220);
      format->setBorderLeft(xlsbook::BORDERSTYLE_THIN);
      format->setBorderRight(xlsbook::BORDERSTYLE_THIN);
      format->setBorderBottom(xlsbook::BORDERSTYLE_THIN);
      format->setBorderLeftColor(line);
      format->setBorderRightColor(line);
      format->setBorderBottomColor(line);
    }
    formats_[number] = format;
  }
  return true;
}

CSAExcelGenerator::STYLE CSAExcelGenerator::GetStyle(int number) const {
  if (number < 0 || number > 5) return STYLE{};
  return STYLE{formats_[number], kStyles[number].rowHeight};
}

bool CSAExcelGenerator::Save(QString& path) {
  error_.clear();
  if (!book_) return false;
  for (const auto& [sheet, titles] : leftOut_) {
    sheet->writeStr(kSheetNoteRow, kFirstColumn, LeftOutLine(titles), GetStyle(XLSTYLE_TITLE).format);
  }
  // The old workbook goes only once the new one takes its place, so a save that fails keeps it. Only
  // one in the way that cannot be replaced (a folder, one locked or in use) moves the new one to "-1".
  const QString wanted = path;
  while (!book_->save(path)) {
    const std::uint32_t rc = book_->errorCode();
    const bool inTheWay = (rc == ERROR_ACCESS_DENIED || rc == ERROR_SHARING_VIOLATION || rc == ERROR_LOCK_VIOLATION) &&
                          Uxfiles::FileExists(path);
    if (!inTheWay) {
      // Named as asked: no "-1" name tried on the way holds anything.
      error_ = QStringLiteral("Failed to generate excel document file: %1.\n%2")
                   .arg(wanted, QString::fromStdString(book_->errorMessage()));
      path = wanted;
      return false;
    }
    path = Uxfiles::RemoveFileExtention(path) + QStringLiteral("-1") + Uxfiles::GetFileExtension(path);
  }
  return true;
}

QString CSAExcelGenerator::SheetName(const QString& wanted, const QStringList& taken) {
  static const QString kForbidden = QStringLiteral(":\\/?*[]");
  // Compared as the book writes them: names apart only in lone halves of pairs are one name there.
  QString name = xlsbook::AsWritten(wanted);
  for (QChar& c : name) {
    if (kForbidden.contains(c) || c.unicode() < 0x20) c = u'_';
  }
  if (name.isEmpty()) name = QStringLiteral("Sheet");
  const auto fix = [](QString text) {
    text = Whole(text, xlsbook::kMaxSheetName);
    if (text.startsWith(u'\'')) text[0] = u'_';
    if (text.endsWith(u'\'')) text[text.size() - 1] = u'_';
    return text;
  };
  QString candidate = fix(name);
  for (int n = 2; taken.contains(candidate, Qt::CaseInsensitive); ++n) {
    const QString suffix = QStringLiteral(" (%1)").arg(n);
    candidate = fix(Whole(name, xlsbook::kMaxSheetName - suffix.size()) + suffix);
  }
  return candidate;
}

xlsbook::Sheet* CSAExcelGenerator::AddSheet(const QString& name) {
  error_.clear();
  if (!book_) return nullptr;
  const QString sheetName = SheetName(name, sheetNames_);
  xlsbook::Sheet* sheet = book_->addSheet(sheetName);
  if (!sheet) return nullptr;
  sheetNames_.append(sheetName);
  sheet->setDisplayGridlines(false);
  sheet->setLandscape(true);
  sheet->setPrintFit(1, 1);
  return sheet;
}

void CSAExcelGenerator::HideSheet(xlsbook::Sheet* sheet) {
  error_.clear();
  if (book_ && sheet) sheet->setHidden(xlsbook::SHEETSTATE_VERYHIDDEN);
}

void CSAExcelGenerator::WriteStyled(xlsbook::Sheet* sheet, int row, int column, const QString& text, int style) {
  const STYLE s = GetStyle(style);
  sheet->writeStr(row, column, Whole(text, xlsbook::kMaxCellText), s.format);
  if (s.rowHeight > 0) sheet->setRow(row, s.rowHeight);
}

int CSAExcelGenerator::WriteReportTitle(xlsbook::Sheet* sheet, const REPORT_HEADER_RECORD& header) {
  WriteStyled(sheet, 1, kFirstColumn, QStringLiteral("Kestrava v8 Report > %1").arg(header.sName), XLSTYLE_SECTION);
  int line = 2;
  if (!header.sDescription.isEmpty()) {
    WriteStyled(sheet, 2, kFirstColumn, header.sDescription, XLSTYLE_SECTION);
    line = 3;
  }
  sheet->writeStr(line, kFirstColumn,
                  Whole(QStringLiteral("Created by %1 on %2")
                            .arg(header.sCreatorOwner, Q(header.tsTimeStamp.GetDisplayString(true))),
                        xlsbook::kMaxCellText));
  return line + 4;
}

int CSAExcelGenerator::WriteTable(xlsbook::Sheet* sheet, int row, const QString& title, const CDataTable& table) {
  const int rows = static_cast<int>(table.GetRowCount());
  const int columns = static_cast<int>(table.GetColCount());
  // The title, the header and the line about a cut table must fit above the sheet's own last line.
  if (row + 3 >= kSheetNoteRow) {
    leftOut_[sheet].append(title);
    return row;
  }
  WriteStyled(sheet, row, kFirstColumn, title, XLSTYLE_SUBTITLE);
  const int shownColumns = std::min(columns, xlsbook::kMaxColumns - 1 - kFirstColumn);
  const int shownRows = std::min(rows, kSheetNoteRow - 1 - (row + 3));
  for (int j = 0; j < shownColumns; ++j) WriteStyled(sheet, row + 2, j + kFirstColumn, table.GetColName(j), XLSTYLE_HEADER);
  long cutCells = 0;
  for (int i = 0; i < shownRows; ++i) {
    const STYLE band = GetStyle(i % 2 == 0 ? XLSTYLE_ROW : XLSTYLE_ROW_ALT);
    for (int j = 0; j < shownColumns; ++j) {
      // A number column's cell that is not one number (missing, a list, a word) keeps its text: as a
      // number it would show 0 or a part of it.
      bool whole = false;
      const double number = CDataTable::IsNumber(table.GetColDataType(j)) ? table.GetRowDataAsNum(i, j, &whole) : 0;
      if (whole) {
        sheet->writeNum(row + 3 + i, j + kFirstColumn, number, band.format);
      } else {
        QString cell = table.GetRowData(i, j);
        if (cell.size() > xlsbook::kMaxCellText) {
          cell = Whole(cell, xlsbook::kMaxCellText);
          ++cutCells;
        }
        sheet->writeStr(row + 3 + i, j + kFirstColumn, cell, band.format);
      }
    }
    sheet->setRow(row + 3 + i, band.rowHeight);
  }
  sheet->setCol(kFirstColumn, std::min(shownColumns + kFirstColumn, xlsbook::kMaxColumns - 1), 40);
  QStringList leftOut;
  if (rows > shownRows) leftOut.append(QStringLiteral("%1 rows").arg(Count(rows - shownRows)));
  if (columns > shownColumns) leftOut.append(QStringLiteral("%1 columns").arg(Count(columns - shownColumns)));
  if (cutCells) leftOut.append(QStringLiteral("the end of %1 cells longer than 32,767 characters").arg(Count(cutCells)));
  if (!leftOut.isEmpty()) {
    sheet->writeStr(row + 3 + shownRows, kFirstColumn,
                    QStringLiteral("** Left out of this table, beyond what the workbook format holds: %1 **")
                        .arg(leftOut.join(QStringLiteral(", "))),
                    GetStyle(XLSTYLE_TITLE).format);
  }
  return row + 3 + shownRows + 5;
}

// --- the report ----------------------------------------------------------------------------------------

int CKesSA_ReportGenerator::generateExcelReport(QString& path, QString* errorText) {
  if (errorText) errorText->clear();
  DATA_SCOPE_OBJECTS roots;
  m_Database.read_ScopeObjects(roots, 0);
  CSAExcelGenerator writer;
  if (!writer.Create()) {
    if (errorText) *errorText = QStringLiteral("Failed to create an Excel book object.");
    m_Database.CloseHandleReport(roots);
    return 0;
  }
  const QString name = QStringLiteral("%1 - %2").arg(m_Header.sName, CKesSA_Database::_objType(m_Header.scopeType));
  xlsbook::Sheet* first = writer.AddSheet(name);
  first->setHeader(name, 0.5);
  first->setFooter(Footer(), 0.5);
  const int rc = generateXlsReportSheet(&writer, first, &roots, errorText, HMETADATAOBJ(), nullptr);
  m_Database.CloseHandleReport(roots);
  if (!writer.Save(path)) {
    if (errorText) *errorText = writer.GetErrorText();
    return 0;
  }
  return rc;
}

int CKesSA_ReportGenerator::generateXlsReportSheet(CSAExcelGenerator* writer, xlsbook::Sheet* sheet,
                                                   DATA_SCOPE_OBJECTS* objects, QString* errorText, HMETADATAOBJ meta,
                                                   const char16_t* parentName) {
  const bool rootMeta = meta.GetHandle() == 0;
  if (rootMeta) meta = m_Database.metadata_GetRootObject();
  const CoreObjects::ODataObjectList children = m_Database.metadata_GetChildObjects(meta);
  int row = writer->WriteReportTitle(sheet, m_Header);
  const bool firstSheet = parentName == nullptr;
  const QString parent = firstSheet ? QString() : ExcelDisplay(kesbase::ToQString(parentName));
  long n = 0;
  if (firstSheet) feedbackSetTotalObjectCount(static_cast<long>(objects->size()) + children.GetCount());

  QString name;
  BOOL hasChildren = 0;
  OReportObjPropertyList properties;
  m_Database.metadata_GetObjectInfo(meta, name, hasChildren, properties);
  const QString display = ExcelDisplay(name);
  bool written = false;
  bool subSheets = false;
  if (properties.GetCount() > 0) {
    written = true;
    const CoreObjects::OStringList categories = OReportObjPropertyList::GetCategories(properties);
    for (int position = categories.GetHeadPosition(); position && !Aborted();) {
      const CoreObjects::OString category = categories.GetNext(position);
      const OReportObjPropertyList own = OReportObjPropertyList::GetCategoryProperties(properties, category);
      if (own.GetCount() == 0) continue;
      if (firstSheet) {
        feedbackSet(n++, u"Processing %s", category.GetWString().c_str());
        feedbackSetSubtaskPercent(0);
      }
      CDataTable table(0);
      dataMakeTable(*objects, own, &table, false, false);
      QString title = parent.isEmpty() ? QString() : parent + QStringLiteral(" > ");
      title += Q(category).isEmpty() ? QStringLiteral("%1 Information").arg(display)
                                     : QStringLiteral("%1 > %2").arg(display, Q(category));
      row = writer->WriteTable(sheet, row, title, table);
    }
  }
  std::vector<LONG> visited;
  for (int position = children.GetHeadPosition(); position;) {
    const HMETADATAOBJ child(children.GetNext(position));
    visited.push_back(child.GetHandle());
    if (Aborted()) continue;
    QString childName;
    BOOL childHasChildren = 0;
    OReportObjPropertyList childProperties;
    m_Database.metadata_GetObjectInfo(child, childName, childHasChildren, childProperties);
    if (childProperties.GetCount() == 0 && !childHasChildren) continue;
    if (firstSheet) {
      feedbackSet(n++, u"Querying info for %s", kesbase::ToWide(childName).c_str());
      feedbackSetSubtaskPercent(0);
    }
    DATA_SCOPE_OBJECTS childObjects;
    m_Database.read_ScopeObjectsChilds(kesbase::ToWide(childName).c_str(), *objects, childObjects, m_pAbortFlag);
    const QString childDisplay = ExcelDisplay(childName);
    if (childHasChildren) {
      const QString prefix = parent.isEmpty() ? display : QStringLiteral("%1 > %2").arg(parent, display);
      const QString sheetName = QStringLiteral("%1 > %2").arg(prefix, childDisplay);
      if (xlsbook::Sheet* own = writer->AddSheet(sheetName)) {
        own->setHeader(sheetName, 0.5);
        own->setFooter(Footer(), 0.5);
        if (generateXlsReportSheet(writer, own, &childObjects, errorText, child, kesbase::ToWide(prefix).c_str())) {
          subSheets = true;
        }
      }
    } else {
      CDataTable table(0);
      dataMakeTable(childObjects, childProperties, &table, false, false);
      const QString title = parent.isEmpty()
                                ? QStringLiteral("%1 > %2").arg(display, childDisplay)
                                : QStringLiteral("%1 > %2 > %3").arg(parent, display, childDisplay);
      if (firstSheet) {
        feedbackSet(-1, u"Generating Excel Data for %s", kesbase::ToWide(childName).c_str());
        feedbackSetSubtaskPercent(-1);
      }
      row = writer->WriteTable(sheet, row, title, table);
      written = true;
    }
    m_Database.CloseHandleReport(childObjects);
  }
  if (KesDOG* document = m_Database.GetDataDocument()) {
    document->CloseHandles(visited);
    if (rootMeta && meta.GetHandle()) document->CloseHandle(meta.GetHandle());
  }
  if (written) return 1;
  if (subSheets || !firstSheet) {
    writer->HideSheet(sheet);
    return subSheets ? 1 : 0;
  }
  sheet->writeStr(row, 1, QStringLiteral("** This report contains no information **"),
                  writer->GetStyle(XLSTYLE_TITLE).format);
  return 1;
}

}  // namespace nsScopeActionReportGenerator
