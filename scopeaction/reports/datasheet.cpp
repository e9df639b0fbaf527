// The data-sheet pages (every object's data card, reached from an index page, and pages of the objects
// below it that have children of their own) and the tables every report format is filled from.
#include "scopeaction/reports/reporttext.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/console.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "scopeaction/reports/generator.h"
#include "scopeaction/reports/htmltemplate.h"

namespace nsScopeActionReportGenerator {

using namespace nsScopeActionData;

namespace {

QString YesNo(bool value) { return value ? QStringLiteral("Yes") : QStringLiteral("No"); }

// A cell of an HTML table: the text as it is, or inside the partial span (markup holding the escaped text).
void PutCell(CDataTable* table, int row, int column, const QString& text, bool partial) {
  if (!partial) {
    table->addRowData(row, column, text);
    return;
  }
  const QString cell = CKesSA_ReportGenerator::applyPartialStyle(CSAHtmlTemplate::EscapeStringForHTML(text, -1), 1);
  table->addRowData(row, column, cell, CDataTable::CONTENT_MARKUP);
}

void CloseNode(CKesSA_Database& database, LONG handle) {
  if (KesDOG* document = database.GetDataDocument(); document && handle) document->CloseHandle(handle);
}

// The display texts of the stamps one table meets, each made once: a run's rows share a few stamps, and
// making the text asks the locale every time.
class StampTexts {
 public:
  const QString& Of(const KESTIMESTAMP& stamp) {
    // Most values are read live and have no stamp of history: no text, nothing to look up.
    if (!stamp.IsValid()) return none_;
    std::u16string key = stamp.GetString();
    key += stamp.IsInterval() ? u'i' : u'p';
    const auto [found, added] = texts_.try_emplace(std::move(key));
    if (added) found->second = CKesSA_ReportGenerator::NormalizeDateForHtml(stamp);
    return found->second;
  }

