// The hardware collectors and the WMI connection over the fixture network: golden listings of PC01 and
// SRV01, the PnP merge with the device tree, one opening per bus, the integer and text rules of the
// readers, and the host's own root agreeing with /proc, /sys and statvfs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "collectors/counters.h"
#include "collectors/hardware.h"
#include "collectors/network.h"
#include "collectors/osinfo.h"
#include "collectors/tests/collector_test.h"
#include "collectors/wmiconnection.h"
#include "platform/live/host.h"
#include "platform/machine/faults.h"
#include "platform/testing/temp_root.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/wmi/provider.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::OMacBaseBoardInfo;
using Services::KCoS::Operator::OMacCPU;
using Services::KCoS::Operator::OMacDrive;
using Services::KCoS::Operator::OMacMemoryInfo;
using Services::KCoS::Operator::OMacPnPDevice;
using Services::KCoS::Operator::OOSInfoSnapshot;
using Services::KCoS::Operator::PrintRecord;
using Services::KCoS::Operator::PrintRecordList;

namespace {

class HardwareTest : public kes::testing::CollectorTest {};

TEST_F(HardwareTest, ListsEachComputersHardware) {
  for (const char* host : {"PC01", "SRV01"}) {
    const Machine computer = Open(kes::text::toUtf16(host));
    CoreObjects::ODataObjectList pnp, connectors, systemSlots, buses, cpus, registryCpus, video, drives;
    OMacBaseBoardInfo board;
    OMacMemoryInfo memory;
    EXPECT_EQ(CollectPnPDevices(computer, pnp), S_OK) << host;
    EXPECT_EQ(CollectBaseBoardInfo(computer, board), S_OK) << host;
    EXPECT_EQ(CollectPortConnectors(computer, connectors), S_OK) << host;
    EXPECT_EQ(CollectSystemSlots(computer, systemSlots), S_OK) << host;
    EXPECT_EQ(CollectBusDevices(computer, buses), S_OK) << host;
    EXPECT_EQ(CollectProcessors(computer, cpus, true), S_OK) << host;
    EXPECT_EQ(CollectProcessors(computer, registryCpus, false), S_OK) << host;
    EXPECT_EQ(CollectMemoryInfo(computer, memory), S_OK) << host;
    EXPECT_EQ(CollectVideoOutputs(computer, video), S_OK) << host;
    EXPECT_EQ(CollectDrives(computer, drives), 0u) << host;
    const std::string listing = "pnp\n" + PrintRecordList(pnp) + "board\n" + PrintRecord(board) + "connectors\n" +
                                PrintRecordList(connectors) + "slots\n" + PrintRecordList(systemSlots) + "buses\n" +
                                PrintRecordList(buses) + "cpus\n" + PrintRecordList(cpus) + "registry cpus\n" +
                                PrintRecordList(registryCpus) + "memory\n" + PrintRecord(memory) + "video\n" +
                                PrintRecordList(video) + "drives\n" + PrintRecordList(drives);
    kes::testing::ExpectGolden(std::string("hardware_") + host + ".txt", listing);
  }
}

OMacPnPDevice FindDevice(const CoreObjects::ODataObjectList& list, std::u16string_view id) {
  for (int p = 1; p <= list.GetCount(); ++p) {
    OMacPnPDevice device(list.GetAt(p));
    if (device.GetDevID().GetWString() == id) return device;
  }
  return OMacPnPDevice();
}

TEST_F(HardwareTest, MergesTheDeviceTreeIntoWmi) {
  const Machine pc = Open(u"PC01");
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(CollectPnPDevices(pc, list), S_OK);
  // WMI names the mouse with an upper-case id; the tree's pass still gives it its status bits, once.
  const OMacPnPDevice mouse = FindDevice(list, u"USB\\VID_046D&PID_C52B\\5&2A8C2B7&0&1");
  EXPECT_EQ(mouse.GetNodeFlags(), 0x180600A);
  EXPECT_TRUE(FindDevice(list, u"USB\\VID_046D&PID_C52B\\5&2a8c2b7&0&1").IsEmpty());
}

// Counts the openings of bus objects.
class CountingBuses final : public kes::wmi::Provider {
 public:
  HRESULT enumerate(const Machine&, const kes::wmi::ClassDef&, std::vector<kes::wmi::PropertyValues>& out) const override {
    ++calls;
    out.push_back({{u"DeviceID", kes::wmi::CimValue::string(u"PCI_BUS_0")},
                   {u"BusType", kes::wmi::CimValue::uint(5)}});
    return S_OK;
  }
  mutable std::atomic<int> calls{0};
};

TEST_F(HardwareTest, OpensEachBusOnce) {
  const Machine pc = Open(u"PC01");
  auto buses = std::make_shared<CountingBuses>();
  const auto previous = kes::wmi::findProvider(u"root\\cimv2", u"Win32_Bus");
  kes::wmi::registerProvider(u"root\\cimv2", u"Win32_Bus", buses);
  CoreObjects::ODataObjectList list;
  EXPECT_EQ(CollectBusDevices(pc, list), S_OK);
  kes::wmi::registerProvider(u"root\\cimv2", u"Win32_Bus", previous);
  ASSERT_GE(list.GetCount(), 2);
  EXPECT_EQ(buses->calls.load(), 1);
}

TEST_F(HardwareTest, ConnectionReadsByTheRules) {
  const Machine pc = Open(u"PC01");
  CWmiConnection wmi(pc);
  ASSERT_EQ(wmi.Open(u"root\\CIMV2:"), S_OK);
  EXPECT_EQ(wmi.ExecQuery(u"", kWmiNoLimit), E_INVALIDARG);
  EXPECT_EQ(wmi.GetCount(), 0u);
  EXPECT_EQ(wmi.ExecQuery(u"select * from Win32_SystemSlot where Tag = 'none'", kWmiNoLimit), S_OK);
  EXPECT_EQ(wmi.GetCount(), 0u);

  ASSERT_EQ(wmi.ExecQuery(u"select * from Win32_SystemSlot", kWmiNoLimit), S_OK);
  ASSERT_EQ(wmi.GetCount(), 2u);
  std::int32_t number = 42;
  std::u16string text = u"x";
  EXPECT_EQ(wmi.GetResultInt(2, u"CurrentUsage", number), E_INVALIDARG);
  EXPECT_EQ(number, 42);
  EXPECT_EQ(wmi.GetResultText(2, u"Tag", text), S_FALSE);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(wmi.GetResultInt(0, u"PMESignal", number), S_OK);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(wmi.GetResultInt(1, u"PMESignal", number), S_OK);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(wmi.GetResultText(1, u"ConnectorType", text), S_OK);
  EXPECT_EQ(text, u"{}");
  EXPECT_EQ(wmi.GetResultText(0, u"ConnectorType", text), S_OK);
  EXPECT_EQ(text, u"{'43'}");
  number = 7;
  EXPECT_EQ(wmi.GetResultInt(0, u"ConnectorType", number), E_INVALIDARG);
  EXPECT_EQ(number, 7);

  // A 64-bit size arrives as text, whole.
  ASSERT_EQ(wmi.ExecQuery(u"select * from Win32_VideoController", 1), S_OK);
  ASSERT_EQ(wmi.GetCount(), 1u);
  CComVariant ram;
  ASSERT_EQ(wmi.GetResultValue(0, u"AdapterRAM", ram), S_OK);
  EXPECT_EQ(ram.vt, VT_I4);

  CWmiConnection system(pc);
  ASSERT_EQ(system.Open(u"root\\CIMV2:Win32_ComputerSystem.Name=\"PC01\""), S_OK);
  std::int64_t memory = 0;
  ASSERT_EQ(system.GetInt64(u"TotalPhysicalMemory", memory), S_OK);
  EXPECT_GT(memory, 0xFFFFFFFFLL);
  CComVariant value;
  ASSERT_EQ(system.GetValue(u"TotalPhysicalMemory", value), S_OK);
  EXPECT_EQ(value.vt, VT_BSTR);
}

// A result's text is what its VARIANT reads as, for every property of every kind: texts, date-times,
// references, 64-bit integers (BSTRs of numbers), the other numbers, booleans, arrays and nulls.
TEST_F(HardwareTest, AResultsTextIsWhatItsVariantReadsAs) {
  const Machine pc = Open(u"PC01");
  CWmiConnection wmi(pc);
  ASSERT_EQ(wmi.Open(u"root\\CIMV2:"), S_OK);
  for (const auto* cls : {u"Win32_OperatingSystem", u"Win32_ComputerSystem", u"Win32_BIOS", u"Win32_SystemEnclosure",
                          u"Win32_PhysicalMemoryLocation", u"Win32_PhysicalMemory", u"Win32_Processor",
                          u"Win32_SystemSlot"}) {
    ASSERT_EQ(wmi.ExecQuery(u"select * from " + std::u16string(cls), kWmiNoLimit), S_OK);
    ASSERT_GE(wmi.GetCount(), 1u) << kes::text::toUtf8(cls);
    kes::wmi::WmiService service;
    ASSERT_EQ(kes::wmi::WmiService::connect(pc, u"root\\cimv2", service), S_OK);
    std::vector<std::u16string> names{u"__PATH", u"__GENUS", u"Nothing"};
    for (const auto& p : service.schema().find(u"root\\cimv2", cls)->properties) names.push_back(p.name);
    for (std::uint32_t i = 0; i <= wmi.GetCount(); ++i)
      for (const auto& name : names) {
        SCOPED_TRACE(kes::text::toUtf8(std::u16string(cls) + u"." + name));
        CComVariant value;
        const HRESULT read = wmi.GetResultValue(i, name, value);
        std::u16string text = u"x";
        EXPECT_EQ(wmi.GetResultText(i, name, text), read);
        EXPECT_EQ(text, SUCCEEDED(read) && read != S_FALSE ? VariantToText(value) : u"");
      }
  }
}

TEST_F(HardwareTest, ConvertsTextAndIntegers) {
  struct Case {
    const char16_t* text;
    std::int32_t expected;
  } cases[] = {{u"123", 123}, {u"  -45abc", -45}, {u"abc", 0}, {u"", 0}};
  for (const Case& c : cases) {
    CComVariant value(c.text);
    std::int32_t out = -1;
    EXPECT_EQ(VariantToInt(value, out), S_OK);
    EXPECT_EQ(out, c.expected) << kes::text::toUtf8(c.text);
  }
  CComVariant big(u"8589934592");
  std::int64_t wide = 0;
  EXPECT_EQ(VariantToInt64(big, wide), S_OK);
  EXPECT_EQ(wide, 8589934592LL);
  CComVariant boolean;
  boolean.vt = VT_BOOL;
  boolean.boolVal = VARIANT_TRUE;
  std::int32_t out = 0;
  EXPECT_EQ(VariantToInt(boolean, out), S_OK);
  EXPECT_EQ(out, 1);
  CComVariant null;
  null.vt = VT_NULL;
  EXPECT_EQ(VariantToInt(null, out), E_INVALIDARG);
  EXPECT_EQ(VariantToText(null), u"");

  QStringList texts{u"a"_qs, u"b"_qs};
  CComVariant array;
  ASSERT_EQ(StringArrayToVariant(array, texts, VT_BSTR), S_OK);
  EXPECT_EQ(VariantToText(array), u"{'a', 'b'}");

  std::u16string nameSpace, object;
  EXPECT_TRUE(SplitWmiPath(u"root\\cimv2:Win32_Share.Name=\"a:b\"", nameSpace, object));
  EXPECT_EQ(nameSpace, u"root\\cimv2");
  EXPECT_EQ(object, u"Win32_Share.Name=\"a:b\"");
  EXPECT_FALSE(SplitWmiPath(u"Win32_Share.Name=\"a:b\"", nameSpace, object));
  EXPECT_EQ(object, u"Win32_Share.Name=\"a:b\"");
  EXPECT_EQ(EscapeWqlText(u"a\"b\\c"), u"a\\\"b\\\\c");
}

// WMI texts are decoded already: a leading U+FEFF or U+FFFE is part of the value, alone or in an array.
TEST(WmiValues, TextsStartingWithAByteOrderMarkKeepEveryUnit) {
  const std::u16string texts[] = {u"\uFEFF", u"\uFEFFab", u"\uFFFEab", u"\uFEFF\uFEFFx", u"a\uFEFF",
                                  u"\uFEFF" + std::u16string(1, char16_t(0xD800))};
  for (const std::u16string& text : texts) {
    SCOPED_TRACE(kes::text::toUtf8(text));
    CComVariant single(text.c_str());
    QStringList read;
    ASSERT_EQ(VariantToStringArray(single, read), S_OK);
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read[0].toStdU16String(), text);

    const QString same = QStringView(text).toString();
    CComVariant array;
    ASSERT_EQ(StringArrayToVariant(array, {same, u"b"_qs}, VT_BSTR), S_OK);
    ASSERT_EQ(VariantToStringArray(array, read), S_OK);
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0].toStdU16String(), text);
    EXPECT_EQ(VariantToText(array), u"{'" + text + u"', 'b'}");
  }
}

