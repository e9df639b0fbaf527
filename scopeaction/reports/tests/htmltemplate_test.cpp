#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/dataobject.h"
#include "scopeaction/reports/htmltemplate.h"
#include "scopeaction/reports/reportparams.h"
#include "scopeaction/reports/tests/report_fixture.h"
#include "scopeaction/reports/tests/stdtext.h"

namespace nsScopeActionReportGenerator {
namespace {

using T = CSAHtmlTemplate;

TEST(EscapeStringForHTML, EscapesAndWraps) {
  struct Case {
    const char16_t* in;
    int width;
    const char* out;
  };
  const Case cases[] = {
      {u"a<b & \"c\" d\"", -1, "a&lt;b &amp; &quot;c&quot; d&quot;"},
      {u"x>y 'q'", -1, "x&gt;y 'q'"},
      {u"\tt", -1, "&nbsp;&nbsp;&nbsp; t"},
      {u"a\r\nb\nc\rd", -1, "a<br>b<br>cd"},
      {u"  kept  ", -1, "  kept  "},
      // width 10: 21 characters join their 1-character rest; 22 give three lines; 10 stay whole
      {u"AAAAAAAAAABBBBBBBBBBC", 10, "AAAAAAAAAA<br>BBBBBBBBBBC"},
      {u"AAAAAAAAAABBBBBBBBBBCC", 10, "AAAAAAAAAA<br>BBBBBBBBBB<br>CC"},
      {u"AAAAAAAAAA", 10, "AAAAAAAAAA"},
      {u"  AAAAAAAAAABBBBBBBBBBC  \r\n AAAAAAAAAABBBBBBBBBBCC\nAAAAAAAAAA \n", 10,
       "AAAAAAAAAA<br>BBBBBBBBBBC<br>AAAAAAAAAA<br>BBBBBBBBBB<br>CC<br>AAAAAAAAAA"},
      {u"a\n\nb", 10, "a<br><br>b"},
      {u"", 10, ""},
      {u"<<<<<<<<<<<", 10, "&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;"},
      {u"abc", 0, "abc"},
      {u"\"x", -1, "&quot;x"},
      {u"x&", -1, "x&amp;"},
      {u"&&<>'\\", -1, "&amp;&amp;&lt;&gt;'\\"},
      {u"&amp;", -1, "&amp;amp;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(T::EscapeStringForHTML(c.in, c.width)), c.out) << S(QString::fromUtf16(c.in)) << " " << c.width;
  }
  EXPECT_EQ(T::EscapeStringForHTML(static_cast<const char16_t*>(nullptr), -1), QString());
}

TEST(HtmlFragments, IdsLinksTagsBoxes) {
  EXPECT_EQ(S(T::normalizeForID(u"Disk Drives")), "Disk_Drives");
  EXPECT_EQ(S(T::normalizeForID(u"Win32")), "Win__");
  EXPECT_EQ(S(T::normalizeForID(u"C:")), "C_");
  EXPECT_EQ(S(T::normalizeForID(u"Ünïcode-ß")), "Ünïcode_ß");

  const T::LINKOBJECT link{QStringLiteral("PC &amp; 1"), QStringLiteral("C:\\Reports\\out\\page 1.htm")};
  EXPECT_EQ(S(T::a_href(link, nullptr)), "<a href='page%201.htm'>PC &amp; 1</a>");
  EXPECT_EQ(S(T::a_href(link, u"")), "<a href='page%201.htm' Class=''>PC &amp; 1</a>");
  EXPECT_EQ(S(T::a_href(link, u"child_object_link")), "<a href='page%201.htm' Class='child_object_link'>PC &amp; 1</a>");
  EXPECT_EQ(S(T::a_href({QStringLiteral("x"), QStringLiteral("sub/it's.htm")}, nullptr)), "<a href='sub/it%27s.htm'>x</a>");

  EXPECT_EQ(T::dataQueriedOn_Tag(nullptr, 1), QString());
  EXPECT_EQ(T::dataQueriedOn_Tag(u"", 1), QString());
  EXPECT_EQ(S(T::dataQueriedOn_Tag(u"Queried on: 1/2/24", 0)), "<span class='prop_inv'>Queried on: 1/2/24</span>");
  EXPECT_EQ(S(T::dataQueriedOn_Tag(u"Q", 1)),
            "<img alt='' class='histdata_icon' src='img/noImage.png'/><span class='prop_inv'>Q</span>");
  EXPECT_EQ(T::inventory_Tag(u"Q"), T::dataQueriedOn_Tag(u"Q", 1));
  EXPECT_EQ(T::inventory_Tag(nullptr), QString());

  EXPECT_EQ(S(T::htmlMessageBox(16, u"Failed")), "<div class='MessageBox'><span>Failed</span></div>");
  EXPECT_EQ(T::htmlMessageBox(64, u"Failed"), T::htmlMessageBox(16, u"Failed"));
  EXPECT_EQ(T::htmlCategoryList(QStringList{QStringLiteral("Disk")}), QString());
}

TEST(HtmlFragments, TabStrip) {
  CDataTable table;
  table.addColumn(u"Run History Graph");
  table.addColumn(u"Detail's");
  table.addRowData(0, 0, u"<b>graph</b>", CDataTable::CONTENT_MARKUP);
  table.addRowData(0, 1, u"[*TABID*]");
  EXPECT_EQ(S(T::htmlTab(u"RunHistTab", &table, u"rhist_tab")),
            "<div id='RunHistTab' class='rhist_tab'>\n  <ul>\n"
            "    <li><a href='#RunHistTab-0'>Run History Graph</a></li>\n<li><a href='#RunHistTab-1'>Detail\\'s</a></li>\n"
            "\n  </ul>\n"
            " <div id='RunHistTab-0'><p><b>graph</b></p></div>\n<div id='RunHistTab-1'><p>[*TABID*]</p></div>\n"
            "\n</div>\n<script>\n$(function() {\n$( '#RunHistTab' ).tabs();\n});\n</script>");
  const CDataTable empty;
  for (const char16_t* css : {static_cast<const char16_t*>(nullptr), u""}) {
    EXPECT_EQ(S(T::htmlTab(u"t", &empty, css)),
              "<div id='t' >\n  <ul>\n    \n  </ul>\n \n</div>\n<script>\n$(function() {\n$( '#t' ).tabs();\n});\n</script>");
  }
}

TEST(ReportRecords, RequestAndPageKeys) {
  OSAReportParams request;
  EXPECT_EQ(request.GetType(), 0);
  EXPECT_TRUE(request.GetClog().GetWString().empty());
  request.SetInt32(OSAReportParams::kType, 3);
  request.SetStringW(OSAReportParams::kRName, u"Inventory");
  request.SetStringW(OSAReportParams::kOutDir, u"C:\\out");
  request.SetStringW(OSAReportParams::kDataSrc, u"C:\\data");
  request.SetStringW(OSAReportParams::kClog, u"C:\\data\\console.log");
  EXPECT_EQ(request.GetType(), 3);
  EXPECT_EQ(request.GetRName().GetWString(), u"Inventory");
  EXPECT_EQ(request.GetOutDir().GetWString(), u"C:\\out");
  EXPECT_EQ(request.GetDataSrc().GetWString(), u"C:\\data");
  EXPECT_EQ(request.GetClog().GetWString(), u"C:\\data\\console.log");
  // a view of the same bag shares its body: the caller sees what the generator fills in
  OSAReportParams view{static_cast<const CoreObjects::ODataObject&>(request)};
  view.SetStringW(OSAReportParams::kOutDir, u"C:\\other");
  EXPECT_EQ(request.GetOutDir().GetWString(), u"C:\\other");

  OSAHTML_PageData page;
  page.SetStringW(OSAHTML_PageData::kTitle, u"T");
  page.SetStringW(OSAHTML_PageData::kSTitle, u"S");
  page.SetStringW(OSAHTML_PageData::kStats, u"St");
  page.SetStringW(OSAHTML_PageData::kNav, u"N");
  page.SetStringW(OSAHTML_PageData::kReport, u"R");
  EXPECT_EQ(page.GetTitle().GetWString(), u"T");
  EXPECT_EQ(page.GetSTitle().GetWString(), u"S");
  EXPECT_EQ(page.GetStats().GetWString(), u"St");
  EXPECT_EQ(page.GetNav().GetWString(), u"N");
  EXPECT_EQ(page.GetReport().GetWString(), u"R");
}

TEST(MasterPage, PlaceholdersFilledInOrderOnce) {
  OSAHTML_PageData page;
  page.SetStringW(OSAHTML_PageData::kTitle, u"Inventory");
  page.SetStringW(OSAHTML_PageData::kSTitle, u"Sub");
  page.SetStringW(OSAHTML_PageData::kStats, u"Stats");
  page.SetStringW(OSAHTML_PageData::kNav, u"<a href='index.htm'>Home</a>");
  page.SetStringW(OSAHTML_PageData::kReport, u"body [*TITLE*]");
  const QString master = QStringLiteral(
      "[*BRAND_LOGO*]|[*BRAND_CORPID*]|[*HEADER_OTHERS*] |[*HEADER_OTHERS*]|[*PAGETITLE*]|[*TITLE*]|[*SUBTITLE*]|"
      "[*STATS*]|[*NAVIGATOR*]|[*REPORT_BOBY*]|[*TITLE*]|[*UNKNOWN*]");
  EXPECT_EQ(S(T::FillMasterPage(master, page)),
            "branding_Logo|branding_CorpID||[*HEADER_OTHERS*]|Kestrava Scopewright - Inventory|Inventory|Sub|Stats|"
            "<a href='index.htm'>Home</a>|body [*TITLE*]|Inventory|[*UNKNOWN*]");
  EXPECT_EQ(S(T::FillMasterPage(QStringLiteral("no placeholder"), page)), "no placeholder");
  for (const int id : {0, 1, 2}) {
    page.SetInt32(OSAHTML_PageData::kProdID, id);
    EXPECT_EQ(S(T::FillMasterPage(QStringLiteral("[*BRAND_LOGO*] [*BRAND_CORPID*]"), page)),
              id == 1 ? "branding_LogoZILEX branding_CorpIDZILEX" : "branding_Logo branding_CorpID");
  }
}

class ReportFolder : public kes::testing::ReportFolderTest {};

TEST_F(ReportFolder, CreateReportWritesTheFilledMasterPage) {
  ASSERT_TRUE(T::createReportOutStructure(u"C:\\Reports\\Inv").IsSuccess());
  OSAHTML_PageData page;
  page.SetStringW(OSAHTML_PageData::kTitle, u"Inv");
  page.SetStringW(OSAHTML_PageData::kReport, u"<p>body</p>");
  ASSERT_TRUE(T::createReport(u"C:\\Reports\\Inv\\index.htm", page).IsSuccess());
  EXPECT_EQ(ReadAll(Drive() / "Reports/Inv/index.htm"), "<title>Kestrava Scopewright - Inv</title><p>body</p>");

  // a missing output folder: the Win32 code, no file
  const retcode missing = T::createReport(u"C:\\Nowhere\\index.htm", page);
  EXPECT_EQ(missing.GetKind(), RCK_WIN32);
  EXPECT_EQ(missing.GetCode(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(Drive() / "Nowhere"));
  ASSERT_FALSE(Messages().empty());
  EXPECT_NE(Messages().back().text.find("Couldn't create output file: 'C:\\Nowhere\\index.htm'"), std::string::npos);

  // an unreadable master page: error, no file
  std::filesystem::remove(templates_ / "report_master.html");
  const retcode unread = T::createReport(u"C:\\Reports\\Inv\\page2.htm", page);
  EXPECT_EQ(unread.GetKind(), RCK_WIN32);
  EXPECT_EQ(unread.GetCode(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(Drive() / "Reports/Inv/page2.htm"));
  EXPECT_EQ(Messages().back().level, MB_ICONERROR);
  EXPECT_NE(Messages().back().text.find("Couldn't read template file"), std::string::npos);
}

TEST_F(ReportFolder, PreparedFolderLosesTheEarlierReportAndGetsTemplateAndData) {
  WriteAll(Drive() / "Reports/Inv/old.htm", "old");
  WriteAll(Drive() / "Reports/Inv/Data/old_array.js", "old");
  WriteAll(templates_ / "extra.html", "not copied");
  ASSERT_TRUE(T::createReportOutStructure(u"C:\\Reports\\Inv").IsSuccess());
  const auto out = Drive() / "Reports/Inv";
  EXPECT_FALSE(std::filesystem::exists(out / "old.htm"));
  EXPECT_FALSE(std::filesystem::exists(out / "Data/old_array.js"));
  EXPECT_TRUE(std::filesystem::is_directory(out / "Data"));
  EXPECT_EQ(ReadAll(out / "style.css"), ".cat_color{}");
  EXPECT_EQ(ReadAll(out / "img/noImage.png"), "png");
  EXPECT_FALSE(std::filesystem::exists(out / "report_master.html"));
  EXPECT_FALSE(std::filesystem::exists(out / "extra.html"));
}

TEST_F(ReportFolder, MissingTemplateIsReportedAndDataStillMade) {
  std::filesystem::remove_all(templates_);
  const retcode rc = T::createReportOutStructure(u"C:\\Reports\\Inv");
  EXPECT_FALSE(rc.IsSuccess());
  EXPECT_EQ(rc.GetKind(), RCK_WIN32);
  EXPECT_TRUE(std::filesystem::is_directory(Drive() / "Reports/Inv/Data"));
  ASSERT_FALSE(Messages().empty());
  EXPECT_NE(Messages().back().text.find("Couldn't copy HTML dependency files"), std::string::npos);
}

TEST_F(ReportFolder, FolderOfARunRecordIsNeverEmptied) {
  for (const char* place : {"Runs/Inv", "Runs/Inv/sub"}) {
    SCOPED_TRACE(place);
    const auto folder = Drive() / "Runs";
    std::filesystem::remove_all(folder);
    WriteAll(Drive() / place / "Inventory_log.xml", "<log/>");
    WriteAll(Drive() / place / "Inventory.xml", "<data/>");
    const retcode rc = T::createReportOutStructure(u"C:\\Runs");
    EXPECT_EQ(rc.GetKind(), RCK_WIN32);
    EXPECT_EQ(rc.GetCode(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ReadAll(Drive() / place / "Inventory_log.xml"), "<log/>");
    EXPECT_EQ(ReadAll(Drive() / place / "Inventory.xml"), "<data/>");
    ASSERT_FALSE(Messages().empty());
    EXPECT_EQ(Messages().back().level, MB_ICONERROR);
    EXPECT_NE(Messages().back().text.find("Inventory_log.xml"), std::string::npos);
  }
}

TEST_F(ReportFolder, UncreatableFolderGivesItsError) {
  WriteAll(Drive() / "Reports/file", "x");
  const retcode rc = T::createReportOutStructure(u"C:\\Reports\\file\\Inv");
  EXPECT_FALSE(rc.IsSuccess());
  EXPECT_EQ(rc.GetKind(), RCK_WIN32);
  ASSERT_FALSE(Messages().empty());
  EXPECT_NE(Messages().back().text.find("Couldn't create the output directory structure under C:\\Reports\\file\\Inv"),
            std::string::npos);
}

}  // namespace
}  // namespace nsScopeActionReportGenerator
