// KesBase's computer object: a computer of the network bound by its directory entry, its NT name or a
// plain name, the DNS name or an address, with the reads the Operator service and the scope objects call
// (get_ members), the display texts of the codes they carry, and the Intel vPro host queries and power
// actions. Reads reach the computer through its ComputerLink under the effective account's token (an
// alternate credential registered for the computer or its domain, else the process user).
//
// Names this module chose:
// - kind() is KES_OTYPE_COMPUTER; m_NoUIPair[2] is the UI-generation pair (1: generate none; no UI is
//   ever shown); SetComPort(0) means the options' communication port.
// - Every member first empties the caller's record or list. An unbound object answers E_HANDLE
//   (0x80070006); a target that is off or not reached answers 0x80070035 for the members that need it
//   on (vPro, identity and the bind still work).
// - The identity cache (names, address, realm, account information) answers while m_CachingPair[0] is 1,
//   lives 60 s on the machines' clock and is dropped by ResetCacheData and by every action.
// - GetLastErrorString() is the text of the calling thread's last failure on this object.
//
// Thread-safety: one bound object serves any number of threads at once; the switches are atomic, the
// caches sit under the object's locks. Binding again while other threads use the object is the caller's
// to avoid.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <QString>
#include <QStringList>

#include "core/retcode.h"
#include "outside/kesbase/objects/childobjects.h"
#include "outside/kesbase/objects/agentlink.h"
#include "outside/kesbase/objects/computerlink.h"
#include "outside/kesbase/objects/computermembers.h"
#include "outside/kesbase/objects/credentials.h"
#include "outside/kesbase/objects/group.h"
#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/objects/user.h"
#include "outside/kesbase/objects/vpro.h"
#include "records/inventoryrecords.h"
#include "transport/address.h"

class CKesComputer : public CKesRootObject {
 public:
  CKesComputer();
  ~CKesComputer() override;

  // --- binding and identity ---------------------------------------------------------------------
  // "LDAP://..." of a computer entry, "WinNT://DOMAIN/NAME,computer", or a plain name. A computer with a
  // machine root binds whatever its power; a name the network does not have gives 0x80070035.
  HRESULT Bind(const char16_t* bindString) override;
  // "NAME", "DOMAIN/NAME", "DOMAIN\NAME", a DNS name or an IPv4 address of a computer of the network.
  HRESULT BindResolve(const char16_t* name) override;

  // The account name without the "$" of computer accounts.
  QString get_SamAccountName() const override;
  // The computer's NetBIOS name; empty while unbound.
  QString get_NetworkName() const;
  // fullyQualified: the DNS name ("ws01.kestrava.test") when the computer has one; else the NetBIOS name.
  QString get_NetworkFriendlyName(int fullyQualified);
  // The computer's first IPv4 address.
  HRESULT get_IPAddress(QString& out);
  // 1 when the computer answers an echo. `address` gets the address asked, `responseMs` (may be null)
  // the round trip or 0. fresh: resolve the address again instead of using the cached one; timeoutMs -1:
  // the options' connectivity time-out.
  int IsPingable(int fresh, int timeoutMs, NetworkCom::ONetAddress address, long* responseMs);
  // 1 when the computer's agent, at its "addresses" entry (the port of the options' word 9 when set),
  // answers command 3 as the account registered for the computer, else the process's own, within timeoutMs (-1: the options' connectivity
  // time-out); 0 for a computer without an entry, or a listener that is not an agent.
  static int fastcheck_CanConnectViaAgents(const char16_t* computer, int timeoutMs = -1);
  HRESULT get_CredentialsRealm(KesCredentials::KESCRED_REALM& out);
  // The computer's account: its directory entry, or for a computer outside a domain its names alone.
  HRESULT get_ActInfo(Services::KCoS::Operator::OMacAccountInfo record);
  QString GetLastErrorString() const;
  // The agent's TCP port for this object; 0: the options' port.
  void SetComPort(int port);
  // How this object reaches its computer, in place of the process's KESTRAVA_KESBASE_LINK: auto takes the
  // agent while it answers (chosen at first use, kept 60 s with the identity cache), agent never falls
  // back, direct never contacts the agent. Operations without an agent command go direct in every mode.
  void SetLinkMode(kescomputer::LinkMode mode);
  // The mode this object reaches its computer in: its own, else the process's.
  kescomputer::LinkMode GetLinkMode() const;
  WORD GetComPort() const;
  void ResetCacheData() override;

