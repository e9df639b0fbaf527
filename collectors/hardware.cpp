#include "collectors/hardware.h"

#include <map>
#include <unordered_map>
#include <vector>

#include "collectors/wmiconnection.h"
#include "core/textutil.h"
#include "core/timestamp.h"
#include "platform/devices/devices.h"
#include "platform/perf/perf.h"
#include "platform/registry/helpers.h"
#include "platform/registry/registry.h"
#include "platform/sync/readingscope.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/volumes/volumes.h"
#include "platform/win32/time.h"

namespace kes::collectors {
namespace {

using namespace Services::KCoS::Operator;

constexpr char16_t kCimv2[] = u"root\\CIMV2:";

std::u16string Trimmed(std::u16string text) {
  CoreObjects::TrimLeftW(text);
  CoreObjects::TrimRightW(text);
  return text;
}

// A result's property as trimmed text; false when the instance lacks it.
bool ResultText(const CWmiConnection& wmi, std::uint32_t index, std::u16string_view name, std::u16string& out) {
  CComVariant value;
  if (wmi.GetResultValue(index, name, value) != S_OK || value.vt == VT_NULL || value.vt == VT_EMPTY) return false;
  out = Trimmed(VariantToText(value));
  return true;
}

std::u16string TextOr(const CWmiConnection& wmi, std::uint32_t index, std::u16string_view name) {
  std::u16string text;
  ResultText(wmi, index, name, text);
  return text;
}

bool ResultInt(const CWmiConnection& wmi, std::uint32_t index, std::u16string_view name, std::int32_t& out) {
  return wmi.GetResultInt(index, name, out) == S_OK;
}

bool ResultInt64(const CWmiConnection& wmi, std::uint32_t index, std::u16string_view name, std::int64_t& out) {
  CComVariant value;
  if (wmi.GetResultValue(index, name, value) != S_OK) return false;
  return SUCCEEDED(VariantToInt64(value, out));
}

// Writers that leave a key out when the instance lacks the property.
void PutText(const CWmiConnection& wmi, std::uint32_t i, std::u16string_view name, CoreObjects::ODataObject& record,
             const char* key) {
  std::u16string text;
  if (ResultText(wmi, i, name, text)) record.SetStringW(key, text);
}
void PutInt(const CWmiConnection& wmi, std::uint32_t i, std::u16string_view name, CoreObjects::ODataObject& record,
            const char* key) {
  std::int32_t value = 0;
  if (ResultInt(wmi, i, name, value)) record.SetInt32(key, value);
}
void PutBool(const CWmiConnection& wmi, std::uint32_t i, std::u16string_view name, CoreObjects::ODataObject& record,
             const char* key) {
  std::int32_t value = 0;
  if (ResultInt(wmi, i, name, value)) record.SetBool(key, value != 0);
}

registry::Key OpenMachineKey(const machine::Machine& computer, std::u16string_view path, DWORD& rc) {
  registry::Registry registry;
  registry::Key key;
  rc = computer.registry(registry);
  if (rc == 0) rc = registry.openKey(registry::Hive::LocalMachine, path, KEY_READ, key);
  return key;
}

std::u16string RegText(const registry::Key& key, std::u16string_view name, DWORD& rc) {
  std::u16string text;
  rc = registry::KesRegQueryValue(key, name, text, false);
  return Trimmed(text);
}

enum class SetupMode { Full, StatusOnly };

// The facts of one collection read once: the class keys by GUID, so each class is opened once however
// many devices it holds.
struct ClassCache {
  struct Info {
    std::u16string caption, name;
  };
  std::map<std::u16string, Info> byGuid;
  void Fill(const machine::Machine& computer, const std::u16string& guid, OMacPnPDevice& record) {
    auto found = byGuid.find(text::toLower(guid));
    if (found == byGuid.end()) {
      OMacPnPDevice scratch;
      ReadDeviceClassInfo(computer, guid, scratch);
      found = byGuid.emplace(text::toLower(guid), Info{scratch.GetClassCpt().GetWString(), scratch.GetClass().GetWString()}).first;
    }
    record.SetClassCpt(found->second.caption);
    record.SetClass(found->second.name);
  }
};

// The driver facts of a device of the listing, as its driver key holds them.
void DriverInfoOf(const devices::Device& device, OMacPnPDevice& record) {
  if (device.driver.empty()) return;
  if (device.driverDate) {
    const FILETIME fileTime{static_cast<DWORD>(device.driverDate), static_cast<DWORD>(device.driverDate >> 32)};
    KESTIMESTAMP stamp;
    stamp.SetFileTime(fileTime);
    if (stamp.IsValid()) record.SetDrvDate(static_cast<std::uint64_t>(stamp.GetTime64()));
  }
  record.SetDrvVers(device.driverVersion);
  record.SetDrvProv(device.driverProvider);
}

// SetupAPI's view of one device of the listing: its registry properties (REG_SZ texts, empty when
// absent) and its devnode status.
void ReadSetupApiDeviceInfo(const machine::Machine& computer, const devices::Device& device, OMacPnPDevice& record,
                            SetupMode mode, ClassCache& classes) {
  if (mode == SetupMode::Full) {
    std::u16string name = Trimmed(device.friendlyName);
    if (name.empty()) name = Trimmed(device.description);
    if (name.empty()) name = u"unknown";
    record.SetName(name);
    record.SetManuf(Trimmed(device.manufacturer));
    record.SetClass(Trimmed(device.className));
    record.SetClassGUID(Trimmed(device.classGuid));
    record.SetSrvName(Trimmed(device.service));
    classes.Fill(computer, record.GetClassGUID().GetWString(), record);
    DriverInfoOf(device, record);
  }
  const ULONG status = device.nodeStatus();
  record.SetNodeFlags(static_cast<std::int32_t>(status));
  if (mode == SetupMode::Full) {
    const bool failed = status & DN_HAS_PROBLEM;
    record.SetStatCode(failed ? static_cast<std::int32_t>(device.nodeProblem()) : 0);
    record.SetStat(failed ? u"Error" : u"OK");
  }
}

}  // namespace

DWORD ReadDeviceClassInfo(const machine::Machine& computer, std::u16string_view classGuid, OMacPnPDevice record) {
  record.SetClassCpt(u"");
  record.SetClass(u"");
  DWORD rc = 0;
  const registry::Key key =
      OpenMachineKey(computer, u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + std::u16string(classGuid), rc);
  if (rc) return rc;
  DWORD ignored = 0;
  record.SetClassCpt(RegText(key, u"", ignored));
  record.SetClass(RegText(key, u"Class", rc));
  return rc;
}

void ReadDriverInfo(const machine::Machine& computer, std::u16string_view instanceId, OMacPnPDevice record) {
  DWORD rc = 0;
  const registry::Key device =
      OpenMachineKey(computer, u"SYSTEM\\CurrentControlSet\\Enum\\" + std::u16string(instanceId), rc);
  if (rc) return;
  const std::u16string driver = RegText(device, u"Driver", rc);
  if (rc || driver.empty()) return;
  const registry::Key key = OpenMachineKey(computer, u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver, rc);
  if (rc) return;
  std::vector<BYTE> date;
  if (key.getBinary(u"DriverDateData", date) == 0 && date.size() == 8) {
    FILETIME fileTime{};
    fileTime.dwLowDateTime = date[0] | date[1] << 8 | date[2] << 16 | static_cast<DWORD>(date[3]) << 24;
    fileTime.dwHighDateTime = date[4] | date[5] << 8 | date[6] << 16 | static_cast<DWORD>(date[7]) << 24;
    KESTIMESTAMP stamp;
    stamp.SetFileTime(fileTime);
    if (stamp.IsValid()) record.SetDrvDate(static_cast<std::uint64_t>(stamp.GetTime64()));
  }
  record.SetDrvVers(RegText(key, u"DriverVersion", rc));
  record.SetDrvProv(RegText(key, u"ProviderName", rc));
}

HRESULT CollectPnPDevices(const machine::Machine& computer, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  const devices::DeviceManager manager(computer);
  devices::DeviceSet set;
  if (const DWORD rc = manager.getClassDevs({}, DIGCF_PRESENT | DIGCF_ALLCLASSES, set))
    return HRESULT_FROM_WIN32(rc);
  CWmiConnection wmi(computer);
  const HRESULT opened = wmi.Open(kCimv2);
  if (FAILED(opened)) return opened;
  // The listing by id without case: the registry finds a device's keys so, and the merge stays linear.
  std::unordered_map<std::u16string, const devices::Device*> listed;
  listed.reserve(set.devices.size());
  for (const devices::Device& device : set.devices) listed.emplace(text::toLower(device.instanceId), &device);
  ClassCache classes;
  std::vector<OMacPnPDevice> records;
  const HRESULT hr = wmi.ExecQuery(u"select * from Win32_PnPEntity", kWmiNoLimit);
  if (SUCCEEDED(hr)) {
    records.reserve(wmi.GetCount() + set.devices.size());
    for (std::uint32_t i = 0; i < wmi.GetCount(); ++i) {
      OMacPnPDevice record;
      PutText(wmi, i, u"Name", record, "Name");
      PutText(wmi, i, u"Manufacturer", record, "Manuf");
      PutText(wmi, i, u"Service", record, "SrvName");
      PutText(wmi, i, u"Status", record, "Stat");
      PutText(wmi, i, u"ClassGuid", record, "ClassGUID");
      PutText(wmi, i, u"DeviceID", record, "DevID");
      std::u16string code;
      if (ResultText(wmi, i, u"ConfigManagerErrorCode", code)) {
        std::int32_t value = 0;
        CComVariant text(code.c_str());
        VariantToInt(text, value);
        record.SetStatCode(value);
      }
      classes.Fill(computer, record.GetClassGUID().GetWString(), record);
      const std::u16string id = record.GetDevID().GetWString();
      if (const auto device = listed.find(text::toLower(id)); device != listed.end())
        DriverInfoOf(*device->second, record);
      else
        ReadDriverInfo(computer, id, record);
      if (record.GetClassCpt().GetWString().empty()) record.SetClassCpt(u"Other devices");
      if (record.GetName().GetWString().empty()) record.SetName(u"unknown");
      records.push_back(record);
    }
  }
  // The first record of each id without case.
  std::unordered_map<std::u16string, std::size_t> byId;
  byId.reserve(records.size() + set.devices.size());
  for (std::size_t i = 0; i < records.size(); ++i) byId.emplace(text::toLower(records[i].GetDevID().GetWString()), i);
  for (const devices::Device& device : set.devices) {
    const std::u16string key = text::toLower(device.instanceId);
    if (const auto found = byId.find(key); found != byId.end()) {
      ReadSetupApiDeviceInfo(computer, device, records[found->second], SetupMode::StatusOnly, classes);
      continue;
    }
    OMacPnPDevice record;
    record.SetDevID(device.instanceId);
    ReadSetupApiDeviceInfo(computer, device, record, SetupMode::Full, classes);
    if (record.GetClass().GetWString().empty()) {
      record.SetClass(u"");
      record.SetClassCpt(u"Other devices");
      record.SetClassGUID(u"");
    }
    if (record.GetName().GetWString().empty()) record.SetName(u"unknown");
    byId.emplace(key, records.size());
    records.push_back(record);
  }
  for (const OMacPnPDevice& record : records) list.AddTail(record);
  return hr;
}

HRESULT CollectBaseBoardInfo(const machine::Machine& computer, OMacBaseBoardInfo record) {
  CWmiConnection wmi(computer);
  HRESULT hr = wmi.Open(kCimv2);
  if (FAILED(hr)) return hr;
  hr = wmi.ExecQuery(u"select * from Win32_BaseBoard", kWmiNoLimit);
  if (FAILED(hr) || wmi.GetCount() == 0) return hr;
  PutText(wmi, 0, u"Manufacturer", record, "Manuf");
  PutText(wmi, 0, u"Product", record, "Product");
  hr = wmi.ExecQuery(u"select * from Win32_OnBoardDevice", kWmiNoLimit);
  if (FAILED(hr) || wmi.GetCount() == 0) return hr;
  CoreObjects::ODataObjectList devices = record.GetBoardDev();
  for (std::uint32_t i = 0; i < wmi.GetCount(); ++i) {
    OMacBaseboardDevice device;
    PutText(wmi, i, u"Description", device, "Name");
    PutInt(wmi, i, u"DeviceType", device, "DevType");
    PutBool(wmi, i, u"Enabled", device, "Enabled");
    if (!device.GetName().GetWString().empty()) devices.AddTail(device);
  }
  record.SetBoardDev(devices);
  return hr;
}

HRESULT CollectPortConnectors(const machine::Machine& computer, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  CWmiConnection wmi(computer);
  HRESULT hr = wmi.Open(kCimv2);
  if (FAILED(hr)) return hr;
  hr = wmi.ExecQuery(u"select * from Win32_PortConnector", kWmiNoLimit);
  for (std::uint32_t i = 0; SUCCEEDED(hr) && i < wmi.GetCount(); ++i) {
    OMacBoardConnector connector;
    PutText(wmi, i, u"InternalReferenceDesignator", connector, "RefDsgtr");
    PutInt(wmi, i, u"PortType", connector, "PortType");
    CComVariant types;
    if (wmi.GetResultValue(i, u"ConnectorType", types) != S_OK || types.vt == VT_NULL) continue;
    CoreObjects::OLongArray array;
    if (FAILED(VariantToLongArray(types, array))) continue;
    connector.SetConTypes(array);
    list.AddTail(connector);
  }
  return hr;
}

HRESULT CollectSystemSlots(const machine::Machine& computer, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  CWmiConnection wmi(computer);
  HRESULT hr = wmi.Open(kCimv2);
  if (FAILED(hr)) return hr;
  hr = wmi.ExecQuery(u"select * from Win32_SystemSlot", kWmiNoLimit);
  for (std::uint32_t i = 0; SUCCEEDED(hr) && i < wmi.GetCount(); ++i) {
    OMacSystemSlot slot;
    PutText(wmi, i, u"Tag", slot, "Tag");
    CoreObjects::OLongArray types;
    wmi.GetResultLongArray(i, u"ConnectorType", types);
    slot.SetConTypes(types);
    PutInt(wmi, i, u"CurrentUsage", slot, "CurUsage");
    PutInt(wmi, i, u"MaxDataWidth", slot, "MaxDataWd");
    PutBool(wmi, i, u"PMESignal", slot, "PwrMgmtOn");
    if (!slot.GetTag().GetWString().empty() && types.CountProperty("val") > 0) list.AddTail(slot);
  }
  return hr;
}

HRESULT CollectBusDevices(const machine::Machine& computer, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  CWmiConnection query(computer);
  CWmiConnection single(computer);
  HRESULT hr = query.Open(kCimv2);
  if (FAILED(hr)) return hr;
  hr = query.ExecQuery(u"select * from Win32_DeviceBus", kWmiNoLimit);
  if (FAILED(hr)) return hr;
  std::map<std::u16string, OMacBusDevice> buses;
  for (std::uint32_t i = 0; i < query.GetCount(); ++i) {
    std::u16string bus, device;
    query.GetResultText(i, u"Antecedent", bus);
    query.GetResultText(i, u"Dependent", device);
    if (bus.empty() || device.empty()) continue;
    OMacBusDevice record;
    if (const auto known = buses.find(bus); known != buses.end()) {
      record.SetBusDevID(known->second.GetBusDevID().GetWString());
      record.SetBusType(known->second.GetBusType());
    } else {
      hr = single.Open(bus);
      if (FAILED(hr)) continue;
      std::u16string id;
      if (SUCCEEDED(single.GetText(u"DeviceID", id))) record.SetBusDevID(Trimmed(id));
      std::int32_t type = 0;
      if (SUCCEEDED(single.GetInt(u"BusType", type))) record.SetBusType(type);
      OMacBusDevice remembered;
      remembered.SetBusDevID(record.GetBusDevID().GetWString());
      remembered.SetBusType(record.GetBusType());
      buses.emplace(bus, remembered);
    }
    hr = single.Open(device);
    if (FAILED(hr)) continue;
    std::u16string text;
    if (SUCCEEDED(single.GetText(u"Name", text))) record.SetDevName(Trimmed(text));
    std::u16string classGuid;
    single.GetText(u"ClassGuid", classGuid);
    if (SUCCEEDED(single.GetText(u"Manufacturer", text))) record.SetDevManu(Trimmed(text));
    OMacPnPDevice scratch;
    ReadDeviceClassInfo(computer, Trimmed(classGuid), scratch);
    record.SetDevClass(scratch.GetClassCpt().GetWString());
    list.AddTail(record);
  }
  return hr;
}

HRESULT GetProcessorCount(const machine::Machine& computer, std::int32_t& count) {
  CWmiConnection wmi(computer);
  HRESULT hr = wmi.Open(kCimv2);
  if (SUCCEEDED(hr)) hr = wmi.ExecQuery(u"Select NumberOfProcessors from Win32_ComputerSystem", kWmiNoLimit);
  if (SUCCEEDED(hr) && wmi.GetCount() == 1) wmi.GetResultInt(0, u"NumberOfProcessors", count);
  return hr;
}

HRESULT CollectProcessors(const machine::Machine& computer, CoreObjects::ODataObjectList& list, bool useWmi) {
  list.RemoveAll();
  if (useWmi) {
    CWmiConnection wmi(computer);
    HRESULT hr = wmi.Open(u"ROOT\\CIMV2:Win32_Processor");
    if (SUCCEEDED(hr)) hr = wmi.SelectAll(kWmiNoLimit);
    if (FAILED(hr)) return hr;
    static constexpr std::pair<const char16_t*, const char*> kTexts[] = {
        {u"Name", "Name"}, {u"Description", "Description"}, {u"Manufacturer", "Manuf"},
        {u"DeviceID", "DevID"}, {u"ProcessorId", "ProcID"}, {u"SocketDesignation", "SocketDes"}};
    static constexpr std::pair<const char16_t*, const char*> kInts[] = {
        {u"AddressWidth", "AdrWidthBit"}, {u"DataWidth", "DataWidthBit"}, {u"MaxClockSpeed", "ClockSpeed"},
        {u"NumberOfCores", "CoresCount"}, {u"NumberOfLogicalProcessors", "LogCoresCount"}, {u"Revision", "Rev"},
        {u"ExtClock", "ExtClock"}, {u"L2CacheSize", "L2SizeKB"}};
    for (std::uint32_t i = 0; i < wmi.GetCount(); ++i) {
      OMacCPU cpu;
      for (const auto& [property, key] : kTexts) PutText(wmi, i, property, cpu, key);
      for (const auto& [property, key] : kInts) PutInt(wmi, i, property, cpu, key);
      if (!cpu.GetName().GetWString().empty()) list.AddTail(cpu);
    }
    return hr;
  }
  std::int32_t count = -1;
  if (FAILED(GetProcessorCount(computer, count))) count = -1;
  DWORD rc = 0;
  const std::u16string base = u"HARDWARE\\DESCRIPTION\\SYSTEM\\CentralProcessor";
  const registry::Key root = OpenMachineKey(computer, base, rc);
  std::vector<std::u16string> names;
  if (rc == 0) rc = registry::RegEnumSubKeyNames(root, names);
  // A count WMI could not give lists every package the registry holds.
  const std::size_t wanted = count < 0 ? names.size() : static_cast<std::size_t>(count);
  for (std::size_t i = 0; rc == 0 && i < wanted && i < names.size(); ++i) {
    const registry::Key key = OpenMachineKey(computer, base + u"\\" + names[i], rc);
    if (rc) break;
    OMacCPU cpu;
    std::u16string text;
    registry::KesRegQueryValue(key, u"Identifier", text, true);
    cpu.SetDescription(Trimmed(text));
    registry::KesRegQueryValue(key, u"VendorIdentifier", text, true);
    cpu.SetManuf(Trimmed(text));
    registry::KesRegQueryValue(key, u"ProcessorNameString", text, true);
    cpu.SetName(Trimmed(text));
    DWORD mhz = 0;
    if (registry::RegReadDword(key, u"~MHz", mhz) == 0) cpu.SetClockSpeed(static_cast<std::int32_t>(mhz));
    if (cpu.GetName().GetWString().empty()) cpu.SetName(cpu.GetDescription().GetWString());
    list.AddTail(cpu);
  }
  return rc ? HRESULT_FROM_WIN32(rc) : S_OK;
}

DWORD GetMemoryStatus(const machine::Machine& computer, MEMORYSTATUSEX& out) {
  out = MEMORYSTATUSEX{};
  out.dwLength = sizeof(MEMORYSTATUSEX);
  return perf::globalMemoryStatusEx(computer, out);
}

namespace {

// A memory module's or array's record from the n-th result of a connection.
void ReadMemoryDevice(const CWmiConnection& wmi, std::uint32_t index, OMacMemoryDevice record) {
  std::int32_t number = 0;
  std::int64_t wide = 0;
  static constexpr std::pair<const char16_t*, const char*> kTexts[] = {
      {u"Tag", "Tag"}, {u"BankLabel", "BankLabel"}, {u"DeviceLocator", "Locator"}, {u"Manufacturer", "Manuf"}};
  static constexpr std::pair<const char16_t*, const char*> kInts[] = {
      {u"FormFactor", "FormFactor"}, {u"MemoryType", "MemoryType"}, {u"DataWidth", "WidthBits"}, {u"Speed", "SpeedMHz"}};
  for (const auto& [property, key] : kTexts) {
    CComVariant value;
    if (SUCCEEDED(wmi.GetResultValue(index, property, value)) && value.vt != VT_NULL)
      record.SetStringW(key, Trimmed(VariantToText(value)));
  }
  for (const auto& [property, key] : kInts)
    if (SUCCEEDED(wmi.GetResultInt(index, property, number))) record.SetInt32(key, number);
  if (SUCCEEDED(wmi.GetResultInt64(index, u"Capacity", wide))) record.SetCapaKB(static_cast<std::uint64_t>(wide) >> 10);
}

void ReadMemoryArray(const CWmiConnection& wmi, std::uint32_t index, OMacMemoryArray record) {
  CComVariant tag;
  if (SUCCEEDED(wmi.GetResultValue(index, u"Tag", tag)) && tag.vt != VT_NULL) record.SetTag(Trimmed(VariantToText(tag)));
  std::int32_t number = 0;
  if (SUCCEEDED(wmi.GetResultInt(index, u"Use", number))) record.SetUseType(number);
  std::int64_t capacity = 0;
  if (SUCCEEDED(wmi.GetResultInt64(index, u"MaxCapacity", capacity))) record.SetMaxCapKB(static_cast<std::uint64_t>(capacity));
  if (SUCCEEDED(wmi.GetResultInt(index, u"MemoryDevices", number))) record.SetSlotCount(number);
  if (SUCCEEDED(wmi.GetResultInt(index, u"Location", number))) record.SetLocation(number);
}

// The object of one path of root\CIMV2 as a connection's only result.
HRESULT OpenOne(CWmiConnection& wmi, std::u16string_view objectPath) {
  HRESULT hr = wmi.Open(kCimv2);
  std::vector<HRESULT> found;
  if (SUCCEEDED(hr)) hr = wmi.GetObjects({std::u16string(objectPath)}, found);
  return SUCCEEDED(hr) ? found[0] : hr;
}

}  // namespace

HRESULT FillMemoryDeviceRecord(const machine::Machine& computer, std::u16string_view objectPath,
                               OMacMemoryDevice record) {
  CWmiConnection wmi(computer);
  const HRESULT hr = OpenOne(wmi, objectPath);
  if (SUCCEEDED(hr)) ReadMemoryDevice(wmi, 0, record);
  return hr;
}

HRESULT FillMemoryArrayRecord(const machine::Machine& computer, std::u16string_view objectPath,
                              OMacMemoryArray record) {
  CWmiConnection wmi(computer);
  const HRESULT hr = OpenOne(wmi, objectPath);
  if (SUCCEEDED(hr)) ReadMemoryArray(wmi, 0, record);
  return hr;
}

HRESULT CollectMemoryInfo(const machine::Machine& computer, OMacMemoryInfo record) {
  // The status, the query and the objects read the machine store in one transaction, not one each.
  const sync::ReadingScope scope;
  record.Clear();
  MEMORYSTATUSEX status;
  GetMemoryStatus(computer, status);
  record.SetOSPhysKB(status.ullTotalPhys >> 10);
  record.SetAvailPhysKB(status.ullAvailPhys >> 10);
  record.SetTotalPFKB(status.ullTotalPageFile >> 10);
  record.SetAvailPFKB(status.ullAvailPageFile >> 10);
  CWmiConnection wmi(computer);
  HRESULT hr = wmi.Open(u"ROOT\\CIMV2:Win32_PhysicalMemoryLocation");
  if (SUCCEEDED(hr)) hr = wmi.SelectAll(kWmiNoLimit);
  if (FAILED(hr)) return hr;
  // Each location's module, and its array where it is the first of it, read at once on the same
  // connection: the modules first, the arrays after them.
  std::vector<std::u16string> groups, parts;
  for (std::uint32_t i = 0; i < wmi.GetCount(); ++i) {
    std::u16string group, part;
    wmi.GetResultText(i, u"GroupComponent", group);
    wmi.GetResultText(i, u"PartComponent", part);
    if (group.empty() || part.empty()) continue;
    groups.push_back(std::move(group));
    parts.push_back(std::move(part));
  }
  std::vector<std::u16string> paths = parts;
  std::map<std::u16string, std::size_t> arrayOf;  // group path -> index of its array in paths
  for (const auto& group : groups)
    if (arrayOf.emplace(group, paths.size()).second) paths.push_back(group);
  std::vector<HRESULT> found;
  if (!paths.empty()) wmi.GetObjects(paths, found);
  // Each array with its modules, which it takes once they are all read.
  std::vector<std::pair<OMacMemoryArray, CoreObjects::ODataObjectList>> arrays;
  std::map<std::u16string, std::size_t> seen;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    OMacMemoryDevice device;
    if (FAILED(found[i])) continue;
    ReadMemoryDevice(wmi, static_cast<std::uint32_t>(i), device);
    if (const auto known = seen.find(groups[i]); known != seen.end()) {
      arrays[known->second].second.AddTail(device);
      continue;
    }
    OMacMemoryArray array;
    const std::size_t at = arrayOf.at(groups[i]);
    if (SUCCEEDED(found[at])) ReadMemoryArray(wmi, static_cast<std::uint32_t>(at), array);
    seen.emplace(groups[i], arrays.size());
    arrays.emplace_back(array, CoreObjects::ODataObjectList());
    arrays.back().second.AddTail(device);
  }
  CoreObjects::ODataObjectList list;
  for (auto& [array, devices] : arrays) {
    array.SetMemDevs(devices);
    list.AddTail(array);
  }
  record.SetMemArrays(list);
  return hr;
}

