// The operating-system record over the fixture network: basic and extended records of PC01 and SRV01
// against golden files, the version fallback when WMI is unavailable, the chassis mask, virtual machines,
// the management engine's three answers, product keys, and restarts that clear a safe-mode boot.
#include <gtest/gtest.h>

#include "collectors/osinfo.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/machine/faults.h"
#include "platform/machine/journal.h"
#include "platform/power/power.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "platform/wmi/provider.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::OOSInfoSnapshot;
using Services::KCoS::Operator::PrintRecord;

namespace {

constexpr char16_t kCurrentVersion[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The product key "KT7RV-HMQ2T-4PDYJ-CBV8W-6G3KX" at byte 52 of a DigitalProductId.
std::vector<BYTE> DigitalProductId(bool withKey) {
  std::vector<BYTE> id(164, 0);
  id[0] = 164;
  const BYTE key[] = {0x37, 0x41, 0x83, 0x7b, 0x73, 0xfb, 0x5d, 0x0d, 0xe2, 0xa3, 0xb9, 0xa6, 0xa3, 0xef, 0x01};
  if (withKey) std::copy(std::begin(key), std::end(key), id.begin() + 52);
  return id;
}

kes::registry::Key MachineKey(const Machine& computer, std::u16string_view path) {
  kes::registry::Registry registry;
  kes::registry::Key key;
  EXPECT_EQ(computer.registry(registry), 0u);
  EXPECT_EQ(registry.createKey(kes::registry::Hive::LocalMachine, path, KEY_ALL_ACCESS, key), 0u);
  return key;
}

class OsInfoTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    for (const char16_t* host : {u"PC01", u"SRV01"}) {
      const Machine computer = Open(host);
      const std::vector<BYTE> id = DigitalProductId(host == std::u16string_view(u"PC01"));
      ASSERT_EQ(MachineKey(computer, kCurrentVersion).setBinary(u"DigitalProductId", id), 0u);
    }
  }
};

TEST_F(OsInfoTest, BuildsEachComputersRecord) {
  for (const char* host : {"PC01", "SRV01"}) {
    const Machine computer = Open(kes::text::toUtf16(host));
    OOSInfoSnapshot basic, extended;
    BuildOsInfoRecord(computer, basic, false);
    BuildOsInfoRecord(computer, extended, true);
    kes::testing::ExpectGolden(std::string("osinfo_") + host + ".txt",
                               "basic\n" + PrintRecord(basic) + "extended\n" + PrintRecord(extended));
  }
}

TEST_F(OsInfoTest, FallsBackToTheVersionRecordWithoutWmi) {
  const Machine srv = Open(u"SRV01");
  ASSERT_EQ(srv.faults().add({u"wmi", u"ConnectServer", u"", static_cast<DWORD>(0x80071070u), -1, 0}), 0u);
  OOSInfoSnapshot record;
  BuildOsInfoRecord(srv, record, false);
  EXPECT_EQ(record.GetCaption().GetWString(), u"Windows Server 2008 R2 x64 Edition");
  EXPECT_EQ(record.GetMajorVersion(), 6);
  EXPECT_EQ(record.GetMinorVersion(), 1);
  EXPECT_EQ(record.GetBuildNumber(), 7601);
  EXPECT_EQ(record.GetArchitecture(), 64);
  EXPECT_EQ(record.GetHostname().GetWString(), u"SRV01");
  OOSInfoSnapshot extended;
  BuildOsInfoRecord(srv, extended, true);
  EXPECT_EQ(extended.GetDomain().GetWString(), u"KESTRAVA");
  EXPECT_EQ(extended.CountProperty("OSProdKey"), 0);
}

