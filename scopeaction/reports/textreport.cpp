// The text report: an optional heading, then one block of text per scope object, appended to the file
// in pieces so that a large record is never held as one text.
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "scopeaction/reports/generator.h"
#include "scopeaction/reports/textpieces.h"

namespace nsScopeActionReportGenerator {

using namespace nsScopeActionData;

namespace {

const QString kRule = QString(36, u'-') + QStringLiteral("\r\n");

}  // namespace

int CKesSA_ReportGenerator::generateTextReport(int bare, const QString& path, QString* errorText) {
  if (errorText) errorText->clear();
  QString buffer;
  if (!bare) {
    buffer = QStringLiteral("Kestrava Report\r\n") + kRule + m_Header.sName + QStringLiteral("\r\n");
    if (!m_Header.sDescription.isEmpty()) buffer += m_Header.sDescription + QStringLiteral("\r\n");
    buffer += QStringLiteral("Executed by %1 on %2\r\n").arg(m_Header.sCreatorOwner, NormalizeDateForHtml(m_Header.tsTimeStamp));
    buffer += QStringLiteral("\r\n");
    buffer += QStringLiteral("Scope Object Count: %1\r\nObjects with some errors: %2\r\n")
                  .arg(m_RunStat.dwScopeNodeGrandCount)
                  .arg(m_NodesWithErrors);
    buffer += kRule + QStringLiteral("\r\n\r\n");
  }
  DWORD code = Uxfiles::fileWriteFile(path, buffer, Uxfiles::TEXT_ENCODING_UTF8, 1);
  if (code != ERROR_SUCCESS) return static_cast<int>(code);

  TextPieces pieces;
  DATA_SCOPE_OBJECTS objects;
  m_Database.read_ScopeObjects(objects, 0);
  feedbackSetTotalObjectCount(static_cast<long>(objects.size()));
  for (std::size_t i = 0; i < objects.size() && !Aborted(); ++i) {
    const DATA_SCOPE_OBJECT& object = objects[i];
    feedbackSet(static_cast<long>(i + 1), u"Processing %s", kesbase::ToWide(object.sName).c_str());
    if (pieces.Add(m_Database.read_ObjectInfoAsString(object, bare ? 0 : 1))) {
      code = Uxfiles::fileAppendToFile(path, pieces.Take(), Uxfiles::TEXT_ENCODING_UTF8);
      if (code != ERROR_SUCCESS) break;
    }
  }
  m_Database.CloseHandleReport(objects);
  if (code == ERROR_SUCCESS && !pieces.IsEmpty()) {
    code = Uxfiles::fileAppendToFile(path, pieces.Take(), Uxfiles::TEXT_ENCODING_UTF8);
  }
  return static_cast<int>(code);
}

}  // namespace nsScopeActionReportGenerator
