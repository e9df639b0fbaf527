#include "scopeaction/reports/datatable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "outside/kesbase/widetext.h"
#include "platform/mfc/exception.h"
#include "scopeaction/reports/htmltext.h"

namespace nsScopeActionReportGenerator {

namespace {

// Where the last name was found: callers fill rows in column order, so the next name is usually there or
// one after it. Per thread, so tables on different threads never race on it.
thread_local int nColLastSearchIndex = 0;

QString Text(const char16_t* text) { return text ? kesbase::ToQString(text) : QString(); }

void CheckIndex(int index) {
  if (index < 0) AfxThrowInvalidArgException();
}

}  // namespace

void CDataTable::Reset() {
  rows_.clear();
  columns_.clear();
}

QString CDataTable::StoredForm(const char16_t* text, CONTENT content) const { return StoredForm(Text(text), content); }

QString CDataTable::StoredForm(const QString& in, CONTENT content) const {
  if (!escapeForHtml_) return in;
  if (content == CONTENT_TEXT) return htmltext::QuoteRun(in, false);
  QString out;
  QString run;
  bool inTag = false;
  for (const QChar c : in) {
    if (!inTag) {
      if (c != u'<') {
        run += c;
        continue;
      }
      if (!run.isEmpty()) out += htmltext::QuoteRun(run, true);
      run.clear();
      out += c;
      inTag = true;
    } else if (c == u'>') {
      out += c;
      inTag = false;
    } else if (c == u'\'') {
      out += QStringLiteral("\\'");
    } else {
      out += c;
    }
  }
  if (!run.isEmpty()) out += htmltext::QuoteRun(run, true);
  return out;
}

int CDataTable::addColumn(const char16_t* name, ALIGN align, SAO_DATATYPE type, CONTENT content) {
  columns_.push_back(COLUMN_DATA{StoredForm(name, content), align, type});
  return static_cast<int>(columns_.size()) - 1;
}

void CDataTable::SetCell(int row, int column, QString stored) {
  CheckIndex(row);
  CheckIndex(column);
  if (static_cast<std::size_t>(row) >= rows_.size()) rows_.resize(static_cast<std::size_t>(row) + 1);
  QStringList& cells = rows_[static_cast<std::size_t>(row)];
  if (column >= cells.size()) {
    // Rows are filled a cell at a time: a new one gets room for every column at once.
    if (cells.isEmpty()) cells.reserve(std::max<qsizetype>(column + 1, static_cast<qsizetype>(columns_.size())));
    cells.resize(column + 1);
  }
  cells[column] = std::move(stored);
}

void CDataTable::addRowData(int row, int column, const char16_t* text, CONTENT content) {
  CheckIndex(row);
  CheckIndex(column);
  SetCell(row, column, StoredForm(text, content));
}

void CDataTable::addRowData(int row, int column, const QString& text, CONTENT content) {
  CheckIndex(row);
  CheckIndex(column);
  // The text as its null-terminated form reads: up to its first null, if it has one.
  const qsizetype end = text.indexOf(QChar(u'\0'));
  SetCell(row, column, StoredForm(end < 0 ? text : text.first(end), content));
}

void CDataTable::addRowData(int row, int column, long value) {
  const std::u16string text = kesbase::ToWide(QString::number(static_cast<int>(value)));
  addRowData(row, column, text.c_str(), CONTENT_TEXT);
}

void CDataTable::addRowData(int row, const char16_t* columnName, const char16_t* text, CONTENT content) {
  CheckIndex(row);
  const std::u16string stored = kesbase::ToWide(StoredForm(columnName, CONTENT_TEXT));
  addRowData(row, GetColIndex(stored.c_str()), text, content);
}

void CDataTable::addRowData(int row, const char16_t* columnName, long value) {
  const std::u16string text = kesbase::ToWide(QString::number(static_cast<int>(value)));
  addRowData(row, columnName, text.c_str(), CONTENT_TEXT);
}

int CDataTable::GetColIndex(const char16_t* name) {
  const QString wanted = Text(name);
  const int count = static_cast<int>(columns_.size());
  if (nColLastSearchIndex >= count) nColLastSearchIndex = 0;
  const int hint = nColLastSearchIndex;
  for (int pass = 0; pass < 2; ++pass) {
    const int from = pass == 0 ? hint : 0;
    const int to = pass == 0 ? count : hint;
    for (int i = from; i < to; ++i) {
      if (columns_[static_cast<std::size_t>(i)].name.compare(wanted, Qt::CaseInsensitive) == 0) {
        nColLastSearchIndex = i;
        return i;
      }
    }
  }
  columns_.push_back(COLUMN_DATA{wanted, ALIGN_LEFT, SDT_TEXT});
  return count;
}

void CDataTable::RemoveEmptyColumns(int firstColumn) {
  if (firstColumn < -1) AfxThrowInvalidArgException();
  std::size_t c = firstColumn == -1 ? 0 : static_cast<std::size_t>(firstColumn);
  while (c < columns_.size()) {
    bool used = false;
    for (const QStringList& cells : rows_) {
      if (static_cast<qsizetype>(c) < cells.size() && !cells[static_cast<qsizetype>(c)].isEmpty()) {
        used = true;
        break;
      }
    }
    if (used) {
      ++c;
      continue;
    }
    for (QStringList& cells : rows_) {
      if (static_cast<qsizetype>(c) < cells.size()) cells.removeAt(static_cast<qsizetype>(c));
    }
    columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(c));
  }
}

