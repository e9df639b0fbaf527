#include "platform/directory/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

#include "platform/directory/directory.h"
#include "platform/directory/ldif.h"
#include "platform/fs/lockfile.h"
#include "platform/fs/ntlmusers.h"
#include "platform/fs/root.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::directory {
namespace {

constexpr std::string_view kHashPrefix = "{SSHA256}";
constexpr std::size_t kSaltSize = 8;

bool isPasswordAttribute(std::u16string_view attribute) { return text::equalsNoCase(attribute, u"userPassword"); }

std::string saltedDigest(std::string_view password, std::string_view salt) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArrayView(password.data(), static_cast<qsizetype>(password.size())));
  hash.addData(QByteArrayView(salt.data(), static_cast<qsizetype>(salt.size())));
  const QByteArray digest = hash.result();
  return std::string(digest.constData(), static_cast<std::size_t>(digest.size())) + std::string(salt);
}

// An entry as the write holds it: as read (its bytes kept) until a change touches it.
struct Entry {
  std::u16string dn;
  Dn name;
  std::vector<NewAttribute> attributes;
  std::size_t begin = 0;  // the record's bytes in the file read; both 0 for a new entry
  std::size_t end = 0;
  bool changed = false;
  bool erased = false;
  std::optional<std::string> passwordSet;  // plain, before it is hashed

  NewAttribute* attribute(std::u16string_view attributeName) {
    for (NewAttribute& a : attributes)
      if (text::equalsNoCase(a.name, attributeName)) return &a;
    return nullptr;
  }
};

class Edit final : public DirectoryEdit {
 public:
  Edit(std::string_view content, std::vector<LdifRecord>&& records) : content_(content) {
    for (LdifRecord& record : records) {
      Entry entry;
      entry.dn = text::toUtf16(record.dn);
      entry.name = Dn::parse(entry.dn).value_or(Dn());
      entry.begin = record.begin;
      entry.end = record.end;
      for (LdifValue& value : record.values) {
        const std::u16string attributeName = text::toUtf16(value.name);
        NewAttribute* a = entry.attribute(attributeName);
        if (!a) a = &entry.attributes.emplace_back(NewAttribute{attributeName, {}});
        a->values.push_back(std::move(value.value));
      }
      entries_.push_back(std::move(entry));
    }
  }

  DWORD put(std::u16string_view dn, std::u16string_view attributeName, std::vector<std::string> values) override {
    if (!writable(attributeName)) return ERROR_INVALID_PARAMETER;
    Entry* entry = find(dn);
    if (!entry) return ERROR_DS_NO_SUCH_OBJECT;
    if (isPasswordAttribute(attributeName)) {
      if (const DWORD error = notePassword(*entry, values)) return error;
    }
    NewAttribute* a = entry->attribute(attributeName);
    if (values.empty()) {
      if (a) std::erase_if(entry->attributes, [&](const NewAttribute& x) { return &x == a; });
    } else if (a) {
      a->values = std::move(values);
    } else {
      entry->attributes.push_back({std::u16string(attributeName), std::move(values)});
    }
    entry->changed = true;
    return ERROR_SUCCESS;
  }

  DWORD add(std::u16string_view dn, std::u16string_view attributeName, std::vector<std::string> values) override {
    if (!writable(attributeName)) return ERROR_INVALID_PARAMETER;
    Entry* entry = find(dn);
    if (!entry) return ERROR_DS_NO_SUCH_OBJECT;
    if (isPasswordAttribute(attributeName)) {
      if (const DWORD error = notePassword(*entry, values)) return error;
    }
    NewAttribute* a = entry->attribute(attributeName);
    if (!a) a = &entry->attributes.emplace_back(NewAttribute{std::u16string(attributeName), {}});
    for (std::string& value : values) {
      if (std::find(a->values.begin(), a->values.end(), value) != a->values.end())
        return ERROR_DS_ATT_VAL_ALREADY_EXISTS;
      a->values.push_back(std::move(value));
    }
    entry->changed = true;
    return ERROR_SUCCESS;
  }

  DWORD remove(std::u16string_view dn, std::u16string_view attributeName, std::vector<std::string> values) override {
    Entry* entry = find(dn);
    if (!entry) return ERROR_DS_NO_SUCH_OBJECT;
    NewAttribute* a = entry->attribute(attributeName);
    if (!a) return ERROR_DS_CANT_REM_MISSING_ATT_VAL;
    for (const std::string& value : values) {
      auto it = std::find(a->values.begin(), a->values.end(), value);
      if (it == a->values.end() && isPasswordAttribute(attributeName))
        it = std::find_if(a->values.begin(), a->values.end(),
                          [&](const std::string& stored) { return passwordMatches({stored}, text::toUtf16(value)); });
      if (it == a->values.end()) return ERROR_DS_CANT_REM_MISSING_ATT_VAL;
      a->values.erase(it);
    }
    if (a->values.empty()) std::erase_if(entry->attributes, [&](const NewAttribute& x) { return &x == a; });
    entry->changed = true;
    return ERROR_SUCCESS;
  }

