// The process monitor in real agentwright processes: PC01's agent answers snapshots, refreshes and the end
// of monitoring with its priority row following, unauthenticated peers get nothing, the host's own agent
// shows this test and a child that comes and goes, a busy monitor leaves others prompt, and eight
// connections monitor while processes come and go.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/testing/agent_harness.h"
#include "agent/protocol/ntlmusers.h"
#include "agent/protocol/processblob.h"
#include "platform/machine/machine.h"
#include "platform/processes/processes.h"
#include "platform/shell/icon.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/png_writer.h"
#include "platform/text/utf.h"
#include "platform/win32/processes.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace stdfs = std::filesystem;

// LeakSanitizer's suppressions for gss-ntlmssp come with agent_system_test.cpp, in the same program.

extern char** environ;

namespace {

class AgentMonitorTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    harness_ = std::make_unique<AgentHarness>(root_);
  }
  void TearDown() override {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    harness_.reset();
    TempRootTest::TearDown();
  }

  // The host's own root, with an administrator the harness can log on as.
  std::u16string HostName() {
    DWORD error = 0;
    const std::u16string name = kes::agent::testing::SeedHostAdministrator(root_, error);
    EXPECT_EQ(error, 0u);
    return name;
  }
  static KesCSFrame Request(int id, std::vector<std::u16string> items = {}) {
    KesCSFrame frame;
    frame.ID = id;
    for (const auto& item : items) frame.AddDataString(std::u16string_view(item));
    return frame;
  }
  static std::vector<std::uint8_t> Blob(const KesCSFrame& frame) {
    if (frame.Items().size() != 2) return {};
    std::vector<std::uint8_t> blob(static_cast<std::size_t>(frame.GetDataInt(0)));
    if (frame.GetDataBinary(1, blob.data(), blob.size()) != blob.size()) return {};
    return blob;
  }
  static bool Snapshot(AgentClient& client, ProcessSnapshotBlob& out) {
    KesCSFrame request = Request(6, {u"0"}), answer;
    if (client.Call(request, answer) != 0 || answer.resultCode != 0) return false;
    const auto blob = Blob(answer);
    return ReadSnapshotBlob(blob.data(), blob.size(), out);
  }
  static bool Refresh(AgentClient& client, ProcessRefreshBlob& out) {
    KesCSFrame request = Request(8), answer;
    if (client.Call(request, answer) != 0 || answer.resultCode != 0) return false;
    const auto blob = Blob(answer);
    return ReadRefreshBlob(blob.data(), blob.size(), out);
  }
  static bool End(AgentClient& client) {
    KesCSFrame request = Request(9), answer;
    return client.Call(request, answer) == 0 && answer.resultCode == 0;
  }
  DWORD AgentPriority(const std::u16string& computer) {
    kes::processes::Processes table;
    kes::processes::ProcessRecord row;
    if (kes::processes::Processes::open(computer, table) != 0) return 0;
    return table.query(static_cast<DWORD>(harness_->Pid(computer)), row) == 0 ? row.priority : 0;
  }
  pid_t Spawn(const char* program, const char* argument) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    EXPECT_EQ(kes::agent::testing::SpawnProcess(pid, argv, environ, -1, -1), 0);
    children_.push_back(pid);
    return pid;
  }
  void Reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(children_, pid);
  }

  std::unique_ptr<AgentHarness> harness_;
  std::vector<pid_t> children_;
};

const ProcessItemData* Find(const std::vector<ProcessItemData>& items, DWORD pid) {
  for (const auto& item : items)
    if (item.processId == pid) return &item;
  return nullptr;
}

