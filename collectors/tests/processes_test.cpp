// Processes over the fixture network and the host: items read from listings and by id, argument
// derivation, names with ids, killing with children (each process once), priorities, sessions, the
// screen saver, and the counters' warm-up; the host's root agrees with /proc about this very test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "collectors/counters.h"
#include "collectors/processes.h"
#include "collectors/tests/collector_test.h"
#include "platform/files/files.h"
#include "platform/live/host.h"
#include "platform/machine/faults.h"
#include "platform/processes/processes.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"
#include "platform/win32/processes.h"

using namespace kes::collectors;
using kes::machine::Machine;

namespace {

class ProcessCollectorTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    pc_ = Open(u"PC01");
  }
  DWORD Start(const char16_t* image, const char16_t* commandLine, DWORD parent, DWORD session = 0) {
    kes::processes::StartRequest request;
    request.imagePath = image;
    request.commandLine = commandLine;
    request.parentPid = parent;
    request.sessionId = session;
    DWORD pid = 0;
    EXPECT_EQ(kes::processes::Processes(pc_).start(request, pid), 0u) << kes::text::toUtf8(image);
    return pid;
  }
  bool Alive(DWORD pid) {
    bool alive = false;
    kes::processes::Processes(pc_).alive(pid, alive);
    return alive;
  }
  Machine pc_;
};

// A program's icon is read off the computer's own drives only: a relative path the facts keep would be
// read from the reading process's working folder, whatever that holds.
TEST_F(ProcessCollectorTest, AProgramIconIsReadOnlyFromTheComputersDrives) {
  const std::u16string program = u"C:\\Program Files\\Kestrel\\kestrel.exe";
  const std::filesystem::path icon = pc_.folder() / "drive_c" / "Program Files" / "Kestrel" / "kestrel.ico";
  ASSERT_TRUE(std::filesystem::exists(icon));
  std::u16string fromWorkingFolder =
      kes::text::toUtf16(std::filesystem::relative(icon, std::filesystem::current_path()).generic_string());
  std::replace(fromWorkingFolder.begin(), fromWorkingFolder.end(), u'/', u'\\');
  const struct {
    std::u16string icon;
    bool read;
  } cases[] = {
      {u"C:\\Program Files\\Kestrel\\kestrel.ico", true},
      {u"\\Program Files\\Kestrel\\kestrel.ico", true},
      {fromWorkingFolder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.icon));
    kes::files::FileFacts facts;
    facts.icon = c.icon;
    ASSERT_EQ(pc_.write(kes::files::filesFacility(), "seed", program, {},
                        [&](kes::machine::Transaction& tx) { return kes::files::writeFileFacts(tx, program, facts); }),
              0u);
    EXPECT_EQ(ReadProgramIcon(pc_, program) != nullptr, c.read);
  }
}

