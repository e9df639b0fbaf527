// What the registry asks of the accounts above it: whether the thread's token may write a hive, which
// hive HKEY_CURRENT_USER stands for, and where a profile keeps its application data. The tokens stand on
// a floor above the registry, so they hand in their rules when their code is linked in
// (accounts/token.cpp); until then every write is refused and HKEY_CURRENT_USER stands for no one. The
// rules read as accounts/access.h says them. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace kes::registry::accounts {

struct Rules {
  DWORD (*authorizeRegistryWrite)(std::u16string_view userHive);
  DWORD (*currentUserHive)(std::u16string& out);
};
// Meant to initialise a namespace-scope constant of the file that keeps the tokens. Always true.
bool handInRules(Rules rules);

// The rules handed in: ERROR_ACCESS_DENIED and ERROR_INVALID_PARAMETER until they are.
DWORD authorizeRegistryWrite(std::u16string_view userHive);
DWORD currentUserHive(std::u16string& out);

// The application-data folders below a profile folder, in the one layout the simulated computers' profiles
// have: the roaming "<profile>\Application Data" and the local "<profile>\Local Settings\Application Data";
// all users' lies below the all-users profile the same way. Everything that names one of them (the
// environment's APPDATA, the special folders, the library's data folder) asks here.
inline constexpr std::u16string_view kAppDataBelowProfile = u"Application Data";
inline constexpr std::u16string_view kLocalAppDataBelowProfile = u"Local Settings\\Application Data";
std::u16string appDataFolder(std::u16string_view profile, bool local = false);

}  // namespace kes::registry::accounts
