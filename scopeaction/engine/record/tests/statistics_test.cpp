#include <fstream>
#include <iterator>

#include "core/console.h"
#include "scopeaction/engine/record/tests/record_fixture.h"

namespace {

using namespace nsScopeActionData;
using kes::testing::RecordTest;

class StatisticsTest : public RecordTest {
 protected:
  // One run of the action "Stats" with the given mode and counts; its entry as stored.
  SA_EXEC_RUNSTAT Run(KSAS_DATAMODE mode, DWORD good, DWORD partial, DWORD bad, DWORD processed = 0) {
    CKesSA_Database db;
    EXPECT_TRUE(db.initializeWrite(Folder(), "Stats", "", "", ST_COMPUTERS, mode, 1, 0).IsSuccess());
    SA_EXEC_RUNSTAT stat;
    stat.execMode = mode;
    stat.dwGoodNodesCount = good;
    stat.dwPartialNodesCount = partial;
    stat.dwBadNodesCount = bad;
    stat.dwScopeProcessedNodes = processed;
    db.add_RunStatistics(stat);
    SA_EXEC_RUNSTAT stored;
    EXPECT_TRUE(db.get_RunStatisticsLast(stored));
    EXPECT_EQ(stored.dwScopeNodeGrandCount, stat.dwScopeNodeGrandCount);
    EXPECT_EQ(stored.dwScopeProcessedNodes, stat.dwScopeProcessedNodes);
    EXPECT_TRUE(db.complete().IsSuccess());
    return stored;
  }

  SA_EXEC_RUNSTATS History() {
    CKesSA_Database db;
    EXPECT_TRUE(db.initializeReadLog(Folder(), "Stats", nullptr).IsSuccess());
    SA_EXEC_RUNSTATS list;
    db.get_RunStatistics(list);
    return list;
  }
};

TEST_F(StatisticsTest, CountsFollowTheExecutionMode) {
  const struct {
    bool previous;  // a run of 10 good, 2 partial and 3 bad nodes before
    KSAS_DATAMODE mode;
    DWORD good, partial, bad, callerProcessed;
    DWORD grand, processed;
  } cases[] = {
      {false, KSAS_NORMAL, 10, 2, 3, 99, 15, 10},
      {true, KSAS_RERUN_FAILED, 3, 0, 2, 0, 15, 13},
      {true, KSAS_RERUN_FAILED, 20, 1, 0, 0, 21, 30},
      {true, KSAS_RERUN_MERGE, 6, 0, 0, 4, 15, 6},
      {true, KSAS_RERUN_MERGE, 3, 0, 0, 4, 15, 4},
      {true, KSAS_NORMAL, 1, 0, 0, 7, 1, 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(FolderPath());
    if (c.previous) Run(KSAS_NORMAL, 10, 2, 3);
    const SA_EXEC_RUNSTAT stored = Run(c.mode, c.good, c.partial, c.bad, c.callerProcessed);
    EXPECT_EQ(stored.dwScopeNodeGrandCount, c.grand) << c.mode << " " << c.good;
    EXPECT_EQ(stored.dwScopeProcessedNodes, c.processed) << c.mode << " " << c.good;
  }
}

TEST_F(StatisticsTest, EveryFieldRoundTripsAndTheErrorReadsAsAnHResult) {
  const struct {
    retcode error;
    std::int64_t read;
  } cases[] = {
      {retcode(DWORD{5}, u"Access is denied."), static_cast<std::int32_t>(0x80070005)},
      {retcode(DWORD{0}), 0},
      {retcode(), 0},
      {retcode::FromHRESULT(static_cast<HRESULT>(0x80004004)), static_cast<std::int32_t>(0x80004004)},
      {retcode(7), static_cast<std::int32_t>(0x80070007)},
  };
  for (const auto& c : cases) {
    CKesSA_Database db;
    ASSERT_TRUE(db.initializeWrite(Folder(), "Stats", "", "", ST_COMPUTERS, KSAS_RERUN_MERGE, 1, 0).IsSuccess());
    SA_EXEC_RUNSTAT stat;
    stat.sRunOperator = "Anna Berg [KESTRAVA\\anna]";
    stat.sAltCredentials = "KESTRAVA\\admin";
    stat.execMode = KSAS_RERUN_MERGE;
    stat.bScheduled = 1;
    stat.tsRunTime = NowStamp();
    stat.tsDuration.SetTimeSpan(3661);
    stat.rcError = c.error;
    stat.dwGoodNodesCount = 4;
    stat.dwPartialNodesCount = 2;
    stat.dwBadNodesCount = 1;
    db.add_RunStatistics(stat);
    SA_EXEC_RUNSTAT read;
    ASSERT_TRUE(db.get_RunStatisticsLast(read));
    EXPECT_EQ(read.sRunOperator, stat.sRunOperator);
    EXPECT_EQ(read.sAltCredentials, stat.sAltCredentials);
    EXPECT_EQ(read.execMode, KSAS_RERUN_MERGE);
    EXPECT_EQ(read.bScheduled, 1);
    EXPECT_EQ(read.tsRunTime.GetString(), u"20130107100000.000000+060");
    EXPECT_EQ(read.tsDuration.GetTimeSpan(), 3661);
    EXPECT_EQ(read.dwGoodNodesCount, 4u);
    EXPECT_EQ(read.dwPartialNodesCount, 2u);
    EXPECT_EQ(read.dwBadNodesCount, 1u);
    EXPECT_EQ(read.rcError, retcode::FromHRESULT(static_cast<HRESULT>(c.read))) << c.error.GetCode();
    EXPECT_TRUE(read.rcError.GetText().empty());
    db.complete();
    std::filesystem::remove_all(FolderPath());
  }
}

// A run whose stored answer cannot be read is not taken for a successful one.
TEST_F(StatisticsTest, AnUnreadableErrorReadsAsAFailure) {
  for (const char* stored : {"", "none", "12abc", "99999999999"}) {
    SCOPED_TRACE(stored);
    std::filesystem::remove_all(FolderPath());
    Run(KSAS_NORMAL, 1, 0, 0);
    const std::filesystem::path log = FolderPath() / "Stats_log.xml";
    std::string text;
    {
      std::ifstream in(log, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t at = text.find("<Error>0</Error>");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 16, std::string("<Error>") + stored + "</Error>");
    std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
    const SA_EXEC_RUNSTATS history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].rcError.IsSuccess());
  }
}

// A run whose statistics could not go in: its messages.
std::vector<std::pair<UINT, std::string>> RunWithoutItsStatistics(const QString& folder) {
  CKesSA_Database db;
  EXPECT_TRUE(db.initializeWrite(folder, "Stats", "", "", ST_COMPUTERS, KSAS_NORMAL, 1, 0).IsSuccess());
  SA_EXEC_RUNSTAT stat;
  stat.dwGoodNodesCount = 1;
  std::vector<std::pair<UINT, std::string>> messages;
  SetConsoleReceiver([&](UINT level, const std::string& text) { messages.push_back({level, text}); });
  KesDOGTesting::FailInserts(true);
  db.add_RunStatistics(stat);
  KesDOGTesting::FailInserts(false);
  EXPECT_EQ(db.complete(), retcode(DWORD{ERROR_NOT_ENOUGH_MEMORY}));
  SetConsoleReceiver(nullptr);
  return messages;
}

// A run whose history could not go into its log does not complete as a success, and the previous
// database, which still holds the history, stays in place.
TEST_F(StatisticsTest, AHistoryThatCouldNotBeWrittenFailsTheRunAndKeepsThePriorDatabase) {
  Run(KSAS_NORMAL, 3, 0, 2);
  const auto messages = RunWithoutItsStatistics(Folder());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, MB_ICONERROR);
  EXPECT_EQ(messages[0].second, "Not all of 'Stats' could be written. The prior database stays in its place.");
  EXPECT_EQ(Names(FolderPath()), (std::set<std::string>{"Stats.xml", "Stats_log.xml"}));
  const SA_EXEC_RUNSTATS history = History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].dwGoodNodesCount, 3u);
}

