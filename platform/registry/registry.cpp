#include "platform/registry/registry.h"

#include <unistd.h>

#include <cstring>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "platform/registry/accountrules.h"
#include "platform/fs/beneath.h"
#include "platform/fs/root.h"
#include "platform/fs/winpath.h"
#include "platform/registry/store.h"
#include "platform/sync/readingscope.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "platform/win32/messages.h"

namespace kes::registry {
namespace {

constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE;

bool asksWrite(REGSAM access) { return (access & kWriteRights) != 0; }

// Whether the thread's token may reach the store's computer. Asked at every use, not once at open: a
// registry handle is kept and shared (Machine::registry), and a thread serving a client may pick it up.
DWORD reach(const Store& store) { return fs::authorizeComputer(store.computer()); }

// What the reads of one store transaction found, for the same reads after them in it: its snapshot
// answers them the same way while it lasts, and every write runs in a transaction of its own. A record
// of facts opens the same keys and reads the same values many times over. Kept per thread, for the
// transaction the thread last read in; used only inside that store's transact().
struct ReadsOfTransaction {
  struct Opened {
    DWORD error;
    KeyId id;
  };
  std::uint64_t transaction = 0;
  std::unordered_map<std::string, Opened> keys;  // by hive and folded path, a hive's root too
  // Every value of a key, read at once: it answers for names the key does not hold too.
  std::unordered_map<KeyId, std::shared_ptr<const KeyValueList>> keyValues;
  // Keys found there.
  std::unordered_set<KeyId> alive;
};

thread_local ReadsOfTransaction readsOfTransaction;

ReadsOfTransaction& foundIn(const Store& store) {
  ReadsOfTransaction& r = readsOfTransaction;
  if (r.transaction != store.transaction()) {
    r.keys.clear();
    r.keyValues.clear();
    r.alive.clear();
    r.transaction = store.transaction();
  }
  return r;
}

// Store::alive, once a transaction for a key found there.
DWORD aliveIn(Store& store, KeyId id) {
  ReadsOfTransaction& f = foundIn(store);
  if (f.alive.contains(id)) return ERROR_SUCCESS;
  const DWORD err = store.alive(id);
  if (err == ERROR_SUCCESS) f.alive.insert(id);
  return err;
}

// Every value of a key, once a transaction, its key looked for first; shared by those who read them.
DWORD valuesIn(Store& store, KeyId id, std::shared_ptr<const KeyValueList>& out) {
  ReadsOfTransaction& f = foundIn(store);
  if (const auto known = f.keyValues.find(id); known != f.keyValues.end()) {
    out = known->second;
    return ERROR_SUCCESS;
  }
  if (const DWORD err = aliveIn(store, id)) return err;
  auto values = std::make_shared<KeyValueList>();
  if (const DWORD err = store.values(id, *values)) return err;
  out = f.keyValues.emplace(id, std::move(values)).first->second;
  return ERROR_SUCCESS;
}

DWORD findValue(const KeyValueList& values, std::u16string_view name, Value& out) {
  for (const auto& [fold, value] : values)
    if (Store::folds(name, fold)) {
      out = value;
      return ERROR_SUCCESS;
    }
  return ERROR_FILE_NOT_FOUND;
}

void appendFolded(std::string& out, std::u16string_view name) {
  const std::vector<BYTE> folded = Store::fold(name);
  out.append(reinterpret_cast<const char*>(folded.data()), folded.size());
}

// A key's name after the path of its parent: names cannot hold the separator, whose folded form is the
// same two bytes.
void appendName(std::string& path, std::u16string_view name) {
  path.append("\0\\", 2);
  appendFolded(path, name);
}

// The names from `root` down to `id`, joined with "\".
DWORD relativePath(Store& store, KeyId id, KeyId root, std::u16string& out) {
  std::vector<std::u16string> names;
  // A damaged file's keys may be each other's parents: past the depth a key is made at, a key met twice
  // ends the walk.
  std::unordered_set<KeyId> met;
  for (KeyId cur = id; cur != root;) {
    if (cur == 0) return ERROR_KEY_DELETED;
    if (names.size() > kMaxKeyDepth + 2 && !met.insert(cur).second) return ERROR_REGISTRY_CORRUPT;
    names.emplace_back();
    if (const DWORD err = store.parent(cur, cur, &names.back())) return err;
  }
  out.clear();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += u'\\';
    out += *it;
  }
  return ERROR_SUCCESS;
}

std::string describe(DWORD code) {
  std::string text = text::toUtf8(win32::systemMessage(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return (text.empty() ? "error" : text) + " (" + std::to_string(code) + ")";
}

DWORD fail(RegFileError* error, DWORD code, int line, const std::string& what) {
  if (error) {
    const std::string where = line > 0 ? "line " + std::to_string(line) + ": " : "";
    *error = {code, line, where + what + ": " + describe(code)};
  }
  return code;
}

}  // namespace

DWORD Key::check(REGSAM needed) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if ((access_ & needed) != needed) return ERROR_ACCESS_DENIED;
  if (const DWORD err = reach(*store_)) return err;
  return asksWrite(needed) ? accounts::authorizeRegistryWrite(userHive_) : ERROR_SUCCESS;
}

std::u16string Key::userHiveOf(const std::vector<std::u16string_view>& names) const {
  if (hive_ == Hive::Users && id_ == root_ && !names.empty()) return std::u16string(names.front());
  return userHive_;
}

DWORD Key::openKey(std::u16string_view subKey, REGSAM access, Key& out) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if (const DWORD err = reach(*store_)) return err;
  std::vector<std::u16string_view> names;
  if (const DWORD err = splitKeyPath(subKey, names)) return err;
  if (asksWrite(access) && store_->readOnly()) return ERROR_ACCESS_DENIED;
  KeyId id = 0;
  const DWORD err = store_->transact(false, [&] {
    if (const DWORD e = aliveIn(*store_, id_)) return e;
    const DWORD e = store_->walk(id_, names, false, id, nullptr);
    if (e == ERROR_SUCCESS) foundIn(*store_).alive.insert(id);
    return e;
  });
  if (err) return err;
  out = Key(store_, id, root_, hive_, access, userHiveOf(names));
  return ERROR_SUCCESS;
}