 private:
  std::unordered_map<std::u16string, QString> texts_;
  const QString none_;
};

}  // namespace

// --- tables ----------------------------------------------------------------------------------------

void CKesSA_ReportGenerator::dataMakeTable(const DATA_SCOPE_OBJECTS& objects, TextTable* table) {
  table->clear();
  const QStringList columns{QStringLiteral("Object Name"), QStringLiteral("Object Source"),
                            QStringLiteral("Last Updated On"), QStringLiteral("Has Errors")};
  table->assign(objects.size() + 1, QStringList());
  for (QStringList& row : *table) row.resize(columns.size());
  (*table)[0] = columns;
  StampTexts stamps;
  for (std::size_t i = 0; i < objects.size() && !Aborted(); ++i) {
    const DATA_SCOPE_OBJECT& o = objects[i];
    (*table)[i + 1] = QStringList{o.sName, o.sSource, stamps.Of(o.tsTimestamp), YesNo(o.bPartial)};
  }
}

void CKesSA_ReportGenerator::dataMakeTable(const EDO_NODE_ERRORS& errors, TextTable* table) {
  table->clear();
  const bool merge = m_RunStat.execMode == KSAS_RERUN_MERGE;
  QStringList columns{QStringLiteral("Object Name"), QStringLiteral("Object Source")};
  if (merge) columns.append(QStringLiteral("Previously Processed"));
  columns << QStringLiteral("Action Information") << QStringLiteral("Error Reported");
  table->assign(errors.size() + 1, QStringList());
  for (QStringList& row : *table) row.resize(columns.size());
  (*table)[0] = columns;
  for (std::size_t i = 0; i < errors.size() && !Aborted(); ++i) {
    const EDO_NODE_ERROR& e = errors[i];
    QStringList row{e.node.sName, e.node.sSource};
    if (merge) row.append(YesNo(e.node.bPartial));
    row << CKesSA_Database::_getErrorSourceString(e) << e.sError;
    (*table)[i + 1] = row;
  }
}

void CKesSA_ReportGenerator::dataMakeTable(const DATA_SCOPE_OBJECTS& objects, CDataTable* table) {
  table->Reset();
  for (const char16_t* name : {u"Object Name", u"Object Source", u"Last Updated On", u"Has Errors"}) {
    table->addColumn(name, CDataTable::ALIGN_LEFT, SDT_TEXT);
  }
  StampTexts stamps;
  for (std::size_t i = 0; i < objects.size() && !Aborted(); ++i) {
    const DATA_SCOPE_OBJECT& o = objects[i];
    const QStringList cells{o.sName, o.sSource, stamps.Of(o.tsTimestamp), YesNo(o.bPartial)};
    for (int c = 0; c < cells.size(); ++c) PutCell(table, static_cast<int>(i), c, cells[c], o.bPartial);
  }
}

void CKesSA_ReportGenerator::dataMakeTable(const EDO_NODE_ERRORS& errors, CDataTable* table) {
  table->Reset();
  const bool merge = m_RunStat.execMode == KSAS_RERUN_MERGE;
  table->addColumn(u"Object Name", CDataTable::ALIGN_LEFT, SDT_TEXT);
  table->addColumn(u"Object Source", CDataTable::ALIGN_LEFT, SDT_TEXT);
  if (merge) table->addColumn(u"Previously Processed", CDataTable::ALIGN_LEFT, SDT_TEXT);
  table->addColumn(u"Action Information", CDataTable::ALIGN_LEFT, SDT_TEXT);
  table->addColumn(u"Error Reported", CDataTable::ALIGN_LEFT, SDT_TEXT);
  for (std::size_t i = 0; i < errors.size() && !Aborted(); ++i) {
    const EDO_NODE_ERROR& e = errors[i];
    QStringList cells{e.node.sName, e.node.sSource};
    if (merge) cells.append(YesNo(e.node.bPartial));
    cells << CKesSA_Database::_getErrorSourceString(e) << e.sError;
    for (int c = 0; c < cells.size(); ++c) PutCell(table, static_cast<int>(i), c, cells[c], e.node.bPartial);
  }
}

void CKesSA_ReportGenerator::dataMakeTable(const DATA_SCOPE_OBJECTS& objects, OReportObjPropertyList properties,
                                           CDataTable* table, bool categorisedNames, bool inventoryTag) {
  table->Reset();
  const auto columnName = [categorisedNames](const QString& name, const QString& category) {
    if (!categorisedNames || category.isEmpty()) return name;
    return category + QStringLiteral(":\n") + name;
  };
  // What a property's values need of it, taken once for the table rather than for every value.
  struct Column {
    QString name;     // as the document text carries it
    QString element;  // the values' element name in the data
    // The column a value of the category goes to, for a column name that only one column has: found
    // wherever the table's last search left off, the same column every time.
    std::vector<std::pair<QString, int>> byCategory;
  };
  std::vector<Column> columns;
  QStringList storedNames;
  table->addColumn(u"Owner", CDataTable::ALIGN_LEFT, SDT_TEXT);
  table->addColumn(u"Owner Source", CDataTable::ALIGN_LEFT, SDT_TEXT);
  table->addColumn(u"Queried On", CDataTable::ALIGN_LEFT, SDT_TEXT);
  for (const char16_t* fixed : {u"Owner", u"Owner Source", u"Queried On"})
    storedNames.append(table->StoredForm(fixed, CDataTable::CONTENT_TEXT));
  for (int position = properties.GetHeadPosition(); position;) {
    const OReportObjProperty property(properties.GetNext(position));
    const QString name = Q(property.GetName());
    const QString header = columnName(name, Q(property.GetCat()));
    table->addColumn(W(header).c_str(), CDataTable::ALIGN_LEFT, static_cast<SAO_DATATYPE>(property.GetType()));
    storedNames.append(table->StoredForm(W(header).c_str(), CDataTable::CONTENT_TEXT));
    columns.push_back({name, Q(property.GetAtrName()), {}});
  }
  const auto columnOf = [&](Column& column, const QString& category) {
    for (const auto& [known, index] : column.byCategory)
      if (known == category) return index;
    // The text a value's category had once it went through the document's text: up to its first null.
    const QString carried = Q(W(category).c_str());
    const QString stored = table->StoredForm(W(columnName(column.name, carried)).c_str(), CDataTable::CONTENT_TEXT);
    const int index = table->GetColIndex(W(stored).c_str());
    const auto same = [&stored](const QString& other) { return other.compare(stored, Qt::CaseInsensitive) == 0; };
    if (std::count_if(storedNames.cbegin(), storedNames.cend(), same) == 1) column.byCategory.emplace_back(category, index);
    return index;
  };
  StampTexts stamps;
  const auto putHistory = [&](int row, const DATA_SCOPE_OBJECT& object, const KESTIMESTAMP& stamp) {
    const QString history = stamps.Of(stamp);
    if (history.isEmpty()) {
      table->addRowData(row, 2, stamps.Of(object.tsTimestamp));
    } else if (inventoryTag) {
      table->addRowData(row, 2, CSAHtmlTemplate::inventory_Tag(W(history).c_str()),
                        CDataTable::CONTENT_MARKUP);
    } else {
      table->addRowData(row, 2, history);
    }
  };
  const auto putOwner = [&](int row, const DATA_SCOPE_OBJECT& object) {
    table->addRowData(row, 0, object.sOwnerName.isEmpty() ? object.sName : object.sOwnerName);
    table->addRowData(row, 1, object.sOwnerSource.isEmpty() ? object.sSource : object.sOwnerSource);
  };
  // Without properties the record's reader takes the object's own from the metadata, each value's column by
  // its name.
  const auto unlistedRow = [&](const DATA_SCOPE_OBJECT& object, int row) {
    OReportObjPropertyList found;
    m_Database.read_ObjectProperties(object, properties, found, m_pAbortFlag);
    if (found.GetCount() == 0) return;
    putOwner(row, object);
    putHistory(row, object, OReportObjProperty(found.GetHead()).GetHDTS());
    for (int position = found.GetHeadPosition(); position && !Aborted();) {
      const OReportObjProperty value(found.GetNext(position));
      const QString name = columnName(Q(value.GetName()), Q(value.GetCat()));
      const int column = table->GetColIndex(W(table->StoredForm(W(name).c_str(), CDataTable::CONTENT_TEXT)).c_str());
      table->addRowData(row, column, W(Q(value.GetVal())).c_str());
    }
  };
  const bool listed = !columns.empty();
  const long count = static_cast<long>(objects.size());
  std::vector<DATA_PROPERTIES> values(columns.size());
  for (long i = 0; i < count && !Aborted(); ++i) {
    feedbackSetSubtaskPercent(i, count);
    const DATA_SCOPE_OBJECT& object = objects[static_cast<std::size_t>(i)];
    if (!listed) {
      unlistedRow(object, static_cast<int>(i));
      continue;
    }
    const DATA_PROPERTY* first = nullptr;
    for (std::size_t c = 0; c < columns.size() && !Aborted(); ++c) {
      m_Database.read_PropertyValues(object, columns[c].element, values[c]);
      if (!first && !values[c].empty()) first = &values[c].front();
    }
    if (!first) continue;
    const int row = static_cast<int>(i);
    putOwner(row, object);
    // As the record's property list carries it: through its text.
    KESTIMESTAMP stamp;
    stamp.SetString(first->tsHistory.GetString().c_str());
    putHistory(row, object, stamp);
    for (std::size_t c = 0; c < columns.size() && !Aborted(); ++c)
      for (const DATA_PROPERTY& value : values[c]) {
        if (Aborted()) break;
        table->addRowData(row, columnOf(columns[c], value.sCategory), value.sValue);
      }
  }
}

// --- pages -----------------------------------------------------------------------------------------

retcode CKesSA_ReportGenerator::generateDatasheetReport(OSAHTML_PageData pageData, const char16_t* indexPath) {
  retcode result;
  DATA_SCOPE_OBJECTS list;
  m_Database.read_ScopeObjects(list, 0);
  const QString index = Q(indexPath);
  if (list.size() == 1) {
    DATA_SCOPE_OBJECT& only = list.front();
    feedbackSet(-1, u"Generating Data Card for %s", W(only.sName).c_str());
    result = generateDatasheetObjectPage(&only, pageData, indexPath, nullptr);
    CloseNode(m_Database, only.hObject);
    return result;
  }
  feedbackSetTotalObjectCount(static_cast<long>(list.size()));
  feedbackSetSubtaskPercent(0);
  const QString navigation =
      QStringLiteral("<a href='%1'>REPORT HOME</a>").arg(CSAHtmlTemplate::NormalizeFilepathForHTML(indexPath));
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (Aborted()) {
      for (std::size_t j = i; j < list.size(); ++j) CloseNode(m_Database, list[j].hObject);
      break;
    }
    DATA_SCOPE_OBJECT copy = list[i];
    copy.sPageFile = PageFilePath(m_strOutDir, copy.sType, copy.sOwnerName.isEmpty() ? copy.sName : copy.sOwnerName,
                                  static_cast<unsigned long>(GetSessionUniqueID()));
    feedbackSet(static_cast<long>(i + 1), u"Generating Data Card for %s", W(copy.sName).c_str());
    const retcode page =
        generateDatasheetObjectPage(&copy, pageData, W(copy.sPageFile).c_str(), W(navigation).c_str());
    CloseNode(m_Database, list[i].hObject);
    if (page.IsSuccess()) {
      list[i] = copy;
    } else {
      RetcodeMessage message(page);
      SendConsoleMessage(MB_ICONERROR, u"Failed to generate the report file %s.\n%s", W(copy.sPageFile).c_str(),
                         message.GetText());
    }
  }
  pageData.SetStringW(OSAHTML_PageData::kNav, u"");
  pageData.SetStringW(OSAHTML_PageData::kReport, W(CSAHtmlTemplate::htmlObjectListSelector(&list)).c_str());
  return CSAHtmlTemplate::createReport(W(index).c_str(), pageData);
}