  DWORD create(std::u16string_view dn, std::vector<NewAttribute> attributes) override {
    const std::optional<Dn> name = Dn::parse(dn);
    if (!name || name->empty()) return ERROR_DS_INVALID_DN_SYNTAX;
    if (find(*name)) return ERROR_OBJECT_ALREADY_EXISTS;
    for (const NewAttribute& a : attributes)
      if (!writable(a.name)) return ERROR_INVALID_PARAMETER;
    Entry entry;
    entry.dn = std::u16string(dn);
    entry.name = *name;
    entry.changed = true;
    for (NewAttribute& a : attributes) {
      if (a.values.empty()) continue;
      if (isPasswordAttribute(a.name)) {
        if (const DWORD error = notePassword(entry, a.values)) return error;
      }
      if (NewAttribute* same = entry.attribute(a.name))
        same->values.insert(same->values.end(), a.values.begin(), a.values.end());
      else
        entry.attributes.push_back(std::move(a));
    }
    const bool domainRoot = hasValue(entry, u"objectClass", "domainDNS") || hasValue(entry, u"objectClass", "domain");
    if (!domainRoot && !find(name->parent())) return ERROR_DS_NO_PARENT_OBJECT;
    setNamingValue(entry);
    entries_.push_back(std::move(entry));
    return ERROR_SUCCESS;
  }

  DWORD erase(std::u16string_view dn) override {
    Entry* entry = find(dn);
    if (!entry) return ERROR_DS_NO_SUCH_OBJECT;
    const Dn name = entry->name;
    for (const Entry& other : entries_)
      if (!other.erased && &other != entry && other.name.isWithin(name)) return ERROR_DS_CANT_ON_NON_LEAF;
    entry->erased = true;
    for (Entry& other : entries_) {
      if (other.erased) continue;
      NewAttribute* members = other.attribute(u"member");
      if (!members) continue;
      const std::size_t before = members->values.size();
      std::erase_if(members->values, [&](const std::string& v) { return sameName(v, name); });
      if (members->values.size() == before) continue;
      other.changed = true;
      if (members->values.empty()) std::erase_if(other.attributes, [&](const NewAttribute& x) { return &x == members; });
    }
    return ERROR_SUCCESS;
  }

  DWORD move(std::u16string_view dn, std::u16string_view newDn) override {
    Entry* entry = find(dn);
    if (!entry) return ERROR_DS_NO_SUCH_OBJECT;
    const std::optional<Dn> to = Dn::parse(newDn);
    if (!to || to->empty()) return ERROR_DS_INVALID_DN_SYNTAX;
    const Dn from = entry->name;
    if (to->key() == from.key()) return ERROR_SUCCESS;
    if (to->isWithin(from)) return ERROR_INVALID_PARAMETER;
    if (find(*to)) return ERROR_OBJECT_ALREADY_EXISTS;
    if (!find(to->parent())) return ERROR_DS_NO_PARENT_OBJECT;
    for (Entry& other : entries_) {
      if (other.erased || !other.name.isWithin(from)) continue;
      other.name = other.name.rebased(from, *to);
      other.dn = &other == entry ? std::u16string(newDn) : other.name.text();
      other.changed = true;
    }
    setNamingValue(*entry);
    for (Entry& other : entries_) {
      if (other.erased) continue;
      NewAttribute* members = other.attribute(u"member");
      if (!members) continue;
      for (std::string& value : members->values) {
        const std::optional<Dn> member = Dn::parse(text::toUtf16(value));
        if (!member || !member->isWithin(from)) continue;
        value = text::toUtf8(member->key() == from.key() ? std::u16string(newDn) : member->rebased(from, *to).text());
        other.changed = true;
      }
    }
    return ERROR_SUCCESS;
  }

  DWORD addMember(std::u16string_view group, std::u16string_view member) override {
    const Entry* target = find(member);
    if (!target) return ERROR_DS_NO_SUCH_OBJECT;
    Entry* entry = find(group);
    if (!entry) return ERROR_DS_NO_SUCH_OBJECT;
    if (const NewAttribute* members = entry->attribute(u"member"))
      for (const std::string& value : members->values)
        if (sameName(value, target->name)) return ERROR_MEMBER_IN_GROUP;
    return add(group, u"member", {text::toUtf8(target->dn)});
  }

