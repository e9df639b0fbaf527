// The environment variables and automatic logon of one computer as the agent and KesBase read and change
// them: system and user variables in the registry, the Winlogon settings, and the watch that keeps the
// next automatic logon from happening while nobody is logged on. Calls act as the calling thread's token;
// results are Win32 codes. The functions are stateless and safe from any thread; the watch is one per
// machine root, shared by every caller of the process.
#pragma once

#include <string_view>

#include "core/dataobject.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

using Services::KCoS::Operator::OEnvVariable;
using Services::KCoS::Operator::OWAutoLoginInfo;

// The password mask a console shows instead of the stored password: eleven asterisks.
inline constexpr std::u16string_view kAutoLogonPasswordMask = u"***********";

// One OEnvVariable per non-empty value name, as text, not expanded; a value that does not read fails the
// list with its code (the last such code).
DWORD ReadEnvironmentKey(const machine::Machine& computer, registry::Hive hive, std::u16string_view subKey,
                         bool system, CoreObjects::ODataObjectList& list);
// The system's variables, or the user's (ERROR_INVALID_PARAMETER for an empty name), each with "ownerUser".
DWORD ListEnvironmentVariables(const machine::Machine& computer, bool user, std::u16string_view userName,
                               CoreObjects::ODataObjectList& list);
// REG_EXPAND_SZ when the value holds two "%" or more, else REG_SZ.
DWORD WriteEnvVariable(const machine::Machine& computer, registry::Hive hive, std::u16string_view subKey,
                       const OEnvVariable& variable);
DWORD SetSystemEnvVariable(const machine::Machine& computer, const OEnvVariable& variable);
DWORD SetUserEnvVariable(const machine::Machine& computer, std::u16string_view account, const OEnvVariable& variable);
// A value that does not exist counts as deleted.
DWORD DeleteRegistryValue(const machine::Machine& computer, registry::Hive hive, std::u16string_view subKey,
                          std::u16string_view valueName);
DWORD DeleteSystemEnvironmentVariable(const machine::Machine& computer, std::u16string_view name);
DWORD DeleteUserEnvVariable(const machine::Machine& computer, std::u16string_view account, std::u16string_view name);

// "DOMAIN\user", or the user alone when no domain is stored. A missing key or value is no error.
DWORD GetAutoLogonSettings(const machine::Machine& computer, bool& autoLogin, bool& forceAutoLogin,
                           std::u16string& user);
// The user and domain only when a user is given, the password only when not null, written in that order
// after "AutoAdminLogon" and "ForceAutoLogon". The first write that fails ends it, with its code.
DWORD SetAutoLogon(const machine::Machine& computer, bool autoLogin, bool forceAutoLogin, std::u16string_view userSpec,
                   const std::u16string* password);
DWORD SuspendForceAutoLogon(const machine::Machine& computer, bool suspend);
// "AutoLogin", "ForceAutoLogin", "AutoLoginUser" and whether the watch runs ("NoNextAutoLogonOn").
DWORD QueryAutoLogon(const machine::Machine& computer, OWAutoLoginInfo& info);
// From a console's record: ERROR_INVALID_PARAMETER for an empty one; a password left at the mask keeps
// the stored one.
DWORD ApplyAutoLogon(const machine::Machine& computer, const OWAutoLoginInfo& info);
// On: (re)starts the computer's watch; every pollMs while nobody is logged on to the console it suspends
// forced logon, and once somebody is it restores it and ends. Off: ends the watch. Ending restores
// "ForceAutoLogon" "1".
void PreventNextAutoLogon(const machine::Machine& computer, bool on, DWORD pollMs = 100);
bool AutoLogonWatchRunning(const machine::Machine& computer);

}  // namespace kes::collectors
