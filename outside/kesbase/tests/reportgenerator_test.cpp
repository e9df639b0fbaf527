// KesBase's text report: number texts, and a report laid out as the execution report writes it,
// against a golden file.
#include <gtest/gtest.h>

#include "outside/kesbase/reportgenerator.h"
#include "outside/kesbase/tests/files_fixture.h"
#include "outside/kesbase/uxfiles.h"

namespace {

TEST(ReportGenerator, NumberTexts) {
  struct Whole {
    std::uint64_t value;
    const char* text;
  } wholes[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"},
  };
  for (const Whole& c : wholes) EXPECT_EQ(ReportGenerator::SFormat(c.value), QString::fromLatin1(c.text));

  struct Fraction {
    double value;
    long decimals;
    const char* text;
  } fractions[] = {
      {66.666, 0, "67"},
      {12.5, 2, "12.50"},
      {0.0, 0, "0"},
      {1234.5678, 1, "1234.6"},
      {-3.14159, 3, "-3.142"},
      {7.25, -4, "7"},
  };
  for (const Fraction& c : fractions)
    EXPECT_EQ(ReportGenerator::SFormat(c.value, c.decimals), QString::fromLatin1(c.text)) << c.value;
}

class ReportGeneratorTest : public kes::testing::KesBaseFilesTest {};

TEST_F(ReportGeneratorTest, ExecutionReportMatchesTheGoldenFile) {
  ReportGenerator report(0);
  report.InsertReportTitle(QStringLiteral("Disk Audit"), QStringLiteral("Free space of every workstation"));
  report.InsertLine(u"Executed by %s on %s\r\n", u"KESTRAVA\\alice", u"2024-02-05");
  report.InsertLine(u"");
  report.InsertMainTitle(QStringLiteral("Execution Statistics"));
  report.InsertLine(u"Scope Object Count: %u\r\nObjects with some errors: %u\r\n", 1234567u, 2u);
  report.InsertLine(u"Completion: %s%%", qUtf16Printable(ReportGenerator::SFormat(66.666, 0)));
  report.InsertTable(QStringLiteral("Execution History"),
                     {{"Date", "Operator", "Scope Total Nodes", "Run Completion Rate"},
                      {"2024-02-04", "KESTRAVA\\alice (as KESTRAVA\\admin)", ReportGenerator::SFormat(1234567u), "100%"},
                      {"2024-02-05", "r\u00e9gis\ttab\r\nbreak", "3", "67%"},
                      {"2024-02-06"}});
  report.InsertMainTitle(QStringLiteral("Failed Nodes"));
  report.InsertLine(u"%u %s nodes reported one or more errors.", 0u, u"Computer");
  report.InsertTable(QStringLiteral("Empty"), {});
  ASSERT_EQ(report.Create(QStringLiteral("C:\\Reports\\Disk Audit_Execution_Report.txt"), 0), ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(report.Create(Text(program_ / "report.txt"), 0), ERROR_SUCCESS);

  EXPECT_EQ(ReadAll(program_ / "report.txt"), ReadAll(KES_KESBASE_GOLDEN "/execution_report.txt"));
  EXPECT_EQ(report.FilePath(), Text(program_ / "report.txt"));
}

// With no file name each report gets a file of its own in the temporary folder; a failed write keeps
// the last file named.
TEST_F(ReportGeneratorTest, WithoutAFileNameTheReportGoesToATemporaryFile) {
  ReportGenerator report(0);
  report.InsertReportTitle(QStringLiteral("Kestrava Universal Settings"), QString());
  report.InsertTable(QStringLiteral("Settings"), {{"Category", "Setting"}, {"none", "Refresh"}});
  EXPECT_TRUE(report.FilePath().isEmpty());
  ASSERT_EQ(report.Create(QString(), 1), ERROR_SUCCESS);
  const QString first = report.FilePath();
  ASSERT_EQ(report.Create(QString(), 1), ERROR_SUCCESS);
  const QString second = report.FilePath();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.startsWith(Uxfiles::GetFilePathFromString(Uxfiles::GetTemporaryFilePath()), Qt::CaseInsensitive));

  ASSERT_EQ(report.Create(Text(program_ / "named.txt"), 0), ERROR_SUCCESS);
  for (const QString& path : {first, second}) {
    std::filesystem::path file;
    ASSERT_EQ(Uxfiles::ResolvePath(path, file), ERROR_SUCCESS);
    EXPECT_EQ(ReadAll(file), ReadAll(program_ / "named.txt"));
  }
  EXPECT_EQ(report.Create(QStringLiteral("C:\\No Such Folder\\report.txt"), 0), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(report.FilePath(), Text(program_ / "named.txt"));
}

}  // namespace