  // --- operating system ------------------------------------------------------------------------
  HRESULT get_OSInfo(Services::KCoS::Operator::OOSInfoSnapshot record);
  // The basic record of a computer by name, without a bound object. `reserved` is not used.
  static HRESULT fastget_OSInformation(const char16_t* computer, Services::KCoS::Operator::OOSInfoSnapshot record,
                                       void* reserved = nullptr);
  static QString osinfo_GetDomainRoleString(std::int32_t role);
  static QString osinfo_GetProductSuiteString(std::int32_t suiteMask);
  static QString osinfo_GetWakeTypeString(std::int32_t wakeType);
  // "Unknown (0x%04X)" for a language the table does not name.
  static QString osinfo_GetOSLanguageString(std::int32_t lcid);
  // The chassis bits (bit n-1 for SMBIOS chassis type n) as names joined by ", ".
  static QString osinfo_GetChassisTypeString(std::int32_t chassisMask);
  HRESULT get_autoLoginInfo(Services::KCoS::Operator::OWAutoLoginInfo record);
  HRESULT get_SysEnvVariables(CoreObjects::ODataObjectList list);
  // user: "DOMAIN\user"; null or empty for the console user.
  HRESULT get_UserEnvVariables(CoreObjects::ODataObjectList list, const char16_t* user);
  // The shutdown the computer has pending: "ActType" 1 shutdown or 2 restart, "Schl" its time in seconds
  // since 1970, "Reboot", "FORCE", "MsgTxt"; an empty record when none is pending.
  HRESULT exec_GetShutdownActionScheduled(Services::KCoS::Operator::OPowerActionSettings record);

  // --- hardware --------------------------------------------------------------------------------
  HRESULT get_HardwareSnapshot(Services::KCoS::Operator::OSysHardwareInfo record);
  HRESULT get_VideoAdapters(CoreObjects::ODataObjectList list);
  HRESULT get_MemoryInformation(Services::KCoS::Operator::OMacMemoryInfo record);
  HRESULT get_MainBoardInformation(Services::KCoS::Operator::OMacBaseBoardInfo record);
  // useWmi 0: from the registry's processor keys.
  HRESULT get_Processors(CoreObjects::ODataObjectList list, int useWmi);
  static QString boarddev_GetTypeString(std::int32_t type);
  HRESULT get_dmGetSystemSlots(CoreObjects::ODataObjectList list);
  HRESULT get_dmGetBusDevices(CoreObjects::ODataObjectList list);
  HRESULT get_dmGetDevices(CoreObjects::ODataObjectList list);
  HRESULT get_dmGetPortConnectors(CoreObjects::ODataObjectList list);

  // --- services, shares, sessions ----------------------------------------------------------------
  HRESULT get_Services(CoreObjects::ODataObjectList list);
  HRESULT get_Devices(CoreObjects::ODataObjectList list);
  HRESULT get_Service(const char16_t* name, Services::KCoS::Operator::OMacService record);
  HRESULT get_Shares(CoreObjects::ODataObjectList list);
  // Null or empty share: the connections of every share.
  HRESULT get_ShareConnections(CoreObjects::ODataObjectList list, const char16_t* share);
  HRESULT get_OSessions(CoreObjects::ODataObjectList list);
  // Files below path opened by user, each filter only when given.
  HRESULT get_OFiles(CoreObjects::ODataObjectList list, const char16_t* path, const char16_t* user);

  // --- printers and drives -----------------------------------------------------------------------
  // computerWide: the computer's printers (the user's default marked); perUser: the user's printer
  // connections. user: "DOMAIN\user", null for the console user.
  HRESULT get_Printers(CoreObjects::ODataObjectList list, const char16_t* user, int computerWide, int perUser);
  // computerWide: the computer's drives; perUser: the user's drive maps.
  HRESULT get_LocalDrives(CoreObjects::ODataObjectList list, const char16_t* user, int computerWide, int perUser);

  // --- users and sessions ------------------------------------------------------------------------
  // One user handle per session with a user ("BindString", "Name", "UNCName", "Type" 2 and the session's
  // "sess*" keys); 0x800704DD, with the list empty, when nobody is logged on.
  HRESULT get_LoggedInUsersInfo(CoreObjects::ODataObjectList list);
  HRESULT get_WinSessionState(Services::KCoS::Operator::OWinSessionState record);
  HRESULT get_NetSettingsInfo(Services::KCoS::Operator::OSysNetConfig record);
  // The computer's local users and groups as bound CKesUser and CKesGroup objects.
  HRESULT get_LocalUsers(CKesRootObjectList& out);
  HRESULT get_LocalGroups(CKesRootObjectList& out);

