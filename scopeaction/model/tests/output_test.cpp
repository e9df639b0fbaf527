#include <gtest/gtest.h>

#include <filesystem>

#include "scopeaction/model/centralclient.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "scopeaction/model/output.h"
#include "scopeaction/model/tests/fixtures.h"
#include "scopeaction/model/tests/root_fixture.h"

namespace {

using kes::testing::NewDocument;
using kes::testing::Reread;
using kes::testing::W;

class OutputTest : public kes::testing::DefinitionRootTest {
 protected:
  // A file of this computer with some text; its Windows path.
  QString MakeFile(const char* relative) {
    WriteAll(Drive() / relative, "report");
    return "C:\\" + QString(relative).replace('/', '\\');
  }
};

TEST_F(OutputTest, SectionDefaultsAndRoundTrip) {
  SAO_Output output;
  EXPECT_EQ(output.GetConvertType(), SCVT_HTML_REPORT);
  EXPECT_EQ(output.IsAutoOpen(), 1);
  EXPECT_EQ(output.IsAutoCloseWnd(), 1);
  output.SetOutputFolder(u"C:\\Out");
  output.SetConvertType(SCVT_EXCEL);
  output.SetAutoOpen(0);
  output.SetAutoCloseWnd(0);
  output.SetPostExecCmd(u"notify.cmd \"done\"");

  auto document = NewDocument();
  ASSERT_EQ(output.Save(document.get()), 0u);
  SAO_Output loaded;
  ASSERT_EQ(loaded.Load(Reread(*document).get()), 0u);
  EXPECT_EQ(loaded, output);

  ASSERT_EQ(loaded.Load(NewDocument().get()), 0x80090005u);
  EXPECT_EQ(loaded, SAO_Output());
  output.SetPostExecCmd(nullptr);
  EXPECT_TRUE(output.GetPostExecCmd().isEmpty());
}

TEST_F(OutputTest, OutputFolderIsResolvedAndCreated) {
  SAO_Output output;
  EXPECT_EQ(output.GetOutputFolder(0, u"Daily"), "");

  const QString reports = SAO_GetCentralClient()->KesAppData_GetOutputDir("Riruz Ivaredu d8\\Reports", nullptr);
  ASSERT_TRUE(reports.endsWith("\\Riruz Ivaredu d8\\Reports"));
  const QString folder = output.GetOutputFolder(1, u"Daily");
  EXPECT_EQ(folder, reports + "\\Daily");
  EXPECT_TRUE(Uxfiles::FileExists(folder));

  output.SetOutputFolder(u"C:\\Out\\Runs");
  EXPECT_EQ(output.GetOutputFolder(0, u"Daily"), "C:\\Out\\Runs");
  EXPECT_EQ(output.GetOutputFolder(1, u"Daily"), "C:\\Out\\Runs\\Daily");
  EXPECT_TRUE(std::filesystem::is_directory(Drive() / "Out" / "Runs" / "Daily"));

  // A name holding separators stays one folder inside the output folder, in its file-safe form.
  EXPECT_EQ(output.GetOutputFolder(1, u"..\\..\\Escaped"), "C:\\Out\\Runs\\.._.._Escaped");
  EXPECT_EQ(output.GetOutputFolder(1, u"Disk: C/D"), "C:\\Out\\Runs\\Disk_ C_D");
  EXPECT_TRUE(std::filesystem::is_directory(Drive() / "Out" / "Runs" / ".._.._Escaped"));
  EXPECT_FALSE(std::filesystem::exists(Drive() / "Escaped"));
  EXPECT_FALSE(std::filesystem::exists(Drive() / "Out" / "Escaped"));
}

TEST_F(OutputTest, ReportSlots) {
  const QString excel = MakeFile("Reports/run.xls");
  SAO_History history;
  struct Case {
    SAO_CONVERTYPE format;
    bool slot;
  };
  const Case cases[] = {{SCVT_HTML_DATASHEET, true}, {SCVT_HTML_REPORT, true}, {SCVT_TEXT, true},
                        {SCVT_EXCEL, true},          {SCVT_TEXT_BARE, false}, {static_cast<SAO_CONVERTYPE>(9), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    history.SetGeneratedReportFilePath(c.format, W(excel));
    EXPECT_EQ(history.GetLastReportFormat(), c.format);
    EXPECT_EQ(history.GetGeneratedReportFilePath(SCVT_NONE), c.slot ? excel : "");
    EXPECT_EQ(history.GetGeneratedReportFilePath(c.format), c.slot ? excel : "");
    EXPECT_EQ(history.IsGeneratedReportValid(c.format), c.slot ? 1 : 0);
    EXPECT_EQ(history.GetGeneratedReportFileTime(c.format).IsValid(), c.slot);
  }
  // A missing file keeps its path, with no time and not valid.
  history.SetGeneratedReportFilePath(SCVT_TEXT, u"C:\\Reports\\gone.txt");
  EXPECT_EQ(history.GetGeneratedReportFilePath(SCVT_NONE), "C:\\Reports\\gone.txt");
  EXPECT_FALSE(history.GetGeneratedReportFileTime(SCVT_TEXT).IsValid());
  EXPECT_EQ(history.IsGeneratedReportValid(SCVT_TEXT), 0);
  history.SetGeneratedReportFilePath(SCVT_NONE, u"C:\\x");
  EXPECT_EQ(history.GetGeneratedReportFilePath(SCVT_NONE), "");
  EXPECT_EQ(history.GetGeneratedReportFilePath(SCVT_EXCEL), excel);
  history.ResetGeneratedReportFilePath();
  EXPECT_EQ(history.GetGeneratedReportFilePath(SCVT_EXCEL), "");
}

TEST_F(OutputTest, StatusTexts) {
  SAO_History history;
  history.SetLastRunExecStatus(5, nullptr);
  EXPECT_EQ(history.GetLastStatus(), 5);
  EXPECT_FALSE(history.GetLastStatusStr().isEmpty());
  EXPECT_EQ(history.GetLastStatusStr(), Uxwin32::GetErrorString(5));
  history.SetLastRunExecStatus(0x1F, u"Stopped by the user");
  EXPECT_EQ(history.GetLastStatusStr(), "Stopped by the user");
  EXPECT_EQ(history.IsDefined(), 0);
  EXPECT_EQ(history.GetLastExecDateStr(nullptr), "Undefined");
}

TEST_F(OutputTest, HistoryRoundTripAndReset) {
  const QString excel = MakeFile("Reports/run.xls");
  const QString html = MakeFile("Reports/index.htm");
  SAO_History history;
  history.SetLastRunExecStatus(0x8007052E, u"Logon failure");
  KESTIMESTAMP when;
  when.SetString(u"20130107101500");
  history.SetLastExecuted(when);
  history.SetLastExecutionAccount(u"EXAMPLE\\alice");
  history.SetExecCredentialUsed(u"EXAMPLE\\admin");
  history.SetNodeCounts(40, 38, 3);
  history.SetLastExecMode(KSAS_RERUN_FAILED);
  history.SetConsoleFilePath(u"C:\\Reports\\Daily\\Console - Daily.txt");
  history.SetLastOutputFolder(u"C:\\Reports\\Daily");
  history.SetGeneratedReportFilePath(SCVT_HTML_REPORT, W(html));
  history.SetGeneratedReportFilePath(SCVT_EXCEL, W(excel));
  history.SetLastDuration(u"00:04:12");
  ASSERT_TRUE(history.GetGeneratedReportFileTime(SCVT_EXCEL).IsValid());

  auto document = NewDocument();
  ASSERT_EQ(history.Save(document.get()), 0u);
  SAO_History loaded;
  ASSERT_EQ(loaded.Load(Reread(*document).get()), 0u);
  EXPECT_EQ(loaded.GetLastStatus(), static_cast<LONG>(0x8007052E));
  EXPECT_EQ(loaded.GetLastStatusStr(), "Logon failure");
  EXPECT_EQ(loaded.GetLastExecDate()->GetString(), when.GetString());
  EXPECT_EQ(loaded.GetLastExecutionAccount(), "EXAMPLE\\alice");
  EXPECT_EQ(loaded.GetLastCredentialUsed(), "EXAMPLE\\admin");
  EXPECT_EQ(loaded.GetLastGrandTotalNodeCount(), 40u);
  EXPECT_EQ(loaded.GetLastTotalNodeCount(), 38u);
  EXPECT_EQ(loaded.GetLastFailedNodeCount(), 3u);
  EXPECT_EQ(loaded.GetLastExecMode(), KSAS_RERUN_FAILED);
  EXPECT_EQ(loaded.GetConsoleFilePath(), history.GetConsoleFilePath());
  EXPECT_EQ(loaded.GetLastOutputFolder(), "C:\\Reports\\Daily");
  EXPECT_EQ(loaded.GetLastReportFormat(), SCVT_EXCEL);
  EXPECT_EQ(loaded.GetGeneratedReportFilePath(SCVT_HTML_REPORT), html);
  EXPECT_EQ(loaded.GetGeneratedReportFileTime(SCVT_EXCEL).GetString(),
            history.GetGeneratedReportFileTime(SCVT_EXCEL).GetString());
  EXPECT_EQ(loaded.GetGeneratedReportFileTime(SCVT_HTML_REPORT).GetString(),
            history.GetGeneratedReportFileTime(SCVT_HTML_REPORT).GetString());
  EXPECT_FALSE(loaded.GetGeneratedReportFileTime(SCVT_TEXT).IsValid());
  EXPECT_EQ(loaded.GetLastDuration(), "00:04:12");

  loaded.Reset();
  EXPECT_EQ(loaded.GetLastStatus(), 0);
  EXPECT_EQ(loaded.IsDefined(), 0);
  EXPECT_EQ(loaded.GetLastGrandTotalNodeCount(), 0u);
  EXPECT_EQ(loaded.GetGeneratedReportFilePath(SCVT_EXCEL), "");
  EXPECT_EQ(loaded.GetLastOutputFolder(), "C:\\Reports\\Daily");

  EXPECT_EQ(loaded.Load(NewDocument().get()), 0x80090005u);
}

TEST_F(OutputTest, OpenConsoleFile) {
  SAO_History history;
  EXPECT_EQ(history.OpenConsoleFilePath(nullptr), 2u);
  history.SetConsoleFilePath(u"C:\\Reports\\Console - Daily.txt");
  EXPECT_EQ(history.OpenConsoleFilePath(nullptr), 2u);

  WriteAll(Drive() / "Reports" / "Console - Daily.txt", "Name   \t\t>\tDaily\n");
  std::filesystem::path opened;
  std::intptr_t answer = 42;
  kes::shell::setOpenHook([&](const std::filesystem::path& file) {
    opened = file;
    return answer;
  });
  EXPECT_EQ(history.OpenConsoleFilePath(nullptr), 0u);
  EXPECT_EQ(opened, Drive() / "Reports" / "Console - Daily.txt");
  answer = kes::shell::SE_ERR_NOASSOC;
  EXPECT_EQ(history.OpenConsoleFilePath(nullptr), 31u);
}

}  // namespace
