// The data tables of the computer object: its members, and the display texts of the codes it carries.
#include <cstdio>

#include "outside/kesbase/objects/computer.h"

namespace kescomputer {
namespace {

constexpr MemberKind R = MemberKind::Read;
constexpr MemberKind X = MemberKind::Action;

// name, family, kind, cacheable, needs the target on, static, record
constexpr ComputerMember kMembers[] = {
    {"Bind", 'A', R, false, false, false, ""},
    {"BindResolve", 'A', R, false, false, false, ""},
    {"get_NetworkName", 'A', R, false, false, false, ""},
    {"get_NetworkFriendlyName", 'A', R, true, false, false, ""},
    {"get_IPAddress", 'A', R, true, false, false, ""},
    {"IsPingable", 'A', R, true, false, false, ""},
    {"fastcheck_CanConnectViaAgents", 'A', R, false, false, true, ""},
    {"get_CredentialsRealm", 'A', R, true, false, false, ""},
    {"get_ActInfo", 'A', R, true, false, false, "OMacAccountInfo"},
    {"get_OSInfo", 'B', R, false, true, false, "OOSInfoSnapshot"},
    {"fastget_OSInformation", 'B', R, false, true, true, "OOSInfoSnapshot"},
    {"get_autoLoginInfo", 'B', R, false, true, false, "OWAutoLoginInfo"},
    {"get_SysEnvVariables", 'B', R, false, true, false, "[]OEnvVariable"},
    {"get_UserEnvVariables", 'B', R, false, true, false, "[]OEnvVariable"},
    {"exec_GetShutdownActionScheduled", 'B', R, false, true, false, "OPowerActionSettings"},
    {"get_HardwareSnapshot", 'C', R, false, true, false, "OSysHardwareInfo"},
    {"get_VideoAdapters", 'C', R, false, true, false, "[]OMacVideoOut"},
    {"get_MemoryInformation", 'C', R, false, true, false, "OMacMemoryInfo"},
    {"get_MainBoardInformation", 'C', R, false, true, false, "OMacBaseBoardInfo"},
    {"get_Processors", 'C', R, false, true, false, "[]OMacCPU"},
    {"get_dmGetSystemSlots", 'D', R, false, true, false, "[]OMacSystemSlot"},
    {"get_dmGetBusDevices", 'D', R, false, true, false, "[]OMacBusDevice"},
    {"get_dmGetDevices", 'D', R, false, true, false, "[]OMacPnPDevice"},
    {"get_dmGetPortConnectors", 'D', R, false, true, false, "[]OMacBoardConnector"},
    {"get_Services", 'E', R, false, true, false, "[]OMacService"},
    {"get_Devices", 'E', R, false, true, false, "[]OMacService"},
    {"get_Service", 'E', R, false, true, false, "OMacService"},
    {"get_Shares", 'F', R, false, true, false, "[]OMacShare"},
    {"get_ShareConnections", 'F', R, false, true, false, "[]OMacShareCon"},
    {"get_OSessions", 'F', R, false, true, false, "[]OMacNetSession"},
    {"get_OFiles", 'F', R, false, true, false, "[]OMacOpenedFile"},
    {"get_Printers", 'G', R, false, true, false, "[]OPrinter"},
    {"get_LocalDrives", 'G', R, false, true, false, "[]OMacDrive"},
    {"get_LoggedInUsersInfo", 'I', R, false, true, false, "[]LoggedInUser"},
    {"get_WinSessionState", 'I', R, false, true, false, "OWinSessionState"},
    {"get_NetSettingsInfo", 'J', R, false, true, false, "OSysNetConfig"},
    {"get_LocalUsers", 'K', R, false, true, false, ""},
    {"get_LocalGroups", 'K', R, false, true, false, ""},
    {"get_IVPro_IsAMTReadyIP", 'L', R, false, false, true, ""},
    {"get_IVPro_WebPortalURL", 'L', R, false, false, true, ""},
    {"get_IVPro_PowerState", 'L', R, false, false, true, ""},
    {"get_IVPro_IsPowerMountedImage", 'L', R, false, false, true, ""},
    {"get_IVPro_PowerImageMountedHosts", 'L', R, false, false, true, ""},
    {"exec_IVPro_PowerOn", 'L', X, false, false, false, ""},
    {"exec_IVPro_PowerOff", 'L', X, false, false, false, ""},
    {"exec_IVPro_PowerRestart", 'L', X, false, false, false, ""},
    {"exec_IVPro_PowerRestartToBIOS", 'L', X, false, false, false, ""},
    {"exec_IVPro_PowerRestartToImage", 'L', X, false, false, false, ""},
    {"exec_IVPro_PowerMountImage", 'L', X, false, false, false, ""},
    {"exec_IVPro_PowerUnMountImage", 'L', X, false, false, false, ""},
    {"get_AgentsInfo", 'M', R, false, true, false, "OKesAgentInfo"},
    {"get_FileSystemObjects", 'N', R, false, true, false, "[]OFileSystemObject"},
    {"get_RegistryObjects", 'O', R, false, true, false, "[]ORegistryObject"},
    {"get_RunningProcesses", 'P', R, false, true, false, ""},
    // reads that waited on their collectors; actions: account, session, power, local accounts and agents
    {"get_StartupPrograms", 'B', R, false, true, false, "[]OWinStartupProgram"},
    {"get_wusSettings", 'H', R, false, true, false, "OMacWUS_Settings"},
    {"get_wusGetUpdates", 'H', R, false, true, false, "[]OMacWUS_Update"},
    {"get_wusGetHistory", 'H', R, false, true, false, "[]OMacWUS_History"},
    {"get_LoginHistory", 'I', R, false, true, false, "[]OWinLoginEvent"},
    {"get_RMCLogHistory", 'I', R, false, true, false, "[]ORCEvent"},
    {"get_Programs", 'P', R, false, true, false, "[]OSoftwareProduct"},
    {"SetInfo", 'A', X, false, false, false, ""},
    {"exec_DeleteObject", 'A', X, false, false, false, ""},
    {"exec_MoveObject", 'A', X, false, false, false, ""},
    {"exec_autoLoginConfig", 'B', X, false, true, false, ""},
    {"exec_autoLoginPrevent", 'B', X, false, true, false, ""},
    {"exec_SendPopupMessage", 'B', X, false, true, false, ""},
    {"exec_EnvVar_AddModify", 'B', X, false, true, false, ""},
    {"exec_EnvVar_Remove", 'B', X, false, true, false, ""},
    {"exec_GPUpdate", 'B', X, false, true, false, ""},
    {"exec_Shutdown", 'I', X, false, true, false, ""},
    {"exec_ComputerShutdownAction", 'I', X, false, true, false, ""},
    {"exec_CancelShutdownActionScheduled", 'I', X, false, true, false, ""},
    {"exec_LogoffUser", 'I', X, false, true, false, ""},
    {"exec_LockComputer", 'I', X, false, true, false, ""},
    {"exec_WakeOnLan", 'I', X, false, false, false, ""},
    {"exec_LocalUser_Add", 'K', X, false, true, false, ""},
    {"exec_LocalUser_Delete", 'K', X, false, true, false, ""},
    {"exec_LocalUser_Rename", 'K', X, false, true, false, ""},
    {"exec_LocalUser_SetPwd", 'K', X, false, true, false, ""},
    {"exec_LocalGroup_Add", 'K', X, false, true, false, ""},
    {"exec_LocalGroup_Delete", 'K', X, false, true, false, ""},
    {"exec_LocalGroup_Rename", 'K', X, false, true, false, ""},
    {"exec_LocalGroup_AddMember", 'K', X, false, true, false, ""},
    {"exec_LocalGroup_DeleteMember", 'K', X, false, true, false, ""},
    {"exec_InstallKesAgents", 'M', X, false, true, false, ""},
    {"exec_UnInstallKesAgents", 'M', X, false, true, false, ""},
    {"exec_SetAgentsComPort", 'M', X, false, true, false, ""},
    {"exec_SetRMCClientSettings", 'M', X, false, true, false, ""},
    {"exec_SetPostNotifyEmailSettings", 'M', X, false, true, false, ""},
    {"exec_SetPostNotifyCLogSettings", 'M', X, false, true, false, ""},
    // actions: hardware, devices, services, shares, printers and drives, Windows updates, child objects
    {"exec_dmScanHardwareChange", 'C', X, false, true, false, ""},
    {"exec_dmDisableDevice", 'D', X, false, true, false, ""},
    {"exec_dmRemoveDevice", 'D', X, false, true, false, ""},
    {"exec_dmRollbackDeviceDriver", 'D', X, false, true, false, ""},
    {"exec_dmUpdateDriverPnpDevice", 'D', X, false, true, false, ""},
    {"exec_Service_Start", 'E', X, false, true, false, ""},
    {"exec_Service_Stop", 'E', X, false, true, false, ""},
    {"exec_Service_Pause", 'E', X, false, true, false, ""},
    {"exec_Service_Resume", 'E', X, false, true, false, ""},
    {"exec_Service_ReStart", 'E', X, false, true, false, ""},
    {"exec_Service_SetInfo", 'E', X, false, true, false, ""},
    {"exec_Service_setStartUpType", 'E', X, false, true, false, ""},
    {"exec_Service_setLogonAsSys", 'E', X, false, true, false, ""},
    {"exec_Service_setLogonAs", 'E', X, false, true, false, ""},
    {"exec_Service_Uninstall", 'E', X, false, true, false, ""},
    {"exec_Share_Add", 'F', X, false, true, false, ""},
    {"exec_Share_Modify", 'F', X, false, true, false, ""},
    {"exec_Share_Remove", 'F', X, false, true, false, ""},
    {"exec_NetSessionDel", 'F', X, false, true, false, ""},
    {"exec_NetOFileDel", 'F', X, false, true, false, ""},
    {"exec_localPrinter_Remove", 'G', X, false, true, false, ""},
    {"exec_localPrinter_Share", 'G', X, false, true, false, ""},
    {"exec_localPrinter_UnShare", 'G', X, false, true, false, ""},
    {"exec_userPrinter_Add", 'G', X, false, true, false, ""},
    {"exec_userPrinter_Remove", 'G', X, false, true, false, ""},
    {"exec_Printer_SetAsUserDefault", 'G', X, false, true, false, ""},
    {"exec_NetMap_Add", 'G', X, false, true, false, ""},
    {"exec_NetMap_SetPersistent", 'G', X, false, true, false, ""},
    {"exec_NetMap_Remove", 'G', X, false, true, false, ""},
    {"exec_wusSetSettings", 'H', X, false, true, false, ""},
    {"exec_wusDownloadAllUpt", 'H', X, false, true, false, ""},
    {"exec_wusInstallAllUpt", 'H', X, false, true, false, ""},
    {"exec_wusDownloadUpt", 'H', X, false, true, false, ""},
    {"exec_wusDownloadUpts", 'H', X, false, true, false, ""},
    {"exec_wusInstallUpt", 'H', X, false, true, false, ""},
    {"exec_wusInstallUpts", 'H', X, false, true, false, ""},
    {"exec_wusStartWUSsvc", 'H', X, false, true, false, ""},
    {"exec_ChildEnvVariable_DeleteObject", 'B', X, false, true, false, ""},
    {"exec_ChildEnvVariable_SetValue", 'B', X, false, true, false, ""},
    {"exec_ChildNetworkMap_DeleteObject", 'G', X, false, true, false, ""},
    {"exec_ChildNetworkMap_SetPersistent", 'G', X, false, true, false, ""},
    {"exec_ChildNetworkMap_SetNonPersistent", 'G', X, false, true, false, ""},
    {"exec_ChildPrinter_DeleteObject", 'G', X, false, true, false, ""},
    {"exec_ChildPrinter_Share", 'G', X, false, true, false, ""},
    {"exec_ChildPrinter_UnShare", 'G', X, false, true, false, ""},
    {"exec_ChildProcess_DeleteObject", 'P', X, false, true, false, ""},
    {"exec_ChildStartup_DeleteObject", 'B', X, false, true, false, ""},
    {"exec_ChildStartup_Disable", 'B', X, false, true, false, ""},
    {"exec_ChildStartup_ReEnable", 'B', X, false, true, false, ""},
    {"exec_ChildProgram_UnInstall", 'P', X, false, true, false, ""},
    {"exec_ChildProgram_Repair", 'P', X, false, true, false, ""},
    {"exec_ChildService_DeleteObject", 'E', X, false, true, false, ""},
    {"exec_ChildService_Start", 'E', X, false, true, false, ""},
    {"exec_ChildService_Stop", 'E', X, false, true, false, ""},
    {"exec_ChildService_Restart", 'E', X, false, true, false, ""},
    {"exec_ChildShare_DeleteObject", 'F', X, false, true, false, ""},
    // actions: network, files, registry, processes and software
    {"exec_RenameComputer", 'J', X, false, true, false, ""},
    {"exec_JoinDomainWgrp", 'J', X, false, true, false, ""},
    {"exec_SetPrimaryDNSsuffix", 'J', X, false, true, false, ""},
    {"exec_fwSetFirewallOn", 'J', X, false, true, false, ""},
    {"exec_ipSetDefaultGW", 'J', X, false, true, false, ""},
    {"exec_ipSetNetSetting", 'J', X, false, true, false, ""},
    {"exec_ipEnableDHCP_IP", 'J', X, false, true, false, ""},
    {"exec_ipRenewDHCPLease", 'J', X, false, true, false, ""},
    {"exec_ipSetStatic_DNS", 'J', X, false, true, false, ""},
    {"exec_ipAddStatic_DNS", 'J', X, false, true, false, ""},
    {"exec_ipCheckLastActionStatus", 'J', X, false, true, false, ""},
    {"exec_fileCopyFile", 'N', X, false, true, false, ""},
    {"exec_fileRemoveFile", 'N', X, false, true, false, ""},
    {"exec_fileCopyDir", 'N', X, false, true, false, ""},
    {"exec_fileMakeDirectory", 'N', X, false, true, false, ""},
    {"exec_fileRemoveDirectory", 'N', X, false, true, false, ""},
    {"exec_fileTransferFile", 'N', X, false, true, false, ""},
    {"exec_fileTransferDir", 'N', X, false, true, false, ""},
    {"exec_fileReceiveFile", 'N', X, false, true, false, ""},
    {"exec_registrySetValue", 'O', X, false, true, false, ""},
    {"exec_registrySetMZStringValue", 'O', X, false, true, false, ""},
    {"exec_registrySetBinaryValue", 'O', X, false, true, false, ""},
    {"exec_registryDelValue", 'O', X, false, true, false, ""},
    {"exec_registryAddKey", 'O', X, false, true, false, ""},
    {"exec_registryDelKey", 'O', X, false, true, false, ""},
    {"exec_registryApplyRegFile", 'O', X, false, true, false, ""},
    {"exec_Process_StartNew", 'P', X, false, true, false, ""},
    {"exec_Process_Kill", 'P', X, false, true, false, ""},
    {"exec_Batch", 'P', X, false, true, false, ""},
    {"exec_SoftwareInstall", 'P', X, false, true, false, ""},
    {"exec_SoftwareReinstall", 'P', X, false, true, false, ""},
    {"exec_SoftwareUpgrade", 'P', X, false, true, false, ""},
    {"exec_SoftwareUninstall", 'P', X, false, true, false, ""},
};
static_assert(std::size(kMembers) == M_MemberCount, "one row per member id, in id order");

}  // namespace

std::span<const ComputerMember> ComputerMembers() { return kMembers; }

const ComputerMember& ComputerMemberRow(MemberId id) { return kMembers[id]; }

const ComputerMember* FindComputerMember(std::string_view name) {
  for (const ComputerMember& row : kMembers)
    if (name == row.name) return &row;
  return nullptr;
}

}  // namespace kescomputer