  DWORD removeMember(std::u16string_view group, std::u16string_view member) override {
    Entry* entry = find(group);
    const std::optional<Dn> name = Dn::parse(member);
    if (!entry || !name) return ERROR_DS_NO_SUCH_OBJECT;
    NewAttribute* members = entry->attribute(u"member");
    if (!members) return ERROR_MEMBER_NOT_IN_GROUP;
    const auto it = std::find_if(members->values.begin(), members->values.end(),
                                 [&](const std::string& v) { return sameName(v, *name); });
    if (it == members->values.end()) return ERROR_MEMBER_NOT_IN_GROUP;
    members->values.erase(it);
    if (members->values.empty()) std::erase_if(entry->attributes, [&](const NewAttribute& x) { return &x == members; });
    entry->changed = true;
    return ERROR_SUCCESS;
  }

  std::vector<std::string> values(std::u16string_view dn, std::u16string_view attributeName) const override {
    Entry* entry = const_cast<Edit*>(this)->find(dn);
    if (!entry) return {};
    const NewAttribute* a = entry->attribute(attributeName);
    return a ? a->values : std::vector<std::string>();
  }

  // Untouched records as they were read, with the text between them; changed ones written anew, new
  // ones at the end.
  std::string render() const {
    std::string out;
    std::size_t copied = 0;
    for (const Entry& entry : entries_) {
      if (entry.end == 0) continue;
      if (entry.erased) {
        // The record goes with the blank lines and comments before it, unless it is the first.
        out.append(content_.substr(copied, (copied == 0 ? entry.begin : copied) - copied));
        copied = entry.end;
        continue;
      }
      out.append(content_.substr(copied, entry.begin - copied));
      if (entry.changed)
        out += renderEntry(entry);
      else
        out.append(content_.substr(entry.begin, entry.end - entry.begin));
      copied = entry.end;
    }
    out.append(content_.substr(copied));
    for (const Entry& entry : entries_) {
      if (entry.end != 0 || entry.erased) continue;
      if (!out.empty() && out.back() != '\n') out += '\n';
      if (!out.empty()) out += '\n';
      out += renderEntry(entry);
    }
    return out;
  }

  // The plain passwords set, by the entries' final names; the last one given for an entry stands.
  std::vector<std::pair<std::u16string, std::string>> passwordsSet() const {
    std::vector<std::pair<std::u16string, std::string>> out;
    for (const Entry& entry : entries_)
      if (entry.passwordSet && !entry.erased) out.emplace_back(entry.dn, *entry.passwordSet);
    return out;
  }

 private:
  // A name the file's reader takes as the attribute's, and not the record's own "dn": its line is written as
  // it is, so any other would be read as other attributes or records.
  static bool writable(std::u16string_view attributeName) {
    return isAttributeName(text::toUtf8(attributeName)) && !text::equalsNoCase(attributeName, u"dn");
  }

  static std::string renderEntry(const Entry& entry) {
    std::string out = ldifLine("dn", text::toUtf8(entry.dn));
    for (const NewAttribute& a : entry.attributes)
      for (const std::string& value : a.values) out += ldifLine(text::toUtf8(a.name), value);
    return out;
  }

  static void hashAll(std::vector<std::string>& values) {
    for (std::string& value : values) value = hashPassword(text::toUtf16(value));
  }

  // Windows' bound on a password's length holds for the directory's too.
  static DWORD notePassword(Entry& entry, std::vector<std::string>& values) {
    for (const std::string& value : values)
      if (!fs::passwordLengthAllowed(text::toUtf16(value))) return ERROR_INVALID_PARAMETER;
    if (!values.empty()) entry.passwordSet = values.back();
    hashAll(values);
    return ERROR_SUCCESS;
  }

  static bool hasValue(Entry& entry, std::u16string_view attributeName, std::string_view value) {
    const NewAttribute* a = entry.attribute(attributeName);
    return a && std::any_of(a->values.begin(), a->values.end(),
                            [&](const std::string& v) { return text::compareNoCaseA(v, value) == 0; });
  }

  static bool sameName(const std::string& value, const Dn& name) {
    const std::optional<Dn> parsed = Dn::parse(text::toUtf16(value));
    return parsed && parsed->key() == name.key();
  }

