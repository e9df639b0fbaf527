// Conversions between NT account names and the "LDAP://" bind strings that name accounts in the
// directory; the account service keeps accounts by these bind strings. Stateless; thread-safe.
#pragma once

#include <string>

#include "core/retcode.h"

namespace Services::KCoS::Operator {

// "DOMAIN\name" -> "LDAP://" followed by the account's distinguished name. The output is emptied first
// and set only on success; the result is kind 1 with the conversion's Win32 code.
retcode NTAccountToLDAPPath(const char16_t* ntAccount, std::u16string* path);

// A bind string ("LDAP://..." or "WinNT://...") -> "DOMAIN\name". The output is emptied first and set
// only on success; the result is kind 1 with the conversion's Win32 code.
retcode LDAPPathToNTAccount(const char16_t* ldapPath, std::u16string* ntAccount);

}  // namespace Services::KCoS::Operator