DWORD Key::createKey(std::u16string_view subKey, REGSAM access, Key& out, bool* created) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  if (const DWORD err = reach(*store_)) return err;
  std::vector<std::u16string_view> names;
  if (const DWORD err = splitKeyPath(subKey, names)) return err;
  if (const DWORD err = accounts::authorizeRegistryWrite(userHiveOf(names))) return err;
  KeyId id = 0;
  const DWORD err = store_->transact(true, [&] {
    if (const DWORD e = store_->alive(id_)) return e;
    return store_->walk(id_, names, true, id, created);
  });
  if (err) return err;
  out = Key(store_, id, root_, hive_, access, userHiveOf(names));
  return ERROR_SUCCESS;
}

DWORD Key::deleteKey(std::u16string_view subKey) const {
  std::vector<std::u16string_view> names;
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & (subKey.empty() ? DELETE : KEY_CREATE_SUB_KEY))) return ERROR_ACCESS_DENIED;
  if (const DWORD err = reach(*store_)) return err;
  if (const DWORD err = splitKeyPath(subKey, names)) return err;
  if (const DWORD err = accounts::authorizeRegistryWrite(userHiveOf(names))) return err;
  return store_->transact(true, [&] {
    KeyId target, parent;
    bool any;
    if (const DWORD e = store_->alive(id_)) return e;
    if (const DWORD e = store_->walk(id_, names, false, target, nullptr)) return e;
    if (const DWORD e = store_->parent(target, parent)) return e;
    if (Store::isHive(hive_, root_, target, parent)) return ERROR_ACCESS_DENIED;
    if (const DWORD e = store_->hasSubKeys(target, any)) return e;
    if (any) return ERROR_ACCESS_DENIED;
    if (const DWORD e = store_->removeTree(target, false)) return e;
    return store_->touch(parent);
  });
}