  // --- Intel vPro ----------------------------------------------------------------------------------
  // host: a computer's name, address or its management engine's address. `reserved` is not used.
  static int get_IVPro_IsAMTReadyIP(const char16_t* host, int* tls, int reserved);
  static QString get_IVPro_WebPortalURL(const char16_t* host);
  static retcode get_IVPro_PowerState(const char16_t* host, IntelVPro::PowerState& state);
  // The image the host's engine has mounted; empty when none.
  static QString get_IVPro_IsPowerMountedImage(const char16_t* host);
  // Appends the names of the computers whose engine has an image mounted.
  static retcode get_IVPro_PowerImageMountedHosts(QStringList& hosts);
  retcode exec_IVPro_PowerOn();
  retcode exec_IVPro_PowerOff();
  retcode exec_IVPro_PowerRestart();
  retcode exec_IVPro_PowerRestartToBIOS();
  retcode exec_IVPro_PowerRestartToImage(const char16_t* image);
  retcode exec_IVPro_PowerMountImage(const char16_t* image);
  retcode exec_IVPro_PowerUnMountImage();

  // --- agents, registry, processes -----------------------------------------------------------------
  // "IsInst" when the agent's service is installed, "version" its product version, "NeedsUpt" when that
  // differs from "vCurrent". `reserved` is not used.
  HRESULT get_AgentsInfo(Services::KCoS::Operator::OKesAgentInfo record, int reserved);
  // The entries of a folder of the computer, with recurse also those below it, as CKesComputerFileObject
  // children, listed as the run-as choice says (0 the local system, 1 the console user, 2 the effective
  // account, 3 the account it names).
  HRESULT get_FileSystemObjects(const char16_t* folder, int recurse, CKesChildObjectList& out,
                                Services::KCoS::Operator::ORunAsMode runAs);
  // The sub keys and values of a key ("HKEY_LOCAL_MACHINE\..."), with recurse also those below it, as
  // CKesComputerRegistryObject children.
  HRESULT get_RegistryObjects(const char16_t* path, int recurse, CKesChildObjectList& out);
  // The running processes as CKesComputerProcess children, the idle process first.
  HRESULT get_RunningProcesses(CKesChildObjectList& out);

  // --- reads that waited on their collectors; actions: account, session, power, local accounts, agents ---
  // The programs started at logon, for the machine and for each user with an interactive session.
  HRESULT get_StartupPrograms(CoreObjects::ODataObjectList list);
  HRESULT get_wusSettings(Services::KCoS::Operator::OMacWUS_Settings record);
  // The updates neither installed nor hidden; offline: what the computer already knows.
  HRESULT get_wusGetUpdates(CoreObjects::ODataObjectList list, int offline);
  // The newest `count` entries of the update history.
  HRESULT get_wusGetHistory(CoreObjects::ODataObjectList list, unsigned long count);
  // The computer's login history, newest first.
  HRESULT get_LoginHistory(CoreObjects::ODataObjectList list);
  // The remote-control sessions of the computer, newest first.
  HRESULT get_RMCLogHistory(CoreObjects::ODataObjectList list);
  // The installed software products.
  HRESULT get_Programs(CoreObjects::ODataObjectList list);

  // The computer's directory account. The setters stage; SetInfo writes what is staged in one write, or
  // nothing. Delete and move act on the account at once; a computer without a directory account answers
  // 0x80070032 to them.
  HRESULT set_AccountDisabled(int value);
  HRESULT set_Description(const QString& value);
  HRESULT set_Location(const QString& value);
  HRESULT SetInfo() override;
  HRESULT exec_DeleteObject() override;
  HRESULT exec_MoveObject(const QString& container) override;

  // info: "AutoLogin", "ForceAutoLogin", "AutoLoginUser", "AutoLoginPwd" (the console's mask keeps the
  // stored password).
  HRESULT exec_autoLoginConfig(Services::KCoS::Operator::OWAutoLoginInfo info);
  // On: until somebody logs on to the console, the next automatic logon does not happen.
  HRESULT exec_autoLoginPrevent(int prevent);
  // A message for a user ("DOMAIN\user"; null: the console's user) who can see it now. Nobody at the
  // console: with scheduleIfNoUser it waits in the computer's scheduled events for the console's next
  // user, else 0x800704DD, as for a named user who is not logged on. `type` is carried into the journal.
  HRESULT exec_SendPopupMessage(const char16_t* message, const char16_t* signature, int type, int scheduleIfNoUser,
                                const char16_t* user);
  // A user variable (isUser) of `user` (null: the console's user), else a system variable. append: the
  // value goes after the current one, separated by ";".
  HRESULT exec_EnvVar_AddModify(const char16_t* name, const char16_t* value, int isUser, const char16_t* user,
                                int append);
  HRESULT exec_EnvVar_Remove(const char16_t* name, int isUser, const char16_t* user);
  // `reserved` is not used.
  HRESULT exec_GPUpdate(int machineSide, int userSide, int force, int wait, void* reserved);

