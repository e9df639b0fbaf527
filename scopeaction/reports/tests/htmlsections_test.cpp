#include <gtest/gtest.h>

#include "scopeaction/reports/htmltemplate.h"
#include "scopeaction/reports/tests/report_fixture.h"
#include "scopeaction/reports/tests/stdtext.h"

namespace nsScopeActionReportGenerator {
namespace {

using T = CSAHtmlTemplate;

const char kHead[] =
    "<table class='child_category_Table cat_colorDrive'>\n<tr>\n\t<td>\n\t\t<table class='child_category_Header_Table'>"
    "\n\t\t\t<tr>\n\t\t\t\t<td class='image_size_medium'>\n\t\t\t\t\t"
    "<img class='icon_Drive_sml' alt='' src='img/noImage.png' />\t\t\t\t</td>\n\t\t\t\t<td>\n"
    "\t\t\t\t\t<span class='child_category_title cat_colorDrive'>3 Drives</span>\n\t\t\t\t\t<br />\n"
    "\t\t\t\t\t<span class='child_category_stats'>on PC1</span>\n\t\t\t\t</td>\n";

std::string Corner(const std::string& corner, const std::string& content) {
  return "\t\t\t\t<td class='child_category_controls'>\n\t\t\t\t\t" + corner +
         "\t\t\t\t</td>\n\t\t\t</tr>\n\t\t</table>\n\t</td>\n</tr>\n<tr>\n\t<td colspan='2' valign='top'>\n\t" + content +
         "\t</td>\n</tr>\n</table>";
}

class Sections : public kes::testing::ReportFolderTest {};

TEST_F(Sections, DataSectionCases) {
  ASSERT_TRUE(T::createReportOutStructure(u"C:\\R").IsSuccess());
  const std::string noData = "<div class='MessageBox'><span>This section contains no data</span></div>";
  CDataTable rowless;
  rowless.addColumn(u"Drive");
  CDataTable drives;
  drives.addColumn(u"Drive");
  drives.addRowData(0, 0, u"C:");
  const std::string stamp =
      "<br/><img alt='' class='histdata_icon' src='img/noImage.png'/><span class='prop_inv'>Queried on: x</span>";
  struct Case {
    const char* name;
    const CDataTable* table;
    const char16_t* inventory;
    std::string corner;
    bool dataFile;
  };
  const Case cases[] = {
      {"no table", nullptr, nullptr, "", false},
      {"no rows", &rowless, u"", "", false},
      {"rows and stamp", &drives, u"Queried on: x", stamp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Drive() / "R/Data");
    std::filesystem::create_directories(Drive() / "R/Data");
    const std::string html = S(T::htmlDataSection(u"Drives", u"3 Drives", u"on PC1", c.inventory, c.table, u"C:\\R"));
    const std::string content =
        c.table && c.table->GetRowCount()
            ? S(T::htmlTable(u"Drives_table_id", c.table, T::TABLE_OPTIONS{0, u"child_property_table", -1}, nullptr))
            : noData;
    if (c.dataFile) {
      EXPECT_TRUE(std::filesystem::exists(Drive() / "R/Data/Drives_table_id.js"));
      EXPECT_NE(html.find("src='./Data/Drives_table_id.js'"), std::string::npos);
      EXPECT_EQ(html.substr(0, sizeof kHead - 1), kHead);
      EXPECT_NE(html.find("<td class='child_category_controls'>\n\t\t\t\t\t" + c.corner + "\t\t\t\t</td>"),
                std::string::npos);
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(Drive() / "R/Data"));
      EXPECT_EQ(html, kHead + Corner(c.corner, content));
    }
  }
}

TEST_F(Sections, SectionsOfOnePageThatReadAlikeKeepTheirOwnTables) {
  ASSERT_TRUE(T::createReportOutStructure(u"C:\\R").IsSuccess());
  const auto column = [](const char16_t* cell) {
    CDataTable table;
    table.addColumn(u"Drive");
    if (cell) table.addRowData(0, 0, cell);
    return table;
  };
  const CDataTable c = column(u"C:"), d = column(u"D:"), none = column(nullptr), e = column(u"E:");
  for (const char16_t* folder : {u"C:\\R", static_cast<const char16_t*>(nullptr)}) {
    SCOPED_TRACE(folder ? "data files" : "inline");
    T::PageIds page;
    const std::string first = S(T::htmlDataSection(u"Disk 1", u"t", u"s", nullptr, &c, folder, &page));
    const std::string second = S(T::htmlDataSection(u"Disk 2", u"t", u"s", nullptr, &d, folder, &page));
    // A section without rows has no table and takes no id.
    S(T::htmlDataSection(u"Disk 3", u"t", u"s", nullptr, &none, folder, &page));
    const std::string fourth = S(T::htmlDataSection(u"Disk 4", u"t", u"s", nullptr, &e, folder, &page));
    const struct {
      const std::string& html;
      std::string id;
      const char* cell;
    } tables[] = {{first, "Disk___table_id", "C:"}, {second, "Disk___table_id_2", "D:"}, {fourth, "Disk___table_id_3", "E:"}};
    for (const auto& t : tables) {
      SCOPED_TRACE(t.id);
      EXPECT_NE(t.html.find("class='display' id='" + t.id + "'>"), std::string::npos);
      EXPECT_NE(t.html.find("var " + t.id + "_Obj = $('#" + t.id + "')"), std::string::npos);
      EXPECT_NE(t.html.find("var " + t.id + "_headers = ["), std::string::npos);
      EXPECT_NE(t.html.find("'aaData': " + t.id + "_array,"), std::string::npos);
      const std::string array = "var " + t.id + "_array = [\n[ '" + t.cell + "']\n\n];";
      if (folder) {
        EXPECT_NE(t.html.find("src='./Data/" + t.id + ".js'"), std::string::npos);
        EXPECT_EQ(ReadAll(Drive() / ("R/Data/" + t.id + ".js")), array);
      } else {
        EXPECT_NE(t.html.find(array), std::string::npos);
      }
    }
  }
}

TEST(SectionsText, ErrorSectionShowsTheErrorAsText) {
  EXPECT_EQ(S(T::htmlDataSectionError(u"Drives", u"3 Drives", u"on PC1", u"<img src=x onerror=alert(1)> & more")),
            std::string(kHead) +
                "\t\t\t</tr>\n\t\t</table>\n\t</td>\n</tr>\n<tr>\n\t<td colspan='2' valign='top'>\n\t"
                "<div class='MessageBox'><span>&lt;img src=x onerror=alert(1)&gt; &amp; more</span></div>"
                "\t</td>\n</tr>\n</table>");
}

TEST(SectionsText, PropertyTablesPerRow) {
  CDataTable table(0);
  table.addColumn(u"Name");
  table.addColumn(u"Path");
  table.addColumn(u"Note");
  table.addRowData(0, 0, u"PC<1>");
  table.addRowData(0, 1, QString(30, u'p').toStdU16String().c_str());
  table.addRowData(1, 0, u"PC2");
  table.addRowData(1, 2, u"n");
  const std::string prefix = std::string(kHead) + Corner("", "");
  const std::string frame = S(T::htmlDataSectionAsTables(u"Drives", u"3 Drives", u"on PC1", u"ignored", &table,
                                                         u"Owner", 0, 20));
  EXPECT_EQ(frame, prefix) << "a missing key column gives an empty content cell";
  EXPECT_EQ(table.GetColCount(), 3u) << "and leaves the table as it was";

  const auto row = [](const std::string& name, const std::string& value) {
    return "<tr>\n\t\t\t\t\t\t<td style='vertical-align: top;'><span class='prop_name'>" + name +
           ":</span></td>\n\t\t\t\t\t\t<td style='vertical-align: top;'><span class='prop_val more'>" + value +
           "</span></td>\n</tr>\n";
  };
  const auto propertyTable = [](const std::string& title, const std::string& color, const std::string& rows) {
    return "<table class='main_property_table " + color + "'style='width: 100%'>\n\t\t\t\t\t\t<thead><tr>"
           "<th class='main_property_table_header' colspan='2'><span class='prop_category " + color + "'>" + title +
           "</span>\n\t\t\t\t\t\t\n\t\t\t\t\t\t</th></tr></thead>\n\t\t\t\t\t\t<tbody>" + rows +
           "</tbody>\n\t\t\t\t\t\t</table>\n";
  };
  const std::string tables =
      "<div class='tableSequencialList'>\n\t\t\t\t\t\t\t\t\t<ul>\n\t\t\t\t\t\t\t\t\t"
      "<li>" + propertyTable("PC&lt;1&gt;", "cat_color", row("Path", std::string(14, 'p') + " [...]")) + "</li>\n"
      "<li>" + propertyTable("PC2", "cat_color", row("Note", "n")) + "</li>\n"
      "\n\t\t\t\t\t\t\t\t\t</ul>\n\t\t\t\t\t\t\t\t</div>\n\t\t\t\t\t\t\t\t";
  EXPECT_EQ(S(T::htmlDataSectionAsTables(u"Drives", u"3 Drives", u"on PC1", nullptr, &table, u"name", 0, 20)),
            std::string(kHead) + Corner("", tables));

  const QString whole = T::htmlDataSectionAsTables(u"Drives", u"3 Drives", u"on PC1", nullptr, &table, u"Name", 1, 10);
  EXPECT_TRUE(whole.contains(QString::fromStdString(row("Path", std::string(30, 'p')))));
  EXPECT_TRUE(whole.contains(QString::fromStdString(row("Note", ""))));
  EXPECT_TRUE(whole.contains(QString::fromStdString(row("Path", ""))));
}

}  // namespace
}  // namespace nsScopeActionReportGenerator
