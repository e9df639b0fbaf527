#include "agent/operations/computerhandlers.h"

#include "records/o64baction.h"

namespace kes::agent::operations {
namespace {

using namespace computer;

constexpr HandlerEntry kComputerHandlers[] = {
    {"GetMemoryInformation", &GetMemoryInformation},
    {"GetProcessors", &GetProcessors},
    {"FindTempFolderShare", &FindTempFolderShare},
    {"GetNetworkConfiguration", &GetNetworkConfiguration},
    {"GetLoggedOnUser", &GetLoggedOnUser},
    {"GetLoggedOnSessions", &GetLoggedOnSessions},
    {"GetOsInformation", &GetOsInformation},
    {"GetEnvironmentVariables", &GetEnvironmentVariables},
    {"SetEnvironmentVariable", &SetEnvironmentVariable},
    {"DeleteEnvironmentVariable", &DeleteEnvironmentVariable},
    {"ListShares", &ListShares},
    {"ListShareConnections", &ListShareConnections},
    {"ListNetworkSessions", &ListNetworkSessions},
    {"ListOpenFiles", &ListOpenFiles},
    {"AddShare", &AddShare},
    {"ChangeShare", &ChangeShare},
    {"DeleteShare", &DeleteShare},
    {"CloseNetworkSession", &CloseNetworkSession},
    {"CloseOpenFile", &CloseOpenFile},
    {"GetPnpDevices", &GetPnpDevices},
    {"ChangeDeviceState", &ChangeDeviceState},
    {"RemoveDevice", &RemoveDevice},
    {"RescanDevices", &RescanDevices},
    {"GetSystemSlots", &GetSystemSlots},
    {"GetBusDevices", &GetBusDevices},
    {"GetBaseboard", &GetBaseboard},
    {"GetPortConnectors", &GetPortConnectors},
    {"StartAdapterAction", &StartAdapterAction},
    {"GetAdapterActionResult", &GetAdapterActionResult},
    {"RenameComputer", &RenameComputer},
    {"JoinDomain", &JoinDomain},
    {"LeaveDomain", &LeaveDomain},
    {"SetPrimaryDnsSuffix", &SetPrimaryDnsSuffix},
    {"GetAgentInformation", &GetAgentInformation},
    {"AutomaticLogon", &AutomaticLogon},
};

}  // namespace

std::span<const HandlerEntry> ComputerHandlers() { return kComputerHandlers; }

}  // namespace kes::agent::operations
