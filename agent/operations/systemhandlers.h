// The agent's answering halves for software, firewall, Windows Update, startup programs, the registry by
// path, program launch, power actions and the scheduled events: each handler reads its request frame,
// calls the collector that owns the fact or change, and writes the answer. The dispatcher applies each
// row's access, item count, identity and answer form first; a handler whose own logic picks a session
// helper goes through SessionRoutes. Register() enters every handler by its row's name.
//
// The universal settings the firewall needs come through a seam (settings 41 and 44). The power
// actions' last immediate type is process-wide and atomic. One object serves every connection's thread
// at once; the scheduled-events pass runs on the audit thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/operations/sessionroutes.h"
#include "collectors/firewall.h"
#include "platform/machine/machine.h"
#include "records/inventoryrecords.h"

namespace kes::agent::operations {

// Command 43's routing and the merge of the helpers' answers to a state question.
class PowerActions {
 public:
  PowerActions(machine::Machine computer, SessionRoutes routes)
      : computer_(std::move(computer)), routes_(std::move(routes)) {}

  // Reads the request in the frame and leaves the answer in it. A frame without "inf" stays as it came.
  void ProcessPowerAction(KesCSFrame& frame);
  // The winning answer among the frame's items, each read as a number: 7 for none.
  static std::int32_t MergePowerAnswers(const KesCSFrame& frame);
  static int PowerAnswerRank(std::int32_t answer);
  // The type of the last action carried out now; 6 until one was.
  std::int32_t LastImmediateType() const { return lastType_.load(); }

  // The log-off fallback waits this long after logging off disconnected sessions (type 12).
  static constexpr int kSettleMs = 750;

 private:
  void AskState(KesCSFrame& frame, std::int32_t type);
  machine::Machine computer_;
  SessionRoutes routes_;
  std::atomic<std::int32_t> lastType_{6};
};

// What the handlers take from outside the agent's operations.
struct SystemHandlerSeams {
  SessionRoutes routes;
  // "AutoFWConfig" (44) and "communicationPort" (41); default: automatic configuration on the port 0.
  std::function<collectors::FirewallPortSettings()> firewallSettings;
  // The run's record of the port it opened, shared with the host's start and stop; null: the handlers
  // keep their own.
  collectors::FirewallPortState* firewallState = nullptr;
};

class SystemHandlers {
 public:
  SystemHandlers(machine::Machine computer, SystemHandlerSeams seams);
  SystemHandlers(const SystemHandlers&) = delete;
  SystemHandlers& operator=(const SystemHandlers&) = delete;

  // Enters every handler of this set; false when the table has no row of some name.
  bool Register(AgentDispatcher& dispatcher);

  PowerActions& Power() { return power_; }
  // One pass over the scheduled events (the audit thread's, every 30 s): a due planned power action runs
  // through ProcessPowerAction, a waiting popup goes to the console's helper once somebody works there.
  void ProcessScheduledEvents();

  using Handler = DWORD (SystemHandlers::*)(KesCSFrame&, RequestContext&);

  // Software.
  DWORD ListInstalledSoftware(KesCSFrame& frame, RequestContext& context);
  DWORD InstallSoftware(KesCSFrame& frame, RequestContext& context);
  DWORD RepairProduct(KesCSFrame& frame, RequestContext& context);
  DWORD UpgradeProduct(KesCSFrame& frame, RequestContext& context);
  DWORD UninstallProduct(KesCSFrame& frame, RequestContext& context);
  // Firewall.
  DWORD GetFirewallState(KesCSFrame& frame, RequestContext& context);
  DWORD SetFirewallState(KesCSFrame& frame, RequestContext& context);
  // Windows Update.
  DWORD GetUpdateSettings(KesCSFrame& frame, RequestContext& context);
  DWORD SetUpdateSettings(KesCSFrame& frame, RequestContext& context);
  DWORD GetUpdateHistory(KesCSFrame& frame, RequestContext& context);
  DWORD SearchUpdates(KesCSFrame& frame, RequestContext& context);
  DWORD DownloadUpdates(KesCSFrame& frame, RequestContext& context);
  DWORD InstallUpdates(KesCSFrame& frame, RequestContext& context);
  DWORD StartUpdateService(KesCSFrame& frame, RequestContext& context);
  DWORD StartBackgroundInstall(KesCSFrame& frame, RequestContext& context);
  DWORD StartBackgroundDownload(KesCSFrame& frame, RequestContext& context);
  // Startup programs.
  DWORD ListStartupItems(KesCSFrame& frame, RequestContext& context);
  DWORD DeleteStartupItem(KesCSFrame& frame, RequestContext& context);
  DWORD SetStartupItemState(KesCSFrame& frame, RequestContext& context);
  // Registry by path.
  DWORD SetRegistryValue(KesCSFrame& frame, RequestContext& context);
  DWORD DeleteRegistryValue(KesCSFrame& frame, RequestContext& context);
  DWORD CreateRegistryKey(KesCSFrame& frame, RequestContext& context);
  DWORD DeleteRegistryKey(KesCSFrame& frame, RequestContext& context);
  DWORD ListRegistryKey(KesCSFrame& frame, RequestContext& context);
  DWORD ImportRegistryFile(KesCSFrame& frame, RequestContext& context);
  // Program launch.
  DWORD RunProgram(KesCSFrame& frame, RequestContext& context);
  DWORD AddPrinterConnection(KesCSFrame& frame, RequestContext& context);
  DWORD RefreshGroupPolicy(KesCSFrame& frame, RequestContext& context);
  // Power and scheduled events.
  DWORD PowerAction(KesCSFrame& frame, RequestContext& context);
  DWORD MessageToConsoleUser(KesCSFrame& frame, RequestContext& context);

 private:
  // Command 18 in the helper its mode names, else here.
  DWORD StartProgram(KesCSFrame& frame);
  // The frame's items give way to the list, named, when `collect` answers 0; its code is the answer's.
  static DWORD AnswerList(KesCSFrame& frame, const char16_t* name,
                          const std::function<DWORD(CoreObjects::ODataObjectList&)>& collect);
  DWORD UpdatesById(KesCSFrame& frame, bool install);
  DWORD BackgroundRun(KesCSFrame& frame, bool install);
  DWORD ProductAction(KesCSFrame& frame, std::size_t items,
                      const std::function<HRESULT(const std::vector<std::u16string>&)>& action);

  machine::Machine computer_;
  SystemHandlerSeams seams_;
  collectors::FirewallPortState ownFirewallState_;
  PowerActions power_;
};

// Whether a text is a GUID: 8-4-4-4-12 hexadecimal digits, in braces when `braced`.
bool IsGuidText(std::u16string_view text, bool braced);
// Commands 106 and 107: every "id|revision" must hold a GUID and, after the bar, nothing or a decimal
// revision of at most 2147483647 (a LONG); the criterion is built only from such ids. E_INVALIDARG otherwise.
HRESULT ValidateUpdateIds(const std::vector<std::u16string>& ids);
// Command 19's data: pairs of hexadecimal digits and nothing else; false leaves `bytes` empty.
bool DecodeValueData(std::u16string_view hex, std::vector<BYTE>& bytes);

}  // namespace kes::agent::operations