namespace {

struct CodeText {
  std::int32_t code;
  const char* text;
};

template <std::size_t N>
QString Lookup(const CodeText (&table)[N], std::int32_t code, const char* otherwise) {
  for (const CodeText& row : table)
    if (row.code == code) return QString::fromUtf8(row.text);
  return QString::fromUtf8(otherwise);
}

// Win32_ComputerSystem.DomainRole.
constexpr CodeText kDomainRoles[] = {
    {0, "Standalone Workstation"}, {1, "Member Workstation"},        {2, "Standalone Server"},
    {3, "Member Server"},          {4, "Backup Domain Controller"}, {5, "Primary Domain Controller"},
};

// The product suite bits of the version record.
constexpr CodeText kSuiteBits[] = {
    {0x0001, "Small Business Server"},
    {0x0002, "Enterprise"},
    {0x0004, "BackOffice"},
    {0x0008, "Communications"},
    {0x0010, "Terminal Services"},
    {0x0020, "Small Business Server (Restricted)"},
    {0x0040, "Embedded"},
    {0x0080, "Datacenter"},
    {0x0100, "Single User Terminal Services"},
    {0x0200, "Home Edition"},
    {0x0400, "Web Edition"},
    {0x2000, "Storage Server"},
    {0x4000, "Compute Cluster"},
    {0x8000, "Home Server"},
};

// Win32_ComputerSystem.WakeUpType.
constexpr CodeText kWakeTypes[] = {
    {0, "Reserved"},   {1, "Other"},        {2, "Unknown"},   {3, "APM Timer"},         {4, "Modem Ring"},
    {5, "LAN Remote"}, {6, "Power Switch"}, {7, "PCI PME#"}, {8, "AC Power Restored"},
};

// Windows language identifiers.
constexpr CodeText kLanguages[] = {
    {0x0401, "Arabic (Saudi Arabia)"},
    {0x0404, "Chinese (Traditional)"},
    {0x0405, "Czech"},
    {0x0406, "Danish"},
    {0x0407, "German (Germany)"},
    {0x0408, "Greek"},
    {0x0409, "English (United States)"},
    {0x040B, "Finnish"},
    {0x040C, "French (France)"},
    {0x040D, "Hebrew"},
    {0x040E, "Hungarian"},
    {0x0410, "Italian (Italy)"},
    {0x0411, "Japanese"},
    {0x0412, "Korean"},
    {0x0413, "Dutch (Netherlands)"},
    {0x0414, "Norwegian (Bokmal)"},
    {0x0415, "Polish"},
    {0x0416, "Portuguese (Brazil)"},
    {0x0419, "Russian"},
    {0x041D, "Swedish"},
    {0x041F, "Turkish"},
    {0x0804, "Chinese (Simplified)"},
    {0x0807, "German (Switzerland)"},
    {0x0809, "English (United Kingdom)"},
    {0x0816, "Portuguese (Portugal)"},
    {0x0C07, "German (Austria)"},
    {0x0C09, "English (Australia)"},
    {0x0C0A, "Spanish (Spain)"},
    {0x0C0C, "French (Canada)"},
    {0x1009, "English (Canada)"},
};

// SMBIOS chassis types 1 to 24.
constexpr CodeText kChassisTypes[] = {
    {1, "Other"},
    {2, "Unknown"},
    {3, "Desktop"},
    {4, "Low Profile Desktop"},
    {5, "Pizza Box"},
    {6, "Mini Tower"},
    {7, "Tower"},
    {8, "Portable"},
    {9, "Laptop"},
    {10, "Notebook"},
    {11, "Hand Held"},
    {12, "Docking Station"},
    {13, "All in One"},
    {14, "Sub Notebook"},
    {15, "Space-Saving"},
    {16, "Lunch Box"},
    {17, "Main System Chassis"},
    {18, "Expansion Chassis"},
    {19, "SubChassis"},
    {20, "Bus Expansion Chassis"},
    {21, "Peripheral Chassis"},
    {22, "Storage Chassis"},
    {23, "Rack Mount Chassis"},
    {24, "Sealed-Case PC"},
};

// SMBIOS on-board device types.
constexpr CodeText kBoardDevices[] = {
    {1, "Other"},    {2, "Unknown"},        {3, "Video"},           {4, "SCSI Controller"}, {5, "Ethernet"},
    {6, "Token Ring"}, {7, "Sound"},        {8, "PATA Controller"}, {9, "SATA Controller"}, {10, "SAS Controller"},
};

}  // namespace

