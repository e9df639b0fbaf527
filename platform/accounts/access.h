// The one rule for changing a computer's stores, asked by every facility's writes (machine.db through
// Machine::write, and the registry): SYSTEM and members of Administrators may change anything; other
// accounts read, and write only their own registry hive (HKEY_USERS\<their SID>, and its "_Classes"
// twin). The acting account is the calling thread's current token. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace kes::accounts {

// ERROR_ACCESS_DENIED unless the thread's token may change a facility's store; `actor` is set to its
// SID text either way (empty without a token).
DWORD authorizeWrite(std::u16string& actor);
// Whether the thread's token may reach a computer's drives and stores (this computer when empty): the
// token of a network logon made at this computer (a client served here) reaches only this computer, as
// Windows lets no network logon hop on (ERROR_ACCESS_DENIED; ERROR_BAD_NETPATH for a name that is no
// computer's). A network logon this program made at another computer, for its own user, is not held back.
DWORD authorizeComputer(std::u16string_view computer);
// The same for a registry key; `userHive` is the name below HKEY_USERS the key lies in, empty for keys of
// HKEY_LOCAL_MACHINE.
DWORD authorizeRegistryWrite(std::u16string_view userHive);
// The key below HKEY_USERS that HKEY_CURRENT_USER stands for: the thread's token's SID text.
// ERROR_INVALID_PARAMETER when the process has no account.
DWORD currentUserHive(std::u16string& out);

}  // namespace kes::accounts
