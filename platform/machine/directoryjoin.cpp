#include "platform/machine/directoryjoin.h"

#include <string>

#include "platform/directory/directory.h"
#include "platform/directory/writer.h"
#include "platform/text/utf.h"

namespace kes::directory {
namespace {

constexpr unsigned long kAccountDisable = 0x2;
constexpr unsigned long kWorkstationTrust = 0x1000;

struct Target {
  std::shared_ptr<const Directory> directory;
  const DirectoryDomain* domain = nullptr;
  const DirectoryEntry* account = nullptr;
};

DWORD findTarget(std::u16string_view domain, std::u16string_view computer, Target& out) {
  const DirectoryLoad load = networkDirectory();
  if (!load) return load.error;
  out.directory = load.directory;
  out.domain = load.directory->domain(domain);
  if (!out.domain)
    for (const DirectoryDomain& d : load.directory->domains())
      if (text::equalsNoCase(dnsNameOf(*load.directory, d), domain)) out.domain = &d;
  if (!out.domain) return ERROR_NO_SUCH_DOMAIN;
  out.account = load.directory->findAccount(*out.domain, std::u16string(computer) + u'$');
  return ERROR_SUCCESS;
}

unsigned long flagsOf(const DirectoryEntry& entry) {
  try {
    return std::stoul(text::toUtf8(entry.text(u"userAccountControl")));
  } catch (...) {
    return 0;
  }
}

// The next relative id of the domain: above every one its SIDs use, from 1000.
std::string newSid(const Directory& directory, const DirectoryDomain& domain) {
  const std::vector<std::string>& own = directory.entries()[domain.entry].values(u"objectSid");
  if (own.empty() || own.front().size() < 8) return {};
  const std::string& base = own.front();
  unsigned long next = 1000;
  for (const DirectoryEntry& entry : directory.entries()) {
    const std::vector<std::string>& sids = entry.values(u"objectSid");
    if (sids.empty() || sids.front().size() != base.size() + 4 || sids.front().compare(2, base.size() - 2, base, 2) != 0)
      continue;
    unsigned long rid = 0;
    for (std::size_t k = 0; k < 4; ++k)
      rid |= static_cast<unsigned long>(static_cast<unsigned char>(sids.front()[base.size() + k])) << (8 * k);
    if (rid >= next) next = rid + 1;
  }
  std::string sid = base;
  sid[1] = static_cast<char>(sid[1] + 1);
  for (std::size_t k = 0; k < 4; ++k) sid.push_back(static_cast<char>(next >> (8 * k) & 0xFF));
  return sid;
}

}  // namespace

DWORD DirectoryJoinWriter::createComputerAccount(std::u16string_view domain, std::u16string_view computer,
                                                 std::u16string_view ou) {
  Target t;
  if (const DWORD err = findTarget(domain, computer, t)) return err;
  const std::u16string name = text::toUpper(computer);
  if (t.account) {
    const unsigned long flags = flagsOf(*t.account) & ~kAccountDisable;
    return DirectoryWriter().put(t.account->dn(), u"userAccountControl", {std::to_string(flags ? flags : kWorkstationTrust)});
  }
  const std::u16string root = t.directory->entries()[t.domain->entry].dn();
  const std::u16string container = ou.empty() ? u"CN=Computers," + root : std::u16string(ou);
  const std::u16string dn = u"CN=" + Dn::escapeValue(name) + u',' + container;
  std::vector<NewAttribute> attributes{
      {u"objectClass", {"top", "person", "organizationalPerson", "user", "computer"}},
      {u"cn", {text::toUtf8(name)}},
      {u"sAMAccountName", {text::toUtf8(name) + "$"}},
      {u"dNSHostName", {text::toUtf8(text::toLower(name) + u'.' + dnsNameOf(*t.directory, *t.domain))}},
      {u"userAccountControl", {std::to_string(kWorkstationTrust)}},
      {u"primaryGroupID", {"515"}}};
  if (std::string sid = newSid(*t.directory, *t.domain); !sid.empty()) attributes.push_back({u"objectSid", {sid}});
  return DirectoryWriter().create(dn, std::move(attributes));
}

DWORD DirectoryJoinWriter::disableComputerAccount(std::u16string_view domain, std::u16string_view computer) {
  Target t;
  if (const DWORD err = findTarget(domain, computer, t)) return err;
  if (!t.account) return NERR_UserNotFound;
  return DirectoryWriter().put(t.account->dn(), u"userAccountControl",
                               {std::to_string(flagsOf(*t.account) | kAccountDisable)});
}

DWORD DirectoryJoinWriter::renameComputerAccount(std::u16string_view domain, std::u16string_view computer,
                                                 std::u16string_view newName) {
  Target t;
  if (const DWORD err = findTarget(domain, computer, t)) return err;
  if (!t.account) return NERR_UserNotFound;
  const std::u16string name = text::toUpper(newName);
  const std::u16string dn = t.account->dn();
  const std::u16string newDn = u"CN=" + Dn::escapeValue(name) + u',' + t.account->name().parent().text();
  const std::u16string host = text::toLower(name) + u'.' + dnsNameOf(*t.directory, *t.domain);
  // The rename runs inside the computer's own rename, which must not be undone once the directory took it.
  // A line the user file keeps under the old name then carries the account's id, which an account taking
  // that name later does not have: it logs no one on.
  DWORD userFile = ERROR_SUCCESS;
  return DirectoryWriter().write(
      [&](DirectoryEdit& edit) -> DWORD {
        if (const DWORD err = edit.put(dn, u"sAMAccountName", {text::toUtf8(name) + "$"})) return err;
        if (const DWORD err = edit.put(dn, u"dNSHostName", {text::toUtf8(host)})) return err;
        return edit.move(dn, newDn);
      },
      &userFile);
}

}  // namespace kes::directory
