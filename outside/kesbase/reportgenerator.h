// KesBase's text report: titles underlined, lines, and tables whose columns are padded to their widest
// cell, collected in order and written as UTF-8 with CRLF line ends. One object per report, used by one
// thread; SFormat is stateless.
#pragma once

#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

#include "platform/win32/types.h"

class ReportGenerator {
 public:
  // `reserved` is 0.
  explicit ReportGenerator(int reserved = 0);

  // The title underlined with "=", then the subtitle when there is one, then an empty line.
  void InsertReportTitle(const QString& title, const QString& subtitle);
  // The title underlined with "-".
  void InsertMainTitle(const QString& title);
  // One line formatted by the system's formatter (a wide format: %s takes const char16_t*); a line break
  // inside it ends a line of the report.
  void InsertLine(const char16_t* format, ...);
  // The title underlined with "-", then the table: the first row is the header, underlined column by
  // column, and every row is one line, its cells padded to the widest of their column and two blanks
  // apart. Line breaks and tabs inside a cell become blanks. An empty line follows.
  void InsertTable(const QString& title, const std::vector<QStringList>& table);

  // Writes the report to the file (Uxfiles paths), replacing an earlier one only when complete; with no
  // path, to a new file of its own in this computer's temporary folder. `reserved` is 0, or 1 from a
  // caller that hands the report to the operator: the file is the report either way. A Win32 code.
  DWORD Create(const QString& path, int reserved);
  // The file the last successful Create wrote; empty before one.
  const QString& FilePath() const { return path_; }

  // "1,234,567".
  static QString SFormat(std::uint64_t value);
  // The number with that many decimals (none for 0 or fewer, at most 20), with "." as the decimal point.
  static QString SFormat(double value, long decimals);

 private:
  void AppendLine(const QString& line);
  void Underline(const QString& title, QChar mark);

  QString text_;
  QString path_;
};
