#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "platform/devices/devices.h"
#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"
#include "platform/wmi/path.h"
#include "platform/wmi/provider.h"
#include "platform/wmi/service.h"

using namespace kes::wmi;
using kes::text::toUtf8;

namespace {

void writeFile(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A class of the network's own schema with static and instance methods, and a singleton.
constexpr std::string_view kSampleSchema = R"({
  "namespace": "root\\cimv2",
  "classes": [
    {"name": "Kes_Sample", "description": "A sample of the network schema.",
     "properties": [
       {"name": "Name", "type": "string", "key": true},
       {"name": "Level", "type": "uint32", "write": true},
       {"name": "Tags", "type": "string", "array": true, "write": true},
       {"name": "Note", "type": "string"}],
     "methods": [
       {"name": "Create", "static": true, "in": [{"name": "Name", "type": "string", "required": true}]},
       {"name": "Reset", "in": [{"name": "Level", "type": "uint32"}], "returnCodes": [{"value": 5, "text": "Access denied"}]}]},
    {"name": "Kes_Settings", "properties": [{"name": "Mode", "type": "string", "write": true}]}
  ]
})";

constexpr std::string_view kSampleRows = R"({
  "wmi_value": [
    {"class": "Kes_Sample", "instance": "a", "property": "Name", "value": "Alpha"},
    {"class": "Kes_Sample", "instance": "a", "property": "Level", "value": "1"},
    {"class": "Kes_Sample", "instance": "a", "property": "Note", "value": "first"},
    {"class": "Kes_Sample", "instance": "b", "property": "Name", "value": "Beta"},
    {"class": "Kes_Settings", "instance": "s", "property": "Mode", "value": "auto"}
  ],
  "wmi_method": [
    {"class": "Kes_Sample", "instance": "", "method": "Create", "returnValue": 0},
    {"class": "Kes_Sample", "instance": "b", "method": "Reset", "returnValue": 5}
  ]
})";

class WmiTest : public kes::testing::NetworkRootTest {
 protected:
  WmiService connect(std::u16string_view path) {
    WmiService s;
    EXPECT_EQ(WmiService::connect(path, s), WBEM_S_NO_ERROR) << toUtf8(path);
    return s;
  }

  std::vector<WmiObject> query(const WmiService& s, std::u16string_view wql, HRESULT expected = WBEM_S_NO_ERROR) {
    std::vector<WmiObject> out;
    EXPECT_EQ(s.execQuery(wql, 0xFFFFFFFF, out), expected) << toUtf8(wql);
    return out;
  }

  WmiObject single(const WmiService& s, std::u16string_view wql) {
    const auto all = query(s, wql);
    EXPECT_EQ(all.size(), 1u) << toUtf8(wql);
    return all.empty() ? WmiObject() : all[0];
  }

  // Puts one property of an instance of this computer in a process of its own; whether it did.
  static bool putInChild(std::u16string_view path, std::u16string_view property, std::u16string_view value) {
    const pid_t child = ::fork();
    if (child == 0) {
      WmiService s;
      WmiObject o;
      const bool ok = WmiService::connect(u"root\\cimv2", s) == WBEM_S_NO_ERROR &&
                      s.getObject(path, o) == WBEM_S_NO_ERROR &&
                      o.set(property, CimValue::string(std::u16string(value))) == WBEM_S_NO_ERROR &&
                      s.putInstance(o) == WBEM_S_NO_ERROR;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Adds the sample class, and rows on this computer (TESTHOST), before anything opens them.
  void addSample() {
    writeFile(root_ / "wmi" / "schema" / "sample.json", kSampleSchema);
    writeFile(root_ / "hosts" / "TESTHOST" / "seed" / "wmi.json", kSampleRows);
  }
};

// A provider reading the device store, for the registry's own checks.
class DeviceReader final : public Provider {
 public:
  std::vector<const kes::machine::Facility*> facilities() const override { return {&kes::devices::deviceFacility()}; }
  HRESULT enumerate(const kes::machine::Machine&, const ClassDef&, std::vector<PropertyValues>&) const override {
    return WBEM_S_NO_ERROR;
  }
};

// Look-ups take no lock: they must see each registration whole while others are made, find a class
// however its names are spelt, and list each facility the providers read once.
TEST(WmiProviders, LookUpsSeeRegistrationsWholeWhileTheyAreMade) {
  const auto reader = std::make_shared<DeviceReader>();
  auto facilityCount = [] {
    const auto& all = providerFacilities();
    return std::count(all.begin(), all.end(), &kes::devices::deviceFacility());
  };
  const auto before = facilityCount();
  registerProvider(u"root/Kes_Test", u"Kes_ReaderA", reader);
  registerProvider(u"ROOT\\kes_test", u"Kes_ReaderB", reader);
  EXPECT_EQ(findProvider(u"Root\\KES_TEST", u"kes_readera"), reader);
  EXPECT_EQ(findProvider(u"root/kes_test", u"KES_READERB"), reader);
  EXPECT_EQ(findProvider(u"root\\kes_test", u"Kes_ReaderC"), nullptr);
  EXPECT_EQ(facilityCount(), std::max<std::ptrdiff_t>(before, 1)) << "a facility is listed once";

  std::atomic<bool> done{false};
  std::atomic<long> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!done)
        if (findProvider(u"root\\kes_test", u"Kes_ReaderA") != reader) ++misses;
    });
  for (int n = 0; n < 200; ++n) registerProvider(u"root\\kes_test", u"Kes_Churn" + std::u16string(1, u'a' + n % 26), reader);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses, 0) << "a class registered before stays found while others come";

  for (const auto* name : {u"Kes_ReaderA", u"Kes_ReaderB"}) registerProvider(u"root\\kes_test", name, nullptr);
  for (int n = 0; n < 26; ++n) registerProvider(u"root\\kes_test", u"Kes_Churn" + std::u16string(1, u'a' + n), nullptr);
  EXPECT_EQ(findProvider(u"root\\kes_test", u"Kes_ReaderA"), nullptr);
  EXPECT_EQ(facilityCount(), before) << "the facilities follow the providers";
}

