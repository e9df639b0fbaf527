// The network adapters of a simulated computer as the network layer sees them at run time (the `netif`
// table: connection, MAC, status, type, DNS suffix, speed, addresses), with the device that carries each
// one in the device tree and the configuration in the registry where Windows keeps it. On the Linux host's
// root the rows are seeded from its interfaces (no loopback) and their status is read live; no real
// interface is ever changed. Adapters is a small copyable handle; every operation is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"

namespace kes::network {

// The `network` facility: table netif.
const machine::Facility& networkFacility();

// One IPv4 address with its mask, both as "a.b.c.d".
struct IpEntry {
  std::u16string address;
  std::u16string mask;
};

struct Adapter {
  std::u16string guid;        // "{5C6E0D1A-...}", the connection's GUID
  std::u16string connection;  // "Local Area Connection"
  std::u16string description;
  std::u16string mac;  // "00:1A:2B:3C:4D:5E"
  DWORD index = 0;     // the interface index
  DWORD type = 6;      // IfType: 6 Ethernet, 71 wireless
  DWORD status = 1;    // OperStatus: 1 up, 2 down
  std::u16string dnsSuffix;
  ULONGLONG speed = 0;  // bits per second
  std::u16string pnpId;  // the device's instance id
  bool enabled = true;   // the device is present and enabled
  bool dhcp = false;
  std::vector<IpEntry> addresses;
  std::vector<std::u16string> gateways;
  std::vector<std::u16string> dnsServers;
  DWORD pingMs = 1;  // the round trip a ping of this computer takes
};

// "192.168.10.21/255.255.255.0,10.0.0.5/255.0.0.0" and back; an entry without a mask gets 255.255.255.0.
std::vector<IpEntry> parseIpList(std::u16string_view text);
std::u16string formatIpList(const std::vector<IpEntry>& entries);
// "a.b.c.d" as a number with the first octet high; false for anything else.
bool parseIpv4(std::u16string_view text, std::uint32_t& out);
std::u16string formatIpv4(std::uint32_t address);

// A row of GetIpAddrTable.
struct IpAddrRow {
  std::uint32_t address = 0;  // host order, first octet high
  std::uint32_t mask = 0;
  DWORD index = 0;
};

// GetIfEntry's answer.
struct IfRow {
  DWORD index = 0;
  std::u16string name;  // the connection's GUID
  std::u16string description;
  DWORD type = 6;
  DWORD operStatus = 1;
  std::vector<BYTE> physicalAddress;
  ULONGLONG speed = 0;
};

class Adapters {
 public:
  Adapters() = default;
  explicit Adapters(machine::Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, Adapters& out);
  const machine::Machine& machine() const { return machine_; }

  // In index order; the Linux host's status read live.
  DWORD list(std::vector<Adapter>& out) const;
  // The first enabled adapter's first address, empty when there is none.
  DWORD primaryAddress(std::u16string& out) const;

  // What the IP helper library shows: only adapters whose device is present and enabled.
  // GetAdaptersAddresses / GetAdaptersInfo: in index order.
  DWORD ipHelperAdapters(std::vector<Adapter>& out) const;
  // GetIpAddrTable, sorted by address.
  DWORD ipAddrTable(std::vector<IpAddrRow>& out) const;
  // GetIfEntry: ERROR_INVALID_DATA for an index no shown adapter has.
  DWORD ifEntry(DWORD index, IfRow& out) const;

  // Rewrites an adapter's addresses, DHCP, gateways and DNS servers (its GUID names it), in the netif row
  // and in the registry where Windows keeps them. ERROR_NOT_FOUND for an unknown GUID.
  DWORD configure(const Adapter& adapter) const;

 private:
  machine::Machine machine_;
};

}  // namespace kes::network
