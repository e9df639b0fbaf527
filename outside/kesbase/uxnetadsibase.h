// KesBase's directory helpers: conversions between NT account names ("DOMAIN\name") and directory
// paths, answered from the network's directory (platform/directory). Stateless; thread-safe.
#pragma once

#include <QString>

#include "platform/win32/types.h"

class UxNetADSIbase {
 public:
  // "KESTRAVA\anna" -> "CN=Anna Berg,OU=Staff,DC=kestrava,DC=test": the distinguished name as the
  // directory writes it, without a provider prefix. The account is a user, a computer ("NAME$") or a
  // group of the domain with that NetBIOS name; both parts match without case. The path is set only on
  // success. Codes: ERROR_INVALID_PARAMETER (null argument), ERROR_INVALID_ACCOUNT_NAME (not
  // "domain\name"), ERROR_NO_SUCH_DOMAIN, ERROR_NONE_MAPPED (no such account), or the directory's
  // load error (ERROR_FILE_CORRUPT ...).
  static DWORD ADNT_toADPath(const char16_t* account, QString* path);

  // A bind string back to "DOMAIN\name", the spelling the directory holds. "LDAP://[server/]DN" names
  // an account of the directory; "WinNT://DOMAIN/name[,class]" (or "WinNT://DOMAIN\name") already
  // holds the NT name, so it is rewritten without a look-up: local accounts are not in the directory.
  // The account is set only on success. Codes: ERROR_INVALID_PARAMETER, ERROR_BAD_PATHNAME (no bind
  // string, or one without an object), ERROR_DS_INVALID_DN_SYNTAX, ERROR_DS_NO_SUCH_OBJECT,
  // ERROR_DS_NAME_ERROR_NO_MAPPING (the object has no account name), or the directory's load error.
  static DWORD ADPath_toNTPath(const char16_t* path, QString* account);
};
