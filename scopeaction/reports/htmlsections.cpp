#include "scopeaction/reports/reporttext.h"
#include "outside/kesbase/widetext.h"
#include "scopeaction/reports/fill.h"
#include "scopeaction/reports/htmltemplate.h"

namespace nsScopeActionReportGenerator {

namespace {


constexpr char16_t kFrameHead[] =
    u"<table class='child_category_Table [*CAT_COLOR*]'>\n<tr>\n\t<td>\n\t\t<table class='child_category_Header_Table'>"
    u"\n\t\t\t<tr>\n\t\t\t\t<td class='image_size_medium'>\n\t\t\t\t\t[*CAT_IMAGE*]\t\t\t\t</td>\n\t\t\t\t<td>\n"
    u"\t\t\t\t\t<span class='child_category_title [*CAT_COLOR*]'>[*CAT_TITLE*]</span>\n\t\t\t\t\t<br />\n"
    u"\t\t\t\t\t<span class='child_category_stats'>[*CAT_SUBTITLE*]</span>\n\t\t\t\t</td>\n";
constexpr char16_t kFrameCorner[] =
    u"\t\t\t\t<td class='child_category_controls'>\n\t\t\t\t\t[*CAT_STATS_CONTROLS*]\t\t\t\t</td>\n\t\t\t</tr>\n"
    u"\t\t</table>\n\t</td>\n</tr>\n<tr>\n\t<td colspan='2' valign='top'>\n\t";
constexpr char16_t kFrameNoCorner[] =
    u"\t\t\t</tr>\n\t\t</table>\n\t</td>\n</tr>\n<tr>\n\t<td colspan='2' valign='top'>\n\t";
constexpr char16_t kFrameTail[] = u"\t</td>\n</tr>\n</table>";

}  // namespace

QString CSAHtmlTemplate::SectionFrame(const char16_t* category, const char16_t* title, const char16_t* subtitle,
                                      SectionEnd end, const QString& corner, const QString& content) {
  QString frame = Q(kFrameHead);
  const char16_t* contentName = u"[*CAT_CHILD_TABLE*]";
  if (end == SectionEnd::kError) {
    frame += Q(kFrameNoCorner);
    contentName = u"[*ERROR_CODE*]";
  } else {
    frame += Q(kFrameCorner);
    if (end == SectionEnd::kObjectTables) contentName = u"[*ALL_OBJECT_TABLES*]";
  }
  frame += Q(contentName) + Q(kFrameTail);
  return FillPlaceholders(frame, {{u"[*CAT_IMAGE*]", htmlObjectTypeImage(category, false)},
                                  {u"[*CAT_COLOR*]", htmlObjectTypeColor(category)},
                                  {u"[*CAT_TITLE*]", Q(title)},
                                  {u"[*CAT_SUBTITLE*]", Q(subtitle)},
                                  {u"[*CAT_STATS_CONTROLS*]", corner},
                                  {contentName, content}});
}

QString CSAHtmlTemplate::htmlDataSection(const char16_t* category, const char16_t* title, const char16_t* subtitle,
                                         const char16_t* inventoryText, const CDataTable* table,
                                         const char16_t* outDir, PageIds* pageIds) {
  const QString baseId = normalizeForID(category) + QStringLiteral("_table_id");
  QString content;
  if (table && table->GetRowCount() > 0) {
    // A digit never comes out of normalizeForID: a numbered id cannot be another category's.
    QString tableId = baseId;
    if (pageIds) {
      for (int n = 2; pageIds->count(tableId); ++n) tableId = baseId + u'_' + QString::number(n);
      pageIds->insert(tableId);
    }
    content = htmlMakeJQTable(W(tableId).c_str(), table, TABLE_OPTIONS{0, u"child_property_table", -1}, outDir);
  } else {
    content = htmlMessageBox(64, u"This section contains no data");
  }
  QString corner;
  if (inventoryText && *inventoryText) corner = QStringLiteral("<br/>") + inventory_Tag(inventoryText);
  return SectionFrame(category, title, subtitle, SectionEnd::kChildTable, corner, content);
}

QString CSAHtmlTemplate::htmlDataSectionError(const char16_t* category, const char16_t* title,
                                              const char16_t* subtitle, const char16_t* errorText) {
  // Error texts come from managed computers: shown as text.
  const std::u16string escaped = W(EscapeStringForHTML(errorText, -1));
  return SectionFrame(category, title, subtitle, SectionEnd::kError, QString(), htmlMessageBox(16, escaped.c_str()));
}

QString CSAHtmlTemplate::PropertyTable(const QString& category, const std::vector<PropertyRow>& rows,
                                       const char16_t* timestamp) {
  QString body;
  for (const PropertyRow& row : rows) {
    body += FillPlaceholders(
        QStringLiteral("<tr>\n\t\t\t\t\t\t<td style='vertical-align: top;'><span class='prop_name'>[*PNAME*]:</span></td>"
                       "\n\t\t\t\t\t\t<td style='vertical-align: top;'><span class='prop_val more'>[*PVALUE*]</span></td>\n"),
        {{u"[*PNAME*]", EscapeStringForHTML(row.name, -1)}, {u"[*PVALUE*]", EscapeStringForHTML(row.value, -1)}});
    body += QStringLiteral("</tr>\n");
  }
  const std::u16string cat = W(category);
  return FillPlaceholders(
      QStringLiteral("<table class='main_property_table [*COLOR_ID*]'style='width: 100%'>\n\t\t\t\t\t\t<thead><tr>"
                     "<th class='main_property_table_header' colspan='2'><span class='prop_category [*COLOR_ID*]'>"
                     "[*CATEGORY*]</span>\n\t\t\t\t\t\t[*TIMESTAMP*]\n\t\t\t\t\t\t</th></tr></thead>\n\t\t\t\t\t\t"
                     "<tbody>[*TABLE_BODY*]</tbody>\n\t\t\t\t\t\t</table>\n"),
      {{u"[*CATEGORY*]", EscapeStringForHTML(category, -1)},
       {u"[*TIMESTAMP*]", timestamp && *timestamp ? QStringLiteral("<br/>") + Q(timestamp) : QString()},
       {u"[*TABLE_BODY*]", body},
       {u"[*COLOR_ID*]", htmlObjectTypeColor(cat.c_str())}});
}

QString CSAHtmlTemplate::htmlDataSectionAsTables(const char16_t* category, const char16_t* title,
                                                 const char16_t* subtitle, const char16_t*, CDataTable* table,
                                                 const char16_t* keyColumn, int includeEmpty, int maxValueLength) {
  int key = -1;
  if (table && keyColumn) {
    // Looked up without appending: a missing key column leaves the caller's table as it was.
    const QString wanted = table->StoredForm(keyColumn, CDataTable::CONTENT_TEXT);
    for (int c = 0; c < static_cast<int>(table->GetColCount()); ++c) {
      if (table->GetColName(c).compare(wanted, Qt::CaseInsensitive) == 0) {
        key = c;
        break;
      }
    }
  }
  QString tables;
  if (key >= 0) {
    QString items;
    const int columns = static_cast<int>(table->GetColCount());
    for (int r = 0; r < static_cast<int>(table->GetRowCount()); ++r) {
      std::vector<PropertyRow> rows;
      for (int c = 0; c < columns; ++c) {
        if (c == key) continue;
        QString cell = table->GetRowData(r, c);
        if (cell.isEmpty() && !includeEmpty) continue;
        if (maxValueLength > 10 && cell.size() > maxValueLength) {
          cell = cell.left(maxValueLength - 6) + QStringLiteral(" [...]");
        }
        rows.push_back(PropertyRow{table->GetColName(c), cell});
      }
      items += QStringLiteral("<li>") + PropertyTable(table->GetRowData(r, key), rows, nullptr) +
               QStringLiteral("</li>") + u'\n';
    }
    tables = FillPlaceholders(
        QStringLiteral("<div class='tableSequencialList'>\n\t\t\t\t\t\t\t\t\t<ul>\n\t\t\t\t\t\t\t\t\t[*PROPERTY_TABLE*]"
                       "\n\t\t\t\t\t\t\t\t\t</ul>\n\t\t\t\t\t\t\t\t</div>\n\t\t\t\t\t\t\t\t"),
        {{u"[*PROPERTY_TABLE*]", items}});
  }
  return SectionFrame(category, title, subtitle, SectionEnd::kObjectTables, QString(), tables);
}

}  // namespace nsScopeActionReportGenerator
