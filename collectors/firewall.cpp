#include "collectors/firewall.h"

#include <utility>

#include "collectors/servicecontrol.h"
#include "core/trace.h"
#include "platform/machine/identity.h"
#include "platform/services/services.h"
#include "platform/text/format.h"

namespace kes::collectors {
namespace {

constexpr DWORD kFirewallServiceRunning = 4;
constexpr DWORD kServiceStartWaitMs = 2000;
constexpr LONG kAllProfiles[] = {firewall::NET_FW_PROFILE2_DOMAIN, firewall::NET_FW_PROFILE2_PRIVATE,
                                 firewall::NET_FW_PROFILE2_PUBLIC};

}  // namespace

CWFirewallSettings::CWFirewallSettings(machine::Machine computer) : computer_(std::move(computer)) {
  OSVERSIONINFOEXW version{};
  if (machine::ComputerIdentity(computer_).getVersionEx(version) == 0) {
    available_ = version.dwMajorVersion > 4;
    vista_ = version.dwMajorVersion > 5;
  }
}

HRESULT CWFirewallSettings::Initialize() {
  if (!available_) return S_OK;
  store_ = firewall::Firewall(computer_);
  LONG type = 0;
  if (const HRESULT hr = store_.currentProfileType(type); FAILED(hr)) {
    if (IsDebugTraceEnabled())
      TraceLog(u"CWFirewallSettings::Initialize:get_CurrentProfile failed (%u)", static_cast<unsigned>(hr));
    return hr;
  }
  profile_ = type;
  // The profile is read only from a running service.
  runningSeen_ = true;
  return S_OK;
}

HRESULT CWFirewallSettings::IsPortOpen(LONG port, LONG protocol, bool& open) {
  open = false;
  if (!profile_)
    if (const HRESULT hr = Initialize(); FAILED(hr) || !profile_) return hr;
  std::vector<firewall::OpenPort> ports;
  if (const HRESULT hr = store_.ports(profile_, ports); FAILED(hr)) return hr;
  firewall::OpenPort found;
  // A port the profile does not list is simply not open.
  if (FAILED(store_.port(profile_, port, protocol, found))) return S_OK;
  open = found.enabled;
  return S_OK;
}

HRESULT CWFirewallSettings::OpenPort(LONG port, LONG protocol, std::u16string_view name) {
  bool open = false;
  if (const HRESULT hr = IsPortOpen(port, protocol, open); FAILED(hr) || open || !profile_) return hr;
  if (name.empty()) return S_OK;
  firewall::OpenPort entry;
  entry.port = port;
  entry.protocol = protocol;
  entry.name = std::u16string(name);
  return store_.addPort(profile_, entry);
}

HRESULT CWFirewallSettings::ClosePort(LONG port, LONG protocol) {
  bool open = false;
  if (const HRESULT hr = IsPortOpen(port, protocol, open); FAILED(hr) || !open) return hr;
  return store_.removePort(profile_, port, protocol);
}

HRESULT CWFirewallSettings::AllowInboundEcho(bool allow) {
  return profile_ ? store_.setInboundEcho(profile_, allow) : S_OK;
}

HRESULT CWFirewallSettings::SetExceptionsNotAllowed(bool notAllowed) {
  return profile_ ? store_.setExceptionsNotAllowed(profile_, notAllowed) : S_OK;
}

HRESULT CWFirewallSettings::IsFirewallOn(bool& on) {
  on = false;
  const bool seen = std::exchange(runningSeen_, false);
  if (!available_ || (!seen && !IsFirewallServiceRunning())) return S_OK;
  if (!profile_)
    if (const HRESULT hr = Initialize(); FAILED(hr)) return hr;
  firewall::FirewallProfile profile;
  if (const HRESULT hr = store_.profile(profile_, profile, seen); FAILED(hr)) return hr;
  on = profile.enabled;
  return S_OK;
}

HRESULT CWFirewallSettings::SetFirewallEnabled(bool enable) {
  if (enable) StartFirewallService();
  if (vista_) {
    const firewall::Firewall all(computer_);
    for (const LONG type : kAllProfiles)
      if (const HRESULT hr = all.setEnabled(type, enable); FAILED(hr)) return hr;
    return S_OK;
  }
  if (!available_) return S_OK;
  bool on = false;
  if (const HRESULT hr = IsFirewallOn(on); FAILED(hr) || on == enable) return hr;
  if (!profile_)
    if (const HRESULT hr = Initialize(); FAILED(hr)) return hr;
  return store_.setEnabled(profile_, enable);
}

DWORD CWFirewallSettings::StartFirewallService() {
  runningSeen_ = false;
  return StartServiceByName(computer_, ServiceName(), true, kServiceStartWaitMs);
}

// Only the state is wanted, not the service's record with its description. A service that cannot be opened
// or whose configuration cannot be read counts as running.
bool CWFirewallSettings::IsFirewallServiceRunning() {
  services::ServiceManager manager;
  services::Service service;
  services::ServiceConfig config;
  if (services::ServiceManager::open(computer_, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE, manager) ||
      manager.openService(ServiceName(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS, service) || service.config(config))
    return true;
  SERVICE_STATUS_PROCESS status{};
  return service.status(status) == 0 && status.dwCurrentState == kFirewallServiceRunning;
}

void ConfigureFirewallPorts(const machine::Machine& computer, bool start, const FirewallPortSettings& settings,
                            FirewallPortState& state) {
  if (!settings.autoConfig) return;
  CWFirewallSettings firewall(computer);
  std::u16string message;
  if (start) {
    const FirewallPortState before = state;
    state = FirewallPortState();
    state.port = settings.port;
    if (const HRESULT hr = firewall.Initialize(); FAILED(hr)) {
      message = text::formatW(u"Failed to initialize Windows Firewall Configuration Manager. Error 0x%x",
                              static_cast<unsigned>(hr));
    } else {
      firewall.IsPortOpen(settings.port, firewall::NET_FW_IP_PROTOCOL_TCP, state.alreadyOpen);
      // Found open because this run opened it (command 122 configures again): still this run's to close.
      if (state.alreadyOpen && before.openedByAgent && before.port == settings.port) {
        state = before;
      } else if (!state.alreadyOpen) {
        if (const HRESULT added = firewall.OpenPort(settings.port, firewall::NET_FW_IP_PROTOCOL_TCP, kAgentPortName);
            FAILED(added)) {
          message = text::formatW(u"One or more Kestrava Ports couldn't be added to the Windows Firewall. Error 0x%x",
                                  static_cast<unsigned>(added));
        } else {
          // Only a port this run added is this run's to remove.
          state.openedByAgent = true;
          firewall.SetExceptionsNotAllowed(false);
          firewall.AllowInboundEcho(true);
        }
      }
    }
  } else if (state.openedByAgent && SUCCEEDED(firewall.Initialize())) {
    bool on = false;
    if (SUCCEEDED(firewall.IsFirewallOn(on)) && on && !state.alreadyOpen)
      firewall.ClosePort(state.port, firewall::NET_FW_IP_PROTOCOL_TCP);
  }
  if (!message.empty()) TraceLog(u"%s", message.c_str());
}

HRESULT SetFirewallState(const machine::Machine& computer, bool enable, const FirewallPortSettings& settings,
                         FirewallPortState& state) {
  if (enable) ConfigureFirewallPorts(computer, true, settings, state);
  CWFirewallSettings firewall(computer);
  firewall.StartFirewallService();
  if (const HRESULT hr = firewall.Initialize(); FAILED(hr)) return hr;
  if (enable) {
    firewall.AllowInboundEcho(true);
    firewall.SetExceptionsNotAllowed(false);
  }
  return firewall.SetFirewallEnabled(enable);
}

}  // namespace kes::collectors
