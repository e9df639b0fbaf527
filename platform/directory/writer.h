// The one writer of directory.ldif. Each write takes the file's lock (shared by every process of the
// network), reads the file again, applies its change, checks that the result still loads as a directory,
// and replaces the file through a temporary file that is synced and renamed over it; a write that fails
// at any step leaves the file as it was. Records the write does not touch keep their bytes. Any number
// of writers may run at once, in threads or processes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/directory/dn.h"
#include "platform/win32/types.h"

namespace kes::directory {

// One attribute of a new entry, its values as raw bytes (UTF-8 text or binary).
struct NewAttribute {
  std::u16string name;
  std::vector<std::string> values;
};

// The changes a write makes, on the directory as the write read it. Each returns a Win32 code; the
// first failure ends the write and nothing is stored.
class DirectoryEdit {
 public:
  virtual ~DirectoryEdit() = default;
  // The values replace the attribute's; none removes it.
  virtual DWORD put(std::u16string_view dn, std::u16string_view attribute, std::vector<std::string> values) = 0;
  // ERROR_DS_ATT_VAL_ALREADY_EXISTS when a value is there already.
  virtual DWORD add(std::u16string_view dn, std::u16string_view attribute, std::vector<std::string> values) = 0;
  // ERROR_DS_CANT_REM_MISSING_ATT_VAL when a value is not there.
  virtual DWORD remove(std::u16string_view dn, std::u16string_view attribute, std::vector<std::string> values) = 0;
  // ERROR_OBJECT_ALREADY_EXISTS; ERROR_DS_NO_PARENT_OBJECT unless the parent exists or the entry is a
  // domain's root. The naming value ("cn" of "CN=...") is added when the attributes lack it.
  virtual DWORD create(std::u16string_view dn, std::vector<NewAttribute> attributes) = 0;
  // A leaf only (ERROR_DS_CANT_ON_NON_LEAF); the groups that named it drop it.
  virtual DWORD erase(std::u16string_view dn) = 0;
  // The entry and its subtree to a new name; "member" values naming any of them follow, and the naming
  // attribute takes the new leaf's value.
  virtual DWORD move(std::u16string_view dn, std::u16string_view newDn) = 0;
  virtual DWORD addMember(std::u16string_view group, std::u16string_view member) = 0;
  virtual DWORD removeMember(std::u16string_view group, std::u16string_view member) = 0;
  // The entry's values as the write sees them; empty for no such entry or attribute.
  virtual std::vector<std::string> values(std::u16string_view dn, std::u16string_view attribute) const = 0;
};

class DirectoryWriter {
 public:
  // Stands in for rename(2), so that a test can make the last step fail.
  using RenameFunction = std::function<int(const char* from, const char* to)>;

  // <network root>/directory.ldif.
  DirectoryWriter();
  explicit DirectoryWriter(std::filesystem::path file, RenameFunction rename = {});

  // Runs `change` on the current content and stores the result when it returns ERROR_SUCCESS. Codes
  // besides the change's own: ERROR_FILE_CORRUPT when the file, or what the change made of it, does not
  // load (the file is kept); the file system's codes; the NTLM user file's code when it could not follow a
  // stored password or name (the stored write stands), or in `userFile` when one is given.
  DWORD write(const std::function<DWORD(DirectoryEdit&)>& change, DWORD* userFile = nullptr) const;

  // Single changes, each its own write.
  DWORD put(std::u16string_view dn, std::u16string_view attribute, std::vector<std::string> values) const;
  DWORD add(std::u16string_view dn, std::u16string_view attribute, std::vector<std::string> values) const;
  DWORD remove(std::u16string_view dn, std::u16string_view attribute, std::vector<std::string> values) const;
  DWORD create(std::u16string_view dn, std::vector<NewAttribute> attributes) const;
  DWORD erase(std::u16string_view dn) const;
  DWORD move(std::u16string_view dn, std::u16string_view newDn) const;
  DWORD addMember(std::u16string_view group, std::u16string_view member) const;
  DWORD removeMember(std::u16string_view group, std::u16string_view member) const;

 private:
  std::filesystem::path file_;
  RenameFunction rename_;
};

// "userPassword" is only ever stored as "{SSHA256}" and the base64 of SHA-256(password + salt) followed by
// the 8-byte salt; writes hash the values they are given for it.
std::string hashPassword(std::u16string_view password);
// Whether one of the stored values is the password: hashed values, or plain values of a hand-written file.
bool passwordMatches(const std::vector<std::string>& stored, std::u16string_view password);

}  // namespace kes::directory
