// The execution report, the text report and the table and data-sheet pages over the checked-in run
// records, and the tables they are built from.
#include <gtest/gtest.h>

#include <numeric>

#include "scopeaction/reports/tests/generator_fixture.h"
#include "scopeaction/reports/textpieces.h"

namespace nsScopeActionReportGenerator {
namespace {

namespace fs = std::filesystem;
using kes::testing::kRecordA;
using kes::testing::kRecordB;
using kes::testing::kRecordC;
using kes::testing::OpenGenerator;
using nsScopeActionData::DATA_SCOPE_OBJECT;
using nsScopeActionData::DATA_SCOPE_OBJECTS;
using nsScopeActionData::EDO_NODE_ERROR;
using nsScopeActionData::EDO_NODE_ERRORS;
using nsScopeActionData::OReportObjProperty;
using nsScopeActionData::OReportObjPropertyList;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Pages : public kes::testing::GeneratorTest {};

TEST_F(Pages, ExecutionReportCases) {
  struct Case {
    const char* name;
    kes::testing::RecordFixture record;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"one run: no history graph, table or tabs, an empty first cell", kRecordC,
       {"<table class='SARun_Statistics'><tr>\n<td align='center' width='400px'>",
        "id='ExecStat' class='googlegraphs' style='width: 400px; height: 200px;'"},
       {"RunHistory", "RunHistTab", "REPORT_BADNODES", "Report Home"}},
      {"three runs: a graph 600 wide; the operator cell rules; failed nodes", kRecordA,
       {"id='RunHistory' class='googlegraphs' style='width: 600px; height: 200px;'", "$( '#RunHistTab' ).tabs();",
        "'Anna Berg [KESTRAVA\\\\anna]','No'", "'Anna Berg [KESTRAVA\\\\anna] (as KESTRAVA\\\\svc-audit)','Yes'",
        "Failed Computer Nodes", "2 Computer nodes reported one or more errors.", "3 Processed Computer Nodes",
        "Nodes with some errors: 1", "Execution<BR/>Time"},
       {"Report Home", "Execution<BR/>Duration"}},
      {"forty runs: a graph 1000 wide", kRecordB,
       {"style='width: 1000px; height: 200px;'", "1 Processed User Nodes"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString source = CopyRecord(c.record);
    CKesSA_ReportGenerator generator;
    QString out;
    ASSERT_TRUE(generator.GenerateExecutionReport(Params(c.record, source, QStringLiteral("C:\\Exec"), 1), &out, nullptr)
                    .IsSuccess());
    const std::string page = ReadAll(Local(out));
    for (const std::string& part : c.present) EXPECT_TRUE(Has(page, part)) << part;
    for (const std::string& part : c.absent) EXPECT_FALSE(Has(page, part)) << part;
  }
}

TEST_F(Pages, ExecutionReportRatesOfRunsWithoutNodesAreZero) {
  // Record C with its one run recorded twice, so that the history is shown.
  const QString source = CopyRecord(kRecordC);
  const fs::path log = Local(source) / "Empty Run_log.xml";
  std::string text = ReadAll(log);
  const std::size_t begin = text.find("\t\t<RunStat>");
  const std::size_t end = text.find("</RunStat>\n") + 11;
  text.insert(end, text.substr(begin, end - begin));
  WriteAll(log, text);
  CKesSA_ReportGenerator generator;
  QString out;
  ASSERT_TRUE(generator.GenerateExecutionReport(Params(kRecordC, source, QStringLiteral("C:\\Rates"), 3), &out, nullptr)
                  .IsSuccess());
  const std::string report = ReadAll(Local(out));
  EXPECT_TRUE(Has(report, "Scope Object Count: 0\r\nObjects with some errors: 0"));
  EXPECT_TRUE(Has(report, "Yes        0                  0                      0%                     0                "
                          "0                    0                  0                 0%"))
      << report;
  EXPECT_TRUE(Has(report, "0 User nodes reported one or more errors."));
  EXPECT_FALSE(Has(report, "Object Name")) << "no node tables";
}

TEST_F(Pages, ExecutionReportFailsForALogWithoutRuns) {
  const QString source = CopyRecord(kRecordA);
  WriteAll(Local(source) / "Fleet Audit_log.xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KesDOG Name=\"Fleet Audit\" Description=\"\"><Header><Name>Fleet "
           "Audit</Name><ScopeType>Computer</ScopeType></Header><Statistics /><Good_Nodes /><Error_Nodes /></KesDOG>");
  CKesSA_ReportGenerator generator;
  QString out = QStringLiteral("x");
  const retcode rc = generator.GenerateExecutionReport(Params(kRecordA, source, QStringLiteral("C:\\NoRuns"), 0), &out, nullptr);
  EXPECT_EQ(rc, retcode(DWORD{ERROR_INVALID_DATA}));
  EXPECT_TRUE(out.isEmpty());
  EXPECT_FALSE(fs::exists(Drive() / "NoRuns/Fleet Audit_Execution_Report.html"));
  // Unsupported types answer 50.
  const retcode xml = generator.GenerateExecutionReport(Params(kRecordA, source, QStringLiteral("C:\\NoRuns"), 5), &out, nullptr);
  EXPECT_EQ(xml.GetKind(), RCK_HRESULT);
  EXPECT_EQ(xml.GetCode(), 50);
}

// A folder where the execution report's file should go: the report cannot be written there, and that is
// the answer, with no path to what it left, however it is asked for.
TEST_F(Pages, AnExecutionReportThatCannotBeWrittenIsAFailure) {
  const QString a = CopyRecord(kRecordA);
  const QString c = CopyRecord(kRecordC);
  // The template is copied into an HTML report's folder after the folder is emptied: it brings the block.
  fs::create_directories(templates_ / "Empty Run_Execution_Report.html" / "inside");
  struct Case {
    const char* name;
    bool alone;  // GenerateExecutionReport, else GenerateReport
    kes::testing::RecordFixture record;
    QString source;
    int type;
    const char* blocked;  // under C:\Blocked
  };
  const Case cases[] = {
      {"text, alone", true, kRecordA, a, 3, "Fleet Audit_Execution_Report.txt"},
      {"HTML, alone", true, kRecordA, a, 0, "Fleet Audit_Execution_Report.html"},
      {"text report of a record without report data", false, kRecordC, c, 3, "Empty Run_Execution_Report.txt"},
      {"HTML report of a record without report data", false, kRecordC, c, 0, "Empty Run_Execution_Report.html"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(Drive() / "Blocked");
    fs::create_directories(Drive() / "Blocked" / k.blocked / "inside");
    CKesSA_ReportGenerator generator;
    QString out = QStringLiteral("previous");
    const OSAReportParams params = Params(k.record, k.source, QStringLiteral("C:\\Blocked"), k.type);
    const retcode rc = k.alone ? generator.GenerateExecutionReport(params, &out, nullptr)
                               : generator.GenerateReport(params, &out, nullptr, nullptr, 0);
    EXPECT_FALSE(rc.IsSuccess());
    EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    EXPECT_TRUE(fs::is_directory(Drive() / "Blocked" / k.blocked));
  }
}

TEST_F(Pages, ReportHomeOnlyWithAHomeLink) {
  WriteAll(templates_ / "report_master.html", "[*NAVIGATOR*]|[*REPORT_BOBY*]");
  const QString source = CopyRecord(kRecordA);
  QString out;
  CKesSA_ReportGenerator generator;
  ASSERT_TRUE(generator.GenerateReport(Params(kRecordA, source, QStringLiteral("C:\\Home"), 1), &out, nullptr, nullptr, 0)
                  .IsSuccess());
  EXPECT_EQ(ReadAll(Drive() / "Home/Fleet Audit_Execution_Report.html").rfind("<a href='index.htm'>Report Home</a>|", 0), 0u);
  ASSERT_TRUE(generator.GenerateExecutionReport(Params(kRecordA, source, QStringLiteral("C:\\Alone"), 0), &out, nullptr)
                  .IsSuccess());
  EXPECT_EQ(ReadAll(Local(out)).rfind("|", 0), 0u) << "no navigation";
  EXPECT_TRUE(fs::exists(Drive() / "Alone/Data/REPORT_GOODNODES_table_id.js")) << "its tables in data files";
}

// The historical nodes come from the data document: the one a whole report has open, or the one the
// execution report alone opens for them. Both name the same nodes, after the tables read that document.
TEST_F(Pages, ExecutionReportNamesTheHistoricalNodesWhicheverWayItIsMade) {
  const QString source = CopyRecord(kRecordA);
  const fs::path data = Local(source) / "Fleet Audit.xml";
  std::string xml = ReadAll(data);
  const std::string value = "<Drive>D:</Drive>";
  ASSERT_NE(xml.find(value), std::string::npos);
  xml.replace(xml.find(value), value.size(), "<Drive Historica_Data=\"20130106100000\">D:</Drive>");
  WriteAll(data, xml);
  // WS01 has a value from history already; WS03 gets one.
  const std::string line = "Nodes answered from history (stored inventory, not read live): 2: WS01, WS03";
  struct Case {
    const char* name;
    int type;
    bool whole;
    const char* page;
  };
  const Case cases[] = {
      {"HTML tables", 1, true, "Whole/Fleet Audit_Execution_Report.html"},
      {"data sheets", 0, true, "Whole/Fleet Audit_Execution_Report.html"},
      {"text, alone", 3, false, "Alone/Fleet Audit_Execution_Report.txt"},
      {"HTML alone", 0, false, "Alone/Fleet Audit_Execution_Report.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKesSA_ReportGenerator generator;
    QString out;
    const retcode rc = c.whole ? generator.GenerateReport(Params(kRecordA, source, QStringLiteral("C:\\Whole"), c.type),
                                                          &out, nullptr, nullptr, 0)
                               : generator.GenerateExecutionReport(
                                     Params(kRecordA, source, QStringLiteral("C:\\Alone"), c.type), &out, nullptr);
    ASSERT_TRUE(rc.IsSuccess());
    EXPECT_TRUE(Has(ReadAll(Drive() / c.page), line));
  }
  // A generator used for a whole report, and then for the execution report alone of another copy of the
  // record, reads that copy's data: not the document it had open before.
  const fs::path copy = Drive() / "Records" / "A2";
  fs::create_directories(copy);
  fs::copy(fs::path(KES_REPORT_RECORDS) / "A", copy,
           fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  CKesSA_ReportGenerator generator;
  QString out;
  ASSERT_TRUE(
      generator.GenerateReport(Params(kRecordA, source, QStringLiteral("C:\\First"), 1), &out, nullptr, nullptr, 0)
          .IsSuccess());
  ASSERT_TRUE(generator.GenerateExecutionReport(Params(kRecordA, QStringLiteral("C:\\Records\\A2"),
                                                       QStringLiteral("C:\\Second"), 3), &out, nullptr)
                  .IsSuccess());
  EXPECT_TRUE(Has(ReadAll(Local(out)), "Nodes answered from history (stored inventory, not read live): 1: WS01"));
}

TEST(TextPieces, AppendsPastTwoThousandCharacters) {
  const struct {
    const char* name;
    std::vector<int> lengths;
    std::vector<bool> due;
  } cases[] = {
      {"1000-character objects: after the third, then every third", {1000, 1000, 1000, 1000, 1000, 1000, 1000},
       {false, false, true, false, false, true, false}},
      {"one of 5000 characters: in the first append", {5000, 10}, {true, false}},
      {"exactly 2048 is not past it", {2048, 1}, {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextPieces pieces;
    QString written;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      const bool due = pieces.Add(QString(c.lengths[i], u'x'));
      EXPECT_EQ(due, c.due[i]) << i;
      if (due) written += pieces.Take();
    }
    written += pieces.Take();
    EXPECT_EQ(written.size(), std::accumulate(c.lengths.begin(), c.lengths.end(), qsizetype{0}) +
                                  static_cast<qsizetype>(c.lengths.size()))
        << "every text once, each with its line end";
  }
}

TEST_F(Pages, TextReportHeadingAndBareForm) {
  const QString c = CopyRecord(kRecordC);
  OpenGenerator generator;
  ASSERT_TRUE(generator.Open(c, QString::fromLatin1(kRecordC.name)).IsSuccess());
  QString error = QStringLiteral("stale");
  fs::create_directories(Drive() / "Text");
  ASSERT_EQ(generator.generateTextReport(0, QStringLiteral("C:\\Text\\heading.txt"), &error), 0);
  EXPECT_TRUE(error.isEmpty());
  const std::string rule = std::string(36, '-') + "\r\n";
  EXPECT_EQ(ReadAll(Drive() / "Text/heading.txt"),
            "Kestrava Report\r\n" + rule + "Empty Run\r\nNothing was reported\r\nExecuted by Ben Cole [KESTRAVA\\ben] on "
            "1/7/2013 10:00 AM\r\n\r\nScope Object Count: 0\r\nObjects with some errors: 0\r\n" + rule + "\r\n\r\n");
  ASSERT_EQ(generator.generateTextReport(1, QStringLiteral("C:\\Text\\bare.txt"), &error), 0);
  EXPECT_TRUE(fs::exists(Drive() / "Text/bare.txt"));
  EXPECT_EQ(fs::file_size(Drive() / "Text/bare.txt"), 0u) << "no objects: an empty file";

  OpenGenerator withoutDescription;
  ASSERT_TRUE(withoutDescription.Open(CopyRecord(kRecordB), QString::fromLatin1(kRecordB.name)).IsSuccess());
  ASSERT_EQ(withoutDescription.generateTextReport(0, QStringLiteral("C:\\Text\\b.txt"), &error), 0);
  EXPECT_TRUE(ReadAll(Drive() / "Text/b.txt").rfind("Kestrava Report\r\n" + rule + "Password Age\r\nExecuted by", 0) == 0)
      << "no line for an empty Description";
  EXPECT_NE(generator.generateTextReport(0, QStringLiteral("C:\\Missing\\Folder\\x.txt"), &error), 0);
}

TEST_F(Pages, TablesOfObjectsAndErrors) {
  OpenGenerator generator;
  DATA_SCOPE_OBJECT partial;
  partial.sName = QStringLiteral("PC<1>");
  partial.sSource = QStringLiteral("dom");
  partial.bPartial = true;
  DATA_SCOPE_OBJECT plain;
  plain.sName = QStringLiteral("PC2");
  EDO_NODE_ERROR error;
  error.node = partial;
  error.actionType = nsScopeActionData::EDO_CRITICAL;
  error.sError = QStringLiteral("down");
  const EDO_NODE_ERRORS errors{error};
  DATA_SCOPE_OBJECTS objects;
  objects.push_back(partial);
  objects.push_back(plain);

  for (const auto& [mode, columns] : {std::pair{KSAS_NORMAL, 4u}, std::pair{KSAS_RERUN_MERGE, 5u}, std::pair{KSAS_RERUN_FAILED, 4u}}) {
    SCOPED_TRACE(mode);
    generator.m_RunStat.execMode = mode;
    CDataTable table;
    generator.dataMakeTable(errors, &table);
    EXPECT_EQ(table.GetColCount(), columns);
    CKesSA_ReportGenerator::TextTable rows;
    generator.dataMakeTable(errors, &rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].size(), static_cast<qsizetype>(columns));
    EXPECT_EQ(rows[1].last(), QStringLiteral("down"));
    EXPECT_EQ(rows[1][columns - 2], QStringLiteral("Critical Error"));
    if (columns == 5) {
      EXPECT_EQ(rows[1][2], QStringLiteral("Yes"));
    }
  }

  CDataTable table;
  generator.dataMakeTable(objects, &table);
  EXPECT_EQ(table.GetRowData(0, 0), QStringLiteral("<span class=\\'rhist_Partial\\'>PC&lt;1&gt;</span>"));
  EXPECT_EQ(table.GetRowData(0, 3), QStringLiteral("<span class=\\'rhist_Partial\\'>Yes</span>"));
  EXPECT_EQ(table.GetRowData(1, 0), QStringLiteral("PC2"));
  EXPECT_EQ(table.GetRowData(1, 3), QStringLiteral("No"));
  CKesSA_ReportGenerator::TextTable rows;
  generator.dataMakeTable(objects, &rows);
  EXPECT_EQ(rows[1], (QStringList{QStringLiteral("PC<1>"), QStringLiteral("dom"), QString(), QStringLiteral("Yes")}));

  // An abort keeps the rows built so far and leaves the rest empty.
  LONG abort = 1;
  ASSERT_FALSE(generator.Open(QStringLiteral("C:\\Nowhere"), QStringLiteral("x"), &abort).IsSuccess());
  generator.dataMakeTable(objects, &rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (QStringList{QString(), QString(), QString(), QString()}));
}

TEST_F(Pages, PropertyTableColumnsAndCells) {
  const QString source = CopyRecord(kRecordA);
  OpenGenerator generator;
  ASSERT_TRUE(generator.Open(source, QString::fromLatin1(kRecordA.name)).IsSuccess());
  DATA_SCOPE_OBJECTS roots;
  generator.m_Database.read_ScopeObjects(roots, 0);
  ASSERT_EQ(roots.size(), 3u);
  // Only "OS Name" is listed; the values of a listed property only come, so a column is added for any
  // value whose name the list lacks.
  OReportObjPropertyList props;
  OReportObjProperty os;
  os.SetStringW("_Name", u"OS Name");
  os.SetStringW("_AtrName", u"OS_Name");
  os.SetStringW("_Cat", u"Operating System");
  os.SetInt32("_Type", SDT_TEXT);
  props.AddTail(os);
  OReportObjProperty memory;
  memory.SetStringW("_Name", u"Total Memory");
  memory.SetStringW("_AtrName", u"Total_Memory");
  memory.SetInt32("_Type", SDT_UINT64);
  CDataTable table;
  generator.dataMakeTable(roots, props, &table, false, true);
  EXPECT_EQ(table.GetColCount(), 4u);
  EXPECT_EQ(table.GetColName(3), QStringLiteral("OS Name"));
  EXPECT_EQ(table.GetRowCount(), 3u);
  EXPECT_EQ(table.GetRowData(0, 0), QStringLiteral("WS01"));
  EXPECT_EQ(table.GetRowData(0, 2),
            QStringLiteral("<img alt=\\'\\' class=\\'histdata_icon\\' src=\\'img/noImage.png\\'/><span class=\\'prop_inv\\'>1/6/2013 10:00 AM</span>"))
      << "history data: the inventory tag";
  EXPECT_EQ(table.GetRowData(1, 2), QStringLiteral("1/7/2013 10:05 AM")) << "live data: when it was recorded";
  EXPECT_EQ(table.GetRowData(0, 3), QStringLiteral("Windows 10 \\'Pro\\' &amp; \\&quot;more\\&quot;"));

  CDataTable plain(0);
  generator.dataMakeTable(roots, props, &plain, false, false);
  EXPECT_EQ(plain.GetRowData(0, 2), QStringLiteral("1/6/2013 10:00 AM")) << "no tag without the flag";

  // Objects without values leave their rows out at the end.
  OReportObjPropertyList memoryOnly;
  memoryOnly.AddTail(memory);
  CDataTable memoryTable(0);
  generator.dataMakeTable(roots, memoryOnly, &memoryTable, false, false);
  EXPECT_EQ(memoryTable.GetRowCount(), 2u) << "SRV01, the last, has no memory value";
  EXPECT_EQ(memoryTable.GetColDataType(3), SDT_UINT64);

  // A name two columns share: a value goes to the first one at or after where the table's last search
  // ended, so the same property's values change columns from row to row.
  OReportObjPropertyList twice;
  twice.AddTail(os);
  twice.AddTail(memory);
  twice.AddTail(os);
  CDataTable shared(0);
  generator.dataMakeTable(roots, twice, &shared, false, false);
  ASSERT_EQ(shared.GetColCount(), 6u);
  EXPECT_EQ(shared.GetRowData(0, 3), QStringLiteral("Windows 10 'Pro' & \"more\""));
  EXPECT_EQ(shared.GetRowData(0, 5), QStringLiteral("Windows 10 'Pro' & \"more\""));
  EXPECT_EQ(shared.GetRowData(1, 3), QString());
  EXPECT_EQ(shared.GetRowData(1, 5), QStringLiteral("Windows 11"));
  generator.m_Database.CloseHandleReport(roots);
}

TEST(DataModelDescription, Forms) {
  OReportObjPropertyList five;
  for (const char16_t* name : {u"A", u"B", u"C", u"D", u"E"}) {
    OReportObjProperty p;
    p.SetStringW("_Name", name);
    five.AddTail(p);
  }
  OReportObjPropertyList two;
  two.AddTail(five.GetAt(five.GetHeadPosition()));
  const struct {
    const char16_t* type;
    const char16_t* category;
    const OReportObjPropertyList* props;
    const char* text;
  } cases[] = {
      {nullptr, u"Software Information", &five, "View the Software information (A, B, C, D...)"},
      {u"Local Group", u"Members  INFORMATION of it", &two, "View the Members information of all Local Group objects (A...)"},
      {u"", u"Disk", &two, "View the Disk information (A...)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenGenerator::getDataModelDescription(c.type, c.category, *c.props).toStdString(), c.text);
  }
}

TEST_F(Pages, DataSheetIndexOfOneRootIsItsCard) {
  const QString source = CopyRecord(kRecordB);
  CKesSA_ReportGenerator generator;
  QString out;
  ASSERT_TRUE(generator.GenerateReport(Params(kRecordB, source, QStringLiteral("C:\\One"), 0), &out, nullptr, nullptr, 0)
                  .IsSuccess());
  const std::string index = ReadAll(Drive() / "One/index.htm");
  EXPECT_TRUE(Has(index, "<table class='rootObjectDataCard'>"));
  EXPECT_TRUE(Has(index, "<span class='robjName'>anna</span>")) << "no navigation on the card";
  EXPECT_FALSE(Has(index, "rootObjectList_Table"));
  EXPECT_EQ(Files(Drive() / "One"), (std::set<std::string>{"index.htm", "Password Age_Execution_Report.html", "style.css"}));
}

}  // namespace
}  // namespace nsScopeActionReportGenerator
