// CSAExcelGenerator: the Excel workbook of a report: its book with the six styles, sheets named within
// the format's rules, the title block and titled tables. One per workbook, on one thread.
#pragma once

#include <map>
#include <memory>

#include <QString>
#include <QStringList>

#include "scopeaction/engine/record/runrecords.h"
#include "scopeaction/reports/datatable.h"

namespace xlsbook {
class Book;
class Format;
class Sheet;
}  // namespace xlsbook

namespace nsScopeActionReportGenerator {

enum XLSTYLE : int {
  XLSTYLE_TITLE = 0,
  XLSTYLE_SUBTITLE = 1,
  XLSTYLE_SECTION = 2,
  XLSTYLE_HEADER = 3,
  XLSTYLE_ROW = 4,
  XLSTYLE_ROW_ALT = 5,
};

class CSAExcelGenerator {
 public:
  struct STYLE {
    xlsbook::Format* format = nullptr;
    double rowHeight = 0;  // 0: the row keeps its height
  };

  CSAExcelGenerator();
  ~CSAExcelGenerator();
  CSAExcelGenerator(const CSAExcelGenerator&) = delete;
  CSAExcelGenerator& operator=(const CSAExcelGenerator&) = delete;

  bool Create();
  // Writes the book; an old file of that name is replaced only by a complete new one, and kept when the
  // save fails. One in the way that cannot be replaced makes the path "<name>-1<extension>" (and so on);
  // the path holds the name used.
  bool Save(QString& path);
  // A sheet named after the text: characters the format forbids become "_", a half of a pair alone
  // U+FFFD, the name is cut to 31 characters, and a name taken already gets " (2)", " (3)" ... Null
  // without a book.
  xlsbook::Sheet* AddSheet(const QString& name);
  void HideSheet(xlsbook::Sheet* sheet);
  // The title block from row 1; the row where the first table goes.
  int WriteReportTitle(xlsbook::Sheet* sheet, const nsScopeActionData::REPORT_HEADER_RECORD& header);
  // The titled table from the row; the row of the next table. A table beyond the format's limits is
  // cut there, with a line saying what was left out; one with no room left on the sheet is named on the
  // sheet's last row when the book is saved.
  int WriteTable(xlsbook::Sheet* sheet, int row, const QString& title, const CDataTable& table);
  STYLE GetStyle(int number) const;
  QString GetErrorText() const { return error_; }

  // The sheet name AddSheet gives the text when the book holds sheets of those names.
  static QString SheetName(const QString& wanted, const QStringList& taken);

 private:
  void WriteStyled(xlsbook::Sheet* sheet, int row, int column, const QString& text, int style);

  std::unique_ptr<xlsbook::Book> book_;
  xlsbook::Format* formats_[6] = {};
  QStringList sheetNames_;
  std::map<xlsbook::Sheet*, QStringList> leftOut_;  // the titles of tables each sheet had no room for
  QString error_;
};

}  // namespace nsScopeActionReportGenerator
