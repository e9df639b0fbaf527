// Device actions over the fixture network: state changes, removal and rescans checked in the device store
// and the journal, seen by a second process, refused to non-administrators, and run alongside collectors
// on many threads beside process listings.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "collectors/devices.h"
#include "collectors/hardware.h"
#include "collectors/processes.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/devices/devices.h"
#include "platform/machine/journal.h"

using namespace kes::collectors;
using kes::machine::Machine;

namespace {

constexpr char16_t kNic[] = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C8";
constexpr char16_t kVideo[] = u"PCI\\VEN_10DE&DEV_0FFD&SUBSYS_05771028&REV_A1\\4&1C3A6E7&0&0008";
constexpr char16_t kMonitor[] = u"DISPLAY\\DELA07B\\5&3A1B2C4D&0&UID256";
constexpr char16_t kMouse[] = u"USB\\VID_046D&PID_C52B\\5&2a8c2b7&0&1";
constexpr char16_t kNetClass[] = u"{4d36e972-e325-11ce-bfc1-08002be10318}";

class DeviceActionTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    pc_ = Open(u"PC01");
  }
  std::optional<kes::devices::Device> Find(std::u16string_view id) { return FindDeviceByInstanceId(pc_, id); }
  std::vector<std::u16string> JournalOps(std::int64_t after) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(pc_.journal().entries(after, entries), 0u);
    std::vector<std::u16string> ops;
    for (const auto& entry : entries) ops.push_back(entry.op);
    return ops;
  }
  std::int64_t LastSeq() {
    std::int64_t seq = 0;
    EXPECT_EQ(pc_.journal().lastSeq(seq), 0u);
    return seq;
  }
  Machine pc_;
};

TEST_F(DeviceActionTest, DisablesAndEnablesByExactId) {
  const std::int64_t before = LastSeq();
  ASSERT_EQ(ChangeDeviceState(pc_, kNic, true), 0u);
  EXPECT_FALSE(Find(kNic)->enabled);
  ASSERT_EQ(ChangeDeviceState(pc_, kNic, false), 0u);
  EXPECT_TRUE(Find(kNic)->enabled);
  EXPECT_EQ(JournalOps(before).size(), 2u);

  struct Case {
    std::u16string id;
    DWORD rc;
  } cases[] = {
      {u"USB\\VID_046D&PID_C52B\\5&2A8C2B7&0&1", ERROR_BAD_DEVICE},  // differs only by case
      {u"PCI\\NO_SUCH_DEVICE\\0", ERROR_BAD_DEVICE},
      {u"", ERROR_BAD_DEVICE},
  };
  for (const Case& c : cases) EXPECT_EQ(ChangeDeviceState(pc_, c.id, false), c.rc);
  EXPECT_EQ(JournalOps(before).size(), 2u);
}

TEST_F(DeviceActionTest, RemovesWithTheRebootFlagAndRescansThemBack) {
  bool reboot = false;
  ASSERT_EQ(RemoveDevice(pc_, kMouse, reboot), 0u);
  EXPECT_FALSE(reboot);
  EXPECT_FALSE(Find(kMouse));
  ASSERT_EQ(RemoveDevice(pc_, kVideo, reboot), 0u);
  EXPECT_TRUE(reboot);
  EXPECT_FALSE(Find(kMonitor));
  EXPECT_EQ(RemoveDevice(pc_, kVideo, reboot), ERROR_BAD_DEVICE);

  // The whole tree brings both back.
  ASSERT_EQ(RescanDevices(pc_, true, {}, {}), 0u);
  EXPECT_TRUE(Find(kMouse));
  EXPECT_TRUE(Find(kVideo));
}

TEST_F(DeviceActionTest, RescansADeviceOrAClassParent) {
  bool reboot = false;
  ASSERT_EQ(RemoveDevice(pc_, kNic, reboot), 0u);
  struct Case {
    std::u16string id, guid;
    DWORD rc;
  } cases[] = {
      {u"", u"{}", ERROR_INVALID_PARAMETER},
      {u"", u"{not-a-guid}", ERROR_INVALID_PARAMETER},
      {u"", u"{4d36e97b-e325-11ce-bfc1-08002be10318}", ERROR_NO_MORE_ITEMS},  // no present device
      {u"PCI\\NO_SUCH_DEVICE\\0", u"", CR_NO_SUCH_DEVNODE},
      {u"", kNetClass, ERROR_NO_MORE_ITEMS},  // the only adapter is gone
  };
  for (const Case& c : cases) EXPECT_EQ(RescanDevices(pc_, false, c.id, c.guid), c.rc);
  EXPECT_FALSE(Find(kNic));
  ASSERT_EQ(RescanDevices(pc_, false, u"ACPI\\PNP0A08\\0", {}), 0u);
  EXPECT_TRUE(Find(kNic));
  // A class with a present device rescans that device's parent.
  ASSERT_EQ(RescanDevices(pc_, true, {}, u"4d36e972-e325-11ce-bfc1-08002be10318"), 0u);
}

TEST_F(DeviceActionTest, AnotherProcessSeesTheChange) {
  ASSERT_EQ(ChangeDeviceState(pc_, kNic, true), 0u);
  const pid_t child = ::fork();
  if (child == 0) {
    Machine again;
    if (Machine::open(u"PC01", again)) ::_exit(2);
    const auto nic = FindDeviceByInstanceId(again, kNic);
    if (!nic || nic->enabled) ::_exit(1);
    ::_exit(ChangeDeviceState(again, kNic, false) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Find(kNic)->enabled);
}

TEST_F(DeviceActionTest, NonAdministratorsChangeNothing) {
  using namespace kes::accounts;
  TokenPtr pat;
  ASSERT_EQ(
      logonUser(pc_, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat, kes::accounts::LogonOrigin::Local), 0u);
  {
    ScopedImpersonation asPat(pat);
    bool reboot = false;
    EXPECT_EQ(ChangeDeviceState(pc_, kNic, true), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RemoveDevice(pc_, kMouse, reboot), ERROR_ACCESS_DENIED);
  }
  EXPECT_TRUE(Find(kNic)->enabled);
  EXPECT_TRUE(Find(kMouse));
}

TEST_F(DeviceActionTest, CollectorsRunWhileStatesChange) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers, writers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        CoreObjects::ODataObjectList list;
        if (CollectPnPDevices(pc_, list) != S_OK || list.GetCount() < 9) ++failures;
        std::vector<CKesProcessItem> processes;
        if (ReadProcessItems(pc_, round % 2 == 0, processes) != S_OK || processes.size() < 2) ++failures;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; !stop; ++round)
        if (ChangeDeviceState(pc_, t ? kMouse : kNic, round % 2 == 0) != 0) ++failures;
    });
  }
  for (auto& reader : readers) reader.join();
  stop = true;
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
