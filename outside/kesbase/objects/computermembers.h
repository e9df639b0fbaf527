// The members of CKesComputer that reach a computer, kept as data: one row per member with its family,
// whether it reads or acts, whether the identity cache may answer it, whether the target must be on,
// and the record class it fills. The public members forward to their row, and the rows drive the checks
// every call makes. Read-only data; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kescomputer {

enum class MemberKind : std::uint8_t { Read, Action };

struct ComputerMember {
  const char* name;
  char family;  // 'A' .. 'P'
  MemberKind kind;
  bool cacheable;  // the identity cache answers it while caching is 1
  bool needsOn;    // an object whose target does not answer gets 0x80070035
  bool isStatic;   // takes a computer name or address instead of a bound object
  // The record class it fills: "OMacService" for one record, "[]OMacService" for a list of them,
  // "" for none.
  const char* record;
};

// In this order; the public members name their row by this id.
enum MemberId : std::uint16_t {
  M_Bind,
  M_BindResolve,
  M_get_NetworkName,
  M_get_NetworkFriendlyName,
  M_get_IPAddress,
  M_IsPingable,
  M_fastcheck_CanConnectViaAgents,
  M_get_CredentialsRealm,
  M_get_ActInfo,
  M_get_OSInfo,
  M_fastget_OSInformation,
  M_get_autoLoginInfo,
  M_get_SysEnvVariables,
  M_get_UserEnvVariables,
  M_exec_GetShutdownActionScheduled,
  M_get_HardwareSnapshot,
  M_get_VideoAdapters,
  M_get_MemoryInformation,
  M_get_MainBoardInformation,
  M_get_Processors,
  M_get_dmGetSystemSlots,
  M_get_dmGetBusDevices,
  M_get_dmGetDevices,
  M_get_dmGetPortConnectors,
  M_get_Services,
  M_get_Devices,
  M_get_Service,
  M_get_Shares,
  M_get_ShareConnections,
  M_get_OSessions,
  M_get_OFiles,
  M_get_Printers,
  M_get_LocalDrives,
  M_get_LoggedInUsersInfo,
  M_get_WinSessionState,
  M_get_NetSettingsInfo,
  M_get_LocalUsers,
  M_get_LocalGroups,
  M_get_IVPro_IsAMTReadyIP,
  M_get_IVPro_WebPortalURL,
  M_get_IVPro_PowerState,
  M_get_IVPro_IsPowerMountedImage,
  M_get_IVPro_PowerImageMountedHosts,
  M_exec_IVPro_PowerOn,
  M_exec_IVPro_PowerOff,
  M_exec_IVPro_PowerRestart,
  M_exec_IVPro_PowerRestartToBIOS,
  M_exec_IVPro_PowerRestartToImage,
  M_exec_IVPro_PowerMountImage,
  M_exec_IVPro_PowerUnMountImage,
  M_get_AgentsInfo,
  M_get_FileSystemObjects,
  M_get_RegistryObjects,
  M_get_RunningProcesses,
  // reads that waited on their collectors; actions: account, session, power, local accounts and agents
  M_get_StartupPrograms,
  M_get_wusSettings,
  M_get_wusGetUpdates,
  M_get_wusGetHistory,
  M_get_LoginHistory,
  M_get_RMCLogHistory,
  M_get_Programs,
  M_SetInfo,
  M_exec_DeleteObject,
  M_exec_MoveObject,
  M_exec_autoLoginConfig,
  M_exec_autoLoginPrevent,
  M_exec_SendPopupMessage,
  M_exec_EnvVar_AddModify,
  M_exec_EnvVar_Remove,
  M_exec_GPUpdate,
  M_exec_Shutdown,
  M_exec_ComputerShutdownAction,
  M_exec_CancelShutdownActionScheduled,
  M_exec_LogoffUser,
  M_exec_LockComputer,
  M_exec_WakeOnLan,
  M_exec_LocalUser_Add,
  M_exec_LocalUser_Delete,
  M_exec_LocalUser_Rename,
  M_exec_LocalUser_SetPwd,
  M_exec_LocalGroup_Add,
  M_exec_LocalGroup_Delete,
  M_exec_LocalGroup_Rename,
  M_exec_LocalGroup_AddMember,
  M_exec_LocalGroup_DeleteMember,
  M_exec_InstallKesAgents,
  M_exec_UnInstallKesAgents,
  M_exec_SetAgentsComPort,
  M_exec_SetRMCClientSettings,
  M_exec_SetPostNotifyEmailSettings,
  M_exec_SetPostNotifyCLogSettings,
  M_MemberCount
};

std::span<const ComputerMember> ComputerMembers();
const ComputerMember& ComputerMemberRow(MemberId id);
// The row of a member by its exact name; null when there is none.
const ComputerMember* FindComputerMember(std::string_view name);

}  // namespace kescomputer
