#include "platform/network/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/devices/devices.h"
#include "platform/live/host.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view networkSeed;
}

namespace kes::network {
namespace {

using machine::Column;
using machine::ColumnType;
using machine::Statement;
using machine::Table;
using machine::Transaction;
using registry::Hive;
using registry::Key;
using registry::Registry;

constexpr Column kNetifColumns[] = {
    {"guid", ColumnType::Text, true, true},
    {"connection", ColumnType::Text, false, true},
    {"description", ColumnType::Text, false, false, "\"\""},
    {"mac", ColumnType::Text, false, false, "\"\""},
    {"ifIndex", ColumnType::Integer, false, false, "0"},
    {"type", ColumnType::Integer, false, false, "6"},
    {"status", ColumnType::Integer, false, false, "1"},
    {"dnsSuffix", ColumnType::Text, false, false, "\"\""},
    {"speed", ColumnType::Integer, false, false, "0"},
    {"pnpId", ColumnType::Text, false, false, "\"\""},
    {"dhcp", ColumnType::Boolean, false, false, "false"},
    {"addresses", ColumnType::Text, false, false, "\"\""},
    {"gateways", ColumnType::Text, false, false, "\"\""},
    {"dnsServers", ColumnType::Text, false, false, "\"\""},
    {"pingMs", ColumnType::Integer, false, false, "1"},
};
constexpr Table kTables[] = {{"netif", kNetifColumns}};

constexpr std::u16string_view kNetworkClassKey =
    u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
constexpr std::u16string_view kTcpipInterfaces = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr std::u16string_view kNetbtInterfaces =
    u"SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_";
constexpr std::u16string_view kNetworkCards = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\";

std::vector<std::u16string> splitList(std::u16string_view text) {
  std::vector<std::u16string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(u',', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string item(text.substr(start, end - start));
    while (!item.empty() && item.front() == u' ') item.erase(item.begin());
    while (!item.empty() && item.back() == u' ') item.pop_back();
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

std::u16string joinList(const std::vector<std::u16string>& items) {
  std::u16string out;
  for (const auto& i : items) out += (out.empty() ? u"" : u",") + i;
  return out;
}

constexpr std::string_view kSelect =
    "SELECT guid, connection, description, mac, ifIndex, type, status, dnsSuffix, speed, pnpId, dhcp, addresses, "
    "gateways, dnsServers, pingMs FROM netif";

Adapter readRow(const Statement& q) {
  Adapter a;
  a.guid = q.text(0);
  a.connection = q.text(1);
  a.description = q.text(2);
  a.mac = q.text(3);
  a.index = static_cast<DWORD>(q.integer(4));
  a.type = static_cast<DWORD>(q.integer(5));
  a.status = static_cast<DWORD>(q.integer(6));
  a.dnsSuffix = q.text(7);
  a.speed = static_cast<ULONGLONG>(q.integer(8));
  a.pnpId = q.text(9);
  a.dhcp = q.integer(10) != 0;
  a.addresses = parseIpList(q.text(11));
  a.gateways = splitList(q.text(12));
  a.dnsServers = splitList(q.text(13));
  a.pingMs = static_cast<DWORD>(q.integer(14));
  return a;
}

// Where Windows keeps a connection's configuration: the connection, its TCP/IP and NetBT interfaces
// and the card's entry.
DWORD writeInterface(const Registry& reg, const Adapter& a) {
  Key key;
  if (const DWORD err =
          reg.createKey(Hive::LocalMachine, std::u16string(kNetworkClassKey) + a.guid + u"\\Connection", KEY_WRITE, key))
    return err;
  if (const DWORD err = key.setString(u"Name", a.connection)) return err;
  if (const DWORD err = key.setString(u"PnpInstanceID", a.pnpId)) return err;
  if (const DWORD err = key.setDword(u"ShowIcon", 0)) return err;
  Key tcpip;
  if (const DWORD err = reg.createKey(Hive::LocalMachine, std::u16string(kTcpipInterfaces) + a.guid, KEY_WRITE, tcpip))
    return err;
  std::vector<std::u16string> ips, masks;
  for (const auto& e : a.addresses) {
    ips.push_back(e.address);
    masks.push_back(e.mask);
  }
  if (const DWORD err = tcpip.setDword(u"EnableDHCP", a.dhcp ? 1 : 0)) return err;
  for (const char16_t* stale : {u"DhcpIPAddress", u"DhcpSubnetMask", u"DhcpDefaultGateway", u"DhcpNameServer",
                                u"DefaultGateway", u"NameServer"}) {
    const DWORD err = tcpip.deleteValue(stale);
    if (err && err != ERROR_FILE_NOT_FOUND) return err;
  }
  if (a.dhcp) {
    if (const DWORD err = tcpip.setString(u"DhcpIPAddress", ips.empty() ? u"" : ips.front())) return err;
    if (const DWORD err = tcpip.setString(u"DhcpSubnetMask", masks.empty() ? u"" : masks.front())) return err;
    if (const DWORD err = tcpip.setMultiString(u"DhcpDefaultGateway", a.gateways)) return err;
    if (const DWORD err = tcpip.setString(u"DhcpNameServer", joinList(a.dnsServers))) return err;
    if (const DWORD err = tcpip.setMultiString(u"IPAddress", {u"0.0.0.0"})) return err;
    if (const DWORD err = tcpip.setMultiString(u"SubnetMask", {u"0.0.0.0"})) return err;
  } else {
    if (const DWORD err = tcpip.setMultiString(u"IPAddress", ips)) return err;
    if (const DWORD err = tcpip.setMultiString(u"SubnetMask", masks)) return err;
    if (const DWORD err = tcpip.setMultiString(u"DefaultGateway", a.gateways)) return err;
    if (const DWORD err = tcpip.setString(u"NameServer", joinList(a.dnsServers))) return err;
  }
  if (const DWORD err = tcpip.setString(u"Domain", a.dnsSuffix)) return err;
  Key netbt;
  if (const DWORD err = reg.createKey(Hive::LocalMachine, std::u16string(kNetbtInterfaces) + a.guid, KEY_WRITE, netbt))
    return err;
  if (const DWORD err = netbt.setDword(u"NetBIOSOptions", 0)) return err;
  return netbt.setMultiString(u"NameServerList", {});
}

DWORD writeConfiguration(const Registry& reg, const Adapter& a, DWORD card) {
  if (const DWORD err = writeInterface(reg, a)) return err;
  Key cardKey;
  if (const DWORD err = reg.createKey(Hive::LocalMachine,
                                      std::u16string(kNetworkCards) + text::toUtf16(std::to_string(card)), KEY_WRITE,
                                      cardKey))
    return err;
  if (const DWORD err = cardKey.setString(u"ServiceName", a.guid)) return err;
  return cardKey.setString(u"Description", a.description);
}

DWORD writeSeededConfiguration(Transaction& tx) {
  Statement q = tx.prepare(std::string(kSelect) + " ORDER BY ifIndex, guid");
  std::vector<Adapter> all;
  while (q.next()) all.push_back(readRow(q));
  if (const DWORD err = q.error()) return err;
  if (all.empty()) return ERROR_SUCCESS;
  Registry reg;
  if (const DWORD err = tx.machine().registry(reg)) return err;
  DWORD card = 1;
  for (const Adapter& a : all)
    if (const DWORD err = writeConfiguration(reg, a, card++)) return err;
  return ERROR_SUCCESS;
}

std::string upperMac(const std::string& mac) {
  std::string out = mac;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A GUID of the host's interface that stays the same across seedings: its name's bytes.
std::u16string hostGuid(const std::string& name, std::size_t index) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(h >> 32),
                static_cast<unsigned>((h >> 16) & 0xFFFF), static_cast<unsigned>(h & 0xFFFF),
                static_cast<unsigned>(index & 0xFFFF), static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFULL));
  return text::toUtf16(buffer);
}

std::u16string resolvSearchDomain() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && (key == "search" || key == "domain")) return text::toUtf16(value);
  }
  return {};
}