TEST_F(ProcessCollectorTest, DerivesArgumentsFromCommandLines) {
  struct Case {
    const char16_t* line;
    const char16_t* path;
    const char16_t* arguments;
  } cases[] = {
      {u"\"C:\\Windows\\notepad.exe\" C:\\todo.txt", u"C:\\Windows\\notepad.exe", u" C:\\todo.txt"},
      {u"c:\\windows\\system32\\svchost.exe -k netsvcs", u"C:\\Windows\\System32\\svchost.exe", u" -k netsvcs"},
      {u"C:\\Tools\\run -q", u"C:\\Tools\\run.exe", u" -q"},
      {u"  'quoted' text  ", u"C:\\x.exe", u"quoted text"},
      {u"winlogon.exe", u"C:\\Windows\\System32\\winlogon.exe", u""},
      {u"\\SystemRoot\\System32\\smss.exe", u"C:\\Windows\\System32\\smss.exe", u"\\SystemRoot\\System32\\smss.exe"},
      {u"", u"C:\\x.exe", u""},
      {u"abc", u".exe", u"abc"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DeriveProcessArguments(c.line, c.path), c.arguments) << kes::text::toUtf8(c.line);
}

TEST_F(ProcessCollectorTest, ReadsItemsFromTheListingAndById) {
  const DWORD winlogon = Start(u"C:\\Windows\\System32\\winlogon.exe", u"winlogon.exe", 1312, 1);
  std::vector<CKesProcessItem> items;
  ASSERT_EQ(ReadProcessItems(pc_, false, items), S_OK);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].processId, 0u);
  EXPECT_EQ(items[0].name, u"System Idle Process");
  EXPECT_EQ(items[0].priority, static_cast<DWORD>(-1));
  EXPECT_EQ(items[0].imagePath, u"");
  const auto notepad = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.processId == 2210; });
  ASSERT_NE(notepad, items.end());
  EXPECT_EQ(notepad->owner, u"PC01\\pat");
  EXPECT_EQ(notepad->sessionId, 1u);
  EXPECT_EQ(notepad->arguments, u" C:\\Users\\pat\\todo.txt");
  EXPECT_EQ(notepad->priority, 8u);  // the base priority of NORMAL_PRIORITY_CLASS
  EXPECT_EQ(notepad->workingSetKB, 5120u);
  EXPECT_EQ(notepad->parentProcessId, 1900u);

  CKesProcessItem byId;
  ASSERT_EQ(byId.ReadById(pc_, 2210, true), 0u);
  EXPECT_EQ(byId.priority, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(byId.parentProcessId, 0u);
  EXPECT_EQ(byId.owner, u"");
  EXPECT_TRUE(byId.IsSameProcess(*notepad));
  EXPECT_EQ(byId.ReadById(pc_, 99999, false), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(byId.ReadById(pc_, winlogon, false), 0u);
  EXPECT_EQ(byId.arguments, u"");
  byId.AppendWindowTitle(u"Logon");
  EXPECT_EQ(byId.windowTitles, u"Logon<wndt>");
}

TEST_F(ProcessCollectorTest, ListsNamesAndIds) {
  std::vector<std::u16string> lines;
  ASSERT_EQ(ListProcessNamesAndIds(pc_, lines), 0u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), u"notepad.exe|2210"), lines.end());
  std::u16string name;
  EXPECT_EQ(GetProcessBaseName(pc_, 0, name), 0u);
  EXPECT_EQ(name, u"System Idle Process");
  EXPECT_EQ(GetProcessBaseName(pc_, 1640, name), 0u);
  EXPECT_EQ(name, u"svchost.exe");
  EXPECT_EQ(GetProcessTokenSessionId(pc_, 2210), 1u);
  EXPECT_EQ(GetProcessTokenSessionId(pc_, 99999), 0u);
}

