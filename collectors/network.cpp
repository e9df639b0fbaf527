#include "collectors/network.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "collectors/devices.h"
#include "collectors/dnsservers.h"
#include "collectors/launch.h"
#include "collectors/wmiconnection.h"
#include "platform/devices/devices.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/machine/journal.h"
#include "platform/network/adapters.h"
#include "platform/registry/helpers.h"
#include "platform/registry/registry.h"
#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "platform/win32/sysinfo.h"

namespace kes::collectors {
namespace {

using Services::KCoS::Operator::OSysNetAdapter;
using Services::KCoS::Operator::OSysNetConfig;

constexpr char16_t kNetworkClass[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kNetworkCards[] = u"SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\NETWORKCARDS";
constexpr char16_t kTcpipParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700AAu);
constexpr HRESULT kNoAction = static_cast<HRESULT>(0x80071A2Du);
constexpr HRESULT kStillActive = 259;
constexpr DWORD kInvalidAddress = 487;

// IP_ADAPTER_ADDRESSES flags.
constexpr std::int32_t kDdnsEnabled = 0x01;
constexpr std::int32_t kDhcpEnabled = 0x04;
constexpr std::int32_t kIpv4Enabled = 0x80;

HRESULT FromWin32(DWORD code) { return code ? HRESULT_FROM_WIN32(code) : S_OK; }

registry::Key OpenKey(const machine::Machine& computer, std::u16string_view path, DWORD& rc) {
  registry::Registry registry;
  registry::Key key;
  rc = computer.registry(registry);
  if (rc == 0) rc = registry.openKey(registry::Hive::LocalMachine, path, KEY_READ, key);
  return key;
}

std::u16string Joined(const std::vector<std::u16string>& items, std::u16string_view separator) {
  std::u16string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// Readers that leave the key out when the value is missing.
void PutString(const registry::Key& key, std::u16string_view name, CoreObjects::ODataObject& record, const char* field) {
  std::u16string text;
  if (key.getString(name, text) == 0) record.SetStringW(field, text);
}
void PutList(const registry::Key& key, std::u16string_view name, CoreObjects::ODataObject& record, const char* field) {
  std::vector<std::u16string> items;
  if (registry::RegReadStringList(key, name, items) == 0) record.SetStringW(field, Joined(items, u","));
}
DWORD PutDword(const registry::Key& key, std::u16string_view name, CoreObjects::ODataObject& record, const char* field) {
  DWORD value = 0;
  const DWORD rc = registry::RegReadDword(key, name, value);
  if (rc == 0) record.SetInt32(field, static_cast<std::int32_t>(value));
  return rc;
}

DWORD GetNetworkCardDescription(const machine::Machine& computer, std::u16string_view guid, std::u16string& out) {
  out.clear();
  DWORD rc = 0;
  const registry::Key cards = OpenKey(computer, kNetworkCards, rc);
  if (rc) return rc;
  std::vector<std::u16string> names;
  if ((rc = registry::RegEnumSubKeyNames(cards, names))) return rc;
  for (const std::u16string& name : names) {
    registry::Key card;
    if ((rc = cards.openKey(name, KEY_READ, card))) return rc;
    std::u16string service;
    card.getString(u"ServiceName", service);
    if (text::equalsNoCase(service, guid)) return card.getString(u"Description", out);
  }
  return ERROR_NOT_FOUND;
}

DWORD ReadAdapterRegistryInfo(const machine::Machine& computer, const std::u16string& instanceId, OSysNetAdapter& record) {
  DWORD rc = 0;
  const std::u16string guid = record.GetConGUID().GetWString();
  const registry::Key device = OpenKey(computer, u"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId, rc);
  std::u16string text;
  if (rc == 0 && device.getString(u"DeviceDesc", text) == 0) record.SetAdpName(StripResourcePrefix(text));
  if (rc == 0 && device.getString(u"Mfg", text) == 0) record.SetAdpMfg(StripResourcePrefix(text));
  if (record.GetAdpName().GetWString().empty()) record.SetAdpName(record.GetConName().GetWString());
  std::u16string description;
  GetNetworkCardDescription(computer, guid, description);
  record.SetAdpDesc(description);

  const registry::Key tcpip = OpenKey(computer, std::u16string(kTcpipParameters) + u"\\Interfaces\\" + guid, rc);
  if (rc == 0) {
    DWORD dhcp = 0;
    if (registry::RegReadDword(tcpip, u"EnableDHCP", dhcp) == 0) record.SetIsDHCPOn(dhcp != 0);
    PutString(tcpip, u"DhcpServer", record, "DHCPServer");
    if (tcpip.getString(u"DhcpNameServer", text) == 0) {
      std::replace(text.begin(), text.end(), u' ', u',');
      record.SetDHCPNameSrv(text);
    }
    PutString(tcpip, u"DhcpIPAddress", record, "DHCPIpAdr");
    PutString(tcpip, u"DhcpSubnetMask", record, "DHCPIPSubnMask");
    PutString(tcpip, u"DhcpDomain", record, "DHCPdomain");
    PutList(tcpip, u"DhcpDefaultGateway", record, "DHCPDefGw");
    DWORD seconds = 0;
    if (registry::RegReadDword(tcpip, u"LeaseObtainedTime", seconds) == 0) record.SetDHCP_LeaseOn(seconds);
    if (registry::RegReadDword(tcpip, u"LeaseTerminatesTime", seconds) == 0) record.SetDHCP_LeaseOff(seconds);
    PutList(tcpip, u"IPAddress", record, "IPAdr");
    PutList(tcpip, u"SubnetMask", record, "IPSubMsk");
    PutList(tcpip, u"DefaultGateway", record, "DefGw");
    PutString(tcpip, u"NameServer", record, "NameServer");
  }
  const registry::Key netbt =
      OpenKey(computer, u"SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_" + guid, rc);
  if (rc) return rc;
  PutList(netbt, u"NameServerList", record, "WINSIPAdr");
  PutList(netbt, u"DhcpNameServerList", record, "DHCPwinsIPAdr");
  rc = PutDword(netbt, u"NetBIOSOptions", record, "NBoverWINS");

  record.SetMacAdr(u"");
  std::u16string address = record.GetDHCPIpAdr().GetWString();
  if (!record.GetIsDHCPOn() || address.empty()) address = record.GetIPAdr().GetWString();
  if (!address.empty()) {
    std::u16string mac;
    GetMacAddressForIp(computer, address, mac);
    record.SetMacAdr(mac);
  }
  return rc;
}

std::u16string ConnectionPnpInstanceId(const machine::Machine& computer, std::u16string_view guid) {
  DWORD rc = 0;
  const registry::Key key =
      OpenKey(computer, std::u16string(kNetworkClass) + u"\\" + std::u16string(guid) + u"\\Connection", rc);
  std::u16string id;
  if (rc == 0) key.getString(u"PnpInstanceID", id);
  return id;
}

std::u16string Dotted(std::uint32_t address) {
  return text::formatW(u"%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

CComVariant AddressArray(const Ipv4List& list, bool masks) {
  QStringList texts;
  for (const Ipv4Entry& entry : list) texts.append(kes::text::toQString(Dotted(masks ? entry.mask : entry.address)));
  CComVariant value;
  StringArrayToVariant(value, texts, VT_BSTR);
  return value;
}

// Runs one configuration method on the connection's Win32_NetworkAdapterConfiguration.
HRESULT RunConfigurationMethod(const machine::Machine& computer, std::u16string_view connection,
                               std::u16string_view method, const WmiParameters* parameters) {
  std::int32_t index = -1;
  if (const HRESULT hr = GetAdapterIndex(computer, connection, index); FAILED(hr)) return hr;
  if (index == -1) return E_INVALIDARG;
  CWmiConnection wmi(computer);
  HRESULT hr = wmi.Open(text::formatW(u"root\\CIMV2:Win32_NetworkAdapterConfiguration.Index=%u", index));
  if (FAILED(hr)) return hr;
  std::int32_t result = 0;
  hr = wmi.ExecMethod(method, parameters, result);
  return FAILED(hr) ? hr : result;
}

WmiParameters OneParameter(const char16_t* name, CComVariant value) {
  WmiParameters parameters(1);
  parameters[0].name = name;
  parameters[0].value = value;
  return parameters;
}

// One runner per computer: the action thread's state, shared with it.
struct ActionState {
  bool running = false;
  HRESULT result = 0;
};
struct Runner {
  std::mutex mu;
  std::shared_ptr<ActionState> state;
};

Runner& RunnerOf(const machine::Machine& computer) {
  static std::mutex mu;
  static auto* runners = new std::map<std::string, std::unique_ptr<Runner>>;  // outlives detached threads
  std::lock_guard lock(mu);
  auto& runner = (*runners)[computer.folder().string()];
  if (!runner) runner = std::make_unique<Runner>();
  return *runner;
}

HRESULT CommonEnd(const machine::Machine& computer, std::u16string_view connection, HRESULT result) {
  if (result < 0) return result;
  bool enabled = false;
  if (SUCCEEDED(IsNetworkAdapterEnabled(computer, connection, enabled)) && enabled)
    RestartNetworkAdapter(computer, connection);
  return result;
}

}  // namespace

std::u16string StripResourcePrefix(std::u16string_view text) {
  const std::size_t semicolon = text.find(u';');
  if (semicolon == std::u16string_view::npos || semicolon + 1 >= text.size()) return std::u16string(text);
  return std::u16string(text.substr(semicolon + 1));
}

DWORD GetMacAddressForIp(const machine::Machine& computer, std::u16string_view address, std::u16string& mac) {
  mac.clear();
  if (address.empty()) return 0;
  std::uint32_t wanted = 0;
  if (!network::parseIpv4(address, wanted)) return kInvalidAddress;
  const network::Adapters adapters(computer);
  std::vector<network::IpAddrRow> rows;
  if (const DWORD rc = adapters.ipAddrTable(rows)) return rc;
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const network::IpAddrRow& r) { return r.address == wanted; });
  if (row == rows.end()) return ERROR_NOT_FOUND;
  network::IfRow entry;
  if (const DWORD rc = adapters.ifEntry(row->index, entry)) return rc;
  const std::size_t length = entry.physicalAddress.size();
  if (length < 5 || length > 8) return kInvalidAddress;
  std::u16string text;
  for (std::size_t i = 0; i < length; ++i) {
    if (i) text += u':';
    text += text::formatW(u"%02X", entry.physicalAddress[i]);
  }
  mac = text;
  return 0;
}

DWORD CSysNetConfigReader::ListIpHelperAdapters(CoreObjects::ODataObjectList& list) const {
  list.RemoveAll();
  std::vector<network::Adapter> adapters;
  if (const DWORD rc = network::Adapters(computer_).ipHelperAdapters(adapters)) return rc;
  for (const network::Adapter& adapter : adapters) {
    OSysNetAdapter record;
    record.SetConGUID(adapter.guid);
    record.SetAdpFlags(kDdnsEnabled | kIpv4Enabled | (adapter.dhcp ? kDhcpEnabled : 0));
    record.SetOperStatus(static_cast<std::int32_t>(adapter.status));
    record.SetIfType(static_cast<std::int32_t>(adapter.type));
    record.SetConName(adapter.connection);
    list.AddTail(record);
  }
  return 0;
}

DWORD CSysNetConfigReader::GetNetAdapters(CoreObjects::ODataObjectList& list) const {
  list.RemoveAll();
  // The adapters and devices write their registry keys when first used.
  DWORD rc = computer_.prepare(network::networkFacility());
  if (rc == 0) rc = computer_.prepare(devices::deviceFacility());
  if (rc) return rc;
  const registry::Key classKey = OpenKey(computer_, kNetworkClass, rc);
  if (rc) return rc;
  std::vector<std::u16string> names;
  if ((rc = registry::RegEnumSubKeyNames(classKey, names))) return rc;
  std::vector<OSysNetAdapter> found;
  for (const std::u16string& name : names) {
    registry::Key connection;
    if (classKey.openKey(name + u"\\Connection", KEY_READ, connection)) continue;
    OSysNetAdapter record;
    record.SetIsShowIcon(false);
    record.SetConGUID(name);
    std::u16string text, instanceId;
    connection.getString(u"Name", text);
    record.SetConName(text);
    connection.getString(u"PnpInstanceID", instanceId);
    DWORD showIcon = 0;
    if (registry::RegReadDword(connection, u"ShowIcon", showIcon) == 0) record.SetIsShowIcon(showIcon != 0);
    if (text.empty() && name.empty() && instanceId.empty()) continue;
    if (ReadAdapterRegistryInfo(computer_, instanceId, record) != 0) continue;
    found.push_back(record);
  }
  CoreObjects::ODataObjectList shown;
  if ((rc = ListIpHelperAdapters(shown))) return rc;
  for (OSysNetAdapter& record : found) {
    bool enabled = false;
    for (int p = 1; p <= shown.GetCount(); ++p) {
      const OSysNetAdapter adapter(shown.GetAt(p));
      if (!text::equalsNoCase(adapter.GetConGUID().GetWString(), record.GetConGUID().GetWString())) continue;
      enabled = true;
      record.SetAdpFlags(adapter.GetAdpFlags());
      record.SetOperStatus(adapter.GetOperStatus());
      record.SetIfType(adapter.GetIfType());
      break;
    }
    record.SetIsEnabled(enabled);
    list.AddTail(record);
  }
  return 0;
}

DWORD CSysNetConfigReader::GetNetConfig(OSysNetConfig record) const {
  record.Clear();
  const machine::ComputerIdentity identity(computer_);
  std::u16string name;
  identity.getComputerNameEx(ComputerNameNetBIOS, name);
  record.SetsysName(name);
  name.clear();
  identity.getComputerNameEx(ComputerNamePhysicalDnsDomain, name);
  record.SetprimDNSsuf(name);
  DWORD rc = 0;
  DWORD lmhosts = 0;
  const registry::Key netbt = OpenKey(computer_, u"SYSTEM\\CurrentControlSet\\Services\\NetBT\\parameters", rc);
  if (rc == 0) registry::RegReadDword(netbt, u"EnableLMHOSTS", lmhosts);
  record.SetLMHOSTSOn(lmhosts != 0);
  WKSTA_INFO_101 workstation;
  record.SetLanGroup(identity.netWkstaGetInfo(workstation) == 0 ? workstation.wki101_langroup : u"");
  // A member of a domain is the one computer that does not stand alone.
  machine::PolicyDnsDomainInfo domain;
  const bool member = identity.lsaDnsDomain(domain) == 0 && !domain.sid.empty() && !domain.name.empty();
  record.SetstandAlone(!member);
  const registry::Key tcpip = OpenKey(computer_, kTcpipParameters, rc);
  if (rc) return rc;
  std::u16string text;
  tcpip.getString(u"Domain", text);
  if (text.empty()) tcpip.getString(u"DhcpDomain", text);
  record.SetDNS_Domain(text);
  text.clear();
  tcpip.getString(u"Hostname", text);
  record.SetDNS_Name(text);
  CoreObjects::ODataObjectList adapters;
  rc = GetNetAdapters(adapters);
  if (rc == 0) record.SetNetAdapters(adapters);
  return rc;
}

HRESULT GetAdapterIndex(const machine::Machine& computer, std::u16string_view connection, std::int32_t& index) {
  index = -1;
  if (connection.empty()) {
    CoreObjects::ODataObjectList shown;
    if (const DWORD rc = CSysNetConfigReader(computer).ListIpHelperAdapters(shown)) return HRESULT_FROM_WIN32(rc);
    const std::u16string first = shown.GetCount() ? OSysNetAdapter(shown.GetHead()).GetConName().GetWString() : u"";
    if (first.empty()) return static_cast<HRESULT>(0x80070032u);
    return GetAdapterIndex(computer, first, index);
  }
  CWmiConnection wmi(computer);
  HRESULT hr = wmi.Open(u"root\\CIMV2:");
  if (FAILED(hr)) return hr;
  // The name goes into a single-quoted literal with its quotes and backslashes escaped.
  std::u16string literal;
  for (const char16_t c : connection) {
    if (c == u'\'' || c == u'\\' || c == u'"') literal += u'\\';
    literal += c;
  }
  hr = wmi.ExecQuery(u"select Index from Win32_NetworkAdapter where NetConnectionID='" + literal + u"'", kWmiNoLimit,
                     false);
  if (SUCCEEDED(hr) && wmi.GetCount() == 1) wmi.GetResultInt(0, u"Index", index);
  return hr;
}

HRESULT IsNetworkAdapterEnabled(const machine::Machine& computer, std::u16string_view connection, bool& enabled) {
  enabled = false;
  CoreObjects::ODataObjectList adapters;
  if (const DWORD rc = CSysNetConfigReader(computer).GetNetAdapters(adapters)) return FromWin32(rc);
  for (int p = 1; p <= adapters.GetCount(); ++p) {
    const OSysNetAdapter adapter(adapters.GetAt(p));
    if (adapter.GetConName().GetWString() == connection) {
      enabled = adapter.GetIsEnabled();
      break;
    }
  }
  return S_OK;
}

HRESULT EnableNetworkAdapter(const machine::Machine& computer, std::u16string_view connection, bool enable) {
  CoreObjects::ODataObjectList adapters;
  if (const DWORD rc = CSysNetConfigReader(computer).GetNetAdapters(adapters)) return FromWin32(rc);
  std::u16string instanceId;
  for (int p = 1; p <= adapters.GetCount(); ++p) {
    const OSysNetAdapter adapter(adapters.GetAt(p));
    if (adapter.GetConName().GetWString() == connection) {
      instanceId = ConnectionPnpInstanceId(computer, adapter.GetConGUID().GetWString());
      break;
    }
  }
  if (instanceId.empty()) return kNotFound;
  return FromWin32(ChangeDeviceState(computer, instanceId, !enable));
}

HRESULT RestartNetworkAdapter(const machine::Machine& computer, std::u16string_view connection) {
  EnableNetworkAdapter(computer, connection, false);
  machine::currentClock()->sleepMs(500);
  EnableNetworkAdapter(computer, connection, true);
  machine::currentClock()->sleepMs(200);
  return FromWin32(RegisterDns(computer));
}

HRESULT RenewDhcpLease(const machine::Machine& computer, std::u16string_view connection) {
  return RunConfigurationMethod(computer, connection, u"RenewDHCPLease", nullptr);
}

HRESULT EnableDhcp(const machine::Machine& computer, std::u16string_view connection) {
  return RunConfigurationMethod(computer, connection, u"EnableDHCP", nullptr);
}

HRESULT EnableStaticAddress(const machine::Machine& computer, std::u16string_view connection, const Ipv4List& addresses,
                            const Ipv4List& gateways) {
  WmiParameters parameters(2);
  parameters[0].name = u"IPAddress";
  parameters[0].value = AddressArray(addresses, false);
  parameters[1].name = u"SubnetMask";
  parameters[1].value = AddressArray(addresses, true);
  const HRESULT result = RunConfigurationMethod(computer, connection, u"EnableStatic", &parameters);
  if (result != 0 && result != 1) return result;
  return SetDefaultGateways(computer, connection, gateways);
}

HRESULT SetDefaultGateways(const machine::Machine& computer, std::u16string_view connection, const Ipv4List& gateways) {
  const WmiParameters parameters = OneParameter(u"DefaultIPGateway", AddressArray(gateways, false));
  return RunConfigurationMethod(computer, connection, u"SetGateways", &parameters);
}

HRESULT SetDnsServers(const machine::Machine& computer, std::u16string_view connection, const Ipv4List& servers) {
  const WmiParameters parameters = OneParameter(u"DNSServerSearchOrder", AddressArray(servers, false));
  return RunConfigurationMethod(computer, connection, u"SetDNSServerSearchOrder", &parameters);
}

HRESULT ClearDnsServers(const machine::Machine& computer, std::u16string_view connection) {
  const WmiParameters parameters = OneParameter(u"DNSServerSearchOrder", AddressArray({}, false));
  return RunConfigurationMethod(computer, connection, u"SetDNSServerSearchOrder", &parameters);
}

DWORD RegisterDns(const machine::Machine& computer) {
  DWORD exitCode = 0;
  return StartProcessAndWait(computer, u"ipconfig.exe", u"/registerdns", LaunchOptions(), exitCode);
}

Ipv4List MergeDnsServers(const std::vector<std::u16string>& current, const Ipv4List& added) {
  Ipv4List merged;
  // A seeded row may hold its servers as one text separated by blanks or commas.
  for (const std::u16string& text : current) {
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = std::min(text.find_first_of(u" ,", at), text.size());
      std::uint32_t address = 0;
      if (network::parseIpv4(std::u16string_view(text).substr(at, end - at), address) && address)
        merged.push_back({address, 0});
      at = end + 1;
    }
  }
  for (const Ipv4Entry& server : added)
    if (server.address != 0 &&
        std::none_of(merged.begin(), merged.end(), [&](const Ipv4Entry& e) { return e.address == server.address; }))
      merged.push_back(server);
  return merged;
}

// The connection's servers with the new ones it lacks after them, under one write lock of the store so
// that no other change comes between the read and the write.
static HRESULT AddDnsServers(const machine::Machine& computer, std::u16string_view connection, const Ipv4List& servers) {
  HRESULT result = S_OK;
  const DWORD rc = computer.store().transact(computer, true, [&](machine::Transaction&) -> DWORD {
    std::vector<network::Adapter> adapters;
    if (const DWORD err = network::Adapters(computer).list(adapters)) return err;
    std::u16string name(connection);
    if (name.empty()) {
      // The primary connection is the IP helper's first adapter.
      std::vector<network::Adapter> shown;
      if (const DWORD err = network::Adapters(computer).ipHelperAdapters(shown)) return err;
      if (!shown.empty()) name = shown.front().connection;
    }
    const auto adapter = std::find_if(adapters.begin(), adapters.end(),
                                      [&](const network::Adapter& a) { return !name.empty() && a.connection == name; });
    if (adapter == adapters.end()) {
      result = kNotFound;
      return ERROR_SUCCESS;
    }
    result = SetDnsServers(computer, connection, MergeDnsServers(adapter->dnsServers, servers));
    // A failed change leaves nothing behind.
    return FAILED(result) ? ERROR_CANCELLED : ERROR_SUCCESS;
  });
  if (rc && rc != ERROR_CANCELLED) return FromWin32(rc);
  return result;
}

HRESULT RunNetworkAdapterAction(const machine::Machine& computer, const NetworkAdapterAction& action) {
  const std::u16string& name = action.connection;
  HRESULT result = 0;
  switch (action.action) {
    case 123:
      return EnableNetworkAdapter(computer, name, action.enable != 0);
    case 124:
      return 0;
    case 125:
      return RenewDhcpLease(computer, name);
    case 126:
      if (action.addresses.empty()) result = EnableDhcp(computer, name);
      else if (action.gateways.empty()) result = E_INVALIDARG;
      else result = EnableStaticAddress(computer, name, action.addresses, action.gateways);
      if (result < 0) return result;
      result = action.dnsServers.empty() ? ClearDnsServers(computer, name)
                                         : SetDnsServers(computer, name, action.dnsServers);
      return CommonEnd(computer, name, result);
    case 127:
      return CommonEnd(computer, name, EnableDhcp(computer, name));
    case 128:
      result = ClearDnsServers(computer, name);
      if (result >= 0) RegisterDns(computer);
      return result;
    case 129:
      return CommonEnd(computer, name, EnableStaticAddress(computer, name, action.addresses, action.gateways));
    case 130:
      result = action.addDns ? AddDnsServers(computer, name, action.dnsServers)
                             : SetDnsServers(computer, name, action.dnsServers);
      if (result >= 0) RegisterDns(computer);
      return result;
    case 131:
      RegisterDns(computer);
      return 0;
    case 132:
      return CommonEnd(computer, name, SetDefaultGateways(computer, name, action.gateways));
    default:
      return E_INVALIDARG;
  }
}

HRESULT StartNetworkAdapterAction(const machine::Machine& computer, NetworkAdapterAction action) {
  if (action.action < 123 || action.action > 132) return E_INVALIDARG;
  if (text::equalsNoCase(action.connection, u"PRIMARY")) action.connection.clear();
  auto dropZeros = [](Ipv4List& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const Ipv4Entry& e) { return e.address == 0; }), list.end());
  };
  dropZeros(action.addresses);
  dropZeros(action.gateways);
  dropZeros(action.dnsServers);
  switch (action.action) {
    case 129:
      if (action.addresses.empty() || action.gateways.empty()) return E_INVALIDARG;
      break;
    case 132:
      if (action.gateways.empty()) return E_INVALIDARG;
      break;
    case 130:
    case 131:
      if (action.dnsServers.empty()) return E_INVALIDARG;
      break;
    case 124:
      if (action.text.empty()) return E_INVALIDARG;
      break;
    default:
      break;
  }
  Runner& runner = RunnerOf(computer);
  std::lock_guard lock(runner.mu);
  if (runner.state && runner.state->running) return kBusy;
  auto state = std::make_shared<ActionState>();
  state->running = true;
  state->result = kStillActive;
  runner.state = state;
  std::thread([computer, action = std::move(action), state, &runner] {
    machine::currentClock()->sleepMs(500);
    std::optional<machine::ScopedJournalFold> fold;
    if (action.foldJournal) fold.emplace();
    const HRESULT result = RunNetworkAdapterAction(computer, action);
    std::lock_guard done(runner.mu);
    state->result = result;
    state->running = false;
  }).detach();
  return 0;
}

HRESULT GetNetworkAdapterActionResult(const machine::Machine& computer) {
  Runner& runner = RunnerOf(computer);
  std::lock_guard lock(runner.mu);
  if (!runner.state) return kNoAction;
  if (runner.state->running) return kStillActive;
  const HRESULT result = runner.state->result;
  runner.state.reset();
  return result;
}

}  // namespace kes::collectors
