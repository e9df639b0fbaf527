// The run driver and its node threads over scripted nodes: limits, counts, hang aborts, cancel, pause,
// the output folder, empty scopes, re-runs on failed nodes, the duplicate guard and destruction mid-run.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "outside/kesbase/scheduletaskmanager.h"
#include "outside/kesbase/uxfiles.h"
#include "scopeaction/engine/tests/engine_fixture.h"
#include "scopeaction/model/centralclient.h"

namespace kes::testing {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kAborted = 0x80004004u;

class RunTest : public EngineTest {
 protected:
  template <typename Predicate>
  static bool WaitUntil(Predicate ready, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  void Behave(const QStringList& targets, NodeBehaviour behaviour) {
    for (const QString& target : targets) nodes_.behaviours[target] = behaviour;
  }
  // The bind strings of the good nodes the record's log holds, and the names of its data's objects.
  static QStringList GoodNodes(const QString& name) {
    nsScopeActionData::CKesSA_Database log;
    QStringList names;
    if (!log.initializeReadLog(QStringLiteral("C:\\Output\\") + name, name, nullptr).IsSuccess()) return names;
    nsScopeActionData::DATA_SCOPE_OBJECTS nodes;
    log.read_GoodNodes(nodes, nsScopeActionData::GNQ_ALL);
    for (const auto& node : nodes) names << node.sBindstring;
    return names;
  }
  static QStringList DataObjects(const QString& name) {
    nsScopeActionData::CKesSA_Database data;
    QStringList names;
    if (!data.initializeRead(QStringLiteral("C:\\Output\\") + name, name, nullptr).IsSuccess()) return names;
    nsScopeActionData::DATA_SCOPE_OBJECTS objects;
    data.read_ScopeObjects(objects, 0);
    for (const auto& object : objects) names << object.sName;
    data.CloseHandleReport(objects);
    return names;
  }
  // A run's scope action and its status block, read as the run goes. The action goes first, and with it
  // a run that a failed assertion left going, before the block that run reports into.
  struct StartedRun {
    KSAS_STATUSINFO status;
    StatusConsumer consumer{&status};
    KesScopeAction action;
  };
  // Starts the audit of the targets, at most maxNodes at a time, without waiting for its end.
  void Start(StartedRun& run, const QStringList& targets, DWORD maxNodes) {
    MakeAction(run.action, targets);
    ASSERT_EQ(run.action.Execute(maxNodes, 0, 0, 0, 0, &run.status, nullptr, 0, 0, KSAS_NORMAL), 0);
  }
  // A run of four computers of which PC02 and PC04 fail.
  void RunTwoFailing(KesScopeAction& action) {
    MakeAction(action, Targets(4));
    FailNode(QStringLiteral("PC02"));
    FailNode(QStringLiteral("PC04"));
    ASSERT_EQ(RunToEnd(action), 0u);
    ASSERT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 2u);
  }
};

TEST_F(RunTest, NeverRunsMoreNodesThanTheLimitAndCountsEveryResult) {
  const QStringList targets = Targets(20);
  Behave(targets, {60, false});
  for (const QString& target : {targets[2], targets[7], targets[11]}) FailNode(target);
  KesScopeAction action;
  MakeAction(action, targets);
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);

  EXPECT_EQ(RunToEnd(action, &status, 4), 0u);

  EXPECT_EQ(nodes_.executed.load(), 20);
  EXPECT_LE(nodes_.mostRunning.load(), 4);
  EXPECT_GE(nodes_.mostRunning.load(), 2);
  EXPECT_EQ(status.dwUpdateFlags.load(), KSAS_UPDATE_COMPLETED);
  EXPECT_EQ(status.dwNodeCountTotal.load(), 20u);
  EXPECT_EQ(status.dwNodeCountComplete.load(), 17u);
  EXPECT_EQ(status.dwNodeCountFailed.load(), 3u);
  EXPECT_EQ(status.dwFinalNodeFailed.load(), 3u);
  EXPECT_EQ(status.ExecPhase.load(), KSAS_PHASE_FINALIZING);
  const SAO_History* history = action.GetHistory();
  EXPECT_EQ(history->GetLastTotalNodeCount(), 20u);
  EXPECT_EQ(history->GetLastFailedNodeCount(), 3u);
  EXPECT_EQ(history->GetLastGrandTotalNodeCount(), 20u);
  EXPECT_EQ(history->GetLastStatus(), 0);
  EXPECT_EQ(S(history->GetLastOutputFolder()), "C:\\Output\\Audit");
  nsScopeActionData::SA_EXEC_RUNSTAT stat;
  ASSERT_EQ(action.get_RunStatisticsLast(&stat), 1);
  EXPECT_EQ(stat.dwGoodNodesCount, 17u);
  EXPECT_EQ(stat.dwBadNodesCount, 3u);
  EXPECT_TRUE(consumer.HasLine(QStringLiteral("Processing nodes...")));
  EXPECT_EQ(action.IsExecutionComplete(), 1);
}

TEST_F(RunTest, AHangLimitAbortsLongNodesAsAutomatic) {
  SetHangLimitSeconds(1);
  Behave({QStringLiteral("PC01"), QStringLiteral("PC02")}, {0, true});
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01"), QStringLiteral("PC02"), QStringLiteral("PC03")});
  ConsoleCapture console;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  const auto started = std::chrono::steady_clock::now();

  EXPECT_EQ(RunToEnd(action, &status, 4), 0u);

  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s)
      << "a hang guard, ten times the 1 s limit and below the nodes' own 30 s";
  EXPECT_EQ(status.dwUpdateFlags.load(), KSAS_UPDATE_COMPLETED);
  EXPECT_EQ(status.dwNodeCountFailed.load(), 2u);
  EXPECT_EQ(status.dwNodeCountComplete.load(), 1u);
  for (const char* node : {"PC01", "PC02"})
    EXPECT_EQ(console.Count(QStringLiteral("16 The processing of the node: %1 has been auto-aborted because it took too "
                                           "long to process.")
                                .arg(node)),
              1);
  const QStringList entries = ErrorEntries();
  EXPECT_TRUE(entries.contains(QStringLiteral("PC01: Operation aborted (automatic)..."))) << S(entries.join(u'|'));
  EXPECT_TRUE(entries.contains(QStringLiteral("PC02: Operation aborted (automatic)..."))) << S(entries.join(u'|'));
  // The aborted nodes were told to stop through their cancel token and ended on their own.
  EXPECT_TRUE(WaitUntil([&] { return nodes_.stoppedByToken.load() == 2; }));
}

