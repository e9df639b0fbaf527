// The privileges a token may hold, with the locally unique ids Windows gives them, and the logon rights
// that LSA grants beside them. Constant data; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "platform/win32/security.h"

namespace kes::accounts {

struct PrivilegeName {
  std::u16string_view name;  // "SeShutdownPrivilege"
  DWORD luid;
  // Enabled in a new token without an AdjustTokenPrivileges call.
  bool enabledByDefault;
};

std::span<const PrivilegeName> privilegeNames();

// LookupPrivilegeValue and LookupPrivilegeName: ERROR_NO_SUCH_PRIVILEGE for an unknown name or id.
DWORD lookupPrivilegeValue(std::u16string_view name, LUID& out);
DWORD lookupPrivilegeName(const LUID& luid, std::u16string& out);
// "SeInteractiveLogonRight" and the other logon rights (which no token holds).
bool isLogonRight(std::u16string_view name);
// A privilege or a logon right, in its canonical spelling; empty when it is neither.
std::u16string_view canonicalRightName(std::u16string_view name);

}  // namespace kes::accounts