DWORD Key::deleteTree(std::u16string_view subKey) const {
  std::vector<std::u16string_view> names;
  if (!store_) return ERROR_INVALID_HANDLE;
  const REGSAM needed = subKey.empty() ? KEY_CREATE_SUB_KEY | KEY_SET_VALUE : KEY_CREATE_SUB_KEY;
  if ((access_ & needed) != needed) return ERROR_ACCESS_DENIED;
  if (const DWORD err = reach(*store_)) return err;
  if (const DWORD err = splitKeyPath(subKey, names)) return err;
  if (const DWORD err = accounts::authorizeRegistryWrite(userHiveOf(names))) return err;
  return store_->transact(true, [&] {
    KeyId target, parent;
    if (const DWORD e = store_->alive(id_)) return e;
    if (const DWORD e = store_->walk(id_, names, false, target, nullptr)) return e;
    if (names.empty()) {
      if (Store::holdsHives(hive_, root_, target)) return ERROR_ACCESS_DENIED;
      if (const DWORD e = store_->removeTree(target, true)) return e;
      return store_->touch(target);
    }
    if (const DWORD e = store_->parent(target, parent)) return e;
    if (Store::isHive(hive_, root_, target, parent)) return ERROR_ACCESS_DENIED;
    if (const DWORD e = store_->removeTree(target, false)) return e;
    return store_->touch(parent);
  });
}

DWORD Key::enumKey(DWORD index, std::u16string& name) const {
  if (const DWORD err = check(KEY_ENUMERATE_SUB_KEYS)) return err;
  return store_->transact(false, [&] {
    if (const DWORD e = aliveIn(*store_, id_)) return e;
    return store_->subKey(id_, index, name);
  });
}

DWORD Key::enumKeys(std::vector<std::u16string>& names) const {
  names.clear();
  if (const DWORD err = check(KEY_ENUMERATE_SUB_KEYS)) return err;
  std::vector<std::pair<KeyId, std::u16string>> children;
  const DWORD err = store_->transact(false, [&] {
    if (const DWORD e = aliveIn(*store_, id_)) return e;
    return store_->subKeys(id_, children);
  });
  if (err) return err;
  names.reserve(children.size());
  for (auto& child : children) names.push_back(std::move(child.second));
  return ERROR_SUCCESS;
}

DWORD Key::openSubKeys(REGSAM access, std::vector<std::pair<std::u16string, Key>>& out) const {
  out.clear();
  if (const DWORD err = check(KEY_ENUMERATE_SUB_KEYS)) return err;
  if (asksWrite(access) && store_->readOnly()) return ERROR_ACCESS_DENIED;
  std::vector<std::pair<KeyId, std::u16string>> children;
  const DWORD err = store_->transact(false, [&] {
    if (const DWORD e = aliveIn(*store_, id_)) return e;
    if (const DWORD e = store_->subKeys(id_, children)) return e;
    auto& alive = foundIn(*store_).alive;
    for (const auto& child : children) alive.insert(child.first);
    return DWORD(ERROR_SUCCESS);
  });
  if (err) return err;
  out.reserve(children.size());
  for (auto& [id, name] : children) {
    Key sub(store_, id, root_, hive_, access, userHiveOf({name}));
    out.emplace_back(std::move(name), std::move(sub));
  }
  return ERROR_SUCCESS;
}

DWORD Key::enumValue(DWORD index, std::u16string& name, Value* value) const {
  if (const DWORD err = check(KEY_QUERY_VALUE)) return err;
  return store_->transact(false, [&] {
    if (const DWORD e = aliveIn(*store_, id_)) return e;
    return store_->valueAt(id_, index, name, value);
  });
}

