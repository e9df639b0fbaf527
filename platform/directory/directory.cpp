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

std::u16string DirectoryEntry::leafName() const {
  return name_.empty() || name_.rdns().front().empty() ? std::u16string() : name_.rdns().front().front().value;
}

std::vector<std::pair<std::u16string, std::string>> DirectoryEntry::perDcValues(std::u16string_view attribute) const {
  const std::u16string prefix = std::u16string(attribute) + u";x-dc-";
  std::vector<std::pair<std::u16string, std::string>> out;
  for (const Attribute& a : attributes_)
    if (a.name.size() > prefix.size() && text::equalsNoCase(std::u16string_view(a.name).substr(0, prefix.size()), prefix) &&
        !a.values.empty())
      out.emplace_back(a.name.substr(prefix.size()), a.values.front());
  return out;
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

std::vector<const DirectoryEntry*> Directory::closure(std::size_t start,
                                                     const std::vector<std::vector<std::size_t>>& edges) const {
  std::vector<bool> seen(entries_.size(), false);
  std::vector<std::size_t> pending{start};
  // The start is marked, so a group that reaches itself through others is not listed.
  seen[start] = true;
  std::vector<std::size_t> found;
  while (!pending.empty()) {
    const std::size_t next = pending.back();
    pending.pop_back();
    for (const std::size_t to : edges[next]) {
      if (seen[to]) continue;
      seen[to] = true;
      found.push_back(to);
      pending.push_back(to);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<const DirectoryEntry*> out;
  for (const std::size_t i : found) out.push_back(&entries_[i]);
  return out;
}

std::vector<const DirectoryEntry*> Directory::groupsOf(const DirectoryEntry& entry) const {
  return closure(static_cast<std::size_t>(&entry - entries_.data()), groupsUp_);
}

std::vector<const DirectoryEntry*> Directory::expandMembers(const DirectoryEntry& group) const {
  std::vector<const DirectoryEntry*> all = closure(static_cast<std::size_t>(&group - entries_.data()), membersDown_);
  std::erase_if(all, [](const DirectoryEntry* e) { return e->hasClass(u"group"); });
  return all;
}

std::vector<const DirectoryEntry*> Directory::members(const DirectoryEntry& group) const {
  std::vector<const DirectoryEntry*> out;
  for (const std::size_t i : membersDown_[static_cast<std::size_t>(&group - entries_.data())]) out.push_back(&entries_[i]);
  return out;
}

std::vector<const DirectoryEntry*> Directory::memberOf(const DirectoryEntry& entry) const {
  std::vector<const DirectoryEntry*> out;
  for (const std::size_t i : memberOf_[static_cast<std::size_t>(&entry - entries_.data())]) out.push_back(&entries_[i]);
  return out;
}

const DirectoryEntry* Directory::primaryGroup(const DirectoryEntry& entry) const {
  const std::ptrdiff_t g = primaryGroup_[static_cast<std::size_t>(&entry - entries_.data())];
  return g < 0 ? nullptr : &entries_[static_cast<std::size_t>(g)];
}

std::vector<const DirectoryEntry*> Directory::search(const Dn& base, SearchScope scope, std::u16string_view objectClass,
                                                     std::u16string_view nameContains) const {
  const std::u16string wanted = text::toLower(nameContains);
  std::vector<const DirectoryEntry*> out;
  for (const DirectoryEntry& entry : entries_) {
    const std::size_t depth = entry.name().rdns().size();
    if (depth <= base.rdns().size() || !entry.name().isWithin(base)) continue;
    if (scope == SearchScope::OneLevel && depth != base.rdns().size() + 1) continue;
    if (!objectClass.empty() && !entry.hasClass(objectClass)) continue;
    if (!wanted.empty() && text::toLower(entry.leafName()).find(wanted) == std::u16string::npos) continue;
    out.push_back(&entry);
  }
  return out;
}

namespace {

bool isTrue(const DirectoryEntry& entry, std::u16string_view attribute) {
  return text::equalsNoCase(entry.text(attribute), u"TRUE");
}

// A GUID's 16 bytes as text: the first three fields little-endian, as Windows lays them out.
std::u16string guidText(std::string_view bytes) {
  if (bytes.size() != 16) return {};
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  static constexpr int kOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
  std::u16string out;
  for (const int i : kOrder) {
    if (i < 0) {
      out.push_back(u'-');
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

DWORD Directory::schemaAttributes(std::u16string_view className, std::vector<SchemaAttribute>& out) const {
  out.clear();
  auto schemaEntry = [&](std::u16string_view schemaClass, std::u16string_view name) -> const DirectoryEntry* {
    for (const DirectoryEntry& entry : entries_)
      if (entry.hasClass(schemaClass) &&
          (text::equalsNoCase(entry.text(u"lDAPDisplayName"), name) || text::equalsNoCase(entry.text(u"cn"), name)))
        return &entry;
    return nullptr;
  };
  const DirectoryEntry* start = schemaEntry(u"classSchema", className);
  if (!start) return ERROR_DS_NO_SUCH_OBJECT;

  std::vector<const DirectoryEntry*> classes{start};
  for (std::size_t i = 0; i < classes.size(); ++i)
    for (const std::u16string_view link : {u"subClassOf", u"auxiliaryClass", u"systemAuxiliaryClass"})
      for (const std::string& name : classes[i]->values(link))
        if (const DirectoryEntry* next = schemaEntry(u"classSchema", text::toUtf16(name));
            next && std::find(classes.begin(), classes.end(), next) == classes.end())
          classes.push_back(next);

  std::vector<std::u16string> names;
  for (const DirectoryEntry* c : classes)
    for (const std::u16string_view list : {u"systemMustContain", u"mustContain", u"systemMayContain", u"mayContain"})
      for (const std::string& name : c->values(list)) {
        const std::u16string attribute = text::toUtf16(name);
        if (std::none_of(names.begin(), names.end(), [&](const std::u16string& n) { return text::equalsNoCase(n, attribute); }))
          names.push_back(attribute);
      }

  for (const std::u16string& name : names) {
    const DirectoryEntry* a = schemaEntry(u"attributeSchema", name);
    if (!a) continue;
    SchemaAttribute attribute;
    attribute.name = a->text(u"lDAPDisplayName");
    attribute.friendlyName = a->text(u"adminDisplayName");
    if (attribute.friendlyName.empty()) attribute.friendlyName = a->text(u"cn");
    attribute.syntax = a->text(u"attributeSyntax");
    attribute.multiValued = !isTrue(*a, u"isSingleValued");
    attribute.systemOnly = isTrue(*a, u"systemOnly");
    const std::vector<std::string>& guid = a->values(u"attributeSecurityGUID");
    const std::u16string set = guid.empty() ? std::u16string() : guidText(guid.front());
    if (!set.empty())
      for (const DirectoryEntry& right : entries_)
        if (right.hasClass(u"controlAccessRight") && text::equalsNoCase(right.text(u"rightsGuid"), set)) {
          attribute.propertySet = right.text(u"displayName");
          break;
        }
    if (attribute.propertySet.empty()) attribute.propertySet = u"Other";
    out.push_back(std::move(attribute));
  }
  return ERROR_SUCCESS;
}

// Builds a Directory from LDIF records and checks what the lookups rely on.
class DirectoryBuilder {
 public:
  DirectoryLoad build(const std::vector<LdifRecord>& records) {
    auto directory = std::make_shared<Directory>();
    directory->entries_.reserve(records.size());
    directory->byDn_.reserve(records.size());
    samLines_.assign(records.size(), 0);
    for (const LdifRecord& record : records)
      if (std::optional<DirectoryLoad> fault = addEntry(*directory, record)) return *fault;
    if (std::optional<DirectoryLoad> fault = addDomains(*directory)) return *fault;
    if (std::optional<DirectoryLoad> fault = addAccounts(*directory)) return *fault;
    if (std::optional<DirectoryLoad> fault = checkSubnets(*directory)) return *fault;
    addMemberships(*directory);
    DirectoryLoad load;
    load.directory = std::move(directory);
    return load;
  }

 private:
  // The values are copied, not moved out of the records: the directory is kept while its file stays the
  // same, and pieces of it left among the parsed records, freed once it is built, would hold the heap in
  // thousands of holes.
  std::optional<DirectoryLoad> addEntry(Directory& directory, const LdifRecord& record) {
    DirectoryEntry entry;
    entry.dn_ = text::toUtf16(record.dn);
    std::optional<Dn> name = Dn::parse(entry.dn_);
    if (!name || name->empty()) return corrupt(record.line, u"malformed distinguished name \"" + entry.dn_ + u"\"");
    entry.name_ = std::move(*name);
    entry.line_ = record.line;
    for (const LdifValue& value : record.values) {
      const std::u16string attribute = text::toUtf16(value.name);
      auto it = std::find_if(entry.attributes_.begin(), entry.attributes_.end(),
                             [&](const DirectoryEntry::Attribute& a) { return text::equalsNoCase(a.name, attribute); });
      if (it == entry.attributes_.end()) it = entry.attributes_.insert(it, {attribute, {}});
      it->values.push_back(value.value);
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
    const std::size_t n = directory.entries_.size();
    directory.memberOf_.assign(n, {});
    directory.members_.assign(n, {});
    directory.primaryGroup_.assign(n, -1);
    std::vector<std::size_t> groups;
    for (std::size_t i = 0; i < n; ++i) {
      const DirectoryEntry& group = directory.entries_[i];
      if (!group.hasClass(u"group")) continue;
      groups.push_back(i);
      for (const std::string& member : group.values(u"member"))
        if (const DirectoryEntry* found = directory.find(text::toUtf16(member))) {
          const auto m = static_cast<std::size_t>(found - directory.entries_.data());
          auto& of = directory.memberOf_[m];
          if (std::find(of.begin(), of.end(), i) != of.end()) continue;
          of.push_back(i);
          directory.members_[i].push_back(m);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::u16string id = directory.entries_[i].text(u"primaryGroupID");
      if (id.empty() || directory.domainOf_[i] < 0) continue;
      for (const std::size_t g : groups)
        if (g != i && directory.domainOf_[g] == directory.domainOf_[i] && text::toUtf16(std::to_string(ridOf(directory.entries_[g]))) == id) {
          directory.primaryGroup_[i] = static_cast<std::ptrdiff_t>(g);
          break;
        }
    }
    directory.groupsUp_ = directory.memberOf_;
    directory.membersDown_ = directory.members_;
    for (std::size_t i = 0; i < n; ++i) {
      const std::ptrdiff_t g = directory.primaryGroup_[i];
      if (g < 0) continue;
      auto& up = directory.groupsUp_[i];
      if (std::find(up.begin(), up.end(), static_cast<std::size_t>(g)) == up.end()) up.push_back(static_cast<std::size_t>(g));
      auto& down = directory.membersDown_[static_cast<std::size_t>(g)];
      if (std::find(down.begin(), down.end(), i) == down.end()) down.push_back(i);
    }
  }

  // The last sub-authority of a revision-1 objectSid; 0 for none.
  static unsigned long ridOf(const DirectoryEntry& entry) {
    const std::vector<std::string>& sids = entry.values(u"objectSid");
    if (sids.empty()) return 0;
    const std::string& sid = sids.front();
    if (sid.size() < 12 || sid[0] != 1 || sid.size() != 8 + 4 * static_cast<std::size_t>(static_cast<unsigned char>(sid[1])))
      return 0;
    unsigned long rid = 0;
    for (std::size_t k = 0; k < 4; ++k) rid |= static_cast<unsigned long>(static_cast<unsigned char>(sid[sid.size() - 4 + k])) << (8 * k);
    return rid;
  }

  // "a.b.c.d/n" with the bits below the prefix clear.
  static bool validSubnet(std::u16string_view name) {
    unsigned long parts[5] = {};
    std::size_t part = 0, digits = 0;
    for (const char16_t c : name) {
      if (c >= u'0' && c <= u'9') {
        if (++digits > 3) return false;
        parts[part] = parts[part] * 10 + static_cast<unsigned long>(c - u'0');
      } else if ((c == u'.' && part < 3) || (c == u'/' && part == 3)) {
        if (!digits) return false;
        ++part;
        digits = 0;
      } else {
        return false;
      }
    }
    if (part != 4 || !digits || parts[4] > 32) return false;
    unsigned long address = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      if (parts[i] > 255) return false;
      address = address << 8 | parts[i];
    }
    const unsigned long hostBits = parts[4] == 32 ? 0 : (0xFFFFFFFFul >> parts[4]);
    return (address & hostBits) == 0;
  }

  static std::optional<DirectoryLoad> checkSubnets(const Directory& directory) {
    for (const DirectoryEntry& entry : directory.entries_)
      if (entry.hasClass(u"subnet") && !validSubnet(entry.leafName()))
        return corrupt(entry.line(), u"subnet \"" + entry.leafName() + u"\" is not named \"a.b.c.d/n\"");
    return std::nullopt;
  }

  static std::u16string firstDc(const Dn& name) {
    for (const Rdn& rdn : name.rdns())
      for (const DnAttribute& a : rdn)
        if (text::equalsNoCase(a.type, u"DC")) return a.value;
    return {};
  }

  std::vector<std::size_t> samLines_;  // by entry: the line of its sAMAccountName
};

std::u16string dnsNameOf(const Directory& directory, const DirectoryDomain& domain) {
  std::u16string out;
  for (const Rdn& rdn : directory.entries()[domain.entry].name().rdns())
    for (const DnAttribute& a : rdn)
      if (text::equalsNoCase(a.type, u"DC")) out += (out.empty() ? u"" : u".") + a.value;
  return out;
}

DirectoryLoad parseDirectory(std::string_view ldif) {
  LdifResult parsed = parseLdif(ldif);
  if (!parsed.ok()) return corrupt(parsed.error.line, parsed.error.message);
  return DirectoryBuilder().build(parsed.records);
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
