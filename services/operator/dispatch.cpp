#include "services/operator/dispatch.h"

#include <string>
#include <string_view>
#include <unordered_map>

namespace Services::KCoS::Operator {

namespace {

constexpr ServerHalf kQuery = QueryServerHalf;
constexpr ServerHalf kAction = ActionServerHalf;

// The order the dispatcher compares names in.
const DispatchRow kRows[] = {
    {"getNetworkObjectHandle", GetNetworkObjectHandleHalf},
    {"closeNetworkObjectHandle", CloseNetworkObjectHandleHalf},
    {"resetNetworkObjectCachedInfo", ResetCachedInfoHalf},
    {"disableNetworkObjectCaching", CachingSwitchHalf},
    {"disableUIGeneration", UISwitchHalf},
    {"agentsCheckConnect", AgentsCheckConnectHalf},
    {"getComputer_IPAddress", GetComputerIPAddressHalf},
    {"getIVP_IsAMTReady", VProAMTReadyHalf},
    {"getIVP_WebPortalURL", VProPortalURLHalf},
    {"getIVP_PowerState", VProPowerStateHalf},
    {"getIVP_IsPowerMountedImageHost", VProMountedImageHalf},
    {"getIVP_PowerImageMountedHosts", VProMountedHostsHalf},
    {"execIVP_clearCacheStaleObjects", VProClearCacheHalf},
    {"execIVP_PowerOn", VProPowerActionHalf},
    {"execIVP_PowerOff", VProPowerActionHalf},
    {"execIVP_PowerRestart", VProPowerActionHalf},
    {"execIVP_PowerRestartToBIOS", VProPowerActionHalf},
    {"execIVP_PowerRestartToImage", VProPowerActionHalf},
    {"execIVP_PowerMountImage", VProPowerActionHalf},
    {"execIVP_PowerUnMountImage", VProPowerActionHalf},
    {"getComputer_PingStatus", PingStatusHalf},
    {"get_NetworkFriendlyName", FriendlyNameHalf},
    {"credentialsRegister", CredentialsRegisterHalf},
    {"credentialsRemove", CredentialsRemoveHalf},
    // Computer list queries: logged-in users.
    {"getComputer_LoggedInUsers", kQuery, &kLoggedInUsersQuery},
    {"getComputer_WinSessionState", kAction, nullptr, &kWinSessionStateAction},
    {"getComputer_AccountInfo", kQuery, &kAccountInfoQuery},
    {"getComputer_WinStartupPrograms", kQuery, &kStartupProgramsQuery},
    {"getComputer_wusSettings", kQuery, &kWusSettingsQuery},
    {"getComputer_wusGetUpdates", kQuery, &kWusUpdatesQuery},
    {"getComputer_wusGetHistory", kQuery, &kWusHistoryQuery},
    {"getComputer_Services", kQuery, &kServicesQuery},
    {"getComputer_ServiceInfo", kAction, nullptr, &kServiceInfoAction},
    {"getComputer_Shares", kQuery, &kSharesQuery},
    {"getComputer_OpenedSessions", kQuery, &kOpenedSessionsQuery},
    {"getComputer_ShareConnections", kQuery, &kShareConnectionsQuery},
    {"getComputer_OpenedFiles", kQuery, &kOpenedFilesQuery},
    // Remote resource actions: shares, sessions and open files.
    {"execComputer_Share_Add", kAction, nullptr, &kShareAddAction},
    {"execComputer_Share_Modify", kAction, nullptr, &kShareModifyAction},
    {"execComputer_Share_Remove", kAction, nullptr, &kShareRemoveAction},
    {"execComputer_NetSessionDel", kAction, nullptr, &kNetSessionDelAction},
    {"execComputer_NetOFileDel", kAction, nullptr, &kNetOFileDelAction},
    {"execComputer_Service_Action", kAction, nullptr, &kServiceActionAction},
    {"execComputer_Service_SetInfo", kAction, nullptr, &kServiceSetInfoAction},
    {"execComputer_Service_setStartUpType", kAction, nullptr, &kServiceStartUpTypeAction},
    {"execComputer_Service_setLogonAsSys", kAction, nullptr, &kServiceLogonAsSysAction},
    {"execComputer_Service_setLogonAs", kAction, nullptr, &kServiceLogonAsAction},
    {"execComputer_Service_Uninstall", kAction, nullptr, &kServiceUninstallAction},
    {"execComputer_fileReceiveFile", FileReceiveHalf},
    {"execComputer_wusStartWUSsvc", kAction, nullptr, &kWusStartServiceAction},
    {"execComputer_wusInstallUpts", kAction, nullptr, &kWusInstallListAction},
    {"execComputer_wusDownloadUpts", kAction, nullptr, &kWusDownloadListAction},
    {"execComputer_wusInstallUpt", kAction, nullptr, &kWusInstallOneAction},
    {"execComputer_wusDownloadUpt", kAction, nullptr, &kWusDownloadOneAction},
    {"execComputer_wusInstallAllUpt", kAction, nullptr, &kWusInstallAllAction},
    {"execComputer_wusDownloadAllUpt", kAction, nullptr, &kWusDownloadAllAction},
    {"execComputer_wusSetSettings", kAction, nullptr, &kWusSetSettingsAction},
    {"execComputer_PowerAction", kAction, nullptr, &kPowerActionAction},
    {"execComputer_CancelPowerActionSched", kAction, nullptr, &kCancelPowerActionAction},
    {"getComputer_PowerActionScheduled", kQuery, &kPowerScheduledQuery},
    {"getComputer_NetworkConfig", kQuery, &kNetworkConfigQuery},
    {"getComputer_OSInfo", kQuery, &kOSInfoQuery},
    {"getComputer_AutoLoginInfo", kQuery, &kAutoLoginInfoQuery},
    {"execComputer_SetAutoLoginInfo", kAction, nullptr, &kSetAutoLoginAction},
    // Computer list queries: histories, software, environment.
    {"getComputer_WinLoginEvents", kQuery, &kLoginEventsQuery},
    {"getComputer_RCEvents", kQuery, &kRemoteControlEventsQuery},
    {"getComputer_SoftwareProducts", kQuery, &kSoftwareProductsQuery},
    {"getComputer_EnvVar_Usr", kQuery, &kUserEnvVariablesQuery},
    {"getComputer_EnvVar_Sys", kQuery, &kSysEnvVariablesQuery},
    {"getComputer_MOBOInformation", kQuery, &kBoardInfoQuery},
    {"getComputer_VideoOuts", kQuery, &kVideoOutsQuery},
    {"getComputer_MemoryInfo", kQuery, &kMemoryInfoQuery},
    {"getComputer_HardwareSnapshot", kQuery, &kHardwareSnapshotQuery},
    {"getComputer_CPUs", kQuery, &kCPUsQuery},
    {"getComputer_SystemSlots", kQuery, &kSystemSlotsQuery},
    {"getComputer_BusDevices", kQuery, &kBusDevicesQuery},
    {"getComputer_PnPDevices", kQuery, &kPnPDevicesQuery},
    {"getComputer_PortConnectors", kQuery, &kPortConnectorsQuery},
    {"getComputer_Drives", kQuery, &kDrivesQuery},
    {"getComputer_UserDriveMaps", kQuery, &kUserDriveMapsQuery},
    {"getComputer_Printers", kQuery, &kPrintersQuery},
    {"getComputer_UserPrinters", kQuery, &kUserPrintersQuery},
    {"getComputer_SystemRoot", SystemRootHalf},
    {"agentsInstallUpdate", kAction, nullptr, &kAgentsInstallAction},
    {"agentsRemove", kAction, nullptr, &kAgentsRemoveAction},
    {"getComputer_AgentsInfo", kQuery, &kAgentsInfoQuery},
    {"execComputer_fwSetFirewallOn", kAction, nullptr, &kFirewallAction},
    {"execComputer_IsPingable", kAction, nullptr, &kIsPingableAction},
    {"execComputer_PnPDisableDevice", kAction, nullptr, &kPnPDisableAction},
    {"execComputer_PnPScanHardwareChange", kAction, nullptr, &kPnPScanAction},
    {"execComputer_PnPRemoveDevice", kAction, nullptr, &kPnPRemoveAction},
    {"execComputer_PnPRollbackDeviceDriver", kAction, nullptr, &kPnPRollbackAction},
    {"execComputer_PnPUpdateDriverPnpDevice", kAction, nullptr, &kPnPUpdateDriverAction},
    // Remote resource actions: drive maps and printers.
    {"execComputer_DriveMap_Add", kAction, nullptr, &kDriveMapAddAction},
    {"execComputer_DriveMap_SetPersistent", kAction, nullptr, &kDriveMapSetPersistentAction},
    {"execComputer_DriveMap_Remove", kAction, nullptr, &kDriveMapRemoveAction},
    {"execComputer_Printer_SetAsUserDefault", kAction, nullptr, &kPrinterSetAsUserDefaultAction},
    {"execComputer_Printer_Share", kAction, nullptr, &kPrinterShareAction},
    {"execComputer_Printer_UnShare", kAction, nullptr, &kPrinterUnShareAction},
    {"execComputer_Printer_Remove", kAction, nullptr, &kPrinterRemoveAction},
    {"execComputer_userPrinter_Add", kAction, nullptr, &kUserPrinterAddAction},
    {"execComputer_userPrinter_Remove", kAction, nullptr, &kUserPrinterRemoveAction},
};

// The name as _stricmp in the C locale compares it: only ASCII letters fold.
std::string FoldAscii(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return folded;
}

// Every request is looked up twice, by its caller and by the dispatcher: by folded name, not by comparing
// it with each row in turn. A name that two rows share finds the first.
const std::unordered_map<std::string, const DispatchRow*>& RowsByName() {
  static const auto* const rows = [] {
    auto* byName = new std::unordered_map<std::string, const DispatchRow*>;
    for (const DispatchRow& row : kRows) byName->emplace(FoldAscii(row.name), &row);
    return byName;
  }();
  return *rows;
}

}  // namespace

std::span<const DispatchRow> DispatchTable() { return kRows; }

const DispatchRow* FindDispatchRow(const char* name) {
  if (!name) return nullptr;
  const auto& rows = RowsByName();
  const auto found = rows.find(FoldAscii(name));
  return found == rows.end() ? nullptr : found->second;
}

std::int32_t CacheKindOf(const QueryShape& shape, const CoreObjects::ODataObject& params) {
  return shape.kindFlag && params.GetInt32(shape.kindFlag) != 0 ? shape.flaggedKind : shape.cacheKind;
}

CacheSubKey CacheSubKeyOf(const QueryShape& shape, const CoreObjects::ODataObject& params) {
  switch (shape.subKey) {
    case SubKeyRule::Zero:
      return {};
    case SubKeyRule::Flag:
      return CacheSubKey::Number(params.GetInt32(shape.subKeyArg) != 0 ? 1 : 0);
    case SubKeyRule::Number:
      return CacheSubKey::Number(params.GetInt32(shape.subKeyArg));
    case SubKeyRule::Text:
      return CacheSubKey::Text(ReadText(params, shape.subKeyArg).GetWString());
    case SubKeyRule::UserName:
    case SubKeyRule::BoundUserName: {
      // Keyed by the user the live step asks for: an unbound handle's name still names its user.
      const OUserObjectHandle user(params.GetObject(shape.subKeyArg));
      if (shape.subKey == SubKeyRule::BoundUserName && !user.HasBindString()) return {};
      return CacheSubKey::Text(user.GetUNCName().GetWString());
    }
  }
  return {};
}

}  // namespace Services::KCoS::Operator
