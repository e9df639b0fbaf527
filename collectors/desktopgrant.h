// Lets the Domain Users group of a user's domain open the interactive window station "winsta0" and its
// desktop "default", before a program starts under that user's own logon token: access-allowed entries
// are appended to the two objects' DACLs once; entries already there are not added again. A local
// account's domain is its computer's account domain. Failures answer false with the thread's last error
// set; nothing is written before the final replacement of a DACL. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/accounts/sid.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// The largest SID: revision, count, authority and 15 sub-authorities.
inline constexpr DWORD kMaxSidBytes = 68;
inline constexpr DWORD kWinAccountDomainUsersSid = 42;

// An access-allowed entry as the platform lays it out: type 0, flags, size, mask, SID.
struct AllowedAce {
  BYTE flags = 0;
  DWORD mask = 0;
  accounts::Sid sid;
  std::vector<BYTE> bytes() const;
};

// The window station's two entries (inherit-only, then the station's own) and the desktop's one.
std::array<AllowedAce, 2> WindowStationAces(const accounts::Sid& sid);
AllowedAce DesktopAce(const accounts::Sid& sid);

bool CopyTokenUserSid(const accounts::Token& token, accounts::Sid& out);
// S-1-5-21-x-y-z of an account SID of a domain or computer (S-1-5-21 with at least four sub-authorities);
// false for any other SID.
bool GetAccountDomainSid(const accounts::Sid& user, accounts::Sid& domain);
// The well-known SID of the platform's numbering: fixed SIDs 0–20, 22–37, 51–61; 38–50 relative to the
// domain SID. False with last error 122 (buffer too small) or 87 (unknown type, no buffer or length, an
// invalid domain SID or one with 15 sub-authorities); `length` gets the SID's size.
bool BuildWellKnownSid(DWORD type, const accounts::Sid* domainSid, BYTE* buffer, DWORD* length);

// Whether the ACL bytes hold an entry equal to the given one in type, flags, size, mask and SID.
bool AclHasAce(std::span<const BYTE> acl, std::span<const BYTE> ace);
// The object's DACL with those of the entries not yet present appended (the old ones kept in order);
// false when nothing is to be added, or when the old one is malformed (no entry of it is dropped).
bool AppendMissingAces(std::span<const BYTE> oldAcl, bool present, std::span<const std::vector<BYTE>> aces,
                       std::vector<BYTE>& out);

bool GrantWindowStationAccess(const machine::Machine& computer, std::u16string_view station,
                              const accounts::Sid& sid);
bool GrantDesktopObjectAccess(const machine::Machine& computer, std::u16string_view desktop,
                              const accounts::Sid& sid);
bool GrantInteractiveDesktopAccess(const machine::Machine& computer, const accounts::Sid& domainSid);
bool GrantDesktopAccessToDomainUsers(const machine::Machine& computer, const accounts::Token& token);

}  // namespace kes::collectors
