#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/devices/devices.h"
#include "platform/live/host.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::devices;
using kes::machine::JournalEntry;
using kes::registry::Hive;
using kes::registry::Key;
using kes::registry::Registry;

namespace {

constexpr std::u16string_view kNic = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C8";
constexpr std::u16string_view kDisplay = u"PCI\\VEN_10DE&DEV_0FFD&SUBSYS_05771028&REV_A1\\4&1C3A6E7&0&0008";
constexpr std::u16string_view kMonitor = u"DISPLAY\\DELA07B\\5&3A1B2C4D&0&UID256";
constexpr std::u16string_view kCdrom = u"IDE\\CDROMHL-DT-ST_DVD+-RW_GH50N\\5&35C5A3C5&0&1.0.0";
constexpr std::u16string_view kPciRoot = u"ACPI\\PNP0A08\\0";
constexpr std::u16string_view kNetClass = u"{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr std::u16string_view kDisplayClass = u"4d36e968-e325-11ce-bfc1-08002be10318";

class DevicesTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(DeviceManager::open(u"PC01", pc_), ERROR_SUCCESS);
  }

  std::vector<std::u16string> present(std::u16string_view classGuid = {}) {
    DeviceSet set;
    EXPECT_EQ(pc_.getClassDevs(classGuid, DIGCF_PRESENT | (classGuid.empty() ? DIGCF_ALLCLASSES : 0), set),
              ERROR_SUCCESS);
    std::vector<std::u16string> ids;
    for (const auto& d : set.devices) ids.push_back(d.instanceId);
    return ids;
  }

  bool listed(std::u16string_view id) {
    const auto ids = present();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  // The status and problem CM_Get_DevNode_Status answers.
  std::pair<ULONG, ULONG> node(std::u16string_view id) {
    ULONG status = 0, problem = 0;
    EXPECT_EQ(pc_.getDevNodeStatus(id, status, problem), CR_SUCCESS);
    return {status, problem};
  }

  Key enumKey(std::u16string_view id) {
    Registry reg;
    EXPECT_EQ(pc_.machine().registry(reg), ERROR_SUCCESS);
    Key key;
    reg.openKey(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Enum\\" + std::u16string(id), KEY_READ, key);
    return key;
  }

  std::vector<JournalEntry> journal() {
    std::vector<JournalEntry> out;
    EXPECT_EQ(pc_.machine().journal().entries(0, out), ERROR_SUCCESS);
    return out;
  }

  DeviceManager pc_;
};

TEST_F(DevicesTest, ListsPresentDevicesOfAllClassesOrOne) {
  EXPECT_EQ(present().size(), 10u);
  EXPECT_EQ(present(kNetClass), std::vector<std::u16string>{std::u16string(kNic)});
  EXPECT_EQ(present(kDisplayClass), std::vector<std::u16string>{std::u16string(kDisplay)});

  // A class without present devices gives an empty set; its first item is ERROR_NO_MORE_ITEMS.
  DeviceSet readers;
  ASSERT_EQ(pc_.getClassDevs(u"{50dd5230-ba8a-11d1-bf5d-0000f805f530}", DIGCF_PRESENT, readers), ERROR_SUCCESS);
  const Device* first = nullptr;
  EXPECT_EQ(readers.item(0, first), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(first, nullptr);

  for (const auto bad : {u"", u"{4d36e972}", u"not-a-guid", u"{4d36e972-e325-11ce-bfc1-08002be1031Z}"}) {
    DeviceSet set;
    EXPECT_EQ(pc_.getClassDevs(bad, DIGCF_PRESENT, set), ERROR_INVALID_CLASS) << kes::text::toUtf8(bad);
  }

  Device nic;
  ASSERT_EQ(pc_.find(kNic, nic), ERROR_SUCCESS);
  EXPECT_EQ(nic.className, u"Net");
  EXPECT_EQ(nic.parent, kPciRoot);
  EXPECT_EQ(nic.bus, u"PCI_BUS_0");
  Device root;
  ASSERT_EQ(pc_.find(u"ROOT\\LEGACY_KESDEMO\\0000", root), ERROR_SUCCESS);
  EXPECT_EQ(root.parent, kRootDevNode);
  EXPECT_TRUE(root.classGuid.empty());
  EXPECT_FALSE(root.inWmi);
}

TEST_F(DevicesTest, FindsOnlyTheExactInstanceId) {
  std::u16string lower = kes::text::toLower(kNic);
  Device d;
  EXPECT_EQ(pc_.find(lower, d), ERROR_NO_SUCH_DEVINST);
  EXPECT_EQ(pc_.changeState(lower, DICS_DISABLE), ERROR_NO_SUCH_DEVINST);
  bool reboot = true;
  EXPECT_EQ(pc_.remove(lower, reboot), ERROR_NO_SUCH_DEVINST);
  EXPECT_FALSE(reboot);
  std::u16string devnode;
  EXPECT_EQ(pc_.locateDevNode(lower, CM_LOCATE_DEVNODE_NORMAL, devnode), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(pc_.locateDevNode(kNic, CM_LOCATE_DEVNODE_NORMAL, devnode), CR_SUCCESS);
  EXPECT_EQ(devnode, kNic);
  EXPECT_EQ(pc_.locateDevNode({}, CM_LOCATE_DEVNODE_NORMAL, devnode), CR_SUCCESS);
  EXPECT_EQ(devnode, kRootDevNode);
  EXPECT_EQ(pc_.locateDevNode(kNic, 0x80, devnode), CR_INVALID_FLAG);
  EXPECT_TRUE(journal().empty());
}

TEST_F(DevicesTest, RegistryPropertiesAreTextsAndTheHardwareIdList) {
  kes::registry::Value v;
  std::u16string text;
  ASSERT_EQ(pc_.registryProperty(kMonitor, SPDRP_FRIENDLYNAME, v), ERROR_SUCCESS);
  ASSERT_EQ(v.toString(text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"Dell U2412M");
  ASSERT_EQ(pc_.registryProperty(kNic, SPDRP_HARDWAREID, v), ERROR_SUCCESS);
  std::vector<std::u16string> ids;
  ASSERT_EQ(v.toMultiString(ids), ERROR_SUCCESS);
  EXPECT_EQ(ids, (std::vector<std::u16string>{u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04",
                                              u"PCI\\VEN_8086&DEV_1502"}));
  ASSERT_EQ(pc_.registryProperty(kNic, SPDRP_CLASS, v), ERROR_SUCCESS);
  EXPECT_EQ(v.toString(text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"Net");
  EXPECT_EQ(pc_.registryProperty(kNic, SPDRP_FRIENDLYNAME, v), ERROR_INVALID_DATA);
  EXPECT_EQ(pc_.registryProperty(u"ROOT\\LEGACY_KESDEMO\\0000", SPDRP_DEVICEDESC, v), ERROR_INVALID_DATA);
  EXPECT_EQ(pc_.registryProperty(kNic, 99, v), ERROR_INVALID_DATA);
}

TEST_F(DevicesTest, DisableEnableAndProblemsShowInTheNodeStatus) {
  struct Step {
    std::u16string_view id;
    DWORD change;
    DWORD result;
    bool problemBit;
    ULONG problem;
    bool started;
  };
  const Step steps[] = {
      {kNic, DICS_DISABLE, ERROR_SUCCESS, true, CM_PROB_DISABLED, false},
      {kNic, DICS_DISABLE, ERROR_SUCCESS, true, CM_PROB_DISABLED, false},
      {kNic, DICS_ENABLE, ERROR_SUCCESS, false, 0, true},
      {kNic, DICS_PROPCHANGE, ERROR_SUCCESS, false, 0, true},
      {kNic, 7, ERROR_INVALID_PARAMETER, false, 0, true},
      // A device with a problem of its own keeps it when enabled.
      {kCdrom, DICS_DISABLE, ERROR_SUCCESS, true, CM_PROB_DISABLED, false},
      {kCdrom, DICS_ENABLE, ERROR_SUCCESS, true, CM_PROB_FAILED_INSTALL, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(kes::text::toUtf8(s.id) + " change " + std::to_string(s.change));
    EXPECT_EQ(pc_.changeState(s.id, s.change), s.result);
    const auto [status, problem] = node(s.id);
    EXPECT_EQ((status & DN_HAS_PROBLEM) != 0, s.problemBit);
    EXPECT_EQ(problem, s.problem);
    EXPECT_EQ((status & DN_STARTED) != 0, s.started);
    EXPECT_TRUE(listed(s.id));  // disabled devices are still present
  }
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].op, u"ChangeState");
  EXPECT_NE(entries[0].args.find(u"\"stateChange\":\"2\""), std::u16string::npos);
}

TEST_F(DevicesTest, RemoveTakesTheSubtreeAndRescansBringBackWhatReappears) {
  bool reboot = false;
  ASSERT_EQ(pc_.remove(kDisplay, reboot), ERROR_SUCCESS);
  EXPECT_TRUE(reboot);
  EXPECT_FALSE(listed(kDisplay));
  EXPECT_FALSE(listed(kMonitor));
  EXPECT_FALSE(enumKey(kDisplay));
  EXPECT_FALSE(enumKey(kMonitor));
  std::u16string devnode;
  EXPECT_EQ(pc_.locateDevNode(kDisplay, CM_LOCATE_DEVNODE_NORMAL, devnode), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(pc_.locateDevNode(kDisplay, CM_LOCATE_DEVNODE_PHANTOM, devnode), CR_SUCCESS);

  ASSERT_EQ(pc_.remove(kNic, reboot), ERROR_SUCCESS);
  EXPECT_FALSE(reboot);
  ASSERT_EQ(pc_.remove(kCdrom, reboot), ERROR_SUCCESS);
  EXPECT_EQ(pc_.remove(kNic, reboot), ERROR_NO_SUCH_DEVINST);

  // By id: the removed device's own devnode is gone; its parent's rescan brings it back.
  EXPECT_EQ(pc_.reenumerate(kNic, CM_REENUMERATE_NORMAL), CR_NO_SUCH_DEVNODE);
  std::u16string parent;
  ASSERT_EQ(pc_.getParent(kMonitor, parent), CR_NO_SUCH_DEVNODE);
  ASSERT_EQ(pc_.locateDevNode(kPciRoot, CM_LOCATE_DEVNODE_NORMAL, devnode), CR_SUCCESS);
  std::vector<std::u16string> back;
  ASSERT_EQ(pc_.reenumerate(u"HID\\VID_046D&PID_C52B&MI_00\\7&1B3F5C3A&0&0000", CM_REENUMERATE_NORMAL, &back), CR_SUCCESS);
  EXPECT_TRUE(back.empty());

  // By class: the class's first present device gives the devnode, here none is left.
  DeviceSet nets;
  ASSERT_EQ(pc_.getClassDevs(kNetClass, DIGCF_PRESENT, nets), ERROR_SUCCESS);
  const Device* first = nullptr;
  EXPECT_EQ(nets.item(0, first), ERROR_NO_MORE_ITEMS);

  ASSERT_EQ(pc_.reenumerate(devnode, CM_REENUMERATE_RETRY_INSTALLATION, &back), CR_SUCCESS);
  std::vector<std::u16string> expected{std::u16string(kMonitor), std::u16string(kNic), std::u16string(kDisplay)};
  std::sort(back.begin(), back.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(back, expected);
  EXPECT_TRUE(listed(kNic));
  EXPECT_TRUE(enumKey(kMonitor));
  EXPECT_FALSE(listed(kCdrom));  // does not reappear on a rescan

  // The whole tree from the root; nothing more comes back, and a rescan that changes nothing is not journalled.
  const std::size_t before = journal().size();
  ASSERT_EQ(pc_.locateDevNode({}, CM_LOCATE_DEVNODE_NORMAL, devnode), CR_SUCCESS);
  ASSERT_EQ(pc_.reenumerate(devnode, CM_REENUMERATE_NORMAL, &back), CR_SUCCESS);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(journal().size(), before);
  EXPECT_EQ(pc_.reenumerate(devnode, 0x10), CR_INVALID_FLAG);
}

TEST_F(DevicesTest, RescanOfTheRootBringsBackEveryReappearingDevice) {
  bool reboot = false;
  ASSERT_EQ(pc_.remove(kPciRoot, reboot), ERROR_SUCCESS);
  EXPECT_EQ(present().size(), 2u);
  std::vector<std::u16string> back;
  ASSERT_EQ(pc_.reenumerate(kRootDevNode, CM_REENUMERATE_NORMAL, &back), CR_SUCCESS);
  EXPECT_EQ(back.size(), 7u);
  EXPECT_EQ(present().size(), 9u);
}

TEST_F(DevicesTest, SeedingWritesTheRegistryKeysOfTheRows) {
  Registry reg;
  ASSERT_EQ(pc_.machine().registry(reg), ERROR_SUCCESS);
  DeviceSet all;
  ASSERT_EQ(pc_.getClassDevs({}, DIGCF_ALLCLASSES | DIGCF_PRESENT, all), ERROR_SUCCESS);
  for (const Device& d : all.devices) {
    SCOPED_TRACE(kes::text::toUtf8(d.instanceId));
    const Key key = enumKey(d.instanceId);
    ASSERT_TRUE(key);
    EXPECT_EQ(key.readString(u"Driver"), d.driver);
    EXPECT_EQ(key.readString(u"ClassGUID"), d.classGuid);
    if (!d.classGuid.empty()) {
      Key cls;
      ASSERT_EQ(reg.openKey(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + d.classGuid, KEY_READ, cls),
                ERROR_SUCCESS);
      EXPECT_EQ(cls.readString(u"Class"), d.className);
      EXPECT_FALSE(cls.readString(u"").empty());
    }
    if (d.driver.empty()) continue;
    Key driver;
    ASSERT_EQ(reg.openKey(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + d.driver, KEY_READ, driver),
              ERROR_SUCCESS);
    EXPECT_EQ(driver.readString(u"DriverVersion"), d.driverVersion);
    EXPECT_EQ(driver.readString(u"ProviderName"), d.driverProvider);
    std::vector<BYTE> date;
    ASSERT_EQ(driver.getBinary(u"DriverDateData", date), ERROR_SUCCESS);
    ASSERT_EQ(date.size(), 8u);
    ULONGLONG fileTime = 0;
    for (int i = 7; i >= 0; --i) fileTime = fileTime << 8 | date[i];
    EXPECT_EQ(fileTime, d.driverDate);
  }
  Key net;
  ASSERT_EQ(reg.openKey(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0007",
                        KEY_READ, net), ERROR_SUCCESS);
  EXPECT_EQ(net.readString(u"DriverDate"), u"3-19-2012");
}

TEST_F(DevicesTest, CentralProcessorKeysAreOnePerLogicalProcessor) {
  struct Case {
    std::u16string_view computer;
    std::size_t packages;
    DWORD logical;
    std::u16string_view name;
  };
  const Case cases[] = {{u"PC01", 1, 4, u"Intel(R) Core(TM) i5-3470 CPU @ 3.20GHz"},
                        {u"SRV01", 2, 24, u"Intel(R) Xeon(R) CPU E5-2620 0 @ 2.00GHz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.computer));
    DeviceManager m;
    ASSERT_EQ(DeviceManager::open(c.computer, m), ERROR_SUCCESS);
    std::vector<Processor> processors;
    ASSERT_EQ(m.processors(processors), ERROR_SUCCESS);
    EXPECT_EQ(processors.size(), c.packages);
    Registry reg;
    ASSERT_EQ(m.machine().registry(reg), ERROR_SUCCESS);
    Key cpus;
    ASSERT_EQ(reg.openKey(Hive::LocalMachine, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor", KEY_READ, cpus),
              ERROR_SUCCESS);
    kes::registry::KeyInfo info;
    ASSERT_EQ(cpus.queryInfo(info), ERROR_SUCCESS);
    EXPECT_EQ(info.subKeys, c.logical);
    Key zero;
    ASSERT_EQ(cpus.openKey(u"0", KEY_READ, zero), ERROR_SUCCESS);
    EXPECT_EQ(zero.readString(u"ProcessorNameString"), c.name);
    EXPECT_EQ(zero.readString(u"VendorIdentifier"), u"GenuineIntel");
    EXPECT_EQ(zero.readDword(u"~MHz", 0), processors[0].maxClockSpeed);
  }
}

TEST_F(DevicesTest, TheHostsProcessorsComeFromCpuinfo) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(name));
  DeviceManager host;
  ASSERT_EQ(DeviceManager::open({}, host), ERROR_SUCCESS);
  ASSERT_TRUE(host.machine().live());
  std::vector<Processor> processors;
  ASSERT_EQ(host.processors(processors), ERROR_SUCCESS);
  const auto cpus = kes::live::readCpuinfo();
  ASSERT_FALSE(cpus.empty());
  DWORD logical = 0;
  for (const auto& p : processors) logical += p.logicalProcessors;
  EXPECT_EQ(logical, cpus.size());
  EXPECT_EQ(kes::text::toUtf8(processors[0].name), cpus[0].modelName);
}

TEST_F(DevicesTest, ADeviceDisabledByAnotherProcessIsDisabledHere) {
  ASSERT_EQ(node(kNic).second, 0u);
  const pid_t child = ::fork();
  if (child == 0) {
    DeviceManager bridge;
    const bool ok = DeviceManager::open(u"PC01", bridge) == ERROR_SUCCESS &&
                    bridge.changeState(kNic, DICS_DISABLE) == ERROR_SUCCESS;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(node(kNic).second, CM_PROB_DISABLED);
  Device nic;
  ASSERT_EQ(pc_.find(kNic, nic), ERROR_SUCCESS);
  EXPECT_FALSE(nic.enabled);
}

}  // namespace
