// Real bridgewright processes on a copy of the fixture network's PC01: started by hand (exit status and
// usage line) or as the agent starts them (the 32-bit code through the launcher, SYSTEM's journal
// entries), checked in the device store and the journal; a bridge killed mid-action, and eight at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/commandline.h"
#include "collectors/devices.h"
#include "collectors/launch.h"
#include "platform/devices/devices.h"
#include "platform/machine/faults.h"
#include "platform/machine/journal.h"
#include "platform/machine/machine.h"
#include "platform/processes/processes.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"
#include "records/o64baction.h"

namespace {

using kes::machine::Machine;

constexpr char16_t kBridgeNic[] = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C8";
constexpr char16_t kMouseOtherCase[] = u"USB\\VID_046D&PID_C52B\\5&2A8C2B7&0&1";
constexpr char16_t kSystemSid[] = u"S-1-5-18";
constexpr DWORD kCmProbDisabled = 22;
constexpr ULONG kHasProblem = 0x400;

const std::string kBridge = std::string(KES_BRIDGE_DIR) + "/bridgewright";

std::string Hex(std::int32_t action, std::u16string_view devid) {
  SRVBRIDGE_32to64::O64bAction record;
  record.SetAction(action);
  record.SetDevId(devid);
  return kes::text::toUtf8(record.ToStringW(false));
}

struct Ended {
  int status = -1;
  std::string stderrText;
};

class BridgeTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Machine::open(u"PC01", pc01_), 0u);
  }

  // By hand: the exit status and what it wrote on stderr; `user` is the account it runs as.
  Ended RunDirect(const std::vector<std::string>& args, const std::string& user = {}) {
    std::vector<std::string> env = {"KESTRAVA_ROOT=" + root_.string(), "KESTRAVA_COMPUTERNAME=PC01",
                                    "PATH=/usr/bin:/bin", "HOME=" + root_.string()};
    if (!user.empty()) env.push_back("KESTRAVA_USER=" + user);
    std::vector<std::string> argv = {kBridge};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> rawArgs, rawEnv;
    for (auto& a : argv) rawArgs.push_back(a.data());
    rawArgs.push_back(nullptr);
    for (auto& e : env) rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, kBridge.c_str(), &actions, nullptr, rawArgs.data(), rawEnv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    Ended out;
    char buffer[512];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) out.stderrText.append(buffer, n);
    ::close(err[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

  // As the agent starts it: the launcher's result and the 32-bit code.
  DWORD RunLaunched(const std::string& args, DWORD& code, const std::u16string& user = {}) {
    kes::collectors::LaunchOptions options;
    options.hostProgram = true;
    options.wait = true;
    options.timeoutMs = 30000;
    options.user = user;
    options.domain = user.empty() ? u"" : u"PC01";
    return kes::collectors::StartProcessAndWait(pc01_, kes::text::toUtf16(kBridge), kes::text::toUtf16(args), options,
                                                code);
  }

  kes::devices::Device Device(std::u16string_view id) {
    kes::devices::Device d;
    EXPECT_EQ(kes::devices::DeviceManager(pc01_).find(id, d), 0u);
    return d;
  }
  std::int64_t LastSeq() {
    std::int64_t seq = 0;
    EXPECT_EQ(pc01_.journal().lastSeq(seq), 0u);
    return seq;
  }
  std::vector<kes::machine::JournalEntry> DeviceEntries(std::int64_t after) {
    std::vector<kes::machine::JournalEntry> all, out;
    EXPECT_EQ(pc01_.journal().entries(after, all), 0u);
    for (auto& e : all)
      if (e.facility == u"devices") out.push_back(e);
    return out;
  }
  // Enabled, or disabled as the configuration manager shows it: problem 22 with DN_HAS_PROBLEM.
  void ExpectState(std::u16string_view id, bool enabled, const std::string& row) {
    const kes::devices::Device d = Device(id);
    EXPECT_EQ(d.enabled, enabled) << row;
    if (!enabled) {
      EXPECT_EQ(d.nodeProblem(), kCmProbDisabled) << row;
      EXPECT_TRUE(d.nodeStatus() & kHasProblem) << row;
    }
  }

  Machine pc01_;
};

TEST_F(BridgeTest, EachRowChecksStatusCodeDeviceAndJournal) {
  const std::string good = Hex(2, kBridgeNic);
  SRVBRIDGE_32to64::O64bAction noDevId;
  noDevId.SetAction(2);
  SRVBRIDGE_32to64::O64bAction textAction;
  textAction.SetStringW("action", u"1");
  textAction.SetDevId(kBridgeNic);
  enum Mode { kDirect, kLaunched };
  struct Row {
    const char* what;
    std::vector<std::string> args;
    Mode mode;
    DWORD code;
    bool enabledAfter;  // the NIC
    bool entry;         // one journal entry of the devices
    std::string user;   // direct: KESTRAVA_USER; launched: the registered account
  };
  const std::vector<std::string> bad[] = {
      {},
      {"/quiet"},
      {"-DATA:"},
      {"-DATA:" + good.substr(1)},
      {"-DATA:QQ" + good.substr(2)},
      {"-DATA:" + good, "00"},
      {"-DATA:" + good, "trailing"},
      {"-DATA:" + good.substr(0, good.size() - 4)},
      {"-DATA:" + Hex(0, kBridgeNic)},
      {"-DATA:" + Hex(3, kBridgeNic)},
      {"-DATA:" + Hex(-2, kBridgeNic)},
      {"-DATA:" + kes::text::toUtf8(textAction.ToStringW(false))},
      {"-DATA:" + kes::text::toUtf8(noDevId.ToStringW(false))},
      {"-DATA:" + Hex(2, u"")},
  };
  std::vector<Row> rows;
  for (const auto& args : bad) {
    rows.push_back({"bad input", args, kDirect, 87, true, false, {}});
    rows.push_back({"bad input", args, kLaunched, 87, true, false, {}});
  }
  rows.push_back({"disable as the agent", {"-DATA:" + Hex(2, kBridgeNic)}, kLaunched, 0, false, true, {}});
  rows.push_back({"enable as the agent", {"-DATA:" + Hex(1, kBridgeNic)}, kLaunched, 0, true, true, {}});
  rows.push_back({"disable by hand", {"-DATA:" + Hex(2, kBridgeNic)}, kDirect, 0, false, true, {}});
  rows.push_back({"enable by hand", {"-DATA:" + Hex(1, kBridgeNic)}, kDirect, 0, true, true, {}});
  rows.push_back({"unknown id", {"-DATA:" + Hex(2, u"PCI\\VEN_0000\\0")}, kLaunched, 1200, true, false, {}});
  rows.push_back({"letter case", {"-DATA:" + Hex(2, kMouseOtherCase)}, kLaunched, 1200, true, false, {}});
  rows.push_back({"letter case", {"-DATA:" + Hex(2, kMouseOtherCase)}, kDirect, 1200, true, false, {}});
  rows.push_back({"plain user", {"-DATA:" + Hex(2, kBridgeNic)}, kDirect, 5, true, false, "pat"});
  rows.push_back({"plain user", {"-DATA:" + Hex(2, kBridgeNic)}, kLaunched, 5, true, false, "pat"});

  for (const Row& row : rows) {
    std::string name = std::string(row.what) + (row.mode == kDirect ? " by hand:" : " launched:");
    for (const auto& a : row.args) name += " " + a.substr(0, 40);
    const std::int64_t before = LastSeq();
    if (row.mode == kDirect) {
      const Ended ended = RunDirect(row.args, row.user);
      EXPECT_EQ(ended.status, kes::collectors::ExitStatusForCode(row.code)) << name;
      EXPECT_EQ(ended.stderrText, row.code == 87 ? kes::bridge::kUsage : "") << name;
    } else {
      std::string joined;
      for (const auto& a : row.args) joined += (joined.empty() ? "" : " ") + a;
      DWORD code = 0;
      ASSERT_EQ(RunLaunched(joined, code, kes::text::toUtf16(row.user)), 0u) << name;
      EXPECT_EQ(code, row.code) << name;
    }
    ExpectState(kBridgeNic, row.enabledAfter, name);
    EXPECT_TRUE(Device(u"USB\\VID_046D&PID_C52B\\5&2a8c2b7&0&1").enabled) << name;
    const auto entries = DeviceEntries(before);
    ASSERT_EQ(entries.size(), row.entry ? 1u : 0u) << name;
    if (row.entry) {
      EXPECT_EQ(entries[0].op, u"ChangeState") << name;
      if (row.mode == kLaunched) EXPECT_EQ(entries[0].actor, kSystemSid) << name;
      else EXPECT_NE(entries[0].actor, kSystemSid) << name;
    }
  }
}

TEST_F(BridgeTest, AScriptedFaultFailsTheChangeWithItsCode) {
  ASSERT_EQ(pc01_.faults().add({u"devices", u"ChangeState", kBridgeNic, 1167, 2, 0}), 0u);
  const std::int64_t before = LastSeq();
  DWORD code = 0;
  ASSERT_EQ(RunLaunched("-DATA:" + Hex(2, kBridgeNic), code), 0u);
  EXPECT_EQ(code, 1167u);
  EXPECT_EQ(RunDirect({"-DATA:" + Hex(2, kBridgeNic)}).status, 1167 & 0xFF);
  ExpectState(kBridgeNic, true, "fault");
  EXPECT_TRUE(DeviceEntries(before).empty());
}

// Killed while the store holds it up: no code was written, so 1067; the change is whole or absent.
TEST_F(BridgeTest, ABridgeKilledMidActionGives1067) {
  ASSERT_EQ(pc01_.faults().add({u"devices", u"ChangeState", kBridgeNic, 0, 1, 20000}), 0u);
  const std::int64_t before = LastSeq();
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    kes::processes::Processes table(pc01_);
    for (int i = 0; i < 2000 && !killed; ++i) {
      std::vector<kes::processes::ProcessRecord> all;
      if (table.list(all) == 0)
        for (const auto& p : all)
          if (p.real && p.name == u"bridgewright" && table.terminate(p.pid, 1) == 0) killed = true;
      if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  DWORD code = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunLaunched("-DATA:" + Hex(2, kBridgeNic), code), 0u);
  killer.join();
  ASSERT_TRUE(killed);
  EXPECT_EQ(code, kes::collectors::kProcessAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
      << "a hang guard, below the store's 20 s hold";
  const bool changed = !Device(kBridgeNic).enabled;
  if (changed) ExpectState(kBridgeNic, false, "killed");
  EXPECT_EQ(DeviceEntries(before).size(), changed ? 1u : 0u);
}

TEST_F(BridgeTest, EightBridgesAtOnceWhileDevicesAreListed) {
  std::vector<std::u16string> ids;
  {
    kes::devices::DeviceSet set;
    ASSERT_EQ(kes::devices::DeviceManager(pc01_).getClassDevs({}, DIGCF_ALLCLASSES | DIGCF_PRESENT, set), 0u);
    for (const auto& d : set.devices)
      if (d.enabled && ids.size() < 8) ids.push_back(d.instanceId);
  }
  ASSERT_EQ(ids.size(), 8u);
  const std::int64_t before = LastSeq();
  std::atomic<bool> done{false};
  std::atomic<int> listFailures{0};
  std::thread lister([&] {
    while (!done) {
      kes::devices::DeviceSet set;
      if (kes::devices::DeviceManager(pc01_).getClassDevs({}, DIGCF_ALLCLASSES | DIGCF_PRESENT, set)) ++listFailures;
    }
  });
  std::vector<DWORD> results(ids.size(), 0xFFFFFFFF), codes(ids.size(), 0xFFFFFFFF);
  std::vector<std::thread> bridges;
  for (std::size_t i = 0; i < ids.size(); ++i)
    bridges.emplace_back([&, i] { results[i] = RunLaunched("-DATA:" + Hex(2, ids[i]), codes[i]); });
  for (auto& t : bridges) t.join();
  done = true;
  lister.join();
  EXPECT_EQ(listFailures, 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(results[i], 0u) << kes::text::toUtf8(ids[i]);
    EXPECT_EQ(codes[i], 0u) << kes::text::toUtf8(ids[i]);
    EXPECT_FALSE(Device(ids[i]).enabled) << kes::text::toUtf8(ids[i]);
  }
  const auto entries = DeviceEntries(before);
  EXPECT_EQ(entries.size(), ids.size());
  for (const auto& e : entries) EXPECT_EQ(e.actor, kSystemSid);
}

}  // namespace
