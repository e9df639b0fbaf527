// Internal to platform/registry: one SQLite connection to a registry.db, shared by every handle of a
// process on that file. All access goes through transact(), which holds the store's lock and one database
// transaction; the other members may be called only inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry/regfile.h"
#include "platform/registry/registry.h"
#include "platform/sync/storefile.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kes::registry {

using KeyId = std::int64_t;

class Store : public sync::StoreFile, public std::enable_shared_from_this<Store> {
 public:
  // Shares the connection another handle of this process has open on the same file and mode.
  static DWORD open(const std::filesystem::path& file, bool readOnly, std::shared_ptr<Store>& out);
  // Closes the stores kept open on the file, now and in this thread, unless a handle still holds them.
  static void letGo(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool readOnly() const { return readOnly_; }
  // The computer the file belongs to, as its machine root's folder spells it.
  const std::u16string& computer() const { return computer_; }

  // Runs fn in one transaction; a write transaction takes the database's write lock at once and commits
  // only when fn returns ERROR_SUCCESS. Reads in a sync::ReadingScope share one transaction, except on a
  // read-only store.
  DWORD transact(bool write, const std::function<DWORD()>& fn);
  // The transaction fn runs in, by a number no other transaction of the process has: while it stays, a
  // look-up answers as it did before (a write, this thread's or another's, always runs in a new one).
  std::uint64_t transaction() const { return transaction_; }

  // The key a hive starts at; the keys behind HKEY_CURRENT_USER (HKEY_USERS\<user>), HKEY_CLASSES_ROOT
  // and HKEY_CURRENT_CONFIG are made on demand when `create` is set.
  DWORD hiveRoot(Hive hive, bool create, KeyId& id, std::u16string_view user = {});
  // ERROR_KEY_DELETED once the key is gone (ids are never reused).
  DWORD alive(KeyId id);
  DWORD parent(KeyId id, KeyId& parent, std::u16string* name = nullptr);
  DWORD walk(KeyId from, const std::vector<std::u16string_view>& names, bool create, KeyId& id, bool* created);
  DWORD hasSubKeys(KeyId id, bool& any);
  // Sub-keys in compareNoCase order; ERROR_NO_MORE_ITEMS past the end.
  DWORD subKey(KeyId id, DWORD index, std::u16string& name, KeyId* child = nullptr);
  // All sub-keys, in the same order.
  DWORD subKeys(KeyId id, std::vector<std::pair<KeyId, std::u16string>>& out);
  DWORD removeTree(KeyId id, bool keepKey);

  DWORD value(KeyId id, std::u16string_view name, Value& out);
  DWORD setValue(KeyId id, std::u16string_view name, const Value& v);
  DWORD removeValue(KeyId id, std::u16string_view name);
  // Values in the order they were first set; ERROR_NO_MORE_ITEMS past the end.
  DWORD valueAt(KeyId id, DWORD index, std::u16string& name, Value* out);
  // Every value, in no particular order, each with the folded name value() matches it by.
  DWORD values(KeyId id, std::vector<std::pair<std::vector<BYTE>, Value>>& out);
  // The folded form of a name, as keys and values are matched by.
  static std::vector<BYTE> fold(std::u16string_view name);
  // Whether fold(name) would give `folded`, without making it.
  static bool folds(std::u16string_view name, const std::vector<BYTE>& folded);
  DWORD info(KeyId id, KeyInfo& out);
  DWORD touch(KeyId id);
  // Applies parsed .reg sections, HKEY_CURRENT_USER as HKEY_USERS\<user>; `line` tells where a refused
  // change stood. A section deleting a hive is refused (ERROR_ACCESS_DENIED).
  DWORD apply(const std::vector<RegSection>& sections, int& line, std::u16string_view user);
  // Whether `target`, whose parent is `parent`, is a hive's root or a user's hive under HKEY_USERS (`root` the
  // key the hive starts at): neither goes with a delete.
  static bool isHive(Hive hive, KeyId root, KeyId target, KeyId parent) {
    return target == root || parent == 0 || (hive == Hive::Users && parent == root);
  }
  // Whether a key's sub-keys are hives, so emptying it would delete them: HKEY_USERS, whose every sub-key is
  // a user's hive.
  static bool holdsHives(Hive hive, KeyId root, KeyId id) { return hive == Hive::Users && id == root; }

  // A key opened by its hive and folded path in an earlier transaction: keys never move and their ids are
  // never used again, so one still there is the key at that path. Inside a transaction.
  struct OpenedKey {
    KeyId root, id;
  };
  const OpenedKey* openedKey(const std::string& path) const;
  void keepOpenedKey(std::string path, OpenedKey key);
  static constexpr std::size_t kOpenedKeysKept = 4096;

  // Ends the read a reading scope holds here when a registry write was committed in this process since it
  // began: what another store wrote on its way to being ready (a facility's keys) is then seen.
  void seeWritesSince();

  class Stmt;

 private:
  Store() = default;
  DWORD init();
  DWORD exec(const char* sql);
  // ERROR_INVALID_PARAMETER when `names` more keys below `from` would lie deeper below their stored top than a
  // key path may go: the last could not be opened by its full path, nor an export holding it read back.
  DWORD fitsDepth(KeyId from, std::size_t names);
  // One statement of the connection's cache, run to its end: for those every transaction runs.
  DWORD step(const char* sql);
  sqlite3_stmt* prepare(const char* sql, int& rc);
  // Ends the read transaction kept open for a reading scope, if any; with mu_.
  void endHeld();


  bool readOnly_ = false;
  std::u16string computer_;
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  std::mutex mu_;
  // The reading scope whose read transaction is open on the connection between its reads, 0 none; with mu_.
  std::uint64_t heldFor_ = 0;
  std::uint64_t heldSinceMs_ = 0;  // on the process's clock
  sync::CommitMark heldMark_;      // the file's last commit as the held transaction began
  std::uint64_t beganAt_ = 0;  // the process's committed registry writes as the open transaction began; with mu_
  // beganAt_ of the transaction held for a scope, kNoneHeld while none is; written with mu_.
  static constexpr std::uint64_t kNoneHeld = ~std::uint64_t{0};
  std::atomic<std::uint64_t> heldWrites_{kNoneHeld};
  std::uint64_t transaction_ = 0;  // with mu_
  std::unordered_map<std::string, OpenedKey> opened_;  // with mu_
};

}  // namespace kes::registry