TEST_F(OsInfoTest, NamesWindowsVersions) {
  struct Case {
    DWORD major, minor, type, bits;
    const char16_t* name;
  } cases[] = {
      {3, 51, 1, 32, u"Windows NT 3.5"},         {4, 0, 1, 32, u"Windows NT 4"},
      {4, 90, 1, 32, u"Windows 9x/Me"},          {5, 0, 1, 32, u"Windows 2000"},
      {5, 2, 1, 64, u"Windows XP x64 Edition"},  {5, 2, 3, 32, u"Windows Server 2003"},
      {6, 0, 1, 32, u"Windows Vista"},           {6, 0, 2, 64, u"Windows Server 2008 x64 Edition"},
      {6, 1, 1, 64, u"Windows 7 x64 Edition"},   {6, 1, 3, 32, u"Windows Server 2008 R2"},
      {6, 2, 1, 32, u"Windows"},                 {10, 0, 1, 64, u"Windows x64 Edition"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetOsNameText(c.major, c.minor, c.type, c.bits), c.name);
}

// Answers one computer-system product and BIOS row, as a hypervisor's guest shows them.
class GuestRows final : public kes::wmi::Provider {
 public:
  GuestRows(std::u16string model, std::u16string bios) : model_(std::move(model)), bios_(std::move(bios)) {}
  HRESULT enumerate(const Machine&, const kes::wmi::ClassDef& cls, std::vector<kes::wmi::PropertyValues>& out) const override {
    if (cls.name == u"Win32_BIOS")
      out.push_back({{u"Name", kes::wmi::CimValue::string(u"BIOS")}, {u"Version", kes::wmi::CimValue::string(bios_)},
                     {u"SoftwareElementID", kes::wmi::CimValue::string(u"BIOS")},
                     {u"SoftwareElementState", kes::wmi::CimValue::uint(3, CIM_UINT16)},
                     {u"TargetOperatingSystem", kes::wmi::CimValue::uint(0, CIM_UINT16)}});
    else
      out.push_back({{u"IdentifyingNumber", kes::wmi::CimValue::string(u"0000-0000")},
                     {u"Name", kes::wmi::CimValue::string(model_)},
                     {u"Version", kes::wmi::CimValue::string(u"7.0")}});
    return S_OK;
  }

 private:
  std::u16string model_, bios_;
};

TEST_F(OsInfoTest, DetectsVirtualMachines) {
  const Machine pc = Open(u"PC01");
  const auto key = MachineKey(pc, u"SOFTWARE\\Microsoft\\Virtual Machine\\Guest\\Parameters");
  ASSERT_EQ(key.setString(u"HostName", u"HV01"), 0u);
  ASSERT_EQ(key.setString(u"PhysicalHostNameFullyQualified", u"hv01.kestrava.test"), 0u);
  const auto product = kes::wmi::findProvider(u"root\\cimv2", u"Win32_ComputerSystemProduct");
  const auto bios = kes::wmi::findProvider(u"root\\cimv2", u"Win32_BIOS");
  struct Case {
    const char16_t* model;
    const char16_t* bios;
    bool on;
    const char16_t* platform;
  } cases[] = {
      {u"Virtual Machine", u"VRTUAL - 5000805", true, u"Hyper-V 2008 RTM"},
      {u"virtual machine", u"VRTUAL - 3000919", true, u"Hyper-V 2008 R2"},
      {u"Virtual Machine", u"VRTUAL - 9", true, u"Hyper-V"},
      {u"VMware Virtual Platform", u"PhoenixBIOS", true, u"VMware"},
      {u"VirtualBox", u"VBOX", true, u"VirtualBox"},
      {u"OptiPlex 7010", u"A12", false, nullptr},
  };
  for (const Case& c : cases) {
    auto rows = std::make_shared<GuestRows>(c.model, c.bios);
    kes::wmi::registerProvider(u"root\\cimv2", u"Win32_ComputerSystemProduct", rows);
    kes::wmi::registerProvider(u"root\\cimv2", u"Win32_BIOS", rows);
    OOSInfoSnapshot record;
    BuildOsInfoRecord(pc, record, true);
    EXPECT_EQ(record.GetvmOn(), c.on) << kes::text::toUtf8(c.model);
    if (c.on) {
      EXPECT_EQ(record.GetvmPlatform().GetWString(), c.platform);
      EXPECT_EQ(record.GetvmHost().GetWString(), u"HV01");
      EXPECT_EQ(record.GetvmHostFQDN().GetWString(), u"hv01.kestrava.test");
    } else {
      EXPECT_EQ(record.CountProperty("vmPlatform"), 0);
    }
  }
  kes::wmi::registerProvider(u"root\\cimv2", u"Win32_ComputerSystemProduct", product);
  kes::wmi::registerProvider(u"root\\cimv2", u"Win32_BIOS", bios);
}

TEST_F(OsInfoTest, TheManagementEngineAnswersOneTwoOrThree) {
  std::u16string firmware, address;
  EXPECT_EQ(GetIntelMeInfo(Open(u"PC01"), firmware, address), 3);
  EXPECT_EQ(firmware, u"8.1.40");
  EXPECT_EQ(address, u"192.168.10.22");
  EXPECT_EQ(GetIntelMeInfo(Open(u"SRV01"), firmware, address), 2);
  EXPECT_EQ(firmware, u"9.0.30");
  EXPECT_EQ(address, u"");
  const Machine pc = Open(u"PC01");
  ASSERT_EQ(pc.faults().add({u"wmi", u"ConnectServer", u"", static_cast<DWORD>(0x8004100Eu), -1, 0}), 0u);
  EXPECT_EQ(GetIntelMeInfo(pc, firmware, address), 1);
  EXPECT_EQ(firmware, u"");
}

TEST_F(OsInfoTest, DecodesProductKeys) {
  const std::vector<BYTE> id = DigitalProductId(true);
  EXPECT_EQ(DecodeProductKey(std::span<const BYTE>(id).subspan(52, 15), 25), u"KT7RV-HMQ2T-4PDYJ-CBV8W-6G3KX");
  const std::vector<BYTE> zero(15, 0);
  EXPECT_EQ(DecodeProductKey(zero, 25), u"BBBBB-BBBBB-BBBBB-BBBBB-BBBBB");
  EXPECT_EQ(DecodeProductKey(zero, 0), u"");
  EXPECT_EQ(DecodeProductKey({}, 5), u"BBBBB");
  EXPECT_EQ(GetWindowsProductKey(Open(u"PC01")), u"KT7RV-HMQ2T-4PDYJ-CBV8W-6G3KX");
  // Too short to hold a key: nothing.
  const Machine srv = Open(u"SRV01");
  const std::vector<BYTE> shortId(60, 1);
  ASSERT_EQ(MachineKey(srv, kCurrentVersion).setBinary(u"DigitalProductId", shortId), 0u);
  EXPECT_EQ(GetWindowsProductKey(srv), u"");
}

TEST_F(OsInfoTest, RebootClearsTheSafeModeBootFirst) {
  kes::accounts::setServiceProcess(true);
  const Machine pc = Open(u"PC01");
  ASSERT_EQ(kes::power::Power(pc).setSafeBoot(kes::power::kSafeBootNetwork), 0u);
  ASSERT_EQ(MachineKey(pc, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion").setDword(u"KESBootSM_Enabled", 1), 0u);
  std::int64_t before = 0;
  ASSERT_EQ(pc.journal().lastSeq(before), 0u);
  EXPECT_EQ(RebootComputer(pc, true), 0u);
  kes::accounts::setServiceProcess(false);
  kes::power::PowerRecord power;
  ASSERT_EQ(kes::power::Power(pc).read(power), 0u);
  EXPECT_EQ(power.safeBoot, kes::power::kSafeBootNone);
  DWORD marker = 0;
  EXPECT_EQ(MachineKey(pc, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion").getDword(u"KESBootSM_Enabled", marker),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc.journal().entries(before, entries), 0u);
  ASSERT_GE(entries.size(), 2u);
  bool bcdedit = false, reboot = false;
  for (const auto& entry : entries) {
    const std::string text = kes::text::toUtf8(entry.facility + u" " + entry.op + u" " + entry.args);
    if (text.find("BCDEdit") != std::string::npos || text.find("bcdedit") != std::string::npos) bcdedit = true;
    if (text.find("ExitWindowsEx") != std::string::npos) reboot = bcdedit;  // only after the boot change
  }
  EXPECT_TRUE(bcdedit);
  EXPECT_TRUE(reboot);
}

}  // namespace
