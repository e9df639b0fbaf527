// The classes whose instances are views of other stores: the operating system and the computer from the
// identity and the registry, processors and Plug and Play devices from the device store, and the
// association of devices with their buses.
#include <ctime>

#include "platform/devices/devices.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/perf/perf.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "platform/win32/time.h"
#include "platform/wmi/path.h"
#include "platform/wmi/provider.h"

namespace kes::wmi {
namespace {

using devices::Device;
using devices::DeviceManager;
using machine::ComputerIdentity;
using machine::IdentityRecord;

constexpr std::u16string_view kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The UTC offset, in minutes, that local time has at a FILETIME (TZ decides, as for the agent's clock).
int localBias(ULONGLONG fileTime) {
  const std::time_t t = static_cast<std::time_t>((static_cast<std::int64_t>(fileTime) - win32::kFileTimeUnixEpoch) / 10000000);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff / 60);
}

CimValue localDateTime(ULONGLONG fileTime) {
  return fileTime ? CimValue::string(cimDateTime(fileTime, localBias(fileTime)), CIM_DATETIME)
                  : CimValue::null(CIM_DATETIME);
}

CimValue textOrNull(std::u16string_view s) { return s.empty() ? CimValue::null(CIM_STRING) : CimValue::string(s); }

std::u16string netbiosName(const ComputerIdentity& identity) {
  std::u16string name;
  identity.getComputerNameEx(ComputerNamePhysicalNetBIOS, name);
  return name;
}

class OperatingSystemView final : public Provider {
 public:
  std::vector<const machine::Facility*> facilities() const override { return {&machine::identityFacility()}; }

  HRESULT enumerate(const machine::Machine& machine, const ClassDef&, std::vector<PropertyValues>& out) const override {
    const ComputerIdentity identity(machine);
    IdentityRecord record;
    if (const DWORD err = identity.read(record)) return HRESULT_FROM_WIN32(err);
    OSVERSIONINFOEXW version;
    if (const DWORD err = identity.getVersionEx(version)) return HRESULT_FROM_WIN32(err);
    registry::Registry reg;
    if (const DWORD err = machine.registry(reg)) return HRESULT_FROM_WIN32(err);
    // Opened once for all the values read from it.
    registry::Key currentVersion;
    const bool opened = reg.openKey(registry::Hive::LocalMachine, kCurrentVersionKey, KEY_READ, currentVersion) == ERROR_SUCCESS;
    auto current = [&](std::u16string_view name) { return opened ? currentVersion.readString(name) : std::u16string(); };
    const std::u16string caption = u"Microsoft " + current(u"ProductName");
    std::u16string windows = current(u"SystemRoot");
    if (windows.empty()) windows = u"C:\\Windows";
    const std::u16string versionText = text::toUtf16(std::to_string(version.dwMajorVersion) + "." +
                                                     std::to_string(version.dwMinorVersion) + "." +
                                                     std::to_string(version.dwBuildNumber));
    const bool bits64 = record.architecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                        record.architecture == PROCESSOR_ARCHITECTURE_ARM64;
    out.push_back({
        {u"Name", CimValue::string(caption + u"|" + windows + u"|\\Device\\Harddisk0\\Partition2")},
        {u"Caption", CimValue::string(caption)},
        {u"Description", CimValue::string(record.serverComment)},
        {u"CSDVersion", textOrNull(version.szCSDVersion)},
        {u"Version", CimValue::string(versionText)},
        {u"BuildNumber", CimValue::string(text::toUtf16(std::to_string(version.dwBuildNumber)))},
        {u"BuildType", textOrNull(current(u"CurrentType"))},
        {u"CSName", CimValue::string(netbiosName(identity))},
        {u"Manufacturer", CimValue::string(u"Microsoft Corporation")},
        {u"RegisteredUser", textOrNull(current(u"RegisteredOwner"))},
        {u"Organization", CimValue::string(current(u"RegisteredOrganization"))},
        {u"SerialNumber", textOrNull(current(u"ProductId"))},
        {u"ProductType", CimValue::uint(record.productType)},
        {u"SuiteMask", CimValue::uint(record.suiteMask)},
        {u"OSLanguage", CimValue::uint(1033)},
        {u"OSArchitecture", CimValue::string(bits64 ? u"64-bit" : u"32-bit")},
        {u"ServicePackMajorVersion", CimValue::uint(version.wServicePackMajor, CIM_UINT16)},
        {u"ServicePackMinorVersion", CimValue::uint(version.wServicePackMinor, CIM_UINT16)},
        {u"InstallDate", localDateTime(record.installTime)},
        {u"LastBootUpTime", localDateTime(record.lastBoot)},
        {u"LocalDateTime", localDateTime(machine::fileTimeNow())},
        {u"WindowsDirectory", CimValue::string(windows)},
        {u"SystemDirectory", CimValue::string(windows + u"\\system32")},
    });
    return WBEM_S_NO_ERROR;
  }
};

// Win32_ComputerSystem.DomainRole: standalone or member workstation (0, 1) or server (2, 3), backup or
// primary domain controller (4, 5).
std::uint64_t domainRole(const ComputerIdentity& identity, const IdentityRecord& record) {
  const bool member = record.joinStatus == NetSetupDomainName;
  if (record.productType == VER_NT_WORKSTATION) return member ? 1 : 0;
  if (record.productType != VER_NT_DOMAIN_CONTROLLER) return member ? 3 : 2;
  std::u16string primary;
  if (identity.netGetAnyDCName({}, primary)) return 4;
  return text::equalsNoCase(primary, u"\\\\" + netbiosName(identity)) ? 5 : 4;
}

class ComputerSystemView final : public Provider {
 public:
  std::vector<const machine::Facility*> facilities() const override {
    return {&machine::identityFacility(), &devices::deviceFacility(), &perf::performanceFacility()};
  }

