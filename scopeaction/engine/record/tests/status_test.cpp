#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/machine/clock.h"
#include "platform/tests/await.h"
#include "scopeaction/engine/record/status.h"

namespace {

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<kes::machine::ManualClock>(130020228000000000ULL, 5000);
    kes::machine::setClock(clock_);
  }
  void TearDown() override { kes::machine::setClock(nullptr); }

  // Attaches the block and takes the initial change, as a consumer would.
  void Attach() {
    status_.InitializeStatus(&block_);
    Take();
  }
  void Take() {
    block_.hUpdateEvent.reset();
    block_.dwUpdateFlags = 0;
  }

  std::shared_ptr<kes::machine::ManualClock> clock_;
  KSAS_STATUSINFO block_;
  KesScopeActionStatus status_;
};

TEST_F(StatusTest, InitializeStartsTheBlockAndNumbersRunsFromOne) {
  KesScopeActionStatus::m_sdwNextExecutionID = 1;
  block_.NodesInProgress.AddTail("kept");
  EXPECT_EQ(status_.InitializeStatus(&block_), 1u);
  EXPECT_EQ(status_.InitializeStatus(nullptr), 2u);
  EXPECT_EQ(status_.InitializeStatus(&block_), 3u);
  EXPECT_EQ(status_.m_dwExecutionID, 3u);
  EXPECT_EQ(block_.dwUpdateFlags, 1u);
  EXPECT_EQ(block_.dwStatusTextKind, 1u);
  EXPECT_EQ(block_.ExecPhase, KSAS_PHASE_NONE);
  EXPECT_EQ(block_.StatusText.Get(), "Initializing...");
  EXPECT_TRUE(block_.hUpdateEvent.isSet());
  EXPECT_EQ(block_.NodesInProgress.GetAll(), QStringList{"kept"});
  status_.ReleaseStatus(&block_);
  EXPECT_FALSE(block_.hUpdateEvent);
  EXPECT_EQ(block_.NodesInProgress.GetCount(), 0u);
  EXPECT_TRUE(block_.StatusText.Get().isEmpty());
  status_.ReleaseStatus(nullptr);
}

TEST_F(StatusTest, FlagsOfEachUpdate) {
  Attach();
  const struct {
    const char* update;
    std::function<void(KesScopeActionStatus&)> call;
    DWORD flagsBefore;
    DWORD flagsAfter;
    bool event;
  } cases[] = {
      {"phase", [](auto& s) { s.Update_SetPhase(KSAS_PHASE_PROCESSING); }, 0, 1, true},
      {"same phase", [](auto& s) { s.Update_SetPhase(KSAS_PHASE_PROCESSING); }, 0, 0, false},
      {"total", [](auto& s) { s.Update_NodeCountTotal(3); }, 0, 1, true},
      {"new node", [](auto& s) { s.Update_AddNewNode("WS01"); }, 0, 2, true},
      {"failed node", [](auto& s) { s.Update_NodeFailed("WS01"); }, 0, 3, true},
      {"completed node", [](auto& s) { s.Update_NodeComplete("WS02", 0); }, 4, 7, true},
      {"final count", [](auto& s) { s.Update_FinalNodeFailed(1); }, 2, 2, true},
      {"completed", [](auto& s) { s.Update_SetCompleted(0); }, 3, 4, true},
      {"cancelled", [](auto& s) { s.Update_SetCompleted(1); }, 7, 8, true},
      {"failed", [](auto& s) { s.Update_SetFailed(); }, 31, 16, true},
  };
  for (const auto& c : cases) {
    Take();
    block_.dwUpdateFlags = c.flagsBefore;
    c.call(status_);
    EXPECT_EQ(block_.dwUpdateFlags, c.flagsAfter) << c.update;
    EXPECT_EQ(block_.hUpdateEvent.isSet(), c.event) << c.update;
  }
  EXPECT_EQ(block_.ExecPhase, KSAS_PHASE_PROCESSING);
  EXPECT_EQ(block_.dwNodeCountTotal, 3u);
  EXPECT_EQ(block_.dwFinalNodeFailed, 1u);
}

TEST_F(StatusTest, NodeListsAndCounters) {
  Attach();
  for (const char* node : {"WS01", "WS02", "WS03", "WS01"}) status_.Update_AddNewNode(node);
  status_.Update_NodeComplete("WS02", 0);
  status_.Update_NodeComplete("WS03", 1);
  status_.Update_NodeFailed("WS01");
  status_.Update_NodeFailed("GHOST");  // not in progress: still listed and counted
  EXPECT_EQ(block_.NodesInProgress.GetAll(), QStringList{"WS01"});
  EXPECT_EQ(block_.NodesComplete.GetAll(), QStringList{"WS02"});
  EXPECT_EQ(block_.NodesFailed.GetAll(), (QStringList{"WS03", "WS01", "GHOST"}));
  EXPECT_EQ(block_.dwNodeCountComplete, 1u);
  EXPECT_EQ(block_.dwNodeCountFailed, 3u);
  EXPECT_EQ(status_.m_CompletedNodes, QStringList{"WS02"});

  // Without a block nothing is written, but completed nodes are still kept.
  KesScopeActionStatus bare;
  bare.InitializeStatus(nullptr);
  bare.Update_AddNewNode("X");
  bare.Update_NodeComplete("X", 0);
  bare.Update_GlobalStatusText(u"no wait %s", u"here");
  EXPECT_EQ(bare.m_CompletedNodes, QStringList{"X"});
}

