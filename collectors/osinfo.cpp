#include "collectors/osinfo.h"

#include <algorithm>
#include <vector>

#include "collectors/launch.h"
#include "collectors/wmiconnection.h"
#include "core/product.h"
#include "core/textutil.h"
#include "platform/accounts/token.h"
#include "platform/machine/identity.h"
#include "platform/power/power.h"
#include "platform/registry/registry.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/processes.h"
#include "platform/win32/sysinfo.h"

namespace kes::collectors {
namespace {

using Services::KCoS::Operator::OOSInfoSnapshot;

constexpr char16_t kCurrentVersion[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char16_t kSafeModeKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr char16_t kSafeModeMarker[] = u"KESBootSM_Enabled";
constexpr char16_t kKeyAlphabet[] = u"BCDFGHJKMPQRTVWXY2346789";
constexpr DWORD kPlannedMaintenance = 0x80040001;

registry::Key OpenMachineKey(const machine::Machine& computer, std::u16string_view path, REGSAM access, DWORD& rc,
                             bool create = false) {
  registry::Registry registry;
  registry::Key key;
  rc = computer.registry(registry);
  if (rc == 0)
    rc = create ? registry.createKey(registry::Hive::LocalMachine, path, access, key)
                : registry.openKey(registry::Hive::LocalMachine, path, access, key);
  return key;
}

std::u16string Trimmed(std::u16string text) {
  CoreObjects::TrimLeftW(text);
  CoreObjects::TrimRightW(text);
  return text;
}

bool Is64Bit(const machine::Machine& computer) {
  machine::IdentityRecord identity;
  return machine::ComputerIdentity(computer).read(identity) == 0 &&
         (identity.architecture == PROCESSOR_ARCHITECTURE_AMD64 || identity.architecture == 6);
}

// Property readers that leave a key out when the instance lacks the property.
void PutText(const CWmiConnection& wmi, std::u16string_view name, OOSInfoSnapshot& record, const char* key) {
  CComVariant value;
  if (wmi.GetResultValue(0, name, value) == S_OK && value.vt != VT_NULL && value.vt != VT_EMPTY)
    record.SetStringW(key, Trimmed(VariantToText(value)));
}
void PutInt(const CWmiConnection& wmi, std::u16string_view name, OOSInfoSnapshot& record, const char* key) {
  std::int32_t value = 0;
  if (wmi.GetResultInt(0, name, value) == S_OK) record.SetInt32(key, value);
}
void PutTime(const CWmiConnection& wmi, std::u16string_view name, OOSInfoSnapshot& record, const char* key) {
  CComVariant value;
  if (wmi.GetResultValue(0, name, value) != S_OK || value.vt == VT_NULL || value.vt == VT_EMPTY) return;
  KESTIMESTAMP stamp;
  wmi.GetResultTime(0, name, stamp);
  record.SetTime(key, static_cast<std::uint64_t>(stamp.GetTime64()));
}

void WriteVersionFallback(const machine::Machine& computer, OOSInfoSnapshot& record, bool extended) {
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (machine::ComputerIdentity(computer).getVersionEx(version) != 0) return;
  record.SetMajorVersion(static_cast<std::int32_t>(version.dwMajorVersion));
  record.SetMinorVersion(static_cast<std::int32_t>(version.dwMinorVersion));
  record.SetBuildNumber(static_cast<std::int32_t>(version.dwBuildNumber));
  record.SetServicePack(std::u16string(version.szCSDVersion, text::length(version.szCSDVersion)));
  record.SetProdTypeMask(version.wProductType);
  record.SetProdSuiteMask(version.wSuiteMask);
  record.SetCaption(GetOsNameText(version.dwMajorVersion, version.dwMinorVersion, version.wProductType,
                                  static_cast<DWORD>(record.GetArchitecture())));
  if (extended) {
    WKSTA_INFO_101 info;
    if (machine::ComputerIdentity(computer).netWkstaGetInfo(info) == 0) record.SetDomain(info.wki101_langroup);
  }
}

void WriteVirtualMachine(const machine::Machine& computer, OOSInfoSnapshot& record) {
  const std::u16string model = record.GetsysModelName().GetWString();
  const bool hyperV = text::equalsNoCase(model, u"virtual machine");
  const bool vmware = text::equalsNoCase(model, u"VMware Virtual Platform");
  const bool virtualBox = text::equalsNoCase(model, u"VirtualBox");
  record.SetvmOn(hyperV || vmware || virtualBox);
  if (!record.GetvmOn()) return;
  std::u16string platform = u"unknown";
  if (hyperV) {
    static constexpr std::pair<const char16_t*, const char16_t*> kHyperV[] = {
        {u"VRTUAL - 1000831", u"Hyper-V 2008 Beta or RC0"},
        {u"VRTUAL - 5000805", u"Hyper-V 2008 RTM"},
        {u"VRTUAL - 3000919", u"Hyper-V 2008 R2"}};
    platform = u"Hyper-V";
    const std::u16string bios = record.GetBiosVersion().GetWString();
    for (const auto& [version, name] : kHyperV)
      if (text::equalsNoCase(bios, version)) platform = name;
  } else if (vmware) {
    platform = u"VMware";
  } else {
    platform = u"VirtualBox";
  }
  record.SetvmPlatform(platform);
  record.SetvmHost(GetVirtualHostName(computer, false));
  record.SetvmHostFQDN(GetVirtualHostName(computer, true));
}

}  // namespace

std::u16string GetOsNameText(DWORD major, DWORD minor, DWORD productType, DWORD bits) {
  const bool workstation = productType == 1;
  std::u16string name = u"Windows";
  if (major == 3) {
    name = u"Windows NT 3.5";
  } else if (major == 4) {
    if (minor == 0) name = u"Windows NT 4";
    else if (minor == 10 || minor == 90) name = u"Windows 9x/Me";
  } else if (major == 5) {
    if (minor == 0) name = u"Windows 2000";
    else if (minor == 1) name = u"Windows XP";
    else if (minor == 2) name = workstation ? u"Windows XP" : u"Windows Server 2003";
  } else if (major == 6) {
    if (minor == 0) name = workstation ? u"Windows Vista" : u"Windows Server 2008";
    else if (minor == 1) name = workstation ? u"Windows 7" : u"Windows Server 2008 R2";
  }
  if (bits != 32) name = text::formatW(u"%s x%u Edition", name.c_str(), bits);
  return name;
}

std::u16string GetVirtualHostName(const machine::Machine& computer, bool fullyQualified) {
  DWORD rc = 0;
  const registry::Key key =
      OpenMachineKey(computer, u"SOFTWARE\\Microsoft\\Virtual Machine\\Guest\\Parameters", KEY_READ, rc);
  if (rc) return {};
  std::u16string name;
  key.getString(fullyQualified ? u"PhysicalHostNameFullyQualified" : u"HostName", name);
  return name;
}

int GetIntelMeInfo(const machine::Machine& computer, std::u16string& firmwareVersion,
                   std::u16string& managementAddress) {
  firmwareVersion.clear();
  managementAddress.clear();
  int answer = 1;
  // One connection serves both queries of the namespace.
  CWmiConnection wmi(computer);
  if (FAILED(wmi.Open(u"root\\Intel_ME:"))) return answer;
  if (SUCCEEDED(wmi.ExecQuery(u"select * from ME_System", kWmiNoLimit)) && wmi.GetCount() == 1) {
    std::u16string version;
    std::int32_t capabilities = 0;
    CComVariant firmware, enabled;
    if (wmi.GetResultValue(0, u"FWVersion", firmware) == S_OK && firmware.vt != VT_NULL &&
        wmi.GetResultInt(0, u"EnabledCapabilities", capabilities) == S_OK) {
      firmwareVersion = VariantToText(firmware);
      answer = (capabilities & 1) ? 3 : 2;
    }
  }
  if (answer == 1) return answer;
  if (SUCCEEDED(wmi.ExecQuery(u"select * from AMT_EthernetPortSettings", kWmiNoLimit)) && wmi.GetCount() >= 1)
    wmi.GetResultText(0, u"IPAddress", managementAddress);
  DWORD rc = 0;
  const std::u16string agentKey =
      text::formatW(u"Software\\%s\\%s", product::kCompanyName, product::kProductKeyName);
  if (!managementAddress.empty()) {
    const registry::Key key = OpenMachineKey(computer, agentKey, KEY_READ | KEY_WRITE, rc, true);
    if (rc == 0) key.setString(u"amtNetAdr", managementAddress);
  } else {
    const registry::Key key = OpenMachineKey(computer, agentKey, KEY_READ, rc);
    if (rc == 0) key.getString(u"amtNetAdr", managementAddress);
  }
  if (managementAddress.empty() || managementAddress == u"0.0.0.0") {
    managementAddress.clear();
    answer = 2;
  }
  return answer;
}

std::u16string DecodeProductKey(std::span<const BYTE> bytes, std::size_t symbols) {
  std::vector<BYTE> number(bytes.begin(), bytes.end());
  std::u16string text;
  for (std::size_t left = symbols; left > 0; --left) {
    unsigned carry = 0;
    for (std::size_t i = number.size(); i-- > 0;) {
      carry = carry * 256 + number[i];
      number[i] = static_cast<BYTE>(carry / 24);
      carry %= 24;
    }
    text += kKeyAlphabet[carry];
    if ((left - 1) != 0 && (left - 1) % 5 == 0) text += u'-';
  }
  std::reverse(text.begin(), text.end());
  return text;
}

std::u16string PartialKeyText(const machine::Machine& computer, std::u16string decoded) {
  if (!decoded.starts_with(u"BBBBB-")) return decoded;
  CWmiConnection wmi(computer);
  std::u16string partial;
  if (SUCCEEDED(wmi.Open(u"root\\CIMV2:")) &&
      SUCCEEDED(wmi.ExecQuery(
          u"Select PartialProductKey From SoftwareLicensingProduct Where PartialProductKey IS NOT NULL", kWmiNoLimit)) &&
      SUCCEEDED(wmi.GetResultText(0, u"PartialProductKey", partial)) && !partial.empty())
    return text::formatW(u"Partial Product Key: %s", partial.c_str());
  return decoded;
}

std::u16string GetWindowsProductKey(const machine::Machine& computer) {
  DWORD rc = 0;
  const registry::Key key = OpenMachineKey(computer, kCurrentVersion, KEY_READ, rc);
  std::vector<BYTE> id;
  if (rc || key.getBinary(u"DigitalProductId", id) != 0 || id.size() < 52 + 15) return {};
  if (id.size() > 1024) id.resize(1024);
  return PartialKeyText(computer, DecodeProductKey(std::span<const BYTE>(id).subspan(52, 15), 25));
}

DWORD BuildOsInfoRecord(const machine::Machine& computer, OOSInfoSnapshot record, bool extended) {
  registry::Registry store;
  if (computer.registry(store) == ERROR_REGISTRY_CORRUPT) return ERROR_REGISTRY_CORRUPT;
  // The record, and the WMI classes it queries, ask for the same names, row and version many times over.
  const machine::IdentityReading reading(computer);
  const machine::ComputerIdentity identity(computer);
  std::u16string name;
  if (identity.getComputerNameEx(0, name) == 0) record.SetHostname(name);
  SERVER_INFO_101 server;
  if (identity.netServerGetInfo(server) == 0) record.SetDescription(server.sv101_comment);
  DWORD rc = 0;
  const registry::Key ie = OpenMachineKey(computer, u"SOFTWARE\\Microsoft\\Internet Explorer", KEY_READ, rc);
  std::u16string ieVersion;
  if (rc == 0 && ie.getString(u"Version", ieVersion) == 0) record.SetIEVersion(ieVersion);
  record.SetArchitecture(Is64Bit(computer) ? 64 : 32);

  CWmiConnection wmi(computer);
  if (FAILED(wmi.Open(u"root\\CIMV2:"))) {
    WriteVersionFallback(computer, record, extended);
    return ERROR_SUCCESS;
  }
  bool osAnswered = false;
  if (SUCCEEDED(wmi.ExecQuery(u"select * from Win32_OperatingSystem", kWmiNoLimit)) && wmi.GetCount() == 1) {
    osAnswered = true;
    PutText(wmi, u"Description", record, "Description");
    PutText(wmi, u"Caption", record, "Caption");
    PutText(wmi, u"CSDVersion", record, "ServicePack");
    std::u16string version;
    wmi.GetResultText(0, u"Version", version);
    const char* fields[] = {"MajorVersion", "MinorVersion", "BuildNumber"};
    std::size_t start = 0;
    for (const char* field : fields) {
      if (start > version.size()) break;
      const std::size_t dot = version.find(u'.', start);
      const std::u16string part = version.substr(start, dot == std::u16string::npos ? std::u16string::npos : dot - start);
      std::int32_t number = 0;
      CComVariant text(part.c_str());
      VariantToInt(text, number);
      record.SetInt32(field, number);
      if (dot == std::u16string::npos) break;
      start = dot + 1;
    }
    PutInt(wmi, u"ProductType", record, "ProdTypeMask");
    PutInt(wmi, u"SuiteMask", record, "ProdSuiteMask");
    PutText(wmi, u"Manufacturer", record, "Manufacturer");
    PutText(wmi, u"BuildType", record, "BuildType");
    PutText(wmi, u"RegisteredUser", record, "RegUser");
    PutText(wmi, u"Organization", record, "RegCo");
    PutText(wmi, u"OtherTypeDescription", record, "OtherDesc");
    PutText(wmi, u"SerialNumber", record, "OSProdID");
    PutInt(wmi, u"OSLanguage", record, "LangCode");
    PutTime(wmi, u"InstallDate", record, "InstalledOn");
    PutTime(wmi, u"LastBootUpTime", record, "LastBootTime");
    PutTime(wmi, u"LocalDateTime", record, "LocalDateTime");
  }
  if (!extended) {
    WKSTA_INFO_101 info;
    if (identity.netWkstaGetInfo(info) == 0) record.SetDomain(info.wki101_langroup);
    if (!osAnswered) WriteVersionFallback(computer, record, false);
    return ERROR_SUCCESS;
  }
  record.SetOSProdKey(GetWindowsProductKey(computer));
  record.SetChassiType(0);
  if (SUCCEEDED(wmi.ExecQuery(u"select * from Win32_SystemEnclosure", kWmiNoLimit)) && wmi.GetCount() >= 1) {
    std::vector<std::int32_t> types;
    std::uint32_t mask = 0;
    if (SUCCEEDED(wmi.GetResultIntArray(0, u"ChassisTypes", types)))
      for (const std::int32_t type : types)
        if (type >= 1 && type <= 32) mask |= 1u << (type - 1);
    record.SetChassiType(static_cast<std::int32_t>(mask));
  }
  std::u16string firmware, address;
  record.SetivpState(GetIntelMeInfo(computer, firmware, address));
  record.SetivpVersion(firmware);
  record.SetivpNetAdr(address);
  if (SUCCEEDED(wmi.ExecQuery(
          u"Select WakeUpType,BootupState,Domain,DomainRole,SupportContactDescription from Win32_ComputerSystem",
          kWmiNoLimit)) &&
      wmi.GetCount() >= 1) {
    PutInt(wmi, u"WakeUpType", record, "LastWakeType");
    PutText(wmi, u"BootupState", record, "LastBootState");
    PutText(wmi, u"Domain", record, "Domain");
    PutInt(wmi, u"DomainRole", record, "DomainRole");
    PutText(wmi, u"SupportContactDescription", record, "SupportContact");
  }
  if (SUCCEEDED(wmi.ExecQuery(u"select * from Win32_BIOS", kWmiNoLimit)) && wmi.GetCount() >= 1) {
    PutText(wmi, u"Caption", record, "BiosCaption");
    PutText(wmi, u"Version", record, "BiosVersion");
    PutText(wmi, u"SMBIOSBIOSVersion", record, "BiosSMBVersion");
    PutText(wmi, u"Manufacturer", record, "BiosManufacturer");
    PutTime(wmi, u"ReleaseDate", record, "BiosReleaseDate");
  }
  const HRESULT product = wmi.ExecQuery(
      u"Select IdentifyingNumber,Name,SKUNumber,UUID,Vendor from Win32_ComputerSystemProduct", kWmiNoLimit);
  if (SUCCEEDED(product) && wmi.GetCount() >= 1) {
    PutText(wmi, u"Name", record, "sysModelName");
    PutText(wmi, u"IdentifyingNumber", record, "sysSN");
    PutText(wmi, u"UUID", record, "sysUUID");
    PutText(wmi, u"SKUNumber", record, "sysSKUNumber");
    PutText(wmi, u"Vendor", record, "sysVendorName");
  }
  WriteVirtualMachine(computer, record);
  if (FAILED(product)) WriteVersionFallback(computer, record, true);
  return ERROR_SUCCESS;
}

DWORD EnableShutdownPrivilege() {
  accounts::revertToSelf();
  const accounts::TokenPtr token = accounts::processToken();
  if (!token) return ERROR_NO_TOKEN;
  return token->adjustPrivilege(u"SeShutdownPrivilege", true);
}

void ClearSafeModeBoot(const machine::Machine& computer) {
  DWORD rc = 0;
  const registry::Key key = OpenMachineKey(computer, kSafeModeKey, KEY_READ | KEY_WRITE, rc);
  DWORD marker = 0;
  if (rc || key.getDword(kSafeModeMarker, marker) != 0 || marker == 0) return;
  LaunchOptions options;
  options.wait = true;
  DWORD exitCode = 0;
  StartProcessAndWait(computer, u"BCDEdit.exe", u"/deletevalue {current} safeboot", options, exitCode);
  key.deleteValue(kSafeModeMarker);
}

DWORD RebootComputer(const machine::Machine& computer, bool force) {
  EnableShutdownPrivilege();
  ClearSafeModeBoot(computer);
  const UINT flags = EWX_REBOOT | (force ? EWX_FORCE | EWX_FORCEIFHUNG : 0);
  return power::Power(computer).exitWindowsEx(flags, kPlannedMaintenance);
}

}  // namespace kes::collectors
