// Renders a page set made with the template engine in Debian's chromium, with a probe script loaded
// first, and checks what the pages show: no script error, tables with their rows, active tabs, drawn
// charts, folded long cells, and a hostile value shown as text. A screenshot stays with the test output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "scopeaction/reports/generator.h"
#include "scopeaction/reports/htmltemplate.h"
#include "scopeaction/reports/tests/report_fixture.h"

namespace nsScopeActionReportGenerator {
namespace {

using T = CSAHtmlTemplate;
namespace fs = std::filesystem;

constexpr char16_t kBrowserHostile[] = u"<img src=x onerror=alert(1)>";

std::u16string W(const QString& text) { return text.toStdU16String(); }

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string Chromium() {
  for (const char* name : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (fs::exists(name)) return name;
  }
  return {};
}

// The page opened in a window of that size; a fragment naming a tab's panel opens that tab.
std::string ChromiumCommand(const std::string& browser, const std::string& what, const fs::path& page,
                            const std::string& window = "1280,2400", const std::string& fragment = "") {
  return browser + " --headless --no-sandbox --disable-gpu --allow-file-access-from-files --no-first-run" +
         " --virtual-time-budget=4000 --window-size=" + window + " " + what + " 'file://" + page.string() +
         fragment + "' 2>/dev/null";
}

class Browser : public kes::testing::ReportFolderTest {
 protected:
  void SetUp() override {
    ReportFolderTest::SetUp();
    program_.emplace("KESTRAVA_PROGRAM_DIR", KES_HTMLTEMPLATE_FOLDER);
  }

  // The probe's findings on a copy of the page with the probe first in <head>.
  QJsonObject Probe(const fs::path& page, const std::string& window = "1280,2400", const std::string& fragment = "") {
    std::string html = ReadAll(page);
    const std::size_t head = html.find("<head>");
    EXPECT_NE(head, std::string::npos);
    html.insert(head + 6, "\n<script>" + ReadAll(KES_BROWSER_PROBE) + "</script>");
    const fs::path copy = page.parent_path() / ("probe_" + page.filename().string());
    WriteAll(copy, html);
    const std::string dom = RunCommand(ChromiumCommand(browser_, "--dump-dom", copy, window, fragment));
    const std::size_t begin = dom.rfind("<pre id=\"kes-probe\">");
    const std::size_t end = dom.find("</pre>", begin);
    if (begin == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "no probe output for " << page << ":\n" << dom.substr(0, 2000);
      return {};
    }
    QString json = QString::fromStdString(dom.substr(begin + 20, end - begin - 20));
    json.replace(QStringLiteral("&lt;"), QStringLiteral("<")).replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    json.replace(QStringLiteral("&nbsp;"), QStringLiteral(" ")).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    EXPECT_TRUE(doc.isObject()) << json.toStdString();
    return doc.object();
  }

