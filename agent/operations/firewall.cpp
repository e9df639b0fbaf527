// Commands 121 and 122: whether the Windows Firewall is on, and switching it.
#include "agent/operations/systemhandlers.h"

namespace kes::agent::operations {

DWORD SystemHandlers::GetFirewallState(KesCSFrame& frame, RequestContext&) {
  frame.RemoveAllData();
  collectors::CWFirewallSettings firewall(computer_);
  bool on = false;
  const HRESULT hr = firewall.IsFirewallOn(on);
  frame.AddDataUInt(on ? 1 : 0);
  return static_cast<DWORD>(hr);
}

DWORD SystemHandlers::SetFirewallState(KesCSFrame& frame, RequestContext&) {
  const bool enable = frame.GetDataInt(0) != 0;
  frame.RemoveAllData();
  return static_cast<DWORD>(
      collectors::SetFirewallState(computer_, enable, seams_.firewallSettings(), *seams_.firewallState));
}

}  // namespace kes::agent::operations
