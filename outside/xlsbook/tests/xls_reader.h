// Test support: a workbook read back by python3-xlrd (tests/xls_dump.py) as JSON.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kes::testing {

// {"sheets": [{name, visibility, gridlines, rows, cols, cells: [{row, col, type, value, style}], setup}]};
// an empty object, with a test failure, when the reader refuses the file.
// With lastRowOnly the cells of each sheet's last row only.
inline QJsonObject ReadWorkbook(const std::filesystem::path& file, bool lastRowOnly = false) {
  const std::string command = std::string(KES_XLS_PYTHON) + " " + KES_XLS_DUMP + " '" + file.string() + "'" +
                              (lastRowOnly ? " last-row" : "") + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out), &error);
  if (!doc.isObject()) {
    ADD_FAILURE() << "xlrd could not read " << file << ":\n" << out.substr(0, 4000);
    return {};
  }
  return doc.object();
}

// The cell of a read-back sheet, or an empty object.
inline QJsonObject CellAt(const QJsonObject& sheet, int row, int column) {
  for (const QJsonValue& cell : sheet.value(QStringLiteral("cells")).toArray()) {
    const QJsonObject c = cell.toObject();
    if (c.value(QStringLiteral("row")).toInt() == row && c.value(QStringLiteral("col")).toInt() == column) return c;
  }
  return {};
}

}  // namespace kes::testing