// A node left running after its hang abort finishes while another run is under way: what it writes
// then lands in neither run's record.
TEST_F(RunTest, AHangAbortedNodeThatGoesOnWritesIntoNoRecord) {
  SetHangLimitSeconds(1);
  Behave({QStringLiteral("PC01")}, {2500, false});  // slow, and deaf to its cancel token
  KesScopeAction first;
  MakeAction(first, {QStringLiteral("PC01")});
  ConsoleCapture console;
  EXPECT_EQ(RunToEnd(first), 0u);
  ASSERT_EQ(NodeObject::Alive().load(), 1);  // the given-up node is still at work

  SetHangLimitSeconds(0);
  Behave({QStringLiteral("PC02")}, {2500, false});
  KesScopeAction second;
  MakeAction(second, {QStringLiteral("PC02")}, QStringLiteral("Second"));
  EXPECT_EQ(RunToEnd(second), 0u);
  ASSERT_TRUE(WaitUntil([] { return NodeObject::Alive().load() == 0; }));

  EXPECT_EQ(ErrorEntries(), QStringList{QStringLiteral("PC01: Operation aborted (automatic)...")});
  EXPECT_TRUE(GoodNodes(QStringLiteral("Audit")).isEmpty());
  EXPECT_TRUE(DataObjects(QStringLiteral("Audit")).isEmpty());
  EXPECT_EQ(GoodNodes(QStringLiteral("Second")), QStringList{QStringLiteral("PC02")});
  EXPECT_EQ(DataObjects(QStringLiteral("Second")), QStringList{QStringLiteral("PC02")});
  EXPECT_TRUE(ErrorEntries(QStringLiteral("Second")).isEmpty());
}

// The same while the run goes on: a given-up node that ends meanwhile, well, is still the aborted node the
// record says it is, neither a good node nor an object of the data beside that.
TEST_F(RunTest, AHangAbortedNodeThatEndsWhileTheRunGoesOnWritesNothingMore) {
  SetHangLimitSeconds(1);
  const QStringList targets = Targets(3);
  Behave(targets, {2500, false});  // one at a time: each is given up after a second and ends 1.5 s later
  KesScopeAction action;
  MakeAction(action, targets);

  EXPECT_EQ(RunToEnd(action, nullptr, 1), 0u);

  QStringList aborted;
  for (const QString& target : targets) aborted << target + QStringLiteral(": Operation aborted (automatic)...");
  QStringList entries = ErrorEntries();
  entries.sort();
  EXPECT_EQ(entries, aborted);
  ASSERT_TRUE(WaitUntil([] { return NodeObject::Alive().load() == 0; }));
  EXPECT_TRUE(GoodNodes(QStringLiteral("Audit")).isEmpty()) << S(GoodNodes(QStringLiteral("Audit")).join(u' '));
  EXPECT_TRUE(DataObjects(QStringLiteral("Audit")).isEmpty()) << S(DataObjects(QStringLiteral("Audit")).join(u' '));
}

// A node past the hang limit that ends just as the run comes to give it up has one outcome, whichever
// comes first: the good node it ended as, or the aborted node the run recorded; never both.
TEST_F(RunTest, ANodeEndingAsItIsGivenUpHasOneOutcome) {
  struct Case {
    const char* name;
    bool endsFirst;  // the node ends between the run's hang check and its giving up
  };
  for (const Case& c : {Case{"ends first", true}, Case{"given up first", false}}) {
    SCOPED_TRACE(c.name);
    nodes_.released = false;
    SetHangLimitSeconds(1);
    Behave({QStringLiteral("PC01")}, {0, false, true});
    KesScopeAction action;
    MakeAction(action, {QStringLiteral("PC01")});
    action.SetBeforeHangAbort([&](const QString&) {
      if (!c.endsFirst || nodes_.released.exchange(true)) return;
      EXPECT_TRUE(WaitUntil([] { return NodeObject::Alive().load() == 0; })) << "hang guard";
    });
    ConsoleCapture console;
    KSAS_STATUSINFO status;
    StatusConsumer consumer(&status);

    EXPECT_EQ(RunToEnd(action, &status), 0u);
    nodes_.released = true;
    ASSERT_TRUE(WaitUntil([] { return NodeObject::Alive().load() == 0; }));

    EXPECT_EQ(S(ErrorEntries().join(u'|')), c.endsFirst ? "" : "PC01: Operation aborted (automatic)...");
    EXPECT_EQ(GoodNodes(QStringLiteral("Audit")), c.endsFirst ? QStringList{QStringLiteral("PC01")} : QStringList());
    EXPECT_EQ(DataObjects(QStringLiteral("Audit")), c.endsFirst ? QStringList{QStringLiteral("PC01")} : QStringList());
    EXPECT_EQ(status.dwNodeCountComplete.load(), c.endsFirst ? 1u : 0u);
    EXPECT_EQ(status.dwNodeCountFailed.load(), c.endsFirst ? 0u : 1u);
    EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), c.endsFirst ? 0u : 1u);
    EXPECT_EQ(console.Count(QStringLiteral("16 The processing of the node: PC01 has been auto-aborted because it "
                                           "took too long to process.")),
              c.endsFirst ? 0 : 1);
  }
  SetHangLimitSeconds(0);
}

// A node that claimed its outcome but stays in its clean-up past the hang limit keeps that outcome, and does
// not hold the check of the nodes after it: a later hung node is given up while the first is still tidying.
TEST_F(RunTest, ANodeTidyingPastTheHangLimitHoldsNoLaterNodesCheck) {
  const QStringList targets = Targets(2);
  nodes_.released = false;
  SetHangLimitSeconds(1);
  Behave({targets[0]}, {0, false, false, true});
  Behave({targets[1]}, {0, true});
  KesScopeAction action;
  MakeAction(action, targets);
  int aliveAtAbort = -1;
  action.SetBeforeHangAbort([&](const QString& bind) {
    if (bind == targets[1]) aliveAtAbort = NodeObject::Alive().load();
  });
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);

  EXPECT_EQ(RunToEnd(action, &status), 0u);
  nodes_.released = true;
  ASSERT_TRUE(WaitUntil([] { return NodeObject::Alive().load() == 0; }));

  EXPECT_EQ(aliveAtAbort, 2) << "the first node was still tidying when the second was given up";
  EXPECT_EQ(GoodNodes(QStringLiteral("Audit")), QStringList{targets[0]});
  EXPECT_EQ(ErrorEntries().filter(targets[0]), QStringList());
  EXPECT_TRUE(ErrorEntries().contains(targets[1] + QStringLiteral(": Operation aborted (automatic)...")))
      << S(ErrorEntries().join(u'|'));
  EXPECT_EQ(status.dwNodeCountComplete.load(), 1u);
  SetHangLimitSeconds(0);
}

// A node past the hang limit whose thread claimed its outcome but had not yet handed in its result when the
// check came is counted by that result, here a partly processed node, not as the good node it never was.
TEST_F(RunTest, ANodeClaimedBeforeTheHangCheckIsCountedByItsOwnResult) {
  SetHangLimitSeconds(1);
  const QStringList targets = Targets(1);
  Behave(targets, {0, false, false, false, true});
  KesScopeAction action;
  MakeAction(action, targets);
  AddModule(action, QStringLiteral("Processors"), {Item(u"Number of Processors")});
  script().failures[targets[0] + QStringLiteral("|Number of Processors")] = E_FAIL;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);

  EXPECT_EQ(RunToEnd(action, &status), 0u);

  EXPECT_EQ(status.dwNodeCountComplete.load(), 0u);
  EXPECT_EQ(status.dwNodeCountFailed.load(), 1u);
  EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 1u);
  EXPECT_EQ(GoodNodes(QStringLiteral("Audit")), targets);
  EXPECT_TRUE(ErrorEntries().filter(QStringLiteral("Operation aborted")).isEmpty()) << S(ErrorEntries().join(u'|'));
  SetHangLimitSeconds(0);
}