QString CKesComputer::osinfo_GetDomainRoleString(std::int32_t role) { return Lookup(kDomainRoles, role, "Unknown"); }

QString CKesComputer::osinfo_GetProductSuiteString(std::int32_t suiteMask) {
  QStringList names;
  for (const CodeText& bit : kSuiteBits)
    if (static_cast<std::uint32_t>(suiteMask) & static_cast<std::uint32_t>(bit.code))
      names << QString::fromUtf8(bit.text);
  return names.join(QStringLiteral(", "));
}

QString CKesComputer::osinfo_GetWakeTypeString(std::int32_t wakeType) {
  return Lookup(kWakeTypes, wakeType, "Unknown");
}

QString CKesComputer::osinfo_GetOSLanguageString(std::int32_t lcid) {
  for (const CodeText& row : kLanguages)
    if (row.code == lcid) return QString::fromUtf8(row.text);
  char text[32];
  std::snprintf(text, sizeof text, "Unknown (0x%04X)", static_cast<unsigned>(lcid));
  return QString::fromUtf8(text);
}

QString CKesComputer::osinfo_GetChassisTypeString(std::int32_t chassisMask) {
  QStringList names;
  for (const CodeText& row : kChassisTypes)
    if (static_cast<std::uint32_t>(chassisMask) & (1u << (row.code - 1))) names << QString::fromUtf8(row.text);
  return names.isEmpty() ? QStringLiteral("Unknown") : names.join(QStringLiteral(", "));
}

QString CKesComputer::boarddev_GetTypeString(std::int32_t type) { return Lookup(kBoardDevices, type, "Unknown"); }
