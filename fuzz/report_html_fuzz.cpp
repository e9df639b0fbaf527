// Feeds arbitrary text to the HTML report fragments as cells, column names, titles and error texts
// (fields split at NUL bytes), and as the names and values of a child-object section. No "<" of the text may reach a fragment as markup, and no character of it
// may end a JavaScript string literal early: every array must parse back into its cells.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "scopeaction/engine/record/reportobjects.h"
#include "scopeaction/reports/datatable.h"
#include "scopeaction/reports/htmltemplate.h"

namespace {

using nsScopeActionReportGenerator::CDataTable;
using nsScopeActionReportGenerator::CSAHtmlTemplate;

struct Template : CSAHtmlTemplate {
  using CSAHtmlTemplate::htmlMakeJavaArray;
};

void Require(bool condition) {
  if (!condition) std::abort();
}

// Text that reached the page as markup: anything that opens a tag but the report's own line break and
// the fold of long cells.
void RequireNoMarkup(QString shown) {
  shown.replace(QStringLiteral("<br>"), QString());
  if (shown.startsWith(QStringLiteral("<div class=\"more\">")) && shown.endsWith(QStringLiteral("</div>"))) {
    shown = shown.mid(18, shown.size() - 24);
  }
  Require(!shown.contains(u'<'));
}

// The single-quoted literal at `at`, decoded; `at` ends past its closing quote. Aborts when it has none.
QString ReadLiteral(const QString& text, qsizetype& at) {
  Require(at < text.size() && text[at] == u'\'');
  QString value;
  for (++at; at < text.size(); ++at) {
    const QChar c = text[at];
    if (c == u'\\') {
      Require(at + 1 < text.size());
      value += text[++at];
    } else if (c == u'\'') {
      ++at;
      return value;
    } else {
      Require(c != u'\n' && c != u'\r');
      value += c;
    }
  }
  std::abort();
}

// Parses "var N = [\n[ c,c ],\n...\n];" into rows of cells.
std::vector<QStringList> ParseArray(const QString& text) {
  qsizetype at = text.indexOf(QStringLiteral(" = [\n"));
  Require(at > 0);
  at += 5;
  std::vector<QStringList> rows;
  while (true) {
    while (at < text.size() && text[at] == u'\n') ++at;
    if (text.mid(at) == QStringLiteral("];")) return rows;
    Require(text.mid(at, 2) == QStringLiteral("[ "));
    at += 2;
    QStringList cells;
    if (at < text.size() && text[at] == u']') {
      ++at;
    } else {
      while (true) {
        Require(at < text.size());
        if (text[at] == u'\'') {
          cells.append(ReadLiteral(text, at));
        } else {
          qsizetype end = at;
          while (end < text.size() && text[end] != u',' && text[end] != u']') ++end;
          cells.append(text.mid(at, end - at));
          at = end;
        }
        Require(at < text.size() && (text[at] == u',' || text[at] == u']'));
        if (text[at++] == u']') break;
      }
    }
    if (at < text.size() && text[at] == u',') ++at;
    rows.push_back(cells);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QStringList fields =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)).split(QChar(u'\0'));
  const auto field = [&fields](int i) { return fields.value(i % fields.size()).toStdU16String(); };

  CDataTable table;
  table.addColumn(field(0).c_str());
  table.addColumn(field(1).c_str(), CDataTable::ALIGN_RIGHT, SDT_INT32);
  for (int i = 0; i < fields.size(); ++i) table.addRowData(i / 2, i % 2, field(i).c_str());
  // A cell the Excel report writes as a number is one finite number and nothing else.
  for (int r = 0; r < static_cast<int>(table.GetRowCount()); ++r) {
    bool whole = false;
    const double number = table.GetRowDataAsNum(r, 1, &whole);
    Require(!whole || (std::isfinite(number) && !table.GetRowData(r, 1).trimmed().isEmpty() &&
                       !table.GetRowData(r, 1).contains(u',')));
  }

  for (const bool typed : {false, true}) {
    const std::vector<QStringList> rows = ParseArray(Template::htmlMakeJavaArray(u"v", &table, !typed, typed));
    for (const QStringList& row : rows) {
      Require(row.size() == 2);
      for (const QString& cell : row) RequireNoMarkup(cell);
    }
  }
  const QString jq = CSAHtmlTemplate::htmlTable(u"T", &table, CSAHtmlTemplate::TABLE_OPTIONS{}, nullptr);
  const qsizetype headers = jq.indexOf(QStringLiteral("var T_headers = [\n"));
  Require(headers > 0);
  qsizetype at = jq.indexOf(QStringLiteral("'sTitle': "), headers);
  for (int c = 0; c < 2; ++c) {
    Require(at > 0);
    at += 10;
    RequireNoMarkup(ReadLiteral(jq, at));
    at = jq.indexOf(QStringLiteral("'sTitle': "), at);
  }

  const std::u16string title = field(2);
  const QString graph = CSAHtmlTemplate::htmlMakeGraphLine(title.c_str(), title.c_str(), &table, {}, nullptr);
  at = graph.indexOf(QStringLiteral("title: '"));
  Require(at > 0);
  at += 7;
  RequireNoMarkup(ReadLiteral(graph, at));
  Require(graph.mid(at, 2) == QStringLiteral(",\n"));

  const QString error = CSAHtmlTemplate::htmlDataSectionError(u"Drives", u"t", u"s", title.c_str());
  const qsizetype open = error.indexOf(QStringLiteral("<div class='MessageBox'><span>"));
  const qsizetype close = error.lastIndexOf(QStringLiteral("</span></div>"));
  Require(open > 0 && close > open);
  RequireNoMarkup(error.mid(open + 30, close - open - 30));
  RequireNoMarkup(CSAHtmlTemplate::EscapeStringForHTML(title.c_str(), 7));

  // The "<category> on <object>" title of a child-object section, and the child's own texts.
  const std::u16string object = field(3);
  nsScopeActionData::OReportObjInfo child;
  child.SetStringW("_in", object.c_str());
  nsScopeActionData::OReportObjPropertyList props;
  nsScopeActionData::OReportObjProperty prop;
  prop.SetStringW("_Name", title.c_str());
  prop.SetStringW("_Val", field(4).c_str());
  props.AddTail(prop);
  child.SetList("_hProps", props);
  CoreObjects::ODataObjectList children;
  children.AddTail(child);
  const QString section = CSAHtmlTemplate::htmlChildObjectsSection(object.c_str(), title.c_str(), children, nullptr);
  const QString titleOpen = QStringLiteral("<span class='child_category_title ");
  at = section.indexOf(titleOpen);
  Require(at > 0);
  at = section.indexOf(u'>', at) + 1;
  const qsizetype titleEnd = section.indexOf(QStringLiteral("</span>\n\t\t\t\t\t<br />"), at);
  Require(titleEnd >= at);
  RequireNoMarkup(section.mid(at, titleEnd - at));
  const qsizetype arrayAt = section.indexOf(QStringLiteral("_table_id_array = [\n"));
  Require(arrayAt > 0);
  const qsizetype varStart = section.lastIndexOf(QStringLiteral("var "), arrayAt);
  const qsizetype dataEnd = section.indexOf(QStringLiteral("\n];"), arrayAt);
  Require(varStart >= 0 && dataEnd > arrayAt);
  for (const QStringList& row : ParseArray(section.mid(varStart, dataEnd + 3 - varStart))) {
    for (const QString& cell : row) RequireNoMarkup(cell);
  }
  Require(CSAHtmlTemplate::normalizeForID(title.c_str()).indexOf(u'<') < 0);
  return 0;
}
