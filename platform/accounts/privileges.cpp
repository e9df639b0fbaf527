#include "platform/accounts/privileges.h"

#include "platform/text/utf.h"

namespace kes::accounts {
namespace {

constexpr PrivilegeName kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2, false},
    {u"SeAssignPrimaryTokenPrivilege", 3, false},
    {u"SeLockMemoryPrivilege", 4, false},
    {u"SeIncreaseQuotaPrivilege", 5, false},
    {u"SeMachineAccountPrivilege", 6, false},
    {u"SeTcbPrivilege", 7, false},
    {u"SeSecurityPrivilege", 8, false},
    {u"SeTakeOwnershipPrivilege", 9, false},
    {u"SeLoadDriverPrivilege", 10, false},
    {u"SeSystemProfilePrivilege", 11, false},
    {u"SeSystemtimePrivilege", 12, false},
    {u"SeProfileSingleProcessPrivilege", 13, false},
    {u"SeIncreaseBasePriorityPrivilege", 14, false},
    {u"SeCreatePagefilePrivilege", 15, false},
    {u"SeCreatePermanentPrivilege", 16, false},
    {u"SeBackupPrivilege", 17, false},
    {u"SeRestorePrivilege", 18, false},
    {u"SeShutdownPrivilege", 19, false},
    {u"SeDebugPrivilege", 20, false},
    {u"SeAuditPrivilege", 21, false},
    {u"SeSystemEnvironmentPrivilege", 22, false},
    {u"SeChangeNotifyPrivilege", 23, true},
    {u"SeRemoteShutdownPrivilege", 24, false},
    {u"SeUndockPrivilege", 25, false},
    {u"SeSyncAgentPrivilege", 26, false},
    {u"SeEnableDelegationPrivilege", 27, false},
    {u"SeManageVolumePrivilege", 28, false},
    {u"SeImpersonatePrivilege", 29, true},
    {u"SeCreateGlobalPrivilege", 30, true},
    {u"SeTrustedCredManAccessPrivilege", 31, false},
    {u"SeRelabelPrivilege", 32, false},
    {u"SeIncreaseWorkingSetPrivilege", 33, false},
    {u"SeTimeZonePrivilege", 34, false},
    {u"SeCreateSymbolicLinkPrivilege", 35, false},
};

constexpr std::u16string_view kLogonRights[] = {
    u"SeInteractiveLogonRight",       u"SeNetworkLogonRight",
    u"SeBatchLogonRight",             u"SeServiceLogonRight",
    u"SeRemoteInteractiveLogonRight", u"SeDenyInteractiveLogonRight",
    u"SeDenyNetworkLogonRight",       u"SeDenyBatchLogonRight",
    u"SeDenyServiceLogonRight",       u"SeDenyRemoteInteractiveLogonRight",
};

}  // namespace

std::span<const PrivilegeName> privilegeNames() { return kPrivileges; }

DWORD lookupPrivilegeValue(std::u16string_view name, LUID& out) {
  for (const auto& p : kPrivileges)
    if (text::equalsNoCase(p.name, name)) {
      out = LUID{p.luid, 0};
      return ERROR_SUCCESS;
    }
  return ERROR_NO_SUCH_PRIVILEGE;
}

DWORD lookupPrivilegeName(const LUID& luid, std::u16string& out) {
  for (const auto& p : kPrivileges)
    if (luid == LUID{p.luid, 0}) {
      out = p.name;
      return ERROR_SUCCESS;
    }
  return ERROR_NO_SUCH_PRIVILEGE;
}

bool isLogonRight(std::u16string_view name) {
  for (const auto right : kLogonRights)
    if (text::equalsNoCase(right, name)) return true;
  return false;
}

std::u16string_view canonicalRightName(std::u16string_view name) {
  for (const auto& p : kPrivileges)
    if (text::equalsNoCase(p.name, name)) return p.name;
  for (const auto right : kLogonRights)
    if (text::equalsNoCase(right, name)) return right;
  return {};
}

}  // namespace kes::accounts