TEST_F(AgentMonitorTest, Pc01MonitorsAndTheAgentsRowFollows) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  AgentClient first, second;
  ASSERT_EQ(harness_->Connect(first, u"PC01", Account::Administrator), 0);
  ASSERT_EQ(harness_->Connect(second, u"PC01", Account::PlainUser), 0);

  ProcessSnapshotBlob snapshot;
  ASSERT_TRUE(Snapshot(first, snapshot));
  ASSERT_FALSE(snapshot.items.empty());
  EXPECT_EQ(snapshot.items[0].name, u"System Idle Process");
  EXPECT_EQ(snapshot.items[0].priority, 0xFFFFFFFFu);
  const ProcessItemData* notepad = Find(snapshot.items, 2210);
  ASSERT_NE(notepad, nullptr);
  EXPECT_EQ(notepad->owner, u"PC01\\pat");
  EXPECT_EQ(notepad->arguments, u" C:\\Users\\pat\\todo.txt");
  // pat's session helper answered the window list; session 0's windows have no helper to tell them.
  EXPECT_EQ(notepad->windowTitles, u"todo.txt - Notepad<wndt>");
  EXPECT_EQ(Find(snapshot.items, 1520)->windowTitles, u"");
  // The agent is a process of PC01's table, held at HIGH while it monitors.
  const ProcessItemData* agent = Find(snapshot.items, static_cast<DWORD>(harness_->Pid(u"PC01")));
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->owner, u"NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(AgentPriority(u"PC01"), static_cast<DWORD>(HIGH_PRIORITY_CLASS));

  ProcessSnapshotBlob other;
  ASSERT_TRUE(Snapshot(second, other));
  kes::processes::Processes table;
  ASSERT_EQ(kes::processes::Processes::open(u"PC01", table), 0u);
  ASSERT_EQ(table.terminate(1640, 0), 0u);
  ProcessRefreshBlob a, b;
  ASSERT_TRUE(Refresh(first, a));
  ASSERT_TRUE(Refresh(second, b));
  EXPECT_EQ(a.ended, std::vector<std::uint32_t>{1640});
  EXPECT_EQ(b.ended, std::vector<std::uint32_t>{1640});
  // A window that closes is a change of the titles.
  const kes::machine::Machine pc01 = [] {
    kes::machine::Machine m;
    kes::machine::Machine::open(u"PC01", m);
    return m;
  }();
  ASSERT_EQ(pc01.write(kes::processes::processesFacility(), "test", u"", {},
                       [](kes::machine::Transaction& tx) { return tx.exec("DELETE FROM desktop_window WHERE pid = 2210"); }),
            0u);
  ASSERT_TRUE(Refresh(first, a));
  bool titlesGone = false;
  for (const auto& change : a.changed)
    if (change.processId == 2210)
      for (const auto& delta : change.deltas) titlesGone |= delta.id == kDeltaWindowTitles && delta.text.empty();
  EXPECT_TRUE(titlesGone);

  ASSERT_TRUE(End(first));
  EXPECT_EQ(AgentPriority(u"PC01"), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  ASSERT_TRUE(End(second));
  EXPECT_EQ(AgentPriority(u"PC01"), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));

  // Counters alone, and the flags 0 form.
  KesCSFrame counters = Request(94, {u"0"}), answer;
  ASSERT_EQ(second.Call(counters, answer), 0u);
  EXPECT_EQ(answer.GetDataString(0), u"|||||||");
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

const GP_DELTA* FindDelta(const ProcessRefreshBlob& refresh, DWORD pid, std::uint32_t id) {
  for (const auto& change : refresh.changed)
    if (change.processId == pid)
      for (const auto& delta : change.deltas)
        if (delta.id == id) return &delta;
  return nullptr;
}

TEST_F(AgentMonitorTest, Pc01ShowsBitnessIconsAndCounterChanges) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  kes::processes::Processes table;
  ASSERT_EQ(kes::processes::Processes::open(u"PC01", table), 0u);
  // A second tray of pat's: the same program, so the same icon.
  kes::processes::StartRequest tray;
  tray.imagePath = u"C:\\Program Files\\Kestrel\\kestrel.exe";
  tray.sessionId = 1;
  DWORD secondTray = 0;
  ASSERT_EQ(table.start(tray, secondTray), 0u);
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, u"PC01", Account::Administrator), 0);

  ProcessSnapshotBlob snapshot;
  ASSERT_TRUE(Snapshot(client, snapshot));
  const ProcessItemData* updater = Find(snapshot.items, 2320);
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->name, u"kesupd.exe *32");
  // The tray's file carries an icon: one entry in the list, both trays point at it; the rest have none.
  ASSERT_EQ(snapshot.icons.size(), 1u);
  ASSERT_EQ(snapshot.icons[0].color.info.size(), 52u);
  EXPECT_EQ(snapshot.icons[0].color.info[4], 16);
  EXPECT_EQ(snapshot.icons[0].mask.bits.size(), 64u);
  for (DWORD pid : {DWORD{2230}, secondTray}) {
    const ProcessItemData* item = Find(snapshot.items, pid);
    ASSERT_NE(item, nullptr) << pid;
    EXPECT_EQ(item->iconIndex, 0) << pid;
    EXPECT_FALSE(item->hasIcon) << pid;
  }
  EXPECT_EQ(Find(snapshot.items, 2210)->iconIndex, -1);
  const ProcessItemData* svchost = Find(snapshot.items, 1640);
  ASSERT_NE(svchost, nullptr);
  EXPECT_EQ(svchost->pageFaults, 48210u);
  EXPECT_EQ(svchost->ioReadKB, 7168u);
  EXPECT_EQ(svchost->ioWrittenKB, 1024u);

  // The computer's own activity moves the counters; a 32-bit program started now is new with its suffix.
  const kes::machine::Machine pc01 = table.machine();
  ASSERT_EQ(pc01.write(kes::processes::processesFacility(), "test", u"", {},
                       [](kes::machine::Transaction& tx) {
                         return tx.exec("UPDATE process SET pageFaults = pageFaults + 90, ioRead = ioRead + 2097152, "
                                        "ioWritten = ioWritten + 4096 WHERE pid = 1640");
                       }),
            0u);
  kes::processes::StartRequest updaterAgain;
  updaterAgain.imagePath = u"C:\\Program Files (x86)\\Kestrel\\kesupd.exe";
  DWORD again = 0;
  ASSERT_EQ(table.start(updaterAgain, again), 0u);
  ProcessRefreshBlob refresh;
  ASSERT_TRUE(Refresh(client, refresh));
  for (const auto& [id, text] : std::vector<std::pair<std::uint32_t, std::u16string>>{
           {kDeltaIoRead, u"9216"}, {kDeltaIoWritten, u"1028"}, {kDeltaPageFaults, u"48300"}}) {
    const GP_DELTA* delta = FindDelta(refresh, 1640, id);
    ASSERT_NE(delta, nullptr) << id;
    EXPECT_EQ(delta->text, text) << id;
  }
  const ProcessItemData* added = Find(refresh.added, again);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->name, u"kesupd.exe *32");
  EXPECT_EQ(added->iconIndex, -1);
  EXPECT_FALSE(added->hasIcon);
  ASSERT_TRUE(End(client));
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

