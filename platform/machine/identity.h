// Who a simulated computer is: its names, version, product, domain or workgroup membership and domain
// controller, answered as the Windows calls answer them. What Windows keeps in the registry stays there
// (the names with their pending "NV" forms, the CurrentVersion texts); the rest is the `identity` table of
// machine.db. Name changes stay pending until applyPendingNames (the restart). ComputerIdentity is a
// small copyable handle; every operation is thread-safe and shared with the computer's other processes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/win32/sysinfo.h"

namespace kes::machine {

// The `identity` facility: one row, seeded from seed/identity.json.
const Facility& identityFacility();

// The identity table's row.
struct IdentityRecord {
  NETSETUP_JOIN_STATUS joinStatus = NetSetupWorkgroupName;
  std::u16string domainName;     // the workgroup's, or the domain's NetBIOS name
  std::u16string dnsDomainName;  // the joined domain's DNS name
  std::u16string domainSid;      // the joined domain's SID text
  std::u16string site;
  BYTE productType = VER_NT_WORKSTATION;
  WORD suiteMask = 0;
  WORD architecture = PROCESSOR_ARCHITECTURE_AMD64;
  std::u16string serverComment;
  ULONGLONG installTime = 0;  // FILETIME
  ULONGLONG lastBoot = 0;     // FILETIME
  DWORD bootMode = 0;         // 0 normal, 1 fail-safe, 2 fail-safe with network
};

// LsaQueryInformationPolicy's PolicyPrimaryDomainInformation and PolicyDnsDomainInformation; the SID
// text is empty for a computer in a workgroup.
struct PolicyPrimaryDomainInfo {
  std::u16string name;
  std::u16string sid;
};

struct PolicyDnsDomainInfo {
  std::u16string name;
  std::u16string dnsDomainName;
  std::u16string dnsForestName;
  std::u16string sid;
};

// Where a join's changes to the domain's directory go: the directory's writer unless another is set.
class JoinDirectory {
 public:
  virtual ~JoinDirectory() = default;
  // A join with NETSETUP_ACCT_CREATE: the computer's account "NAME$" made or reused; `ou` may be empty.
  virtual DWORD createComputerAccount(std::u16string_view domain, std::u16string_view computer,
                                      std::u16string_view ou) = 0;
  // An unjoin with NETSETUP_ACCT_DELETE: the account disabled.
  virtual DWORD disableComputerAccount(std::u16string_view domain, std::u16string_view computer) = 0;
  // A rename in the domain with NETSETUP_ACCT_CREATE.
  virtual DWORD renameComputerAccount(std::u16string_view domain, std::u16string_view computer,
                                      std::u16string_view newName) = 0;
};

// The accounts stand on a floor above the machine, so they hand in how a join's, rename's or leave's
// credentials are checked (accounts/logongate.cpp), counted toward the account's lock-out as any logon's
// password: ERROR_SUCCESS, ERROR_LOGON_FAILURE or ERROR_ACCOUNT_LOCKED_OUT; ERROR_NONE_MAPPED for a user
// that keeps no count (no SID), whose password the directory alone then checks. Until it is handed in, no
// credentials pass.
using DomainPasswordCheck = DWORD (*)(std::u16string_view domain, std::u16string_view user,
                                      std::u16string_view password);
bool checkDomainPasswordsWith(DomainPasswordCheck check);

// Sets the process's directory writer for joins; nullptr leaves the directory alone.
void setJoinDirectory(std::shared_ptr<JoinDirectory> directory);

// While one lives on a thread, that thread's identity calls on its computer read the identity row, the
// active names and the version once and answer again from what they read: one record's many questions
// cost one read each. Every call still runs as an operation of its own, so its scripted faults are met
// as before. What was read is forgotten at a change made through ComputerIdentity on the thread, and
// after sync::ReadingScope::kHoldFor, the time a reading scope keeps one snapshot. Scopes nest: an inner
// one for the same computer joins the outer.
class IdentityReading {
 public:
  explicit IdentityReading(const Machine& machine);
  ~IdentityReading();
  IdentityReading(const IdentityReading&) = delete;
  IdentityReading& operator=(const IdentityReading&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
  State* outer_ = nullptr;
};

class ComputerIdentity {
 public:
  ComputerIdentity() = default;
  explicit ComputerIdentity(Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, ComputerIdentity& out);
  const Machine& machine() const { return machine_; }