retcode CKesSA_ReportGenerator::generateDatasheetObjectPage(DATA_SCOPE_OBJECT* object, OSAHTML_PageData pageData,
                                                            const char16_t* pagePath, const char16_t* navigation) {
  feedbackSetSubtaskPercent(5);
  OReportObjInfo info;
  DATA_SCOPE_OBJECTS children;
  QStringList categories;
  m_Database.read_ObjectInfo(*object, info, &children, categories, m_pAbortFlag);
  const long total = static_cast<long>(children.size());
  const QString nav = Q(navigation);
  const QString page = Q(pagePath);
  const QString name = Q(info.GetIn());
  QString body = CSAHtmlTemplate::htmlObjectDataCard(info, navigation);
  CSAHtmlTemplate::PageIds tableIds;
  if (total > 0) {
    long processed = 0;
    for (const QString& category : categories) {
      if (Aborted()) break;
      DATA_SCOPE_OBJECTS own;
      dataExtractListObjects(W(category).c_str(), &children, &own);
      if (!own.empty()) {
        CoreObjects::ODataObjectList childInfos;
        for (DATA_SCOPE_OBJECT& record : own) {
          if (Aborted()) break;
          OReportObjInfo childInfo;
          QStringList none;
          m_Database.read_ObjectInfo(record, childInfo, nullptr, none, m_pAbortFlag);
          if (childInfo.IsRoot() && childInfo.HasChilds()) {
            const QString link = QStringLiteral("<a href='%1'>%2</a>")
                                     .arg(CSAHtmlTemplate::NormalizeFilepathForHTML(pagePath),
                                          CSAHtmlTemplate::EscapeStringForHTML(name, -1));
            const QString childNav = nav.isEmpty() ? link : nav + QStringLiteral("  &gt; ") + link;
            const QString childPage = PageFilePath(m_strOutDir, Q(childInfo.GetType()), Q(childInfo.GetIn()),
                                                   static_cast<unsigned long>(GetSessionUniqueID()));
            if (generateDatasheetObjectPage(&record, pageData, W(childPage).c_str(), W(childNav).c_str()).IsSuccess()) {
              childInfo.SetStringW("_OFile", W(childPage).c_str());
            }
          }
          childInfos.AddTail(childInfo.Clone());
        }
        body += CSAHtmlTemplate::htmlChildObjectsSection(
            W(name).c_str(), W(CKesSA_Database::normalize_NodeNameToString(category, 0)).c_str(), childInfos,
            W(Uxfiles::GetFilePathFromString(page)).c_str(), &tableIds);
        body += QStringLiteral("<br/>");
        m_Database.CloseHandleReport(own);
      }
      processed += static_cast<long>(own.size());
      feedbackSetSubtaskPercent(processed, total);
    }
    m_Database.CloseHandleReport(children);
  }
  pageData.SetStringW(OSAHTML_PageData::kNav,
                      nav.isEmpty() ? u""
                                    : W(nav + QStringLiteral("  &gt; ") + CSAHtmlTemplate::EscapeStringForHTML(name, -1)).c_str());
  pageData.SetStringW(OSAHTML_PageData::kReport, W(body).c_str());
  return CSAHtmlTemplate::createReport(pagePath, pageData);
}

}  // namespace nsScopeActionReportGenerator
