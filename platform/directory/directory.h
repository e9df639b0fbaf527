// The domain's directory, the stand-in for Active Directory: the entries of <network root>/directory.ldif
// held in memory, found by distinguished name, by account name within a domain, or by object class.
//
// Domains: an entry whose objectClass holds "domainDNS" (or "domain") is the root of a domain's naming
// context, e.g. "DC=kestrava,DC=test". Its "nETBIOSName" names the domain in NT account names
// ("KESTRAVA\anna"); without one, the upper-cased value of its first "DC=" stands in. An entry belongs
// to the nearest domain above it; its "sAMAccountName" is unique within that domain.
//
// A loaded Directory is immutable and shared; networkDirectory() hands out the current one, read again
// when the file has changed. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/directory/dn.h"
#include "platform/win32/types.h"

namespace kes::directory {

class DirectoryEntry {
 public:
  // As the file writes it.
  const std::u16string& dn() const { return dn_; }
  const Dn& name() const { return name_; }
  std::size_t line() const { return line_; }

  // Raw values (UTF-8 text or binary) of an attribute named without case; empty when it has none.
  const std::vector<std::string>& values(std::u16string_view attribute) const;
  // The first value as text; empty when there is none.
  std::u16string text(std::u16string_view attribute) const;
  bool hasClass(std::u16string_view objectClass) const;
  // The value of the leaf of its name ("Anna Berg" of "CN=Anna Berg,OU=Staff,...").
  std::u16string leafName() const;
  // Values kept per domain controller, as options "lastLogon;x-dc-DC01": (controller, first value) in
  // file order.
  std::vector<std::pair<std::u16string, std::string>> perDcValues(std::u16string_view attribute) const;

 private:
  friend class DirectoryBuilder;
  struct Attribute {
    std::u16string name;
    std::vector<std::string> values;
  };

  std::u16string dn_;
  Dn name_;
  std::size_t line_ = 0;
  std::vector<Attribute> attributes_;
};

enum class SearchScope { OneLevel, Subtree };

// An attribute of a schema class as the schema's attributeSchema entry describes it.
struct SchemaAttribute {
  std::u16string name;          // lDAPDisplayName
  std::u16string friendlyName;  // adminDisplayName, else cn
  std::u16string syntax;        // attributeSyntax, an OID "2.5.5.n"
  std::u16string propertySet;   // the controlAccessRight whose rightsGuid is its attributeSecurityGUID; "Other"
  bool multiValued = false;     // isSingleValued is not TRUE
  bool systemOnly = false;      // systemOnly is TRUE
};

struct DirectoryDomain {
  std::size_t entry = 0;  // index into Directory::entries()
  std::u16string netbiosName;
};

class Directory {
 public:
  // In file order.
  const std::vector<DirectoryEntry>& entries() const { return entries_; }
  const std::vector<DirectoryDomain>& domains() const { return domains_; }

  const DirectoryEntry* find(const Dn& dn) const;
  // Nothing for a malformed name too.
  const DirectoryEntry* find(std::u16string_view dn) const;
  std::vector<const DirectoryEntry*> ofClass(std::u16string_view objectClass) const;

  // By NetBIOS name, without case.
  const DirectoryDomain* domain(std::u16string_view netbiosName) const;
  // The nearest domain at or above the entry; nothing when it lies outside every domain.
  const DirectoryDomain* domainOf(const DirectoryEntry& entry) const;
  // A user, computer ("NAME$") or group by its sAMAccountName, without case.
  const DirectoryEntry* findAccount(const DirectoryDomain& domain, std::u16string_view samAccountName) const;
  // The groups an entry belongs to through the "member" values of group entries, directly or through
  // other groups, each once and in file order; a cycle of groups ends where it closes. Members named by
  // no entry of the directory are passed over.
  // The primary group (its "primaryGroupID" is the RID of the group's "objectSid") counts as one of them.
  std::vector<const DirectoryEntry*> groupsOf(const DirectoryEntry& entry) const;

  // The entries below `base`, in file order: its children, or its whole subtree without itself. Only
  // those of `objectClass` and whose leaf name contains `nameContains` (no case), when given.
  std::vector<const DirectoryEntry*> search(const Dn& base, SearchScope scope, std::u16string_view objectClass = {},
                                            std::u16string_view nameContains = {}) const;
  // The entries a group's "member" values name, then those that have it as their primary group.
  std::vector<const DirectoryEntry*> members(const DirectoryEntry& group) const;
  // The groups whose "member" values name the entry: its computed "memberOf", without the primary group.
  std::vector<const DirectoryEntry*> memberOf(const DirectoryEntry& entry) const;
  // The group of the entry's domain whose RID is its "primaryGroupID"; nothing when there is none.
  const DirectoryEntry* primaryGroup(const DirectoryEntry& entry) const;
  // The members of a group and of the groups within it, each once and in file order, groups left out; a
  // cycle of groups ends where it closes.
  std::vector<const DirectoryEntry*> expandMembers(const DirectoryEntry& group) const;

  // The attributes a schema class (lDAPDisplayName or cn, no case) may hold, with those of its
  // superclasses and auxiliary classes, each once. ERROR_DS_NO_SUCH_OBJECT for a class not in the schema.
  DWORD schemaAttributes(std::u16string_view className, std::vector<SchemaAttribute>& out) const;

 private:
  std::vector<const DirectoryEntry*> closure(std::size_t start, const std::vector<std::vector<std::size_t>>& edges) const;

  friend class DirectoryBuilder;
  std::vector<DirectoryEntry> entries_;
  std::vector<DirectoryDomain> domains_;
  std::unordered_map<std::u16string, std::size_t> byDn_;  // Dn::key() -> entry
  std::vector<std::unordered_map<std::u16string, std::size_t>> accounts_;  // per domain: folded name -> entry
  std::vector<std::ptrdiff_t> domainOf_;  // per entry: index into domains_, -1 for none
  std::vector<std::vector<std::size_t>> memberOf_;  // per entry: the groups naming it as a member
  std::vector<std::vector<std::size_t>> members_;   // per group: the entries it names as members
  std::vector<std::ptrdiff_t> primaryGroup_;        // per entry: its primary group, -1 for none
  std::vector<std::vector<std::size_t>> groupsUp_;    // memberOf_ with the primary group
  std::vector<std::vector<std::size_t>> membersDown_;  // members_ with the primary members
};

// A domain's DNS name from the "DC=" parts of its root ("kestrava.test").
std::u16string dnsNameOf(const Directory& directory, const DirectoryDomain& domain);

// A directory, or why there is none.
struct DirectoryLoad {
  DWORD error = ERROR_SUCCESS;  // ERROR_FILE_CORRUPT for malformed content, else the file's read error
  std::size_t line = 0;         // where the content is malformed; 0 when the fault is not on one line
  std::u16string message;       // "directory.ldif line 7: ..." for a person to read
  std::shared_ptr<const Directory> directory;
  explicit operator bool() const { return directory != nullptr; }
};

// Besides malformed LDIF: a malformed or repeated distinguished name, a repeated NetBIOS name, an
// account name used twice in one domain, or a subnet not named "a.b.c.d/n" (host bits clear).
DirectoryLoad parseDirectory(std::string_view ldif);
DirectoryLoad loadDirectory(const std::filesystem::path& file);

// <network root>/directory.ldif, parsed again only when the file has changed (another size, time or
// file); writers replace it whole. A failed load is kept and reported until the file changes.
DirectoryLoad networkDirectory();

}  // namespace kes::directory
