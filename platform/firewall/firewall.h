// The Windows Firewall of a simulated computer, as its COM interfaces show it: the domain, private and
// public profiles (enabled, exceptions not allowed, inbound echo), the current profile, and each
// profile's globally open ports. Kept in the `firewall` facility of machine.db; nothing reaches the Linux
// host's own firewall. Every call answers 0x800706D9 while the firewall service ("MpsSvc" on 6.x, else
// "SharedAccess") is not running; writes need an administrator. Firewall is a small copyable handle;
// its operations are thread-safe and shared with the computer's other processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"

namespace kes::firewall {

// Profile types, as INetFwPolicy2 numbers them.
constexpr LONG NET_FW_PROFILE2_DOMAIN = 1;
constexpr LONG NET_FW_PROFILE2_PRIVATE = 2;
constexpr LONG NET_FW_PROFILE2_PUBLIC = 4;
// IP protocols of open ports.
constexpr LONG NET_FW_IP_PROTOCOL_TCP = 6;
constexpr LONG NET_FW_IP_PROTOCOL_UDP = 17;
// What every call answers while the firewall service is not running (EPT_S_NOT_REGISTERED).
constexpr HRESULT kFirewallServiceDown = static_cast<HRESULT>(0x800706D9u);

// The `firewall` facility: tables firewall_profile, firewall_state (the seeded current profile, 0 when
// it follows the domain membership) and firewall_port.
const machine::Facility& firewallFacility();

struct FirewallProfile {
  LONG type = NET_FW_PROFILE2_PRIVATE;
  bool enabled = true;
  bool exceptionsNotAllowed = false;
  bool inboundEcho = false;
};

struct OpenPort {
  LONG port = 0;
  LONG protocol = NET_FW_IP_PROTOCOL_TCP;
  std::u16string name;
  bool enabled = true;
};

class Firewall {
 public:
  Firewall() = default;
  explicit Firewall(machine::Machine machine);
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, Firewall& out);

  // The profile the computer is in: the seeded one, else the domain profile when it is joined to a domain
  // and the private one otherwise.
  HRESULT currentProfileType(LONG& out) const;
  // E_INVALIDARG for a type other than 1, 2 and 4. `seenRunning`: the caller's read found the service running
  // just before (currentProfileType succeeded), so it is not asked again.
  HRESULT profile(LONG type, FirewallProfile& out, bool seenRunning = false) const;
  HRESULT setEnabled(LONG type, bool enabled) const;
  HRESULT setExceptionsNotAllowed(LONG type, bool notAllowed) const;
  HRESULT setInboundEcho(LONG type, bool allow) const;

  // INetFwOpenPorts of a profile, in port and protocol order. E_INVALIDARG for a port outside 1-65535 or a
  // protocol other than TCP and UDP.
  HRESULT ports(LONG type, std::vector<OpenPort>& out) const;
  // Item: 0x80070002 when the port is not there.
  HRESULT port(LONG type, LONG port, LONG protocol, OpenPort& out) const;
  // Add: replaces an entry of the same port and protocol.
  HRESULT addPort(LONG type, const OpenPort& port) const;
  // Remove: 0x80070002 when the port is not there.
  HRESULT removePort(LONG type, LONG port, LONG protocol) const;

 private:
  HRESULT serviceRunning() const;
  HRESULT setFlag(std::string_view op, std::string_view column, LONG type, bool value) const;
  machine::Machine machine_;
  // The service that runs the firewall, by the computer's version as the handle was made: each of the
  // handle's calls asks whether it runs, unless its caller has just seen it running.
  const char16_t* service_ = nullptr;
  DWORD versionError_ = ERROR_SUCCESS;
};

}  // namespace kes::firewall
