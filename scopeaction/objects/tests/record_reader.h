// Test support: a section of a run record's document ("Good_Nodes", "Error_Nodes", "Data", "Metadata")
// as indented lines "Name attr=value ... = text", time stamps and sources left out.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "outside/kesdog/kesdog.h"

namespace kes::testing {

inline void DumpRecordNodes(KesDOG& document, LONG parent, int depth, QStringList* lines) {
  std::vector<LONG> children;
  document.GetObjects(&children, nullptr, parent, 0);
  for (const LONG child : children) {
    QString name, text;
    KesDOGAttributes attributes;
    bool hasChildren = false;
    document.GetObjectValues(child, &name, &text, &attributes, &hasChildren);
    QString line = QString(depth * 2, u' ') + name;
    for (const auto& [key, value] : attributes)
      if (key != QStringLiteral("Timestamp") && key != QStringLiteral("Source")) line += u' ' + key + u'=' + value;
    if (!hasChildren && !text.isEmpty()) line += QStringLiteral(" = ") + text;
    *lines << line;
    DumpRecordNodes(document, child, depth + 1, lines);
    document.CloseHandle(child);
  }
}

// The section's lines; "<unreadable>" when the document cannot be read.
inline QStringList RecordSection(const QString& documentPath, const char16_t* section) {
  KesDOG document;
  if (document.InitializeReadXML(reinterpret_cast<const char16_t*>(documentPath.utf16()), 0) != 0)
    return {QStringLiteral("<unreadable>")};
  LONG top = 0;
  QStringList lines;
  if (document.GetObjectW(&top, section, 0, 0)) DumpRecordNodes(document, top, 0, &lines);
  document.Close();
  return lines;
}

}  // namespace kes::testing
