#include "platform/directory/directory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "platform/directory/ldif.h"
#include "platform/fs/root.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::directory {

namespace {

const std::vector<std::string> kNoValues;

DirectoryLoad corrupt(std::size_t line, std::u16string_view message) {
  DirectoryLoad load;
  load.error = ERROR_FILE_CORRUPT;
  load.line = line;
  load.message = u"directory.ldif";
  if (line) load.message += u" line " + text::toUtf16(std::to_string(line));
  load.message += u": ";
  load.message += message;
  return load;
}

}  // namespace

const std::vector<std::string>& DirectoryEntry::values(std::u16string_view attribute) const {
  for (const Attribute& a : attributes_)
    if (text::equalsNoCase(a.name, attribute)) return a.values;
  return kNoValues;
}

std::u16string DirectoryEntry::text(std::u16string_view attribute) const {
  const std::vector<std::string>& all = values(attribute);
  return all.empty() ? std::u16string() : text::toUtf16(all.front());
}

bool DirectoryEntry::hasClass(std::u16string_view objectClass) const {
  const std::string wanted = text::toUtf8(objectClass);
  for (const std::string& value : values(u"objectClass"))
    if (text::compareNoCaseA(value, wanted) == 0) return true;
  return false;
}

const DirectoryEntry* Directory::find(const Dn& dn) const {
  const auto it = byDn_.find(dn.key());
  return it == byDn_.end() ? nullptr : &entries_[it->second];
}

const DirectoryEntry* Directory::find(std::u16string_view dn) const {
  const std::optional<Dn> parsed = Dn::parse(dn);
  return parsed ? find(*parsed) : nullptr;
}

std::vector<const DirectoryEntry*> Directory::ofClass(std::u16string_view objectClass) const {
  std::vector<const DirectoryEntry*> found;
  for (const DirectoryEntry& entry : entries_)
    if (entry.hasClass(objectClass)) found.push_back(&entry);
  return found;
}

const DirectoryDomain* Directory::domain(std::u16string_view netbiosName) const {
  for (const DirectoryDomain& d : domains_)
    if (text::equalsNoCase(d.netbiosName, netbiosName)) return &d;
  return nullptr;
}

const DirectoryDomain* Directory::domainOf(const DirectoryEntry& entry) const {
  const std::ptrdiff_t d = domainOf_[static_cast<std::size_t>(&entry - entries_.data())];
  return d < 0 ? nullptr : &domains_[static_cast<std::size_t>(d)];
}

const DirectoryEntry* Directory::findAccount(const DirectoryDomain& domain, std::u16string_view samAccountName) const {
  const auto& accounts = accounts_[static_cast<std::size_t>(&domain - domains_.data())];
  const auto it = accounts.find(text::toLower(samAccountName));
  return it == accounts.end() ? nullptr : &entries_[it->second];
}

