#include "platform/accounts/sid.h"

#include <algorithm>
#include <cstdio>

#include "platform/text/utf.h"

namespace kes::accounts {
namespace {

constexpr WellKnownAccount kWellKnown[] = {
    {u"S-1-1-0", u"", u"Everyone", SidTypeWellKnownGroup},
    {u"S-1-2-0", u"", u"LOCAL", SidTypeWellKnownGroup},
    {u"S-1-3-0", u"", u"CREATOR OWNER", SidTypeWellKnownGroup},
    {u"S-1-3-1", u"", u"CREATOR GROUP", SidTypeWellKnownGroup},
    {u"S-1-5-2", u"NT AUTHORITY", u"NETWORK", SidTypeWellKnownGroup},
    {u"S-1-5-3", u"NT AUTHORITY", u"BATCH", SidTypeWellKnownGroup},
    {u"S-1-5-4", u"NT AUTHORITY", u"INTERACTIVE", SidTypeWellKnownGroup},
    {u"S-1-5-6", u"NT AUTHORITY", u"SERVICE", SidTypeWellKnownGroup},
    {u"S-1-5-7", u"NT AUTHORITY", u"ANONYMOUS LOGON", SidTypeWellKnownGroup},
    {u"S-1-5-11", u"NT AUTHORITY", u"Authenticated Users", SidTypeWellKnownGroup},
    {u"S-1-5-18", u"NT AUTHORITY", u"SYSTEM", SidTypeWellKnownGroup},
    {u"S-1-5-19", u"NT AUTHORITY", u"LOCAL SERVICE", SidTypeWellKnownGroup},
    {u"S-1-5-20", u"NT AUTHORITY", u"NETWORK SERVICE", SidTypeWellKnownGroup},
    {u"S-1-5-32", u"BUILTIN", u"BUILTIN", SidTypeDomain},
};

bool parseNumber(std::string_view digits, int base, ULONGLONG limit, ULONGLONG& out) {
  if (digits.empty()) return false;
  out = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    out = out * static_cast<ULONGLONG>(base) + static_cast<ULONGLONG>(d);
    if (out > limit) return false;
  }
  return true;
}

}  // namespace

Sid::Sid(ULONGLONG authority, std::initializer_list<DWORD> subAuthorities)
    : valid_(authority <= kMaxAuthority && subAuthorities.size() <= kMaxSubAuthorities),
      authority_(valid_ ? authority : 0),
      subs_(valid_ ? std::vector<DWORD>(subAuthorities) : std::vector<DWORD>()) {}

DWORD Sid::parse(std::string_view text, Sid& out) {
  out = Sid();
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return ERROR_INVALID_SID;
  std::vector<std::string_view> fields;
  for (std::size_t start = 2;;) {
    const std::size_t dash = text.find('-', start);
    fields.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (fields.size() < 2 || fields.size() > 2 + kMaxSubAuthorities || fields[0] != "1") return ERROR_INVALID_SID;
  Sid sid;
  const std::string_view authority = fields[1];
  const bool hex = authority.size() > 2 && authority[0] == '0' && (authority[1] == 'x' || authority[1] == 'X');
  if (!parseNumber(hex ? authority.substr(2) : authority, hex ? 16 : 10, kMaxAuthority, sid.authority_))
    return ERROR_INVALID_SID;
  for (std::size_t i = 2; i < fields.size(); ++i) {
    ULONGLONG value = 0;
    if (!parseNumber(fields[i], 10, 0xFFFFFFFFull, value)) return ERROR_INVALID_SID;
    sid.subs_.push_back(static_cast<DWORD>(value));
  }
  sid.valid_ = true;
  out = std::move(sid);
  return ERROR_SUCCESS;
}

DWORD Sid::parse(std::u16string_view text, Sid& out) {
  // Anything outside ASCII is no SID; checked before narrowing so it cannot turn into digits.
  if (std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0x7F || c == 0; })) {
    out = Sid();
    return ERROR_INVALID_SID;
  }
  return parse(std::string_view(text::toUtf8(text)), out);
}

DWORD Sid::fromBytes(std::span<const BYTE> bytes, Sid& out) {
  out = Sid();
  if (bytes.size() < 8 || bytes[0] != 1 || bytes[1] > kMaxSubAuthorities || bytes.size() != 8u + 4u * bytes[1])
    return ERROR_INVALID_SID;
  Sid sid;
  for (int i = 2; i < 8; ++i) sid.authority_ = sid.authority_ << 8 | bytes[static_cast<std::size_t>(i)];
  for (std::size_t i = 0; i < bytes[1]; ++i) {
    const BYTE* p = bytes.data() + 8 + 4 * i;
    sid.subs_.push_back(DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24);
  }
  sid.valid_ = true;
  out = std::move(sid);
  return ERROR_SUCCESS;
}

std::u16string Sid::text() const {
  if (!valid_) return {};
  char buffer[32];
  if (authority_ <= 0xFFFFFFFFull)
    std::snprintf(buffer, sizeof buffer, "S-1-%llu", static_cast<unsigned long long>(authority_));
  else
    std::snprintf(buffer, sizeof buffer, "S-1-0x%012llX", static_cast<unsigned long long>(authority_));
  std::string out = buffer;
  for (DWORD sub : subs_) out += "-" + std::to_string(sub);
  return text::toUtf16(out);
}

std::vector<BYTE> Sid::bytes() const {
  if (!valid_) return {};
  std::vector<BYTE> out{1, static_cast<BYTE>(subs_.size())};
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<BYTE>(authority_ >> shift));
  for (DWORD sub : subs_)
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<BYTE>(sub >> shift));
  return out;
}

Sid Sid::domain() const {
  if (!valid_ || subs_.empty()) return {};
  Sid out = *this;
  out.subs_.pop_back();
  return out;
}

Sid Sid::withRid(DWORD rid) const {
  if (!valid_ || subs_.size() >= kMaxSubAuthorities) return {};
  Sid out = *this;
  out.subs_.push_back(rid);
  return out;
}

bool Sid::isDomainOf(const Sid& account) const {
  return valid_ && account.valid_ && account.authority_ == authority_ && account.subs_.size() == subs_.size() + 1 &&
         std::equal(subs_.begin(), subs_.end(), account.subs_.begin());
}

std::strong_ordering operator<=>(const Sid& a, const Sid& b) {
  if (const auto c = a.valid_ <=> b.valid_; c != 0) return c;
  if (const auto c = a.authority_ <=> b.authority_; c != 0) return c;
  return a.subs_ <=> b.subs_;
}

namespace sids {
Sid everyone() { return Sid(1, {0}); }
Sid network() { return Sid(5, {2}); }
Sid interactive() { return Sid(5, {4}); }
Sid service() { return Sid(5, {6}); }
Sid authenticatedUsers() { return Sid(5, {11}); }
Sid localSystem() { return Sid(5, {18}); }
Sid localService() { return Sid(5, {19}); }
Sid networkService() { return Sid(5, {20}); }
Sid builtin() { return Sid(5, {32}); }
Sid builtinGroup(DWORD rid) { return Sid(5, {32, rid}); }
}  // namespace sids

std::span<const WellKnownAccount> wellKnownAccounts() { return kWellKnown; }

}  // namespace kes::accounts