DWORD Key::queryInfo(KeyInfo& info) const {
  if (const DWORD err = check(KEY_QUERY_VALUE)) return err;
  return store_->transact(false, [&] { return store_->info(id_, info); });
}

DWORD Key::path(std::u16string& out) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if (const DWORD err = reach(*store_)) return err;
  std::u16string below;
  const DWORD err = store_->transact(false, [&] { return relativePath(*store_, id_, root_, below); });
  if (err) return err;
  out = hiveName(hive_);
  if (!below.empty()) out += u"\\" + below;
  return ERROR_SUCCESS;
}

DWORD Key::queryValue(std::u16string_view name, Value& out) const {
  if (const DWORD err = check(KEY_QUERY_VALUE)) return err;
  if (!validValueName(name)) return ERROR_INVALID_PARAMETER;
  return store_->transact(false, [&] {
    if (sync::ReadingScope::current() == 0 || store_->readOnly()) {
      // A key's values go with it in the same transaction, so a value found tells that the key is there: the
      // key is looked for only when the value is missing.
      const DWORD e = store_->value(id_, name, out);
      if (e != ERROR_FILE_NOT_FOUND) return e;
      const DWORD gone = store_->alive(id_);
      return gone ? gone : e;
    }
    // The transaction stays for the scope's later reads, which mostly read more of the same key's values:
    // they are all read at once.
    std::shared_ptr<const KeyValueList> all;
    if (const DWORD e = valuesIn(*store_, id_, all)) return e;
    return findValue(*all, name, out);
  });
}

