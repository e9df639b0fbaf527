#include "outside/kesbase/reportgenerator.h"

#include <algorithm>
#include <cstdarg>

#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "platform/text/format.h"
#include "platform/win32/errors.h"

namespace {

// Characters as a reader counts them: a surrogate pair is one.
qsizetype Width(const QString& text) {
  qsizetype width = 0;
  for (qsizetype i = 0; i < text.size(); ++i)
    if (!text[i].isLowSurrogate() || i == 0 || !text[i - 1].isHighSurrogate()) ++width;
  return width;
}

QString Cell(QString text) {
  for (QChar& c : text)
    if (c == u'\r' || c == u'\n' || c == u'\t') c = u' ';
  return text;
}

QString TrimEnd(QString line) {
  while (line.endsWith(u' ')) line.chop(1);
  return line;
}

}  // namespace

ReportGenerator::ReportGenerator(int) {}

void ReportGenerator::AppendLine(const QString& line) {
  text_ += line;
  text_ += QStringLiteral("\r\n");
}

void ReportGenerator::Underline(const QString& title, QChar mark) {
  AppendLine(title);
  AppendLine(QString(std::max<qsizetype>(Width(title), 1), mark));
}

void ReportGenerator::InsertReportTitle(const QString& title, const QString& subtitle) {
  Underline(title, u'=');
  if (!subtitle.isEmpty()) AppendLine(subtitle);
  AppendLine(QString());
}

void ReportGenerator::InsertMainTitle(const QString& title) { Underline(title, u'-'); }

void ReportGenerator::InsertLine(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::u16string line = format ? kes::text::vformatW(format, args) : std::u16string();
  va_end(args);
  QString text = kesbase::ToQString(line);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  AppendLine(text);
}

void ReportGenerator::InsertTable(const QString& title, const std::vector<QStringList>& table) {
  if (!title.isEmpty()) Underline(title, u'-');
  std::vector<qsizetype> widths;
  for (const QStringList& row : table)
    for (qsizetype c = 0; c < row.size(); ++c) {
      if (widths.size() <= static_cast<std::size_t>(c)) widths.resize(static_cast<std::size_t>(c) + 1, 0);
      widths[static_cast<std::size_t>(c)] = std::max(widths[static_cast<std::size_t>(c)], Width(Cell(row[c])));
    }
  const auto line = [&](const QStringList& row) {
    QString out;
    for (std::size_t c = 0; c < widths.size(); ++c) {
      const QString cell = c < static_cast<std::size_t>(row.size()) ? Cell(row[static_cast<qsizetype>(c)]) : QString();
      if (c > 0) out += QStringLiteral("  ");
      out += cell + QString(widths[c] - Width(cell), u' ');
    }
    AppendLine(TrimEnd(out));
  };
  for (std::size_t r = 0; r < table.size(); ++r) {
    line(table[r]);
    if (r == 0) {
      QStringList rule;
      for (qsizetype width : widths) rule.append(QString(width, u'-'));
      line(rule);
    }
  }
  AppendLine(QString());
}

DWORD ReportGenerator::Create(const QString& path, int) {
  QString target = path;
  if (target.isEmpty()) {
    target = Uxfiles::GetTemporaryFilePath(QStringLiteral("rpt"));
    if (target.isEmpty()) return kes::win32::getLastError();
  }
  const DWORD rc = Uxfiles::fileWriteFile(target, text_, Uxfiles::TEXT_ENCODING_UTF8, 1);
  if (rc == ERROR_SUCCESS)
    path_ = target;
  else if (path.isEmpty())
    Uxfiles::DeleteFileW(target);
  return rc;
}

QString ReportGenerator::SFormat(std::uint64_t value) {
  QString digits = QString::number(value);
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, u',');
  return digits;
}

QString ReportGenerator::SFormat(double value, long decimals) {
  return QString::number(value, 'f', static_cast<int>(std::clamp<long>(decimals, 0, 20)));
}