  // The leaf's single value ("CN=Anna" -> cn: Anna) is the entry's value of that attribute.
  static void setNamingValue(Entry& entry) {
    const Rdn& leaf = entry.name.rdns().front();
    if (leaf.size() != 1) return;
    const std::string value = text::toUtf8(leaf.front().value);
    if (NewAttribute* a = entry.attribute(leaf.front().type))
      a->values = {value};
    else
      entry.attributes.push_back({text::toLower(leaf.front().type), {value}});
  }

  Entry* find(const Dn& name) {
    const std::u16string key = name.key();
    for (Entry& entry : entries_)
      if (!entry.erased && entry.name.key() == key) return &entry;
    return nullptr;
  }
  Entry* find(std::u16string_view dn) {
    const std::optional<Dn> name = Dn::parse(dn);
    return name && !name->empty() ? find(*name) : nullptr;
  }

  std::string_view content_;
  std::vector<Entry> entries_;
};

DWORD readWhole(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : win32::errnoToWin32(errno);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const DWORD error = win32::errnoToWin32(errno);
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ERROR_SUCCESS;
}

DWORD writeSynced(const std::filesystem::path& path, std::string_view content) {
  // Made here, never one found in its place: a link left at the name would lead the write elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return win32::errnoToWin32(errno);
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be asked again for ever.
    if (n <= 0) {
      const DWORD error = n < 0 ? win32::errnoToWin32(errno) : ERROR_WRITE_FAULT;
      ::close(fd);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const DWORD error = win32::errnoToWin32(errno);
    ::close(fd);
    return error;
  }
  return ::close(fd) == 0 ? ERROR_SUCCESS : win32::errnoToWin32(errno);
}

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The relative id an account's line carries: the last sub-authority of its objectSid, 0 without one.
DWORD ridOf(const DirectoryEntry& entry) {
  const auto& values = entry.values(u"objectSid");
  if (values.empty()) return 0;
  const std::string& sid = values.front();
  if (sid.size() < 12 || sid[0] != 1 || sid.size() != 8 + 4 * static_cast<std::size_t>(static_cast<unsigned char>(sid[1])))
    return 0;
  DWORD rid = 0;
  for (std::size_t k = 0; k < 4; ++k) rid |= static_cast<DWORD>(static_cast<unsigned char>(sid[sid.size() - 4 + k])) << (8 * k);
  return rid;
}

// gss-ntlmssp's user file follows the directory, so that SSPI accepts the password LogonUser accepts. The
// directory is the account's truth: a file that cannot be updated does not undo the stored write; the
// first code is returned, and the other accounts are still tried. A name an account no longer has (erased
// or renamed) loses its line, which would otherwise log on whoever takes the name next. Called under the
// directory's lock: the file takes the writes in the order they were stored.
DWORD mirrorPasswords(const Directory* before, const Directory& directory,
                      const std::vector<std::pair<std::u16string, std::string>>& passwords) {
  DWORD first = ERROR_SUCCESS;
  const auto update = [&](const fs::NtlmUserChange& change) {
    if (const DWORD error = fs::updateNtlmUser(change); error && !first) first = error;
  };
  if (before)
    for (const DirectoryEntry& old : before->entries()) {
      const DirectoryDomain* domain = before->domainOf(old);
      const std::u16string name = old.text(u"sAMAccountName");
      if (!old.hasClass(u"user") || !domain || name.empty()) continue;
      const DirectoryDomain* still = directory.domain(domain->netbiosName);
      const DirectoryEntry* now = still ? directory.findAccount(*still, name) : nullptr;
      if (now && now->values(u"objectSid") == old.values(u"objectSid")) continue;
      update(fs::NtlmUserChange{domain->netbiosName, name, std::nullopt, std::u16string(), ridOf(old)});
    }
  for (const auto& [dn, password] : passwords) {
    const DirectoryEntry* entry = directory.find(std::u16string_view(dn));
    const DirectoryDomain* domain = entry ? directory.domainOf(*entry) : nullptr;
    if (!domain || entry->text(u"sAMAccountName").empty()) continue;
    update(fs::NtlmUserChange{domain->netbiosName, entry->text(u"sAMAccountName"), std::nullopt, text::toUtf16(password),
                              ridOf(*entry)});
  }
  return first;
}

}  // namespace

std::string hashPassword(std::u16string_view password) {
  std::random_device random;
  std::string salt(kSaltSize, '\0');
  for (char& c : salt) c = static_cast<char>(random() & 0xFF);
  const std::string digest = saltedDigest(text::toUtf8(password), salt);
  const QByteArray encoded = QByteArray(digest.data(), static_cast<qsizetype>(digest.size())).toBase64();
  return std::string(kHashPrefix) + std::string(encoded.constData(), static_cast<std::size_t>(encoded.size()));
}