void WriteFile(const stdfs::path& file, const std::string& content) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

bool SamePicture(const ProcessIcon& sent, const kes::shell::IconImage& image) {
  return sent.color.info == image.color.info && sent.color.bits == image.color.bits &&
         sent.mask.info == image.mask.info && sent.mask.bits == image.mask.bits;
}

TEST_F(AgentMonitorTest, TheHostsProgramsShowTheIconsTheirDesktopEntriesName) {
  const std::u16string host = HostName();
  // Programs of this host under names of their own, and a desktop that knows them.
  const stdfs::path bin = root_ / "bin", xdg = root_ / "desktop";
  for (const char* name : {"kestrel-clock", "kestrel-alarm", "kestrel-bare", "kestrel-later"}) {
    stdfs::create_directories(bin);
    stdfs::copy_file("/bin/sleep", bin / name);
  }
  const auto entry = [&](const std::string& id, const std::string& exec, const std::string& icon) {
    WriteFile(xdg / "applications" / (id + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\n" +
                  (icon.empty() ? "" : "Icon=" + icon + "\n"));
  };
  entry("kestrel-clock", (bin / "kestrel-clock").string() + " --tray %U", "kestrel-clock");
  entry("kestrel-alarm", "kestrel-alarm", "kestrel-clock");
  entry("kestrel-bare", "kestrel-bare", "");
  entry("kestrel-later", "kestrel-later", "kestrel-later");
  WriteFile(xdg / "icons/hicolor/index.theme",
            "[Icon Theme]\nDirectories=16x16/apps,32x32/apps\n[16x16/apps]\nSize=16\n[32x32/apps]\nSize=32\n");
  const std::string red = kes::testing::png::solid(16, 0xFFCC2200u), blue = kes::testing::png::solid(32, 0xFF0033CCu);
  WriteFile(xdg / "icons/hicolor/16x16/apps/kestrel-clock.png", red);
  WriteFile(xdg / "icons/hicolor/32x32/apps/kestrel-later.png", blue);
  kes::testing::ScopedEnv dataDirs("XDG_DATA_DIRS", xdg.string());
  kes::testing::ScopedEnv home("HOME", (root_ / "home").string());
  kes::testing::ScopedEnv dataHome("XDG_DATA_HOME", (root_ / "home/.local/share").string());
  kes::testing::ScopedEnv configHome("XDG_CONFIG_HOME", (root_ / "home/.config").string());

  ASSERT_EQ(harness_->Start(host), 0u);
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, host, Account::Administrator), 0);
  const std::string clockPath = (bin / "kestrel-clock").string();
  const pid_t clocks[] = {Spawn(clockPath.c_str(), "30"), Spawn(clockPath.c_str(), "30")};
  const pid_t alarm = Spawn((bin / "kestrel-alarm").string().c_str(), "30");
  const pid_t bare = Spawn((bin / "kestrel-bare").string().c_str(), "30");

  ProcessSnapshotBlob snapshot;
  ASSERT_TRUE(Snapshot(client, snapshot));
  // Two programs name one icon: it is in the list once, and every process of either points at it.
  ASSERT_EQ(snapshot.icons.size(), 1u);
  const auto expected = kes::shell::readIconImage(red);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(SamePicture(snapshot.icons[0], *expected));
  for (pid_t pid : {clocks[0], clocks[1], alarm}) {
    const ProcessItemData* item = Find(snapshot.items, static_cast<DWORD>(pid));
    ASSERT_NE(item, nullptr) << pid;
    EXPECT_EQ(item->iconIndex, 0) << pid;
    EXPECT_FALSE(item->hasIcon) << pid;
  }
  // An entry without an icon, and this test's own program, which has no entry.
  for (pid_t pid : {bare, ::getpid()}) {
    const ProcessItemData* item = Find(snapshot.items, static_cast<DWORD>(pid));
    ASSERT_NE(item, nullptr) << pid;
    EXPECT_EQ(item->iconIndex, -1) << pid;
  }

  // A program started later brings its own icon along, its 32-pixel picture made small.
  const pid_t later = Spawn((bin / "kestrel-later").string().c_str(), "30");
  ProcessRefreshBlob refresh;
  ASSERT_TRUE(Refresh(client, refresh));
  const ProcessItemData* added = Find(refresh.added, static_cast<DWORD>(later));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->iconIndex, -1);
  ASSERT_TRUE(added->hasIcon);
  const auto small = kes::shell::readIconImage(blue);
  ASSERT_TRUE(small);
  EXPECT_TRUE(SamePicture(added->icon, *small));
  ASSERT_TRUE(End(client));
  EXPECT_EQ(harness_->Stop(host), 0u);
}