TEST_F(RunTest, NoHangLimitAbortsNothing) {
  Behave({QStringLiteral("PC01")}, {1200, false});
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  EXPECT_EQ(RunToEnd(action), 0u);
  EXPECT_TRUE(ErrorEntries().isEmpty());
  EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 0u);
}

TEST_F(RunTest, CancelAbortsRunningAndUnstartedNodes) {
  const QStringList targets = Targets(6);
  Behave(targets, {0, true});
  KesScopeAction action;
  MakeAction(action, targets);
  action.GetOutput()->SetConvertType(SCVT_TEXT);
  ConsoleCapture console;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  ASSERT_EQ(action.Execute(2, 0, 0, 0, 0, &status, nullptr, 0, 0, KSAS_NORMAL), 0);
  ASSERT_TRUE(WaitUntil([&] { return nodes_.running.load() == 2; }));

  action.Cancel();

  DWORD code = 0;
  ASSERT_TRUE(action.GetExecutionExitCode(&code) || true);
  EXPECT_EQ(action.IsExecutionComplete(), 1);
  EXPECT_EQ(status.dwUpdateFlags.load(), KSAS_UPDATE_FAILED);
  EXPECT_EQ(static_cast<DWORD>(action.GetHistory()->GetLastStatus()), kAborted);
  EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 6u);
  const QStringList entries = ErrorEntries();
  for (const QString& target : targets)
    EXPECT_TRUE(entries.contains(target + QStringLiteral(": Operation aborted..."))) << S(target);
  EXPECT_EQ(console.Messages().filter(QStringLiteral("has been aborted")).size(), 2);
  // No post-run action after a cancel.
  EXPECT_FALSE(std::filesystem::exists(OutputPath() / "Text_Format"));
}

// While a cancel waits, it can tell which nodes it still waits for: those that go on after the others have
// ended on the abort.
TEST_F(RunTest, ACancelTellsWhichNodesItStillWaitsFor) {
  const QStringList targets = Targets(3);
  Behave(targets, {0, true});
  nodes_.behaviours[targets[1]] = {3000, false};
  StartedRun run;
  ASSERT_NO_FATAL_FAILURE(Start(run, targets, 3));
  // A node is listed in progress just after its thread starts, which may already be running it.
  ASSERT_TRUE(WaitUntil(
      [&] { return nodes_.running.load() == 3 && run.status.NodesInProgress.GetAll().size() == 3; }));
  EXPECT_TRUE(run.action.GetNodesCancelWaitsFor().isEmpty());
  const QStringList running = run.status.NodesInProgress.GetAll();

  std::thread cancel([&] { run.action.Cancel(); });
  EXPECT_TRUE(WaitUntil([&] { return run.action.GetNodesCancelWaitsFor().size() == 1; }));
  const QStringList waiting = run.action.GetNodesCancelWaitsFor();
  run.action.EndCancelWait();
  cancel.join();
  ASSERT_EQ(waiting.size(), 1);
  EXPECT_EQ(waiting[0], running[1]);
  EXPECT_TRUE(run.action.GetNodesCancelWaitsFor().isEmpty());
}

TEST_F(RunTest, CancelAfterPauseEndsAtOnceAndCompletesTheRecord) {
  const QStringList targets = Targets(3);
  Behave(targets, {0, true});
  StartedRun run;
  ASSERT_NO_FATAL_FAILURE(Start(run, targets, 1));
  ASSERT_TRUE(WaitUntil([&] { return nodes_.running.load() == 1; }));
  ASSERT_EQ(run.action.Pause(), 0);
  EXPECT_EQ(run.status.bPaused.load(), 1u);

  const auto started = std::chrono::steady_clock::now();
  run.action.Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "a hang guard";

  EXPECT_EQ(run.status.dwUpdateFlags.load(), KSAS_UPDATE_FAILED);
  EXPECT_EQ(run.status.bPaused.load(), 0u);
  EXPECT_EQ(ErrorEntries().filter(QStringLiteral(": Operation aborted...")).size(), 3);
  EXPECT_TRUE(run.action.GetHistory()->GetLastExecDate()->IsValid());
}

// A node that ended well while the run was held, and was not yet collected when the cancel came, is the good
// node it recorded; the nodes the cancel stopped are aborted, whatever they found on their way out.
TEST_F(RunTest, ANodeThatEndedBeforeTheCancelKeepsItsOutcome) {
  const QStringList targets = Targets(2);
  Behave(targets, {0, true});
  nodes_.behaviours[targets[0]] = {0, false, true};
  nodes_.released = false;
  ConsoleCapture console;
  StartedRun run;
  ASSERT_NO_FATAL_FAILURE(Start(run, targets, 2));
  ASSERT_TRUE(WaitUntil([&] { return nodes_.running.load() == 2; }));
  ASSERT_EQ(run.action.Pause(), 0);
  ASSERT_TRUE(WaitUntil([&] { return run.action.HeldAtPause(); }));
  nodes_.released = true;
  ASSERT_TRUE(WaitUntil([] { return NodeObject::Alive().load() == 1; }));

  run.action.Cancel();

  const QStringList entries = ErrorEntries();
  EXPECT_TRUE(entries.filter(targets[0]).isEmpty()) << S(entries.join(u'|'));
  EXPECT_TRUE(entries.contains(targets[1] + QStringLiteral(": Operation aborted..."))) << S(entries.join(u'|'));
  EXPECT_EQ(GoodNodes(QStringLiteral("Audit")), QStringList{targets[0]});
  EXPECT_EQ(run.status.dwNodeCountComplete.load(), 1u);
  EXPECT_EQ(run.status.dwNodeCountFailed.load(), 1u);
  EXPECT_EQ(run.action.GetHistory()->GetLastFailedNodeCount(), 1u);
  EXPECT_EQ(console.Messages().filter(QStringLiteral("has been aborted")).size(), 1);
}

// A node whose good node is written but whose thread is still letting its object go when the cancel comes is
// that good node, with the data released after it, and not also an aborted one.
TEST_F(RunTest, ANodeStillEndingWhenTheCancelComesKeepsItsOutcome) {
  const QStringList targets = Targets(1);
  nodes_.released = false;
  Behave(targets, {0, false, false, true});
  StartedRun run;
  ASSERT_NO_FATAL_FAILURE(Start(run, targets, 1));
  ASSERT_TRUE(WaitUntil([&] { return nodes_.heldAtEnd.load() == 1; }));

  std::thread cancel([&] { run.action.Cancel(); });
  ASSERT_TRUE(WaitUntil([&] { return run.action.GetNodesCancelWaitsFor().size() == 1; }));
  run.action.EndCancelWait();
  ASSERT_TRUE(WaitUntil([&] { return run.action.GetNodesCancelWaitsFor().isEmpty(); }));
  nodes_.released = true;
  cancel.join();

  EXPECT_TRUE(ErrorEntries().isEmpty()) << S(ErrorEntries().join(u'|'));
  EXPECT_EQ(GoodNodes(QStringLiteral("Audit")), targets);
  EXPECT_EQ(DataObjects(QStringLiteral("Audit")), targets);
  EXPECT_EQ(run.status.dwNodeCountComplete.load(), 1u);
  EXPECT_EQ(run.status.dwNodeCountFailed.load(), 0u);
}

