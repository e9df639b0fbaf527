// The system's bind strings: "LDAP://[server[:port]/]DN" for directory objects and
// "WinNT://A[,class]/B[/C][,class]" for NT-style names (a backslash counts as a slash there; a ",class"
// ends its own name, as in "WinNT://HOST,computer/NAME"). The prefixes are
// matched without case. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/directory/dn.h"
#include "platform/win32/types.h"

namespace kes::directory {

struct AdsPath {
  enum class Provider { Ldap, WinNT };
  Provider provider = Provider::Ldap;
  std::u16string server;              // LDAP: the server named before the object, empty when none
  Dn object;                          // LDAP: the object; empty for a server alone
  std::vector<std::u16string> names;    // WinNT: the names between the slashes
  std::vector<std::u16string> classes;  // WinNT: per name, the class after its ",", empty when none
  std::u16string className;             // WinNT: the last name's class
};

struct AdsPathResult {
  DWORD error = ERROR_SUCCESS;
  AdsPath path;
  explicit operator bool() const { return error == ERROR_SUCCESS; }
};

// A server is told from the object by its text: a server name holds no "=". ERROR_BAD_PATHNAME for
// text of neither form or with an empty name; ERROR_DS_INVALID_DN_SYNTAX for a malformed LDAP object.
AdsPathResult parseAdsPath(std::u16string_view text);

}  // namespace kes::directory
