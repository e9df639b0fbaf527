// gss-ntlmssp's user file (one "DOMAIN:user:password" a line), which NTLM_USER_FILE names to the
// processes that authenticate with NTLM. The stores keep only salted hashes, so the file mirrors the plain
// passwords: it is written whole from the network root by `agentcall --ntlm-users`, and the writers of the
// stores (LocalAccounts, the directory's writer) update an account's line when they set its password, so
// that SSPI and LogonUser keep accepting the same password. Thread- and process-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace kes::fs {

// The NT hash of a UTF-8 password (MD4 of its UTF-16LE form) in upper-case hex.
std::string ntHashHex(std::string_view password);
// The account's line in the file's hash form ("DOMAIN\\name:0::HASH:::"), which gss-ntlmssp takes before a
// plain line: a logon then finds the hash and computes none.
std::string ntHashLine(std::string_view domain, std::string_view name, std::string_view password);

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
};

// Applies the change to the file: the account's lines are renamed and take the new password; an account
// without a line gets one when a password was set. Every other line keeps its bytes. An empty password,
// or one the file cannot carry (a line break), removes the account's lines instead: the old password stops
// working, and NTLM never takes an account without a password. The account's hash lines are renamed with
// it; a new password replaces them with its own, written before each of its plain lines.
// Nothing happens, and 0 is returned, when `file` does not exist. 0 or a Win32 code.
DWORD updateNtlmUser(const std::filesystem::path& file, const NtlmUserChange& change);
// The same on the network's user file; 0 without one.
DWORD updateNtlmUser(const NtlmUserChange& change);

// The network's user file, which the stores' writers keep: the file KESTRAVA_NETWORK_NTLM_USERS names in
// a process whose package reads a file of the computer's own (an agent and its helpers, where
// NTLM_USER_FILE names that one), else the file NTLM_USER_FILE names; empty without either.
std::filesystem::path networkNtlmUserFile();

}  // namespace kes::fs