TEST_F(ProcessCollectorTest, KillsEachProcessOfATreeOnce) {
  const DWORD root = Start(u"C:\\Tools\\root.exe", u"root.exe", 0);
  const DWORD child = Start(u"C:\\Tools\\child.exe", u"child.exe", root);
  const DWORD grandchild = Start(u"C:\\Tools\\grandchild.exe", u"grandchild.exe", child);
  const DWORD bystander = Start(u"C:\\Tools\\other.exe", u"other.exe", 0);
  ASSERT_EQ(KillProcess(pc_, root, true), 0u);
  EXPECT_FALSE(Alive(root));
  EXPECT_FALSE(Alive(child));
  EXPECT_FALSE(Alive(grandchild));
  EXPECT_TRUE(Alive(bystander));
  EXPECT_EQ(KillProcess(pc_, root, false), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Two processes naming each other as parent: each is ended once and the walk ends.
  const DWORD next = Start(u"C:\\Tools\\probe.exe", u"probe.exe", 0) + 1;
  const DWORD first = Start(u"C:\\Tools\\a.exe", u"a.exe", next + 1);
  const DWORD second = Start(u"C:\\Tools\\b.exe", u"b.exe", first);
  ASSERT_EQ(first, next);
  ASSERT_EQ(second, next + 1);
  EXPECT_EQ(KillProcess(pc_, first, true), 0u);
  EXPECT_FALSE(Alive(first));
  EXPECT_FALSE(Alive(second));
  EXPECT_TRUE(Alive(bystander));
}

// A tree whose processes cannot be listed is not reported ended: nothing of it is, so a second try finds it
// whole.
TEST_F(ProcessCollectorTest, ATreeThatCannotBeListedIsNotReportedEnded) {
  const DWORD root = Start(u"C:\\Tools\\root.exe", u"root.exe", 0);
  const DWORD child = Start(u"C:\\Tools\\child.exe", u"child.exe", root);
  ASSERT_EQ(pc_.faults().add({u"processes", u"List", u"", ERROR_GEN_FAILURE, 1, 0}), 0u);
  EXPECT_EQ(KillProcess(pc_, root, true), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_TRUE(Alive(root));
  EXPECT_TRUE(Alive(child));
  ASSERT_EQ(KillProcess(pc_, root, true), 0u);
  EXPECT_FALSE(Alive(root));
  EXPECT_FALSE(Alive(child));
}

TEST_F(ProcessCollectorTest, ChangesPrioritiesAndStopsScreenSavers) {
  ASSERT_EQ(SetProcessPriority(pc_, 2210, IDLE_PRIORITY_CLASS), 0u);
  kes::processes::ProcessRecord record;
  ASSERT_EQ(kes::processes::Processes(pc_).query(2210, record), 0u);
  EXPECT_EQ(record.priority, static_cast<DWORD>(IDLE_PRIORITY_CLASS));
  EXPECT_EQ(SetProcessPriority(pc_, 99999, IDLE_PRIORITY_CLASS), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_EQ(StopSessionScreenSaver(pc_, 1), 0u);
  const DWORD saver = Start(u"C:\\Windows\\System32\\ssText3d.SCR", u"ssText3d.scr /s", 1900, 1);
  EXPECT_EQ(StopSessionScreenSaver(pc_, 0), 0u);
  EXPECT_TRUE(Alive(saver));
  EXPECT_EQ(StopSessionScreenSaver(pc_, 1), 0u);
  EXPECT_FALSE(Alive(saver));
}

// Only a ".scr" program is a screen saver: programs whose names merely hold the letters keep running.
TEST_F(ProcessCollectorTest, StoppingTheScreenSaverEndsNoOtherProgram) {
  const DWORD notes = Start(u"C:\\Tools\\notes.scratch.exe", u"notes.scratch.exe", 1900, 1);
  const DWORD scripts = Start(u"C:\\Users\\my.scripts\\run.SCRIPT", u"run.SCRIPT", 1900, 1);
  EXPECT_EQ(StopSessionScreenSaver(pc_, 1), 0u);
  EXPECT_TRUE(Alive(notes));
  EXPECT_TRUE(Alive(scripts));
  const DWORD saver = Start(u"C:\\Windows\\System32\\ssText3d.SCR", u"ssText3d.scr /s", 1900, 1);
  EXPECT_EQ(StopSessionScreenSaver(pc_, 1), 0u);
  EXPECT_FALSE(Alive(saver));
  EXPECT_TRUE(Alive(notes));
  EXPECT_TRUE(Alive(scripts));
}

TEST_F(ProcessCollectorTest, CountersWarmUpBeforeRatesShow) {
  SystemCounterSampler sampler(pc_);
  ASSERT_EQ(sampler.SampleCounters(), S_OK);
  ASSERT_EQ(sampler.SampleCounters(), S_OK);
  const SYSCOUNTER_VALUES& warm = sampler.Values();
  EXPECT_EQ(warm.processes, 57u);
  EXPECT_EQ(warm.threads, 612u);
  EXPECT_EQ(warm.handles, 18034u);
  EXPECT_EQ(warm.availPhysKB, 1048576u);
  ASSERT_EQ(warm.processors.size(), 4u);
  EXPECT_EQ(warm.processors[0].key, u"Processor_0");
  EXPECT_EQ(warm.processors[0].values.at(kCounterCpu).real, 0.0);
  ASSERT_FALSE(warm.disks.empty());
  EXPECT_EQ(warm.disks[0].values.at(kCounterDiskRead).integer, 512);
  ASSERT_FALSE(warm.networks.empty());
  EXPECT_EQ(warm.networks[0].values.at(kCounterNetReceived).integer, 0);
  EXPECT_EQ(warm.networks[0].values.at(kCounterNetBandwidth).integer, 1000000000 / 8192);

  SYSCOUNTER_VALUES values;
  clock_->advanceMs(250);
  ASSERT_EQ(sampler.GetCounters(values), S_OK);
  EXPECT_EQ(values.processors[0].values.at(kCounterCpu).real, 12.5);
  EXPECT_EQ(values.networks[0].values.at(kCounterNetReceived).integer, 20);
  sampler.Clear();
  EXPECT_TRUE(sampler.Values().processors.empty());
}

TEST_F(ProcessCollectorTest, TheHostListsThisTestAndItsParent) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(name));
  const Machine host = Open(u"");
  ASSERT_TRUE(host.live());
  std::vector<PROCITEM> all;
  ASSERT_EQ(ListProcesses(host, all), S_OK);
  const DWORD me = static_cast<DWORD>(::getpid());
  const auto found = std::find_if(all.begin(), all.end(), [&](const PROCITEM& p) { return p.processId == me; });
  ASSERT_NE(found, all.end());
  EXPECT_EQ(found->parentProcessId, static_cast<DWORD>(::getppid()));
  const auto live = kes::live::readProcess(me);
  ASSERT_TRUE(live.has_value());
  CKesProcessItem item;
  ASSERT_EQ(item.ReadById(host, me, false), 0u);
  EXPECT_FALSE(item.name.empty());
  // Another root never shows the host's processes.
  std::vector<PROCITEM> pcs;
  ASSERT_EQ(ListProcesses(Open(u"PC01"), pcs), S_OK);
  EXPECT_EQ(std::count_if(pcs.begin(), pcs.end(), [&](const PROCITEM& p) { return p.processId == me; }), 0);
}

}  // namespace
