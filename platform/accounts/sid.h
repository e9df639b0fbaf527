// Security identifiers: revision 1, a 48-bit identifier authority and up to 15 sub-authorities, in their
// text form ("S-1-5-21-1-2-3-500") and their byte form (as Windows lays a SID out in memory) both ways,
// and the well-known SIDs with the names Windows gives them. Sid is a value; thread-safe as any value.
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/security.h"

namespace kes::accounts {

class Sid {
 public:
  static constexpr std::size_t kMaxSubAuthorities = 15;
  static constexpr ULONGLONG kMaxAuthority = 0xFFFFFFFFFFFFull;

  // The empty value stands for no SID.
  Sid() = default;
  Sid(ULONGLONG authority, std::initializer_list<DWORD> subAuthorities);

  // "S-1-5-32-544" (the "s" in either case; the authority in decimal or as "0x" and hex digits).
  // ERROR_INVALID_SID for anything else: another revision, a missing or empty field, a sign, a number
  // out of range, more than 15 sub-authorities.
  static DWORD parse(std::u16string_view text, Sid& out);
  static DWORD parse(std::string_view text, Sid& out);
  // Exactly 8 + 4 * count bytes of revision 1; ERROR_INVALID_SID otherwise.
  static DWORD fromBytes(std::span<const BYTE> bytes, Sid& out);

  bool empty() const { return !valid_; }
  explicit operator bool() const { return valid_; }
  ULONGLONG authority() const { return authority_; }
  const std::vector<DWORD>& subAuthorities() const { return subs_; }

  // The canonical text: authorities above 32 bits in hex ("S-1-0x123456789ABC-1"); empty for no SID.
  std::u16string text() const;
  std::vector<BYTE> bytes() const;

  // The last sub-authority (0 when there is none).
  DWORD rid() const { return subs_.empty() ? 0 : subs_.back(); }
  // The SID without its last sub-authority: a domain's SID of an account's.
  Sid domain() const;
  // This SID with one more sub-authority; empty when it has 15 already.
  Sid withRid(DWORD rid) const;
  // Whether `account` is this SID with one more sub-authority.
  bool isDomainOf(const Sid& account) const;

  friend bool operator==(const Sid&, const Sid&) = default;
  friend std::strong_ordering operator<=>(const Sid& a, const Sid& b);

 private:
  bool valid_ = false;
  ULONGLONG authority_ = 0;
  std::vector<DWORD> subs_;
};

// The SIDs the system names.
namespace sids {
Sid everyone();            // S-1-1-0
Sid network();             // S-1-5-2
Sid interactive();         // S-1-5-4
Sid service();             // S-1-5-6
Sid authenticatedUsers();  // S-1-5-11
Sid localSystem();         // S-1-5-18
Sid localService();        // S-1-5-19
Sid networkService();      // S-1-5-20
Sid builtin();             // S-1-5-32, the domain of the built-in local groups
Sid builtinGroup(DWORD rid);  // S-1-5-32-<rid>
}  // namespace sids

// One account that is the same on every computer: its SID, the domain and name LookupAccountSid gives
// it, and its SID type.
struct WellKnownAccount {
  std::u16string_view sid;
  std::u16string_view domain;
  std::u16string_view name;
  SID_NAME_USE use;
};

// Everyone, LOCAL, CREATOR OWNER, the NT AUTHORITY accounts and the BUILTIN domain itself (the built-in
// groups belong to each computer's accounts, whose names may be localised).
std::span<const WellKnownAccount> wellKnownAccounts();

}  // namespace kes::accounts