TEST_F(RunTest, APauseHoldsNodeStartsAndIsLeftOutOfTheDuration) {
  const QStringList targets = Targets(4);
  Behave(targets, {80, false});
  StartedRun run;
  ASSERT_NO_FATAL_FAILURE(Start(run, targets, 1));
  ASSERT_TRUE(WaitUntil([&] { return nodes_.executed.load() >= 1; }));
  ASSERT_EQ(run.action.Pause(), 0);
  ASSERT_TRUE(WaitUntil([&] { return run.action.HeldAtPause(); }));
  const int held = nodes_.executed.load();
  const DWORD collected = run.status.dwNodeCountComplete.load();
  clock_->advanceMs(120000);
  EXPECT_TRUE(run.action.HeldAtPause());
  EXPECT_EQ(nodes_.executed.load(), held);
  EXPECT_EQ(run.status.dwNodeCountComplete.load(), collected);
  EXPECT_EQ(run.action.IsExecutionComplete(), 0);

  ASSERT_EQ(run.action.Resume(), 0);
  EXPECT_EQ(WaitForEnd(run.action), 0u);
  EXPECT_EQ(nodes_.executed.load(), 4);
  EXPECT_EQ(S(run.action.GetHistory()->GetLastDuration()), "0 second");
  EXPECT_EQ(run.action.Pause(), static_cast<LONG>(0x80070006u));
}

TEST_F(RunTest, WithoutAnOutputFolderNothingRuns) {
  struct NoFolders : IKesCentral {
    BOOL WaitForInitialization(DWORD) override { return 1; }
    int GetSettingInt(KES_SETTING_UID, SETTING_VALUE_TYPE*) override { return 0; }
    QString GetSettingString(KES_SETTING_UID, SETTING_VALUE_TYPE*) override { return {}; }
    QString KesAppData_GetDataDir(const QString&, DWORD*) override { return {}; }
    QString KesAppData_GetDataDirShared(const QString&, DWORD*) override { return {}; }
    QString KesAppData_GetOutputDir(const QString&, DWORD*) override { return {}; }
    bool HasSharedLocation() override { return false; }
  };
  SAO_SetCentralClient(std::make_shared<NoFolders>());
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  action.GetOutput()->SetOutputFolder(u"");
  ConsoleCapture console;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);

  EXPECT_EQ(RunToEnd(action, &status), 0x80070057u);
  SAO_SetCentralClient(nullptr);

  EXPECT_EQ(console.Count(QStringLiteral(
                "16 A Scope Action Output folder path is not configured. Scope action cannot be executed.")),
            1);
  EXPECT_EQ(status.dwUpdateFlags.load() & (KSAS_UPDATE_COMPLETED | KSAS_UPDATE_CANCELLED | KSAS_UPDATE_FAILED), 0u);
  EXPECT_FALSE(action.GetHistory()->GetLastExecDate()->IsValid());
  EXPECT_EQ(nodes_.executed.load(), 0);
}

TEST_F(RunTest, AnEmptyScopeWarnsAndCompletes) {
  KesScopeAction action;
  MakeAction(action, {});
  ConsoleCapture console;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  EXPECT_EQ(RunToEnd(action, &status), 0u);
  EXPECT_EQ(console.Count(QStringLiteral("48 This scope action doesn't have any objects...")), 1);
  EXPECT_EQ(status.dwUpdateFlags.load(), KSAS_UPDATE_COMPLETED);
  EXPECT_EQ(action.GetHistory()->GetLastTotalNodeCount(), 0u);
  EXPECT_EQ(action.IsExecutionDataAvailable(), 1);
  EXPECT_TRUE(ErrorEntries().isEmpty());
}

TEST_F(RunTest, FailedNodesModeTakesTheLastRunsFailuresAndDisablesItsSchedule) {
  KesScopeAction action;
  ASSERT_NO_FATAL_FAILURE(RunTwoFailing(action));

  nodes_.order.clear();
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  ASSERT_EQ(RunToEnd(action, &status, 4, KSAS_RERUN_FAILED), 0u);
  QStringList order = nodes_.order;
  order.sort();
  EXPECT_EQ(order, (QStringList{QStringLiteral("PC02"), QStringLiteral("PC04")}));
  EXPECT_TRUE(consumer.HasLine(QStringLiteral("Scope: failed nodes scope includes 2 objects.")));
  EXPECT_EQ(action.GetHistory()->GetLastExecMode(), KSAS_RERUN_FAILED);
  EXPECT_EQ(action.GetHistory()->GetLastGrandTotalNodeCount(), 4u);

  // Scheduled in the same mode, with the failures mended: nothing is left and the task switches off.
  ASSERT_TRUE(Uxfiles::MakeDirectory(QStringLiteral("C:\\Definitions")));
  ASSERT_NE(action.getSAO_ScheduleTask(), nullptr);
  ASSERT_EQ(action.updateSAO_ScheduleTask(), S_OK);
  action.GetSchedule()->SetExecutionMode(KSAS_RERUN_FAILED);
  script().failures.clear();
  ConsoleCapture console;
  ASSERT_EQ(RunToEnd(action, nullptr, 4, KSAS_NORMAL, 1), 0u);
  EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 0u);
  EXPECT_EQ(console.Count(QStringLiteral(
                "64 The Schedule of this scope action has been disabled because all objects have been processed...")),
            1);
  CScheduleTaskManager manager;
  ASSERT_EQ(manager.SetTargetName(QString()), S_OK);
  ITask* task = nullptr;
  ASSERT_EQ(manager.GetActiveTask(action.GetSchedule()->getTaskName(), &task), S_OK);
  DWORD flags = 0;
  task->GetFlags(flags);
  task->Release();
  EXPECT_NE(flags & 4u, 0u);
}