  // kind 0 power off, 2 restart, 3 stand by, 4 restart in safe mode (0x80070057 for others); a valid
  // `when` plans the action in the computer's scheduled events instead. A restart with waitForReboot
  // returns once the computer has booted again or waitMinutes have passed.
  HRESULT exec_Shutdown(int kind, int canAbort, int timeoutSeconds, const KESTIMESTAMP& when, int force,
                        const char16_t* message, int waitForReboot, int waitMinutes);
  // The power-action record as the Operator service passes it: "ActType" 1, 2, 4, 9, 10 act on the
  // computer, 3 logs the console's user off, 12 every user; a "Schl" plans the action; 7 and 5 fill the
  // record with the planned or pending action ("ActType" 0 when none), 8 cancels it.
  HRESULT exec_ComputerShutdownAction(Services::KCoS::Operator::OPowerActionSettings settings);
  // The planned action and a pending countdown go; 0x8007045C when there is neither.
  HRESULT exec_CancelShutdownActionScheduled();
  // user null: the console's user. 0x800704DD when nobody is logged on there.
  HRESULT exec_LogoffUser(int canAbort, int timeoutSeconds, const KESTIMESTAMP& when, int force,
                          const char16_t* message, const char16_t* user);
  HRESULT exec_LockComputer(const char16_t* user);
  // mac: "00:1A:2B:3C:4D:5E", null for the computer's own adapter; `address` and `subnetMask` name where
  // the packet goes on a real network and are carried into the journal. waitSeconds >= 0: wait that long
  // for the computer to answer (0x800705B4 when it does not).
  HRESULT exec_WakeOnLan(const char16_t* mac, const char16_t* address, const char16_t* subnetMask, int waitSeconds);

  // Local accounts of the computer. The add members bind `account`, when given, to the new account.
  HRESULT exec_LocalUser_Add(const char16_t* name, CKesUser* account);
  HRESULT exec_LocalUser_Delete(const char16_t* name);
  HRESULT exec_LocalUser_Rename(const char16_t* name, const char16_t* newName);
  HRESULT exec_LocalUser_SetPwd(const char16_t* name, const char16_t* password);
  HRESULT exec_LocalGroup_Add(const char16_t* name, CKesGroup* account);
  HRESULT exec_LocalGroup_Delete(const char16_t* name);
  HRESULT exec_LocalGroup_Rename(const char16_t* name, const char16_t* newName);
  // member: "DOMAIN\name" of a user or group the computer can look up.
  HRESULT exec_LocalGroup_AddMember(const char16_t* group, const char16_t* member);
  HRESULT exec_LocalGroup_DeleteMember(const char16_t* group, const char16_t* member);

  // Our agent on the computer: its service "Agentwright" and the version it registers. `flags` is carried
  // for the callers (1). Uninstalling an agent that is not there answers 0x80070424; the computer has no
  // earlier agents, so removeLegacy finds none.
  HRESULT exec_InstallKesAgents(int flags);
  HRESULT exec_UnInstallKesAgents(int flags, int removeLegacy);
  // The agent's settings, where it reads its own values. 0x80070057 for a value outside the setting's
  // range (a port outside 1 to 65535), and then nothing is written.
  HRESULT exec_SetAgentsComPort(int port, int restartAgents);
  HRESULT exec_SetRMCClientSettings(int preAction, int postAction, int notifyScreen, int notifyEmail,
                                    int notifyCentralLog, int noVisualNotification, int visualTimeoutSeconds,
                                    int promptTimeoutSeconds, int lockedCancelsPrompt, int authorizeLocalAdmins);
  HRESULT exec_SetPostNotifyEmailSettings(int enable, const char16_t* recipients, const char16_t* sender,
                                          const char16_t* subject, const char16_t* server, int port,
                                          const char16_t* account, const char16_t* password);
  HRESULT exec_SetPostNotifyCLogSettings(int enable, const char16_t* path, const char16_t* lineFormat);
  // --- actions: hardware, devices, services, shares, printers and drives, Windows updates, child objects
  // Each needs the target on (0x80070035) and the right to change it (0x80070005); the stores change
  // through the target's collectors and stand-ins. Texts may be null (the empty text).

