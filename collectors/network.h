// The network configuration of one computer as the agent and KesBase read and change it: the computer's
// names and one record per connection (registry, IP helper and workstation facts), the WMI configuration
// methods of one connection, enabling its device, and the adapter-action runner that carries out the
// change sequences 123 to 132 on a thread of its own, one at a time per computer, its result collected
// later. Results are HRESULTs (change operations) or Win32 codes (readers). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

// An IPv4 address and its mask (or a second number) in host order, the first octet high.
struct Ipv4Entry {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
};
using Ipv4List = std::vector<Ipv4Entry>;

class CSysNetConfigReader {
 public:
  explicit CSysNetConfigReader(machine::Machine computer) : computer_(std::move(computer)) {}
  // Names, LMHOSTS, workgroup, stand-alone flag, DNS names and the connections.
  DWORD GetNetConfig(Services::KCoS::Operator::OSysNetConfig record) const;
  // One OSysNetAdapter per connection whose NetBT settings can be read; "IsEnabled" when the IP helper
  // shows it.
  DWORD GetNetAdapters(CoreObjects::ODataObjectList& list) const;
  // The adapters the IP helper shows: "ConGUID", "ConName", "AdpFlags", "OperStatus", "IfType".
  DWORD ListIpHelperAdapters(CoreObjects::ODataObjectList& list) const;

 private:
  machine::Machine computer_;
};

// The text after a resource reference's ";" (the whole text without one, or with nothing after it).
std::u16string StripResourcePrefix(std::u16string_view text);
// "00:1A:2B:3C:4D:5E" of the adapter holding the address; 487 for no address, 1168 when none holds it.
DWORD GetMacAddressForIp(const machine::Machine& computer, std::u16string_view address, std::u16string& mac);

// The WMI index of a connection (-1 when none); an empty name is the IP helper's first adapter.
HRESULT GetAdapterIndex(const machine::Machine& computer, std::u16string_view connection, std::int32_t& index);
HRESULT IsNetworkAdapterEnabled(const machine::Machine& computer, std::u16string_view connection, bool& enabled);
// 0x80070490 when no connection has exactly that name.
HRESULT EnableNetworkAdapter(const machine::Machine& computer, std::u16string_view connection, bool enable);
// Disable, enable and register in DNS; the registration's result.
HRESULT RestartNetworkAdapter(const machine::Machine& computer, std::u16string_view connection);
// The WMI configuration methods: an HRESULT when the call fails, else the method's return value.
HRESULT RenewDhcpLease(const machine::Machine& computer, std::u16string_view connection);
HRESULT EnableDhcp(const machine::Machine& computer, std::u16string_view connection);
// Gateways are set when EnableStatic answers 0 or 1.
HRESULT EnableStaticAddress(const machine::Machine& computer, std::u16string_view connection, const Ipv4List& addresses,
                            const Ipv4List& gateways);
HRESULT SetDefaultGateways(const machine::Machine& computer, std::u16string_view connection, const Ipv4List& gateways);
HRESULT SetDnsServers(const machine::Machine& computer, std::u16string_view connection, const Ipv4List& servers);
HRESULT ClearDnsServers(const machine::Machine& computer, std::u16string_view connection);
// ipconfig /registerdns.
DWORD RegisterDns(const machine::Machine& computer);

// One change of the runner: the command (123 to 132), the connection ("PRIMARY" in any case: the primary
// adapter) and its arguments.
struct NetworkAdapterAction {
  std::int32_t action = 0;
  std::u16string connection;
  Ipv4List addresses;
  Ipv4List gateways;
  Ipv4List dnsServers;
  std::u16string text;
  std::int32_t enable = 1;
  // 130: the servers the connection lacks are added after its own, read and written in one transaction.
  bool addDns = false;
  // Its starter journals the change once: the steps write no entries of their own.
  bool foldJournal = false;
};

// Checks the arguments and starts the action on its own thread: 0, 0x800700AA while this computer's
// previous action runs, 0x80070057 for missing lists.
HRESULT StartNetworkAdapterAction(const machine::Machine& computer, NetworkAdapterAction action);
// 259 while the action runs, then its result once; 0x80071A2D when there is none.
HRESULT GetNetworkAdapterActionResult(const machine::Machine& computer);
// Runs one action on the calling thread (the runner's thread body, also KesBase's sequence).
HRESULT RunNetworkAdapterAction(const machine::Machine& computer, const NetworkAdapterAction& action);

}  // namespace kes::collectors
