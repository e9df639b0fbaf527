// The registry of one computer named by text paths ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), as the agent's
// requests and other collectors use it: paths parsed with HKEY_CURRENT_USER mapped to the hive of the user
// of the active interactive session, values and keys written, read and deleted, keys listed as records,
// and .reg files imported. Calls act as the calling thread's token, which resolving the current user never
// changes; results are Win32 codes. Stateless functions; safe from any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/dataobject.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// The user ("DOMAIN\user") of the active interactive session: the console's when somebody is logged on
// to it, else the first active session's. ERROR_INVALID_PARAMETER when nobody is logged on.
DWORD GetActiveSessionUser(const machine::Machine& computer, std::u16string& user);
// The full root names only, compared without case; the sub key keeps its case. ERROR_BADKEY for any
// other beginning; HKEY_CURRENT_USER becomes HKEY_USERS\<SID of the session user>.
DWORD ParseRegistryPath(const machine::Machine& computer, std::u16string_view path, registry::Hive& root,
                        std::u16string& subKey);

// Journals a change the collectors made in the registry ("RegSetValue", "RegDeleteValue", "RegCreateKey",
// "RegDeleteKey", "RegImport") with the key's full path and the value's name, never its data; the
// change's result passes through, and only a change that was made is journalled.
DWORD JournalRegistryChange(const machine::Machine& computer, std::string_view op, registry::Hive root,
                            std::u16string_view subKey, std::u16string_view valueName, DWORD result);

// An empty value name is the key's default value.
DWORD RegSetValueByPath(const machine::Machine& computer, std::u16string_view path, std::u16string_view valueName,
                        DWORD type, std::span<const BYTE> data);
DWORD RegDeleteValueByPath(const machine::Machine& computer, std::u16string_view path, std::u16string_view valueName);
DWORD RegCreateKeyByPath(const machine::Machine& computer, std::u16string_view path);
// emptyOnly: only a key without sub keys and values (ERROR_DIR_NOT_EMPTY otherwise); else the key and
// everything below it. ERROR_INVALID_PARAMETER for a bare root or a path with an empty name.
DWORD RegDeleteKeyByPath(const machine::Machine& computer, std::u16string_view path, bool emptyOnly);
// REG_EXPAND_SZ values come expanded.
DWORD RegReadValueTextByPath(const machine::Machine& computer, std::u16string_view path, std::u16string_view valueName,
                             std::u16string& text);
DWORD RegReadDwordByPath(const machine::Machine& computer, std::u16string_view path, std::u16string_view valueName,
                         DWORD& value);

// Sub keys ("IsVal" false), then "(Default)" when the key has a default value, then every value with its
// type and text (not expanded), each an ORegistryObject.
DWORD ListRegistryKey(const machine::Machine& computer, std::u16string_view path, CoreObjects::ODataObjectList& list);
// Rewrites a .reg file's HKEY_CURRENT_USER as HKEY_USERS\<SID of the session user>, as UTF-16 with a
// byte-order mark; a file without that root is left as it is. The rewrite needs a token that may change
// the computer.
DWORD MapCurrentUserInRegFile(const machine::Machine& computer, std::u16string_view file);
// Imports a .reg file (a Windows path on the computer) as the calling thread's token, all or nothing:
// its current-user keys go to the session user's hive. ERROR_FILE_NOT_FOUND for a missing file.
DWORD ImportRegistryFile(const machine::Machine& computer, std::u16string_view file);

}  // namespace kes::collectors