  // Re-enumerates the device's devnode, else the parent of the class's first present device, else the
  // whole tree; normal 0 retries installations.
  HRESULT exec_dmScanHardwareChange(int normal, const char16_t* deviceId, const char16_t* classGuid);
  // disable 0 enables the device again. 0x800704B0 for a device that is not present.
  HRESULT exec_dmDisableDevice(const char16_t* deviceId, int disable);
  // *needReboot (may be null) becomes 1 when the removal asks for a restart.
  HRESULT exec_dmRemoveDevice(const char16_t* deviceId, int* needReboot);
  // Not supported: 0x80070032, nothing changed.
  HRESULT exec_dmRollbackDeviceDriver(const char16_t* deviceId, int* needReboot);
  // Succeeds for a present device and changes nothing, as the agent answers.
  HRESULT exec_dmUpdateDriverPnpDevice(const char16_t* deviceId, const char16_t* infPath, int force, int readOnly,
                                       int* needReboot);

  // 0x80070424 for a service the computer does not have. With wait, up to timeoutMs for the new state.
  HRESULT exec_Service_Start(const char16_t* name, int wait, unsigned long timeoutMs);
  HRESULT exec_Service_Stop(const char16_t* name, int wait, unsigned long timeoutMs);
  HRESULT exec_Service_Pause(const char16_t* name, int wait, unsigned long timeoutMs);
  HRESULT exec_Service_Resume(const char16_t* name, int wait, unsigned long timeoutMs);
  HRESULT exec_Service_ReStart(const char16_t* name, unsigned long timeoutMs);
  // The record's "Name" service gets its numbers, account, display name and description.
  HRESULT exec_Service_SetInfo(Services::KCoS::Operator::OMacService service);
  // 0 boot, 1 system, 2 automatic, 3 manual, 4 disabled; others 0x80070057.
  HRESULT exec_Service_setStartUpType(const char16_t* name, long startType);
  // Runs as LocalSystem; interactive 1 lets it interact with the desktop.
  HRESULT exec_Service_setLogonAsSys(const char16_t* name, int interactive);
  // An empty account gives 0x80070057.
  HRESULT exec_Service_setLogonAs(const char16_t* name, const char16_t* account, const char16_t* password);
  HRESULT exec_Service_Uninstall(const char16_t* name);

  HRESULT exec_Share_Add(const char16_t* name, const char16_t* path, const char16_t* comment);
  // maxUses -1: unlimited. 0x80070906 for a share the computer does not have.
  HRESULT exec_Share_Modify(const char16_t* name, const char16_t* comment, int maxUses);
  HRESULT exec_Share_Remove(const char16_t* name);
  // The sessions of a client and/or user; with neither, every session.
  HRESULT exec_NetSessionDel(const char16_t* client, const char16_t* user);
  // The file server's own answer: 0x8007090A for an id that is not open.
  HRESULT exec_NetOFileDel(DWORD fileId);

  // Printers by queue name; connections by "\\SERVER\Share". user: "DOMAIN\user", null for the console
  // user.
  HRESULT exec_localPrinter_Remove(const char16_t* printer);
  HRESULT exec_localPrinter_Share(const char16_t* printer, const char16_t* shareName);
  HRESULT exec_localPrinter_UnShare(const char16_t* printer);
  HRESULT exec_userPrinter_Add(const char16_t* printer, int allUsers, const char16_t* user);
  HRESULT exec_userPrinter_Remove(const char16_t* printer, const char16_t* user);
  HRESULT exec_Printer_SetAsUserDefault(const char16_t* printer, const char16_t* user);
  // drive "Z:"; an unknown local device gives 0x800704B0. asUser and password: the account the map
  // connects as, null for the user's own.
  HRESULT exec_NetMap_Add(const char16_t* user, const char16_t* drive, const char16_t* remote, int persistent,
                          const char16_t* asUser, const char16_t* password);
  HRESULT exec_NetMap_SetPersistent(const char16_t* user, const char16_t* drive, int persistent);
  HRESULT exec_NetMap_Remove(const char16_t* user, const char16_t* drive, int force);

  // Windows Update. Levels 0 to 4, days 0 to 7, time 0 to 23; others 0x80070057.
  HRESULT exec_wusSetSettings(std::int32_t level, std::int32_t day, long time);
  // Every pending update of a type (-1 all, 1 software, 2 drivers; others 0x80070057), run to its end.
  HRESULT exec_wusDownloadAllUpt(std::int32_t type);
  HRESULT exec_wusInstallAllUpt(std::int32_t type);
  // One update, or a list of them; *resultCode (may be null) the operation's result code.
  HRESULT exec_wusDownloadUpt(const char16_t* updateId, long revision, std::int32_t* resultCode);
  HRESULT exec_wusDownloadUpt(CoreObjects::OStringList updateIds, std::int32_t* resultCode);
  HRESULT exec_wusInstallUpt(const char16_t* updateId, long revision, std::int32_t* resultCode);
  HRESULT exec_wusInstallUpt(CoreObjects::OStringList updateIds, std::int32_t* resultCode);
  HRESULT exec_wusStartWUSsvc();

