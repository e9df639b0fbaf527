// The table pages: per property category one table of the scope objects, per child object type one
// table of the children, and a page of its own for a child type that has children itself.
#include "scopeaction/reports/reporttext.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "scopeaction/reports/generator.h"
#include "scopeaction/reports/htmltemplate.h"

namespace nsScopeActionReportGenerator {

using namespace nsScopeActionData;

namespace {

QString Display(const QString& name) { return CKesSA_Database::normalize_NodeNameToString(name, 0); }
QString Escaped(const QString& text) { return CSAHtmlTemplate::EscapeStringForHTML(text, -1); }

}  // namespace

QString CKesSA_ReportGenerator::getDataModelDescription(const char16_t* typeName, const char16_t* categoryName,
                                                        const OReportObjPropertyList& properties) {
  QStringList names;
  for (int position = properties.GetHeadPosition(); position && names.size() < 4;) {
    names.append(Q(OReportObjProperty(properties.GetNext(position)).GetName()));
  }
  QString category = Q(categoryName);
  if (const qsizetype at = category.toLower().indexOf(QStringLiteral("information")); at >= 0) {
    category = category.left(at).trimmed();
  }
  const QString type = Q(typeName);
  if (!type.isEmpty()) {
    return QStringLiteral("View the %1 information of all %2 objects (%3...)").arg(category, type, names.join(QStringLiteral(", ")));
  }
  return QStringLiteral("View the %1 information (%2...)").arg(category, names.join(QStringLiteral(", ")));
}

retcode CKesSA_ReportGenerator::generateTableReport(const char16_t*, OSAHTML_PageData pageData,
                                                    const char16_t* indexPath) {
  DATA_SCOPE_OBJECTS objects;
  m_Database.read_ScopeObjects(objects, 0);
  const retcode result = generateTableReportObjectPage(&objects, pageData, indexPath, HMETADATAOBJ(), nullptr, nullptr);
  m_Database.CloseHandleReport(objects);
  return result;
}

retcode CKesSA_ReportGenerator::generateTableReportObjectPage(DATA_SCOPE_OBJECTS* objects, OSAHTML_PageData pageData,
                                                              const char16_t* pagePath, HMETADATAOBJ meta,
                                                              const char16_t* typeName, const char16_t* breadcrumb) {
  const bool rootMeta = meta.GetHandle() == 0;
  if (rootMeta) meta = m_Database.metadata_GetRootObject();
  QString body;
  CSAHtmlTemplate::PageIds tableIds;
  const QString folder = Uxfiles::GetFilePathFromString(Q(pagePath));
  const QString trail = Q(breadcrumb);
  const CoreObjects::ODataObjectList children = m_Database.metadata_GetChildObjects(meta);

  QString name;
  BOOL hasChildren = 0;
  OReportObjPropertyList properties;
  CoreObjects::OStringList categories;
  if (trail.isEmpty()) {
    m_Database.metadata_GetObjectInfo(meta, name, hasChildren, properties);
    categories = OReportObjPropertyList::GetCategories(properties);
  } else {
    m_Database.metadata_GetObjectInfo(meta, name, hasChildren);
  }
  const QString display = Display(name);
  feedbackSetTotalObjectCount(static_cast<long>(categories.GetCount() + children.GetCount()));
  long index = 0;

  if (properties.GetCount() > 0) {
    for (int position = categories.GetHeadPosition(); position;) {
      const CoreObjects::OString categoryText = categories.GetNext(position);
      const QString category = Q(categoryText);
      feedbackSet(++index, u"Processing %s", W(category).c_str());
      const OReportObjPropertyList own = OReportObjPropertyList::GetCategoryProperties(properties, categoryText);
      if (own.GetCount() == 0) continue;
      CDataTable table;
      dataMakeTable(*objects, own, &table, false, true);
      QString heading, description, sectionCategory;
      if (category.isEmpty()) {
        heading = QStringLiteral("%1 Information").arg(Escaped(display));
        description = getDataModelDescription(typeName, W(display).c_str(), properties);
        sectionCategory = display;
      } else {
        heading = Escaped(category);
        description = getDataModelDescription(typeName, W(category).c_str(), own);
        sectionCategory = QStringLiteral("%1 %2").arg(name, category);
      }
      body += CSAHtmlTemplate::htmlDataSection(W(Display(sectionCategory)).c_str(), W(heading).c_str(),
                                               W(Escaped(description)).c_str(), u"", &table, W(folder).c_str(),
                                               &tableIds);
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
    feedbackSet(++index, u"Processing %s", W(childName).c_str());
    feedbackSetSubtaskPercent(0);
    if (childProperties.GetCount() == 0 && !childHasChildren) continue;
    const QString childDisplay = Display(childName);
    DATA_SCOPE_OBJECTS childObjects;
    m_Database.read_ScopeObjectsChilds(W(childName).c_str(), *objects, childObjects, m_pAbortFlag);
    QString subPage;
    if (childHasChildren) {
      const QString link = QStringLiteral("<a href='%1' class='child_category_title_link'>%2</a>")
                               .arg(CSAHtmlTemplate::NormalizeFilepathForHTML(pagePath), Escaped(display));
      const QString childTrail = trail.isEmpty() ? link : trail + QStringLiteral("  &gt; ") + link;
      subPage = PageFilePath(m_strOutDir, name, childName, static_cast<unsigned long>(GetSessionUniqueID()));
      generateTableReportObjectPage(&childObjects, pageData, W(subPage).c_str(), child, W(childDisplay).c_str(),
                                    W(childTrail).c_str());
    }
    CDataTable table;
    dataMakeTable(childObjects, childProperties, &table, false, true);
    m_Database.CloseHandleReport(childObjects);
    QString heading = trail.isEmpty()
                          ? QStringLiteral("%1 Information").arg(Escaped(childDisplay))
                          : QStringLiteral("%1 &gt; %2's %3 Information").arg(trail, Escaped(Q(typeName)), Escaped(childDisplay));
    const QString description = getDataModelDescription(typeName, W(childDisplay).c_str(), childProperties);
    if (!subPage.isEmpty()) {
      const CSAHtmlTemplate::LINKOBJECT link{
          QStringLiteral("[View More %1 Information]").arg(Escaped(childDisplay)), subPage};
      heading += u' ' + CSAHtmlTemplate::a_href(link, u"child_category_title_link");
    }
    body += CSAHtmlTemplate::htmlDataSection(W(childDisplay).c_str(), W(heading).c_str(), W(Escaped(description)).c_str(),
                                             u"", &table, W(folder).c_str(), &tableIds);
  }
  if (KesDOG* document = m_Database.GetDataDocument()) {
    document->CloseHandles(visited);
    if (rootMeta && meta.GetHandle()) document->CloseHandle(meta.GetHandle());
  }

  pageData.SetStringW(OSAHTML_PageData::kNav,
                      trail.isEmpty() ? u"" : W(QStringLiteral("%1 &gt; %2").arg(trail, Escaped(display))).c_str());
  pageData.SetStringW(OSAHTML_PageData::kReport, W(body).c_str());
  return CSAHtmlTemplate::createReport(pagePath, pageData);
}

}  // namespace nsScopeActionReportGenerator
