// CDataTable: the in-memory table every report format fills and reads: named, typed, aligned columns and
// rows of texts. With quoting on (the HTML pages) each text is stored ready for a single-quoted
// JavaScript literal inside an HTML page; the Excel writer turns quoting off. One table per thread; the
// column-search hint is per thread.
#pragma once

#include <vector>

#include <QString>
#include <QStringList>

#include "scopeaction/model/types.h"

namespace nsScopeActionReportGenerator {

class CDataTable {
 public:
  enum ALIGN : int { ALIGN_LEFT = 0, ALIGN_CENTER = 1, ALIGN_RIGHT = 2 };

  // What a text given to the table is. Text (names, values, errors: anything read from a run record) is
  // shown as it is, every character of it. Markup is the report's own HTML ("Run<BR/>Failed Nodes", a
  // link, the partial span): its tags are kept and the text between them is escaped; an entity already
  // in it ("&amp;", "&#39;") is kept, so text escaped with EscapeStringForHTML may be placed inside.
  enum CONTENT : int { CONTENT_TEXT = 0, CONTENT_MARKUP = 1 };

  struct COLUMN_DATA {
    QString name;  // stored form
    ALIGN align = ALIGN_LEFT;
    SAO_DATATYPE type = SDT_TEXT;
  };
  struct COLOPTION {
    ALIGN align = ALIGN_LEFT;
    SAO_DATATYPE type = SDT_TEXT;
  };

  explicit CDataTable(int escapeForHtml = 1) : escapeForHtml_(escapeForHtml) {}

  // Removes every column and row; the quoting flag stays.
  void Reset();
  void DisableEscapeForHtml(int disable) { escapeForHtml_ = (disable == 0); }

  // Appends a column and returns its index.
  int addColumn(const char16_t* name, ALIGN align = ALIGN_LEFT, SAO_DATATYPE type = SDT_TEXT,
                CONTENT content = CONTENT_TEXT);
  // Stores a cell, growing the rows to row + 1 and that row to column + 1 as needed. The value form is
  // formatted with "%i".
  void addRowData(int row, int column, const char16_t* text, CONTENT content = CONTENT_TEXT);
  void addRowData(int row, int column, const QString& text, CONTENT content = CONTENT_TEXT);
  void addRowData(int row, int column, long value);
  // The column is found by name in stored text form (GetColIndex), appended when missing.
  void addRowData(int row, const char16_t* columnName, const char16_t* text, CONTENT content = CONTENT_TEXT);
  void addRowData(int row, const char16_t* columnName, long value);

  // The column whose stored name equals `name` without case, searched from the last one found on this
  // thread; a left-aligned text column of that name is appended when none has it.
  int GetColIndex(const char16_t* name);
  // Removes every column from firstColumn on (-1: from 0) that is empty in all rows.
  void RemoveEmptyColumns(int firstColumn);

  unsigned long GetRowCount() const { return static_cast<unsigned long>(rows_.size()); }
  unsigned long GetColCount() const { return static_cast<unsigned long>(columns_.size()); }
  // Out of range: empty text, {ALIGN_LEFT, SDT_TEXT}, SDT_TEXT, empty text.
  QString GetColName(int column) const;
  COLOPTION GetColOption(int column) const;
  SAO_DATATYPE GetColDataType(int column) const;
  QString GetRowData(int row, int column) const;
  // The leading number of the cell (after blanks, with sign, fraction and exponent), 0 when there is none.
  // *whole, when asked for, tells whether the cell is that one finite number and nothing else but blanks.
  double GetRowDataAsNum(int row, int column, bool* whole = nullptr) const;

  // True for the number types 2 to 7.
  static int IsNumber(SAO_DATATYPE type);

  // The stored form of a text as the table quotes it (unchanged with quoting off). A negative index
  // anywhere above raises CInvalidArgException.
  QString StoredForm(const char16_t* text, CONTENT content) const;
  QString StoredForm(const QString& text, CONTENT content) const;

 protected:
  // The stored form of markup.
  QString TABLEDATA(const char16_t* text) const { return StoredForm(text, CONTENT_MARKUP); }

 private:
  void SetCell(int row, int column, QString stored);

  std::vector<COLUMN_DATA> columns_;
  std::vector<QStringList> rows_;
  int escapeForHtml_;
};

}  // namespace nsScopeActionReportGenerator