  // The actions of the computer's child objects, each on the item its record names.
  HRESULT exec_ChildEnvVariable_DeleteObject(Services::KCoS::Operator::OEnvVariable variable);
  HRESULT exec_ChildEnvVariable_SetValue(Services::KCoS::Operator::OEnvVariable variable, const char16_t* value);
  HRESULT exec_ChildNetworkMap_DeleteObject(Services::KCoS::Operator::OMacDrive map);
  HRESULT exec_ChildNetworkMap_SetPersistent(Services::KCoS::Operator::OMacDrive map);
  HRESULT exec_ChildNetworkMap_SetNonPersistent(Services::KCoS::Operator::OMacDrive map);
  // A queue of the computer, or a user's connection.
  HRESULT exec_ChildPrinter_DeleteObject(Services::KCoS::Operator::OPrinter printer);
  HRESULT exec_ChildPrinter_Share(Services::KCoS::Operator::OPrinter printer, const char16_t* shareName);
  HRESULT exec_ChildPrinter_UnShare(Services::KCoS::Operator::OPrinter printer);
  HRESULT exec_ChildProcess_DeleteObject(DWORD processId);
  HRESULT exec_ChildStartup_DeleteObject(Services::KCoS::Operator::OWinStartupProgram entry);
  HRESULT exec_ChildStartup_Disable(Services::KCoS::Operator::OWinStartupProgram entry);
  HRESULT exec_ChildStartup_ReEnable(Services::KCoS::Operator::OWinStartupProgram entry);
  HRESULT exec_ChildProgram_UnInstall(Services::KCoS::Operator::OSoftwareProduct product);
  HRESULT exec_ChildProgram_Repair(Services::KCoS::Operator::OSoftwareProduct product);
  HRESULT exec_ChildService_DeleteObject(const char16_t* name);
  HRESULT exec_ChildService_Start(const char16_t* name, int wait, unsigned long timeoutMs);
  HRESULT exec_ChildService_Stop(const char16_t* name, int wait, unsigned long timeoutMs);
  HRESULT exec_ChildService_Restart(const char16_t* name, unsigned long timeoutMs);
  HRESULT exec_ChildShare_DeleteObject(const char16_t* name);
  // --- actions: network, files, registry, processes and software ----------------------------------
  // Each changes the target through the collectors, acting as the effective account; a refused or failed
  // action changes nothing.
  //
  // Network. Names become the computer's at its next start; a reboot restarts it at once, and waiting
  // for the reboot ends when it answers again or on the cancel signal.
  HRESULT exec_RenameComputer(const char16_t* newName, int isDomainComputer, const char16_t* user,
                              const char16_t* password, int reboot, int waitForReboot, CoreObjects::OSignal cancel);
  // isDomain 0: a workgroup. ou: the directory container the computer's account is made in.
  HRESULT exec_JoinDomainWgrp(const char16_t* name, const char16_t* user, const char16_t* password, int isDomain,
                              int createAccount, const char16_t* ou, int reboot, int waitForReboot,
                              CoreObjects::OSignal cancel);
  // waitMinutes bounds the wait for the reboot.
  HRESULT exec_SetPrimaryDNSsuffix(const char16_t* suffix, int reboot, int waitForReboot, int waitMinutes);
  HRESULT exec_fwSetFirewallOn(int on);
  // The adapter changes start on the computer and are answered at once; exec_ipCheckLastActionStatus
  // collects their outcome. connection: the connection's name, "PRIMARY" (any case) the primary one.
  HRESULT exec_ipSetDefaultGW(const char16_t* connection, const kescomputer::computer_IPv4List& gateways);
  // Null address list: DHCP for the address and the DNS servers; null DNS list: none.
  HRESULT exec_ipSetNetSetting(const char16_t* connection, const kescomputer::computer_IPv4List* addresses,
                               const kescomputer::computer_IPv4List* gateways,
                               const kescomputer::computer_IPv4List* dnsServers);
  HRESULT exec_ipEnableDHCP_IP(const char16_t* connection);
  HRESULT exec_ipRenewDHCPLease(const char16_t* connection);
  HRESULT exec_ipSetStatic_DNS(const char16_t* connection, const kescomputer::computer_IPv4List& servers);
  // Adds the servers the connection does not have yet after its own, read and written in one transaction.
  HRESULT exec_ipAddStatic_DNS(const char16_t* connection, const kescomputer::computer_IPv4List& servers);
  // The last adapter change's status after waiting up to waitMs for it: 0, 259 while it still runs, or
  // 1627 with the reason in GetLastErrorString.
  int exec_ipCheckLastActionStatus(int waitMs);

