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
  return since != 0 && (policy.duration == 0 || now < since + policy.duration);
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

// One wrong password counted in the directory's edit that reads the lock-out: ERROR_ACCOUNT_LOCKED_OUT,
// nothing counted, while a lock-out holds.
DWORD countDomainFailure(directory::DirectoryEdit& edit, const std::u16string& dn, const std::u16string& rootDn,
                         LogonCount& out) {
  out = LogonCount{};
  const DomainLockout policy = lockoutOf([&](std::u16string_view name) { return edit.values(rootDn, name); });
  const ULONGLONG now = machine::fileTimeNow();
  auto since = static_cast<ULONGLONG>(firstNumber(edit.values(dn, u"lockoutTime")));
  if (lockedOutAt(since, policy, now)) return ERROR_ACCOUNT_LOCKED_OUT;
  std::int64_t count = since ? 0 : firstNumber(edit.values(dn, u"badPwdCount"));
  const auto last = static_cast<ULONGLONG>(firstNumber(edit.values(dn, u"badPasswordTime")));
  if (policy.window && last && (now < last || now - last >= policy.window)) count = 0;
  ++count;
  since = policy.threshold && count >= policy.threshold ? now : 0;
  out.counted = true;
  out.lockedAt = since;
  out.countedAt = now;
  out.previousTime = last;
  if (const DWORD err = edit.put(dn, u"badPwdCount", {std::to_string(count)})) return err;
  if (const DWORD err = edit.put(dn, u"badPasswordTime", {std::to_string(now)})) return err;
  return edit.put(dn, u"lockoutTime", {std::to_string(since)});
}

bool countsFailures(const DomainAccount& account) {
  return account.entry && account.directory && account.use == SidTypeUser;
}

}  // namespace

DWORD recordDomainBadPassword(const DomainAccount& account) {
  if (!countsFailures(account)) return ERROR_NONE_MAPPED;
  const std::u16string dn = account.entry->dn();
  const std::u16string rootDn = rootOf(account).dn();
  return directory::DirectoryWriter().write([&](directory::DirectoryEdit& edit) -> DWORD {
    LogonCount count;
    const DWORD err = countDomainFailure(edit, dn, rootDn, count);
    return err == ERROR_ACCOUNT_LOCKED_OUT ? ERROR_SUCCESS : err;
  });
}

DWORD countDomainLogonAttempt(const DomainAccount& account, LogonCount& out) {
  out = LogonCount{};
  if (!countsFailures(account)) return ERROR_NONE_MAPPED;
  const std::u16string dn = account.entry->dn();
  const std::u16string rootDn = rootOf(account).dn();
  return directory::DirectoryWriter().write(
      [&](directory::DirectoryEdit& edit) { return countDomainFailure(edit, dn, rootDn, out); });
}

DWORD settleDomainLogonAttempt(const DomainAccount& account, const LogonCount& count, bool right) {
  if (!count.counted || !countsFailures(account)) return ERROR_SUCCESS;
  const std::u16string dn = account.entry->dn();
  return directory::DirectoryWriter().write([&](directory::DirectoryEdit& edit) -> DWORD {
    // The lock-out this attempt set, and no later one, ends with it.
    if (count.lockedAt && static_cast<ULONGLONG>(firstNumber(edit.values(dn, u"lockoutTime"))) == count.lockedAt)
      if (const DWORD err = edit.put(dn, u"lockoutTime", {"0"})) return err;
    // Its failure time too, unless a later failure has written its own.
    if (static_cast<ULONGLONG>(firstNumber(edit.values(dn, u"badPasswordTime"))) == count.countedAt)
      if (const DWORD err = edit.put(dn, u"badPasswordTime", {std::to_string(count.previousTime)})) return err;
    const std::int64_t now = firstNumber(edit.values(dn, u"badPwdCount"));
    return edit.put(dn, u"badPwdCount", {std::to_string(right ? 0 : std::max<std::int64_t>(now - 1, 0))});
  });
}

DWORD clearDomainBadPasswords(const DomainAccount& account) {
  if (!countsFailures(account)) return ERROR_SUCCESS;
  const std::u16string dn = account.entry->dn();
  const std::u16string rootDn = rootOf(account).dn();
  // Read first from the loaded directory, so that a logon with nothing to clear writes nothing.
  if (firstNumber(account.entry->values(u"badPwdCount")) == 0 && firstNumber(account.entry->values(u"lockoutTime")) == 0)
    return ERROR_SUCCESS;
  return directory::DirectoryWriter().write([&](directory::DirectoryEdit& edit) -> DWORD {
    const auto since = static_cast<ULONGLONG>(firstNumber(edit.values(dn, u"lockoutTime")));
    const DomainLockout policy = lockoutOf([&](std::u16string_view name) { return edit.values(rootDn, name); });
    // A lock-out that has run its time ends here: a later policy without a duration must not bring it back.
    if (since && !lockedOutAt(since, policy, machine::fileTimeNow()))
      if (const DWORD err = edit.put(dn, u"lockoutTime", {"0"})) return err;
    if (firstNumber(edit.values(dn, u"badPwdCount")) == 0) return ERROR_SUCCESS;
    return edit.put(dn, u"badPwdCount", {"0"});
  });
}

bool domainPasswordMatches(const DomainAccount& account, std::u16string_view password) {
  if (!account.entry) return false;
  return directory::passwordMatches(account.entry->values(u"userPassword"), password);
}

}  // namespace kes::accounts
