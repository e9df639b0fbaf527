// The blocks of the pages that show a run record's objects: child-object sections, property tables,
// the data card of a top-level object and the list of output objects. Every text of the record is
// escaped before it joins markup.
#include "scopeaction/reports/reporttext.h"
#include "outside/kesbase/widetext.h"
#include "scopeaction/reports/fill.h"
#include "scopeaction/reports/htmltemplate.h"

namespace nsScopeActionReportGenerator {

using nsScopeActionData::OReportObjInfo;
using nsScopeActionData::OReportObjProperty;
using nsScopeActionData::OReportObjPropertyList;

namespace {


QString ShortDate(const KESTIMESTAMP& stamp) {
  return stamp.IsValid() ? Q(stamp.GetDisplayString(true)) : QString();
}

constexpr char16_t kDataCard[] =
    u"<table class='rootObjectDataCard'>\n\t\t\t\t\t\t\t\t\t\t<tr>\n\t\t\t\t\t\t\t\t\t\t\t<td colspan='2'>"
    u"<span class='robjName'>[*INST_NAME*]</span><span class='robjSource'>[*INST_SOURCE*]</span></td>\n"
    u"\t\t\t\t\t\t\t\t\t\t</tr>\n\t\t\t\t\t\t\t\t\t\t<tr>\n\t\t\t\t\t\t\t\t\t\t\t<td valign='top' "
    u"class='image_size_large'>\n\t\t\t\t\t\t\t\t\t\t\t[*OBJECT_IMAGE*]</td>\n\t\t\t\t\t\t\t\t\t\t\t"
    u"<td valign='top'>\n\t\t\t\t\t\t\t\t\t\t\t<ul>\n\t\t\t\t\t\t\t\t\t\t\t[*PROPERTY_TABLE*]\n"
    u"\t\t\t\t\t\t\t\t\t\t\t</ul>\n\t\t\t\t\t\t\t\t\t\t\t</td>\n\t\t\t\t\t\t\t\t\t\t</tr>\n"
    u"\t\t\t\t\t\t\t\t\t</table>\n\t\t\t\t\t\t\t\t";

constexpr char16_t kListBox[] =
    u"<table class='rootObjectList_Table' cellpadding='10'>\t\t\t\t\t\t\t\t\t\t<tr>\t\t\t\t\t\t\t\t\t\t\t"
    u"<td colspan='2'><span class='rootObjectList_Title'>Report Output Objects</span></td>\t\t\t\t\t\t\t\t\t\t"
    u"</tr>\t\t\t\t\t\t\t\t\t\t<tr>\t\t\t\t\t\t\t\t\t\t\t<td valign='top' class='image_size_large'>"
    u"\t\t\t\t\t\t\t\t\t\t\t[*OBJECT_IMAGE*]\t\t\t\t\t\t\t\t\t\t\t</td>\t\t\t\t\t\t\t\t\t\t\t"
    u"<td valign='top'>\t\t\t\t\t\t\t\t\t\t\t[*PROPERTY_TABLE*]\t\t\t\t\t\t\t\t\t\t\t</td>\t\t\t\t\t\t\t\t\t\t"
    u"</tr>\t\t\t\t\t\t\t\t\t</table>\t\t\t\t\t\t\t\t";

constexpr char16_t kListHead[] =
    u"<table class='object_list_table' style='width: 100%'>\r\n\t\t\t\t\t\t  <thead>\r\n\t\t\t\t\t\t\t\t<tr>\r\n"
    u"\t\t\t\t\t\t\t\t\t<th scope='col' class='table_header'>Object name</th>\r\n"
    u"\t\t\t\t\t\t\t\t\t<th scope='col' class='table_header'>Source</th>\r\n"
    u"\t\t\t\t\t\t\t\t\t<th scope='col' class='table_header'>Information Queried On</th>\r\n"
    u"\t\t\t\t\t\t\t\t</tr>\r\n\t\t\t\t\t\t\t</thead>\r\n";

constexpr char16_t kListRow[] =
    u"<tr onclick='goToURL(\"[*OPAGE_URL*]\");'>\t\t\t\t\t\t\t<td><span class='obj_name'>[*ONAME*]</span></td>"
    u"\t\t\t\t\t\t\t<td><span class='obj_source'>[*OSOURCE*]</span></td>\t\t\t\t\t\t\t"
    u"<td><span class='obj_LastUpdate'>[*OLTS*]</span></td>";

}  // namespace

QString CSAHtmlTemplate::htmlMakePropertyTable(const char16_t* category, const OReportObjPropertyList& properties,
                                               const char16_t* timestamp) {
  std::vector<PropertyRow> rows;
  for (int position = properties.GetHeadPosition(); position;) {
    const OReportObjProperty property(properties.GetNext(position));
    rows.push_back(PropertyRow{Q(property.GetName()), Q(property.GetVal())});
  }
  return PropertyTable(Q(category), rows, timestamp);
}

QString CSAHtmlTemplate::dataGetQueriedOn(const OReportObjPropertyList& properties, int* isHistorical) {
  if (isHistorical) *isHistorical = 0;
  if (properties.GetCount() == 0) return QString();
  const OReportObjProperty first(properties.GetHead());
  QString text;
  if (const KESTIMESTAMP history = first.GetHDTS(); history.IsValid()) {
    text = ShortDate(history);
    if (isHistorical) *isHistorical = 1;
  } else {
    text = ShortDate(first.GetIQTS());
  }
  return text.isEmpty() ? text : QStringLiteral("Queried on: ") + text;
}

QString CSAHtmlTemplate::htmlChildObjectsSection(const char16_t* objectName, const char16_t* category,
                                                 const CoreObjects::ODataObjectList& children,
                                                 const char16_t* outDir, PageIds* pageIds) {
  const QString title = EscapeStringForHTML(category, -1) + QStringLiteral(" on ") + EscapeStringForHTML(objectName, -1);
  const QString subtitle = QStringLiteral("Object Count: %1").arg(static_cast<unsigned>(children.GetCount()));
  CDataTable table;
  QString queriedOn;
  if (children.GetCount() > 0) {
    const OReportObjInfo first(children.GetHead());
    const OReportObjPropertyList firstProps = first.GetHProps();
    queriedOn = dataGetQueriedOn(firstProps, nullptr);
    const bool nameIsFirst = firstProps.GetCount() > 0 &&
                             Q(OReportObjProperty(firstProps.GetHead()).GetVal()) == Q(first.GetIn());
    if (!nameIsFirst) table.addColumn(u"Instance Name", CDataTable::ALIGN_LEFT, SDT_TEXT);
    for (int position = firstProps.GetHeadPosition(); position;) {
      const OReportObjProperty property(firstProps.GetNext(position));
      table.addColumn(W(Q(property.GetName())).c_str(), CDataTable::ALIGN_LEFT, SDT_TEXT);
    }
    int row = 0;
    for (int position = children.GetHeadPosition(); position; ++row) {
      const OReportObjInfo child(children.GetNext(position));
      const QString name = Q(child.GetIn());
      const QString page = Q(child.GetOFile());
      // The link is markup; the name inside it is escaped first.
      const QString link = page.isEmpty() ? QString()
                                          : a_href(LINKOBJECT{EscapeStringForHTML(name, -1), page}, u"child_object_link");
      const auto putName = [&](int column) {
        if (link.isEmpty()) table.addRowData(row, column, name);
        else table.addRowData(row, column, link, CDataTable::CONTENT_MARKUP);
      };
      if (!nameIsFirst) putName(0);
      const OReportObjPropertyList props = child.GetHProps();
      bool firstProperty = true;
      for (int p = props.GetHeadPosition(); p; firstProperty = false) {
        const OReportObjProperty property(props.GetNext(p));
        const int column = table.GetColIndex(W(table.StoredForm(W(Q(property.GetName())).c_str(),
                                                                CDataTable::CONTENT_TEXT)).c_str());
        if (nameIsFirst && firstProperty && !link.isEmpty()) {
          putName(column);
        } else {
          table.addRowData(row, column, W(Q(property.GetVal())).c_str());
        }
      }
      // A row without any cell still shows the child.
      if (nameIsFirst && props.GetCount() == 0) putName(0);
    }
  }
  return htmlDataSection(category, W(title).c_str(), W(subtitle).c_str(), W(queriedOn).c_str(), &table, outDir,
                         pageIds);
}

QString CSAHtmlTemplate::htmlObjectDataCard(const OReportObjInfo& object, const char16_t* navigation) {
  if (object.IsRoot() == 0) return QString();
  const QString image = htmlObjectTypeImage(W(Q(object.GetType())).c_str(), true);
  OReportObjPropertyList props = object.GetHProps();
  props.SortByCategory();
  const CoreObjects::OStringList categories = OReportObjPropertyList::GetCategories(props);
  QString items;
  for (int position = categories.GetHeadPosition(); position;) {
    const CoreObjects::OString category = categories.GetNext(position);
    const OReportObjPropertyList group = OReportObjPropertyList::GetCategoryProperties(props, category);
    if (group.GetCount() == 0) continue;
    int historical = 0;
    const QString queriedOn = dataGetQueriedOn(group, &historical);
    const QString stamp = dataQueriedOn_Tag(W(queriedOn).c_str(), historical);
    QString title = Q(category);
    if (title.isEmpty()) title = QStringLiteral("Root Properties");
    items += QStringLiteral("<li>") + htmlMakePropertyTable(W(title).c_str(), group, W(stamp).c_str()) +
             QStringLiteral("</li>\n");
  }
  const QString name = EscapeStringForHTML(Q(object.GetIn()), -1);
  const QString nav = Q(navigation);
  const QString source = Q(object.GetSn());
  return FillPlaceholders(
      Q(kDataCard),
      {{u"[*INST_NAME*]", nav.isEmpty() ? name : nav + QStringLiteral(" &gt; ") + name},
       {u"[*INST_SOURCE*]", source.isEmpty() ? QString() : EscapeStringForHTML(QStringLiteral("  from  ") + source, -1)},
       {u"[*OBJECT_IMAGE*]", image},
       {u"[*PROPERTY_TABLE*]", items}});
}

QString CSAHtmlTemplate::htmlObjectListSelector(const nsScopeActionData::DATA_SCOPE_OBJECTS* objects) {
  if (!objects || objects->empty()) return QString();
  const QString image = htmlObjectTypeImage(W(objects->front().sType).c_str(), true);
  QString table = Q(kListHead);
  for (const nsScopeActionData::DATA_SCOPE_OBJECT& object : *objects) {
    const QString name = object.sOwnerName.isEmpty() ? object.sName : object.sOwnerName;
    table += FillPlaceholders(Q(kListRow),
                              {{u"[*OPAGE_URL*]", NormalizeFilepathForHTML(W(object.sPageFile).c_str())},
                               {u"[*ONAME*]", EscapeStringForHTML(name, -1)},
                               {u"[*OSOURCE*]", EscapeStringForHTML(object.sOwnerSource, -1)},
                               {u"[*OLTS*]", ShortDate(object.tsTimestamp)}});
  }
  table += QStringLiteral("</table>");
  return FillPlaceholders(Q(kListBox), {{u"[*OBJECT_IMAGE*]", image}, {u"[*PROPERTY_TABLE*]", table}});
}

}  // namespace nsScopeActionReportGenerator
