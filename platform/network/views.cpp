// The WMI classes of the adapters: Win32_NetworkAdapter (the device and its connection) and
// Win32_NetworkAdapterConfiguration (its TCP/IP settings), whose methods rewrite the settings where
// Windows keeps them and answer the methods' own return codes.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/devices/devices.h"
#include "platform/network/adapters.h"
#include "platform/network/views.h"
#include "platform/text/utf.h"
#include "platform/wmi/provider.h"
#include "platform/wmi/service.h"

namespace kes::network {
namespace {

using wmi::CimValue;
using wmi::ClassDef;
using wmi::MethodDef;
using wmi::PropertyValues;


// The return values of the configuration methods.
constexpr std::uint64_t kOk = 0;
constexpr std::uint64_t kInvalidMask = 66;
constexpr std::uint64_t kInvalidAddress = 70;
constexpr std::uint64_t kInvalidGateway = 71;
constexpr std::uint64_t kNotEnabled = 84;
constexpr std::uint64_t kDhcpOff = 100;

CimValue textOrNull(std::u16string_view s) { return s.empty() ? CimValue::null(CIM_STRING) : CimValue::string(s); }

CimValue textArray(const std::vector<std::u16string>& items) {
  if (items.empty()) return CimValue::null(CIM_STRING, true);
  std::vector<CimValue::Element> elements(items.begin(), items.end());
  return CimValue::array(CIM_STRING, std::move(elements));
}

const CimValue* find(const PropertyValues& values, std::u16string_view name) {
  for (const auto& [n, v] : values)
    if (text::equalsNoCase(n, name)) return &v;
  return nullptr;
}

// The adapter an instance's key names.
HRESULT adapterOf(const machine::Machine& m, const PropertyValues* keys, std::u16string_view keyName, Adapter& out) {
  if (!keys) return WBEM_E_INVALID_METHOD;
  const CimValue* key = find(*keys, keyName);
  std::optional<std::uint64_t> index;
  if (key) {
    if (key->type() == CIM_STRING) {
      std::uint32_t v = 0;
      const std::string t = text::toUtf8(key->text());
      char* end = nullptr;
      v = static_cast<std::uint32_t>(std::strtoul(t.c_str(), &end, 10));
      if (!t.empty() && end && *end == 0) index = v;
    } else {
      index = key->toUInt64();
    }
  }
  if (!index) return WBEM_E_INVALID_PARAMETER;
  std::vector<Adapter> all;
  if (const DWORD err = Adapters(m).list(all)) return wmi::toHresult(err);
  for (Adapter& a : all)
    if (a.index == *index) {
      out = std::move(a);
      return WBEM_S_NO_ERROR;
    }
  return WBEM_E_NOT_FOUND;
}

std::vector<std::u16string> texts(const CimValue* v) {
  std::vector<std::u16string> out;
  if (!v || v->isNull()) return out;
  for (const auto& e : v->elements())
    if (const auto* s = std::get_if<std::u16string>(&e)) out.push_back(*s);
  return out;
}

bool validMask(std::u16string_view text) {
  std::uint32_t m = 0;
  if (!parseIpv4(text, m) || m == 0) return false;
  const std::uint32_t inverted = ~m;
  return (inverted & (inverted + 1)) == 0;  // ones, then zeros
}

bool validHost(std::u16string_view text) {
  std::uint32_t a = 0;
  return parseIpv4(text, a) && a != 0 && a != 0xFFFFFFFFu && (a >> 24) != 127 && (a >> 28) < 14;
}

// Connected, media disconnected, disconnected (a disabled device).
std::uint64_t netConnectionStatus(const Adapter& a) { return a.enabled ? (a.status == 1 ? 2 : 7) : 0; }

class NetworkAdapterView final : public wmi::Provider {
 public:
  std::vector<const machine::Facility*> facilities() const override { return {&networkFacility()}; }

  HRESULT enumerate(const machine::Machine& m, const ClassDef&, std::vector<PropertyValues>& out) const override {
    std::vector<Adapter> all;
    if (const DWORD err = Adapters(m).list(all)) return wmi::toHresult(err);
    devices::DeviceManager dm(m);
    for (const Adapter& a : all) {
      devices::Device device;
      const bool known = !a.pnpId.empty() && dm.find(a.pnpId, device) == ERROR_SUCCESS;
      out.push_back({
          {u"DeviceID", CimValue::string(text::toUtf16(std::to_string(a.index)))},
          {u"Index", CimValue::uint(a.index)},
          {u"Name", textOrNull(a.description)},
          {u"NetConnectionID", textOrNull(a.connection)},
          {u"MACAddress", textOrNull(a.mac)},
          {u"AdapterType", CimValue::string(a.type == 71 ? u"Wireless" : u"Ethernet 802.3")},
          {u"Manufacturer", known ? textOrNull(device.manufacturer) : CimValue::null(CIM_STRING)},
          {u"NetEnabled", CimValue::boolean(a.enabled)},
          {u"PhysicalAdapter", CimValue::boolean(true)},
          {u"Speed", CimValue::uint(a.speed, CIM_UINT64)},
          {u"PNPDeviceID", textOrNull(a.pnpId)},
          {u"ServiceName", known ? textOrNull(device.service) : CimValue::null(CIM_STRING)},
          {u"GUID", CimValue::string(a.guid)},
          {u"InterfaceIndex", CimValue::uint(a.index)},
          {u"NetConnectionStatus", CimValue::uint(netConnectionStatus(a), CIM_UINT16)},
      });
    }
    return WBEM_S_NO_ERROR;
  }

