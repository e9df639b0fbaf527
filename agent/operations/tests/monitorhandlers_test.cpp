// The monitor's commands through the dispatcher on PC01: snapshots and refreshes decoded from their
// blobs, deltas after the table changes, window titles from the helpers' fan-out, two connections at
// once, the agent's priority row, the counters text, and the process actions 5, 10 and 11.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/operations/tests/monitor_test.h"
#include "collectors/accounts.h"
#include "platform/registry/registry.h"
#include "platform/win32/processes.h"

namespace {

using namespace kes::agent;
using namespace kes::agent::operations;
using namespace kes::agent::operations::testing;

constexpr DWORD kNotepad = 2210, kSvchost = 1640, kServices = 1520, kSystem = 1004;

TEST_F(MonitorTest, SnapshotDecodesToTheProcessTable) {
  const DWORD winlogon = Start(u"C:\\Windows\\System32\\winlogon.exe", u"winlogon.exe", 1312, 1);
  SetWindows({u"w|2210|todo.txt - Notepad", u"w|0|Desktop", u"w|1520|", u"w|2210|Find"});
  auto connection = Connection();
  const ProcessSnapshotBlob snapshot = Snapshot(connection);

  ASSERT_FALSE(snapshot.items.empty());
  EXPECT_EQ(snapshot.items[0].processId, 0u);
  EXPECT_EQ(snapshot.items[0].name, u"System Idle Process");
  EXPECT_EQ(snapshot.items[0].priority, 0xFFFFFFFFu);
  const ProcessItemData* notepad = FindItem(snapshot.items, kNotepad);
  ASSERT_NE(notepad, nullptr);
  EXPECT_EQ(notepad->owner, u"PC01\\pat");
  EXPECT_EQ(notepad->sessionId, 1u);
  EXPECT_EQ(notepad->parentProcessId, 1900u);
  EXPECT_EQ(notepad->arguments, u" C:\\Users\\pat\\todo.txt");
  EXPECT_EQ(notepad->windowTitles, u"todo.txt - Notepad<wndt>Find<wndt>");
  EXPECT_EQ(notepad->iconIndex, -1);
  EXPECT_FALSE(notepad->hasIcon);
  const ProcessItemData* logon = FindItem(snapshot.items, winlogon);
  ASSERT_NE(logon, nullptr);
  EXPECT_EQ(logon->arguments, u"");
  EXPECT_TRUE(FindItem(snapshot.items, kSvchost));
  // Only the tray's file carries an icon.
  ASSERT_EQ(snapshot.icons.size(), 1u);
  EXPECT_EQ(FindItem(snapshot.items, 2230)->iconIndex, 0);

  // Every process of the table, once, and the counters in their full form.
  std::vector<kes::processes::ProcessRecord> table;
  ASSERT_EQ(Table().list(table), 0u);
  EXPECT_EQ(snapshot.items.size(), table.size() + 1);
  CountersText counters;
  EXPECT_TRUE(ParseCountersText(snapshot.counters, false, counters)) << kes::text::toUtf8(snapshot.counters);
  // The helpers were asked for windows, waiting for them.
  ASSERT_FALSE(asked_.empty());
  EXPECT_EQ(asked_[0], std::make_pair(kWindowListRequest, true));
}

TEST_F(MonitorTest, RefreshReportsNewEndedAndChangedProcesses) {
  auto connection = Connection();
  Snapshot(connection);
  // The snapshot's counters wait on the clock while it reads: a first refresh sets every sample tick.
  clock_->advanceMs(1000);
  Refresh(connection);
  const DWORD calc = Start(u"C:\\Windows\\System32\\calc.exe", u"calc.exe", kNotepad, 1);
  ASSERT_EQ(Table().terminate(kSvchost, 0), 0u);
  ASSERT_EQ(Table().setPriority(kServices, HIGH_PRIORITY_CLASS), 0u);
  clock_->advanceMs(1000);
  Update("cpuTime = cpuTime + 2500000, workingSet = 8192000", kSystem);

  const ProcessRefreshBlob refresh = Refresh(connection);
  ASSERT_EQ(refresh.added.size(), 1u);
  EXPECT_EQ(refresh.added[0].processId, calc);
  EXPECT_EQ(refresh.added[0].owner, u"PC01\\pat");
  EXPECT_EQ(refresh.added[0].priority, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(refresh.ended, std::vector<std::uint32_t>{kSvchost});
  const ProcessChanges* services = FindChanges(refresh, kServices);
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(services->deltas, (std::vector<GP_DELTA>{{kDeltaPriority, u"13"}}));
  const ProcessChanges* system = FindChanges(refresh, kSystem);
  ASSERT_NE(system, nullptr);
  // 250 ms of CPU in 1000 ms: 25 %.
  EXPECT_EQ(system->deltas, (std::vector<GP_DELTA>{{kDeltaCpuPercent, u"25"},
                                                   {kDeltaCpuTime, u"0|2500000"},
                                                   {kDeltaWorkingSet, u"8000"}}));
  EXPECT_FALSE(FindChanges(refresh, kNotepad));
  CountersText counters;
  EXPECT_TRUE(ParseCountersText(refresh.counters, true, counters)) << kes::text::toUtf8(refresh.counters);

  // Unchanged CPU time after a non-zero share: back to 0, with the time again.
  clock_->advanceMs(1000);
  const ProcessRefreshBlob next = Refresh(connection);
  EXPECT_TRUE(next.added.empty());
  EXPECT_TRUE(next.ended.empty());
  system = FindChanges(next, kSystem);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->deltas, (std::vector<GP_DELTA>{{kDeltaCpuPercent, u"0"}, {kDeltaCpuTime, u"0|2500000"}}));
}

TEST_F(MonitorTest, AReusedIdWithAnotherImageIsEndedAndNew) {
  auto connection = Connection();
  Snapshot(connection);
  Update("name = 'calc.exe', imagePath = 'C:\\Windows\\System32\\calc.exe'", kNotepad);
  const ProcessRefreshBlob refresh = Refresh(connection);
  EXPECT_EQ(refresh.ended, std::vector<std::uint32_t>{kNotepad});
  ASSERT_EQ(refresh.added.size(), 1u);
  EXPECT_EQ(refresh.added[0].processId, kNotepad);
  EXPECT_EQ(refresh.added[0].name, u"calc.exe");
}

TEST_F(MonitorTest, WindowTitlesThatOnlyChangeOrderGiveNoDelta) {
  SetWindows({u"w|2210|A", u"w|2210|B"});
  auto connection = Connection();
  Snapshot(connection);
  SetWindows({u"w|2210|B", u"w|2210|A"});
  EXPECT_FALSE(FindChanges(Refresh(connection), kNotepad));
  SetWindows({u"w|2210|B"});
  const ProcessRefreshBlob refresh = Refresh(connection);
  const ProcessChanges* notepad = FindChanges(refresh, kNotepad);
  ASSERT_NE(notepad, nullptr);
  EXPECT_EQ(notepad->deltas, (std::vector<GP_DELTA>{{kDeltaWindowTitles, u"B<wndt>"}}));
}

TEST_F(MonitorTest, RefreshWithoutSnapshotReportsEveryProcessAsNew) {
  auto connection = Connection();
  const ProcessRefreshBlob refresh = Refresh(connection);
  std::vector<kes::processes::ProcessRecord> table;
  ASSERT_EQ(Table().list(table), 0u);
  EXPECT_EQ(refresh.added.size(), table.size() + 1);
  EXPECT_TRUE(refresh.ended.empty());
  EXPECT_TRUE(refresh.changed.empty());
}

TEST_F(MonitorTest, VersionStringsComeFromTheFileFacts) {
  const DWORD tray = Start(u"C:\\Program Files\\Kestrel\\kestrel.exe", u"", kServices, 1);
  auto connection = Connection();
  const ProcessSnapshotBlob snapshot = Snapshot(connection);
  const ProcessItemData* item = FindItem(snapshot.items, tray);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->companyName, u"Halbrook Systems");
  EXPECT_EQ(item->productName, u"Kestrel");
  EXPECT_EQ(item->fileDescription, u"Kestrel tray");
  EXPECT_EQ(item->fileVersion, u"8.5.4.120");
  EXPECT_EQ(item->productVersion, u"8.5.4.0");
  // A file without facts has none.
  EXPECT_EQ(FindItem(snapshot.items, kNotepad)->companyName, u"");
  // A process that starts later gets them with its first appearance.
  const DWORD updater = Start(u"C:\\Program Files (x86)\\Kestrel\\kesupd.exe", u"", kServices);
  const ProcessRefreshBlob refresh = Refresh(connection);
  ASSERT_EQ(refresh.added.size(), 1u);
  EXPECT_EQ(refresh.added[0].processId, updater);
  EXPECT_EQ(refresh.added[0].fileVersion, u"8.5.2.40");
}

