// The registry of a simulated computer: hives, keys and typed values kept in <machine root>/registry.db
// (SQLite in WAL mode). Every write is one transaction, so the processes of one computer share a store
// safely. Registry and Key are small copyable handles whose operations are all thread-safe; results are
// Win32 codes, never exceptions.
//
// Keys and values are found without case (kes::text folding) and keep the case they were created with.
// HKEY_CURRENT_USER is HKEY_USERS\<SID of the thread's token> (platform/accounts/token.h),
// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes and HKEY_CURRENT_CONFIG is
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Hardware Profiles\Current.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/names.h"
#include "platform/registry/regfile.h"
#include "platform/registry/value.h"

namespace kes::registry {

class Store;
class Registry;
class KeyValues;

// Values by their folded names, each name once.
using KeyValueList = std::vector<std::pair<std::vector<BYTE>, Value>>;

// RegQueryInfoKey's answer. Lengths count characters, maxValueLength bytes.
struct KeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyLength = 0;
  DWORD values = 0;
  DWORD maxValueNameLength = 0;
  DWORD maxValueLength = 0;
  ULONGLONG lastWriteTime = 0;  // FILETIME
};

// An open key: the store, the key's id and the rights it was opened with (KEY_READ, KEY_WRITE ...).
// Every call checks them: reading values needs KEY_QUERY_VALUE, enumerating sub-keys
// KEY_ENUMERATE_SUB_KEYS, setting and deleting values KEY_SET_VALUE, creating and deleting sub-keys
// KEY_CREATE_SUB_KEY, deleting the key itself DELETE; otherwise ERROR_ACCESS_DENIED. Every change also
// asks the thread's token (platform/accounts/access.h): an account that is no administrator changes only
// its own hive. Every call also asks whether the token may reach the key's computer, as a client served
// here reaches only this computer (ERROR_ACCESS_DENIED). A handle whose key was deleted meanwhile gives
// ERROR_KEY_DELETED; a null handle ERROR_INVALID_HANDLE.
class Key {
 public:
  Key() = default;
  explicit operator bool() const { return store_ != nullptr; }
  Hive hive() const { return hive_; }
  REGSAM access() const { return access_; }

  // RegOpenKeyEx: ERROR_FILE_NOT_FOUND when missing; "" opens this key again.
  DWORD openKey(std::u16string_view subKey, REGSAM access, Key& out) const;
  // RegCreateKeyEx: opens or creates subKey and the keys on the way to it.
  DWORD createKey(std::u16string_view subKey, REGSAM access, Key& out, bool* created = nullptr) const;
  // RegDeleteKey: only a key without sub-keys (ERROR_ACCESS_DENIED otherwise); "" deletes this key.
  DWORD deleteKey(std::u16string_view subKey) const;
  // RegDeleteTree: subKey and everything below it; "" empties this key of sub-keys and values. A hive is
  // never deleted, nor HKEY_USERS emptied of its users' hives (ERROR_ACCESS_DENIED).
  DWORD deleteTree(std::u16string_view subKey = {}) const;

  // By index: sub-keys in case-insensitive name order, values in the order they were first set;
  // ERROR_NO_MORE_ITEMS past the end.
  DWORD enumKey(DWORD index, std::u16string& name) const;
  // Every sub-key's name in enumKey's order, read at once.
  DWORD enumKeys(std::vector<std::u16string>& names) const;
  // Every sub-key in enumKey's order, each opened with `access` as openKey would, in one read.
  DWORD openSubKeys(REGSAM access, std::vector<std::pair<std::u16string, Key>>& out) const;
  DWORD enumValue(DWORD index, std::u16string& name, Value* value = nullptr) const;
  DWORD queryInfo(KeyInfo& info) const;
  // "HKEY_LOCAL_MACHINE\SOFTWARE\..." as this handle's hive names it.
  DWORD path(std::u16string& out) const;
  // The registry of the computer this key belongs to.
  Registry registry() const;

  // "" is the default value. ERROR_FILE_NOT_FOUND when missing.
  DWORD queryValue(std::u16string_view name, Value& out) const;
  // RegQueryValueEx: type, data and size may each be null; with data null the size is reported;
  // ERROR_MORE_DATA, with *size set to what is needed, when the buffer is too small.
  DWORD queryValue(std::u16string_view name, DWORD* type, BYTE* data, DWORD* size) const;
  // ERROR_INVALID_PARAMETER for an image that does not fit its type (see checkValue).
  DWORD setValue(std::u16string_view name, const Value& value) const;
  DWORD setValue(std::u16string_view name, DWORD type, std::span<const BYTE> data) const;
  DWORD deleteValue(std::u16string_view name) const;