HRESULT CollectVideoOutputs(const machine::Machine& computer, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  CWmiConnection wmi(computer);
  HRESULT hr = wmi.Open(kCimv2);
  if (FAILED(hr)) return hr;
  // Monitors by the device they hang from.
  struct Monitor {
    std::u16string name, manufacturer, id;
    std::int32_t width = 0, height = 0;
  };
  const devices::DeviceManager manager(computer);
  std::multimap<std::u16string, Monitor> monitors;
  if (SUCCEEDED(wmi.ExecQuery(u"select * from Win32_DesktopMonitor", kWmiNoLimit))) {
    for (std::uint32_t i = 0; i < wmi.GetCount(); ++i) {
      Monitor monitor;
      monitor.name = TextOr(wmi, i, u"Name");
      monitor.manufacturer = TextOr(wmi, i, u"MonitorManufacturer");
      monitor.id = TextOr(wmi, i, u"PNPDeviceID");
      wmi.GetResultInt(i, u"ScreenWidth", monitor.width);
      wmi.GetResultInt(i, u"ScreenHeight", monitor.height);
      devices::Device device;
      std::u16string parent;
      if (!monitor.id.empty() && manager.find(monitor.id, device) == 0) parent = text::toLower(device.parent);
      monitors.emplace(parent, monitor);
    }
  }
  hr = wmi.ExecQuery(u"select * from Win32_VideoController", kWmiNoLimit);
  if (FAILED(hr)) return hr;
  auto driverOf = [&](const std::u16string& id, OMacVideoOut& out, const char* prov, const char* vers,
                      const char* date, const char* driverKey) {
    devices::Device device;
    if (id.empty() || manager.find(id, device) != 0) return;
    if (!device.driverProvider.empty()) out.SetStringW(prov, device.driverProvider);
    if (!device.driverVersion.empty()) out.SetStringW(vers, device.driverVersion);
    if (device.driverDate) {
      KESTIMESTAMP stamp;
      FILETIME ft{static_cast<DWORD>(device.driverDate), static_cast<DWORD>(device.driverDate >> 32)};
      stamp.SetFileTime(ft);
      if (stamp.IsValid()) {
        const SYSTEMTIME day = stamp.GetSystemTime();
        out.SetStringW(date, text::formatW(u"%u-%u-%04u", day.wMonth, day.wDay, day.wYear));
      }
    }
    if (driverKey && !device.driver.empty()) out.SetStringW(driverKey, device.driver);
  };
  for (std::uint32_t i = 0; i < wmi.GetCount(); ++i) {
    OMacVideoOut out;
    PutText(wmi, i, u"Name", out, "DevName");
    out.SetDispDevName(text::formatW(u"\\\\.\\DISPLAY%u", i + 1));
    PutText(wmi, i, u"AdapterCompatibility", out, "Manuf");
    PutText(wmi, i, u"VideoProcessor", out, "ChipType");
    PutText(wmi, i, u"AdapterDACType", out, "DacType");
    std::int64_t width = 0, height = 0, rate = 0, bits = 0, ram = 0;
    const bool sized = ResultInt64(wmi, i, u"CurrentHorizontalResolution", width) &&
                       ResultInt64(wmi, i, u"CurrentVerticalResolution", height);
    if (sized) out.SetRes(text::formatW(u"%I64d x %I64d", width, height));
    if (ResultInt64(wmi, i, u"CurrentRefreshRate", rate)) out.SetFreq(text::formatW(u"%I64d Hz", rate));
    if (ResultInt64(wmi, i, u"CurrentBitsPerPixel", bits)) out.SetColorRes(text::formatW(u"%I64d bits", bits));
    if (ResultInt64(wmi, i, u"AdapterRAM", ram))
      out.SetVideoMem(text::formatW(u"%I64u", static_cast<std::uint64_t>(static_cast<std::uint32_t>(ram))));
    const std::u16string adapterId = TextOr(wmi, i, u"PNPDeviceID");
    if (!adapterId.empty()) out.SetAdpRegID(adapterId);
    PutText(wmi, i, u"DriverVersion", out, "DrvVers");
    driverOf(adapterId, out, "DrvProv", "DrvVers", "DrvDate", "AdpRegDrvID");
    out.SetIsPrim(i == 0);
    if (sized && i == 0) {
      out.Setrect_l(0);
      out.Setrect_t(0);
      out.Setrect_r(static_cast<std::int32_t>(width));
      out.Setrect_b(static_cast<std::int32_t>(height));
    }
    const auto monitor = monitors.find(text::toLower(adapterId));
    if (monitor != monitors.end()) {
      if (!monitor->second.name.empty()) out.SetMonName(monitor->second.name);
      if (!monitor->second.manufacturer.empty()) out.SetMonManuf(monitor->second.manufacturer);
      if (!monitor->second.id.empty()) out.SetMonRegID(monitor->second.id);
      driverOf(monitor->second.id, out, "MonDrvProv", "MonDrvVers", "MonDvDate", nullptr);
    }
    list.AddTail(out);
  }
  return hr;
}