std::vector<std::u16string> resolvServers() {
  std::vector<std::u16string> out;
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver" && value.find(':') == std::string::npos)
      out.push_back(text::toUtf16(value));
  }
  return out;
}

// The host's interfaces, loopback left out: names, MACs and speeds from /sys, IPv4 addresses from
// getifaddrs, the DNS suffix and servers from resolv.conf.
DWORD seedHostAdapters(Transaction& tx) {
  std::map<std::string, std::vector<IpEntry>> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      IpEntry e{formatIpv4(ntohl(in->sin_addr.s_addr)),
                mask ? formatIpv4(ntohl(mask->sin_addr.s_addr)) : std::u16string(u"255.255.255.0")};
      addresses[i->ifa_name].push_back(std::move(e));
    }
    ::freeifaddrs(list);
  }
  const std::u16string suffix = resolvSearchDomain();
  const std::u16string servers = joinList(resolvServers());
  if (const DWORD err = tx.exec("DELETE FROM netif")) return err;
  std::size_t n = 0;
  for (const live::NetInterface& i : live::readInterfaces()) {
    if (i.loopback) continue;
    ++n;
    const unsigned index = ::if_nametoindex(i.name.c_str());
    Statement insert = tx.prepare(
        "INSERT INTO netif (guid, connection, description, mac, ifIndex, type, status, dnsSuffix, speed, pnpId, dhcp, "
        "addresses, gateways, dnsServers, pingMs) VALUES (?, ?, ?, ?, ?, 6, 1, ?, ?, '', 0, ?, '', ?, 1)");
    insert.bind(1, hostGuid(i.name, n))
        .bind(2, text::toUtf16(i.name))
        .bind(3, text::toUtf16(i.name))
        .bind(4, text::toUtf16(upperMac(i.address)))
        .bind(5, static_cast<std::int64_t>(index))
        .bind(6, suffix)
        .bind(7, static_cast<std::int64_t>(i.speedMbps.value_or(0) * 1000000ULL))
        .bind(8, formatIpList(addresses[i.name]))
        .bind(9, servers);
    if (const DWORD err = insert.run()) return err;
  }
  return ERROR_SUCCESS;
}