TEST_F(WmiTest, ConnectNamesComputerAndNamespace) {
  struct Case {
    std::u16string_view path;
    HRESULT result;
  };
  const Case cases[] = {
      {u"root\\cimv2", WBEM_S_NO_ERROR},
      {u"\\\\PC01\\root\\CIMV2", WBEM_S_NO_ERROR},
      {u"\\\\.\\root\\cimv2", WBEM_S_NO_ERROR},
      {u"//srv01/root/cimv2", WBEM_S_NO_ERROR},
      {u"\\\\PC01\\root", WBEM_S_NO_ERROR},
      {u"\\\\PC01\\root\\Intel_ME", WBEM_S_NO_ERROR},
      {u"\\\\PC01\\ROOT\\intel_me", WBEM_S_NO_ERROR},
      {u"\\\\PC01\\roo", WBEM_E_INVALID_NAMESPACE},
      {u"\\\\PC01\\root\\cimv", WBEM_E_INVALID_NAMESPACE},
      {u"\\\\PC01\\root\\nothing", WBEM_E_INVALID_NAMESPACE},
      {u"\\\\PC01\\", WBEM_E_INVALID_NAMESPACE},
      {u"", WBEM_E_INVALID_NAMESPACE},
      {u"\\\\NOBODY\\root\\cimv2", RPC_E_SERVER_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    WmiService s;
    EXPECT_EQ(WmiService::connect(c.path, s), c.result) << toUtf8(c.path);
    EXPECT_EQ(static_cast<bool>(s), c.result == WBEM_S_NO_ERROR);
  }
  EXPECT_EQ(connect(u"\\\\srv01\\root\\cimv2").machine().name(), u"SRV01");
}

TEST_F(WmiTest, AFaultOnConnectAnswersTheServiceUnavailable) {
  kes::machine::Machine pc;
  ASSERT_EQ(kes::machine::Machine::open(u"PC01", pc), ERROR_SUCCESS);
  ASSERT_EQ(pc.faults().add({u"wmi", u"ConnectServer", u"", 4208, 1, 0}), ERROR_SUCCESS);
  WmiService s;
  EXPECT_EQ(WmiService::connect(u"\\\\PC01\\root\\cimv2", s), WBEM_E_SERVICE_UNAVAILABLE);
  EXPECT_EQ(WmiService::connect(u"\\\\PC01\\root\\cimv2", s), WBEM_S_NO_ERROR);
  ASSERT_EQ(pc.faults().add({u"wmi", u"ExecQuery", u"win32_bios", static_cast<DWORD>(WBEM_E_FAILED), 1, 0}),
            ERROR_SUCCESS);
  query(s, u"SELECT * FROM Win32_BIOS", WBEM_E_FAILED);
  EXPECT_EQ(query(s, u"SELECT * FROM Win32_BIOS").size(), 1u);
}

TEST_F(WmiTest, WqlSelectsInstancesByTheirProperties) {
  const WmiService pc = connect(u"\\\\PC01\\root\\cimv2");
  struct Case {
    std::u16string_view wql;
    std::size_t count;
  };
  const Case cases[] = {
      {u"SELECT * FROM Win32_PnPEntity", 9},
      {u"select name from win32_pnpentity where service = 'PCI'", 1},
      {u"SELECT * FROM Win32_PnPEntity WHERE ConfigManagerErrorCode <> 0", 1},
      {u"SELECT * FROM Win32_PnPEntity WHERE ConfigManagerErrorCode != 0", 1},
      {u"SELECT * FROM Win32_PnPEntity WHERE ConfigManagerErrorCode > 20 AND ConfigManagerErrorCode <= 28", 1},
      {u"SELECT * FROM Win32_PnPEntity WHERE ConfigManagerErrorCode >= 28.0", 1},
      {u"SELECT * FROM Win32_PnPEntity WHERE 0 < ConfigManagerErrorCode", 1},
      {u"SELECT * FROM Win32_PnPEntity WHERE ConfigManagerErrorCode < 1", 8},
      {u"SELECT * FROM Win32_PnPEntity WHERE Name LIKE '%intel%'", 2},
      {u"SELECT * FROM Win32_PnPEntity WHERE Name LIKE 'HID_Keyboard Device'", 1},
      {u"SELECT * FROM Win32_PnPEntity WHERE Name LIKE 'HID_Keyboard'", 0},
      {u"SELECT * FROM Win32_PnPEntity WHERE Service IS NULL", 2},
      {u"SELECT * FROM Win32_PnPEntity WHERE Service IS NOT NULL", 7},
      {u"SELECT * FROM Win32_PnPEntity WHERE Service = NULL OR Service <> 'x'", 0},
      {u"SELECT * FROM Win32_PnPEntity WHERE NOT (Service IS NULL) AND (Manufacturer = 'Intel' OR Manufacturer = "
       u"\"NVIDIA\")",
       2},
      {u"SELECT * FROM Win32_PnPEntity WHERE manufacturer = 'intel'", 1},
      {u"SELECT * FROM Win32_PnPEntity WHERE DeviceID = 'ACPI\\\\PNP0A08\\\\0'", 1},
      {u"SELECT * FROM Win32_PnPEntity WHERE DeviceID = \"acpi\\\\pnp0a08\\\\0\"", 1},
      {u"SELECT * FROM Win32_PnPEntity WHERE DeviceID = 'ACPI\\PNP0A08\\0'", 0},
      {u"SELECT * FROM Win32_PnPEntity WHERE Name = \"Bob's\" OR Name = 'Bob\\'s'", 0},
      {u"SELECT * FROM Win32_PnPEntity WHERE __CLASS = 'Win32_PnPEntity' AND __GENUS = 2", 9},
      {u"SELECT * FROM Win32_OnBoardDevice WHERE Enabled = FALSE", 1},
      {u"SELECT * FROM Win32_OnBoardDevice WHERE Enabled = 'true'", 1},
      {u"SELECT * FROM Win32_OnBoardDevice WHERE Enabled <> TRUE", 1},
      {u"SELECT * FROM Win32_SystemEnclosure WHERE ChassisTypes IS NOT NULL", 1},
      {u"SELECT * FROM Win32_NetworkAdapter", 1},
  };
  for (const Case& c : cases) {
    const bool valid = c.wql.find(u"= NULL") == std::u16string_view::npos &&
                       c.wql.find(u"'ACPI\\PNP") == std::u16string_view::npos;
    const auto found = query(pc, c.wql, valid ? WBEM_S_NO_ERROR : WBEM_E_INVALID_QUERY);
    if (valid) {
      EXPECT_EQ(found.size(), c.count) << toUtf8(c.wql);
    }
  }
}

TEST_F(WmiTest, QueriesFailAsWmiDoes) {
  const WmiService pc = connect(u"\\\\PC01\\root\\cimv2");
  query(pc, u"SELECT * FROM Win32_Nothing", WBEM_E_INVALID_CLASS);
  query(pc, u"SELECT * FROM ME_System", WBEM_E_INVALID_CLASS);
  query(pc, u"SELECT Nothing FROM Win32_BIOS", WBEM_E_INVALID_QUERY);
  query(pc, u"SELECT * FROM Win32_PnPEntity WHERE ConfigManagerErrorCode = 'abc'", WBEM_E_INVALID_QUERY);
  query(pc, u"SELECT * FROM Win32_PnPEntity WHERE ConfigManagerErrorCode LIKE '2%'", WBEM_E_INVALID_QUERY);
  query(pc, u"SELECT * FROM Win32_SystemEnclosure WHERE ChassisTypes = 3", WBEM_E_INVALID_QUERY);
  query(pc, u"select Index from Win32_NetworkAdapter where NetConnectionID='Bob's LAN'", WBEM_E_INVALID_QUERY);
  query(pc, u"", WBEM_E_INVALID_QUERY);

  std::vector<WmiObject> two;
  ASSERT_EQ(pc.execQuery(u"SELECT * FROM Win32_PnPEntity", 2, two), WBEM_S_NO_ERROR);
  EXPECT_EQ(two.size(), 2u);

  // A list keeps the selected properties and the keys.
  const WmiObject nic = single(pc, u"SELECT Name FROM Win32_PnPEntity WHERE Service = 'e1iexpress'");
  EXPECT_EQ(nic.value(u"Name").text(), u"Intel(R) 82579LM Gigabit Network Connection");
  EXPECT_FALSE(nic.value(u"DeviceID").isNull());
  EXPECT_TRUE(nic.value(u"Service").isNull());
}

TEST_F(WmiTest, ObjectsByPath) {
  const WmiService pc = connect(u"\\\\PC01\\root\\cimv2");
  WmiObject o;
  ASSERT_EQ(pc.getObject(u"Win32_PnPEntity.DeviceID=\"ACPI\\\\PNP0A08\\\\0\"", o), WBEM_S_NO_ERROR);
  EXPECT_EQ(o.value(u"Name").text(), u"PCI Express Root Complex");
  EXPECT_EQ(o.value(u"__RELPATH").text(), u"Win32_PnPEntity.DeviceID=\"ACPI\\\\PNP0A08\\\\0\"");
  EXPECT_EQ(o.value(u"__PATH").text(), u"\\\\PC01\\root\\cimv2:Win32_PnPEntity.DeviceID=\"ACPI\\\\PNP0A08\\\\0\"");
  EXPECT_EQ(o.value(u"__GENUS").toInt64(), WBEM_GENUS_INSTANCE);
  EXPECT_EQ(o.value(u"__CLASS").text(), u"Win32_PnPEntity");
  ASSERT_EQ(pc.getObject(u"Win32_PnPEntity='acpi\\\\pnp0a08\\\\0'", o), WBEM_S_NO_ERROR);
  ASSERT_EQ(pc.getObject(u"Win32_Processor", o), WBEM_S_NO_ERROR);
  EXPECT_TRUE(o.isClass());
  EXPECT_EQ(o.value(u"__GENUS").toInt64(), WBEM_GENUS_CLASS);
  EXPECT_EQ(o.value(u"__RELPATH").text(), u"Win32_Processor");
  ASSERT_EQ(pc.getObject(u"\\\\PC01\\root\\cimv2:Win32_Bus.DeviceID=\"PCI_BUS_0\"", o), WBEM_S_NO_ERROR);
  EXPECT_EQ(o.value(u"BusType").toUInt64(), 5u);

  EXPECT_EQ(pc.getObject(u"Win32_PnPEntity.DeviceID=\"NOPE\"", o), WBEM_E_NOT_FOUND);
  EXPECT_EQ(pc.getObject(u"Win32_Nothing.X=1", o), WBEM_E_INVALID_CLASS);
  EXPECT_EQ(pc.getObject(u"Win32_PnPEntity.DeviceID=", o), WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_EQ(pc.getObject(u"Win32_PnPEntity.Name=\"x\"", o), WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_EQ(pc.getObject(u"Win32_PnPEntity=@", o), WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_EQ(pc.getObject(u"Win32_ComputerSystemProduct=\"x\"", o), WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_EQ(pc.getObject(u"\\\\SRV01\\root\\cimv2:Win32_Bus.DeviceID=\"PCI_BUS_0\"", o), WBEM_E_INVALID_PARAMETER);
  EXPECT_FALSE(o);

  // References carry colons inside their quoted keys; the paths of the objects open them again.
  const auto locations = query(pc, u"SELECT * FROM Win32_PhysicalMemoryLocation");
  ASSERT_EQ(locations.size(), 2u);
  const std::u16string part = locations[0].value(u"PartComponent").text();
  EXPECT_EQ(part, u"\\\\PC01\\root\\cimv2:Win32_PhysicalMemory.Tag=\"Physical Memory 0\"");
  std::u16string ns, object;
  ASSERT_TRUE(splitPath(part, ns, object));
  ASSERT_EQ(pc.getObject(object, o), WBEM_S_NO_ERROR);
  EXPECT_EQ(o.value(u"Capacity").toUInt64(), 4294967296u);
  for (const auto& l : locations) {
    ASSERT_EQ(pc.getObject(l.value(u"__PATH").text(), o), WBEM_S_NO_ERROR) << toUtf8(l.value(u"__PATH").text());
    EXPECT_EQ(o.value(u"PartComponent"), l.value(u"PartComponent"));
  }
}

// Several paths at once answer, path by path, what opening each alone answers: instances of one class
// and of several, a class, and every way a path fails, mixed.
TEST_F(WmiTest, ObjectsOfSeveralPathsAtOnceAreThoseOfEachPath) {
  const WmiService pc = connect(u"\\\\PC01\\root\\cimv2");
  const std::vector<std::u16string> paths = {
      u"\\\\PC01\\root\\cimv2:Win32_PhysicalMemory.Tag=\"Physical Memory 1\"",
      u"Win32_PnPEntity.DeviceID=\"NOPE\"",
      u"Win32_PhysicalMemory.Tag=\"physical memory 0\"",
      u"Win32_Processor",
      u"Win32_Nothing.X=1",
      u"Win32_PnPEntity='acpi\\\\pnp0a08\\\\0'",
      u"Win32_PnPEntity.DeviceID=",
      u"\\\\SRV01\\root\\cimv2:Win32_Bus.DeviceID=\"PCI_BUS_0\"",
      u"Win32_PhysicalMemory.Tag=\"Physical Memory 1\"",
  };
  std::vector<WmiObject> objects;
  std::vector<HRESULT> found;
  pc.getObjects(paths, objects, found);
  ASSERT_EQ(objects.size(), paths.size());
  ASSERT_EQ(found.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(toUtf8(paths[i]));
    WmiObject alone;
    EXPECT_EQ(found[i], pc.getObject(paths[i], alone));
    EXPECT_EQ(static_cast<bool>(objects[i]), static_cast<bool>(alone));
    if (!alone) continue;
    EXPECT_EQ(objects[i].value(u"__PATH"), alone.value(u"__PATH"));
    if (!alone.isClass()) {
      EXPECT_EQ(objects[i].values(), alone.values());
    }
  }
  EXPECT_EQ(std::count(found.begin(), found.end(), WBEM_S_NO_ERROR), 5);
  EXPECT_EQ(objects[0].value(u"BankLabel").text(), u"BANK 1");
}

TEST_F(WmiTest, TheComputerSystemShowsTheIdentity) {
  struct Case {
    std::u16string_view computer;
    std::uint64_t role;
    std::u16string_view domain;
    bool member;
    std::uint64_t processors;
    std::uint64_t productType;
    std::uint64_t memory;
  };
  const Case cases[] = {{u"PC01", 0, u"WORKGROUP", false, 1, 1, 8543305728ULL},
                        {u"SRV01", 3, u"kestrava.test", true, 2, 3, 34359738368ULL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.computer));
    const WmiService s = connect(u"\\\\" + std::u16string(c.computer) + u"\\root\\cimv2");
    const WmiObject cs = single(s, u"Select WakeUpType,BootupState,Domain,DomainRole,SupportContactDescription from "
                                   u"Win32_ComputerSystem");
    EXPECT_EQ(cs.value(u"Name").text(), c.computer);
    EXPECT_EQ(cs.value(u"DomainRole").toUInt64(), c.role);
    EXPECT_EQ(cs.value(u"Domain").text(), c.domain);
    EXPECT_EQ(cs.value(u"BootupState").text(), u"Normal boot");
    EXPECT_EQ(cs.value(u"WakeUpType").toUInt64(), 6u);
    EXPECT_TRUE(cs.value(u"SupportContactDescription").isArray());
    const WmiObject all = single(s, u"SELECT * FROM Win32_ComputerSystem");
    EXPECT_EQ(all.value(u"PartOfDomain").toBool(), c.member);
    EXPECT_EQ(all.value(u"NumberOfProcessors").toUInt64(), c.processors);
    EXPECT_EQ(all.value(u"TotalPhysicalMemory").toUInt64(), c.memory);
    EXPECT_EQ(single(s, u"Select NumberOfProcessors from Win32_ComputerSystem").value(u"NumberOfProcessors").toUInt64(),
              c.processors);
    const WmiObject os = single(s, u"select * from Win32_OperatingSystem");
    EXPECT_EQ(os.value(u"Version").text(), u"6.1.7601");
    EXPECT_EQ(os.value(u"CSDVersion").text(), u"Service Pack 1");
    EXPECT_EQ(os.value(u"ProductType").toUInt64(), c.productType);
    EXPECT_EQ(os.value(u"Manufacturer").text(), u"Microsoft Corporation");
    EXPECT_EQ(os.value(u"CSName").text(), c.computer);
  }
  const WmiObject os = single(connect(u"\\\\PC01\\root\\cimv2"), u"select * from Win32_OperatingSystem");
  EXPECT_EQ(os.value(u"Caption").text(), u"Microsoft Windows 7 Professional");
  EXPECT_EQ(os.value(u"RegisteredUser").text(), u"Pat Miller");
  EXPECT_EQ(os.value(u"Organization").text(), u"Kestrava Test");
  EXPECT_EQ(os.value(u"Description").text(), u"Front desk");
  // Local times at the computer's offset (TZ is Europe/Berlin in the tests).
  EXPECT_EQ(os.value(u"InstallDate").text(), u"20120514101500.000000+120");
  EXPECT_EQ(os.value(u"LastBootUpTime").text(), u"20130107083000.000000+060");
  EXPECT_TRUE(parseCimDateTime(os.value(u"LocalDateTime").text()));
}

// A query naming its properties reads only the stores those come from: with the processors and the memory
// failing to read, a query wanting neither (selected, or named by its WHERE) still answers.
TEST_F(WmiTest, AQueryNamingItsPropertiesReadsOnlyTheStoresTheyComeFrom) {
  const WmiService pc = connect(u"\\\\PC01\\root\\cimv2");
  for (const auto* facility : {u"devices", u"performance"})
    ASSERT_EQ(pc.machine().faults().add({facility, facility == std::u16string_view(u"devices") ? u"Processors"
                                                                                               : u"GlobalMemoryStatusEx",
                                         u"", ERROR_GEN_FAILURE, 1000, 0}),
              ERROR_SUCCESS);
  const HRESULT failed = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
  struct Case {
    std::u16string_view wql;
    HRESULT result;
  };
  const Case cases[] = {
      {u"Select WakeUpType,BootupState,Domain,DomainRole,SupportContactDescription from Win32_ComputerSystem",
       WBEM_S_NO_ERROR},
      {u"SELECT Name FROM Win32_ComputerSystem WHERE PartOfDomain = FALSE", WBEM_S_NO_ERROR},
      {u"SELECT * FROM Win32_ComputerSystem", failed},
      {u"Select NumberOfProcessors from Win32_ComputerSystem", failed},
      {u"Select Name from Win32_ComputerSystem WHERE NumberOfLogicalProcessors > 0", failed},
      {u"Select Domain, TotalPhysicalMemory from Win32_ComputerSystem", failed},
  };
  for (const Case& c : cases) {
    const auto found = query(pc, c.wql, c.result);
    EXPECT_EQ(found.size(), c.result == WBEM_S_NO_ERROR ? 1u : 0u) << toUtf8(c.wql);
  }
  const WmiObject cs = single(pc, u"Select Domain, DomainRole from Win32_ComputerSystem");
  EXPECT_EQ(cs.value(u"Name").text(), u"PC01");
  EXPECT_EQ(cs.value(u"Domain").text(), u"WORKGROUP");
  EXPECT_EQ(cs.value(u"DomainRole").toUInt64(), 0u);
  EXPECT_TRUE(cs.value(u"NumberOfProcessors").isNull());
  EXPECT_TRUE(cs.value(u"WakeUpType").isNull()) << "not selected";
}

TEST_F(WmiTest, DevicesProcessorsAndBusesFollowTheDeviceStore) {
  const WmiService pc = connect(u"\\\\PC01\\root\\cimv2");
  const auto cpus = query(pc, u"SELECT * FROM Win32_Processor");
  ASSERT_EQ(cpus.size(), 1u);
  EXPECT_EQ(cpus[0].value(u"MaxClockSpeed").toUInt64(), 3201u);
  EXPECT_EQ(cpus[0].value(u"NumberOfLogicalProcessors").toUInt64(), 4u);
  EXPECT_EQ(cpus[0].value(u"ProcessorId").text(), u"BFEBFBFF000306A9");

  // WMI names the USB device in its own letter case.
  EXPECT_EQ(query(pc, u"SELECT * FROM Win32_PnPEntity WHERE DeviceID = 'USB\\\\VID_046D&PID_C52B\\\\5&2A8C2B7&0&1'")
                .at(0)
                .value(u"DeviceID")
                .text(),
            u"USB\\VID_046D&PID_C52B\\5&2A8C2B7&0&1");

  kes::devices::DeviceManager devices(pc.machine());
  const std::u16string nic = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C8";
  ASSERT_EQ(devices.changeState(nic, DICS_DISABLE), ERROR_SUCCESS);
  const WmiObject disabled = single(pc, u"SELECT * FROM Win32_PnPEntity WHERE Service = 'e1iexpress'");
  EXPECT_EQ(disabled.value(u"ConfigManagerErrorCode").toUInt64(), 22u);
  EXPECT_EQ(disabled.value(u"Status").text(), u"Error");

  const auto links = query(pc, u"SELECT * FROM Win32_DeviceBus");
  ASSERT_EQ(links.size(), 3u);
  for (const auto& link : links) {
    std::u16string ns, object;
    ASSERT_TRUE(splitPath(link.value(u"Antecedent").text(), ns, object));
    WmiService bus;
    ASSERT_EQ(WmiService::connect(ns, bus), WBEM_S_NO_ERROR);
    WmiObject o;
    ASSERT_EQ(bus.getObject(object, o), WBEM_S_NO_ERROR);
    EXPECT_EQ(o.value(u"DeviceID").text(), u"PCI_BUS_0");
    ASSERT_TRUE(splitPath(link.value(u"Dependent").text(), ns, object));
    ASSERT_EQ(bus.getObject(object, o), WBEM_S_NO_ERROR) << toUtf8(object);
    EXPECT_FALSE(o.value(u"Name").isNull());
  }
  bool reboot = false;
  ASSERT_EQ(devices.remove(nic, reboot), ERROR_SUCCESS);
  EXPECT_EQ(query(pc, u"SELECT * FROM Win32_DeviceBus").size(), 2u);
  EXPECT_EQ(query(pc, u"SELECT * FROM Win32_PnPEntity").size(), 8u);
}

TEST_F(WmiTest, StaticAndInstanceMethods) {
  addSample();
  const WmiService pc = connect(u"root\\cimv2");
  // Seeding the system facilities journals too; count from here.
  std::int64_t start = 0;
  ASSERT_EQ(pc.machine().journal().lastSeq(start), ERROR_SUCCESS);
  PropertyValues out;
  ASSERT_EQ(pc.execMethod(u"Kes_Sample", u"create", {{u"name", CimValue::string(u"Gamma")}}, out), WBEM_S_NO_ERROR);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, u"ReturnValue");
  EXPECT_EQ(out[0].second.toUInt64(), 0u);
  EXPECT_EQ(out[0].second.type(), CIM_UINT32);
  ASSERT_EQ(pc.execMethod(u"Kes_Sample.Name=\"beta\"", u"Reset", {{u"Level", CimValue::sint(3)}}, out), WBEM_S_NO_ERROR);
  EXPECT_EQ(out[0].second.toUInt64(), 5u);
  EXPECT_EQ(pc.schema().find(u"root\\cimv2", u"Kes_Sample")->method(u"Reset")->returnTexts.at(5), u"Access denied");

  std::vector<kes::machine::JournalEntry> journal;
  ASSERT_EQ(pc.machine().journal().entries(start, journal), ERROR_SUCCESS);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].op, u"ExecMethod");
  EXPECT_EQ(journal[0].args, uR"({"path":"Kes_Sample","method":"Create","Name":"Gamma"})");

  struct Case {
    std::u16string_view path, method;
    PropertyValues in;
    HRESULT result;
  };
  const Case cases[] = {
      {u"Kes_Sample.Name='Alpha'", u"Reset", {}, WBEM_E_NOT_SUPPORTED},
      {u"Kes_Sample.Name='Alpha'", u"Create", {}, WBEM_E_INVALID_METHOD},
      {u"Kes_Sample", u"Reset", {}, WBEM_E_INVALID_METHOD},
      {u"Kes_Sample", u"Explode", {}, WBEM_E_INVALID_METHOD},
      {u"Kes_Sample", u"Create", {{u"Colour", CimValue::string(u"red")}}, WBEM_E_INVALID_PARAMETER},
      {u"Kes_Sample.Name='Beta'", u"Reset", {{u"Level", CimValue::string(u"high")}}, WBEM_E_TYPE_MISMATCH},
      {u"Kes_Sample.Name='Delta'", u"Reset", {}, WBEM_E_NOT_FOUND},
      {u"Kes_Nothing", u"Reset", {}, WBEM_E_INVALID_CLASS},
      {u"Kes_Sample.Name=", u"Reset", {}, WBEM_E_INVALID_OBJECT_PATH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pc.execMethod(c.path, c.method, c.in, out), c.result) << toUtf8(c.path) << " " << toUtf8(c.method);
    EXPECT_TRUE(out.empty());
  }
  ASSERT_EQ(pc.machine().journal().entries(start, journal), ERROR_SUCCESS);
  EXPECT_EQ(journal.size(), 2u);
}

TEST_F(WmiTest, PutWritesWritablePropertiesOfStaticRows) {
  addSample();
  const WmiService pc = connect(u"root\\cimv2");
  // Seeding the system facilities journals too; count from here.
  std::int64_t start = 0;
  ASSERT_EQ(pc.machine().journal().lastSeq(start), ERROR_SUCCESS);
  WmiObject settings;
  ASSERT_EQ(pc.getObject(u"Kes_Settings=@", settings), WBEM_S_NO_ERROR);
  EXPECT_EQ(settings.value(u"__RELPATH").text(), u"Kes_Settings=@");
  ASSERT_EQ(settings.set(u"mode", CimValue::string(u"manual")), WBEM_S_NO_ERROR);
  ASSERT_EQ(pc.putInstance(settings), WBEM_S_NO_ERROR);
  ASSERT_EQ(pc.getObject(u"Kes_Settings=@", settings), WBEM_S_NO_ERROR);
  EXPECT_EQ(settings.value(u"Mode").text(), u"manual");

  WmiObject alpha;
  ASSERT_EQ(pc.getObject(u"Kes_Sample.Name='Alpha'", alpha), WBEM_S_NO_ERROR);
  ASSERT_EQ(alpha.set(u"Tags", CimValue::array(CIM_STRING, {std::u16string(u"a \"b\""), std::u16string(u"c\\d")})),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(alpha.set(u"Level", CimValue::string(u"7")), WBEM_S_NO_ERROR);
  ASSERT_EQ(pc.putInstance(alpha), WBEM_S_NO_ERROR);
  ASSERT_EQ(pc.getObject(u"Kes_Sample.Name='Alpha'", alpha), WBEM_S_NO_ERROR);
  EXPECT_EQ(alpha.value(u"Level").toUInt64(), 7u);
  EXPECT_EQ(alpha.value(u"Tags").elements().size(), 2u);
  EXPECT_EQ(std::get<std::u16string>(alpha.value(u"Tags").elements()[0]), u"a \"b\"");
  EXPECT_EQ(std::get<std::u16string>(alpha.value(u"Tags").elements()[1]), u"c\\d");
  EXPECT_EQ(alpha.set(u"Level", CimValue::string(u"x")), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(alpha.set(u"Nothing", CimValue::string(u"x")), WBEM_E_NOT_FOUND);

  // A property that may not be written, an unknown instance, a provider's class.
  ASSERT_EQ(alpha.set(u"Note", CimValue::string(u"changed")), WBEM_S_NO_ERROR);
  EXPECT_EQ(pc.putInstance(alpha), WBEM_E_INVALID_PARAMETER);
  WmiObject gone = alpha;
  ASSERT_EQ(gone.set(u"Name", CimValue::string(u"Delta")), WBEM_S_NO_ERROR);
  EXPECT_EQ(pc.putInstance(gone), WBEM_E_NOT_FOUND);
  WmiObject cs = single(pc, u"SELECT * FROM Win32_ComputerSystem");
  ASSERT_EQ(cs.set(u"Domain", CimValue::string(u"ELSEWHERE")), WBEM_S_NO_ERROR);
  EXPECT_EQ(pc.putInstance(cs), WBEM_E_INVALID_PARAMETER);
  ASSERT_EQ(pc.getObject(u"Kes_Sample.Name='Alpha'", alpha), WBEM_S_NO_ERROR);
  EXPECT_EQ(alpha.value(u"Note").text(), u"first");

  std::vector<kes::machine::JournalEntry> journal;
  ASSERT_EQ(pc.machine().journal().entries(start, journal), ERROR_SUCCESS);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].args, uR"({"path":"Kes_Settings=@","Mode":"manual"})");
}

// Half a surrogate pair, U+FFFE and U+FFFF in a text or in a list of texts read back as they were put.
TEST_F(WmiTest, TextsPutReadBackUnitForUnit) {
  addSample();
  const WmiService pc = connect(u"root\\cimv2");
  const std::u16string texts[] = {std::u16string{u'a', 0xD800, u'b'}, std::u16string{0xDC00},
                                  std::u16string{u'x', 0xDBFF}, u"\uFFFE\uFFFF", u"\U0001F600",
                                  std::u16string{0xDE00, 0xD83D}};
  WmiObject alpha;
  ASSERT_EQ(pc.getObject(u"Kes_Sample.Name='Alpha'", alpha), WBEM_S_NO_ERROR);
  std::vector<CimValue::Element> tags(std::begin(texts), std::end(texts));
  ASSERT_EQ(alpha.set(u"Tags", CimValue::array(CIM_STRING, tags)), WBEM_S_NO_ERROR);
  ASSERT_EQ(pc.putInstance(alpha), WBEM_S_NO_ERROR);
  WmiObject settings;
  for (const auto& text : texts) {
    ASSERT_EQ(pc.getObject(u"Kes_Settings=@", settings), WBEM_S_NO_ERROR);
    ASSERT_EQ(settings.set(u"Mode", CimValue::string(text)), WBEM_S_NO_ERROR);
    ASSERT_EQ(pc.putInstance(settings), WBEM_S_NO_ERROR);
    ASSERT_EQ(pc.getObject(u"Kes_Settings=@", settings), WBEM_S_NO_ERROR);
    EXPECT_EQ(settings.value(u"Mode").text(), text);
  }
  ASSERT_EQ(pc.getObject(u"Kes_Sample.Name='Alpha'", alpha), WBEM_S_NO_ERROR);
  ASSERT_EQ(alpha.value(u"Tags").elements().size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(std::get<std::u16string>(alpha.value(u"Tags").elements()[i]), texts[i]) << i;
}

TEST_F(WmiTest, APropertyPutInOneProcessReadsBackInAnother) {
  addSample();
  ASSERT_TRUE(connect(u"root\\cimv2"));
  ASSERT_TRUE(putInChild(u"Kes_Settings=@", u"Mode", u"from the child"));
  WmiObject o;
  ASSERT_EQ(connect(u"root\\cimv2").getObject(u"Kes_Settings=@", o), WBEM_S_NO_ERROR);
  EXPECT_EQ(o.value(u"Mode").text(), u"from the child");
}

// The static rows a query reads are kept from one query to the next only while the file holds them as it
// did: a change by another connection to it, or by another process, is seen by the next query.
TEST_F(WmiTest, StaticRowsChangedByAnotherConnectionOrProcessAreSeenByTheNextQuery) {
  addSample();
  const WmiService pc = connect(u"root\\cimv2");
  const auto level = [&] {
    WmiObject alpha;
    EXPECT_EQ(pc.getObject(u"Kes_Sample.Name='Alpha'", alpha), WBEM_S_NO_ERROR);
    return alpha.value(u"Level").toUInt64();
  };
  EXPECT_EQ(level(), 1u);
  EXPECT_EQ(level(), 1u);

  // The same file under another name has a store, and connections, of its own.
  const std::filesystem::path file = pc.machine().store().file();
  std::filesystem::create_directory_symlink(file.parent_path(), root_ / "alias");
  std::shared_ptr<kes::machine::Store> other;
  ASSERT_EQ(kes::machine::Store::open(root_ / "alias" / "machine.db", other), ERROR_SUCCESS);
  ASSERT_NE(other.get(), &pc.machine().store());
  ASSERT_EQ(other->transact(pc.machine(), true, [](kes::machine::Transaction& tx) {
    return tx.exec(
        "UPDATE wmi_value SET value = '2' WHERE class = 'Kes_Sample' AND instance = 'a' AND property = 'Level'");
  }), ERROR_SUCCESS);
  EXPECT_EQ(level(), 2u);

  ASSERT_TRUE(putInChild(u"Kes_Sample.Name='Alpha'", u"Level", u"3"));
  EXPECT_EQ(level(), 3u);
}

// A class replaced in the schema while the file stays as it was reads its rows under the new definition:
// its instances are never those read under the old one.
TEST_F(WmiTest, AClassDefinedAnewReadsItsRowsUnderTheNewDefinition) {
  addSample();
  const auto alpha = [&](std::u16string_view property) {
    const WmiService service = connect(u"root\\cimv2");
    const WmiObject found = single(service, u"SELECT * FROM Kes_Sample WHERE Name = 'Alpha'");
    EXPECT_EQ(&found.classDef(), service.schema().find(u"root\\cimv2", u"Kes_Sample"));
    return found.value(property);
  };
  EXPECT_EQ(alpha(u"Note").text(), u"first");
  const auto folder = root_ / "wmi" / "schema";
  std::string json(kSampleSchema);
  json.replace(json.find("\"Note\""), 6, "\"Remark\"");
  writeFile(folder / "sample.json.new", json);
  std::filesystem::rename(folder / "sample.json.new", folder / "sample.json");
  EXPECT_TRUE(alpha(u"Note").isNull()) << "no longer a property of the class";
}

// The network's own classes come and go with its schema folder, which most networks do not have.
TEST_F(WmiTest, TheNetworkSchemaFollowsItsFolderComingAndGoing) {
  const auto sampleKnown = [&] { return connect(u"root\\cimv2").schema().find(u"root\\cimv2", u"Kes_Sample") != nullptr; };
  EXPECT_FALSE(sampleKnown());
  writeFile(root_ / "wmi" / "schema" / "sample.json", kSampleSchema);
  EXPECT_TRUE(sampleKnown());
  std::filesystem::remove_all(root_ / "wmi");
  EXPECT_FALSE(sampleKnown());
  writeFile(root_ / "wmi" / "schema" / "sample.json", kSampleSchema);
  EXPECT_TRUE(sampleKnown());
}

// Once the folder has settled, its own times stand for its files: a file replaced by a rename is read anew
// at the next connection, whether that comes after the folder settled again or at once.
TEST_F(WmiTest, TheNetworkSchemaFollowsAFileReplacedWhileConnectionsGoOn) {
  const auto folder = root_ / "wmi" / "schema";
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string json(kSampleSchema);
    json.replace(json.find(from), from.size(), to);
    writeFile(folder / "sample.json.new", json);
    std::filesystem::rename(folder / "sample.json.new", folder / "sample.json");
  };
  const auto noteNamed = [&](std::u16string_view name) {
    const WmiService service = connect(u"root\\cimv2");
    const ClassDef* sample = service.schema().find(u"root\\cimv2", u"Kes_Sample");
    return sample && sample->property(name) != nullptr;
  };
  // The clock moved past the tick a file system keeping parts of a second is given.
  const auto clock = std::make_shared<kes::machine::ManualClock>(kes::machine::SystemClock().fileTime());
  const kes::machine::ScopedClock scoped(clock);
  const auto at = [&](ULONGLONG later) { clock->setFileTime(kes::machine::SystemClock().fileTime() + later); };
  const auto settle = [&] { at(3'000'000); };
  writeFile(folder / "sample.json", kSampleSchema);
  settle();
  EXPECT_TRUE(noteNamed(u"Note"));
  EXPECT_TRUE(noteNamed(u"Note"));
  replace("\"Note\"", "\"Remark\"");
  settle();
  EXPECT_TRUE(noteNamed(u"Remark"));
  replace("\"Note\"", "\"Comment\"");
  at(0);
  EXPECT_TRUE(noteNamed(u"Comment"));
  EXPECT_FALSE(noteNamed(u"Remark"));
}

TEST_F(WmiTest, BadSchemaFilesAndSeedRowsAreRefused) {
  writeFile(root_ / "wmi" / "schema" / "broken.json", "{\"classes\": [\n{\"name\": \"X\"}]}");
  WmiService s;
  SchemaError error;
  EXPECT_EQ(WmiService::connect(u"\\\\PC01\\root\\cimv2", s, &error), HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
  EXPECT_EQ(error.line, 2u);
  EXPECT_EQ(error.field, u"namespace");
  std::filesystem::remove(root_ / "wmi" / "schema" / "broken.json");
  EXPECT_EQ(WmiService::connect(u"\\\\PC01\\root\\cimv2", s), WBEM_S_NO_ERROR);

  for (const char* rows :
       {R"({"wmi_value": [{"class": "Win32_Nothing", "instance": "0", "property": "X", "value": "1"}]})",
        R"({"wmi_value": [{"class": "Win32_BIOS", "instance": "0", "property": "Colour", "value": "1"}]})",
        R"({"wmi_value": [{"class": "Win32_BIOS", "instance": "0", "property": "SMBIOSMajorVersion", "value": "x"}]})",
        R"({"wmi_method": [{"class": "Win32_BIOS", "instance": "", "method": "Flash"}]})"}) {
    writeFile(root_ / "hosts" / "SRV01" / "seed" / "wmi.json", rows);
    std::filesystem::remove(root_ / "hosts" / "SRV01" / "machine.db");
    std::filesystem::remove(root_ / "hosts" / "SRV01" / "machine.db-wal");
    std::filesystem::remove(root_ / "hosts" / "SRV01" / "machine.db-shm");
    EXPECT_EQ(WmiService::connect(u"\\\\SRV01\\root\\cimv2", s), HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)) << rows;
  }
}

TEST_F(WmiTest, TheHostsHardwareRowsComeFromItsOwnFacts) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(name));
  const WmiService host = connect(u"root\\cimv2");
  ASSERT_TRUE(host.machine().live());
  const auto memory = query(host, u"SELECT * FROM Win32_PhysicalMemory");
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_GT(memory[0].value(u"Capacity").toUInt64().value_or(0), 0u);
  EXPECT_FALSE(query(host, u"SELECT * FROM Win32_Processor").empty());
}

}  // namespace