DWORD Key::queryValue(std::u16string_view name, DWORD* type, BYTE* data, DWORD* size) const {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Value v;
  if (const DWORD err = queryValue(name, v)) return err;
  if (type) *type = v.type;
  if (!size) return ERROR_SUCCESS;
  const auto needed = static_cast<DWORD>(v.data.size());
  if (data && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data && needed) std::memcpy(data, v.data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

DWORD Key::setValue(std::u16string_view name, const Value& value) const {
  if (const DWORD err = check(KEY_SET_VALUE)) return err;
  if (!validValueName(name)) return ERROR_INVALID_PARAMETER;
  if (const DWORD err = checkValue(value.type, value.data)) return err;
  return store_->transact(true, [&] {
    if (const DWORD e = store_->alive(id_)) return e;
    return store_->setValue(id_, name, value);
  });
}

DWORD Key::setValue(std::u16string_view name, DWORD type, std::span<const BYTE> data) const {
  return setValue(name, Value::binary(data, type));
}

DWORD Key::deleteValue(std::u16string_view name) const {
  if (const DWORD err = check(KEY_SET_VALUE)) return err;
  if (!validValueName(name)) return ERROR_INVALID_PARAMETER;
  return store_->transact(true, [&] {
    if (const DWORD e = store_->alive(id_)) return e;
    return store_->removeValue(id_, name);
  });
}

DWORD Key::getString(std::u16string_view name, std::u16string& out) const {
  Value v;
  if (const DWORD err = queryValue(name, v)) return err;
  return v.toString(out);
}

DWORD Key::setString(std::u16string_view name, std::u16string_view text) const {
  return setValue(name, Value::string(text));
}

DWORD Key::setExpandString(std::u16string_view name, std::u16string_view text) const {
  return setValue(name, Value::expandString(text));
}

DWORD Key::getDword(std::u16string_view name, DWORD& out) const {
  Value v;
  if (const DWORD err = queryValue(name, v)) return err;
  return v.toDword(out);
}

DWORD Key::setDword(std::u16string_view name, DWORD value) const { return setValue(name, Value::dword(value)); }

DWORD Key::getQword(std::u16string_view name, ULONGLONG& out) const {
  Value v;
  if (const DWORD err = queryValue(name, v)) return err;
  return v.toQword(out);
}

DWORD Key::setQword(std::u16string_view name, ULONGLONG value) const { return setValue(name, Value::qword(value)); }

DWORD Key::getMultiString(std::u16string_view name, std::vector<std::u16string>& out) const {
  Value v;
  if (const DWORD err = queryValue(name, v)) return err;
  return v.toMultiString(out);
}

DWORD Key::setMultiString(std::u16string_view name, const std::vector<std::u16string>& items) const {
  if (!validMultiString(items)) return ERROR_INVALID_PARAMETER;
  return setValue(name, Value::multiString(items));
}

DWORD Key::getBinary(std::u16string_view name, std::vector<BYTE>& out) const {
  Value v;
  if (const DWORD err = queryValue(name, v)) return err;
  return v.toBinary(out);
}

DWORD Key::setBinary(std::u16string_view name, std::span<const BYTE> bytes) const {
  return setValue(name, Value::binary(bytes));
}

std::u16string Key::readString(std::u16string_view name, std::u16string_view fallback) const {
  std::u16string s;
  return getString(name, s) == ERROR_SUCCESS ? s : std::u16string(fallback);
}

DWORD Key::readDword(std::u16string_view name, DWORD fallback) const {
  DWORD d;
  return getDword(name, d) == ERROR_SUCCESS ? d : fallback;
}

DWORD Registry::open(Registry& out, std::u16string_view computer, Mode mode) {
  const fs::PathResult root = fs::findMachineRoot(computer);
  if (!root) return root.error;
  // Asked before the store is opened: opening the file makes it, and seeds it.
  if (const DWORD err = fs::authorizeComputer(text::toUtf16(root.path.filename().string()))) return err;
  const std::filesystem::path file = root.path / "registry.db";
  std::error_code ec;
  if (mode == Mode::ReadOnly && !std::filesystem::exists(file, ec)) return ERROR_FILE_NOT_FOUND;
  std::shared_ptr<Store> store;
  if (const DWORD err = Store::open(file, mode == Mode::ReadOnly, store)) return err;
  out.store_ = std::move(store);
  return ERROR_SUCCESS;
}

DWORD KeyValues::read(const Key& key) {
  key_ = Key();
  values_.reset();
  if (const DWORD err = key.check(KEY_QUERY_VALUE)) return err;
  std::shared_ptr<const KeyValueList> values;
  const DWORD err = key.store_->transact(false, [&] { return valuesIn(*key.store_, key.id_, values); });
  if (err) return err;
  key_ = key;
  values_ = std::move(values);
  return ERROR_SUCCESS;
}

DWORD KeyValues::queryValue(std::u16string_view name, Value& out) const {
  if (!key_) return ERROR_INVALID_HANDLE;
  if (!validValueName(name)) return ERROR_INVALID_PARAMETER;
  return findValue(*values_, name, out);
}

Registry Key::registry() const {
  Registry out;
  out.store_ = store_;
  return out;
}

std::filesystem::path Registry::file() const { return store_ ? store_->file() : std::filesystem::path(); }

bool Registry::readOnly() const { return store_ && store_->readOnly(); }

DWORD Registry::root(Hive hive, KeyId& id, std::u16string& userHive) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if (const DWORD err = reach(*store_)) return err;
  userHive.clear();
  // Asked before the store's transaction: the token may have to be made first, which writes stores.
  if (hive == Hive::CurrentUser)
    if (const DWORD err = accounts::currentUserHive(userHive)) return err;
  const DWORD err = store_->transact(false, [&] { return store_->hiveRoot(hive, false, id, userHive); });
  if (err != ERROR_FILE_NOT_FOUND || store_->readOnly()) return err;
  return store_->transact(true, [&] { return store_->hiveRoot(hive, true, id, userHive); });
}

DWORD Registry::openKey(Hive hive, std::u16string_view subKey, REGSAM access, Key& out) const {
  const auto fromRoot = [&] {
    KeyId id;
    std::u16string userHive;
    if (const DWORD err = root(hive, id, userHive)) return err;
    return Key(store_, id, id, hive, KEY_ALL_ACCESS, userHive).openKey(subKey, access, out);
  };
  if (store_)
    if (const DWORD err = reach(*store_)) return err;
  std::vector<std::u16string_view> names;
  if (!store_ || hive == Hive::CurrentUser || splitKeyPath(subKey, names) != ERROR_SUCCESS ||
      (asksWrite(access) && store_->readOnly()))
    return fromRoot();
  // The hive's root and the walk from it in one read: most keys are opened from a root that exists.
  KeyId root = 0, id = 0;
  bool rooted = false;
  // Each key on the way is looked up once a transaction: the keys read open paths that share their start. A
  // key opened in an earlier transaction is only asked to be still there.
  const DWORD err = store_->transact(false, [&] {
    ReadsOfTransaction& f = foundIn(*store_);
    // The whole path, and where each key's on the way ends in it.
    std::string whole(1, static_cast<char>(hive));
    std::vector<std::size_t> ends;
    ends.reserve(names.size());
    for (const std::u16string_view name : names) {
      appendName(whole, name);
      ends.push_back(whole.size());
    }
    if (!f.keys.contains(whole))
      if (const Store::OpenedKey* opened = store_->openedKey(whole);
          opened && aliveIn(*store_, opened->id) == ERROR_SUCCESS) {
        root = opened->root;
        id = opened->id;
        rooted = true;
        f.keys.emplace(std::move(whole), ReadsOfTransaction::Opened{ERROR_SUCCESS, id});
        return DWORD(ERROR_SUCCESS);
      }
    std::string path = whole.substr(0, 1);
    if (const auto known = f.keys.find(path); known != f.keys.end()) {
      root = known->second.id;
    } else {
      if (const DWORD e = store_->hiveRoot(hive, false, root)) return e;
      f.keys.emplace(path, ReadsOfTransaction::Opened{ERROR_SUCCESS, root});
      f.alive.insert(root);
    }
    rooted = true;
    id = root;
    for (std::size_t i = 0; i < names.size(); ++i) {
      path.assign(whole, 0, ends[i]);
      if (const auto known = f.keys.find(path); known != f.keys.end()) {
        if (known->second.error) return known->second.error;
        id = known->second.id;
        continue;
      }
      KeyId next = 0;
      const DWORD e = store_->walk(id, {names[i]}, false, next, nullptr);
      if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return e;
      f.keys.emplace(path, ReadsOfTransaction::Opened{e, next});
      if (e) return e;
      f.alive.insert(next);
      id = next;
    }
    store_->keepOpenedKey(std::move(whole), {root, id});
    return DWORD(ERROR_SUCCESS);
  });
  if (!rooted && err == ERROR_FILE_NOT_FOUND) return fromRoot();
  if (err) return err;
  out = Key(store_, id, root, hive, access, Key(store_, root, root, hive, KEY_ALL_ACCESS, {}).userHiveOf(names));
  return ERROR_SUCCESS;
}

DWORD Registry::createKey(Hive hive, std::u16string_view subKey, REGSAM access, Key& out, bool* created) const {
  KeyId id;
  std::u16string userHive;
  if (const DWORD err = root(hive, id, userHive)) return err;
  return Key(store_, id, id, hive, KEY_ALL_ACCESS, userHive).createKey(subKey, access, out, created);
}

DWORD Registry::importRegText(std::u16string_view text, RegFileError* error) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  std::vector<RegSection> sections;
  if (const DWORD err = parseRegText(text, sections, error)) return err;
  if (const DWORD err = reach(*store_)) return fail(error, err, 0, "the account may not reach this computer");
  if (store_->readOnly()) return fail(error, ERROR_ACCESS_DENIED, 0, "the registry store is read-only");
  std::u16string currentUser;
  bool needsUser = false;
  for (const auto& s : sections) needsUser = needsUser || s.hive == Hive::CurrentUser;
  if (needsUser)
    if (const DWORD err = accounts::currentUserHive(currentUser))
      return fail(error, err, 0, "HKEY_CURRENT_USER stands for no account");
  for (const auto& s : sections) {
    std::u16string userHive;
    if (s.hive == Hive::CurrentUser) userHive = currentUser;
    if (s.hive == Hive::Users) userHive = s.path.substr(0, s.path.find(u'\\'));
    if (const DWORD err = accounts::authorizeRegistryWrite(userHive))
      return fail(error, err, s.line, "the account may not change this key");
  }
  int line = 0;
  const DWORD err = store_->transact(true, [&] { return store_->apply(sections, line, currentUser); });
  return err ? fail(error, err, line, "the registry store refused the change") : err;
}