constexpr machine::Facility kFacility{"network", 1, kTables, {}, seedHostAdapters, nullptr, writeSeededConfiguration};

// The host's interfaces say whether they are up now.
void liveStatus(std::vector<Adapter>& all) {
  for (Adapter& a : all) {
    const auto state = live::readText(std::filesystem::path("/sys/class/net") / text::toUtf8(a.connection) / "operstate");
    if (state) a.status = live::trimmedLine(*state) == "down" ? 2 : 1;
  }
}

}  // namespace

std::vector<IpEntry> parseIpList(std::u16string_view text) {
  std::vector<IpEntry> out;
  for (const std::u16string& item : splitList(text)) {
    const std::size_t slash = item.find(u'/');
    if (slash == std::u16string::npos)
      out.push_back({item, u"255.255.255.0"});
    else
      out.push_back({item.substr(0, slash), item.substr(slash + 1)});
  }
  return out;
}

std::u16string formatIpList(const std::vector<IpEntry>& entries) {
  std::u16string out;
  for (const auto& e : entries) out += (out.empty() ? u"" : u",") + e.address + u"/" + e.mask;
  return out;
}

bool parseIpv4(std::u16string_view text, std::uint32_t& out) {
  out = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return false;
    unsigned v = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && digits < 4) {
      v = v * 10 + static_cast<unsigned>(text[i] - u'0');
      ++i;
      ++digits;
    }
    if (v > 255 || digits > 3) return false;
    out = (out << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != u'.') return false;
      ++i;
    }
  }
  return i == text.size();
}

std::u16string formatIpv4(std::uint32_t a) {
  return text::toUtf16(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                       std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF));
}

const machine::Facility& networkFacility() { return machine::seededFacility<kFacility, embedded::networkSeed>(); }
[[maybe_unused]] const bool networkFacilityRegistered = machine::registerFacility(networkFacility);

DWORD Adapters::open(std::u16string_view computer, Adapters& out) { return machine::openHandle(computer, out); }