  std::string browser_ = Chromium();
  std::optional<kes::testing::ScopedEnv> program_;
};

TEST_F(Browser, PageSetRendersWithTablesTabsChartsAndEscapedText) {
  ASSERT_FALSE(browser_.empty()) << "chromium is missing: run scripts/setup-deps";
  ASSERT_TRUE(fs::exists(fs::path(KES_HTMLTEMPLATE_FOLDER) / "htmlTemplate/report_master.html"));
  ASSERT_TRUE(T::createReportOutStructure(u"C:\\Reports\\Browser").IsSuccess());
  const fs::path out = Drive() / "Reports/Browser";

  // a data section whose rows come from a data file: 12 rows, one hostile, one long, one all empty
  CDataTable drives;
  drives.addColumn(u"Drive");
  drives.addColumn(u"Label's");
  drives.addColumn(u"Size", CDataTable::ALIGN_RIGHT, SDT_UINT64);
  for (int r = 0; r < 12; ++r) {
    drives.addRowData(r, 0, W(QStringLiteral("D%1:").arg(r)).c_str());
    drives.addRowData(r, 2, static_cast<long>(r * 100));
  }
  drives.addRowData(0, 1, kBrowserHostile);
  drives.addRowData(1, 1, W(QString(300, u'L')).c_str());
  drives.addRowData(2, 1, u"O'Neil \"quoted\" C:\\path & more");
  drives.addRowData(12, 1, u"");
  QString body = T::htmlDataSection(u"Drives", u"12 Drives", u"on PC1", u"Queried on: now", &drives, u"C:\\Reports\\Browser");

  // an inline table, in a tab beside an area graph
  CDataTable history;
  history.addColumn(u"Date");
  history.addColumn(u"Total Nodes", CDataTable::ALIGN_CENTER, SDT_INT32);
  history.addColumn(u"Processed<BR/>Nodes", CDataTable::ALIGN_CENTER, SDT_INT32, CDataTable::CONTENT_MARKUP);
  for (int r = 0; r < 3; ++r) {
    history.addRowData(r, 0, W(QStringLiteral("1/%1/24").arg(r + 1)).c_str());
    history.addRowData(r, 1, static_cast<long>(10 + r));
    history.addRowData(r, 2, static_cast<long>(8 + r));
  }
  T::GLINE_OPTIONS lines;
  lines.aSeries = {{QStringLiteral("#0090ff"), 3}, {QStringLiteral("#79b672"), 1}};
  const QString graph = T::htmlMakeGraphLine(u"RunHistory", u"Execution History", &history, {600, 200}, &lines);
  const QString table = T::htmlTable(u"RunHistories", &history, T::TABLE_OPTIONS{1, u"rhist_table", 300}, nullptr);
  // tab contents are HTML, not literals: a table without quoting
  CDataTable plainTabs(0);
  plainTabs.addColumn(u"Run History Graph");
  plainTabs.addColumn(u"Run History Detail");
  plainTabs.addRowData(0, 0, W(graph).c_str());
  plainTabs.addRowData(0, 1, W(table).c_str());
  body += T::htmlTab(u"RunHistTab", &plainTabs, u"rhist_tab");

  // a pie with slice texts, and an error section with a hostile error text
  CDataTable stats;
  stats.addColumn(u"Status");
  stats.addColumn(u"Nodes", CDataTable::ALIGN_CENTER, SDT_UINT32);
  const char16_t* names[] = {u"Succeeded", u"Partial", kBrowserHostile};
  for (int r = 0; r < 3; ++r) {
    stats.addRowData(r, 0, names[r]);
    stats.addRowData(r, 1, static_cast<long>(3 - r));
  }
  T::GPIE_OPTIONS pie;
  pie.b3D = 1;
  pie.bSlicePercent = 1;
  pie.aSliceColors = {QStringLiteral("#79b672"), QStringLiteral("#ff9e00"), QStringLiteral("#f15151")};
  body += T::htmlMakeGraphPie(u"ExecStat", u"Last Run <Statistics>", &stats, {400, 200}, &pie);
  body += T::htmlDataSectionError(u"Services", u"Services", u"", kBrowserHostile);

  OSAHTML_PageData page;
  page.SetStringW(OSAHTML_PageData::kTitle, u"Browser check");
  page.SetStringW(OSAHTML_PageData::kReport, W(body));
  ASSERT_TRUE(T::createReport(u"C:\\Reports\\Browser\\index.htm", page).IsSuccess());
  EXPECT_TRUE(fs::exists(out / "Data/Drives_table_id.js"));

  const QJsonObject probe = Probe(out / "index.htm");
  EXPECT_TRUE(probe.value(QStringLiteral("errors")).toArray().isEmpty())
      << QJsonDocument(probe.value(QStringLiteral("errors")).toArray()).toJson().toStdString();
  EXPECT_EQ(probe.value(QStringLiteral("alerts")).toInt(), 0);
  EXPECT_EQ(probe.value(QStringLiteral("hostileElements")).toInt(), 0);
  EXPECT_TRUE(probe.value(QStringLiteral("text")).toString().contains(QString::fromUtf16(kBrowserHostile)));
  EXPECT_TRUE(probe.value(QStringLiteral("text")).toString().contains(QStringLiteral("O'Neil \"quoted\" C:\\path & more")));

  QJsonObject tables;
  for (const QJsonValue& t : probe.value(QStringLiteral("tables")).toArray()) tables[t[QStringLiteral("id")].toString()] = t;
  ASSERT_TRUE(tables.contains(QStringLiteral("Drives_table_id"))) << QJsonDocument(probe).toJson().toStdString();
  ASSERT_TRUE(tables.contains(QStringLiteral("RunHistories")));
  EXPECT_EQ(tables[QStringLiteral("Drives_table_id")][QStringLiteral("rows")].toInt(), 12) << "the all-empty row is left out";
  EXPECT_EQ(tables[QStringLiteral("Drives_table_id")][QStringLiteral("shown")].toInt(), 10) << "first page of ten";
  EXPECT_EQ(tables[QStringLiteral("RunHistories")][QStringLiteral("rows")].toInt(), 3);
  EXPECT_EQ(tables[QStringLiteral("RunHistories")][QStringLiteral("shown")].toInt(), 3);

  EXPECT_EQ(probe.value(QStringLiteral("tabsActive")).toInt(), 1);
  const QJsonArray charts = probe.value(QStringLiteral("charts")).toArray();
  ASSERT_EQ(charts.size(), 2);
  for (const QJsonValue& chart : charts) {
    EXPECT_TRUE(chart[QStringLiteral("drawn")].toBool()) << chart[QStringLiteral("id")].toString().toStdString();
  }
  EXPECT_GE(probe.value(QStringLiteral("folded")).toInt(), 1);

  const fs::path screenshot = fs::path(KES_BROWSER_SCREENSHOT);
  fs::remove(screenshot);
  RunCommand("cd '" + screenshot.parent_path().string() + "' && " +
      ChromiumCommand(browser_, "--screenshot='" + screenshot.string() + "'", out / "index.htm"));
  EXPECT_TRUE(fs::exists(screenshot));
  std::printf("screenshot: %s\n", screenshot.c_str());
}

TEST_F(Browser, ReportPageSetsRenderWithoutScriptErrors) {
  ASSERT_FALSE(browser_.empty()) << "chromium is missing: run scripts/setup-deps";
  fs::create_directories(Drive() / "Records");
  fs::copy(fs::path(KES_REPORT_RECORDS) / "A", Drive() / "Records/A", fs::copy_options::recursive);
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    OSAReportParams params;
    params.SetInt32(OSAReportParams::kType, type);
    params.SetStringW(OSAReportParams::kRName, u"Fleet Audit");
    params.SetStringW(OSAReportParams::kDataSrc, u"C:\\Records\\A");
    params.SetStringW(OSAReportParams::kOutDir, type == 0 ? u"C:\\Sets\\T0" : u"C:\\Sets\\T1");
    CKesSA_ReportGenerator generator;
    QString index;
    ASSERT_TRUE(generator.GenerateReport(params, &index, nullptr, nullptr, 0).IsSuccess());
    const fs::path folder = Drive() / (type == 0 ? "Sets/T0" : "Sets/T1");
    std::vector<fs::path> pages;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string ext = entry.path().extension().string();
      if ((ext == ".htm" || ext == ".html") && entry.path().filename().string().rfind("probe_", 0) != 0) {
        pages.push_back(entry.path());
      }
    }
    EXPECT_EQ(pages.size(), type == 0 ? 6u : 3u);
    // The pages render side by side: each browser spends most of its time waiting.
    std::vector<std::future<QJsonObject>> probes;
    for (const fs::path& page : pages) probes.push_back(std::async(std::launch::async, [this, page] { return Probe(page); }));
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const fs::path& page = pages[i];
      SCOPED_TRACE(page.filename().string());
      const QJsonObject probe = probes[i].get();
      EXPECT_TRUE(probe.value(QStringLiteral("errors")).toArray().isEmpty())
          << QJsonDocument(probe.value(QStringLiteral("errors")).toArray()).toJson().toStdString();
      EXPECT_EQ(probe.value(QStringLiteral("alerts")).toInt(), 0);
      EXPECT_EQ(probe.value(QStringLiteral("hostileElements")).toInt(), 0);
      for (const QJsonValue& table : probe.value(QStringLiteral("tables")).toArray()) {
        EXPECT_GT(table[QStringLiteral("rows")].toInt(), 0) << table[QStringLiteral("id")].toString().toStdString();
      }
      for (const QJsonValue& chart : probe.value(QStringLiteral("charts")).toArray()) {
        EXPECT_TRUE(chart[QStringLiteral("drawn")].toBool()) << chart[QStringLiteral("id")].toString().toStdString();
      }
      if (page.filename() == "Fleet Audit_Execution_Report.html") {
        EXPECT_EQ(probe.value(QStringLiteral("tabsActive")).toInt(), 1);
        EXPECT_EQ(probe.value(QStringLiteral("charts")).toArray().size(), 3) << "history, breakdown and completion";
        // The history's detail tab holds a wide table: in a 1600 px window it scrolls in its own cell, and
        // the breakdown pie beside it stays in view with its legend whole.
        const QJsonObject detail = Probe(page, "1600,1000", "#RunHistTab-1");
        EXPECT_FALSE(detail.value(QStringLiteral("pageWider")).toBool());
        for (const QJsonValue& chart : detail.value(QStringLiteral("charts")).toArray()) {
          SCOPED_TRACE(chart[QStringLiteral("id")].toString().toStdString());
          EXPECT_TRUE(chart[QStringLiteral("inView")].toBool());
          EXPECT_EQ(chart[QStringLiteral("legendCut")].toInt(), 0);
        }
      }
      if (page.filename() == "Computer_WS03_3.html" || (type == 1 && page.filename() == "index.htm")) {
        EXPECT_TRUE(probe.value(QStringLiteral("text")).toString().contains(QString::fromUtf16(kBrowserHostile)));
      }
    }
  }
}

}  // namespace
}  // namespace nsScopeActionReportGenerator