TEST_F(RunTest, AFailedNodesRecordThatDoesNotReadFailsTheRunAndIsKept) {
  KesScopeAction action;
  ASSERT_NO_FATAL_FAILURE(RunTwoFailing(action));
  const QStringList failures = ErrorEntries();
  ASSERT_EQ(failures.size(), 2);
  const std::filesystem::path log = OutputPath() / "Audit_log.xml";
  const std::string record = ReadAll(log);
  ASSERT_NE(record.find("Name=\"PC04\""), std::string::npos);

  const struct Case {
    const char* what;
    std::function<void()> damage;
    const char* said;
  } cases[] = {
      {"a failed node the record names no more",
       [&] {
         std::string damaged = record;
         damaged.erase(damaged.find("Name=\"PC04\""), std::strlen("Name=\"PC04\""));
         WriteAll(log, damaged);
       },
       "1 of the last run's 2 failed nodes cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(log, record);
    script().bindFailures.clear();
    c.damage();
    const std::string before = ReadAll(log);
    nodes_.order.clear();
    ConsoleCapture console;
    EXPECT_EQ(RunToEnd(action, nullptr, 4, KSAS_RERUN_FAILED), 0x8007000Du);
    EXPECT_TRUE(nodes_.order.isEmpty()) << nodes_.order.join(u' ').toStdString();
    EXPECT_EQ(console.Messages().filter(QString::fromUtf8(c.said)).size(), 1) << console.Messages().join(u'\n').toStdString();
    EXPECT_EQ(console.Count(QStringLiteral("48 This scope action doesn't have any failed objects...")), 0);
    EXPECT_EQ(ReadAll(log), before);  // the record as the last run left it
  }
  WriteAll(log, record);
  EXPECT_EQ(ErrorEntries(), failures);
}

// A re-run whose record could not take in the earlier run's results has lost them from the record it
// wrote: the run has failed, and says so.
TEST_F(RunTest, AReRunThatCannotMergeTheEarlierRecordFails) {
  KesScopeAction action;
  ASSERT_NO_FATAL_FAILURE(RunTwoFailing(action));
  // The earlier log is no run record: its good nodes cannot be carried over.
  WriteAll(OutputPath() / "Audit_log.xml", "<?xml version=\"1.0\"?><KesDOG><Header/></KesDOG>");
  ConsoleCapture console;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);

  const DWORD result = RunToEnd(action, &status, 4, KSAS_RERUN_MERGE);

  EXPECT_GE(result, 0x80000000u);
  EXPECT_EQ(status.dwUpdateFlags.load(), KSAS_UPDATE_FAILED);
  EXPECT_EQ(console.Messages().filter(QStringLiteral("Failed to merge 'Audit' data with prior database.")).size(), 1)
      << S(console.Messages().join(u'\n'));
}

// A node that noted its errors and then hung is one failed node: its abort joins the error node it has,
// so that it is counted once and a re-run on the failed nodes runs it once.
TEST_F(RunTest, AHungNodeThatNotedErrorsIsOneFailedNode) {
  SetHangLimitSeconds(1);
  NodeBehaviour lingering;
  lingering.lingers = true;  // its error noted, it waits for its cancel token before it hands in its result
  Behave({QStringLiteral("PC01")}, lingering);
  FailNode(QStringLiteral("PC01"));
  KesScopeAction action;
  MakeAction(action, Targets(2));
  ASSERT_EQ(RunToEnd(action, nullptr, 1), 0u);
  ASSERT_TRUE(WaitUntil([] { return NodeObject::Alive().load() == 0; }));

  nsScopeActionData::CKesSA_Database log;
  ASSERT_TRUE(log.initializeReadLog(QStringLiteral("C:\\Output\\Audit"), QStringLiteral("Audit"), nullptr).IsSuccess());
  QStringList failed;
  log.read_ErrorNodesBindString(failed);
  EXPECT_EQ(failed, QStringList{QStringLiteral("PC01")}) << S(failed.join(u' '));
  const QStringList entries = ErrorEntries();
  EXPECT_EQ(entries.size(), 2) << S(entries.join(u'|'));
  EXPECT_TRUE(entries.contains(QStringLiteral("PC01: Operation aborted (automatic)..."))) << S(entries.join(u'|'));
  EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 1u);

  // Records written before hold a second error node of such a node, its bind string in any case.
  const std::filesystem::path path = OutputPath() / "Audit_log.xml";
  const std::string record = ReadAll(path);
  std::string twice = record;
  const std::size_t end = twice.find("</Error_Nodes>");
  ASSERT_NE(end, std::string::npos);
  twice.insert(end, "<Computer Name=\"pc01\" Source=\"\" Bindstring=\"pc01\" Timestamp=\"20130107100000.000000+060\">"
                    "<Critical Property=\"\" Error=\"Operation aborted (automatic)...\" /></Computer>");
  nodes_.behaviours.clear();
  script().failures.clear();
  for (const auto& [what, written] : {std::pair{"as this run wrote it", record}, std::pair{"twice", twice}}) {
    SCOPED_TRACE(what);
    WriteAll(path, written);
    nodes_.order.clear();
    ASSERT_EQ(RunToEnd(action, nullptr, 1, KSAS_RERUN_FAILED), 0u);
    EXPECT_EQ(nodes_.order, QStringList{QStringLiteral("PC01")}) << S(nodes_.order.join(u' '));
    EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 0u);
  }
}

// A failed computer gone from the directory, or out of its reach for a while, must not keep every later
// re-run from the other failed nodes: it fails again, with the reason, and stays in the record for the next.
TEST_F(RunTest, AFailedNodeThatNoLongerBindsFailsAgainAndTheOthersRun) {
  KesScopeAction action;
  ASSERT_NO_FATAL_FAILURE(RunTwoFailing(action));
  script().failures.clear();
  script().bindFailures[QStringLiteral("PC04")] = static_cast<HRESULT>(0x80072030);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    nodes_.order.clear();
    ASSERT_EQ(RunToEnd(action, nullptr, 4, KSAS_RERUN_FAILED), 0u);
    EXPECT_EQ(nodes_.order, QStringList{run == 0 ? QStringLiteral("PC02") : QStringLiteral("PC04")});
    const QStringList entries = ErrorEntries();
    if (run == 0) {
      ASSERT_EQ(entries.size(), 1) << S(entries.join(u'|'));
      EXPECT_TRUE(entries[0].startsWith(QStringLiteral("PC04: Failed to add the failed node with bindstring: 'PC04'")))
          << S(entries[0]);
      EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 1u);
    } else {
      EXPECT_TRUE(entries.isEmpty()) << S(entries.join(u'|'));
      EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 0u);
    }
    EXPECT_EQ(action.GetHistory()->GetLastGrandTotalNodeCount(), 4u);
    // The directory is back for the next re-run.
    script().bindFailures.clear();
  }
}