TEST_F(HardwareTest, MethodsWithoutParametersStillAnswer) {
  const Machine pc = Open(u"PC01");
  CWmiConnection find(pc);
  ASSERT_EQ(find.Open(u"root\\CIMV2:"), S_OK);
  ASSERT_EQ(find.ExecQuery(u"select * from Win32_NetworkAdapterConfiguration where IPEnabled = TRUE", 1), S_OK);
  std::int32_t index = -1;
  ASSERT_EQ(find.GetResultInt(0, u"Index", index), S_OK);
  CWmiConnection wmi(pc);
  ASSERT_EQ(wmi.Open(kes::text::formatW(u"root\\CIMV2:Win32_NetworkAdapterConfiguration.Index=%d", index)), S_OK);
  std::int32_t result = -1;
  EXPECT_EQ(wmi.ExecMethod(u"RenewDHCPLease", nullptr, result), S_OK);
  EXPECT_NE(result, -1);
  WmiParameters wrong(1);
  wrong[0].name = u"NoSuchParameter";
  EXPECT_EQ(wmi.ExecMethod(u"SetGateways", &wrong, result), WBEM_E_NOT_FOUND);
}

TEST_F(HardwareTest, AnUnreachableWmiFailsEveryCollector) {
  const Machine pc = Open(u"PC01");
  ASSERT_EQ(pc.faults().add({u"wmi", u"ConnectServer", u"", static_cast<DWORD>(0x80071070u), -1, 0}), 0u);
  CoreObjects::ODataObjectList list;
  EXPECT_EQ(CollectPnPDevices(pc, list), static_cast<HRESULT>(0x80071070u));
  EXPECT_EQ(list.GetCount(), 0);
  OMacMemoryInfo memory;
  EXPECT_EQ(CollectMemoryInfo(pc, memory), static_cast<HRESULT>(0x80071070u));
  EXPECT_GT(memory.GetOSPhysKB(), 0u);
}