  // Enable and Disable act on the adapter's device.
  HRESULT execMethod(const machine::Machine& m, const ClassDef&, const MethodDef& method, const PropertyValues* keys,
                     const PropertyValues&, PropertyValues& out) const override {
    Adapter a;
    if (const HRESULT hr = adapterOf(m, keys, u"DeviceID", a); FAILED(hr)) return hr;
    const bool enable = text::equalsNoCase(method.name, u"Enable");
    if (!enable && !text::equalsNoCase(method.name, u"Disable")) return WBEM_E_INVALID_METHOD;
    DWORD code = 0;
    if (!a.pnpId.empty()) code = devices::DeviceManager(m).changeState(a.pnpId, enable ? DICS_ENABLE : DICS_DISABLE);
    out = {{u"ReturnValue", CimValue::uint(code)}};
    return WBEM_S_NO_ERROR;
  }
};

class AdapterConfigurationView final : public wmi::Provider {
 public:
  std::vector<const machine::Facility*> facilities() const override { return {&networkFacility()}; }

  HRESULT enumerate(const machine::Machine& m, const ClassDef&, std::vector<PropertyValues>& out) const override {
    std::vector<Adapter> all;
    if (const DWORD err = Adapters(m).list(all)) return wmi::toHresult(err);
    for (const Adapter& a : all) {
      const bool ip = a.enabled && !a.addresses.empty();
      std::vector<std::u16string> addresses, masks;
      for (const auto& e : a.addresses) {
        addresses.push_back(e.address);
        masks.push_back(e.mask);
      }
      out.push_back({
          {u"Index", CimValue::uint(a.index)},
          {u"Description", textOrNull(a.description)},
          {u"SettingID", CimValue::string(a.guid)},
          {u"IPEnabled", CimValue::boolean(ip)},
          {u"DHCPEnabled", CimValue::boolean(a.dhcp)},
          {u"IPAddress", ip ? textArray(addresses) : CimValue::null(CIM_STRING, true)},
          {u"IPSubnet", ip ? textArray(masks) : CimValue::null(CIM_STRING, true)},
          {u"DefaultIPGateway", ip ? textArray(a.gateways) : CimValue::null(CIM_STRING, true)},
          {u"DNSServerSearchOrder", ip ? textArray(a.dnsServers) : CimValue::null(CIM_STRING, true)},
          {u"DNSDomain", textOrNull(a.dnsSuffix)},
          {u"MACAddress", textOrNull(a.mac)},
          {u"InterfaceIndex", CimValue::uint(a.index)},
      });
    }
    return WBEM_S_NO_ERROR;
  }

  HRESULT execMethod(const machine::Machine& m, const ClassDef&, const MethodDef& method, const PropertyValues* keys,
                     const PropertyValues& in, PropertyValues& out) const override {
    Adapter a;
    if (const HRESULT hr = adapterOf(m, keys, u"Index", a); FAILED(hr)) return hr;
    std::uint64_t code = kOk;
    bool write = false;
    const std::u16string_view name = method.name;
    if (!a.enabled) {
      code = kNotEnabled;
    } else if (text::equalsNoCase(name, u"RenewDHCPLease") || text::equalsNoCase(name, u"ReleaseDHCPLease")) {
      code = a.dhcp ? kOk : kDhcpOff;
    } else if (text::equalsNoCase(name, u"EnableDHCP")) {
      a.dhcp = true;
      write = true;
    } else if (text::equalsNoCase(name, u"EnableStatic")) {
      const auto addresses = texts(find(in, u"IPAddress"));
      const auto masks = texts(find(in, u"SubnetMask"));
      if (addresses.empty() || !std::all_of(addresses.begin(), addresses.end(), validHost))
        code = kInvalidAddress;
      else if (masks.size() != addresses.size() || !std::all_of(masks.begin(), masks.end(), validMask))
        code = kInvalidMask;
      else {
        a.dhcp = false;
        a.addresses.clear();
        for (std::size_t i = 0; i < addresses.size(); ++i) a.addresses.push_back({addresses[i], masks[i]});
        write = true;
      }
    } else if (text::equalsNoCase(name, u"SetGateways")) {
      const auto gateways = texts(find(in, u"DefaultIPGateway"));
      if (!std::all_of(gateways.begin(), gateways.end(), validHost)) {
        code = kInvalidGateway;
      } else {
        a.gateways = gateways;
        write = true;
      }
    } else if (text::equalsNoCase(name, u"SetDNSServerSearchOrder")) {
      const auto servers = texts(find(in, u"DNSServerSearchOrder"));
      if (!std::all_of(servers.begin(), servers.end(), validHost)) {
        code = kInvalidAddress;
      } else {
        a.dnsServers = servers;
        write = true;
      }
    } else {
      return WBEM_E_INVALID_METHOD;
    }
    if (write)
      if (const DWORD err = Adapters(m).configure(a)) return wmi::toHresult(err);
    out = {{u"ReturnValue", CimValue::uint(code)}};
    return WBEM_S_NO_ERROR;
  }
};

}  // namespace

void registerAdapterProviders() {
  wmi::registerProvider(wmi::kCimv2, u"Win32_NetworkAdapter", std::make_shared<NetworkAdapterView>());
  wmi::registerProvider(wmi::kCimv2, u"Win32_NetworkAdapterConfiguration", std::make_shared<AdapterConfigurationView>());
}
[[maybe_unused]] const bool adapterProvidersAdded = wmi::addBuiltinProviders(registerAdapterProviders);

}  // namespace kes::network