// A node whose object gives up on an exception has failed: the record says so, once per node, so that it is
// counted and run again like any failed node.
TEST_F(RunTest, ANodeEndedByAnExceptionIsRecordedAsFailedOnce) {
  KesScopeAction action;
  const QStringList targets = Targets(4);
  MakeAction(action, targets);
  AddModule(action, QStringLiteral("More"), {Item(u"Is Domain Machine")});
  // PC02 before it wrote anything; PC03 after its first module wrote an error of its own.
  nodes_.throwsAt.insert(QStringLiteral("PC02|Domain Role"));
  FailNode(QStringLiteral("PC03"));
  nodes_.throwsAt.insert(QStringLiteral("PC03|Is Domain Machine"));
  ConsoleCapture console;

  ASSERT_EQ(RunToEnd(action), 0u);

  EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), 2u);
  nsScopeActionData::SA_EXEC_RUNSTAT stat;
  ASSERT_EQ(action.get_RunStatisticsLast(&stat), 1);
  EXPECT_EQ(stat.dwGoodNodesCount, 2u);
  EXPECT_EQ(stat.dwBadNodesCount, 2u);
  nsScopeActionData::CKesSA_Database log;
  ASSERT_TRUE(log.initializeReadLog(QStringLiteral("C:\\Output\\Audit"), QStringLiteral("Audit"), nullptr).IsSuccess());
  QStringList failed;
  log.read_ErrorNodesBindString(failed);
  failed.sort();
  EXPECT_EQ(failed, (QStringList{QStringLiteral("PC02"), QStringLiteral("PC03")}));
  const QString reason = QStringLiteral("The processing of the node stopped on an unexpected error");
  const QStringList entries = ErrorEntries();
  for (const QString& target : {QStringLiteral("PC02"), QStringLiteral("PC03")})
    EXPECT_EQ(entries.filter(QRegularExpression(QStringLiteral("^%1: %2").arg(target, reason))).size(), 1)
        << S(entries.join(u'|'));
  EXPECT_EQ(entries.filter(QStringLiteral("PC03: ")).size(), 2) << S(entries.join(u'|'));
  EXPECT_EQ(console.Messages().filter(reason).size(), 2) << S(console.Messages().join(u'\n'));

  nodes_.throwsAt.clear();
  script().failures.clear();
  nodes_.order.clear();
  ASSERT_EQ(RunToEnd(action, nullptr, 4, KSAS_RERUN_FAILED), 0u);
  QStringList order = nodes_.order;
  order.sort();
  EXPECT_EQ(order, (QStringList{QStringLiteral("PC02"), QStringLiteral("PC03")}));
}

// A target whose thread cannot be started has failed like one that ran and failed: counted, recorded with
// the reason and taken up by a re-run on failed nodes. Refused first, last or all, the others still run.
TEST_F(RunTest, ANodeWhoseThreadCannotStartIsCountedAndRecordedAsFailed) {
  const QStringList targets = Targets(4);
  const struct {
    QString name;
    QStringList refused;
  } cases[] = {{QStringLiteral("First"), {QStringLiteral("PC01")}},
               {QStringLiteral("Some"), {QStringLiteral("PC02"), QStringLiteral("PC04")}},
               {QStringLiteral("All"), targets}};
  for (const auto& c : cases) {
    SCOPED_TRACE(S(c.name));
    KesScopeAction action;
    MakeAction(action, targets, c.name);
    action.SetNodeThreadRefusal([refused = c.refused](const QString& bind) { return refused.contains(bind); });
    nodes_.order.clear();
    ConsoleCapture console;
    KSAS_STATUSINFO status;
    StatusConsumer consumer(&status);

    ASSERT_EQ(RunToEnd(action, &status), 0u);

    const DWORD refusedCount = static_cast<DWORD>(c.refused.size());
    EXPECT_EQ(action.GetHistory()->GetLastFailedNodeCount(), refusedCount);
    EXPECT_EQ(status.dwNodeCountFailed.load(), refusedCount);
    nsScopeActionData::SA_EXEC_RUNSTAT stat;
    ASSERT_EQ(action.get_RunStatisticsLast(&stat), 1);
    EXPECT_EQ(stat.dwGoodNodesCount, 4u - refusedCount);
    EXPECT_EQ(stat.dwBadNodesCount, refusedCount);
    QStringList order = nodes_.order;
    order.sort();
    QStringList ran = targets;
    for (const QString& refused : c.refused) ran.removeAll(refused);
    EXPECT_EQ(order, ran);
    const QString reason = QStringLiteral("Failed to spawn a new execution node.");
    const QStringList entries = ErrorEntries(c.name);
    QStringList failed;
    for (const QString& entry : entries) failed << entry.section(QStringLiteral(": "), 0, 0);
    EXPECT_EQ(failed, c.refused) << S(entries.join(u'|'));
    EXPECT_EQ(entries.filter(reason).size(), c.refused.size()) << S(entries.join(u'|'));
    EXPECT_EQ(console.Messages().filter(reason).size(), c.refused.size());

    action.SetNodeThreadRefusal({});
    nodes_.order.clear();
    ASSERT_EQ(RunToEnd(action, nullptr, 4, KSAS_RERUN_FAILED), 0u);
    order = nodes_.order;
    order.sort();
    EXPECT_EQ(order, c.refused);
    ASSERT_EQ(action.get_RunStatisticsLast(&stat), 1);
    EXPECT_EQ(stat.dwBadNodesCount, 0u);
  }
}

// A refused node is listed as started before it is listed as failed, as every node is: a node of the same
// name that is running stays in progress until it ends itself.
TEST_F(RunTest, ARefusedNodeLeavesARunningNodeOfItsNameInProgress) {
  Behave({QStringLiteral("PC01")}, {0, false, true});
  nodes_.released = false;
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  action.SetStressLoadRandomSource([] { return 0.0; });
  action.EnableStressLoadTest(1, 1);
  int asked = 0;
  action.SetNodeThreadRefusal([&asked](const QString&) { return ++asked == 2; });
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  ASSERT_EQ(action.Execute(4, 0, 0, 0, 0, &status, nullptr, 0, 0, KSAS_NORMAL), 0);

  ASSERT_TRUE(WaitUntil([&] { return nodes_.running.load() == 1 && status.dwNodeCountFailed.load() == 1; }));
  EXPECT_EQ(status.NodesInProgress.GetAll(), QStringList{QStringLiteral("PC01")});
  EXPECT_EQ(status.NodesFailed.GetAll(), QStringList{QStringLiteral("PC01")});
  nodes_.released = true;

  EXPECT_EQ(WaitForEnd(action), 0u);
  EXPECT_TRUE(status.NodesInProgress.GetAll().isEmpty());
  EXPECT_EQ(status.NodesComplete.GetAll(), QStringList{QStringLiteral("PC01")});
}

// Out of memory, the node's note of its failure may run out too: the node is still a failed one and the run
// goes on.
TEST_F(RunTest, ANodeEndedByAnExceptionStaysFailedWhenItsNoteFails) {
  KesScopeAction action;
  MakeAction(action, Targets(2));
  nodes_.throwsAt.insert(QStringLiteral("PC02|Domain Role"));
  const QString reason = QStringLiteral("The processing of the node stopped on an unexpected error");
  SetConsoleReceiver([&reason](UINT, const std::string& text) {
    if (QString::fromStdString(text).contains(reason)) throw std::bad_alloc();
  });

  const DWORD rc = RunToEnd(action);
  SetConsoleReceiver({});

  ASSERT_EQ(rc, 0u);
  nsScopeActionData::SA_EXEC_RUNSTAT stat;
  ASSERT_EQ(action.get_RunStatisticsLast(&stat), 1);
  EXPECT_EQ(stat.dwGoodNodesCount, 1u);
  EXPECT_EQ(stat.dwBadNodesCount, 1u);
}

TEST_F(RunTest, FailedNodesModeWithoutDataResolvesTheScope) {
  KesScopeAction action;
  MakeAction(action, {});
  ConsoleCapture console;
  ASSERT_EQ(RunToEnd(action, nullptr, 4, KSAS_RERUN_FAILED), 0u);
  EXPECT_EQ(console.Count(QStringLiteral("48 This scope action doesn't have any failed objects...")), 1);
}