TEST_F(HardwareTest, TheHostAgreesWithProcAndStatvfs) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(name));
  const Machine host = Open(u"");
  ASSERT_TRUE(host.live());
  CoreObjects::ODataObjectList cpus, drives;
  ASSERT_EQ(CollectProcessors(host, cpus, true), S_OK);
  std::int32_t logical = 0;
  for (int p = 1; p <= cpus.GetCount(); ++p) logical += OMacCPU(cpus.GetAt(p)).GetLogCoresCount();
  EXPECT_EQ(static_cast<std::size_t>(logical), kes::live::readCpuinfo().size());
  OMacMemoryInfo memory;
  CollectMemoryInfo(host, memory);
  EXPECT_EQ(memory.GetOSPhysKB(), kes::live::readMeminfo().total.value() >> 10);
  ASSERT_EQ(CollectDrives(host, drives), 0u);
  ASSERT_GE(drives.GetCount(), 1);
  const OMacDrive c(drives.GetAt(1));
  const auto space = kes::live::readVolumeSpace(host.folder() / "drive_c");
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(c.GetlCapMB(), space->total >> 20);

  // Adapters, boot time and counters.
  CoreObjects::ODataObjectList adapters;
  ASSERT_EQ(CSysNetConfigReader(host).ListIpHelperAdapters(adapters), 0u);
  std::size_t interfaces = 0;
  for (const auto& nic : kes::live::readInterfaces()) interfaces += !nic.loopback;
  EXPECT_EQ(static_cast<std::size_t>(adapters.GetCount()), interfaces);
  OOSInfoSnapshot os;
  BuildOsInfoRecord(host, os, false);
  const auto boot = kes::live::readStat().bootTime;
  ASSERT_TRUE(boot.has_value());
  EXPECT_NEAR(static_cast<double>(os.GetLastBootTime()), static_cast<double>(*boot), 2.0);
  SystemCounterSampler sampler(host);
  SYSCOUNTER_VALUES counters;
  ASSERT_EQ(sampler.GetCounters(counters), S_OK);
  EXPECT_EQ(counters.processors.size(), kes::live::readStat().cpus.size());
  EXPECT_GT(counters.processes, 0u);
  EXPECT_EQ(counters.totalPhysKB, static_cast<DWORD>(kes::live::readMeminfo().total.value() >> 10));
}

}  // namespace
