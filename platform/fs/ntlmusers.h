// gss-ntlmssp's user file, which NTLM_USER_FILE names to the processes that authenticate with NTLM: one
// line an account, "DOMAIN\\name:RID::HASH:::" with the account's relative id (in the field the package
// reads past) and the NT hash of its password, no password in clear. The package finds a line by name
// alone: the id tells which account set the password, so that a line left for a name another account
// takes later logs on no one.
// It is written whole from the network root by `agentcall --ntlm-users`, and the writers of the stores
// (LocalAccounts, the directory's writer) update an account's line when they set its password, so that SSPI
// and LogonUser keep accepting the same password. Every write is read back under the package's own rules
// before it is put in place. Every writer holds "<file>.lock" beside it (never through a link) from its read
// to its rename, so no write undoes another's. Thread- and process-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace kes::fs {

// Windows takes passwords of 256 characters at most; the stores refuse a longer one
// (ERROR_INVALID_PARAMETER).
constexpr std::size_t kMaxPasswordLength = 256;
inline bool passwordLengthAllowed(std::u16string_view password) { return password.size() <= kMaxPasswordLength; }

// The NT hash of a password (MD4 of its UTF-16LE form) in upper-case hex. A client hashes the UTF-16
// units it was given, a lone surrogate too, as the account store keeps them.
std::string ntHashHex(std::u16string_view password);
// The same of a UTF-8 password.
std::string ntHashHex(std::string_view password);

// Whether a domain or account name is one the agent's reader of logon messages reads (256 characters at
// most, none a control character or one of "\\/@:", surrogates paired) and a line of the file carries (not
// empty).
bool ntlmFileName(std::u16string_view name);

// One account as gss-ntlmssp reads it from the file: a hash line ("NAME:UID:LM:NT:...", NAME "DOMAIN\\name"
// or a bare name) or a plain line ("DOMAIN:name:password"). UTF-8, the file's bytes.
struct NtlmFileEntry {
  std::string domain, name;
  std::string ntHash;    // 32 hex digits on a hash line; empty on a plain line
  std::string password;  // a plain line's
  std::string id = "0";  // a hash line's second field: the account's relative id in decimal, "0" for none
  bool operator==(const NtlmFileEntry&) const = default;
};

// The package's reading of a file's text: fgets into 1,024 bytes, so each line is read in pieces of at
// most 1,023 bytes and every piece is a line of its own, read as a C string (up to a NUL); a piece opening
// with '#' is a comment; one with two ':' is a plain line whose password ends at a line break; one with
// more is a hash line, whose fourth field must be 32 hex digits followed by ':'. `unclear` counts the
// pieces the package reads in a way not known exactly (a hash line without its hash).
struct NtlmFileReading {
  std::vector<NtlmFileEntry> entries;
  std::size_t unclear = 0;
};
NtlmFileReading readNtlmUserText(std::string_view text);

// The account's hash line entry (id "0"); nullopt when the file cannot carry it (a name ntlmFileName refuses, a
// domain opening with '#', which would make the line a comment, an empty password, which NTLM would take for none, one longer than the stores take, a line the package
// would read in pieces).
std::optional<NtlmFileEntry> ntlmAccount(std::u16string_view domain, std::u16string_view name,
                                         std::u16string_view password);
// Whether two entries name the same account (names compared without regard to case).
bool sameNtlmAccount(const NtlmFileEntry& a, const NtlmFileEntry& b);
// Leaves each account's first entry, which the package takes, and drops its later ones.
void keepFirstOfEachAccount(std::vector<NtlmFileEntry>& accounts);
// A text's accounts as hash entries, each once, in the package's order: a plain line becomes its account's
// hash line (id "0"), of an account's lines the first (which the package takes) stands, an id that is no
// relative id becomes "0", and what the file cannot carry is left out.
std::vector<NtlmFileEntry> ntlmAccounts(std::string_view text);
// The account's line ("DOMAIN\\name:0::HASH:::\n"); empty when the file cannot carry it.
std::string ntHashLine(std::string_view domain, std::string_view name, std::string_view password);
// The file's text: each hash entry's line, in order ("\\#name" for a name without a domain that opens
// with '#', which would otherwise make its line a comment).
std::string ntlmUserText(const std::vector<NtlmFileEntry>& accounts);
// Writes the accounts (mode 0600) once their text reads back, under the package's rules, as exactly
// these accounts; otherwise nothing is written, ERROR_INVALID_DATA is returned and `why` says what read
// back otherwise. 0 or a Win32 code.
DWORD writeNtlmUsers(const std::filesystem::path& file, const std::vector<NtlmFileEntry>& accounts,
                     std::string* why = nullptr);

// The whole content of a user file as one read of one open file finds it, and that file's status (`held`).
// ERROR_FILE_NOT_FOUND when there is none; a Win32 code when it cannot be read whole, or is no regular
// file or larger than any user file.
DWORD readNtlmUserFile(const std::filesystem::path& file, std::string& content, struct stat& held);

// Replaces the file with `text` (mode 0600) through a synced temporary file renamed over it, so that a
// reader sees the old or the new content whole. 0 or a Win32 code; the file is kept on failure.
DWORD writeNtlmUserText(const std::filesystem::path& file, std::string_view text);

// The change a store made to an account, named as the file names it (DOMAIN is the computer's or the
// domain's NetBIOS name; both compared without case).
struct NtlmUserChange {
  std::u16string domain;
  std::u16string name;
  std::optional<std::u16string> newName;   // renamed
  std::optional<std::u16string> password;  // set
  std::uint32_t id = 0;                     // the account's relative id, which its line carries
};

// Applies the change to the file, which is written again whole in hash lines (a plain line becomes its
// account's hash line; of an account's lines only the first, which the package takes, stays; comments and
// what the package reads as no account go): the account's line is renamed and takes the new password in
// the place of its first line; an account without a line gets one at the end when a password was set. The
// lines a rename's new name had go, whoever set them, and a line another id set is not carried to the new
// name. A line written carries the change's id. An empty password, or an account the file cannot carry,
// removes the account's lines instead: the old password stops working, and NTLM never takes an account
// without a password. A rename or removal of an account with an id takes only the old name's lines of
// that id: another account may have taken the name since; lines of other ids log no one on at the doors.
// Nothing happens, and 0 is returned, when `file` does not exist. 0 or a Win32 code.
DWORD updateNtlmUser(const std::filesystem::path& file, const NtlmUserChange& change);
// The same on the network's user file; 0 without one.
DWORD updateNtlmUser(const NtlmUserChange& change);

class LockFile;

// The network's user file held for a store's write that changes an account: made inside the write, before
// its commit, and kept until the change is applied once the write has committed. Writes of one store then
// reach the file in the order they commit, and a write that does not commit changes nothing there. Holds
// nothing without a file.
class NtlmUserHold {
 public:
  NtlmUserHold();
  ~NtlmUserHold();
  NtlmUserHold(const NtlmUserHold&) = delete;
  NtlmUserHold& operator=(const NtlmUserHold&) = delete;
  // updateNtlmUser's, under the hold; the lock's code when it could not be had.
  DWORD update(const NtlmUserChange& change) const;

 private:
  std::filesystem::path file_;
  std::unique_ptr<LockFile> lock_;
};

// The network's user file, which the stores' writers keep: the file KESTRAVA_NETWORK_NTLM_USERS names in
// a process whose package reads a file of the computer's own (an agent and its helpers, where
// NTLM_USER_FILE names that one), else the file NTLM_USER_FILE names; empty without either.
std::filesystem::path networkNtlmUserFile();

}  // namespace kes::fs
