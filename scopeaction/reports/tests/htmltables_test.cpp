#include <gtest/gtest.h>

#include "scopeaction/reports/htmltemplate.h"
#include "scopeaction/reports/tests/report_fixture.h"
#include "scopeaction/reports/tests/stdtext.h"

namespace nsScopeActionReportGenerator {
namespace {


struct Tables : CSAHtmlTemplate {
  using CSAHtmlTemplate::htmlJQuerytableOption;
  using CSAHtmlTemplate::htmlMakeJavaArray;
  using CSAHtmlTemplate::htmlMakeJQTable;
};

CDataTable NameAndSize() {
  CDataTable table;
  table.addColumn(u"Name");
  table.addColumn(u"Size", CDataTable::ALIGN_RIGHT, SDT_UINT64);
  return table;
}

TEST(JavaArray, TypedWithHeaderAndAllTextWithout) {
  CDataTable table = NameAndSize();
  table.addRowData(0, 0, u"it's");
  table.addRowData(0, 1, 12L);
  EXPECT_EQ(S(Tables::htmlMakeJavaArray(u"v", &table, false, true)), "var v = [\n[ 'Name','Size'],\n[ 'it\\'s',12]\n\n];");
  EXPECT_EQ(S(Tables::htmlMakeJavaArray(u"v", &table, true, false)), "var v = [\n[ 'it\\'s','12']\n\n];");

  const CDataTable empty;
  EXPECT_EQ(S(Tables::htmlMakeJavaArray(u"v", &empty, true, false)), "var v = [\n\n];");
  EXPECT_EQ(S(Tables::htmlMakeJavaArray(u"v", &empty, false, true)), "var v = [\n[ ]\n\n];");
}

TEST(JavaArray, CellRules) {
  CDataTable table = NameAndSize();
  const QString c128(128, u'x'), c129(129, u'y');
  table.addRowData(0, 0, c128.toStdU16String().c_str());
  table.addRowData(1, 0, c129.toStdU16String().c_str());
  table.addRowData(2, 1, u"");  // all empty: left out
  table.addRowData(3, 0, u"a");  // empty number cell
  table.addRowData(4, 0, u"b");
  table.addRowData(4, 1, u"1);alert(1);//");  // not a number: quoted like text
  table.addRowData(5, 0, u"c");
  table.addRowData(5, 1, u"-1.5e3");
  EXPECT_EQ(S(Tables::htmlMakeJavaArray(u"v", &table, false, false)),
            "var v = [\n[ '" + c128.toStdString() + "',],\n[ '<div class=\"more\">" + c129.toStdString() +
                "</div>',],\n[ 'a',],\n[ 'b','1);alert(1);//'],\n[ 'c',-1.5e3]\n\n];");
}

TEST(JavaArray, EmptyRowsFirstAndLastAreLeftOut) {
  CDataTable table = NameAndSize();
  table.addRowData(0, 1, u"");
  table.addRowData(1, 0, u"a");
  table.addRowData(2, 0, u"");
  table.addRowData(3, 1, u"7");
  table.addRowData(4, 1, u"");
  EXPECT_EQ(S(Tables::htmlMakeJavaArray(u"v", &table, false, false)), "var v = [\n[ 'a',],\n[ '',7]\n\n];");
  EXPECT_EQ(S(Tables::htmlMakeJavaArray(u"v", &table, true, true)),
            "var v = [\n[ 'Name','Size'],\n[ 'a',''],\n[ '','7']\n\n];");
  CDataTable blank = NameAndSize();
  blank.addRowData(1, 0, u"");
  EXPECT_EQ(S(Tables::htmlMakeJavaArray(u"v", &blank, true, false)), "var v = [\n\n];");
  EXPECT_EQ(S(Tables::htmlMakeJavaArray(u"v", &blank, true, true)), "var v = [\n[ 'Name','Size']\n\n];");
}

TEST(JQueryOptions, SimpleAndFullBlocks) {
  EXPECT_EQ(S(Tables::htmlJQuerytableOption(u"RunHistories", Tables::TABLE_OPTIONS{1, u"rhist_table", 300})),
            "'bJQueryUI': false,\n\t\t\t\t'bProcessing': true,\n\t\t\t\t'bAutoWidth': false,\n"
            "\t\t\t\t'sScrollX': '100%',\n\t\t\t\t'sScrollY': '300px',\n\t\t\t\t'bScrollCollapse': true,\n"
            "\t\t\t\t'bDeferRender': true,\n\t\t\t\t'fnDrawCallback': function( oSettings ) {$('.more').shorten();},\n"
            "\t\t\t\t\t'bFilter': false,\n\t\t\t\t\t\t'bSort': false,\n\t\t\t\t\t\t'bInfo': false,\n\t\t\t\t\t\t"
            "'bPaginate': false,'bStateSave': true,\n\t\t\t\t\t 'sCookiePrefix': 'RunHistories',\n");
  EXPECT_EQ(S(Tables::htmlJQuerytableOption(u"", Tables::TABLE_OPTIONS{0, nullptr, 0})),
            "'bJQueryUI': true,\n\t\t\t\t'bProcessing': true,\n\t\t\t\t'bAutoWidth': false,\n"
            "\t\t\t\t'sScrollX': '100%',\n\t\t\t\t'sScrollY': '350px',\n\t\t\t\t'bScrollCollapse': true,\n"
            "\t\t\t\t'bDeferRender': true,\n\t\t\t\t'fnDrawCallback': function( oSettings ) {$('.more').shorten();},\n"
            "\t\t\t\t'aLengthMenu': [[10, 25, 50, 100, -1], [10, 25, 50, 100, 'All']],\n\t\t\t\t\t  "
            "'sPaginationType': 'full_numbers',\n\t\t\t\t\t  'bLengthChange': true,\n\t\t\t\t\t  'bPaginate': true,");
  const QString negative = Tables::htmlJQuerytableOption(nullptr, Tables::TABLE_OPTIONS{0, nullptr, -1});
  EXPECT_TRUE(negative.contains(QStringLiteral("'sScrollY': '350px'")));
  EXPECT_FALSE(negative.contains(QStringLiteral("bStateSave")));
}

class DataFiles : public kes::testing::ReportFolderTest {};

TEST_F(DataFiles, OneFilePerTableAndInlineWithoutFolder) {
  ASSERT_TRUE(Tables::createReportOutStructure(u"C:\\R").IsSuccess());
  CDataTable table = NameAndSize();
  table.addRowData(0, 0, u"pc1");
  table.addRowData(0, 1, 3L);
  const Tables::TABLE_OPTIONS options{0, u"child_property_table", -1};
  const QString first = Tables::htmlTable(u"Drives", &table, options, u"C:\\R");
  EXPECT_EQ(S(first),
            "<div class='child_property_table'>\n"
            " <script type='text/javascript' src='./Data/Drives.js'></script>\n"
            "\t\t\t\t\t<script type='text/javascript' charset='utf-8'>\n"
            "\t\t  /* Header Info */\n\t\t\t\t\t  var Drives_headers = [\n"
            "{ 'sTitle': 'Name', 'sClass': 'left' }\n,{ 'sTitle': 'Size', 'sClass': 'right' }\n\n];\n\t\t\t\t\t  \n"
            "\t\t\t\t\t  $(document).ready(function() {\n"
            "\t\t\t\t\t  var Drives_Obj = $('#Drives').dataTable( {\n\t\t\t\t\t\t" +
                S(Tables::htmlJQuerytableOption(u"Drives", options)) +
                "\n\t\t\t\t\t\t'aaData': Drives_array,\n\t\t\t\t\t\t'aoColumns': Drives_headers\n\t\t\t\t\t\t} );\n"
                "\t\t\t\t\t\tnew FixedColumns( Drives_Obj, { 'iLeftColumns': 0 } );\n\t\t\t\t\t\t} );\n"
                "\t\t\t\t</script>\n"
                "\t\t\t\t<table cellpadding='0' cellspacing='0' border='0' class='display' id='Drives'>\n"
                "\n</table>\n\t\t\t\t</div>\n\t\t\t\t");
  EXPECT_EQ(ReadAll(Drive() / "R/Data/Drives.js"), "var Drives_array = [\n[ 'pc1','3']\n\n];");
  EXPECT_TRUE(Tables::htmlTable(u"Drives", &table, options, u"C:\\R").contains(QStringLiteral("src='./Data/Drives_1.js'")));
  const CDataTable empty;
  EXPECT_TRUE(Tables::htmlTable(u"Drives", &empty, options, u"C:\\R").contains(QStringLiteral("src='./Data/Drives_2.js'")));
  EXPECT_EQ(ReadAll(Drive() / "R/Data/Drives_2.js"), "var Drives_array = [\n\n];");

  for (const char16_t* none : {static_cast<const char16_t*>(nullptr), u""}) {
    const QString inline_ = Tables::htmlTable(u"Drives", &table, Tables::TABLE_OPTIONS{}, none);
    EXPECT_TRUE(inline_.startsWith(QStringLiteral(
        "<div >\n\t<script type='text/javascript' charset='utf-8'>\n\t\t\t\t\t  /* Data Set */\n"
        "\t\t\t\t\t  var Drives_array = [\n[ 'pc1','3']\n\n];\n\t\t\t\t\t  \t\t  /* Header Info */\n")))
        << S(inline_);
  }
  EXPECT_FALSE(std::filesystem::exists(Drive() / "R/Data/Drives_3.js"));
}

TEST_F(DataFiles, UnwritableDataFolderPutsTheArrayInline) {
  WriteAll(Drive() / "R/Data", "a file where the folder should be");
  CDataTable table = NameAndSize();
  table.addRowData(0, 0, u"pc1");
  const QString html = Tables::htmlTable(u"Drives", &table, Tables::TABLE_OPTIONS{}, u"C:\\R");
  EXPECT_TRUE(html.contains(QStringLiteral("/* Data Set */\n\t\t\t\t\t  var Drives_array = [\n[ 'pc1','']")));
  EXPECT_FALSE(html.contains(QStringLiteral("src=")));
  ASSERT_FALSE(Messages().empty());
  EXPECT_EQ(Messages().back().level, MB_ICONWARNING);
  EXPECT_NE(Messages().back().text.find("Failed to save report data into the file 'C:\\R\\Data\\Drives.js'."),
            std::string::npos);
}

TEST(Graphs, AreaGraph) {
  CDataTable table;
  table.addColumn(u"Date");
  table.addColumn(u"Total Nodes", CDataTable::ALIGN_CENTER, SDT_INT32);
  table.addRowData(0, 0, u"1/2/24");
  table.addRowData(0, 1, 5L);
  Tables::GLINE_OPTIONS options;
  options.aSeries = {{QStringLiteral("#0090ff"), 3}, {QString(), 1}};
  EXPECT_EQ(S(Tables::htmlMakeGraphLine(u"Run History", u"Execution History", &table, {0, 200}, &options)),
            "<script type='text/javascript'>\n\t/* Data Set */\n"
            "\tvar Run_History_data = [\n[ 'Date','Total Nodes'],\n[ '1/2/24',5]\n\n];\n"
            "\tgoogle.load('visualization', '1', {packages:['corechart']});\n\tgoogle.setOnLoadCallback(drawChart);\n"
            "\tfunction drawChart() {\n\tvar data = google.visualization.arrayToDataTable(Run_History_data);\n"
            "\tvar options = {\n        title: 'Execution History',\n"
            "\t\ttitleTextStyle:  {color: 'rgb(48,48,48)'} ,\n\t\tlegend: {position: 'top', alignment:'end'},\n"
            "\t\tseries: [{color:'#0090ff', lineWidth: 3},{lineWidth: 1}]\n    };\n"
            "    var chart = new google.visualization.AreaChart(document.getElementById('Run_History'));\n"
            "    chart.draw(data, options);\n    }\n</script> \n"
            "<div id='Run_History' class='googlegraphs' style='width: 100%; height: 200px;'></div>\n");
  const QString bare = Tables::htmlMakeGraphLine(u"G", u"It's <b>", &table, {600, -1}, nullptr);
  EXPECT_TRUE(bare.contains(QStringLiteral("title: 'It\\'s &lt;b&gt;',")));
  EXPECT_TRUE(bare.contains(QStringLiteral("style='width: 600px; height: 100%;'")));
  EXPECT_TRUE(bare.contains(QStringLiteral("alignment:'end'},\n\t\t\n    };")));
  Tables::GLINE_OPTIONS none;
  EXPECT_EQ(Tables::htmlMakeGraphLine(u"G", u"It's <b>", &table, {600, -1}, &none), bare);
}

TEST(Graphs, PieGraphDefaultAndSetOptions) {
  CDataTable table;
  table.addColumn(u"Status");
  table.addColumn(u"Nodes", CDataTable::ALIGN_CENTER, SDT_UINT32);
  table.addRowData(0, 0, u"Good");
  table.addRowData(0, 1, 3L);
  const std::string head =
      "<script type='text/javascript'>\n\t/* Data Set */\n"
      "\tvar ExecStat_data = [\n[ 'Status','Nodes'],\n[ 'Good',3]\n\n];\n"
      "\tgoogle.load('visualization', '1', {packages:['corechart']});\n\tgoogle.setOnLoadCallback(drawChart);\n"
      "\tfunction drawChart() {\n\tvar data = google.visualization.arrayToDataTable(ExecStat_data);\n"
      "\tvar options = {\n        title: 'Stats',\n\t\ttitleTextStyle:  {color: 'rgb(48,48,48)'} ,\n";
  const std::string tail =
      "    };\n    var chart = new google.visualization.PieChart(document.getElementById('ExecStat'));\n"
      "    chart.draw(data, options);\n    }\n</script> \n";
  EXPECT_EQ(S(Tables::htmlMakeGraphPie(u"ExecStat", u"Stats", &table, {0, 95}, nullptr)),
            head + "\t\t\n\t\tis3D: false,\n\t\tpieSliceText: 'value',\n\t\tpieSliceTextStyle:  {color: 'white'},\n"
                   "\t\t\n\t\t\n" + tail +
                "<div id='ExecStat' class='googlegraphs' style='width: 0px; height: 95px;'></div>\n");
  Tables::GPIE_OPTIONS defaults;
  EXPECT_EQ(Tables::htmlMakeGraphPie(u"ExecStat", u"Stats", &table, {0, 95}, &defaults),
            Tables::htmlMakeGraphPie(u"ExecStat", u"Stats", &table, {0, 95}, nullptr));
  Tables::GPIE_OPTIONS set;
  set.strBkColor = QStringLiteral("#6c6c6c");
  set.strLegend = QStringLiteral("{position: 'none'}");
  set.b3D = 1;
  set.bSlicePercent = 1;
  set.aSliceColors = {QStringLiteral("#ffffff"), QStringLiteral("rgb(140,140,140)")};
  set.strSliceTextColor = QStringLiteral("#6c6c6c");
  EXPECT_EQ(S(Tables::htmlMakeGraphPie(u"ExecStat", u"Stats", &table, {200, 95}, &set)),
            head + "\t\tlegend: {position: 'none'},\n\t\tis3D: true,\n\t\tpieSliceText: 'percentage',\n"
                   "\t\tpieSliceTextStyle:  {color: '#6c6c6c'},\n\t\tbackgroundColor: '#6c6c6c',\n"
                   "\t\tslices: [{color:'#ffffff'},{color:'rgb(140,140,140)'}]\n" + tail +
                "<div id='ExecStat' class='googlegraphs' style='width: 200px; height: 95px;'></div>\n");
  set.bSliceText = 0;
  EXPECT_TRUE(Tables::htmlMakeGraphPie(u"ExecStat", u"Stats", &table, {200, 95}, &set)
                  .contains(QStringLiteral("pieSliceText: 'none',")));
}

}  // namespace
}  // namespace nsScopeActionReportGenerator