  // Files, acting as the run-as choice says (0 the local system, 1 the console user, 2 the effective
  // account, 3 the account it names). Paths are the target's.
  HRESULT exec_fileCopyFile(const char16_t* source, const char16_t* destination, int overwrite, int deleteSource,
                            Services::KCoS::Operator::ORunAsMode runAs);
  HRESULT exec_fileRemoveFile(const char16_t* path, Services::KCoS::Operator::ORunAsMode runAs);
  // failedFiles (may be null) gets the number of files that could not be copied when continueOnFailure.
  // 0x80070057 for a destination inside the source.
  HRESULT exec_fileCopyDir(const char16_t* source, const char16_t* destination, int overwrite, int deleteSource,
                           int subFolders, int continueOnFailure, Services::KCoS::Operator::ORunAsMode runAs,
                           int* failedFiles);
  HRESULT exec_fileMakeDirectory(const char16_t* path, Services::KCoS::Operator::ORunAsMode runAs);
  // Without allowSystem the drive roots, the system folders and the profile roots are refused
  // (0x80070005).
  HRESULT exec_fileRemoveDirectory(const char16_t* path, int failIfNotEmpty, int allowSystem,
                                   Services::KCoS::Operator::ORunAsMode runAs);
  // Transfers copy from this computer (source) to the target (destination); a receive the other way.
  // progress (may be empty) hears the bytes done and the total; a set cancel signal stops the copy with
  // 0x800703E3 and leaves the destination as it was.
  using FileProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
  HRESULT exec_fileTransferFile(const char16_t* source, const char16_t* destination, int overwrite,
                                const char16_t* reserved1, const char16_t* reserved2, FileProgress progress,
                                CoreObjects::OSignal* cancel);
  HRESULT exec_fileTransferDir(const char16_t* source, const char16_t* destination, int overwrite, int subFolders,
                               const char16_t* reserved1, const char16_t* reserved2, FileProgress progress,
                               CoreObjects::OSignal* cancel);
  // remotePath on the target to localPath here; the cancel signal gives 995 (as an HRESULT).
  HRESULT exec_fileReceiveFile(const char16_t* remotePath, const char16_t* localPath, int overwrite,
                               const char16_t* reserved, CoreObjects::OSignal cancel);

  // Registry: keys "HKEY_LOCAL_MACHINE\..." (HKEY_CURRENT_USER: the session user's). Types 1, 2, 3, 4, 7.
  HRESULT exec_registrySetValue(const char16_t* key, const char16_t* valueName, DWORD type, const void* data,
                                DWORD size);
  HRESULT exec_registrySetMZStringValue(const char16_t* key, const char16_t* valueName, const QStringList& values);
  // hexBytes: "0a,ff"; a malformed text gives 0x80070057 and writes nothing.
  HRESULT exec_registrySetBinaryValue(const char16_t* key, const char16_t* valueName, const char16_t* hexBytes);
  HRESULT exec_registryDelValue(const char16_t* key, const char16_t* valueName);
  HRESULT exec_registryAddKey(const char16_t* key);
  HRESULT exec_registryDelKey(const char16_t* key, int failIfNotEmpty);
  // A .reg file of this computer imported into the target's registry, all or nothing.
  HRESULT exec_registryApplyRegFile(const char16_t* regFile);

