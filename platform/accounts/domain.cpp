#include "platform/accounts/domain.h"

#include <algorithm>
#include <charconv>

#include "platform/directory/writer.h"
#include "platform/text/utf.h"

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

bool domainPasswordMatches(const DomainAccount& account, std::u16string_view password) {
  if (!account.entry) return false;
  return directory::passwordMatches(account.entry->values(u"userPassword"), password);
}

}  // namespace kes::accounts