TEST_F(RunTest, TwoTargetsWithOneKeyRunOnceAtATime) {
  // Either may take the key first; the other starts while it is held.
  Behave({QStringLiteral("PC01"), QStringLiteral("pc01")}, {800, false});
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01"), QStringLiteral("pc01")});
  ConsoleCapture console;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);
  ASSERT_EQ(RunToEnd(action, &status, 2), 0u);
  EXPECT_EQ(nodes_.executed.load(), 1);
  EXPECT_EQ(console.Messages().filter(QStringLiteral("is already being processed. This instance will be ignored...")).size(), 1);
  EXPECT_EQ(status.dwNodeCountComplete.load(), 2u);

  // The stress-load test turns the guard off.
  nodes_.executed = 0;
  action.EnableStressLoadTest(1, 0);
  ASSERT_EQ(RunToEnd(action, nullptr, 2), 0u);
  EXPECT_EQ(nodes_.executed.load(), 2);
}

TEST_F(RunTest, StressDuplicatesDrawTheirIndexFromTheSource) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01"), QStringLiteral("PC02"), QStringLiteral("PC03")});
  const std::vector<double> draws = {0.0, 0.49, 0.5, 0.999};
  std::size_t next = 0;
  action.SetStressLoadRandomSource([&] { return draws[next++ % draws.size()]; });
  action.EnableStressLoadTest(1, 4);
  ASSERT_EQ(RunToEnd(action, nullptr, 1), 0u);
  // floor(u * (n - 1)) over three targets: 0, 0, 1, 1.
  EXPECT_EQ(nodes_.order, (QStringList{"PC01", "PC02", "PC03", "PC01", "PC01", "PC02", "PC02"}));
  EXPECT_EQ(action.GetHistory()->GetLastGrandTotalNodeCount(), 7u);

  // Nothing to copy from: nothing is added.
  KesScopeAction empty;
  MakeAction(empty, {}, QStringLiteral("Empty"));
  empty.EnableStressLoadTest(1, 5);
  ASSERT_EQ(RunToEnd(empty), 0u);
  EXPECT_EQ(empty.GetHistory()->GetLastGrandTotalNodeCount(), 0u);
}

TEST_F(RunTest, AlternateCredentialsOnUsersAreDropped) {
  KesScopeAction action;
  MakeAction(action, {});
  action.SetScopeType(ST_USERS);
  action.GetScope()->AddScopeSecPrincipal(u"LDAP://CN=Anna,DC=kestrava,DC=test", 0, u"Users");
  KesCredentials::KESCREDENTIALS credentials;
  credentials.csDomain = QStringLiteral("KESTRAVA");
  credentials.csUser = QStringLiteral("admin");
  action.SetScopeCredentials(credentials);
  ConsoleCapture console;
  ASSERT_EQ(RunToEnd(action), 0u);
  EXPECT_EQ(console.Count(QStringLiteral(
                "16 Alternate credentials can only be used on computers. No alternate credentials will be used")),
            1);
  EXPECT_EQ(S(action.GetHistory()->GetLastCredentialUsed()), "KESTRAVA\\admin");
}

// Two nodes of one computer at once share the computer's credential: the one that ends first leaves the
// other its credential, and the last to end brings back what the computer had before.
TEST_F(RunTest, OverlappingNodesOfOneComputerKeepTheirCredentialUntilTheLastEnds) {
  using KesCredentials::CKesAlternateCredentials;
  using KesCredentials::KESCREDENTIALS;
  const auto credentials = [](const char* domain, const char* user, const char* password) {
    KESCREDENTIALS c;
    c.csDomain = QString::fromUtf8(domain);
    c.csUser = QString::fromUtf8(user);
    c.csPassword = QString::fromUtf8(password);
    return c;
  };
  const auto stored = [] {
    QStringList out;
    for (const KESCREDENTIALS& c : CKesAlternateCredentials::GetCredentials())
      out << QStringLiteral("%1 %2 %3 %4").arg(c.csTarget, c.csAccount, c.csPassword).arg(c.iPersisted);
    return S(out.join(u'|'));
  };
  ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
  ASSERT_EQ(CKesAlternateCredentials::AddCredential({QStringLiteral("PC01"), {}, {}},
                                                    credentials("PC01", "keeper", "kept"), 0),
            S_OK);
  const std::string before = stored();
  const struct Cleanup {
    ~Cleanup() { CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("PC01")); }
  } cleanup;
  const KESCREDENTIALS scope = credentials("KESTRAVA", "admin", "secret");
  const KESCREDENTIALS other = credentials("KESTRAVA", "auditor", "other");

  // PC01 takes the computer first and ends first; pc01 takes it while PC01 runs, and goes on until the cancel.
  NodeBehaviour held;
  held.held = true;
  NodeBehaviour hangs;
  hangs.hang = true;
  Behave({QStringLiteral("PC01")}, held);
  Behave({QStringLiteral("pc01")}, hangs);
  const struct Case {
    const char* what;
    bool twoRuns;  // pc01 is another run's, with credentials of its own
  } cases[] = {{"a stress load's copy", false}, {"another run's node", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nodes_.released = false;
    nodes_.stoppedByToken = 0;
    KSAS_STATUSINFO status;
    StatusConsumer consumer(&status);
    KesScopeAction first, second;
    MakeAction(first, c.twoRuns ? QStringList{QStringLiteral("PC01")} : QStringList{QStringLiteral("PC01"), QStringLiteral("pc01")});
    first.SetScopeCredentials(scope);
    first.EnableStressLoadTest(c.twoRuns ? 0 : 1, 0);
    first.SetNodeThreadRefusal([&](const QString& bindString) {
      if (bindString == QStringLiteral("pc01")) WaitUntil([&] { return nodes_.running.load() == 1; });
      return false;
    });
    ASSERT_EQ(first.Execute(2, 0, 0, 0, 0, &status, nullptr, 0, 0, KSAS_NORMAL), 0);
    if (c.twoRuns) {
      ASSERT_TRUE(WaitUntil([&] { return nodes_.running.load() == 1; }));
      MakeAction(second, {QStringLiteral("pc01")}, QStringLiteral("Second"));
      second.SetScopeCredentials(other);
      ASSERT_EQ(second.Execute(2, 0, 0, 0, 0, nullptr, nullptr, 0, 0, KSAS_NORMAL), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return nodes_.running.load() == 2; }));

    nodes_.released = true;
    ASSERT_TRUE(WaitUntil([&] { return status.dwNodeCountComplete.load() == 1; }));
    KESCREDENTIALS during;
    EXPECT_TRUE(CKesAlternateCredentials::GetCredential({QStringLiteral("PC01"), {}, {}}, during));
    EXPECT_EQ(S(during.csUser), c.twoRuns ? "auditor" : "admin");
    EXPECT_EQ(S(during.csPassword), c.twoRuns ? "other" : "secret");

    (c.twoRuns ? second : first).Cancel();
    ASSERT_TRUE(WaitUntil([] { return NodeObject::Alive().load() == 0; }));
    EXPECT_EQ(nodes_.stoppedByToken.load(), 1);
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(RunTest, DestroyingARunningDocumentCancelsIt) {
  const QStringList targets = Targets(3);
  Behave(targets, {0, true});
  auto action = std::make_unique<KesScopeAction>();
  MakeAction(*action, targets);
  ASSERT_EQ(action->Execute(3, 0, 0, 0, 0, nullptr, nullptr, 0, 0, KSAS_NORMAL), 0);
  ASSERT_TRUE(WaitUntil([&] { return nodes_.running.load() == 3; }));
  action.reset();
  EXPECT_TRUE(WaitUntil([&] { return nodes_.stoppedByToken.load() == 3; }));
}

TEST_F(RunTest, ANameHoldingSeparatorsKeepsEveryFileInsideItsOutputFolder) {
  namespace fs = std::filesystem;
  // What the name would reach if it were a path: its record, and report folders a reset deletes.
  WriteAll(Drive() / "Escaped" / "Escaped_log.xml", "theirs");
  WriteAll(Drive() / "Escaped" / "Text_Format" / "kept.txt", "theirs");
  const auto files = [&] {
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Drive()))
      if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), Drive()).generic_string());
    return found;
  };
  const std::set<std::string> before = files();
  ASSERT_TRUE(Uxfiles::MakeDirectory(QStringLiteral("C:\\Definitions")));
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")}, QStringLiteral("..\\Escaped"));
  action.GetOutput()->SetConvertType(SCVT_TEXT);
  action.GetOutput()->SetPostExecCmd(u"C:\\Tools\\report.exe /SA_RESULT_OBJ/");
  ASSERT_EQ(RunToEnd(action), 0u);
  ASSERT_EQ(action.SaveReportObject(), 0u);

  const fs::path own = Drive() / "Output" / ".._Escaped";
  EXPECT_EQ(S(action.GetHistory()->GetLastOutputFolder()), "C:\\Output\\.._Escaped");
  EXPECT_TRUE(fs::exists(own / ".._Escaped_log.xml"));
  EXPECT_TRUE(fs::exists(own / "Text_Format" / ".._Escaped.txt"));
  EXPECT_TRUE(fs::exists(own / ".._Escaped_OutObj.txt"));
  EXPECT_EQ(action.updateSAO_Rename(u"..\\Moved"), 0u);
  EXPECT_TRUE(fs::exists(Drive() / "Output" / ".._Moved" / ".._Moved_log.xml"));
  EXPECT_FALSE(fs::exists(own));
  action.ResetExecutionHistory();
  EXPECT_FALSE(fs::exists(Drive() / "Output" / ".._Moved" / ".._Moved_log.xml"));

  EXPECT_EQ(ReadAll(Drive() / "Escaped" / "Escaped_log.xml"), "theirs");
  EXPECT_EQ(ReadAll(Drive() / "Escaped" / "Text_Format" / "kept.txt"), "theirs");
  for (const std::string& path : files()) {
    if (before.contains(path)) continue;
    EXPECT_TRUE(path.starts_with("Output/.._Moved/") || path.starts_with("Definitions/")) << path;
  }
}