  // Typed access; a get gives ERROR_UNSUPPORTED_TYPE for a value of another type.
  DWORD getString(std::u16string_view name, std::u16string& out) const;  // REG_SZ or REG_EXPAND_SZ
  DWORD setString(std::u16string_view name, std::u16string_view text) const;
  DWORD setExpandString(std::u16string_view name, std::u16string_view text) const;
  DWORD getDword(std::u16string_view name, DWORD& out) const;  // REG_DWORD or REG_DWORD_BIG_ENDIAN
  DWORD setDword(std::u16string_view name, DWORD value) const;
  DWORD getQword(std::u16string_view name, ULONGLONG& out) const;
  DWORD setQword(std::u16string_view name, ULONGLONG value) const;
  DWORD getMultiString(std::u16string_view name, std::vector<std::u16string>& out) const;
  // ERROR_INVALID_PARAMETER for an empty item or one holding a zero.
  DWORD setMultiString(std::u16string_view name, const std::vector<std::u16string>& items) const;
  DWORD getBinary(std::u16string_view name, std::vector<BYTE>& out) const;  // REG_BINARY or REG_NONE
  DWORD setBinary(std::u16string_view name, std::span<const BYTE> bytes) const;

  // Settings-style reads: the stored value, or the fallback when it is missing or of another type.
  std::u16string readString(std::u16string_view name, std::u16string_view fallback = {}) const;
  DWORD readDword(std::u16string_view name, DWORD fallback) const;

 private:
  friend class Registry;
  friend class KeyValues;
  friend DWORD exportRegText(const Key&, std::u16string&);
  Key(std::shared_ptr<Store> store, std::int64_t id, std::int64_t root, Hive hive, REGSAM access,
      std::u16string userHive)
      : store_(std::move(store)), id_(id), root_(root), hive_(hive), access_(access), userHive_(std::move(userHive)) {}
  DWORD check(REGSAM needed) const;
  // The name below HKEY_USERS of a key this path leads to from this key.
  std::u16string userHiveOf(const std::vector<std::u16string_view>& names) const;
  DWORD typed(std::u16string_view name, Value& out) const;

  std::shared_ptr<Store> store_;
  std::int64_t id_ = 0;
  std::int64_t root_ = 0;  // the key this handle's hive starts at
  Hive hive_ = Hive::LocalMachine;
  REGSAM access_ = 0;
  std::u16string userHive_;  // the name below HKEY_USERS the key lies in; empty for other hives
};

// Every value of a key read at once, in one transaction, then looked up by name as Key::queryValue
// would have answered at that moment: a key read value by value pays a transaction per value.
class KeyValues {
 public:
  // Key::queryValue's errors (a null handle, no KEY_QUERY_VALUE right, a deleted key); nothing is held
  // after an error.
  DWORD read(const Key& key);
  // ERROR_FILE_NOT_FOUND for a value the key did not hold; "" is the default value.
  DWORD queryValue(std::u16string_view name, Value& out) const;
  const Key& key() const { return key_; }

 private:
  Key key_;
  // By folded name; the reads of one transaction in a reading scope share them.
  std::shared_ptr<const KeyValueList> values_;
};

// The registry store of one computer (RegConnectRegistry). Handles of one process share a connection.
class Registry {
 public:
  enum class Mode { ReadWrite, ReadOnly };

  Registry() = default;
  // This computer's store when computer is empty (made on first use); another computer's must have a
  // machine root (ERROR_BAD_NETPATH otherwise). A store whose file may not be written opens read-only;
  // ERROR_REGISTRY_CORRUPT for a file that is no registry store. ERROR_ACCESS_DENIED, here and at each
  // use of the handle and its keys, while the thread's token may not reach the computer.
  static DWORD open(Registry& out, std::u16string_view computer = {}, Mode mode = Mode::ReadWrite);

  explicit operator bool() const { return store_ != nullptr; }
  std::filesystem::path file() const;
  // Asking a read-only store for write rights gives ERROR_ACCESS_DENIED.
  bool readOnly() const;

  DWORD openKey(Hive hive, std::u16string_view subKey, REGSAM access, Key& out) const;
  DWORD createKey(Hive hive, std::u16string_view subKey, REGSAM access, Key& out, bool* created = nullptr) const;

  // Applies a .reg text or file in one transaction: on any error nothing changes, and the error names
  // the line.
  DWORD importRegText(std::u16string_view text, RegFileError* error = nullptr) const;
  DWORD importRegFile(const std::filesystem::path& file, RegFileError* error = nullptr) const;

  // A read held for the reading scope that began before a registry write of this process ends, so the
  // next read sees the write (Store::seeWritesSince).
  void seeWritesSince() const;

 private:
  friend class Key;
  DWORD root(Hive hive, std::int64_t& id, std::u16string& userHive) const;
  std::shared_ptr<Store> store_;
};

// The .reg text of a key and everything below it, as regedit exports it (needs KEY_READ).
DWORD exportRegText(const Key& key, std::u16string& text);
// Written to a new file that replaces `file` only when complete.
DWORD exportRegFile(const Key& key, const std::filesystem::path& file,
                    RegFileEncoding encoding = RegFileEncoding::Utf16);

// Shortcuts on this computer's store.
DWORD openKey(Hive hive, std::u16string_view subKey, REGSAM access, Key& out);
DWORD createKey(Hive hive, std::u16string_view subKey, REGSAM access, Key& out, bool* created = nullptr);

}  // namespace kes::registry
