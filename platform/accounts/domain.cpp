#include "platform/accounts/domain.h"

#include <algorithm>
#include <charconv>

#include "platform/directory/writer.h"
#include "platform/machine/clock.h"
#include "platform/text/utf.h"
#include "platform/win32/security.h"

namespace kes::accounts {
namespace {

using directory::Directory;
using directory::DirectoryDomain;
using directory::DirectoryEntry;

Sid sidOf(const DirectoryEntry& entry) {
  const auto& values = entry.values(u"objectSid");
  Sid sid;
  if (!values.empty())
    Sid::fromBytes(std::span(reinterpret_cast<const BYTE*>(values.front().data()), values.front().size()), sid);
  return sid;
}

std::u16string dnsNameOf(const DirectoryEntry& entry) {
  std::u16string dns;
  for (const auto& rdn : entry.name().rdns())
    for (const auto& attribute : rdn)
      if (text::equalsNoCase(attribute.type, u"DC")) dns += (dns.empty() ? u"" : u".") + attribute.value;
  return dns;
}

DWORD parseDword(std::u16string_view text) {
  const std::string s = text::toUtf8(text);
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() ? static_cast<DWORD>(value) : 0;
}

// A number the directory keeps as text; 0 for none or a malformed one.
std::int64_t parseInt64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::int64_t firstNumber(const std::vector<std::string>& values) {
  return values.empty() ? 0 : parseInt64(values.front());
}

// The domain's lock-out policy as its root entry keeps it: the threshold, and the duration and the
// observation window as negative 100-ns intervals (either sign is taken), ten minutes each when not set
// as on a computer. No threshold locks no one out.
struct DomainLockout {
  std::int64_t threshold = 0;
  ULONGLONG duration = 0;  // 100-ns intervals; 0 until the lock-out is cleared by hand
  ULONGLONG window = 0;
};

constexpr ULONGLONG kDefaultInterval = 600ULL * 10000000ULL;

ULONGLONG interval(const std::vector<std::string>& values) {
  if (values.empty()) return kDefaultInterval;
  const std::int64_t value = firstNumber(values);
  return value < 0 ? static_cast<ULONGLONG>(-(value + 1)) + 1 : static_cast<ULONGLONG>(value);
}

template <typename Values>
DomainLockout lockoutOf(Values values) {
  DomainLockout out;
  out.threshold = std::max<std::int64_t>(firstNumber(values(u"lockoutThreshold")), 0);
  out.duration = interval(values(u"lockoutDuration"));
  out.window = interval(values(u"lockOutObservationWindow"));
  return out;
}

bool lockedOutAt(ULONGLONG since, const DomainLockout& policy, ULONGLONG now) {
  return lockoutHolds({0, 0, policy.duration}, {0, 0, since != 0, since}, now);
}

const DirectoryEntry& rootOf(const DomainAccount& account) {
  return account.directory->entries()[account.directory->domainOf(*account.entry)->entry];
}

void describeDomain(const std::shared_ptr<const Directory>& directory, const DirectoryDomain& d,
                    DomainAccount& out) {
  const DirectoryEntry& root = directory->entries()[d.entry];
  out = DomainAccount{};
  out.directory = directory;
  out.domainSid = sidOf(root);
  out.sid = out.domainSid;
  out.domain = d.netbiosName;
  out.dnsDomain = dnsNameOf(root);
  out.name = d.netbiosName;
  out.use = SidTypeDomain;
}

// The account an entry stands for; ERROR_NONE_MAPPED when it has no SID or is of no account class.
DWORD describeAccount(const std::shared_ptr<const Directory>& directory, const DirectoryEntry& entry,
                      DomainAccount& out) {
  const DirectoryDomain* d = directory->domainOf(entry);
  if (!d) return ERROR_NONE_MAPPED;
  describeDomain(directory, *d, out);
  out.entry = &entry;
  out.sid = sidOf(entry);
  out.name = entry.text(u"sAMAccountName");
  out.userAccountControl = parseDword(entry.text(u"userAccountControl"));
  // Locked out by its failures as long as the domain's policy says, whatever the flags were written with.
  const DirectoryEntry& root = directory->entries()[d->entry];
  const DomainLockout policy = lockoutOf([&](std::u16string_view name) -> const std::vector<std::string>& {
    return root.values(name);
  });
  if (lockedOutAt(static_cast<ULONGLONG>(firstNumber(entry.values(u"lockoutTime"))), policy, machine::fileTimeNow()))
    out.userAccountControl |= UF_LOCKOUT;
  if (entry.hasClass(u"group")) out.use = SidTypeGroup;
  else if (entry.hasClass(u"user") || entry.hasClass(u"computer")) out.use = SidTypeUser;
  else return ERROR_NONE_MAPPED;
  return out.sid && !out.name.empty() ? ERROR_SUCCESS : ERROR_NONE_MAPPED;
}

const DirectoryDomain* domainNamed(const Directory& directory, std::u16string_view name) {
  for (const DirectoryDomain& d : directory.domains())
    if (text::equalsNoCase(d.netbiosName, name) || text::equalsNoCase(dnsNameOf(directory.entries()[d.entry]), name))
      return &d;
  return nullptr;
}

}  // namespace

DWORD findDomain(std::u16string_view domain, DomainAccount& out) {
  const directory::DirectoryLoad load = directory::networkDirectory();
  if (!load) return ERROR_NO_SUCH_DOMAIN;
  const DirectoryDomain* d = domainNamed(*load.directory, domain);
  if (!d) return ERROR_NO_SUCH_DOMAIN;
  describeDomain(load.directory, *d, out);
  return ERROR_SUCCESS;
}

DWORD findDomainAccount(std::u16string_view domain, std::u16string_view name, DomainAccount& out) {
  const directory::DirectoryLoad load = directory::networkDirectory();
  if (!load) return ERROR_NO_SUCH_DOMAIN;
  const DirectoryDomain* d = domainNamed(*load.directory, domain);
  if (!d) return ERROR_NO_SUCH_DOMAIN;
  if (const DirectoryEntry* entry = load.directory->findAccount(*d, name))
    return describeAccount(load.directory, *entry, out);
  describeDomain(load.directory, *d, out);
  if (text::equalsNoCase(name, kDomainUsersName) && out.domainSid) {
    out.sid = out.domainSid.withRid(DOMAIN_GROUP_RID_USERS);
    out.name = kDomainUsersName;
    out.use = SidTypeGroup;
    return ERROR_SUCCESS;
  }
  return ERROR_NONE_MAPPED;
}

DWORD findDomainPrincipal(std::u16string_view upn, DomainAccount& out) {
  const directory::DirectoryLoad load = directory::networkDirectory();
  if (!load) return ERROR_NONE_MAPPED;
  for (const DirectoryEntry& entry : load.directory->entries())
    if (text::equalsNoCase(entry.text(u"userPrincipalName"), upn)) return describeAccount(load.directory, entry, out);
  return ERROR_NONE_MAPPED;
}

DWORD findDomainSid(const Sid& sid, DomainAccount& out) {
  const directory::DirectoryLoad load = directory::networkDirectory();
  if (!load || !sid) return ERROR_NONE_MAPPED;
  for (const DirectoryDomain& d : load.directory->domains()) {
    const Sid domainSid = sidOf(load.directory->entries()[d.entry]);
    if (!domainSid) continue;
    if (domainSid == sid) {
      describeDomain(load.directory, d, out);
      return ERROR_SUCCESS;
    }
    if (!domainSid.isDomainOf(sid)) continue;
    for (const DirectoryEntry& entry : load.directory->entries())
      if (sidOf(entry) == sid) return describeAccount(load.directory, entry, out);
    if (sid.rid() == DOMAIN_GROUP_RID_USERS) {
      describeDomain(load.directory, d, out);
      out.sid = sid;
      out.name = kDomainUsersName;
      out.use = SidTypeGroup;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NONE_MAPPED;
}

std::vector<Sid> domainGroupsOf(const DomainAccount& account) {
  std::vector<Sid> out;
  if (!account.entry || !account.directory) return out;
  for (const DirectoryEntry* group : account.directory->groupsOf(*account.entry))
    if (const Sid sid = sidOf(*group)) out.push_back(sid);
  if (account.use == SidTypeUser && account.domainSid) {
    const Sid users = account.domainSid.withRid(DOMAIN_GROUP_RID_USERS);
    if (std::find(out.begin(), out.end(), users) == out.end()) out.push_back(users);
  }
  return out;
}

namespace {

bool countsFailures(const DomainAccount& account) {
  return account.entry && account.directory && account.use == SidTypeUser;
}

template <typename Values>
void loadDomainLockout(Values values, std::u16string_view dn, std::u16string_view rootDn, LockoutRule& rule,
                       LockoutState& out) {
  const DomainLockout policy = lockoutOf([&](std::u16string_view name) { return values(rootDn, name); });
  rule = {static_cast<DWORD>(std::min<std::int64_t>(policy.threshold, 0xFFFFFFFF)), policy.window, policy.duration};
  out = LockoutState{};
  out.count = static_cast<DWORD>(std::clamp<std::int64_t>(firstNumber(values(dn, u"badPwdCount")), 0, 0xFFFFFFFF));
  out.lastFailure = static_cast<ULONGLONG>(firstNumber(values(dn, u"badPasswordTime")));
  out.lockedAt = static_cast<ULONGLONG>(firstNumber(values(dn, u"lockoutTime")));
  out.locked = out.lockedAt != 0;
}

}  // namespace

DWORD domainLockout(const DomainAccount& account, LockoutRule& rule, LockoutState& out) {
  if (!countsFailures(account)) return ERROR_NONE_MAPPED;
  const DirectoryEntry& root = rootOf(account);
  loadDomainLockout(
      [&](std::u16string_view dn, std::u16string_view name) -> const std::vector<std::string>& {
        return (dn == root.dn() ? root : *account.entry).values(name);
      },
      account.entry->dn(), root.dn(), rule, out);
  return ERROR_SUCCESS;
}

DWORD recordDomainLogonOutcome(const DomainAccount& account, bool right) {
  LockoutRule rule;
  LockoutState before;
  if (const DWORD err = domainLockout(account, rule, before)) return err;
  // Read first from the loaded directory, so that a right password with nothing to clear writes nothing.
  if (right && afterLogon(rule, before, true, machine::fileTimeNow()) == before) return ERROR_SUCCESS;
  const std::u16string dn = account.entry->dn();
  const std::u16string rootDn = rootOf(account).dn();
  return directory::DirectoryWriter().write([&](directory::DirectoryEdit& edit) -> DWORD {
    loadDomainLockout([&](std::u16string_view d, std::u16string_view name) { return edit.values(d, name); }, dn,
                      rootDn, rule, before);
    const LockoutState after = afterLogon(rule, before, right, machine::fileTimeNow());
    if (after == before) return ERROR_SUCCESS;
    // A failure writes the whole row, as the directory's own tools read it.
    if (!right || after.count != before.count)
      if (const DWORD err = edit.put(dn, u"badPwdCount", {std::to_string(after.count)})) return err;
    if (!right || after.lastFailure != before.lastFailure)
      if (const DWORD err = edit.put(dn, u"badPasswordTime", {std::to_string(after.lastFailure)})) return err;
    if (!right || after.lockedAt != before.lockedAt)
      if (const DWORD err = edit.put(dn, u"lockoutTime", {std::to_string(after.lockedAt)})) return err;
    return ERROR_SUCCESS;
  });
}

bool domainPasswordMatches(const DomainAccount& account, std::u16string_view password) {
  if (!account.entry) return false;
  return directory::passwordMatches(account.entry->values(u"userPassword"), password);
}

}  // namespace kes::accounts