  HRESULT enumerate(const machine::Machine& machine, const ClassDef&, std::vector<PropertyValues>& out) const override {
    return view(machine, [](std::u16string_view) { return true; }, out);
  }

  HRESULT enumerateSome(const machine::Machine& machine, const ClassDef& cls, const std::vector<bool>& wanted,
                        std::vector<PropertyValues>& out) const override {
    return view(machine, [&](std::u16string_view name) {
      const PropertyDef* p = cls.property(name);
      return p && wanted[static_cast<std::size_t>(p - cls.properties.data())];
    }, out);
  }

 private:
  // The processors, the memory and the domain role each cost a store of their own: read only when wanted.
  template <typename Wants>
  static HRESULT view(const machine::Machine& machine, const Wants& wants, std::vector<PropertyValues>& out) {
    const ComputerIdentity identity(machine);
    IdentityRecord record;
    if (const DWORD err = identity.read(record)) return HRESULT_FROM_WIN32(err);
    const bool counts = wants(u"NumberOfProcessors") || wants(u"NumberOfLogicalProcessors");
    std::vector<devices::Processor> processors;
    if (counts)
      if (const DWORD err = DeviceManager(machine).processors(processors)) return HRESULT_FROM_WIN32(err);
    std::uint64_t logical = 0;
    for (const auto& p : processors) logical += p.logicalProcessors;
    const bool memoryWanted = wants(u"TotalPhysicalMemory");
    MEMORYSTATUSEX memory;
    if (memoryWanted)
      if (const DWORD err = perf::globalMemoryStatusEx(machine, memory)) return HRESULT_FROM_WIN32(err);
    const bool member = record.joinStatus == NetSetupDomainName;
    static constexpr std::u16string_view kBootStates[] = {u"Normal boot", u"Fail-safe boot",
                                                          u"Fail-safe with network boot"};
    const std::u16string name = netbiosName(identity);
    const bool bits64 = record.architecture == PROCESSOR_ARCHITECTURE_AMD64;
    PropertyValues row{
        {u"Name", CimValue::string(name)},
        {u"Caption", CimValue::string(name)},
        {u"Domain", CimValue::string(member && !record.dnsDomainName.empty() ? record.dnsDomainName : record.domainName)},
        {u"PartOfDomain", CimValue::boolean(member)},
        {u"Workgroup", member ? CimValue::null(CIM_STRING) : CimValue::string(record.domainName)},
        {u"BootupState", CimValue::string(record.bootMode < 3 ? kBootStates[record.bootMode] : kBootStates[0])},
        {u"SystemType", CimValue::string(bits64 ? u"x64-based PC" : u"X86-based PC")},
    };
    if (wants(u"DomainRole")) row.emplace_back(u"DomainRole", CimValue::uint(domainRole(identity, record), CIM_UINT16));
    if (counts) {
      row.emplace_back(u"NumberOfProcessors", CimValue::uint(processors.size()));
      row.emplace_back(u"NumberOfLogicalProcessors", CimValue::uint(logical));
    }
    if (memoryWanted) row.emplace_back(u"TotalPhysicalMemory", CimValue::uint(memory.ullTotalPhys, CIM_UINT64));
    out.push_back(std::move(row));
    return WBEM_S_NO_ERROR;
  }
};

class ProcessorView final : public Provider {
 public:
  std::vector<const machine::Facility*> facilities() const override { return {&devices::deviceFacility()}; }

