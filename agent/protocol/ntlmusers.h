// The user file of gss-ntlmssp (NTLM_USER_FILE), written from the network root, so that the accounts SSPI
// accepts are those LogonUser accepts: every machine root's local users with the passwords of their seed,
// and the directory's users and computers (the account "NAME$") with their plain userPassword. The stores
// keep only salted hashes, so seeds and the directory are the source; the stores' writers update the
// file's line of an account whose password they set (platform/fs/ntlmusers.h).
//
// Each account's line holds the NT hash of its password ("DOMAIN\\user:RID::HASH:::") and no password in
// clear: an agent checking a logon then has the hash and computes none (the package's own hashing loads
// OpenSSL's legacy provider into a fresh library context for every logon and never lets go of it), and a
// client logging on as an account of the file passes the package the hash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/ntlmusers.h"
#include "platform/win32/types.h"

namespace kes::agent {

struct NtlmUser {
  std::string domain, user, password;  // UTF-8
  std::uint32_t rid = 0;               // the account's relative id, which its line carries
};

// The accounts of the network root, local ones first (computers in name order), then the directory's.
// A seed or directory that cannot be read is skipped.
std::vector<NtlmUser> CollectNtlmUsers(const std::filesystem::path& root);
// Gives each user without a relative id that the network root's directory keeps (its domain's NetBIOS
// name and sAMAccountName, "NAME$" for a computer) the id of its objectSid.
void AddDirectoryRids(const std::filesystem::path& root, std::vector<NtlmUser>& users);
// Writes the file (mode 0600, replaced whole through a renamed temporary) once it reads back as these
// accounts. An account the file cannot carry (kes::fs::ntlmAccount) is left out, and cannot log on over the
// network; `why` then names it, and says why nothing was written on a failure. 0 or a Win32 code.
DWORD WriteNtlmUsers(const std::filesystem::path& file, const std::vector<NtlmUser>& users, std::string* why = nullptr);

// The accounts of the network's user file (`network`, read as kes::fs::ntlmAccounts reads it) that one
// computer authenticates: its own accounts first, so that a name without a domain finds them, then its
// domain's when it is a member (`domain` empty otherwise), and its own account "NAME$" wherever its line
// puts it. Names compared without regard to case. OwnNtlmUserText gives them as the file's text.
std::vector<kes::fs::NtlmFileEntry> OwnNtlmUsers(std::string_view network, std::u16string_view computer,
                                                std::u16string_view domain);
std::string OwnNtlmUserText(std::string_view network, std::u16string_view computer, std::u16string_view domain);

// An agent's package checks passwords against a file of the computer's own, "<network file>.<NAME>":
// called once at start, before any thread, it names that file in NTLM_USER_FILE and the network's in
// KESTRAVA_NETWORK_NTLM_USERS (which the stores' writers keep). Nothing happens without NTLM_USER_FILE.
void UseOwnNtlmUsers(std::u16string_view computer);
// Writes the computer's own file again when the network's changed since (or the computer's domain did):
// before every logon the package checks. A network file that cannot be read whole leaves the own file as
// it is and is read again next time; one that is missing leaves it too. 0 or a Win32 code; 0 where
// UseOwnNtlmUsers was not called.
DWORD RefreshOwnNtlmUsers(std::u16string_view computer, std::u16string_view domain);

// Keeps the computer's own file as it is while held (a refresh waits): from the check of a logon's line
// to the package's reading of it.
std::shared_lock<std::shared_mutex> HoldOwnNtlmUsers();
// Whether the line of the computer's own file the package takes for the account a client names (the first
// whose name is `user` and, when the client names one, whose domain is `domain`) is the line the account
// with relative id `rid` of `accountDomain` set. The package finds a line by name alone: a line another
// account left under the name would otherwise log the client on as whoever holds the name now. Asked under
// HoldOwnNtlmUsers; true where UseOwnNtlmUsers was not called.
bool OwnNtlmLineIs(std::u16string_view domain, std::u16string_view user, std::u16string_view accountDomain,
                   std::uint32_t rid);
// The same of the file the process's package reads (NTLM_USER_FILE), for a server that serves every
// account of the network: the line it takes for "domain\\user" is the one the account with relative id
// `rid` set. True when the process names no file.
bool NetworkNtlmLineIs(std::u16string_view domain, std::u16string_view user, std::uint32_t rid);

}  // namespace kes::agent
