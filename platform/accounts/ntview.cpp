#include "platform/accounts/ntview.h"

#include <algorithm>

#include "platform/directory/adspath.h"
#include "platform/fs/root.h"
#include "platform/machine/identity.h"
#include "platform/text/utf.h"

namespace kes::directory {
namespace {

using text::equalsNoCase;

// The machine root of that name, or that a rename gave it, as its folder spells it; empty when there is none.
std::u16string machineRoot(std::u16string_view name) {
  const fs::PathResult root = fs::existingMachineRoot(name);
  return root ? text::toUtf16(root.path.filename().string()) : std::u16string();
}

// The name a computer found by a DNS name, "localhost" or "." answers to.
std::u16string computerName(std::u16string_view name) {
  std::u16string canonical;
  return fs::canonicalComputerName(name, canonical) == ERROR_SUCCESS ? canonical : std::u16string(name);
}

bool inWorkgroup(const std::u16string& computer, std::u16string_view workgroup) {
  machine::ComputerIdentity identity;
  machine::IdentityRecord record;
  return machine::ComputerIdentity::open(computer, identity) == ERROR_SUCCESS &&
         identity.read(record) == ERROR_SUCCESS && record.joinStatus == NetSetupWorkgroupName &&
         equalsNoCase(record.domainName, workgroup);
}

// The directory's domain the computer is a member of; null for a workgroup's or an unknown domain's.
const DirectoryDomain* joinedDomain(const Directory& directory, const std::u16string& computer) {
  machine::ComputerIdentity identity;
  machine::IdentityRecord record;
  if (machine::ComputerIdentity::open(computer, identity) != ERROR_SUCCESS || identity.read(record) != ERROR_SUCCESS ||
      record.joinStatus != NetSetupDomainName)
    return nullptr;
  return directory.domain(record.domainName);
}

bool inDomain(const Directory& directory, const std::u16string& computer, const DirectoryDomain& domain) {
  return joinedDomain(directory, computer) == &domain;
}

bool classAllows(std::u16string_view className, std::u16string_view wanted) {
  return className.empty() || equalsNoCase(className, wanted);
}

// The domain's computer account "NAME$".
const DirectoryEntry* computerAccount(const Directory& directory, const DirectoryDomain& domain,
                                      std::u16string_view name) {
  const DirectoryEntry* entry = directory.findAccount(domain, std::u16string(name) + u'$');
  return entry && entry->hasClass(u"computer") ? entry : nullptr;
}

// The account of a computer without a machine root: the one domain that holds "NAME$"; none when several
// do, as nothing says which of them the name means.
const DirectoryEntry* onlyComputerAccount(const Directory& directory, std::u16string_view name) {
  const DirectoryEntry* found = nullptr;
  for (const DirectoryDomain& domain : directory.domains())
    if (const DirectoryEntry* entry = computerAccount(directory, domain, name)) {
      if (found) return nullptr;
      found = entry;
    }
  return found;
}

// `account`: the computer's account as the path's domain holds it; else its own domain's, or for a name
// without a machine root the only one the directory holds.
DWORD resolveComputer(const std::shared_ptr<const Directory>& directory, std::u16string_view name,
                      std::u16string_view className, NtObject& out, const DirectoryEntry* account = nullptr) {
  if (!classAllows(className, u"computer")) return ERROR_BAD_NETPATH;
  NtObject object;
  object.kind = NtObject::Kind::Computer;
  object.directory = directory;
  object.computer = machineRoot(name);
  // A computer of that name joined to another domain is not the one the path's domain names.
  if (account && !object.computer.empty())
    if (const DirectoryDomain* domain = directory->domainOf(*account);
        !domain || !inDomain(*directory, object.computer, *domain))
      object.computer.clear();
  if (!account) {
    if (object.computer.empty())
      account = onlyComputerAccount(*directory, name);
    else if (const DirectoryDomain* domain = joinedDomain(*directory, object.computer))
      account = computerAccount(*directory, *domain, computerName(name));
  }
  object.entry = account;
  if (object.computer.empty() && !object.entry) return ERROR_BAD_NETPATH;
  if (object.entry)
    if (const DirectoryDomain* domain = directory->domainOf(*object.entry)) object.domain = domain->netbiosName;
  out = std::move(object);
  return ERROR_SUCCESS;
}

DWORD resolveLocalAccount(const std::shared_ptr<const Directory>& directory, std::u16string_view host,
                          std::u16string_view name, std::u16string_view className, NtObject& out) {
  const std::u16string computer = machineRoot(host);
  if (computer.empty()) return ERROR_BAD_NETPATH;
  accounts::LocalAccounts local;
  if (DWORD error = accounts::LocalAccounts::open(computer, local); error != ERROR_SUCCESS) return error;
  NtObject object;
  object.kind = NtObject::Kind::LocalAccount;
  object.directory = directory;
  object.computer = computer;
  accounts::UserRecord user;
  accounts::LocalGroupRecord group;
  if (classAllows(className, u"user") && local.getUser(name, user) == ERROR_SUCCESS) {
    object.account = {user.sid, local.computerName(), user.name, SidTypeUser};
  } else if (classAllows(className, u"group") && local.getGroup(name, group) == ERROR_SUCCESS) {
    object.account = {group.sid, group.builtin ? u"BUILTIN" : local.computerName(), group.name, SidTypeAlias};
  } else {
    return ERROR_NONE_MAPPED;
  }
  out = std::move(object);
  return ERROR_SUCCESS;
}

DWORD resolveDomainAccount(const std::shared_ptr<const Directory>& directory, const DirectoryDomain& domain,
                           std::u16string_view name, std::u16string_view className, NtObject& out) {
  const DirectoryEntry* entry = directory->findAccount(domain, name);
  if (!entry || entry->hasClass(u"computer")) {
    if (const DirectoryEntry* computer = computerAccount(*directory, domain, name)) {
      if (!classAllows(className, u"computer")) return ERROR_NONE_MAPPED;
      return resolveComputer(directory, name, className, out, computer);
    }
  }
  if (!entry) return ERROR_NONE_MAPPED;
  const bool group = entry->hasClass(u"group");
  if (!classAllows(className, group ? u"group" : u"user")) return ERROR_NONE_MAPPED;
  out = {};
  out.kind = NtObject::Kind::Account;
  out.directory = directory;
  out.entry = entry;
  out.domain = domain.netbiosName;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD workgroupComputers(std::u16string_view workgroup, std::vector<std::u16string>& out) {
  std::vector<std::u16string> computers;
  if (DWORD error = machine::Machine::computers(computers); error != ERROR_SUCCESS) return error;
  std::vector<std::u16string> members;
  for (const std::u16string& computer : computers)
    if (inWorkgroup(computer, workgroup)) members.push_back(computer);
  if (members.empty()) return ERROR_BAD_NETPATH;
  out = std::move(members);
  return ERROR_SUCCESS;
}

DWORD resolveNtPath(std::u16string_view path, NtObject& out) {
  const AdsPathResult parsed = parseAdsPath(path);
  if (!parsed) return parsed.error;
  if (parsed.path.provider != AdsPath::Provider::WinNT) return ERROR_BAD_PATHNAME;
  const std::vector<std::u16string>& names = parsed.path.names;
  const std::vector<std::u16string>& classes = parsed.path.classes;
  if (names.size() > 3) return ERROR_BAD_PATHNAME;

  const DirectoryLoad load = networkDirectory();
  if (!load) return load.error;
  const std::shared_ptr<const Directory>& directory = load.directory;

  // "HOST,computer/..." names a computer first, whatever domain shares its name.
  if (equalsNoCase(classes[0], u"computer")) {
    if (names.size() == 1) return resolveComputer(directory, names[0], classes[0], out);
    if (names.size() == 2) return resolveLocalAccount(directory, names[0], names[1], classes[1], out);
    return ERROR_BAD_PATHNAME;
  }

  const DirectoryDomain* domain = directory->domain(names[0]);
  std::vector<std::u16string> members;
  const bool workgroup = !domain && workgroupComputers(names[0], members) == ERROR_SUCCESS;
  if (!domain && !workgroup) {
    // "WinNT://HOST" and "WinNT://HOST/NAME" without the class name a computer too.
    if (!classes[0].empty() || names.size() == 3 || machineRoot(names[0]).empty()) return ERROR_BAD_NETPATH;
    if (names.size() == 1) return resolveComputer(directory, names[0], {}, out);
    return resolveLocalAccount(directory, names[0], names[1], classes[1], out);
  }
  if (!classAllows(classes[0], u"domain")) return ERROR_BAD_NETPATH;

  if (names.size() == 3) {
    if (!classAllows(classes[1], u"computer")) return ERROR_BAD_NETPATH;
    // The host must be one of the domain's or the workgroup's: a path never reaches another's computer.
    const std::u16string computer = machineRoot(names[1]);
    if (computer.empty() || !(domain ? inDomain(*directory, computer, *domain) : inWorkgroup(computer, names[0])))
      return ERROR_BAD_NETPATH;
    return resolveLocalAccount(directory, computer, names[2], classes[2], out);
  }
  if (names.size() == 2) {
    if (domain) return resolveDomainAccount(directory, *domain, names[1], classes[1], out);
    const std::u16string computer = machineRoot(names[1]);
    if (computer.empty() || !inWorkgroup(computer, names[0])) return ERROR_BAD_NETPATH;
    return resolveComputer(directory, names[1], classes[1], out);
  }

  NtObject object;
  object.directory = directory;
  if (domain) {
    object.kind = NtObject::Kind::Domain;
    object.entry = &directory->entries()[domain->entry];
    object.domain = domain->netbiosName;
  } else {
    object.kind = NtObject::Kind::Workgroup;
    machine::ComputerIdentity identity;
    machine::IdentityRecord record;
    if (machine::ComputerIdentity::open(members.front(), identity) == ERROR_SUCCESS &&
        identity.read(record) == ERROR_SUCCESS)
      object.domain = record.domainName;
  }
  out = std::move(object);
  return ERROR_SUCCESS;
}

}  // namespace kes::directory
