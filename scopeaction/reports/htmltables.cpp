#include <vector>

#include <QRegularExpression>
#include <QUrl>

#include "scopeaction/reports/reporttext.h"
#include "core/console.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"
#include "scopeaction/reports/fill.h"
#include "scopeaction/reports/htmltemplate.h"
#include "scopeaction/reports/htmltext.h"

namespace nsScopeActionReportGenerator {

namespace {

constexpr qsizetype kLongCell = 128;


// A cell that a number column may write unquoted: a JavaScript number and nothing else.
bool IsNumberLiteral(const QString& cell) {
  static const QRegularExpression number(QStringLiteral("^-?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"));
  return number.match(cell).hasMatch();
}

void AppendQuotedCell(QString& out, const QString& cell) {
  if (cell.size() <= kLongCell) {
    out += u'\'';
    out += cell;
    out += u'\'';
  } else {
    out += QStringLiteral("'<div class=\"more\">");
    out += cell;
    out += QStringLiteral("</div>'");
  }
}

QString AlignWord(CDataTable::ALIGN align) {
  if (align == CDataTable::ALIGN_LEFT) return QStringLiteral("left");
  if (align == CDataTable::ALIGN_RIGHT) return QStringLiteral("right");
  return QStringLiteral("center");
}

// A size in pixels as "%u" writes it; a negative one is taken as 0.
QString Pixels(int value) { return QString::number(value > 0 ? static_cast<unsigned>(value) : 0u); }

}  // namespace

QString CSAHtmlTemplate::htmlMakeJavaArray(const char16_t* varName, const CDataTable* table, bool allAsText,
                                           bool withHeader) {
  // Written into one text as it goes: a table of a thousand computers has tens of thousands of cells.
  QString out = QStringLiteral("var ") + Q(varName) + QStringLiteral(" = [\n");
  bool anyRow = false;
  const int columns = table ? static_cast<int>(table->GetColCount()) : 0;
  if (withHeader) {
    out += QStringLiteral("[ ");
    for (int c = 0; c < columns; ++c) {
      if (c) out += u',';
      out += u'\'';
      out += table->GetColName(c);
      out += u'\'';
    }
    out += u']';
    anyRow = true;
  }
  // Whether a column may hold bare numbers, asked once rather than for every cell.
  std::vector<bool> raw;
  for (int c = 0; c < columns; ++c) raw.push_back(!allAsText && CDataTable::IsNumber(table->GetColDataType(c)));
  const int count = table ? static_cast<int>(table->GetRowCount()) : 0;
  for (int r = 0; r < count; ++r) {
    const qsizetype rowStart = out.size();
    if (anyRow) out += QStringLiteral(",\n");
    out += QStringLiteral("[ ");
    bool empty = true;
    for (int c = 0; c < columns; ++c) {
      const QString cell = table->GetRowData(r, c);
      if (!cell.isEmpty()) empty = false;
      if (c) out += u',';
      // Text in a number column is quoted like any text, so no cell is ever read as script.
      if (raw[static_cast<std::size_t>(c)] && (cell.isEmpty() || IsNumberLiteral(cell))) {
        out += cell;
      } else {
        AppendQuotedCell(out, cell);
      }
    }
    out += u']';
    if (empty) {
      out.truncate(rowStart);
    } else {
      anyRow = true;
    }
  }
  if (anyRow) out += u'\n';
  out += QStringLiteral("\n];");
  return out;
}

QString CSAHtmlTemplate::htmlJQuerytableOption(const char16_t* tableId, TABLE_OPTIONS options) {
  QString text = QStringLiteral(
      "'bJQueryUI': [*JQ_UI_THEME*],\n\t\t\t\t'bProcessing': true,\n\t\t\t\t'bAutoWidth': [*AUTO_WIDTH*],\n"
      "\t\t\t\t'sScrollX': '100%',\n\t\t\t\t'sScrollY': '[*HEIGHT*]px',\n\t\t\t\t'bScrollCollapse': true,\n"
      "\t\t\t\t'bDeferRender': true,\n\t\t\t\t'fnDrawCallback': function( oSettings ) {$('.more').shorten();},\n"
      "\t\t\t\t");
  if (options.bSimple) {
    text += QStringLiteral(
        "\t'bFilter': false,\n\t\t\t\t\t\t'bSort': false,\n\t\t\t\t\t\t'bInfo': false,\n\t\t\t\t\t\t"
        "'bPaginate': false,");
  } else {
    text += QStringLiteral(
        "'aLengthMenu': [[10, 25, 50, 100, -1], [10, 25, 50, 100, 'All']],\n\t\t\t\t\t  "
        "'sPaginationType': 'full_numbers',\n\t\t\t\t\t  'bLengthChange': true,\n\t\t\t\t\t  'bPaginate': true,");
  }
  const QString id = Q(tableId);
  if (!id.isEmpty()) text += QStringLiteral("'bStateSave': true,\n\t\t\t\t\t 'sCookiePrefix': '[*PREFIX*]',\n");
  return FillPlaceholders(text, {{u"[*HEIGHT*]", Pixels(options.nHeight > 0 ? options.nHeight : 350)},
                                 {u"[*PREFIX*]", id},
                                 {u"[*JQ_UI_THEME*]", options.bSimple ? QStringLiteral("false") : QStringLiteral("true")},
                                 {u"[*AUTO_WIDTH*]", QStringLiteral("false")}});
}

QString CSAHtmlTemplate::htmlTable(const char16_t* tableId, const CDataTable* table, TABLE_OPTIONS options,
                                   const char16_t* outDir) {
  return htmlMakeJQTable(tableId, table, options, outDir);
}

QString CSAHtmlTemplate::htmlMakeJQTable(const char16_t* tableId, const CDataTable* table, TABLE_OPTIONS options,
                                         const char16_t* outDir) {
  const QString id = Q(tableId);
  const QString folder = Q(outDir);
  QString dataFile;
  if (!folder.isEmpty()) {
    dataFile = QStringLiteral("%1\\Data\\%2.js").arg(folder, id);
    for (unsigned n = 1; Uxfiles::FileExists(dataFile); ++n) {
      dataFile = QStringLiteral("%1\\Data\\%2_%3.js").arg(folder, id, QString::number(n));
    }
  }
  const QString dataVar = id + QStringLiteral("_array");
  const QString headerVar = id + QStringLiteral("_headers");
  const QString array = htmlMakeJavaArray(W(dataVar).c_str(), table, true, false);
  QString javaData = array;
  if (!dataFile.isEmpty()) {
    if (const DWORD written = Uxfiles::fileWriteFile(dataFile, array, Uxfiles::TEXT_ENCODING_UTF8, 1);
        written != ERROR_SUCCESS) {
      RetcodeMessage message{retcode(written)};
      SendConsoleMessage(MB_ICONWARNING, u"Failed to save report data into the file '%s'.\n%s",
                         W(dataFile).c_str(), message.GetText());
      dataFile.clear();
    } else {
      const QString name = Uxfiles::GetFilenameFromString(dataFile);
      javaData = QStringLiteral("<script type='text/javascript' src='./Data/%1'></script>")
                     .arg(QString::fromLatin1(QUrl::toPercentEncoding(name)));
    }
  }
  QStringList headerItems;
  const int columns = table ? static_cast<int>(table->GetColCount()) : 0;
  for (int c = 0; c < columns; ++c) {
    headerItems.append(QStringLiteral("{ 'sTitle': '%1', 'sClass': '%2' }\n")
                           .arg(table->GetColName(c), AlignWord(table->GetColOption(c).align)));
  }
  const QString headers = QStringLiteral("var %1 = [\n%2\n];").arg(headerVar, headerItems.join(u','));
  QString text = QStringLiteral("<div [*CLASS_ID*]>\n");
  if (!dataFile.isEmpty()) {
    text += QStringLiteral(" [*JAVA_DATA_ARRAY*]\n\t\t\t\t\t<script type='text/javascript' charset='utf-8'>\n");
  } else {
    text += QStringLiteral(
        "\t<script type='text/javascript' charset='utf-8'>\n\t\t\t\t\t  /* Data Set */\n"
        "\t\t\t\t\t  [*JAVA_DATA_ARRAY*]\n\t\t\t\t\t  ");
  }
  text += QStringLiteral(
      "\t\t  /* Header Info */\n\t\t\t\t\t  [*JAVA_HEADER_ARRAY*]\n\t\t\t\t\t  \n"
      "\t\t\t\t\t  $(document).ready(function() {\n"
      "\t\t\t\t\t  var [*TABLE_ID*]_Obj = $('#[*TABLE_ID*]').dataTable( {\n"
      "\t\t\t\t\t\t[*JQUERY_TABLEOPTIONS*]\n\t\t\t\t\t\t'aaData': [*DATA_ARR_ID*],\n"
      "\t\t\t\t\t\t'aoColumns': [*HEADER_ARR_ID*]\n\t\t\t\t\t\t} );\n"
      "\t\t\t\t\t\tnew FixedColumns( [*TABLE_ID*]_Obj, { 'iLeftColumns': 0 } );\n\t\t\t\t\t\t} );\n"
      "\t\t\t\t</script>\n"
      "\t\t\t\t<table cellpadding='0' cellspacing='0' border='0' class='display' id='[*TABLE_ID*]'>\n"
      "[*COL_FILTERS*]\n</table>\n\t\t\t\t</div>\n\t\t\t\t");
  const char16_t* css = options.lpszClass;
  return FillPlaceholders(text, {{u"[*JAVA_DATA_ARRAY*]", javaData},
                                 {u"[*JAVA_HEADER_ARRAY*]", headers},
                                 {u"[*DATA_ARR_ID*]", dataVar},
                                 {u"[*HEADER_ARR_ID*]", headerVar},
                                 {u"[*TABLE_ID*]", id},
                                 {u"[*JQUERY_TABLEOPTIONS*]", htmlJQuerytableOption(tableId, options)},
                                 {u"[*COL_FILTERS*]", QString()},
                                 {u"[*CLASS_ID*]", css && *css ? QStringLiteral("class='%1'").arg(Q(css)) : QString()}});
}

namespace {

constexpr char16_t kChartHead[] =
    u"<script type='text/javascript'>\n\t/* Data Set */\n\t[*DATA_ARRAY*]\n"
    u"\tgoogle.load('visualization', '1', {packages:['corechart']});\n\tgoogle.setOnLoadCallback(drawChart);\n"
    u"\tfunction drawChart() {\n\tvar data = google.visualization.arrayToDataTable([*DARRAY_NAME*]);\n"
    u"\tvar options = {\n        title: '[*TITLE*]',\n\t\ttitleTextStyle:  {color: 'rgb(48,48,48)'} ,\n";

// A chart title sits in a single-quoted literal: quoted as table text is, which the chart loader reads
// back as text.
QString ChartTitle(const char16_t* title) { return htmltext::QuoteRun(Q(title), false); }

}  // namespace

QString CSAHtmlTemplate::htmlMakeGraphLine(const char16_t* graphName, const char16_t* title, const CDataTable* table,
                                           SIZE size, const GLINE_OPTIONS* options) {
  const QString id = normalizeForID(graphName);
  const QString dataVar = id + QStringLiteral("_data");
  const QString data = htmlMakeJavaArray(W(dataVar).c_str(), table, false, true);
  QString lineOptions;
  if (options && !options->aSeries.empty()) {
    QStringList items;
    for (const GSERIE_OPTIONS& serie : options->aSeries) {
      items.append(serie.strColor.isEmpty()
                       ? QStringLiteral("{lineWidth: %1}").arg(serie.nLineWidth)
                       : QStringLiteral("{color:'%1', lineWidth: %2}").arg(serie.strColor).arg(serie.nLineWidth));
    }
    lineOptions = QStringLiteral("series: [") + items.join(u',') + u']';
  }
  const QString text =
      Q(kChartHead) +
      QStringLiteral(
          "\t\tlegend: {position: 'top', alignment:'end'},\n\t\t[*FOPT_LINEOPT*]\n    };\n"
          "    var chart = new google.visualization.AreaChart(document.getElementById('[*GRAPHID*]'));\n"
          "    chart.draw(data, options);\n    }\n</script> \n"
          "<div id='[*GRAPHID*]' class='googlegraphs' style='width: [*WIDTH*]; height: [*HEIGHT*];'></div>\n");
  return FillPlaceholders(
      text, {{u"[*DATA_ARRAY*]", data},
             {u"[*DARRAY_NAME*]", dataVar},
             {u"[*TITLE*]", ChartTitle(title)},
             {u"[*GRAPHID*]", id},
             {u"[*WIDTH*]", size.cx > 0 ? Pixels(size.cx) + QStringLiteral("px") : QStringLiteral("100%")},
             {u"[*HEIGHT*]", size.cy > 0 ? Pixels(size.cy) + QStringLiteral("px") : QStringLiteral("100%")},
             {u"[*FOPT_LINEOPT*]", lineOptions}});
}

QString CSAHtmlTemplate::htmlMakeGraphPie(const char16_t* graphName, const char16_t* title, const CDataTable* table,
                                          SIZE size, const GPIE_OPTIONS* options) {
  const QString id = normalizeForID(graphName);
  const QString dataVar = id + QStringLiteral("_data");
  const QString data = htmlMakeJavaArray(W(dataVar).c_str(), table, false, true);
  QString textColor = QStringLiteral("white");
  QString threeD = QStringLiteral("false");
  QString sliceText = QStringLiteral("'value'");
  QString sliceColors, legend, background;
  if (options) {
    if (!options->strSliceTextColor.isEmpty()) textColor = options->strSliceTextColor;
    threeD = options->b3D ? QStringLiteral("true") : QStringLiteral("false");
    sliceText = !options->bSliceText     ? QStringLiteral("'none'")
                : options->bSlicePercent ? QStringLiteral("'percentage'")
                                         : QStringLiteral("'value'");
    if (!options->aSliceColors.isEmpty()) {
      QStringList items;
      for (const QString& color : options->aSliceColors) items.append(QStringLiteral("{color:'%1'}").arg(color));
      sliceColors = QStringLiteral("slices: [") + items.join(u',') + u']';
    }
    if (!options->strBkColor.isEmpty()) background = QStringLiteral("backgroundColor: '%1',").arg(options->strBkColor);
    if (!options->strLegend.isEmpty()) legend = QStringLiteral("legend: %1,").arg(options->strLegend);
  }
  const QString text =
      Q(kChartHead) +
      QStringLiteral(
          "\t\t[*FOPT_LEGEND*]\n\t\tis3D: [*OPT_3D*],\n\t\tpieSliceText: [*OPT_SLICETXT*],\n"
          "\t\tpieSliceTextStyle:  {color: '[*OPT_SLICETXTCR*]'},\n\t\t[*FOPT_BKCOLOR*]\n\t\t[*FOPT_SLICECOLORS*]\n"
          "    };\n"
          "    var chart = new google.visualization.PieChart(document.getElementById('[*GRAPHID*]'));\n"
          "    chart.draw(data, options);\n    }\n</script> \n"
          "<div id='[*GRAPHID*]' class='googlegraphs' style='width: [*WIDTH*]px; height: [*HEIGHT*]px;'></div>\n");
  return FillPlaceholders(text, {{u"[*DATA_ARRAY*]", data},
                                 {u"[*DARRAY_NAME*]", dataVar},
                                 {u"[*TITLE*]", ChartTitle(title)},
                                 {u"[*GRAPHID*]", id},
                                 {u"[*WIDTH*]", Pixels(size.cx)},
                                 {u"[*HEIGHT*]", Pixels(size.cy)},
                                 {u"[*OPT_SLICETXTCR*]", textColor},
                                 {u"[*OPT_3D*]", threeD},
                                 {u"[*OPT_SLICETXT*]", sliceText},
                                 {u"[*FOPT_SLICECOLORS*]", sliceColors},
                                 {u"[*FOPT_LEGEND*]", legend},
                                 {u"[*FOPT_BKCOLOR*]", background}});
}

}  // namespace nsScopeActionReportGenerator