bool passwordMatches(const std::vector<std::string>& stored, std::u16string_view password) {
  const std::string given = text::toUtf8(password);
  for (const std::string& value : stored) {
    if (!value.starts_with(kHashPrefix)) {
      if (value == given) return true;
      continue;
    }
    const std::string_view encoded = std::string_view(value).substr(kHashPrefix.size());
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray(encoded.data(), static_cast<qsizetype>(encoded.size())), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() <= 32) continue;
    const std::string raw(decoded.decoded.constData(), static_cast<std::size_t>(decoded.decoded.size()));
    if (saltedDigest(given, std::string_view(raw).substr(32)) == raw) return true;
  }
  return false;
}

DirectoryWriter::DirectoryWriter() : DirectoryWriter(std::filesystem::path()) {}

DirectoryWriter::DirectoryWriter(std::filesystem::path file, RenameFunction rename)
    : file_(std::move(file)), rename_(std::move(rename)) {}

DWORD DirectoryWriter::write(const std::function<DWORD(DirectoryEdit&)>& change, DWORD* userFile) const {
  const std::filesystem::path file = file_.empty() ? fs::networkRoot() / "directory.ldif" : file_;
  const fs::LockFile lock(std::filesystem::path(file) += ".lock", 0644);
  if (lock.error()) return lock.error();

  std::string content;
  if (const DWORD error = readWhole(file, content)) return error;
  LdifResult parsed = parseLdif(content);
  if (!parsed.ok()) return ERROR_FILE_CORRUPT;
  const DirectoryLoad before = parseDirectory(content);
  Edit edit(content, std::move(parsed.records));
  if (const DWORD error = change(edit)) return error;
  const std::string next = edit.render();
  const DirectoryLoad result = parseDirectory(next);
  if (!result) return ERROR_FILE_CORRUPT;

  // The lock keeps this program's writers apart; a name of its own keeps this write clear of a file any
  // other one left or holds open.
  static std::atomic<unsigned> writes{0};
  const std::filesystem::path temporary = std::filesystem::path(file) +=
      ".new." + std::to_string(::getpid()) + "." + std::to_string(++writes);
  // What an ended process of the same id left there is no one's now: the lock is ours. Unlinking takes
  // the name away, never what a link there leads to.
  ::unlink(temporary.c_str());
  if (const DWORD error = writeSynced(temporary, next)) {
    ::unlink(temporary.c_str());
    return error;
  }
  errno = 0;
  const int renamed = rename_ ? rename_(temporary.c_str(), file.c_str()) : std::rename(temporary.c_str(), file.c_str());
  if (renamed != 0) {
    const DWORD error = win32::errnoToWin32(errno ? errno : EIO);
    ::unlink(temporary.c_str());
    return error;
  }
  syncFolder(file.parent_path());
  const DWORD followed = mirrorPasswords(before.directory.get(), *result.directory, edit.passwordsSet());
  if (!userFile) return followed;
  *userFile = followed;
  return ERROR_SUCCESS;
}

DWORD DirectoryWriter::put(std::u16string_view dn, std::u16string_view attribute, std::vector<std::string> values) const {
  return write([&](DirectoryEdit& e) { return e.put(dn, attribute, std::move(values)); });
}
DWORD DirectoryWriter::add(std::u16string_view dn, std::u16string_view attribute, std::vector<std::string> values) const {
  return write([&](DirectoryEdit& e) { return e.add(dn, attribute, std::move(values)); });
}
DWORD DirectoryWriter::remove(std::u16string_view dn, std::u16string_view attribute,
                              std::vector<std::string> values) const {
  return write([&](DirectoryEdit& e) { return e.remove(dn, attribute, std::move(values)); });
}
DWORD DirectoryWriter::create(std::u16string_view dn, std::vector<NewAttribute> attributes) const {
  return write([&](DirectoryEdit& e) { return e.create(dn, std::move(attributes)); });
}
DWORD DirectoryWriter::erase(std::u16string_view dn) const {
  return write([&](DirectoryEdit& e) { return e.erase(dn); });
}
DWORD DirectoryWriter::move(std::u16string_view dn, std::u16string_view newDn) const {
  return write([&](DirectoryEdit& e) { return e.move(dn, newDn); });
}
DWORD DirectoryWriter::addMember(std::u16string_view group, std::u16string_view member) const {
  return write([&](DirectoryEdit& e) { return e.addMember(group, member); });
}
DWORD DirectoryWriter::removeMember(std::u16string_view group, std::u16string_view member) const {
  return write([&](DirectoryEdit& e) { return e.removeMember(group, member); });
}

}  // namespace kes::directory
