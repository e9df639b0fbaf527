// How a computer object reaches its computer. ComputerLink is one interface over the facts a computer
// object reads; DirectLink, its one implementation here, opens the target's machine root and calls the
// collectors (the producers the agent's handlers call too), or the platform's stand-ins for the facts
// that have no collector. Calls run as the calling thread's token. A link holds only its machine handle,
// so one link serves any number of threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/files.h"
#include "collectors/network.h"
#include "collectors/processes.h"
#include "collectors/sessions.h"
#include "core/dataobject.h"
#include "core/timestamp.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "records/configpayloads.h"
#include "records/inventoryrecords.h"

namespace kescomputer {

namespace op = Services::KCoS::Operator;

// One value of our agent's own settings: its section ("KAGT", "KRMS") and name, a number or a text.
struct AgentSettingValue {
  std::u16string_view section;
  std::u16string_view name;
  bool number = false;
  DWORD dword = 0;
  std::u16string text;
};
// What a service control asks for.
enum class ServiceVerb { Start, Stop, Pause, Resume, Restart };

// One local account of the computer by name.
struct LocalAccountName {
  std::u16string name;
  bool group = false;
};

// What a transfer between computers learns of its source: a folder's entry names, or a file's size and
// times (FILETIMEs).
struct TransferFacts {
  bool folder = false;
  std::vector<std::u16string> entries;
  std::uint64_t size = 0;
  FILETIME created{}, accessed{}, written{};
  // Whether the times are known (a last write of 0 says not).
  bool Timed() const { return written.dwLowDateTime != 0 || written.dwHighDateTime != 0; }
};
// Told the bytes done and the total as a transfer goes on.
using FileProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

class ComputerLink {
 public:
  virtual ~ComputerLink() = default;

  // The computer's own name, as its machine root spells it.
  virtual std::u16string ComputerName() const = 0;
  // On and reached by the network.
  virtual bool Answers() const = 0;

  virtual HRESULT OSInfo(op::OOSInfoSnapshot record, bool extended) = 0;
  virtual HRESULT AutoLogin(op::OWAutoLoginInfo record) = 0;
  // user: "DOMAIN\user"; empty for the console user.
  virtual HRESULT EnvVariables(CoreObjects::ODataObjectList& list, bool user, std::u16string_view userName) = 0;
  virtual HRESULT ScheduledShutdown(op::OPowerActionSettings record) = 0;

