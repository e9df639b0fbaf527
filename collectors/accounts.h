// The agent's account toolkit over one computer: SIDs in the agent's text form and back, account lookups
// there or at the caller's logon server, local groups' members and a token's membership in them, the
// domain controller, LSA account rights, privileges of the process token, and text expanded for a
// session's user. Lookups run as the context's own identity and give the caller's back. Results are
// Win32 codes. Stateless functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/sid.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// One member of a local group.
struct tagGRP_MEMBER {
  std::u16string name;  // "DOMAIN\name"
  std::u16string sid;   // SidToText's form
  DWORD sidType = SidTypeUnknown;
};

// Switches one privilege of the process token: 0 when set, ERROR_NOT_ALL_ASSIGNED when the token lacks
// it, ERROR_NO_SUCH_PRIVILEGE for a name that is none.
DWORD EnableProcessPrivilege(std::u16string_view name, bool enable);

// "S-1-" then the authority ("0", "1", "2", "3", "5", any other "UnknownAuthority!") and "-" with each
// sub-authority in decimal, 0xFFFFFFFF left out. False for no SID.
bool SidToText(const accounts::Sid& sid, std::u16string& text);
// "S-" or "s-", a revision that is not read, an authority of 0, 1, 2, 3 or 5 and one to eight decimal
// sub-authorities (each kept in its low 32 bits). No SID, with last error ERROR_INVALID_PARAMETER, for
// anything else.
accounts::Sid TextToSid(std::u16string_view text);

// The token's user. ERROR_INVALID_HANDLE for no token.
DWORD GetTokenUserSid(const accounts::TokenPtr& token, accounts::Sid& sid);
// "DOMAIN\account" of the token's user, looked up on the computer.
DWORD GetTokenUserName(const machine::Machine& computer, const accounts::TokenPtr& token, std::u16string& name);
// LookupAccountSid of a SID text on systemName ("\\NAME" or "NAME"; empty: the computer). sidType is
// written when given. ERROR_INVALID_PARAMETER for a malformed text.
DWORD LookupAccountBySidText(const machine::Machine& computer, std::u16string_view sidText,
                             std::u16string_view systemName, std::u16string& account, std::u16string& domain,
                             DWORD* sidType = nullptr);
// LookupAccountName on the server, else at the calling user's logon server (a domain account's
// controller; an account of a computer asks the computer), else on the computer; a lookup that fails
// elsewhere is tried on the computer. ERROR_INVALID_PARAMETER for an empty name.
DWORD LookupAccountSidByName(const machine::Machine& computer, std::u16string_view name, accounts::Sid& sid,
                             std::u16string& domain, std::u16string_view server = {});
// The account's SID text, found as LookupAccountSidByName finds it; its domain when asked for.
DWORD GetAccountSIDString(const machine::Machine& computer, std::u16string_view name, std::u16string& sidText,
                          std::u16string* domain = nullptr, std::u16string_view server = {});

// The members of a local group of the server (empty: the computer), in the group's order.
DWORD GetLocalGroupMembers(const machine::Machine& computer, std::u16string_view groupName,
                           std::vector<tagGRP_MEMBER>& members, std::u16string_view server = {});
// Whether one of the token's groups is the account of that name on the computer.
DWORD IsTokenInGroupByName(const machine::Machine& computer, const accounts::TokenPtr& token,
                           std::u16string_view accountName, bool& isMember);
// Whether the token's user is a member of the server's local group, directly or through one of its
// groups. A member that cannot be resolved is passed over; its error is the result only when no member
// is found.
DWORD IsTokenInLocalGroup(const machine::Machine& computer, const accounts::TokenPtr& token,
                          std::u16string_view groupName, bool& isMember, std::u16string_view server = {});
// Membership of the computer's Administrators group (S-1-5-32-544, whatever it is named); a null token
// is no member.
DWORD IsTokenLocalAdmin(const machine::Machine& computer, const accounts::TokenPtr& token, bool& isAdmin);

// A controller ("\\DC01") of the computer's domain, and that domain. NERR_DCNotFound for a workgroup.
DWORD GetDomainControllerName(const machine::Machine& computer, std::u16string& dcName, std::u16string& domainName);

// Grants (or removes) one LSA right of an account on the computer; a privilege of that name is then
// switched in the process token as enableInProcess says, and that gives the result. Logon rights are
// no privileges and leave the process token alone.
DWORD SetAccountRight(const machine::Machine& computer, std::u16string_view rightName,
                      std::u16string_view accountName, bool grant, bool enableInProcess);

// The text with variables expanded for the user of the agent's own session, else for the system; when
// nothing expands, a path with a well-known folder gets that folder's variable back ("%SystemRoot%\Temp").
std::u16string ExpandUserEnvironmentText(const machine::Machine& computer, std::u16string_view text);

}  // namespace kes::collectors
