#include "collectors/desktopgrant.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/sessions/userobjects.h"
#include "platform/win32/errors.h"

namespace kes::collectors {
namespace {

using accounts::Sid;

constexpr BYTE kAllowedType = 0;
constexpr BYTE kInheritOnlyFlags = 0x0B;  // object and container inherit, inherit only
constexpr BYTE kNoPropagateFlags = 0x04;
constexpr DWORD kGenericAll4 = 0xF0000000u;
constexpr DWORD kStationRights = 0x000F037Fu;
constexpr DWORD kDesktopRights = 0x000F01FFu;
constexpr std::size_t kAclHeader = 8;
constexpr DWORD kInvalidAcl = 1336;  // ERROR_INVALID_ACL
constexpr std::u16string_view kStation = u"winsta0";
constexpr std::u16string_view kDesktop = u"default";

struct Fixed {
  DWORD type;
  ULONGLONG authority;
  std::initializer_list<DWORD> subs;
};

// The platform's fixed well-known SIDs by their WELL_KNOWN_SID_TYPE number.
const Fixed kFixed[] = {
    {0, 0, {0}},        {1, 1, {0}},        {2, 2, {0}},        {3, 3, {0}},        {4, 3, {1}},
    {5, 3, {2}},        {6, 3, {3}},        {7, 5, {}},         {8, 5, {1}},        {9, 5, {2}},
    {10, 5, {3}},       {11, 5, {4}},       {12, 5, {6}},       {13, 5, {7}},       {14, 5, {8}},
    {15, 5, {9}},       {16, 5, {10}},      {17, 5, {11}},      {18, 5, {12}},      {19, 5, {13}},
    {20, 5, {14}},      {22, 5, {18}},      {23, 5, {19}},      {24, 5, {20}},      {25, 5, {32}},
    {26, 5, {32, 544}}, {27, 5, {32, 545}}, {28, 5, {32, 546}}, {29, 5, {32, 547}}, {30, 5, {32, 548}},
    {31, 5, {32, 549}}, {32, 5, {32, 550}}, {33, 5, {32, 551}}, {34, 5, {32, 552}}, {35, 5, {32, 554}},
    {36, 5, {32, 555}}, {37, 5, {32, 556}}, {51, 5, {64, 10}},  {52, 5, {64, 21}},  {53, 5, {64, 14}},
    {54, 5, {15}},      {55, 5, {1000}},    {56, 5, {32, 557}}, {57, 5, {32, 558}}, {58, 5, {32, 559}},
    {59, 5, {32, 560}}, {60, 5, {32, 561}}, {61, 5, {32, 562}},
};
// Types 38–50: the relative id appended to the domain's SID.
constexpr DWORD kDomainRids[] = {500, 501, 502, 512, 513, 514, 515, 516, 517, 518, 519, 520, 553};

std::optional<Sid> WellKnown(DWORD type, const Sid* domain) {
  if (type >= 38 && type <= 50) {
    if (!domain || !*domain || domain->subAuthorities().size() >= Sid::kMaxSubAuthorities) return std::nullopt;
    return domain->withRid(kDomainRids[type - 38]);
  }
  for (const Fixed& f : kFixed)
    if (f.type == type) return Sid(f.authority, f.subs);
  return std::nullopt;
}

std::uint16_t Word(std::span<const BYTE> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
void PutWord(std::vector<BYTE>& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<BYTE>(v & 0xFF);
  b[at + 1] = static_cast<BYTE>((v >> 8) & 0xFF);
}

bool Fail(DWORD code) {
  win32::setLastError(code);
  return false;
}

// Adds to the object's DACL the entries it lacks; true when they are all there afterwards.
bool GrantEntries(const machine::Machine& computer, std::u16string_view object, std::vector<std::vector<BYTE>> aces) {
  const sessions::UserObjects objects(computer);
  std::vector<BYTE> acl;
  bool present = false;
  if (const DWORD err = objects.dacl(object, acl, present)) return Fail(err);
  // Entries that cannot be read are not dropped for ours: the object keeps the DACL it has.
  if (present && !sessions::IsWellFormedAcl(acl)) return Fail(kInvalidAcl);
  std::vector<BYTE> updated;
  if (!AppendMissingAces(acl, present, aces, updated)) return true;
  if (const DWORD err = objects.setDacl(object, updated)) return Fail(err);
  return true;
}

}  // namespace

std::vector<BYTE> AllowedAce::bytes() const {
  const std::vector<BYTE> s = sid.bytes();
  std::vector<BYTE> out{kAllowedType, flags, 0, 0};
  PutWord(out, 2, s.size() + 8);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>((mask >> (8 * i)) & 0xFF));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

std::array<AllowedAce, 2> WindowStationAces(const Sid& sid) {
  return {AllowedAce{kInheritOnlyFlags, kGenericAll4, sid}, AllowedAce{kNoPropagateFlags, kStationRights, sid}};
}

AllowedAce DesktopAce(const Sid& sid) { return AllowedAce{0, kDesktopRights, sid}; }

bool CopyTokenUserSid(const accounts::Token& token, Sid& out) {
  out = token.user();
  return !out.empty() || Fail(ERROR_INVALID_PARAMETER);
}

bool GetAccountDomainSid(const Sid& user, Sid& domain) {
  const auto& subs = user.subAuthorities();
  if (user.empty() || user.authority() != 5 || subs.size() < 4 || subs[0] != 21) return false;
  domain = Sid(5, {subs[0], subs[1], subs[2], subs[3]});
  return true;
}

bool BuildWellKnownSid(DWORD type, const Sid* domainSid, BYTE* buffer, DWORD* length) {
  if (!buffer || !length) return Fail(ERROR_INVALID_PARAMETER);
  const std::optional<Sid> sid = WellKnown(type, domainSid);
  if (!sid || sid->empty()) return Fail(ERROR_INVALID_PARAMETER);
  const std::vector<BYTE> bytes = sid->bytes();
  const DWORD given = *length;
  *length = static_cast<DWORD>(bytes.size());
  if (given < bytes.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, bytes.data(), bytes.size());
  return true;
}

bool AclHasAce(std::span<const BYTE> acl, std::span<const BYTE> ace) {
  if (!sessions::IsWellFormedAcl(acl)) return false;
  std::size_t at = kAclHeader;
  for (std::uint16_t n = Word(acl, 4); n > 0; --n) {
    const std::uint16_t size = Word(acl, at + 2);
    if (size == ace.size() && std::equal(ace.begin(), ace.end(), acl.begin() + static_cast<std::ptrdiff_t>(at)))
      return true;
    at += size;
  }
  return false;
}

bool AppendMissingAces(std::span<const BYTE> oldAcl, bool present, std::span<const std::vector<BYTE>> aces,
                       std::vector<BYTE>& out) {
  std::vector<const std::vector<BYTE>*> missing;
  for (const auto& ace : aces)
    if (!present || !AclHasAce(oldAcl, ace)) missing.push_back(&ace);
  if (missing.empty() || (present && !sessions::IsWellFormedAcl(oldAcl))) return false;
  out.assign(kAclHeader, 0);
  out[0] = 2;
  std::size_t count = 0;
  if (present) {
    out[0] = oldAcl[0];
    out.insert(out.end(), oldAcl.begin() + kAclHeader, oldAcl.end());
    count = Word(oldAcl, 4);
  }
  for (const auto* ace : missing) out.insert(out.end(), ace->begin(), ace->end());
  PutWord(out, 2, out.size());
  PutWord(out, 4, count + missing.size());
  return true;
}

bool GrantWindowStationAccess(const machine::Machine& computer, std::u16string_view station, const Sid& sid) {
  const auto aces = WindowStationAces(sid);
  return GrantEntries(computer, station, {aces[0].bytes(), aces[1].bytes()});
}

bool GrantDesktopObjectAccess(const machine::Machine& computer, std::u16string_view desktop, const Sid& sid) {
  return GrantEntries(computer, desktop, {DesktopAce(sid).bytes()});
}

bool GrantInteractiveDesktopAccess(const machine::Machine& computer, const Sid& domainSid) {
  BYTE buffer[kMaxSidBytes];
  DWORD length = sizeof buffer;
  if (!BuildWellKnownSid(kWinAccountDomainUsersSid, &domainSid, buffer, &length)) return false;
  Sid users;
  if (Sid::fromBytes(std::span<const BYTE>(buffer, length), users)) return Fail(ERROR_INVALID_PARAMETER);
  return GrantWindowStationAccess(computer, kStation, users) && GrantDesktopObjectAccess(computer, kDesktop, users);
}

bool GrantDesktopAccessToDomainUsers(const machine::Machine& computer, const accounts::Token& token) {
  Sid user, domain;
  if (!CopyTokenUserSid(token, user)) return false;
  if (!GetAccountDomainSid(user, domain)) return false;
  return GrantInteractiveDesktopAccess(computer, domain);
}

}  // namespace kes::collectors
