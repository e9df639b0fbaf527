// The Windows Firewall of one computer as the agent reads and changes it: whether it is on, switching it
// on or off (every profile from 6.0 on, the current one before), the globally open ports of the current
// profile, and the agent's own port, opened at start and closed at stop only by the run that opened it.
// A CWFirewallSettings belongs to one thread; the free functions are thread-safe. Results are HRESULTs.
#pragma once

#include <string>
#include <string_view>

#include "platform/firewall/firewall.h"
#include "platform/machine/machine.h"

namespace kes::collectors {

inline constexpr char16_t kAgentPortName[] = u"Kestrava Port";

class CWFirewallSettings {
 public:
  // Reads the computer's version: no firewall before 5.0, "MpsSvc" and every profile from 6.0 on.
  explicit CWFirewallSettings(machine::Machine computer);
  CWFirewallSettings(const CWFirewallSettings&) = delete;
  CWFirewallSettings& operator=(const CWFirewallSettings&) = delete;
  ~CWFirewallSettings() { Uninitialize(); }

  // Finds the current profile; 0 without a firewall.
  HRESULT Initialize();
  void Uninitialize() { profile_ = 0; }

  // Open when the current profile lists the port and it is enabled.
  HRESULT IsPortOpen(LONG port, LONG protocol, bool& open);
  // Adds the port unless it is open; with an empty name nothing is added.
  HRESULT OpenPort(LONG port, LONG protocol, std::u16string_view name);
  HRESULT ClosePort(LONG port, LONG protocol);
  HRESULT AllowInboundEcho(bool allow);
  HRESULT SetExceptionsNotAllowed(bool notAllowed);
  // Off (and 0) while the firewall service does not run or there is no firewall.
  HRESULT IsFirewallOn(bool& on);
  // Enabling starts the service first.
  HRESULT SetFirewallEnabled(bool enable);

  // The start's Win32 code; waits up to 2 s, an already running service counts as started.
  DWORD StartFirewallService();
  // True when the service's state cannot be read.
  bool IsFirewallServiceRunning();

  bool Available() const { return available_; }
  bool VistaOrLater() const { return vista_; }

 private:
  std::u16string_view ServiceName() const { return vista_ ? u"MpsSvc" : u"SharedAccess"; }
  machine::Machine computer_;
  firewall::Firewall store_;
  LONG profile_ = 0;  // the current profile's type once initialised
  bool available_ = false;
  bool vista_ = false;
  // Initialize found the service running just now; the next IsFirewallOn takes that instead of asking again.
  bool runningSeen_ = false;
};

// The universal settings the port configuration reads.
struct FirewallPortSettings {
  bool autoConfig = true;  // "AutoFWConfig"
  LONG port = 0;           // "communicationPort"
};

// What one run of the agent remembers between its start and its stop.
struct FirewallPortState {
  bool openedByAgent = false;
  bool alreadyOpen = false;
  LONG port = 0;  // the port the flags speak of
};

// At start (1) the agent's TCP port is opened when it is not, remembering which port and that this run
// opened it (a port this run opened stays its own when a later start finds it open); at stop (0) that
// port is closed only when this run opened it and the firewall is on, whatever the setting says by then.
// Problems go to the trace log.
void ConfigureFirewallPorts(const machine::Machine& computer, bool start, const FirewallPortSettings& settings,
                            FirewallPortState& state);
// Command 122: switches the firewall on (opening the agent's port first) or off; the service is started
// either way. The last HRESULT.
HRESULT SetFirewallState(const machine::Machine& computer, bool enable, const FirewallPortSettings& settings,
                         FirewallPortState& state);

}  // namespace kes::collectors