TEST_F(MonitorTest, LightSnapshotsCarryNoVersionStringsOrIcons) {
  Start(u"C:\\Program Files\\Kestrel\\kestrel.exe", u"", kServices, 1);
  auto connection = Connection();
  for (const ProcessItemData& item : Snapshot(connection, true).items) {
    EXPECT_EQ(item.fileDescription, u"");
    EXPECT_EQ(item.fileVersion, u"");
    EXPECT_EQ(item.productVersion, u"");
    EXPECT_EQ(item.iconIndex, -1);
    if (item.name == u"kestrel.exe") {
      EXPECT_EQ(item.companyName, u"Halbrook Systems");
    }
  }
}

TEST_F(MonitorTest, ThePriorityStaysHighUntilTheLastMonitorEnds) {
  auto first = Connection(), second = Connection();
  Snapshot(first);
  EXPECT_EQ(AgentRowPriority(), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  Snapshot(second);
  Snapshot(second);  // a second snapshot on one connection counts once
  EXPECT_EQ(priority_->Monitors(), 2u);
  // Each connection gets its own complete deltas.
  ASSERT_EQ(Table().terminate(kSvchost, 0), 0u);
  EXPECT_EQ(Refresh(first).ended, std::vector<std::uint32_t>{kSvchost});
  EXPECT_EQ(Refresh(second).ended, std::vector<std::uint32_t>{kSvchost});

  KesCSFrame end = Ask(first, 9);
  EXPECT_EQ(end.resultCode, 0u);
  EXPECT_TRUE(end.Items().empty());
  EXPECT_EQ(asked_.back(), std::make_pair(9, false));  // passed on without waiting
  EXPECT_EQ(AgentRowPriority(), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  Ask(second, 9);
  EXPECT_EQ(AgentRowPriority(), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(priority_->Monitors(), 0u);

  // A connection that goes away while monitoring gives its share back.
  auto third = Connection();
  Snapshot(third);
  EXPECT_EQ(AgentRowPriority(), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  third.state.reset();
  EXPECT_EQ(AgentRowPriority(), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}

TEST_F(MonitorTest, TheDebugPrivilegeIsEnabledWhileATreeLives) {
  const auto privileged = [] { return kes::accounts::processToken()->privilegeEnabled(u"SeDebugPrivilege"); };
  kes::collectors::EnableProcessPrivilege(u"SeDebugPrivilege", false);
  auto first = Connection(), second = Connection();
  Snapshot(first);
  EXPECT_TRUE(privileged());
  Snapshot(second);
  first.state.reset();
  EXPECT_TRUE(privileged());
  second.state.reset();
  EXPECT_FALSE(privileged());
}

TEST_F(MonitorTest, NineClearsTheTree) {
  auto connection = Connection();
  Snapshot(connection);
  Ask(connection, 9);
  // The next refresh starts from nothing.
  std::vector<kes::processes::ProcessRecord> table;
  ASSERT_EQ(Table().list(table), 0u);
  EXPECT_EQ(Refresh(connection).added.size(), table.size() + 1);
}

TEST_F(MonitorTest, CountersOfCommand94) {
  auto connection = Connection();
  KesCSFrame none = Ask(connection, 94, {u"0"});
  EXPECT_EQ(none.resultCode, 0u);
  ASSERT_EQ(none.Items().size(), 1u);
  EXPECT_EQ(none.GetDataString(0), u"|||||||");

  KesCSFrame full = Ask(connection, 94, {u"4095"});
  ASSERT_EQ(full.Items().size(), 1u);
  CountersText counters;
  ASSERT_TRUE(ParseCountersText(full.GetDataString(0), false, counters)) << kes::text::toUtf8(full.GetDataString(0));
  EXPECT_TRUE(counters.hasTotals);
  EXPECT_TRUE(counters.hasMemory);
  EXPECT_GT(counters.totalPhysKB, 0u);
  EXPECT_FALSE(counters.processors.empty());
  EXPECT_FALSE(counters.disks.empty());
}

TEST_F(MonitorTest, ListsNamesWithIds) {
  auto connection = Connection(false);
  KesCSFrame answer = Ask(connection, 5);
  EXPECT_EQ(answer.resultCode, 0u);
  std::vector<std::u16string> lines;
  for (const auto& item : answer.Items()) lines.push_back(item.value);
  EXPECT_NE(std::find(lines.begin(), lines.end(), u"notepad.exe|2210"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), u"svchost.exe|1640"), lines.end());
}

TEST_F(MonitorTest, EndsProcessesWithAndWithoutChildren) {
  const DWORD parent = Start(u"C:\\Tools\\parent.exe", u"", kServices);
  const DWORD child = Start(u"C:\\Tools\\child.exe", u"", parent);
  const DWORD grandchild = Start(u"C:\\Tools\\grandchild.exe", u"", child);
  const DWORD lone = Start(u"C:\\Tools\\lone.exe", u"", parent);
  auto admin = Connection();
  auto alive = [&](DWORD pid) {
    bool out = false;
    Table().alive(pid, out);
    return out;
  };
  EXPECT_EQ(Ask(admin, 10, {kes::text::toUtf16(std::to_string(lone)), u"0"}).resultCode, 0u);
  EXPECT_FALSE(alive(lone));
  EXPECT_TRUE(alive(parent));
  EXPECT_EQ(Ask(admin, 10, {kes::text::toUtf16(std::to_string(parent)), u"1"}).resultCode, 0u);
  EXPECT_FALSE(alive(parent));
  EXPECT_FALSE(alive(child));
  EXPECT_FALSE(alive(grandchild));
  EXPECT_EQ(Ask(admin, 10, {u"4294967295", u"0"}).resultCode, 0x80070057u);
  EXPECT_EQ(Ask(admin, 10, {u"4294967295", u"1"}).resultCode, 0x80070057u);
  auto user = Connection(false);
  EXPECT_EQ(Ask(user, 10, {u"2210", u"0"}).resultCode, 0x80070005u);
  EXPECT_TRUE(alive(kNotepad));
}

TEST_F(MonitorTest, SetsPriorityClassesForAdministratorsOnly) {
  auto user = Connection(false);
  EXPECT_EQ(Ask(user, 11, {u"2210", u"64"}).resultCode, 0x80070005u);
  kes::processes::ProcessRecord notepad;
  ASSERT_EQ(Table().query(kNotepad, notepad), 0u);
  EXPECT_EQ(notepad.priority, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  auto admin = Connection();
  EXPECT_EQ(Ask(admin, 11, {u"2210", u"64"}).resultCode, 0u);
  ASSERT_EQ(Table().query(kNotepad, notepad), 0u);
  EXPECT_EQ(notepad.priority, static_cast<DWORD>(IDLE_PRIORITY_CLASS));
  EXPECT_EQ(Ask(admin, 11, {u"2210", u"7"}).resultCode, 0x80070057u);
}

}  // namespace
