// Command 112's device action on copies of the fixture network: through real bridge processes on a
// 64-bit root, directly on one marked x86, and the launch's own failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/operations/devicebridge.h"
#include "platform/devices/devices.h"
#include "platform/machine/faults.h"
#include "platform/machine/journal.h"
#include "platform/machine/machine.h"
#include "platform/processes/processes.h"
#include "platform/testing/network_root.h"
#include "platform/testing/temp_root.h"

namespace {

using kes::agent::RunDeviceCommand;
using kes::machine::Machine;

constexpr char16_t kNic[] = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C8";
constexpr char16_t kWs02Nic[] = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&CA";

class DeviceCommandTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    programs_.emplace("KESTRAVA_PROGRAM_DIR", KES_BRIDGE_DIR);
    ASSERT_EQ(Machine::open(u"PC01", pc01_), 0u);
  }
  void TearDown() override {
    programs_.reset();
    NetworkRootTest::TearDown();
  }
  bool Enabled(const Machine& computer, std::u16string_view id) {
    kes::devices::Device d;
    EXPECT_EQ(kes::devices::DeviceManager(computer).find(id, d), 0u);
    return d.enabled;
  }
  std::vector<kes::machine::JournalEntry> DeviceEntries(const Machine& computer, std::int64_t after) {
    std::vector<kes::machine::JournalEntry> all, out;
    EXPECT_EQ(computer.journal().entries(after, all), 0u);
    for (auto& e : all)
      if (e.facility == u"devices") out.push_back(e);
    return out;
  }
  std::int64_t LastSeq(const Machine& computer) {
    std::int64_t seq = 0;
    EXPECT_EQ(computer.journal().lastSeq(seq), 0u);
    return seq;
  }
  bool BridgeRunning() {
    std::vector<kes::processes::ProcessRecord> all;
    EXPECT_EQ(kes::processes::Processes(pc01_).list(all), 0u);
    for (const auto& p : all)
      if (p.real && p.name == u"bridgewright") return true;
    return false;
  }

  std::optional<kes::testing::ScopedEnv> programs_;
  Machine pc01_;
};

TEST_F(DeviceCommandTest, AnyNonZeroFlagDisablesThroughTheBridge) {
  const std::int64_t before = LastSeq(pc01_);
  EXPECT_EQ(RunDeviceCommand(pc01_, kNic, 5), 0);
  EXPECT_FALSE(Enabled(pc01_, kNic));
  EXPECT_EQ(RunDeviceCommand(pc01_, kNic, 0), 0);
  EXPECT_TRUE(Enabled(pc01_, kNic));
  const auto entries = DeviceEntries(pc01_, before);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_EQ(e.actor, u"S-1-5-18");  // the bridge acted as SYSTEM
  EXPECT_EQ(RunDeviceCommand(pc01_, u"PCI\\VEN_0000&DEV_0000\\0", 1), static_cast<HRESULT>(0x800704B0));
}

// A NUL inside the instance id names no device: the bridge does not act on the id cut short at it.
TEST_F(DeviceCommandTest, AnIdWithANulNamesNoDevice) {
  const std::u16string nic(kNic);
  for (const std::u16string& id : {nic + u'\0', nic + u'\0' + u"X", nic.substr(0, 4) + u'\0' + nic.substr(4)}) {
    EXPECT_EQ(RunDeviceCommand(pc01_, id, 1), static_cast<HRESULT>(0x800704B0)) << id.size();
    EXPECT_TRUE(Enabled(pc01_, kNic)) << id.size();
  }
}

TEST_F(DeviceCommandTest, ABridgeThatCannotStartAnswersItsError) {
  const std::filesystem::path empty = root_ / "no-programs";
  std::filesystem::create_directories(empty);
  kes::testing::ScopedEnv programs("KESTRAVA_PROGRAM_DIR", empty.string());
  EXPECT_EQ(RunDeviceCommand(pc01_, kNic, 1), static_cast<HRESULT>(0x80070002));
  EXPECT_TRUE(Enabled(pc01_, kNic));
}

// Past the wait the answer is 1460; the bridge is not ended, finishes later and its change lands.
TEST_F(DeviceCommandTest, ASlowBridgeTimesOutAndStillFinishes) {
  ASSERT_EQ(pc01_.faults().add({u"devices", u"ChangeState", kNic, 0, 1, 4000}), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunDeviceCommand(pc01_, kNic, 1, 1000), static_cast<HRESULT>(0x800705B4));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a hang guard, ten times the wait";
  // The answer came before the bridge's end.
  EXPECT_TRUE(BridgeRunning());
  for (int i = 0; i < 1000 && BridgeRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(BridgeRunning());
  EXPECT_FALSE(Enabled(pc01_, kNic));
}

// A 32-bit computer changes the device itself: no bridge, so neither the missing agent folder of WS02
// nor a folder without programs matters, and the change is the caller's own.
TEST_F(DeviceCommandTest, A32BitComputerChangesTheDeviceDirectly) {
  {
    std::ofstream identity(root_ / "hosts" / "WS02" / "seed" / "identity.json", std::ios::trunc);
    identity << R"({"identity": [{"joinStatus": 3, "domainName": "KESTRAVA", "architecture": 0}]})";
  }
  Machine ws02;
  ASSERT_EQ(Machine::open(u"WS02", ws02), 0u);
  kes::testing::ScopedEnv programs("KESTRAVA_PROGRAM_DIR", (root_ / "nothing").string());
  const std::int64_t before = LastSeq(ws02);
  EXPECT_EQ(RunDeviceCommand(ws02, kWs02Nic, 1), 0);
  EXPECT_FALSE(Enabled(ws02, kWs02Nic));
  const auto entries = DeviceEntries(ws02, before);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].actor, u"S-1-5-18");
  EXPECT_EQ(RunDeviceCommand(ws02, u"NONE\\0", 1), static_cast<HRESULT>(0x800704B0));
}

}  // namespace