// The next run starts from the previous database, not from files the failed runs left.
TEST_F(StatisticsTest, TheRunAfterAFailedWriteStartsFromThePriorDatabase) {
  Run(KSAS_NORMAL, 3, 0, 2);
  RunWithoutItsStatistics(Folder());
  RunWithoutItsStatistics(Folder());
  Run(KSAS_NORMAL, 5, 0, 0);
  const SA_EXEC_RUNSTATS history = History();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].dwGoodNodesCount, 3u);
  EXPECT_EQ(history[1].dwGoodNodesCount, 5u);
  EXPECT_EQ(Names(FolderPath()), (std::set<std::string>{"Stats.xml", "Stats_log.xml"}));
}

TEST_F(StatisticsTest, EachRunAddsOneEntryInRunOrder) {
  Run(KSAS_NORMAL, 3, 0, 2);
  clock_->advanceMs(60'000);
  Run(KSAS_RERUN_FAILED, 1, 0, 1);
  Run(KSAS_RERUN_MERGE, 2, 0, 0);
  Run(KSAS_NORMAL, 5, 0, 0);
  const SA_EXEC_RUNSTATS history = History();
  ASSERT_EQ(history.size(), 4u);
  const KSAS_DATAMODE modes[] = {KSAS_NORMAL, KSAS_RERUN_FAILED, KSAS_RERUN_MERGE, KSAS_NORMAL};
  for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].execMode, modes[i]);
  EXPECT_EQ(history[1].dwScopeProcessedNodes, 4u);
  // Backups are gone after each completion.
  EXPECT_EQ(Names(FolderPath()), (std::set<std::string>{"Stats.xml", "Stats_log.xml"}));
}

TEST_F(StatisticsTest, WithoutABackupTheNewLogStartsWithoutHistory) {
  Run(KSAS_NORMAL, 3, 0, 2);
  Run(KSAS_NORMAL, 3, 0, 2);
  std::filesystem::create_directories(FolderPath() / "Stats_log.xml.odat");  // the copy cannot be made
  std::vector<std::pair<UINT, std::string>> messages;
  SetConsoleReceiver([&](UINT level, const std::string& text) { messages.push_back({level, text}); });
  Run(KSAS_NORMAL, 1, 0, 0);
  SetConsoleReceiver(nullptr);
  const SA_EXEC_RUNSTATS history = History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].dwGoodNodesCount, 1u);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, MB_ICONERROR);
  EXPECT_EQ(messages[0].second,
            "Failed to create a copy of the previous database: C:\\Output\\Disk Audit\\Stats_log.xml.\n"
            "Merging data will fail...");
}

TEST_F(StatisticsTest, ReplaceAndResetWorkOnTheLastEntryAndTheSection) {
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Stats", "", "", ST_COMPUTERS, KSAS_NORMAL, 1, 0).IsSuccess());
  SA_EXEC_RUNSTAT a, b;
  a.dwGoodNodesCount = 1;
  b.dwGoodNodesCount = 2;
  db.replace_LastRunStatistics(a);  // an empty history gains the entry
  db.add_RunStatistics(a);
  db.replace_LastRunStatistics(b);
  SA_EXEC_RUNSTATS list;
  db.get_RunStatistics(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].dwGoodNodesCount, 2u);
  db.reset_Statistics();
  db.get_RunStatistics(list);
  EXPECT_TRUE(list.empty());
  db.complete();
}

}  // namespace