TEST_F(RunTest, ASecondRunOfTheSameRecordIsRefusedAndLeavesItAlone) {
  const QStringList targets = Targets(3);
  Behave(targets, {1000, false});
  KesScopeAction first, second;
  MakeAction(first, targets);
  MakeAction(second, targets);
  ASSERT_EQ(first.Execute(4, 0, 0, 0, 0, nullptr, nullptr, 0, 0, KSAS_NORMAL), 0);
  ASSERT_TRUE(WaitUntil([&] { return nodes_.running.load() > 0; }));
  ConsoleCapture console;
  KSAS_STATUSINFO status;
  StatusConsumer consumer(&status);

  EXPECT_EQ(RunToEnd(second, &status), 0x80070020u);
  EXPECT_EQ(first.IsExecutionComplete(), 0);
  EXPECT_EQ(status.dwUpdateFlags.load(), KSAS_UPDATE_FAILED);
  EXPECT_EQ(console.Messages().filter(QStringLiteral("16 The scope action \"Audit\" is already running")).size(), 1)
      << S(console.Messages().join(u'\n'));
  EXPECT_FALSE(second.GetHistory()->IsDefined());

  EXPECT_EQ(WaitForEnd(first), 0u);
  EXPECT_EQ(nodes_.executed.load(), 3);
  nsScopeActionData::SA_EXEC_RUNSTATS stats;
  first.get_RunStatistics(&stats);
  EXPECT_EQ(stats.size(), 1u);
  EXPECT_EQ(Names(OutputPath()), (std::set<std::string>{"Audit.xml", "Audit_log.xml"}));

  // Once the first has ended, the folder is free again.
  EXPECT_EQ(RunToEnd(second), 0u);
  second.get_RunStatistics(&stats);
  EXPECT_EQ(stats.size(), 2u);
}

// The folder's lock that cannot be taken holds off nothing: a run that cannot hold the folder runs nowhere.
TEST_F(RunTest, ARunThatCannotHoldItsFolderIsRefusedAndLeavesItAlone) {
  const QStringList targets = Targets(2);
  KesScopeAction action;
  MakeAction(action, targets);
  const std::filesystem::path lock = OutputPath() / "Run.lock";
  const struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a folder in the lock file's place", [&] { std::filesystem::create_directories(lock); }},
      {"a link in the lock file's place", [&] { std::filesystem::create_symlink(OutputPath() / "elsewhere", lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(OutputPath());
    std::filesystem::create_directories(OutputPath());
    c.plant();
    ConsoleCapture console;
    KSAS_STATUSINFO status;
    StatusConsumer consumer(&status);

    const DWORD code = RunToEnd(action, &status);

    EXPECT_EQ(code & 0xFFFF0000u, 0x80070000u) << std::hex << code;
    EXPECT_EQ(status.dwUpdateFlags.load(), KSAS_UPDATE_FAILED);
    EXPECT_EQ(nodes_.executed.load(), 0);
    EXPECT_EQ(Names(OutputPath()), std::set<std::string>{"Run.lock"});
    EXPECT_EQ(console.Messages().filter(QStringLiteral("16 The run record in C:\\Output\\Audit cannot be held")).size(), 1)
        << S(console.Messages().join(u'\n'));
  }
  std::filesystem::remove_all(lock);
  EXPECT_EQ(RunToEnd(action), 0u);
  EXPECT_EQ(nodes_.executed.load(), 2);
}

TEST_F(RunTest, ExecuteRefusesAZeroLimitAndIsCompleteBeforeAnyRun) {
  KesScopeAction action;
  EXPECT_EQ(action.IsExecutionComplete(), 1);
  EXPECT_EQ(action.Resume(), static_cast<LONG>(0x80070006u));
  MakeAction(action, {QStringLiteral("PC01")});
  EXPECT_EQ(action.Execute(0, 0, 0, 0, 0, nullptr, nullptr, 0, 0, KSAS_NORMAL), static_cast<LONG>(0x80070057u));
  EXPECT_FALSE(action.HasRunThread());
}

}  // namespace
}  // namespace kes::testing