std::vector<const DirectoryEntry*> Directory::groupsOf(const DirectoryEntry& entry) const {
  std::vector<bool> seen(entries_.size(), false);
  std::vector<std::size_t> pending{static_cast<std::size_t>(&entry - entries_.data())};
  // The entry itself is marked, so a group that holds itself through others is not its own member.
  seen[pending.front()] = true;
  std::vector<std::size_t> found;
  while (!pending.empty()) {
    const std::size_t next = pending.back();
    pending.pop_back();
    for (const std::size_t group : memberOf_[next]) {
      if (seen[group]) continue;
      seen[group] = true;
      found.push_back(group);
      pending.push_back(group);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<const DirectoryEntry*> groups;
  for (const std::size_t i : found) groups.push_back(&entries_[i]);
  return groups;
}

// Builds a Directory from LDIF records and checks what the lookups rely on.
class DirectoryBuilder {
 public:
  DirectoryLoad build(std::vector<LdifRecord>&& records) {
    auto directory = std::make_shared<Directory>();
    for (LdifRecord& record : records)
      if (std::optional<DirectoryLoad> fault = addEntry(*directory, std::move(record))) return *fault;
    if (std::optional<DirectoryLoad> fault = addDomains(*directory)) return *fault;
    if (std::optional<DirectoryLoad> fault = addAccounts(*directory)) return *fault;
    addMemberships(*directory);
    DirectoryLoad load;
    load.directory = std::move(directory);
    return load;
  }

 private:
  std::optional<DirectoryLoad> addEntry(Directory& directory, LdifRecord&& record) {
    DirectoryEntry entry;
    entry.dn_ = text::toUtf16(record.dn);
    std::optional<Dn> name = Dn::parse(entry.dn_);
    if (!name || name->empty()) return corrupt(record.line, u"malformed distinguished name \"" + entry.dn_ + u"\"");
    entry.name_ = std::move(*name);
    entry.line_ = record.line;
    for (LdifValue& value : record.values) {
      const std::u16string attribute = text::toUtf16(value.name);
      auto it = std::find_if(entry.attributes_.begin(), entry.attributes_.end(),
                             [&](const DirectoryEntry::Attribute& a) { return text::equalsNoCase(a.name, attribute); });
      if (it == entry.attributes_.end()) it = entry.attributes_.insert(it, {attribute, {}});
      it->values.push_back(std::move(value.value));
      if (text::equalsNoCase(attribute, u"sAMAccountName")) samLines_[directory.entries_.size()] = value.line;
    }
    if (!directory.byDn_.emplace(entry.name_.key(), directory.entries_.size()).second)
      return corrupt(record.line, u"a second entry named \"" + entry.dn_ + u"\"");
    directory.entries_.push_back(std::move(entry));
    return std::nullopt;
  }

  std::optional<DirectoryLoad> addDomains(Directory& directory) {
    for (std::size_t i = 0; i < directory.entries_.size(); ++i) {
      const DirectoryEntry& entry = directory.entries_[i];
      if (!entry.hasClass(u"domainDNS") && !entry.hasClass(u"domain")) continue;
      std::u16string netbios = entry.text(u"nETBIOSName");
      if (netbios.empty()) netbios = text::toUpper(firstDc(entry.name()));
      if (netbios.empty()) return corrupt(entry.line(), u"domain without a NetBIOS name or \"DC=\" component");
      if (directory.domain(netbios)) return corrupt(entry.line(), u"a second domain named \"" + netbios + u"\"");
      directory.domains_.push_back({i, std::move(netbios)});
    }
    directory.domainOf_.assign(directory.entries_.size(), -1);
    for (std::size_t i = 0; i < directory.entries_.size(); ++i) {
      std::size_t depth = 0;
      for (std::size_t d = 0; d < directory.domains_.size(); ++d) {
        const Dn& root = directory.entries_[directory.domains_[d].entry].name();
        if (directory.entries_[i].name().isWithin(root) && root.rdns().size() > depth) {
          depth = root.rdns().size();
          directory.domainOf_[i] = static_cast<std::ptrdiff_t>(d);
        }
      }
    }
    return std::nullopt;
  }

  std::optional<DirectoryLoad> addAccounts(Directory& directory) {
    directory.accounts_.resize(directory.domains_.size());
    for (std::size_t i = 0; i < directory.entries_.size(); ++i) {
      const std::ptrdiff_t d = directory.domainOf_[i];
      const std::u16string sam = directory.entries_[i].text(u"sAMAccountName");
      if (d < 0 || sam.empty()) continue;
      if (!directory.accounts_[static_cast<std::size_t>(d)].emplace(text::toLower(sam), i).second)
        return corrupt(samLines_[i], u"account name \"" + sam + u"\" used twice in domain \"" +
                                         directory.domains_[static_cast<std::size_t>(d)].netbiosName + u"\"");
    }
    return std::nullopt;
  }

  static void addMemberships(Directory& directory) {
    directory.memberOf_.assign(directory.entries_.size(), {});
    for (std::size_t i = 0; i < directory.entries_.size(); ++i) {
      const DirectoryEntry& group = directory.entries_[i];
      if (!group.hasClass(u"group")) continue;
      for (const std::string& member : group.values(u"member"))
        if (const DirectoryEntry* found = directory.find(text::toUtf16(member))) {
          auto& groups = directory.memberOf_[static_cast<std::size_t>(found - directory.entries_.data())];
          if (std::find(groups.begin(), groups.end(), i) == groups.end()) groups.push_back(i);
        }
    }
  }

  static std::u16string firstDc(const Dn& name) {
    for (const Rdn& rdn : name.rdns())
      for (const DnAttribute& a : rdn)
        if (text::equalsNoCase(a.type, u"DC")) return a.value;
    return {};
  }

  std::unordered_map<std::size_t, std::size_t> samLines_;  // entry -> line of its sAMAccountName
};

DirectoryLoad parseDirectory(std::string_view ldif) {
  LdifResult parsed = parseLdif(ldif);
  if (!parsed.ok()) return corrupt(parsed.error.line, parsed.error.message);
  return DirectoryBuilder().build(std::move(parsed.records));
}

DirectoryLoad loadDirectory(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    DirectoryLoad load;
    load.error = win32::errnoToWin32(errno ? errno : ENOENT);
    load.message = u"directory.ldif cannot be read: " + text::toUtf16(file.string());
    return load;
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    DirectoryLoad load;
    load.error = ERROR_READ_FAULT;
    load.message = u"directory.ldif cannot be read: " + text::toUtf16(file.string());
    return load;
  }
  return parseDirectory(content);
}

DirectoryLoad networkDirectory() {
  struct Signature {
    std::filesystem::path file;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Signature& o) const {
      return file == o.file && device == o.device && inode == o.inode && size == o.size &&
             modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
             changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
  };
  static std::mutex mutex;
  static std::optional<Signature> cachedSignature;
  static DirectoryLoad cached;

  const std::filesystem::path file = fs::networkRoot() / "directory.ldif";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return loadDirectory(file);
  const Signature now{file, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};

  std::lock_guard lock(mutex);
  if (cachedSignature != now) {
    cached = loadDirectory(file);
    cachedSignature = now;
  }
  return cached;
}

}  // namespace kes::directory
