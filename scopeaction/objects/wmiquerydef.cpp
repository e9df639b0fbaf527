#include "scopeaction/objects/wmiquerydef.h"

#include "core/textutil.h"

namespace {

const QString kQueryPrefix = QStringLiteral("[QUERY_");

QString Trimmed(QString text, const QString& characters) {
  qsizetype begin = 0, end = text.size();
  while (begin < end && characters.contains(text[begin])) ++begin;
  while (end > begin && characters.contains(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

}  // namespace

bool SA_IsWMIQueryDefinition(const QString& definition) { return definition.startsWith(kQueryPrefix); }

SA_WMI_QUERY_DEFINITION SA_ReadWMIQueryDefinition(const QString& definition) {
  SA_WMI_QUERY_DEFINITION out;
  const QString inner = definition.size() > 8 ? definition.mid(7, definition.size() - 8) : QString();
  QString name = CoreObjects::GetDelimitedField(inner, QStringLiteral("?"), 1);
  QString nameSpace = CoreObjects::GetDelimitedField(inner, QStringLiteral("?"), 2);
  QString query = CoreObjects::GetDelimitedField(inner, QStringLiteral("?"), 3);
  if (nameSpace.startsWith(QStringLiteral("\\\\"))) {
    // Looked for behind the server's name, which may hold "root" itself.
    const qsizetype serverEnd = nameSpace.indexOf(u'\\', 2);
    const qsizetype root = nameSpace.toLower().indexOf(QStringLiteral("root"), serverEnd < 0 ? 1 : serverEnd);
    if (root > 0) {
      out.server = CoreObjects::GetDelimitedField(nameSpace, QStringLiteral("\\"), 3);
      nameSpace = nameSpace.mid(root);
    }
  }
  const QString space = QStringLiteral(" ");
  out.server = Trimmed(out.server, space);
  out.nameSpace = Trimmed(nameSpace, space);
  out.query = Trimmed(Trimmed(query, QStringLiteral("\n\r")), space);
  name.replace(u'.', u'_');
  if (!name.isEmpty()) out.name = QStringLiteral("[QUERY] ") + name;
  out.valid = !out.name.isEmpty() && !out.nameSpace.isEmpty() && !out.query.isEmpty();
  return out;
}