  HRESULT enumerate(const machine::Machine& machine, const ClassDef&, std::vector<PropertyValues>& out) const override {
    std::vector<devices::Processor> processors;
    if (const DWORD err = DeviceManager(machine).processors(processors)) return HRESULT_FROM_WIN32(err);
    for (const auto& p : processors)
      out.push_back({
          {u"DeviceID", CimValue::string(p.deviceId)},
          {u"Name", textOrNull(p.name)},
          {u"Caption", textOrNull(p.description)},
          {u"Description", textOrNull(p.description)},
          {u"Manufacturer", textOrNull(p.manufacturer)},
          {u"ProcessorId", textOrNull(p.processorId)},
          {u"SocketDesignation", textOrNull(p.socket)},
          {u"Architecture", CimValue::uint(p.architecture)},
          {u"Family", CimValue::uint(p.family)},
          {u"AddressWidth", CimValue::uint(p.addressWidth)},
          {u"DataWidth", CimValue::uint(p.dataWidth)},
          {u"MaxClockSpeed", CimValue::uint(p.maxClockSpeed)},
          {u"CurrentClockSpeed", CimValue::uint(p.maxClockSpeed)},
          {u"ExtClock", CimValue::uint(p.extClock)},
          {u"NumberOfCores", CimValue::uint(p.cores)},
          {u"NumberOfLogicalProcessors", CimValue::uint(p.logicalProcessors)},
          {u"Revision", CimValue::uint(p.revision)},
          {u"L2CacheSize", CimValue::uint(p.l2CacheSize)},
          {u"L3CacheSize", CimValue::uint(p.l3CacheSize)},
          {u"Status", CimValue::string(u"OK")},
      });
    return WBEM_S_NO_ERROR;
  }
};

// The present devices that WMI lists.
HRESULT listedDevices(const machine::Machine& machine, std::vector<Device>& out) {
  devices::DeviceSet set;
  if (const DWORD err = DeviceManager(machine).getClassDevs({}, DIGCF_ALLCLASSES | DIGCF_PRESENT, set))
    return HRESULT_FROM_WIN32(err);
  out.clear();
  for (auto& d : set.devices)
    if (d.inWmi) out.push_back(std::move(d));
  return WBEM_S_NO_ERROR;
}

class PnPEntityView final : public Provider {
 public:
  std::vector<const machine::Facility*> facilities() const override { return {&devices::deviceFacility()}; }

  HRESULT enumerate(const machine::Machine& machine, const ClassDef&, std::vector<PropertyValues>& out) const override {
    std::vector<Device> listed;
    if (const HRESULT hr = listedDevices(machine, listed); FAILED(hr)) return hr;
    for (const Device& d : listed) {
      const std::u16string& name = d.friendlyName.empty() ? d.description : d.friendlyName;
      out.push_back({
          {u"DeviceID", CimValue::string(d.wmiId)},
          {u"PNPDeviceID", CimValue::string(d.wmiId)},
          {u"Name", textOrNull(name)},
          {u"Caption", textOrNull(name)},
          {u"Description", textOrNull(d.description)},
          {u"Manufacturer", textOrNull(d.manufacturer)},
          {u"Service", textOrNull(d.service)},
          {u"ClassGuid", textOrNull(d.classGuid)},
          {u"Status", CimValue::string(d.nodeProblem() ? u"Error" : u"OK")},
          {u"ConfigManagerErrorCode", CimValue::uint(d.nodeProblem())},
      });
    }
    return WBEM_S_NO_ERROR;
  }
};

class DeviceBusView final : public Provider {
 public:
  std::vector<const machine::Facility*> facilities() const override { return {&devices::deviceFacility()}; }

  HRESULT enumerate(const machine::Machine& machine, const ClassDef&, std::vector<PropertyValues>& out) const override {
    std::vector<Device> listed;
    if (const HRESULT hr = listedDevices(machine, listed); FAILED(hr)) return hr;
    const std::u16string prefix = u"\\\\" + machine.name() + u"\\" + std::u16string(kCimv2) + u":";
    for (const Device& d : listed) {
      if (d.bus.empty()) continue;
      out.push_back({
          {u"Antecedent", CimValue::string(prefix + relativePath(u"Win32_Bus", {{u"DeviceID", CimValue::string(d.bus)}}),
                                           CIM_REFERENCE)},
          {u"Dependent",
           CimValue::string(prefix + relativePath(u"Win32_PnPEntity", {{u"DeviceID", CimValue::string(d.wmiId)}}),
                            CIM_REFERENCE)},
      });
    }
    return WBEM_S_NO_ERROR;
  }
};

}  // namespace

void registerBuiltinProviders() {
  registerProvider(kCimv2, u"Win32_OperatingSystem", std::make_shared<OperatingSystemView>());
  registerProvider(kCimv2, u"Win32_ComputerSystem", std::make_shared<ComputerSystemView>());
  registerProvider(kCimv2, u"Win32_Processor", std::make_shared<ProcessorView>());
  registerProvider(kCimv2, u"Win32_PnPEntity", std::make_shared<PnPEntityView>());
  registerProvider(kCimv2, u"Win32_DeviceBus", std::make_shared<DeviceBusView>());
}

}  // namespace kes::wmi