TEST_F(StatusTest, ProgressChangesOnlyWhatDiffers) {
  Attach();
  status_.Update_SetGenericProgress(50, u"Converting output data", 0);
  EXPECT_EQ(block_.dwProgressPercent, 50u);
  EXPECT_EQ(block_.dwStatusTextKind, 0u);
  Take();
  status_.Update_SetGenericProgress(50, nullptr, 0);
  status_.Update_SetGenericProgress(50, u"Converting output data", 0);
  EXPECT_FALSE(block_.hUpdateEvent.isSet());
  EXPECT_EQ(block_.dwUpdateFlags, 0u);
  status_.Update_SetGenericProgress(40, nullptr, 0);
  EXPECT_TRUE(block_.hUpdateEvent.isSet());
  EXPECT_EQ(block_.dwProgressPercent, 40u);
  EXPECT_EQ(block_.StatusText.Get(), "Converting output data");
  Take();
  status_.Update_SetGenericProgress(40, u"converting output data", 2);  // a text differing in case
  EXPECT_TRUE(block_.hUpdateEvent.isSet());
  EXPECT_EQ(block_.dwStatusTextKind, 2u);
}

TEST_F(StatusTest, StatusLineWaitsForTheConsumerOrACancel) {
  Attach();
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    status_.Update_GlobalStatusText(u"Scope: complete scope includes %u objects.", 3u);
    returned = true;
  });
  EXPECT_TRUE(kes::testing::Await([&] { return block_.hUpdateEvent.isSet(); })) << "hang guard";
  // Held while the line is not taken: a few of the writer's looks at it.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(returned);
  EXPECT_EQ(block_.StatusText.Get(), "Scope: complete scope includes 3 objects.");
  EXPECT_EQ(block_.dwUpdateFlags, 1u);
  block_.hUpdateEvent.reset();
  writer.join();
  EXPECT_TRUE(returned);

  // A consumer that never takes it: the line returns once a cancel is pending.
  std::thread cancelled([&] { status_.Update_GlobalStatusTextVerbatim("100% done, %s stays as written"); });
  EXPECT_TRUE(kes::testing::Await([&] { return block_.hUpdateEvent.isSet(); })) << "hang guard";
  status_.m_bCancel = 1;
  cancelled.join();
  EXPECT_EQ(block_.StatusText.Get(), "100% done, %s stays as written");
  // With the cancel pending, a line does not wait at all.
  status_.Update_GlobalStatusText(u"%s", QString(300, u'x').utf16());
  EXPECT_EQ(block_.StatusText.Get(), QString(254, u'x'));
  Take();
  status_.Update_GlobalStatusText(u"%s", u"");
  EXPECT_FALSE(block_.hUpdateEvent.isSet());
}

TEST_F(StatusTest, DurationTexts) {
  const struct {
    ULONGLONG ms;
    const char* text;
  } cases[] = {{0, "0 second"},
               {1000, "1 second"},
               {1999, "1 second"},
               {125000, "2 minutes 5 seconds"},
               {3661000, "1 hour 1 minute 1 second"},
               {86400000, "1 day 0 second"},
               {90061000, "1 day 1 hour 1 minute 1 second"},
               {2 * 86400000ULL + 7200000, "2 days 2 hours 0 second"}};
  for (const auto& c : cases) {
    status_.InitializeStatus(nullptr);
    status_.MarkStartExecution();
    clock_->advanceMs(c.ms);
    status_.MarkEndExecution();
    EXPECT_EQ(status_.GetDurationString().toStdString(), c.text) << c.ms;
    EXPECT_EQ(status_.GetDuration().GetTimeSpan(), static_cast<std::int64_t>(c.ms / 1000));
  }
}

TEST_F(StatusTest, PausedTimeDoesNotCount) {
  Attach();
  status_.MarkStartExecution();
  EXPECT_EQ(block_.ExecPhase, KSAS_PHASE_STARTED);
  EXPECT_FALSE(block_.hUpdateEvent.isSet());
  EXPECT_FALSE(status_.GetStartTime().isEmpty());
  clock_->advanceMs(5000);
  status_.MarkPauseExecution();
  EXPECT_EQ(block_.bPaused, 1u);
  clock_->advanceMs(5000);
  status_.MarkResumeExecution();
  EXPECT_EQ(block_.bPaused, 0u);
  clock_->advanceMs(10000);
  status_.MarkEndExecution();
  EXPECT_EQ(status_.GetDurationString(), "15 seconds");
  EXPECT_EQ(status_.GetDuration().GetString(), u"00000000000015.000000:000");
}

}  // namespace