  DWORD read(IdentityRecord& out) const;

  // GetComputerNameEx: the active names, whatever is pending. ERROR_INVALID_PARAMETER for an unknown
  // format.
  DWORD getComputerNameEx(DWORD format, std::u16string& out) const;
  // SetComputerNameEx for ComputerNamePhysicalNetBIOS (4), ComputerNamePhysicalDnsHostname (5, which
  // also sets the NetBIOS name from it) and ComputerNamePhysicalDnsDomain (6): pending until
  // applyPendingNames. ERROR_INVALID_PARAMETER for other formats, ERROR_INVALID_COMPUTERNAME for a
  // name Windows refuses.
  DWORD setComputerNameEx(DWORD format, std::u16string_view name) const;
  // The restart's part: pending names become the active ones (one journal entry when any was pending).
  DWORD applyPendingNames() const;
  // The restart's part: the boot time is now and the boot mode the one the computer starts in.
  DWORD boot(DWORD bootMode) const;

  // GetVersionEx (the extended record) and VerifyVersionInfo: ERROR_SUCCESS when the computer meets
  // every test, ERROR_OLD_WIN_VERSION when not, ERROR_BAD_ARGUMENTS for an empty type or condition mask.
  DWORD getVersionEx(OSVERSIONINFOEXW& out) const;
  DWORD verifyVersionInfo(const OSVERSIONINFOEXW& wanted, DWORD typeMask, ULONGLONG conditionMask) const;

  DWORD netWkstaGetInfo(WKSTA_INFO_100& out) const;
  DWORD netWkstaGetInfo(WKSTA_INFO_101& out) const;
  DWORD netServerGetInfo(SERVER_INFO_101& out) const;
  DWORD netGetJoinInformation(std::u16string& name, NETSETUP_JOIN_STATUS& status) const;

  // NetJoinDomain: with NETSETUP_JOIN_DOMAIN a domain of the directory (NetBIOS or DNS name; 1355
  // otherwise) once the account and password are those of one of its users (1326 otherwise; no account
  // acts as the caller); else a workgroup. NERR_SetupAlreadyJoined while in a domain. The domain's DNS
  // name becomes the pending primary DNS suffix.
  DWORD netJoinDomain(std::u16string_view domain, std::u16string_view accountOu, std::u16string_view account,
                      std::u16string_view password, DWORD options) const;
  // NetUnjoinDomain: back to the workgroup "WORKGROUP". NERR_SetupNotJoined outside a domain,
  // NERR_SetupDomainController on a domain controller, 1326 for wrong credentials.
  DWORD netUnjoinDomain(std::u16string_view account, std::u16string_view password, DWORD options) const;
  // NetRenameMachineInDomain: the new name is pending as a SetComputerNameEx of the DNS host name.
  DWORD netRenameMachineInDomain(std::u16string_view newName, std::u16string_view account, std::u16string_view password,
                                 DWORD options) const;

  DWORD lsaPrimaryDomain(PolicyPrimaryDomainInfo& out) const;
  DWORD lsaDnsDomain(PolicyDnsDomainInfo& out) const;

  // NetGetDCName and NetGetAnyDCName: "\\NAME" of the domain's controller in the directory (the
  // computer's own domain when `domain` is empty). NERR_DCNotFound when there is none, or when the
  // computer is in no domain; NetGetAnyDCName answers ERROR_NO_SUCH_DOMAIN for a domain not in the
  // directory.
  DWORD netGetDCName(std::u16string_view domain, std::u16string& out) const;
  DWORD netGetAnyDCName(std::u16string_view domain, std::u16string& out) const;

 private:
  Machine machine_;
};

}  // namespace kes::machine
