// Windows constants of accounts, tokens and logons: SID types, user-account flags, group and privilege
// attributes, logon types and name formats. Values are the documented Windows ones.
#pragma once

#include <string>

#include "platform/win32/types.h"

enum SID_NAME_USE : DWORD {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
  SidTypeDeletedAccount = 6,
  SidTypeInvalid = 7,
  SidTypeUnknown = 8,
  SidTypeComputer = 9,
};

// The well-known relative ids of a computer's or domain's accounts.
constexpr DWORD DOMAIN_USER_RID_ADMIN = 500;
constexpr DWORD DOMAIN_USER_RID_GUEST = 501;
constexpr DWORD DOMAIN_GROUP_RID_ADMINS = 512;
constexpr DWORD DOMAIN_GROUP_RID_USERS = 513;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;
constexpr DWORD DOMAIN_ALIAS_RID_POWER_USERS = 547;
constexpr DWORD DOMAIN_ALIAS_RID_REMOTE_DESKTOP_USERS = 555;

// User-account flags (usri_flags, and the directory's userAccountControl).
constexpr DWORD UF_SCRIPT = 0x0001;
constexpr DWORD UF_ACCOUNTDISABLE = 0x0002;
constexpr DWORD UF_LOCKOUT = 0x0010;
constexpr DWORD UF_PASSWD_NOTREQD = 0x0020;
constexpr DWORD UF_PASSWD_CANT_CHANGE = 0x0040;
constexpr DWORD UF_NORMAL_ACCOUNT = 0x0200;
constexpr DWORD UF_DONT_EXPIRE_PASSWD = 0x10000;
constexpr DWORD UF_PASSWORD_EXPIRED = 0x800000;

// Privilege levels of NetUserGetInfo.
constexpr DWORD USER_PRIV_GUEST = 0;
constexpr DWORD USER_PRIV_USER = 1;
constexpr DWORD USER_PRIV_ADMIN = 2;

// "Never" for account expiry times in the directory (FILETIME).
constexpr ULONGLONG TIMEQ_FOREVER = 0x7FFFFFFFFFFFFFFFull;

// Group attributes of a token.
constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
constexpr DWORD SE_GROUP_OWNER = 0x00000008;
constexpr DWORD SE_GROUP_LOGON_ID = 0xC0000000;

// Privilege attributes of a token.
constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

struct LUID {
  DWORD LowPart = 0;
  LONG HighPart = 0;
  friend bool operator==(const LUID&, const LUID&) = default;
};

// LogonUser.
constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_LOGON_BATCH = 4;
constexpr DWORD LOGON32_LOGON_SERVICE = 5;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

// GetUserNameEx.
enum EXTENDED_NAME_FORMAT : DWORD {
  NameUnknown = 0,
  NameFullyQualifiedDN = 1,
  NameSamCompatible = 2,
  NameDisplay = 3,
  NameUniqueId = 6,
  NameCanonical = 7,
  NameUserPrincipal = 8,
  NameCanonicalEx = 9,
  NameServicePrincipal = 10,
  NameDnsDomain = 12,
};

// NetWkstaUserGetInfo level 1; texts are owned.
struct WKSTA_USER_INFO_1 {
  std::u16string wkui1_username;
  std::u16string wkui1_logon_domain;
  std::u16string wkui1_oth_domains;
  std::u16string wkui1_logon_server;
};