void Registry::seeWritesSince() const {
  if (store_) store_->seeWritesSince();
}

DWORD Registry::importRegFile(const std::filesystem::path& file, RegFileError* error) const {
  std::string bytes;
  if (const DWORD err = fs::readMappedFile(file, bytes)) return fail(error, err, 0, "cannot read " + file.string());
  std::u16string text;
  if (const DWORD err = decodeRegFile(bytes, text, error)) return err;
  return importRegText(text, error);
}

DWORD exportRegText(const Key& key, std::u16string& text) {
  if (const DWORD err = key.check(KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS)) return err;
  Store& store = *key.store_;
  std::vector<RegSection> sections;
  const DWORD err = store.transact(false, [&]() -> DWORD {
    std::u16string top;
    if (const DWORD e = relativePath(store, key.id_, key.root_, top)) return e;
    // Depth first with an explicit stack: key paths may be deep.
    std::vector<std::pair<KeyId, std::u16string>> pending{{key.id_, top}};
    while (!pending.empty()) {
      auto [id, path] = std::move(pending.back());
      pending.pop_back();
      RegSection& s = sections.emplace_back();
      s.hive = key.hive_;
      s.path = path;
      for (DWORD i = 0;; ++i) {
        RegValueLine v;
        const DWORD e = store.valueAt(id, i, v.name, &v.value);
        if (e == ERROR_NO_MORE_ITEMS) break;
        if (e) return e;
        s.values.push_back(std::move(v));
      }
      std::vector<std::pair<KeyId, std::u16string>> children;
      if (const DWORD e = store.subKeys(id, children)) return e;
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        pending.emplace_back(it->first, path.empty() ? it->second : path + u"\\" + it->second);
    }
    return ERROR_SUCCESS;
  });
  if (err) return err;
  return formatRegText(sections, text);
}

DWORD exportRegFile(const Key& key, const std::filesystem::path& file, RegFileEncoding encoding) {
  std::u16string text;
  if (const DWORD err = exportRegText(key, text)) return err;
  // UTF-8 holds no half of a surrogate pair: a key or value name with one would be written as another name.
  if (encoding == RegFileEncoding::Utf8 && text::hasLoneSurrogate(text)) return ERROR_INVALID_DATA;
  // Written beside it under a name no one can guess and put in place whole: a link planted at a name that
  // could be guessed would take the text anywhere, and a crash would leave part of a file.
  return fs::replaceHostFile(file, encodeRegFile(text, encoding));
}

DWORD openKey(Hive hive, std::u16string_view subKey, REGSAM access, Key& out) {
  Registry registry;
  if (const DWORD err = Registry::open(registry)) return err;
  return registry.openKey(hive, subKey, access, out);
}

DWORD createKey(Hive hive, std::u16string_view subKey, REGSAM access, Key& out, bool* created) {
  Registry registry;
  if (const DWORD err = Registry::open(registry)) return err;
  return registry.createKey(hive, subKey, access, out, created);
}

}  // namespace kes::registry