DWORD CollectDrives(const machine::Machine& computer, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  std::vector<volumes::Volume> found;
  if (const DWORD rc = volumes::Volumes(computer).list(found)) return rc;
  for (const volumes::Volume& volume : found) {
    OMacDrive drive;
    drive.SetDevName(std::u16string{volume.letter, u':'});
    drive.SetdtType(static_cast<std::int32_t>(volume.type));
    drive.SetdtTypeEx(static_cast<std::int32_t>(volume.deviceType));
    if (volume.media) {
      drive.SetFSystem(volume.fileSystem);
      drive.SetVolName(volume.label);
      drive.SetSerNum(text::formatW(u"%04X-%04X", volume.serial >> 16, volume.serial & 0xFFFF));
      drive.SetlCapMB(volume.totalBytes >> 20);
      drive.SetlFreeCapMB(volume.freeBytes >> 20);
      drive.SetlUserCapMB(volume.userFreeBytes >> 20);
    }
    drive.SetQuotaOn(volume.quota);
    if (!volume.model.empty()) drive.SetModelID(volume.model);
    if (!volume.bus.empty()) drive.SetBusID(volume.bus);
    drive.SetIsSubst(!volume.subst.empty());
    if (!volume.subst.empty()) drive.SetSubstStr(volume.subst);
    list.AddTail(drive);
  }
  return 0;
}

}  // namespace kes::collectors
