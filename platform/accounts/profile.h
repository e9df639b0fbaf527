// User profiles and environments on a simulated computer: the profile an account gets at its first logon
// (its ProfileList entry, the folders in the pre-Vista layout and its registry hive), the environment
// block of a token (the system's and the user's Environment keys with the volatile values of the logon),
// expanding and un-expanding variables with it, and the account names GetUserNameEx and
// NetWkstaUserGetInfo give. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/accounts/token.h"
#include "platform/registry/accountrules.h"

namespace kes::accounts {

// The application-data folders below a profile folder: the registry's, which names them first.
using registry::accounts::appDataFolder;
using registry::accounts::kAppDataBelowProfile;
using registry::accounts::kLocalAppDataBelowProfile;

// The profile folder of a token's account on a computer ("C:\Documents and Settings\anna"): its
// ProfileList entry's, else where ensureProfile puts it.
DWORD profilePath(const machine::Machine& machine, const Token& token, std::u16string& out);

// Makes the account's profile when it has none: the ProfileList entry (ProfileImagePath, Flags, State,
// Sid), the profile's folders, and HKEY_USERS\<SID> with its Environment (TEMP, TMP) and Shell Folders.
// The same name of another account gets "<name>.<DOMAIN>" as its folder. Needs the right to write the
// computer's registry (the system's logon runs it as SYSTEM).
DWORD ensureProfile(const machine::Machine& machine, const Token& token);

// CreateEnvironmentBlock: pairs in name order (names without case). The system's Environment key, the
// logon's values (USERPROFILE, APPDATA, LOCALAPPDATA, HOMEDRIVE, HOMEPATH, USERNAME, USERDOMAIN,
// LOGONSERVER, COMPUTERNAME, ALLUSERSPROFILE and the system folders, which agree with
// fs::expandSystemVariables), then the user's Environment key (its Path added to the system's).
using Environment = std::vector<std::pair<std::u16string, std::u16string>>;
DWORD environmentBlock(const machine::Machine& machine, const Token& token, Environment& out);

// ExpandEnvironmentStringsForUser: every %NAME% of the block replaced; others stay as written.
// ERROR_INSUFFICIENT_BUFFER, and nothing, for a text that would expand past 32,767 characters.
DWORD expandEnvironment(const machine::Machine& machine, const Token& token, std::u16string_view text,
                        std::u16string& out);
// PathUnExpandEnvStrings: the longest of ALLUSERSPROFILE, APPDATA, USERPROFILE, ProgramFiles, SystemRoot
// and SystemDrive whose value begins the path (up to a "\" or the end) is put back as its variable.
// ERROR_NOT_FOUND, with the path unchanged, when none does.
DWORD unexpandEnvironment(const machine::Machine& machine, const Token& token, std::u16string_view path,
                          std::u16string& out);

// GetUserNameEx for a token: NameSamCompatible and NameDisplay for every account; the directory's forms
// (NameFullyQualifiedDN, NameCanonical, NameUserPrincipal, NameDnsDomain) for domain accounts only.
// ERROR_NONE_MAPPED for a form the account has not, ERROR_INVALID_PARAMETER for an unknown format.
DWORD getUserNameEx(const Token& token, DWORD format, std::u16string& out);
// NetWkstaUserGetInfo level 1 of a token: its user, logon domain and logon server.
DWORD netWkstaUserGetInfo(const Token& token, WKSTA_USER_INFO_1& out);

}  // namespace kes::accounts
