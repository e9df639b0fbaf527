// The handlers of the computer's system information, hardware and devices, network and domain identity,
// shares and environment: commands 13, 14, 24, 37, 40, 41, 63–75, 111–113, 116–120, 123–137, 149, 152.
// Each reads its frame, calls its collector and writes the answer; the command table's row applies
// access, item count, identity and answer form. Thread-safe (see handlers.h).
#pragma once

#include <memory>
#include <span>

#include "agent/operations/handlers.h"

namespace kes::agent::operations {

// The table of this group's handlers by their command-table names.
std::span<const HandlerEntry> ComputerHandlers();

// Registers this group into the dispatcher; the environment notices go through the dispatcher's own
// row 16 unless `notice` is given. The names the command table does not know (0 when all are known).
template <class Connection>
int RegisterComputerOperations(host::Dispatcher<KesCSFrame, Connection>& dispatcher, machine::Machine computer,
                             IKesCentral* settings, EnvironmentNotice notice = nullptr) {
  auto services = std::make_shared<OperationServices>();
  services->computer = std::move(computer);
  services->settings = settings;
  services->environmentNotice = notice ? std::move(notice) : DispatchedEnvironmentNotice(dispatcher);
  return RegisterHandlers(dispatcher, ComputerHandlers(), std::move(services));
}

// The handlers (each: the request frame in, the answer items out, the code for the row's answer form).
namespace computer {

// The request's items go before the answer's come.
inline void StartAnswer(KesCSFrame& frame) { frame.RemoveAllData(); }
inline bool Failed(HRESULT hr) { return static_cast<std::int32_t>(hr) < 0; }

DWORD GetMemoryInformation(KesCSFrame& frame, const OperationRequest& request);         // 13
DWORD GetProcessors(KesCSFrame& frame, const OperationRequest& request);                // 14
DWORD FindTempFolderShare(KesCSFrame& frame, const OperationRequest& request);          // 24
DWORD GetNetworkConfiguration(KesCSFrame& frame, const OperationRequest& request);      // 37
DWORD GetLoggedOnUser(KesCSFrame& frame, const OperationRequest& request);              // 40
DWORD GetLoggedOnSessions(KesCSFrame& frame, const OperationRequest& request);          // 41
DWORD GetOsInformation(KesCSFrame& frame, const OperationRequest& request);             // 63
DWORD GetEnvironmentVariables(KesCSFrame& frame, const OperationRequest& request);      // 64
DWORD SetEnvironmentVariable(KesCSFrame& frame, const OperationRequest& request);       // 65
DWORD DeleteEnvironmentVariable(KesCSFrame& frame, const OperationRequest& request);    // 66
DWORD ListShares(KesCSFrame& frame, const OperationRequest& request);                   // 67
DWORD ListShareConnections(KesCSFrame& frame, const OperationRequest& request);         // 68
DWORD ListNetworkSessions(KesCSFrame& frame, const OperationRequest& request);          // 69
DWORD ListOpenFiles(KesCSFrame& frame, const OperationRequest& request);                // 70
DWORD AddShare(KesCSFrame& frame, const OperationRequest& request);                     // 71
DWORD ChangeShare(KesCSFrame& frame, const OperationRequest& request);                  // 72
DWORD DeleteShare(KesCSFrame& frame, const OperationRequest& request);                  // 73
DWORD CloseNetworkSession(KesCSFrame& frame, const OperationRequest& request);          // 74
DWORD CloseOpenFile(KesCSFrame& frame, const OperationRequest& request);                // 75
DWORD GetPnpDevices(KesCSFrame& frame, const OperationRequest& request);                // 111
DWORD ChangeDeviceState(KesCSFrame& frame, const OperationRequest& request);            // 112
DWORD RemoveDevice(KesCSFrame& frame, const OperationRequest& request);                 // 113
DWORD RescanDevices(KesCSFrame& frame, const OperationRequest& request);                // 116
DWORD GetSystemSlots(KesCSFrame& frame, const OperationRequest& request);               // 117
DWORD GetBusDevices(KesCSFrame& frame, const OperationRequest& request);                // 118
DWORD GetBaseboard(KesCSFrame& frame, const OperationRequest& request);                 // 119
DWORD GetPortConnectors(KesCSFrame& frame, const OperationRequest& request);            // 120
DWORD StartAdapterAction(KesCSFrame& frame, const OperationRequest& request);           // 123–132
DWORD GetAdapterActionResult(KesCSFrame& frame, const OperationRequest& request);       // 133
DWORD RenameComputer(KesCSFrame& frame, const OperationRequest& request);               // 134
DWORD JoinDomain(KesCSFrame& frame, const OperationRequest& request);                   // 135
DWORD LeaveDomain(KesCSFrame& frame, const OperationRequest& request);                  // 136
DWORD SetPrimaryDnsSuffix(KesCSFrame& frame, const OperationRequest& request);          // 137
DWORD GetAgentInformation(KesCSFrame& frame, const OperationRequest& request);          // 149
DWORD AutomaticLogon(KesCSFrame& frame, const OperationRequest& request);               // 152
}  // namespace computer

}  // namespace kes::agent::operations
