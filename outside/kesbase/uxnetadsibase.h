// KesBase's directory helpers: conversions between NT account names ("DOMAIN\name") and directory
// paths, domain controllers checked and their domain named, sites' subnets, schema classes' attributes
// and the directory's FILETIME stamps, answered from the network's directory (platform/directory) and
// the network's computers. Stateless; thread-safe.
#pragma once

#include <vector>

#include <QString>

#include "core/timestamp.h"
#include "outside/kesbase/adsproperty.h"
#include "platform/win32/types.h"

// ADSI's code for a bind string it cannot read.
constexpr HRESULT E_ADS_BAD_PATHNAME = static_cast<HRESULT>(0x80005000);

// One subnet of a site.
struct SITE_SUBNET {
  QString m_Name;          // "10.1.0.0/16"
  QString m_DN;
  QString m_Description;
  QString m_FirstAddress;  // the first and last host address; a /31 gives both its addresses, a /32 its one
  QString m_LastAddress;
};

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

  // The server is a computer name, a DNS name or an IPv4 text of the network. It must be a computer of
  // the directory with SERVER_TRUST_ACCOUNT (0x2000) in "userAccountControl" whose computer is on and
  // reachable; `domain` then gets its domain's DNS name ("kestrava.test"). Codes: ERROR_BAD_NETPATH
  // for an empty server or one no name resolves; ERROR_DS_SERVER_DOWN for any other computer, or a
  // controller that is off; ERROR_INVALID_PARAMETER for a null domain; the directory's load error.
  static DWORD ValidateLDAPServer(const char16_t* server, QString* domain);

  // The subnets whose "siteObject" is the site (a distinguished name, "LDAP://" before it or not), in
  // file order. HRESULTs: 0x80072030 for no such site, E_ADS_BAD_PATHNAME for a malformed name,
  // E_INVALIDARG for a null argument.
  static HRESULT QuerySiteSubnets(const char16_t* site, std::vector<SITE_SUBNET>* subnets);

  // The attributes a schema class may hold, its superclasses' included, sorted as below. HRESULTs:
  // 0x80072030 for a class the schema does not hold, E_INVALIDARG, the directory's load error.
  static HRESULT schema_GetObjectProperties(const char16_t* className, std::vector<ADsProperty>* properties);
  // Stable: by property set, then by name, neither with case.
  static void schema_SortObjectProperties(std::vector<ADsProperty>* properties);

  // A FILETIME (UTC) as a local stamp and back. 0 and 0x7FFFFFFFFFFFFFFF (never) are the empty stamp;
  // the empty stamp and intervals give 0.
  static KESTIMESTAMP GetTimeStampFromLI(ULONGLONG fileTime);
  static ULONGLONG GetLiFromGTimeStamp(const KESTIMESTAMP& stamp);
};

// The directory as the scope objects ask after it.
class UxNetADSI : public UxNetADSIbase {
 public:
  // Whether the network's directory loads and holds a domain.
  static bool IsActiveDirectoryEnabled();
};
