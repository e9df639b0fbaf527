// The report generator over the checked-in run records: the files of every report type, golden texts
// and pages, the request's edge cases, progress and abort. KES_WRITE_GOLDEN=1 rewrites the golden files
// after a deliberate change.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include <QUrl>

#include "scopeaction/reports/tests/generator_fixture.h"

namespace nsScopeActionReportGenerator {
namespace {

namespace fs = std::filesystem;
using kes::testing::kRecordA;
using kes::testing::kRecordB;
using kes::testing::kRecordC;
using kes::testing::OpenGenerator;

class Generator : public kes::testing::GeneratorTest {
 protected:
  retcode Generate(const OSAReportParams& params, QString* out, LONG* abort = nullptr,
                   SA_REPORT_FEEDBACK callback = nullptr, long data = 0) {
    CKesSA_ReportGenerator generator;
    return generator.GenerateReport(params, out, abort, callback, data);
  }

  void ExpectGolden(const fs::path& written, const std::string& golden) {
    const fs::path expected = fs::path(KES_REPORT_GOLDEN) / golden;
    const std::string bytes = ReadAll(written);
    ASSERT_FALSE(bytes.empty()) << written;
    if (std::getenv("KES_WRITE_GOLDEN")) {
      fs::create_directories(expected.parent_path());
      std::ofstream(expected, std::ios::binary) << bytes;
    }
    EXPECT_EQ(bytes, ReadAll(expected)) << golden;
  }