QString CDataTable::GetColName(int column) const {
  CheckIndex(column);
  if (static_cast<std::size_t>(column) >= columns_.size()) return QString();
  return columns_[static_cast<std::size_t>(column)].name;
}

CDataTable::COLOPTION CDataTable::GetColOption(int column) const {
  CheckIndex(column);
  if (static_cast<std::size_t>(column) >= columns_.size()) return COLOPTION{};
  const COLUMN_DATA& data = columns_[static_cast<std::size_t>(column)];
  return COLOPTION{data.align, data.type};
}

SAO_DATATYPE CDataTable::GetColDataType(int column) const { return GetColOption(column).type; }

QString CDataTable::GetRowData(int row, int column) const {
  CheckIndex(row);
  CheckIndex(column);
  if (static_cast<std::size_t>(row) >= rows_.size()) return QString();
  const QStringList& cells = rows_[static_cast<std::size_t>(row)];
  if (column >= cells.size()) return QString();
  return cells[column];
}

double CDataTable::GetRowDataAsNum(int row, int column, bool* whole) const {
  if (whole) *whole = false;
  const QString cell = GetRowData(row, column);
  const auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  qsizetype i = 0;
  while (i < cell.size() && blank(cell[i].unicode())) ++i;
  std::string ascii;
  bool negative = false;
  if (i < cell.size() && (cell[i] == u'+' || cell[i] == u'-')) negative = cell[i++] == u'-';
  for (; i < cell.size() && cell[i].unicode() < 0x80; ++i) ascii += static_cast<char>(cell[i].unicode());
  if (!ascii.empty() && (ascii[0] == '+' || ascii[0] == '-')) return 0;
  double value = 0;
  const char* const last = ascii.data() + ascii.size();
  const auto [end, ec] = std::from_chars(ascii.data(), last, value, std::chars_format::general);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return 0;
  if (whole && ec == std::errc() && i == cell.size() && std::isfinite(value)) {
    *whole = std::all_of(end, last, [&](char c) { return blank(static_cast<char16_t>(c)); });
  }
  return negative ? -value : value;
}

int CDataTable::IsNumber(SAO_DATATYPE type) { return type >= SDT_INT32 && type <= SDT_DOUBLE ? 1 : 0; }

}  // namespace nsScopeActionReportGenerator