DWORD Adapters::list(std::vector<Adapter>& out) const {
  const std::string query = std::string(kSelect) + " ORDER BY ifIndex, guid";
  if (const DWORD err = machine::readRows(machine_, networkFacility(), "List", query, out, readRow)) return err;
  // The device decides: an adapter whose device is gone or disabled is not enabled.
  const devices::DeviceManager dm(machine_);
  for (Adapter& a : out) {
    if (a.pnpId.empty()) continue;
    devices::Device d;
    a.enabled = dm.find(a.pnpId, d) == ERROR_SUCCESS && d.enabled;
  }
  if (machine_.live()) liveStatus(out);
  return ERROR_SUCCESS;
}

DWORD Adapters::ipHelperAdapters(std::vector<Adapter>& out) const {
  if (const DWORD err = list(out)) return err;
  out.erase(std::remove_if(out.begin(), out.end(), [](const Adapter& a) { return !a.enabled; }), out.end());
  return ERROR_SUCCESS;
}

DWORD Adapters::ipAddrTable(std::vector<IpAddrRow>& out) const {
  out.clear();
  std::vector<Adapter> shown;
  if (const DWORD err = ipHelperAdapters(shown)) return err;
  for (const Adapter& a : shown)
    for (const IpEntry& e : a.addresses) {
      IpAddrRow row;
      row.index = a.index;
      if (parseIpv4(e.address, row.address) && parseIpv4(e.mask, row.mask)) out.push_back(row);
    }
  std::sort(out.begin(), out.end(), [](const IpAddrRow& a, const IpAddrRow& b) { return a.address < b.address; });
  return ERROR_SUCCESS;
}

DWORD Adapters::ifEntry(DWORD index, IfRow& out) const {
  out = {};
  std::vector<Adapter> shown;
  if (const DWORD err = ipHelperAdapters(shown)) return err;
  for (const Adapter& a : shown) {
    if (a.index != index) continue;
    out.index = a.index;
    out.name = a.guid;
    out.description = a.description;
    out.type = a.type;
    out.operStatus = a.status;
    out.speed = a.speed;
    for (std::size_t i = 0; i + 1 < a.mac.size(); i += 3) {
      const std::string pair = text::toUtf8(a.mac.substr(i, 2));
      out.physicalAddress.push_back(static_cast<BYTE>(std::strtoul(pair.c_str(), nullptr, 16)));
    }
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_DATA;
}

DWORD Adapters::configure(const Adapter& a) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> gateways = a.gateways, servers = a.dnsServers;
  const std::vector<machine::Arg> args = {{u"guid", a.guid},
                                          {u"dhcp", a.dhcp ? u"1" : u"0"},
                                          {u"addresses", formatIpList(a.addresses)},
                                          {u"gateways", joinList(gateways)},
                                          {u"dnsServers", joinList(servers)}};
  return machine_.write(networkFacility(), "configure", a.guid, args, [&](Transaction& tx) -> DWORD {
    Statement update = tx.prepare(
        "UPDATE netif SET dhcp = ?, addresses = ?, gateways = ?, dnsServers = ? WHERE guid = ?");
    update.bind(1, a.dhcp ? 1 : 0)
        .bind(2, formatIpList(a.addresses))
        .bind(3, joinList(gateways))
        .bind(4, joinList(servers))
        .bind(5, a.guid);
    if (const DWORD err = update.run()) return err;
    if (tx.changes() == 0) return ERROR_NOT_FOUND;
    Statement q = tx.prepare(std::string(kSelect) + " WHERE guid = ?");
    q.bind(1, a.guid);
    if (!q.next()) return q.error() ? q.error() : ERROR_NOT_FOUND;
    const Adapter stored = readRow(q);
    Registry reg;
    if (const DWORD err = machine_.registry(reg)) return err;
    return writeInterface(reg, stored);
  });
}

DWORD Adapters::primaryAddress(std::u16string& out) const {
  out.clear();
  std::vector<Adapter> all;
  if (const DWORD err = list(all)) return err;
  for (const Adapter& a : all)
    if (a.enabled && !a.addresses.empty()) {
      out = a.addresses.front().address;
      break;
    }
  return ERROR_SUCCESS;
}

}  // namespace kes::network