  // Processes. runAsType: 0 the local system, 1 the console user, 2 the account named (user "DOMAIN\user"
  // or user and domain), checked before anything starts. The argument string is split as Windows
  // programs split it and never goes through a shell. timeoutSeconds bounds a wait; with killOnTimeout
  // the program's tree ends then (0x800705B4). output (may be null) gets nothing: the console is not kept.
  HRESULT exec_Process_StartNew(const char16_t* program, const char16_t* arguments, int runAsType,
                                const char16_t* user, const char16_t* password, const char16_t* domain, int wait,
                                int timeoutSeconds, int killOnTimeout, QString* output, int hide, int reserved);
  // Every process of that image name; 0x80070490 when none runs.
  HRESULT exec_Process_Kill(const char16_t* processName, int withChildren);
  // A script of this computer, copied to the target first when the batch says so, run and waited for.
  HRESULT exec_Batch(Services::KCoS::Operator::ORunBatch batch);
  // Software: false on failure, with the reason in GetLastErrorString. A package of this computer is
  // copied into localFolder on the target first unless runFromSource.
  bool exec_SoftwareInstall(Services::KCoS::Operator::OAppPackageInfo package, int runFromSource,
                            int transferParentFolder, const char16_t* localFolder, CoreObjects::OSignal* cancel);
  bool exec_SoftwareReinstall(const char16_t* name, const char16_t* productCode, const char16_t* version,
                              CoreObjects::OSignal* cancel);
  bool exec_SoftwareUpgrade(const char16_t* name, const char16_t* productCode, const char16_t* version,
                            const char16_t* packagePath, const char16_t* options, CoreObjects::OSignal* cancel);
  bool exec_SoftwareUninstall(const char16_t* name, const char16_t* productCode, const char16_t* version,
                              CoreObjects::OSignal* cancel);

  std::atomic<std::int32_t> m_NoUIPair[2];

 protected:
  std::vector<int> AcceptedKinds() const override { return {KES_OTYPE_COMPUTER}; }

  // What an action's body works with.
  struct ActionScope {
    // The target; null only for a row that does not need the target on, of a computer without a root.
    kescomputer::ComputerLink* link = nullptr;
    // The last-error text of a failure whose code alone does not explain it.
    QString errorText;
  };
  using ActionBody = std::function<HRESULT(ActionScope&)>;
  // The one path every action row runs: bound (E_HANDLE), the target on unless the row says not
  // (0x80070035), the effective account's logon, the write rule under that account (0x80070005), then
  // the body, whose store changes write no journal entries of their own; on success one journal entry on
  // the target naming the row and `args` (secrets masked). The identity cache is dropped either way. A
  // body must check its input before it changes anything, so that a refused or failed action changes
  // nothing.
  HRESULT RunAction(const kescomputer::ComputerMember& row, std::vector<kes::machine::Arg> args,
                    const ActionBody& body);

 private:
  // What one call works with: the row, the link and the thread's impersonation of the effective account.
  struct CallScope;
  HRESULT Enter(kescomputer::MemberId id, CallScope& scope);
  HRESULT Leave(kescomputer::MemberId id, HRESULT hr);
  HRESULT LeaveAction(HRESULT hr, const QString& text = {});
  retcode LeaveVPro(kescomputer::MemberId id, retcode rc);
  void SetLastError(HRESULT hr, const QString& text = {});
  HRESULT AttachLink();
  std::shared_ptr<kescomputer::ComputerLink> Link() const;
  QString NameOf() const;

  // The identity cache.
  struct Identity;
  std::unique_ptr<Identity> CachedIdentity();
  void StoreIdentity(const Identity& identity);
  bool CachingOn() const { return m_CachingPair[0].load() == 1; }

  mutable std::mutex linkMu_;
  mutable std::shared_ptr<kescomputer::ComputerLink> link_;  // the direct link
  mutable kes::machine::Machine root_;                        // the machine root it opened
  mutable bool linkPending_ = false;  // bound to a machine root that Link() opens on first use
  mutable DWORD linkError_ = 0;       // why that root could not be opened
  // The link the choice made, and when; `stale` is set by an agent link of auto mode that lost its agent.
  struct Choice;
  mutable std::shared_ptr<Choice> choice_;
  std::atomic<int> linkMode_{-1};  // a LinkMode; -1: the process's
  std::shared_ptr<kescomputer::ComputerLink> ChooseLink(const std::shared_ptr<kescomputer::ComputerLink>& direct,
                                                        kescomputer::LinkMode mode) const;
  void DropChoice() const;
  std::u16string computer_;  // the machine root's name once bound

  mutable std::mutex cacheMu_;
  std::unique_ptr<Identity> identity_;

  mutable std::mutex errorMu_;
  std::map<std::thread::id, QString> lastError_;

  std::atomic<std::int32_t> comPort_{0};

  // actions: network, files, registry, processes and software
  // An action of these families on the common path, its body given the target's link.
  HRESULT Act(kescomputer::MemberId id, std::vector<kes::machine::Arg> args,
              const std::function<HRESULT(kescomputer::ComputerLink&)>& action);
  HRESULT WaitForReboot(kescomputer::ComputerLink& link, CoreObjects::OSignal cancel);
};

// The start-up step that makes CKesRootObject::Create(KES_OTYPE_COMPUTER) give computer objects.
LibraryStartup::Step ComputerObjectsStep();
