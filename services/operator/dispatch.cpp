#include "services/operator/dispatch.h"


namespace Services::KCoS::Operator {

namespace {

constexpr ServerHalf kQuery = QueryServerHalf;
constexpr ServerHalf kAction = ActionServerHalf;

// The order the dispatcher compares names in.
const DispatchRow kRows[] = {
    {"getNetworkObjectHandle", GetNetworkObjectHandleHalf},
    {"closeNetworkObjectHandle", CloseNetworkObjectHandleHalf},
    {"resetNetworkObjectCachedInfo"},
    {"disableNetworkObjectCaching"},
    {"disableUIGeneration"},
    {"agentsCheckConnect", AgentsCheckConnectHalf},
    {"getComputer_IPAddress", GetComputerIPAddressHalf},
    {"getIVP_IsAMTReady"},
    {"getIVP_WebPortalURL"},
    {"getIVP_PowerState"},
    {"getIVP_IsPowerMountedImageHost"},
    {"getIVP_PowerImageMountedHosts"},
    {"execIVP_clearCacheStaleObjects"},
    {"execIVP_PowerOn"},
    {"execIVP_PowerOff"},
    {"execIVP_PowerRestart"},
    {"execIVP_PowerRestartToBIOS"},
    {"execIVP_PowerRestartToImage"},
    {"execIVP_PowerMountImage"},
    {"execIVP_PowerUnMountImage"},
    {"getComputer_PingStatus"},
    {"get_NetworkFriendlyName"},
    {"credentialsRegister"},
    {"credentialsRemove"},
    // Computer list queries: logged-in users.
    {"getComputer_LoggedInUsers", kQuery, &kLoggedInUsersQuery},
    {"getComputer_WinSessionState"},
    {"getComputer_AccountInfo"},
    {"getComputer_WinStartupPrograms"},
    {"getComputer_wusSettings"},
    {"getComputer_wusGetUpdates"},
    {"getComputer_wusGetHistory"},
    {"getComputer_Services"},
    {"getComputer_ServiceInfo"},
    {"getComputer_Shares"},
    {"getComputer_OpenedSessions"},
    {"getComputer_ShareConnections"},
    {"getComputer_OpenedFiles"},
    // Remote resource actions: shares, sessions and open files.
    {"execComputer_Share_Add", kAction, nullptr, &kShareAddAction},
    {"execComputer_Share_Modify", kAction, nullptr, &kShareModifyAction},
    {"execComputer_Share_Remove", kAction, nullptr, &kShareRemoveAction},
    {"execComputer_NetSessionDel", kAction, nullptr, &kNetSessionDelAction},
    {"execComputer_NetOFileDel", kAction, nullptr, &kNetOFileDelAction},
    {"execComputer_Service_Action"},
    {"execComputer_Service_SetInfo"},
    {"execComputer_Service_setStartUpType"},
    {"execComputer_Service_setLogonAsSys"},
    {"execComputer_Service_setLogonAs"},
    {"execComputer_Service_Uninstall"},
    {"execComputer_fileReceiveFile"},
    {"execComputer_wusStartWUSsvc"},
    {"execComputer_wusInstallUpts"},
    {"execComputer_wusDownloadUpts"},
    {"execComputer_wusInstallUpt"},
    {"execComputer_wusDownloadUpt"},
    {"execComputer_wusInstallAllUpt"},
    {"execComputer_wusDownloadAllUpt"},
    {"execComputer_wusSetSettings"},
    {"execComputer_PowerAction"},
    {"execComputer_CancelPowerActionSched"},
    {"getComputer_PowerActionScheduled"},
    {"getComputer_NetworkConfig", kQuery, &kNetworkConfigQuery},
    {"getComputer_OSInfo", kQuery, &kOSInfoQuery},
    {"getComputer_AutoLoginInfo"},
    {"execComputer_SetAutoLoginInfo"},
    // Computer list queries: histories, software, environment.
    {"getComputer_WinLoginEvents", kQuery, &kLoginEventsQuery},
    {"getComputer_RCEvents", kQuery, &kRemoteControlEventsQuery},
    {"getComputer_SoftwareProducts", kQuery, &kSoftwareProductsQuery},
    {"getComputer_EnvVar_Usr", kQuery, &kUserEnvVariablesQuery},
    {"getComputer_EnvVar_Sys", kQuery, &kSysEnvVariablesQuery},
    {"getComputer_MOBOInformation"},
    {"getComputer_VideoOuts"},
    {"getComputer_MemoryInfo"},
    {"getComputer_HardwareSnapshot"},
    {"getComputer_CPUs"},
    {"getComputer_SystemSlots"},
    {"getComputer_BusDevices"},
    {"getComputer_PnPDevices"},
    {"getComputer_PortConnectors"},
    {"getComputer_Drives"},
    {"getComputer_UserDriveMaps"},
    {"getComputer_Printers"},
    {"getComputer_UserPrinters"},
    {"getComputer_SystemRoot"},
    {"agentsInstallUpdate"},
    {"agentsRemove"},
    {"getComputer_AgentsInfo"},
    {"execComputer_fwSetFirewallOn"},
    {"execComputer_IsPingable"},
    {"execComputer_PnPDisableDevice"},
    {"execComputer_PnPScanHardwareChange"},
    {"execComputer_PnPRemoveDevice"},
    {"execComputer_PnPRollbackDeviceDriver"},
    {"execComputer_PnPUpdateDriverPnpDevice"},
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

// _stricmp in the C locale: only ASCII letters fold.
bool EqualsNoCaseAscii(const char* a, const char* b) {
  const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (; *a && *b; ++a, ++b)
    if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

}  // namespace

std::span<const DispatchRow> DispatchTable() { return kRows; }

const DispatchRow* FindDispatchRow(const char* name) {
  if (!name) return nullptr;
  for (const DispatchRow& row : kRows)
    if (EqualsNoCaseAscii(row.name, name)) return &row;
  return nullptr;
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
    case SubKeyRule::UserName: {
      const OUserObjectHandle user(params.GetObject(shape.subKeyArg));
      return user.HasBindString() ? CacheSubKey::Text(user.GetUNCName().GetWString()) : CacheSubKey{};
    }
  }
  return {};
}

}  // namespace Services::KCoS::Operator