  bool MessagePosted(const std::string& text) {
    for (const Message& m : Messages())
      if (m.level == MB_ICONERROR && m.text.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Generator, EveryTypeWritesItsFiles) {
  const QString source = CopyRecord(kRecordA);
  const struct {
    int type;
    const char* out;
    std::set<std::string> files;
  } cases[] = {
      {0, "index.htm",
       {"index.htm", "Fleet Audit_Execution_Report.html", "Computer_WS01_1.html", "Local Group_Administrators_2.html",
        "Computer_WS03_3.html", "Computer_SRV01_4.html", "style.css"}},
      {1, "index.htm", {"index.htm", "Fleet Audit_Execution_Report.html", "Computer_Local Group_1.html", "style.css"}},
      {2, "Fleet Audit.xls", {"Fleet Audit.xls"}},
      {3, "Fleet Audit.txt", {"Fleet Audit.txt"}},
      {4, "Fleet Audit_Bare.txt", {"Fleet Audit_Bare.txt"}},
      {5, "Fleet Audit.xml", {"Fleet Audit.xml"}},
      {7, "index.htm", {"style.css"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const QString folder = QStringLiteral("C:\\Out\\T%1").arg(c.type);
    QString out;
    EXPECT_TRUE(Generate(Params(kRecordA, source, folder, c.type), &out).IsSuccess());
    EXPECT_EQ(out, folder + u'\\' + QString::fromLatin1(c.out));
    EXPECT_EQ(Files(Local(folder)), c.files);
  }
  const fs::path out = Drive() / "Out";
  ExpectGolden(out / "T3/Fleet Audit.txt", "type3.txt");
  ExpectGolden(out / "T4/Fleet Audit_Bare.txt", "type4.txt");
  ExpectGolden(out / "T5/Fleet Audit.xml", "type5.xml");
  ExpectGolden(out / "T0/index.htm", "datasheet_index.htm");
  ExpectGolden(out / "T0/Computer_WS01_1.html", "datasheet_Computer_WS01_1.html");
  ExpectGolden(out / "T1/index.htm", "table_index.htm");
  ExpectGolden(out / "T1/Computer_Local Group_1.html", "table_Computer_Local Group_1.html");
  EXPECT_TRUE(Messages().empty());

  // The text execution report of the same run.
  CKesSA_ReportGenerator alone;
  QString text;
  ASSERT_TRUE(alone.GenerateExecutionReport(Params(kRecordA, source, QStringLiteral("C:\\Out\\X"), 3), &text, nullptr)
                  .IsSuccess());
  EXPECT_EQ(text, QStringLiteral("C:\\Out\\X\\Fleet Audit_Execution_Report.txt"));
  ExpectGolden(Local(text), "execution_report.txt");
}

// Every file the page sets of a run with several computers write (pages and their data files; the
// template's own files aside), byte for byte.
TEST_F(Generator, EveryFileOfAPageSetIsAsBefore) {
  const QString source = CopyRecord(kRecordA);
  const fs::path templates = fs::path(KES_HTMLTEMPLATE_FOLDER) / "htmlTemplate";
  for (const auto& [type, golden] : {std::pair{0, "datasheet_all.txt"}, std::pair{1, "table_all.txt"}}) {
    SCOPED_TRACE(type);
    const QString folder = QStringLiteral("C:\\Whole\\T%1").arg(type);
    ASSERT_TRUE(Generate(Params(kRecordA, source, folder, type), nullptr).IsSuccess());
    const fs::path local = Local(folder);
    std::set<fs::path> written;
    for (const auto& entry : fs::recursive_directory_iterator(local)) {
      const fs::path relative = fs::relative(entry.path(), local);
      if (entry.is_regular_file() && !fs::exists(templates / relative)) written.insert(relative);
    }
    std::string dump;
    for (const fs::path& file : written) dump += "== " + file.generic_string() + "\n" + ReadAll(local / file) + "\n";
    const fs::path whole = Drive() / "Whole" / golden;
    std::ofstream(whole, std::ios::binary) << dump;
    ExpectGolden(whole, golden);
  }
}

TEST_F(Generator, EveryLinkOfAPageSetStaysInTheSet) {
  const QString source = CopyRecord(kRecordA);
  const std::regex link(R"((?:href=\\?'|goToURL\(")([^'"\\]*))");
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    const QString folder = QStringLiteral("C:\\Links\\T%1").arg(type);
    QString out;
    ASSERT_TRUE(Generate(Params(kRecordA, source, folder, type), &out).IsSuccess());
    const fs::path local = Local(folder);
    int links = 0;
    for (const auto& entry : fs::recursive_directory_iterator(local)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".html" && ext != ".htm" && !(ext == ".js" && entry.path().parent_path().filename() == "Data")) continue;
      const std::string text = ReadAll(entry.path());
      for (auto m = std::sregex_iterator(text.begin(), text.end(), link); m != std::sregex_iterator(); ++m) {
        std::string target = (*m)[1].str();
        if (target.empty() || target[0] == '#') continue;
        ++links;
        EXPECT_EQ(target.find("://"), std::string::npos) << target;
        const QString decoded = QUrl::fromPercentEncoding(QByteArray::fromStdString(target));
        EXPECT_TRUE(fs::exists(local / decoded.toStdString())) << entry.path().filename() << " -> " << target;
      }
    }
    EXPECT_GE(links, type == 0 ? 9 : 2);
  }
}

TEST_F(Generator, RequestCases) {
  const QString a = CopyRecord(kRecordA);
  const QString c = CopyRecord(kRecordC);
  struct Case {
    const char* name;
    kes::testing::RecordFixture record;
    QString source;
    QString outDir;
    int type;
    bool success;
    QString output;    // the output file; "=" when the caller's text is left as it was
    QString shownOut;  // "_OutDir" afterwards
  };
  const Case cases[] = {
      {"empty folder, HTML: a sub-folder of the record's", kRecordA, a, QString(), 0, true,
       a + QStringLiteral("\\Html_DataSheet_Format\\index.htm"), a + QStringLiteral("\\Html_DataSheet_Format")},
      {"the record's folder named, table pages", kRecordA, a, a + u'\\', 1, true,
       a + QStringLiteral("\\Html_Report_Format\\index.htm"), a + QStringLiteral("\\Html_Report_Format")},
      {"empty folder, text: the record's folder", kRecordA, a, QString(), 3, true, a + QStringLiteral("\\Fleet Audit.txt"), a},
      {"one trailing backslash removed", kRecordA, a, QStringLiteral("C:\\Slash\\"), 5, true,
       QStringLiteral("C:\\Slash\\Fleet Audit.xml"), QStringLiteral("C:\\Slash\\")},
      {"no type: data sheets", kRecordA, a, QStringLiteral("C:\\NoType"), -1, true,
       QStringLiteral("C:\\NoType\\index.htm"), QStringLiteral("C:\\NoType")},
      {"Excel without data: 232, the generator's previous path (none)", kRecordC, c, QStringLiteral("C:\\C2"), 2,
       false, QString(), QStringLiteral("C:\\C2")},
      {"text without data: the text execution report", kRecordC, c, QStringLiteral("C:\\C3"), 3, true,
       QStringLiteral("C:\\C3\\Empty Run_Execution_Report.txt"), QStringLiteral("C:\\C3")},
      {"XML without data still exported", kRecordC, c, QStringLiteral("C:\\C5"), 5, true,
       QStringLiteral("C:\\C5\\Empty Run.xml"), QStringLiteral("C:\\C5")},
      {"HTML without data: the execution report", kRecordC, c, QStringLiteral("C:\\C0"), 0, true,
       QStringLiteral("C:\\C0\\Empty Run_Execution_Report.html"), QStringLiteral("C:\\C0")},
      {"no record", kRecordC, QStringLiteral("C:\\Nowhere"), QStringLiteral("C:\\N"), 0, false, QStringLiteral("="),
       QStringLiteral("C:\\N")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OSAReportParams params = Params(k.record, k.source, k.outDir, k.type);
    QString out = QStringLiteral("previous");
    const retcode rc = Generate(params, &out);
    EXPECT_EQ(rc.IsSuccess(), k.success);
    EXPECT_EQ(out, k.output == QStringLiteral("=") ? QStringLiteral("previous") : k.output);
    EXPECT_EQ(QString::fromStdU16String(params.GetOutDir().GetWString()), k.shownOut);
    if (k.success) {
      EXPECT_TRUE(fs::exists(Local(out))) << out.toStdString();
    }
  }
  // Excel's failure is an HRESULT-kind 232 that leaves the generator's previous path; every failure is
  // posted.
  CKesSA_ReportGenerator generator;
  QString out;
  ASSERT_TRUE(generator.GenerateReport(Params(kRecordC, c, QStringLiteral("C:\\C3"), 3), &out, nullptr, nullptr, 0)
                  .IsSuccess());
  const retcode excel = generator.GenerateReport(Params(kRecordC, c, QStringLiteral("C:\\C2"), 2), &out, nullptr, nullptr, 0);
  EXPECT_EQ(out, QStringLiteral("C:\\C3\\Empty Run_Execution_Report.txt"));
  EXPECT_EQ(excel.GetKind(), RCK_HRESULT);
  EXPECT_EQ(excel.GetCode(), 232);
  EXPECT_TRUE(MessagePosted("Failed to convert XML data.\n"));
  // The record's folder still holds the record: no report ever emptied it.
  EXPECT_TRUE(fs::exists(Local(a) / "Fleet Audit.xml"));
  EXPECT_TRUE(fs::exists(Local(a) / "Fleet Audit_log.xml"));
}

TEST_F(Generator, TypeSevenMakesTheTemplateAndNoPages) {
  const QString source = CopyRecord(kRecordA);
  QString out;
  EXPECT_TRUE(Generate(Params(kRecordA, source, QStringLiteral("C:\\T7"), 7), &out).IsSuccess());
  EXPECT_EQ(out, QStringLiteral("C:\\T7\\index.htm"));
  EXPECT_TRUE(fs::exists(Drive() / "T7/style.css"));
  EXPECT_TRUE(fs::is_directory(Drive() / "T7/Data"));
  EXPECT_FALSE(fs::exists(Drive() / "T7/index.htm"));
}

TEST_F(Generator, ConsoleLogIsCopiedBesideThePages) {
  const QString source = CopyRecord(kRecordA);
  WriteAll(Drive() / "Logs/run.txt", "console");
  OSAReportParams params = Params(kRecordA, source, QStringLiteral("C:\\WithLog"), 1);
  params.SetStringW(OSAReportParams::kClog, u"C:\\Logs\\run.txt");
  QString out;
  ASSERT_TRUE(Generate(params, &out).IsSuccess());
  EXPECT_EQ(ReadAll(Drive() / "WithLog/execLog.txt"), "console");
}

struct Progress {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> calls;
};

void Record(int percent, const char16_t* text, long data) {
  auto* progress = reinterpret_cast<Progress*>(data);
  std::lock_guard<std::mutex> lock(progress->mutex);
  progress->calls.emplace_back(percent, QString::fromUtf16(text).toStdString());
}

TEST_F(Generator, CallbackSeesWhatTheReportPostsInOrder) {
  const QString source = CopyRecord(kRecordA);
  Progress progress;
  QString out;
  ASSERT_TRUE(Generate(Params(kRecordA, source, QStringLiteral("C:\\P"), 3), &out, nullptr, &Record,
                       reinterpret_cast<long>(&progress))
                  .IsSuccess());
  std::lock_guard<std::mutex> lock(progress.mutex);
  ASSERT_FALSE(progress.calls.empty());
  // Quick changes may arrive merged; what arrives comes in order, and the last change always arrives.
  const std::vector<std::string> posted{"Initializing...", "Processing WS01 [1/3]", "Processing WS03 [2/3]",
                                        "Processing SRV01 [3/3]"};
  std::size_t at = 0;
  int last = -1;
  for (const auto& [percent, text] : progress.calls) {
    while (at < posted.size() && posted[at] != text) ++at;
    ASSERT_LT(at, posted.size()) << text << " out of order";
    EXPECT_GE(percent, last) << text;
    last = percent;
  }
  EXPECT_EQ(progress.calls.back(), (std::pair<int, std::string>{100, "Processing SRV01 [3/3]"}));
}

struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, std::string>> calls;

  static void Callback(int percent, const char16_t* text, long data) {
    auto* self = reinterpret_cast<Waiter*>(data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls.emplace_back(percent, QString::fromUtf16(text).toStdString());
    self->changed.notify_all();
  }
  std::pair<int, std::string> Next(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return calls.size() >= count; });
    return calls[count - 1];
  }
};

TEST(GeneratorFeedback, InitialisingThenPercentagesAndSubtasks) {
  Waiter waiter;
  OpenGenerator generator;
  generator.RegisterForFeedback(&Waiter::Callback, reinterpret_cast<long>(&waiter));
  generator.feedbackStartSystem();
  generator.feedbackSet(5, u"Initializing...");
  EXPECT_EQ(waiter.Next(1), (std::pair<int, std::string>{-1, "Initializing..."})) << "no total, no percentage";
  generator.feedbackSetTotalObjectCount(4);
  generator.feedbackSet(1, u"Processing %s", u"WS01");
  EXPECT_EQ(waiter.Next(2), (std::pair<int, std::string>{25, "Processing WS01 [1/4]"}));
  generator.feedbackSetSubtaskPercent(1, 3);
  EXPECT_EQ(waiter.Next(3), (std::pair<int, std::string>{25, "Processing WS01 [1/4] (33%)"}));
  generator.feedbackSet(-1, u"Generating output data, please wait...");
  EXPECT_EQ(waiter.Next(4), (std::pair<int, std::string>{25, "Generating output data, please wait... (33%)"}))
      << "a percentage is never taken back";
  generator.feedbackStopSystem();
  generator.feedbackSet(2, u"after the stop");
  std::lock_guard<std::mutex> lock(waiter.mutex);
  EXPECT_EQ(waiter.calls.size(), 4u) << "a stopped thread delivers nothing";
}

TEST_F(Generator, AbortStopsTheLoopsAndWritesWhatWasBuilt) {
  const QString source = CopyRecord(kRecordA);
  for (int type : {0, 1, 2, 3}) {
    SCOPED_TRACE(type);
    LONG abort = 1;
    QString out;
    const retcode rc = Generate(Params(kRecordA, source, QStringLiteral("C:\\Abort%1").arg(type), type), &out, &abort);
    EXPECT_TRUE(rc.IsSuccess());
    EXPECT_TRUE(fs::exists(Local(out))) << out.toStdString();
  }
  EXPECT_EQ(Files(Drive() / "Abort0"), (std::set<std::string>{"index.htm", "Fleet Audit_Execution_Report.html", "style.css"}));
  const std::string text = ReadAll(Drive() / "Abort3/Fleet Audit.txt");
  EXPECT_EQ(text.find("Computer >"), std::string::npos) << "no object was read";
  EXPECT_NE(text.find("Kestrava Report"), std::string::npos);
}

TEST_F(Generator, PagesNumberFromOneForEveryReportAndGenerator) {
  const QString source = CopyRecord(kRecordA);
  CKesSA_ReportGenerator first, second;
  QString out;
  ASSERT_TRUE(first.GenerateReport(Params(kRecordA, source, QStringLiteral("C:\\N1"), 0), &out, nullptr, nullptr, 0).IsSuccess());
  ASSERT_TRUE(first.GenerateReport(Params(kRecordA, source, QStringLiteral("C:\\N2"), 1), &out, nullptr, nullptr, 0).IsSuccess());
  ASSERT_TRUE(second.GenerateReport(Params(kRecordA, source, QStringLiteral("C:\\N3"), 1), &out, nullptr, nullptr, 0).IsSuccess());
  EXPECT_TRUE(fs::exists(Drive() / "N1/Computer_WS01_1.html"));
  EXPECT_TRUE(fs::exists(Drive() / "N2/Computer_Local Group_1.html"));
  EXPECT_TRUE(fs::exists(Drive() / "N3/Computer_Local Group_1.html"));

  // Two generators counting at once never share a number space.
  OpenGenerator a, b;
  std::vector<long> fromA, fromB;
  std::thread ta([&] { for (int i = 0; i < 1000; ++i) fromA.push_back(a.GetSessionUniqueID()); });
  std::thread tb([&] { for (int i = 0; i < 1000; ++i) fromB.push_back(b.GetSessionUniqueID()); });
  ta.join();
  tb.join();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(fromA[static_cast<std::size_t>(i)], i + 1);
    EXPECT_EQ(fromB[static_cast<std::size_t>(i)], i + 1);
  }
}

TEST_F(Generator, NamesFromManagedComputersStayInsideTheOutputFolder) {
  // A record whose object names and types hold path and markup characters.
  const fs::path folder = Drive() / "Records/Evil";
  const std::string header =
      "<Header><Name>Evil</Name><Description></Description><CreatorOwner>x</CreatorOwner><ScopeType>Computer</ScopeType>"
      "<ExecutionMode>0</ExecutionMode><VariableScope>0</VariableScope><TimeStamp>20130107100000.000000+060</TimeStamp></Header>";
  WriteAll(folder / "Evil.xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KesDOG Name=\"Evil\" Description=\"\">" + header +
               "<Metadata><Computer><Property data_type=\"8\" Category=\"\" atr_dataname=\"Owner\">Owner</Property>"
               "</Computer></Metadata><Data>"
               "<Computer Name=\"..\\..\\..\\escape\" Source=\"s\" Timestamp=\"20130107100000.000000+060\"><Owner>a</Owner></Computer>"
               "<Computer Name=\"a_b:c*?&lt;x&gt;\" Source=\"s\" Timestamp=\"20130107100000.000000+060\"><Owner>b</Owner></Computer>"
               "<Computer Name=\"a_b:c*?&lt;x&gt;\" Source=\"t\" Timestamp=\"20130107100000.000000+060\"><Owner>c</Owner></Computer>"
               "</Data></KesDOG>");
  WriteAll(folder / "Evil_log.xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KesDOG Name=\"Evil\" Description=\"\">" + header +
               "<Statistics /><Good_Nodes /><Error_Nodes /></KesDOG>");
  QString out;
  ASSERT_TRUE(Generate(Params({"Evil", "Evil"}, QStringLiteral("C:\\Records\\Evil"), QStringLiteral("C:\\Evil\\Out"), 0), &out)
                  .IsSuccess());
  std::set<std::string> pages;
  for (const std::string& name : Files(Drive() / "Evil/Out")) {
    if (name.rfind("Computer ", 0) == 0 || name.rfind("Computer_", 0) == 0) pages.insert(name);
  }
  // Underscores became blanks first; then every character a file name cannot hold became "_".
  EXPECT_EQ(pages, (std::set<std::string>{"Computer_.._.._.._escape_1.html", "Computer_a b_c___x__2.html",
                                          "Computer_a b_c___x__3.html"}));
  EXPECT_FALSE(fs::exists(Drive() / "escape_1.html"));
  const std::string index = ReadAll(Drive() / "Evil/Out/index.htm");
  EXPECT_NE(index.find("a_b:c*?&lt;x&gt;"), std::string::npos);
  EXPECT_EQ(index.find("<x>"), std::string::npos);
  // A log without any run: no execution report.
  EXPECT_FALSE(fs::exists(Drive() / "Evil/Out/Evil_Execution_Report.html"));
}

// Categories and classes that differ only in a digit read alike as element ids: every table of a page
// still has its own element, and its data is the array its page declares for it.
TEST_F(Generator, TablesOfAPageWhoseNamesReadAlikeKeepTheirOwnData) {
  const fs::path folder = Drive() / "Records/Alike";
  const std::string header =
      "<Header><Name>Alike</Name><Description></Description><CreatorOwner>x</CreatorOwner><ScopeType>Computer</ScopeType>"
      "<ExecutionMode>0</ExecutionMode><VariableScope>0</VariableScope><TimeStamp>20130107100000.000000+060</TimeStamp></Header>";
  const std::string stamp = "Source=\"s\" Timestamp=\"20130107100000.000000+060\"";
  WriteAll(folder / "Alike.xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KesDOG Name=\"Alike\" Description=\"\">" + header +
               "<Metadata><Computer>"
               "<Disk_1><Property data_type=\"8\" Category=\"\" atr_dataname=\"Label\">Label</Property></Disk_1>"
               "<Disk_2><Property data_type=\"8\" Category=\"\" atr_dataname=\"Label\">Label</Property></Disk_2>"
               "<Property data_type=\"8\" Category=\"Disk 1\" atr_dataname=\"Size_1\">Size 1</Property>"
               "<Property data_type=\"8\" Category=\"Disk 2\" atr_dataname=\"Size_2\">Size 2</Property>"
               "</Computer></Metadata><Data><Computer Name=\"PC1\" " + stamp + ">"
               "<Size_1 Category=\"Disk 1\">first size</Size_1><Size_2 Category=\"Disk 2\">second size</Size_2>"
               "<Disk_1 Name=\"one\" " + stamp + "><Label>first label</Label></Disk_1>"
               "<Disk_2 Name=\"two\" " + stamp + "><Label>second label</Label></Disk_2>"
               "</Computer></Data></KesDOG>");
  WriteAll(folder / "Alike_log.xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KesDOG Name=\"Alike\" Description=\"\">" + header +
               "<Statistics /><Good_Nodes /><Error_Nodes /></KesDOG>");
  const std::regex table("class='display' id='([^']+)'");
  const std::regex dataFile("src='\\./Data/([^']+)'");
  for (const int type : {0, 1}) {
    SCOPED_TRACE(type);
    const QString out = QStringLiteral("C:\\Alike\\T%1").arg(type);
    ASSERT_TRUE(Generate(Params({"Alike", "Alike"}, QStringLiteral("C:\\Records\\Alike"), out, type), nullptr).IsSuccess());
    std::string cells;  // every value, as each page's own tables hold them
    for (const std::string& name : Files(Local(out))) {
      if (name.find(".htm") == std::string::npos) continue;
      SCOPED_TRACE(name);
      const std::string page = ReadAll(Local(out) / name);
      std::string data;
      for (std::sregex_iterator at(page.begin(), page.end(), dataFile), end; at != end; ++at) {
        data += ReadAll(Local(out) / "Data" / QUrl::fromPercentEncoding(QByteArray::fromStdString((*at)[1])).toStdString());
      }
      std::set<std::string> ids;
      for (std::sregex_iterator at(page.begin(), page.end(), table), end; at != end; ++at) {
        const std::string id = (*at)[1];
        EXPECT_TRUE(ids.insert(id).second) << id << " twice";
        EXPECT_NE(page.find("'aaData': " + id + "_array,"), std::string::npos) << id;
        const std::size_t declared = data.find("var " + id + "_array = [");
        ASSERT_NE(declared, std::string::npos) << id;
        EXPECT_EQ(data.find("var " + id + "_array = [", declared + 1), std::string::npos) << id << " declared twice";
        cells += data.substr(declared, data.find("];", declared) - declared);
      }
    }
    // The data sheet shows its object's own values on its card; the table pages show them in tables.
    std::vector<std::string> values{"first label", "second label"};
    if (type == 1) values.insert(values.end(), {"first size", "second size"});
    for (const std::string& value : values) EXPECT_NE(cells.find(value), std::string::npos) << value;
  }
}

// Values, names and categories are decoded text: one that starts with U+FEFF reaches every report as it is.
TEST_F(Generator, TextsStartingWithAByteOrderMarkReachEveryReportAsTheyAre) {
  const fs::path folder = Drive() / "Records/Marks";
  const std::string header =
      "<Header><Name>Marks</Name><Description></Description><CreatorOwner>x</CreatorOwner><ScopeType>Computer</ScopeType>"
      "<ExecutionMode>0</ExecutionMode><VariableScope>0</VariableScope><TimeStamp>20130107100000.000000+060</TimeStamp></Header>";
  const std::string values[] = {"\uFEFFab", "\uFEFF\uFEFFx", "a\uFEFF"};
  std::string data;
  for (int i = 0; i < 3; ++i) {
    data += "<Computer Name=\"PC" + std::to_string(i + 1) + "\" Source=\"s\" Timestamp=\"20130107100000.000000+060\">"
            "<Owner>" + values[i] + "</Owner><Mark Category=\"\uFEFFcat\">m</Mark></Computer>";
  }
  WriteAll(folder / "Marks.xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KesDOG Name=\"Marks\" Description=\"\">" + header +
               "<Metadata><Computer><Property data_type=\"8\" Category=\"\" atr_dataname=\"Owner\">Owner</Property>"
               "<Property data_type=\"8\" Category=\"\uFEFFcat\" atr_dataname=\"Mark\">\uFEFFMark</Property>"
               "</Computer></Metadata><Data>" + data + "</Data></KesDOG>");
  WriteAll(folder / "Marks_log.xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KesDOG Name=\"Marks\" Description=\"\">" + header +
               "<Statistics /><Good_Nodes /><Error_Nodes /></KesDOG>");
  for (const int type : {0, 1, 3, 5}) {
    SCOPED_TRACE(type);
    const QString out = QStringLiteral("C:\\Marks\\T%1").arg(type);
    ASSERT_TRUE(Generate(Params({"Marks", "Marks"}, QStringLiteral("C:\\Records\\Marks"), out, type), nullptr).IsSuccess());
    std::string written;
    for (const auto& entry : fs::recursive_directory_iterator(Local(out)))
      if (entry.is_regular_file()) written += ReadAll(entry.path());
    for (const std::string& value : values) EXPECT_NE(written.find(value), std::string::npos) << value;
    EXPECT_NE(written.find("\uFEFFcat"), std::string::npos);
    // The pages name a value by its property; the text and XML reports by its element.
    if (type < 3) { EXPECT_NE(written.find("\uFEFFMark"), std::string::npos); }
  }
}

}  // namespace
}  // namespace nsScopeActionReportGenerator