  virtual HRESULT HardwareSnapshot(op::OSysHardwareInfo record) = 0;
  virtual HRESULT VideoOutputs(CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT MemoryInfo(op::OMacMemoryInfo record) = 0;
  virtual HRESULT BaseBoard(op::OMacBaseBoardInfo record) = 0;
  virtual HRESULT Processors(CoreObjects::ODataObjectList& list, bool useWmi) = 0;
  virtual HRESULT SystemSlots(CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT BusDevices(CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT PnPDevices(CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT PortConnectors(CoreObjects::ODataObjectList& list) = 0;

  virtual HRESULT Services(CoreObjects::ODataObjectList& list, bool drivers) = 0;
  virtual HRESULT Service(std::u16string_view name, op::OMacService record) = 0;

  virtual HRESULT Shares(CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT ShareConnections(CoreObjects::ODataObjectList& list, std::u16string_view share) = 0;
  virtual HRESULT NetSessions(CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT OpenFiles(CoreObjects::ODataObjectList& list, std::u16string_view path,
                            std::u16string_view user) = 0;

  // The computer's printers (with the user's default marked) and/or the user's printer connections;
  // user: "DOMAIN\user", empty for the console user.
  virtual HRESULT Printers(CoreObjects::ODataObjectList& list, std::u16string_view user, bool computer,
                           bool perUser) = 0;
  // The computer's drives and/or the user's drive maps.
  virtual HRESULT Drives(CoreObjects::ODataObjectList& list, std::u16string_view user, bool computer,
                         bool perUser) = 0;

  // One row per session with a user; ERROR_NOT_LOGGED_ON as an HRESULT when there is none.
  virtual HRESULT LoggedInUsers(CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT SessionState(op::OWinSessionState record) = 0;
  virtual HRESULT NetConfig(op::OSysNetConfig record) = 0;
  virtual HRESULT LocalAccounts(std::vector<LocalAccountName>& out, bool groups) = 0;
  virtual HRESULT AgentInfo(op::OKesAgentInfo record) = 0;
  // A folder's entries ("ObjPath" the folder); with recurse, those of every folder below, depth first.
  virtual HRESULT FileSystemObjects(std::u16string_view folder, bool recurse, CoreObjects::ODataObjectList& list) = 0;
  // The token a run-as choice acts with: 0 the local system, 1 the console session's user, 3 the account
  // it names; null for 2 (the effective account, already acting).
  virtual HRESULT RunAsToken(const op::ORunAsMode& mode, kes::accounts::TokenPtr& token) = 0;
  // A key's sub keys and values; with recurse, those of every key below, depth first.
  virtual HRESULT RegistryObjects(std::u16string_view path, bool recurse, CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT Processes(std::vector<kes::collectors::CKesProcessItem>& out) = 0;

  // The journal entry of one action carried out on the computer: the member's name and its arguments.
  virtual HRESULT JournalAction(std::string_view member, const std::vector<kes::machine::Arg>& args) = 0;

  // reads that waited on their collectors; actions: account, session, power, local accounts and agents
  virtual HRESULT StartupPrograms(CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT UpdateSettings(op::OMacWUS_Settings record) = 0;
  virtual HRESULT Updates(CoreObjects::ODataObjectList& list, bool offline) = 0;
  virtual HRESULT UpdateHistory(CoreObjects::ODataObjectList& list, std::int32_t count) = 0;
  virtual HRESULT LoginHistory(CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT RemoteControlHistory(CoreObjects::ODataObjectList& list) = 0;
  virtual HRESULT Programs(CoreObjects::ODataObjectList& list) = 0;

  virtual HRESULT ApplyAutoLogin(const op::OWAutoLoginInfo& info) = 0;
  virtual HRESULT PreventAutoLogin(bool on) = 0;
  // The session of `user` ("DOMAIN\user"; empty: the console's user) that shows programs;
  // ERROR_NOT_LOGGED_ON as an HRESULT when there is none. A name without a domain that accounts of
  // several domains logged on bear is ERROR_INVALID_ACCOUNT_NAME.
  virtual HRESULT InteractiveSession(std::u16string_view user, DWORD& sessionId) = 0;
  // Kept for the console's next user, replacing one kept before.
  virtual HRESULT SchedulePopup(std::u16string_view message, std::u16string_view signature,
                                std::u16string_view sender) = 0;
  // userVariable: of `user` ("DOMAIN\user"; empty: the console's user). append: after the current value.
  virtual HRESULT SetEnvVariable(bool userVariable, std::u16string_view user, std::u16string_view name,
                                 std::u16string_view value, bool append) = 0;
  virtual HRESULT RemoveEnvVariable(bool userVariable, std::u16string_view user, std::u16string_view name) = 0;
  virtual HRESULT UpdateGroupPolicies(bool machineSide, bool userSide, bool force, bool wait) = 0;

  // "ActType" 1, 2, 4, 9 or 10 now, as the acting account; a shutdown or restart after timeoutSeconds.
  virtual HRESULT PowerAction(std::int32_t actType, DWORD timeoutSeconds, std::u16string_view message, bool force) = 0;
  // Kept in the computer's scheduled events, replacing one planned before.
  virtual HRESULT SchedulePowerAction(const KESTIMESTAMP& when, std::int32_t actType, std::u16string_view message,
                                      bool force, bool canAbort, bool reboot) = 0;
  // Both the planned action and a pending countdown; ERROR_NO_SHUTDOWN_IN_PROGRESS when there is neither.
  virtual HRESULT CancelPowerAction() = 0;
  // When the computer last booted (FILETIME), after carrying out a countdown that has run out.
  virtual HRESULT LastBoot(ULONGLONG& fileTime) = 0;
  virtual HRESULT LogoffSession(DWORD sessionId) = 0;
  virtual HRESULT LogoffAllSessions() = 0;
  virtual HRESULT LockSession(DWORD sessionId) = 0;
  // mac empty: the computer's own adapter's.
  virtual HRESULT WakeOnLan(std::u16string_view mac) = 0;

  virtual HRESULT AddLocalAccount(std::u16string_view name, bool group) = 0;
  virtual HRESULT DeleteLocalAccount(std::u16string_view name, bool group) = 0;
  virtual HRESULT RenameLocalAccount(std::u16string_view name, std::u16string_view newName, bool group) = 0;
  virtual HRESULT SetLocalPassword(std::u16string_view name, std::u16string_view password) = 0;
  // member: "DOMAIN\name".
  virtual HRESULT ChangeGroupMember(std::u16string_view group, std::u16string_view member, bool add) = 0;

  virtual HRESULT AgentInstalled(bool& installed) = 0;
  // Creates the agent's service when missing, registers the current version and starts it.
  virtual HRESULT InstallAgent() = 0;
  // Stops and removes the agent's service and its version.
  virtual HRESULT UninstallAgent() = 0;
  virtual HRESULT RestartAgent() = 0;
  // Every value checked first; all written, or nothing when one cannot be.
  virtual HRESULT WriteAgentSettings(const std::vector<AgentSettingValue>& values) = 0;
  // --- actions: hardware, devices, services, shares, printers and drives, Windows updates, child objects
  // Each changes the computer's stores through its collector or stand-in and answers an HRESULT.
  virtual HRESULT DeviceSetDisabled(std::u16string_view deviceId, bool disable) = 0;
  virtual HRESULT DeviceRemove(std::u16string_view deviceId, bool& needReboot) = 0;
  // normal: a plain re-enumeration; else installations are retried. Empty ids: the whole tree.
  virtual HRESULT DeviceRescan(bool normal, std::u16string_view deviceId, std::u16string_view classGuid) = 0;
  // S_OK for a present device, 0x800704B0 for none.
  virtual HRESULT DeviceFind(std::u16string_view deviceId) = 0;
  virtual HRESULT ServiceControl(std::u16string_view name, ServiceVerb verb, bool wait, DWORD timeoutMs) = 0;
  // The service's configuration as read, changed by `edit`, written back: only what differs is changed.
  virtual HRESULT ServiceReconfigure(std::u16string_view name, const std::function<void(op::OMacService&)>& edit) = 0;
  virtual HRESULT ServiceDelete(std::u16string_view name) = 0;
  virtual HRESULT ShareAdd(std::u16string_view name, std::u16string_view path, std::u16string_view comment) = 0;
  virtual HRESULT ShareModify(std::u16string_view name, std::u16string_view comment, std::int32_t maxUses) = 0;
  virtual HRESULT ShareRemove(std::u16string_view name) = 0;
  virtual HRESULT SessionsClose(std::u16string_view client, std::u16string_view user) = 0;
  virtual HRESULT OpenFileClose(DWORD fileId) = 0;
  virtual HRESULT PrinterRemove(std::u16string_view printer) = 0;
  // An empty share name stops sharing.
  virtual HRESULT PrinterShare(std::u16string_view printer, std::u16string_view shareName) = 0;
  // user: "DOMAIN\user", empty for the console user.
  virtual HRESULT PrinterConnect(std::u16string_view user, std::u16string_view path, bool allUsers) = 0;
  virtual HRESULT PrinterDisconnect(std::u16string_view user, std::u16string_view path) = 0;
  virtual HRESULT PrinterSetDefault(std::u16string_view user, std::u16string_view printer) = 0;
  virtual HRESULT DriveMapAdd(std::u16string_view user, std::u16string_view local, std::u16string_view remote,
                              bool persistent, std::u16string_view asUser, std::u16string_view password) = 0;
  virtual HRESULT DriveMapPersist(std::u16string_view user, std::u16string_view local, bool persistent) = 0;
  virtual HRESULT DriveMapRemove(std::u16string_view user, std::u16string_view local, bool force) = 0;
  virtual HRESULT UpdateSettings(std::int32_t level, std::int32_t day, std::int32_t time) = 0;
  // Every pending update of a type (-1 all, 1 software, 2 drivers), run to its end.
  virtual HRESULT UpdateAll(std::int32_t type, bool install) = 0;
  // By "id|revision" texts; `resultCode` the operation's result code.
  virtual HRESULT UpdateByIds(const std::vector<std::u16string>& ids, bool install, std::int32_t& resultCode) = 0;
  virtual HRESULT UpdateStartService() = 0;
  // A system variable, or a user variable of owner ("DOMAIN\user"; empty for the console user).
  virtual HRESULT EnvSet(bool user, std::u16string_view owner, std::u16string_view name, std::u16string_view value) = 0;
  virtual HRESULT EnvDelete(bool user, std::u16string_view owner, std::u16string_view name) = 0;
  virtual HRESULT StartupSetDisabled(const op::OWinStartupProgram& entry, bool disable) = 0;
  virtual HRESULT StartupDelete(const op::OWinStartupProgram& entry) = 0;
  virtual HRESULT ProcessKill(DWORD processId) = 0;
  virtual HRESULT ProgramUninstall(const op::OSoftwareProduct& product) = 0;
  virtual HRESULT ProgramRepair(const op::OSoftwareProduct& product) = 0;
  // actions: network, files, registry, processes and software
  virtual HRESULT RenameComputer(std::u16string_view newName, bool domainMember, std::u16string_view account,
                                 std::u16string_view password) = 0;
  virtual HRESULT JoinDomain(std::u16string_view name, bool domain, bool createAccount, std::u16string_view ou,
                             std::u16string_view account, std::u16string_view password) = 0;
  virtual HRESULT SetPrimaryDnsSuffix(std::u16string_view suffix) = 0;
  // A restart at once; the pending names become the computer's.
  virtual HRESULT Restart() = 0;
  virtual HRESULT SetFirewall(bool on, std::uint16_t agentPort) = 0;
  // Starts an adapter change (commands 123 to 132).
  virtual HRESULT StartNetworkAction(const kes::collectors::NetworkAdapterAction& action) = 0;
  // 259 while it runs, then its result once; 0x80071A2D when there is none.
  virtual HRESULT NetworkActionResult() = 0;

  virtual HRESULT CopyFile(std::u16string_view source, std::u16string_view destination, bool overwrite, bool move) = 0;
  virtual HRESULT RemoveFile(std::u16string_view path) = 0;
  virtual HRESULT CopyFolder(std::u16string_view source, std::u16string_view destination, bool overwrite, bool move,
                             bool recursive, bool continueOnError, DWORD& failures) = 0;
  virtual HRESULT MakeFolder(std::u16string_view path) = 0;
  virtual HRESULT RemoveFolder(std::u16string_view path, bool onlyEmpty, bool allowSystem) = 0;
  // The target's path as this process reaches it: its file (a Windows path expanded on the target).
  virtual HRESULT HostPath(std::u16string_view path, std::u16string& expanded, std::filesystem::path& file) = 0;
  // Transfers between computers, one file at a time (CopyFileBetween). ERROR_FILE_NOT_FOUND when nothing
  // is at the path.
  virtual HRESULT DescribeFile(std::u16string_view path, TransferFacts& out) = 0;
  // A descriptor the file's bytes are read from, from its start; the caller closes it. `described` is the
  // size DescribeFile gave: bytes brought from another computer stop a little past it (0x8007000D). A set
  // cancel signal (may be null) stops the bytes on their way: 0x800703E3.
  virtual HRESULT OpenFileToSend(std::u16string_view path, std::uint64_t described, int& fd,
                                 CoreObjects::OSignal* cancel) = 0;
  // Whether a file of these facts may be written at the path: ERROR_FILE_EXISTS when something is there
  // and either replacing is off or it is the same file (size and last write); ERROR_DISK_FULL; or why it
  // cannot be created. Makes the missing folders.
  virtual HRESULT PrepareFileWrite(std::u16string_view path, const TransferFacts& facts, bool replaceDifferent) = 0;
  // The file made anew from fd's bytes to their end, with the facts' times. On any failure, or a cancel
  // signal set meanwhile (0x800703E3), the file that was there stays and no partial file is left.
  virtual HRESULT WriteFileFrom(std::u16string_view path, const TransferFacts& facts, int fd,
                                const FileProgressFn& progress, CoreObjects::OSignal* cancel) = 0;
  virtual HRESULT SetRegistryValue(std::u16string_view key, std::u16string_view name, DWORD type,
                                   std::span<const BYTE> data) = 0;
  virtual HRESULT DeleteRegistryValue(std::u16string_view key, std::u16string_view name) = 0;
  virtual HRESULT CreateRegistryKey(std::u16string_view key) = 0;
  virtual HRESULT DeleteRegistryKey(std::u16string_view key, bool emptyOnly) = 0;
  // A .reg file's bytes imported all or nothing, HKEY_CURRENT_USER as the session user's hive.
  virtual HRESULT ImportRegFile(std::string_view bytes) = 0;

  // mode: "AS_LOCAL_SYSTEM", "AS_REMOTE_USER" or an account name with its domain and password.
  virtual HRESULT RunProgram(std::u16string_view program, std::u16string_view arguments, std::u16string_view mode,
                             std::u16string_view domain, std::u16string_view password, bool wait, DWORD timeoutMs,
                             bool killOnTimeout, bool hidden, std::u16string* output) = 0;
  // Ends every process of that image name; ERROR_NOT_FOUND as an HRESULT when none runs.
  virtual HRESULT KillProcesses(std::u16string_view name, bool withChildren) = 0;
  virtual HRESULT InstallPackage(const op::OAppPackageInfo& package) = 0;
  virtual HRESULT RepairProduct(std::u16string_view name, std::u16string_view code, std::u16string_view version) = 0;
  virtual HRESULT UpgradeProduct(std::u16string_view name, std::u16string_view code, std::u16string_view version,
                                 std::u16string_view package, std::u16string_view options) = 0;
  virtual HRESULT UninstallProduct(std::u16string_view name, std::u16string_view code,
                                   std::u16string_view version) = 0;
};

// Argument texts of a journalled action.
inline std::u16string ArgText(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }
inline std::u16string ArgNumber(long long value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// A wait of `count` units of `unitMs` in milliseconds: none for a count below 0, and however long the count,
// never more than the longest wait short of INFINITE, so that a long wait never wraps round to a short one.
inline DWORD WaitMs(long long count, DWORD unitMs) {
  if (count <= 0) return 0;
  const unsigned long long longest = INFINITE - 1;
  return count >= static_cast<long long>(longest / unitMs) ? static_cast<DWORD>(longest)
                                                            : static_cast<DWORD>(count * unitMs);
}

// The "ActType" of an exec_Shutdown kind, as a link that forwards power actions sends it; false for a
// kind that has none.
bool ShutdownActType(int kind, std::int32_t& actType);

// A file of the computer for one import of registry file bytes, fresh for each call of this process and
// with a part no one can foresee.
std::u16string RegImportPath();
// For tests of a name guessed all the same: the next RegImportPath ends in `tail` (non-zero).
void ForeseeRegImportPath(std::uint64_t tail);

// The rows of get_LoggedInUsersInfo from the sessions of a computer: one per session with a user;
// ERROR_NOT_LOGGED_ON as an HRESULT when there is none.
HRESULT LoggedInUserRows(const std::vector<kes::collectors::TS_SESSION_INFO>& sessions, std::u16string_view computer,
                         CoreObjects::ODataObjectList& list);
// The session state from every session and the console's session id (-1: none attached).
void SessionStateRecord(const std::vector<kes::collectors::TS_SESSION_INFO>& sessions, std::int32_t console,
                        op::OWinSessionState record);

// A link to the computer of a machine root.
std::shared_ptr<ComputerLink> MakeDirectLink(kes::machine::Machine computer);

// actions: network, files, registry, processes and software
// A link to the computer this process runs as (where transfers come from and go to); null when its
// machine root cannot be opened.
std::shared_ptr<ComputerLink> ThisComputerLink();

// One file's bytes from one computer to another, with its times: the destination is made anew, and on any
// failure or a set cancel signal (0x800703E3) it is left as it was before. With overwrite, a destination
// that is the same file (size and last write) is left alone as done. progress (may be empty) hears the
// bytes done and the total.
HRESULT CopyFileBetween(ComputerLink& from, std::u16string_view fromPath, ComputerLink& to, std::u16string_view toPath,
                        bool overwrite, const FileProgressFn& progress, CoreObjects::OSignal* cancel);
// A folder's files the same way, and with subFolders every folder below; the destination folders are made as
// needed. A source entry that is not one name of a folder fails the copy (0x8007000D) before it is copied.
HRESULT CopyFolderBetween(ComputerLink& from, std::u16string_view fromPath, ComputerLink& to,
                          std::u16string_view toPath, bool overwrite, bool subFolders, const FileProgressFn& progress,
                          CoreObjects::OSignal* cancel);

// "0a,ff": bytes as hexadecimal pairs (one or two digits) separated by commas, blanks around each allowed;
// an empty or blank text is no bytes. False, with `out` empty, for anything else.
bool ParseHexBytes(std::u16string_view text, std::vector<BYTE>& out);

// An IPv4 address with its mask (or, for gateways and DNS servers, a second number), host order.
using computer_IPv4 = kes::collectors::Ipv4Entry;
using computer_IPv4List = kes::collectors::Ipv4List;

// The service name of our agent on a computer.
inline constexpr std::u16string_view kAgentServiceName = u"Agentwright";
// Where the agent registers its version: HKEY_LOCAL_MACHINE, value "Version".
inline constexpr std::u16string_view kAgentProductKey = u"SOFTWARE\\Halbrook Systems\\Kestrava v8";
// Where the agent reads its own settings: below the HKEY_CURRENT_USER of its account (SYSTEM), one key
// per section.
inline constexpr std::u16string_view kAgentSettingsKey =
    u"HKEY_USERS\\S-1-5-18\\Software\\Halbrook Systems\\Kestrava v8";

}  // namespace kescomputer