TEST_F(AgentMonitorTest, UnauthenticatedPeersGetNothing) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  for (int id : {6, 8}) {
    KesCSFrame request = Request(id, {u"0"});
    const std::vector<std::uint8_t> wire = request.ToWire();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(harness_->Port(u"PC01"));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto length = static_cast<std::uint32_t>(wire.size());
    ::send(fd, &length, sizeof length, MSG_NOSIGNAL);
    ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    timeval limit{6, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::size_t received = 0;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::size_t>(n);
    ::close(fd);
    // At most the handshake's refusal: no blob.
    EXPECT_LT(received, 64u) << id;
  }
  EXPECT_EQ(AgentPriority(u"PC01"), 0u);  // never registered: no monitor ran
}

TEST_F(AgentMonitorTest, TheHostsAgentShowsThisTestAndAChildThatComesAndGoes) {
  const std::u16string host = HostName();
  ASSERT_EQ(harness_->Start(host), 0u);
  AgentClient client;
  ASSERT_EQ(harness_->Connect(client, host, Account::Administrator), 0);
  ProcessSnapshotBlob snapshot;
  ASSERT_TRUE(Snapshot(client, snapshot));
  const ProcessItemData* self = Find(snapshot.items, static_cast<DWORD>(::getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parentProcessId, static_cast<DWORD>(::getppid()));
  EXPECT_NE(self->imagePath, u"");
  EXPECT_GT(self->handleCount, 2u);  // at least the standard descriptors
  // Its arguments: the command line after the program.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string program, first;
  std::getline(cmdline, program, '\0');
  if (std::getline(cmdline, first, '\0') && first.find_first_of("\"'") == std::string::npos) {
    EXPECT_NE(self->arguments.find(kes::text::toUtf16(first)), std::u16string::npos) << kes::text::toUtf8(self->arguments);
  }
  EXPECT_TRUE(Find(snapshot.items, static_cast<DWORD>(::getppid())));
  EXPECT_GT(self->pageFaults, 0u);
  EXPECT_EQ(self->name.find(u" *32"), std::u16string::npos);

  // Reading, writing and touching new memory move this process's counters, as /proc tells them.
  {
    std::ifstream zero("/dev/zero", std::ios::binary);
    std::ofstream null("/dev/null", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (int i = 0; i < 4; ++i) {
      zero.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      null.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      null.flush();
    }
    std::vector<char> touched(8 << 20);
    volatile char* pages = touched.data();
    for (std::size_t i = 0; i < touched.size(); i += 4096) pages[i] = 1;
  }
  const pid_t child = Spawn("/bin/sleep", "30");
  ProcessRefreshBlob refresh;
  ASSERT_TRUE(Refresh(client, refresh));
  const DWORD me = static_cast<DWORD>(::getpid());
  for (std::uint32_t id : {kDeltaIoRead, kDeltaIoWritten, kDeltaPageFaults}) EXPECT_TRUE(FindDelta(refresh, me, id)) << id;
  const ProcessItemData* added = Find(refresh.added, static_cast<DWORD>(child));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->arguments, u" 30");
  EXPECT_EQ(added->parentProcessId, static_cast<DWORD>(::getpid()));

  // A process this system did not start is neither ended nor reprioritised.
  KesCSFrame kill = Request(10, {kes::text::toUtf16(std::to_string(child)), u"0"}), answer;
  ASSERT_EQ(client.Call(kill, answer), 0u);
  EXPECT_EQ(answer.resultCode, 0x80070005u);
  KesCSFrame priority = Request(11, {kes::text::toUtf16(std::to_string(child)), u"64"});
  ASSERT_EQ(client.Call(priority, answer), 0u);
  EXPECT_EQ(answer.resultCode, 0x80070005u);
  EXPECT_EQ(::kill(child, 0), 0);

  Reap(child);
  ASSERT_TRUE(Refresh(client, refresh));
  EXPECT_NE(std::find(refresh.ended.begin(), refresh.ended.end(), static_cast<std::uint32_t>(child)), refresh.ended.end());
  ASSERT_TRUE(End(client));
  EXPECT_EQ(harness_->Stop(host), 0u);
}

TEST_F(AgentMonitorTest, ABusyMonitorLeavesOthersPrompt) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  AgentClient busy, other;
  ASSERT_EQ(harness_->Connect(busy, u"PC01", Account::Administrator), 0);
  ASSERT_EQ(harness_->Connect(other, u"PC01", Account::Administrator), 0);
  ProcessSnapshotBlob snapshot;
  ASSERT_TRUE(Snapshot(busy, snapshot));
  std::atomic<bool> done{false}, broken{false};
  std::atomic<int> refreshes{0};
  std::thread hammer([&] {
    const auto start = std::chrono::steady_clock::now();
    while (!done) {
      ProcessRefreshBlob refresh;
      if (!Refresh(busy, refresh)) {
        broken = true;
        break;
      }
      ++refreshes;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * refreshes.load()));
    }
  });
  std::chrono::steady_clock::duration slowest{};
  // The other asks on while the busy one has refreshed fewer than 20 times, however slowly a loaded machine
  // lets it refresh: its requests are shown to pass beside a monitor that is refreshing.
  const auto hangGuard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int i = 0; (i < 20 || refreshes.load() <= 20) && !broken && std::chrono::steady_clock::now() < hangGuard; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    KesCSFrame request = Request(5), answer;
    ASSERT_EQ(other.Call(request, answer), 0u);
    EXPECT_EQ(answer.resultCode, 0u);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  hammer.join();
  EXPECT_FALSE(broken);
  EXPECT_GT(refreshes.load(), 20) << "the busy monitor's refreshes within the two-minute hang guard";
  // How prompt is bench_agent_requests' BesideBusyMonitor; here, that nobody waits for the busy one.
  EXPECT_LT(slowest, std::chrono::seconds(5)) << "a hang guard";
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentMonitorTest, EightConnectionsMonitorWhileProcessesComeAndGo) {
  const std::u16string host = HostName();
  ASSERT_EQ(harness_->Start(host), 0u);
  std::atomic<bool> done{false};
  std::atomic<int> decoded{0}, failed{0};
  std::mutex reasonsLock;
  std::string reasons;
  auto fail = [&](const std::string& why) {
    ++failed;
    std::lock_guard hold(reasonsLock);
    reasons += why + "; ";
  };
  std::vector<std::thread> monitors;
  for (int i = 0; i < 8; ++i)
    monitors.emplace_back([&] {
      AgentClient client;
      if (const HRESULT hr = harness_->Connect(client, host, Account::Administrator))
        return fail("connect " + std::to_string(static_cast<std::uint32_t>(hr)));
      ProcessSnapshotBlob snapshot;
      if (!Snapshot(client, snapshot)) return fail("snapshot");
      ++decoded;
      for (int n = 0; n < 10 && !done; ++n) {
        ProcessRefreshBlob refresh;
        if (!Refresh(client, refresh)) return fail("refresh");
        ++decoded;
      }
      if (!End(client)) fail("end");
    });
  for (int i = 0; i < 20; ++i) {
    const pid_t child = Spawn("/bin/sleep", "5");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Reap(child);
  }
  done = true;
  for (auto& thread : monitors) thread.join();
  EXPECT_EQ(failed.load(), 0) << reasons;
  EXPECT_GE(decoded.load(), 8);
  EXPECT_EQ(AgentPriority(host), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(harness_->Stop(host), 0u);
}

}  // namespace
