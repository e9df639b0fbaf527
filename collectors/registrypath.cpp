#include "collectors/registrypath.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <vector>

#include "collectors/accounts.h"
#include "collectors/files.h"
#include "platform/accounts/access.h"
#include "platform/accounts/token.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/machine/journal.h"
#include "platform/registry/helpers.h"
#include "platform/registry/names.h"
#include "platform/registry/regfile.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {
namespace {

using registry::Hive;
using registry::Key;
using Services::KCoS::Operator::ORegistryObject;

constexpr std::u16string_view kCurrentUser = u"HKEY_CURRENT_USER";

struct RootName {
  std::u16string_view name;
  Hive hive;
};
// Tested in this order; the short names are not roots here.
constexpr std::array<RootName, 5> kRoots{{
    {u"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
    {kCurrentUser, Hive::CurrentUser},
    {u"HKEY_USERS", Hive::Users},
    {u"HKEY_CLASSES_ROOT", Hive::ClassesRoot},
    {u"HKEY_CURRENT_CONFIG", Hive::CurrentConfig},
}};

std::u16string SessionUserName(const sessions::SessionRecord& session) {
  return session.domain.empty() ? session.user : session.domain + u"\\" + session.user;
}

DWORD SessionUserSid(const machine::Machine& computer, std::u16string& sid) {
  std::u16string user;
  if (const DWORD rc = GetActiveSessionUser(computer, user)) return rc;
  return GetAccountSIDString(computer, user, sid);
}

DWORD OpenByPath(const machine::Machine& computer, std::u16string_view path, REGSAM access, bool create, Key& key) {
  Hive root = Hive::LocalMachine;
  std::u16string subKey;
  if (const DWORD rc = ParseRegistryPath(computer, path, root, subKey)) return rc;
  registry::Registry store;
  if (const DWORD rc = computer.registry(store)) return rc;
  return create ? store.createKey(root, subKey, access, key) : store.openKey(root, subKey, access, key);
}

// The path as the key was found: HKEY_CURRENT_USER as the session user's hive.
DWORD JournalPath(const machine::Machine& computer, std::string_view op, std::u16string_view path,
                  std::u16string_view valueName, DWORD result) {
  if (result) return result;
  Hive root = Hive::LocalMachine;
  std::u16string subKey;
  if (ParseRegistryPath(computer, path, root, subKey)) return result;
  return JournalRegistryChange(computer, op, root, subKey, valueName, result);
}

// A regular file of the drive, read beneath it.
DWORD ReadFileBytes(const std::filesystem::path& file, std::string& bytes) {
  struct stat st {};
  if (fs::statMappedPath(file, st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  const DWORD rc = fs::readMappedFile(file, bytes);
  return rc == 0 || rc == ERROR_READ_FAULT ? rc : ERROR_ACCESS_DENIED;
}

DWORD LocalFile(const machine::Machine& computer, std::u16string_view file, std::filesystem::path& local) {
  const fs::PathResult mapped = fs::fromWindowsPath(fs::expandSystemVariables(file), computer.name());
  if (!mapped) return mapped.error;
  local = mapped.path;
  return 0;
}

// Also gives the text after the root name, as the caller wrote it, before HKEY_CURRENT_USER becomes a SID.
DWORD ParsePath(const machine::Machine& computer, std::u16string_view path, Hive& root, std::u16string& subKey,
                std::u16string_view& rest) {
  subKey.clear();
  rest = {};
  const std::u16string upper = text::toUpper(path);
  for (const RootName& candidate : kRoots) {
    if (!std::u16string_view(upper).starts_with(candidate.name)) continue;
    // A longer name ("HKEY_USERSX") is no root at all.
    if (path.size() > candidate.name.size() && path[candidate.name.size()] != u'\\') return ERROR_BADKEY;
    rest = path.size() > candidate.name.size() ? path.substr(candidate.name.size() + 1) : std::u16string_view{};
    if (candidate.hive != Hive::CurrentUser) {
      root = candidate.hive;
      subKey = rest;
      return 0;
    }
    std::u16string sid;
    if (const DWORD rc = SessionUserSid(computer, sid)) return rc;
    root = Hive::Users;
    subKey = rest.empty() ? sid : sid + u"\\" + std::u16string(rest);
    return 0;
  }
  return ERROR_BADKEY;
}

}  // namespace

DWORD GetActiveSessionUser(const machine::Machine& computer, std::u16string& user) {
  user.clear();
  sessions::Sessions sessions;
  if (const DWORD rc = sessions::Sessions::open(computer.name(), sessions)) return rc;
  DWORD console = 0;
  sessions::SessionRecord record;
  if (sessions.activeConsole(console) == 0 && sessions.query(console, record) == 0 && !record.user.empty()) {
    user = SessionUserName(record);
    return 0;
  }
  std::vector<sessions::SessionRecord> all;
  if (const DWORD rc = sessions.enumerate(all)) return rc;
  for (const sessions::SessionRecord& session : all)
    if (session.state == WTSActive && !session.user.empty()) {
      user = SessionUserName(session);
      return 0;
    }
  return ERROR_INVALID_PARAMETER;
}

DWORD ParseRegistryPath(const machine::Machine& computer, std::u16string_view path, Hive& root,
                        std::u16string& subKey) {
  std::u16string_view rest;
  return ParsePath(computer, path, root, subKey, rest);
}

DWORD JournalRegistryChange(const machine::Machine& computer, std::string_view op, Hive root,
                            std::u16string_view subKey, std::u16string_view valueName, DWORD result) {
  if (result) return result;
  std::u16string path(registry::hiveName(root));
  if (!subKey.empty()) path += u"\\" + std::u16string(subKey);
  std::vector<machine::Arg> args{{u"path", std::move(path)}};
  if (!valueName.empty()) args.push_back({u"name", std::u16string(valueName)});
  computer.journal().record("registry", op, args, result);
  return result;
}

DWORD RegSetValueByPath(const machine::Machine& computer, std::u16string_view path, std::u16string_view valueName,
                        DWORD type, std::span<const BYTE> data) {
  Key key;
  if (const DWORD rc = OpenByPath(computer, path, KEY_SET_VALUE | KEY_WOW64_64KEY, true, key)) return rc;
  return JournalPath(computer, "RegSetValue", path, valueName, key.setValue(valueName, type, data));
}

DWORD RegDeleteValueByPath(const machine::Machine& computer, std::u16string_view path, std::u16string_view valueName) {
  Key key;
  if (const DWORD rc = OpenByPath(computer, path, KEY_SET_VALUE | KEY_WOW64_64KEY, false, key)) return rc;
  return JournalPath(computer, "RegDeleteValue", path, valueName, key.deleteValue(valueName));
}

DWORD RegCreateKeyByPath(const machine::Machine& computer, std::u16string_view path) {
  Key key;
  return JournalPath(computer, "RegCreateKey", path, {}, OpenByPath(computer, path, KEY_SET_VALUE | KEY_WOW64_64KEY, true, key));
}

DWORD RegDeleteKeyByPath(const machine::Machine& computer, std::u16string_view path, bool emptyOnly) {
  Hive root = Hive::LocalMachine;
  std::u16string subKey;
  std::u16string_view rest;
  if (const DWORD rc = ParsePath(computer, path, root, subKey, rest)) return rc;
  // A bare root would take the whole hive with it (HKEY_CURRENT_USER the user's whole hive), and an empty
  // name (a trailing or doubled backslash) would leave the key before it, or the root, as the one whose
  // content goes. Judged on the caller's text, before HKEY_CURRENT_USER gains its SID.
  std::vector<std::u16string_view> names;
  if (registry::splitKeyPath(rest, names) || names.empty()) return ERROR_INVALID_PARAMETER;
  registry::Registry store;
  if (const DWORD rc = computer.registry(store)) return rc;
  const std::size_t slash = subKey.rfind(u'\\');
  const std::u16string parentPath = slash == std::u16string::npos ? std::u16string() : subKey.substr(0, slash);
  const std::u16string leaf = slash == std::u16string::npos ? subKey : subKey.substr(slash + 1);
  Key parent;
  if (const DWORD rc = store.openKey(root, parentPath, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, parent)) return rc;
  if (!emptyOnly) return JournalRegistryChange(computer, "RegDeleteKey", root, subKey, {}, parent.deleteTree(leaf));
  Key target;
  if (const DWORD rc = parent.openKey(leaf, KEY_READ, target)) return rc;
  registry::KeyInfo info;
  if (const DWORD rc = target.queryInfo(info)) return rc;
  if (info.subKeys || info.values) return ERROR_DIR_NOT_EMPTY;
  return JournalRegistryChange(computer, "RegDeleteKey", root, subKey, {}, parent.deleteKey(leaf));
}

DWORD RegReadValueTextByPath(const machine::Machine& computer, std::u16string_view path, std::u16string_view valueName,
                             std::u16string& text) {
  text.clear();
  Key key;
  if (const DWORD rc = OpenByPath(computer, path, KEY_READ | KEY_WOW64_64KEY, false, key)) return rc;
  return registry::KesRegQueryValue(key, valueName, text, true);
}

DWORD RegReadDwordByPath(const machine::Machine& computer, std::u16string_view path, std::u16string_view valueName,
                         DWORD& value) {
  value = 0;
  Key key;
  if (const DWORD rc = OpenByPath(computer, path, KEY_READ | KEY_WOW64_64KEY, false, key)) return rc;
  BYTE data[4] = {};
  DWORD size = sizeof data;
  if (const DWORD rc = key.queryValue(valueName, nullptr, data, &size)) return rc;
  value = DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 | DWORD(data[3]) << 24;
  return 0;
}

DWORD ListRegistryKey(const machine::Machine& computer, std::u16string_view path, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  Key key;
  if (const DWORD rc = OpenByPath(computer, path, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY, false, key))
    return rc;
  std::vector<std::u16string> names;
  registry::RegEnumSubKeyNames(key, names);
  for (const std::u16string& name : names) {
    ORegistryObject record;
    record.SetName(name);
    record.SetIsVal(false);
    record.SetPath(std::u16string(path));
    list.AddTail(record);
  }
  DWORD type = REG_NONE;
  std::u16string text;
  if (registry::RegQueryValueType(key, {}, type) == 0 && registry::RegReadDefaultValueText(key, type, text) == 0) {
    ORegistryObject record;
    record.SetName(u"(Default)");
    record.SetIsVal(true);
    record.SetType(static_cast<std::int32_t>(type));
    record.SetDataStr(text);
    record.SetPath(std::u16string(path));
    list.AddTail(record);
  }
  const DWORD listed = registry::RegEnumValueNames(key, names);
  if (listed) return listed;
  for (const std::u16string& name : names) {
    if (registry::RegQueryValueType(key, name, type) || registry::KesRegQueryValue(key, name, text, false)) continue;
    ORegistryObject record;
    record.SetName(name);
    record.SetIsVal(true);
    record.SetType(static_cast<std::int32_t>(type));
    record.SetDataStr(text);
    record.SetPath(std::u16string(path));
    list.AddTail(record);
  }
  return 0;
}

DWORD MapCurrentUserInRegFile(const machine::Machine& computer, std::u16string_view file) {
  std::u16string sid;
  if (const DWORD rc = SessionUserSid(computer, sid)) return rc;
  std::filesystem::path local;
  if (const DWORD rc = LocalFile(computer, file, local)) return rc;
  std::string bytes;
  if (const DWORD rc = ReadFileBytes(local, bytes)) return rc;
  std::u16string text;
  if (const DWORD rc = registry::decodeRegFile(bytes, text)) return rc;
  if (text.find(kCurrentUser) == std::u16string::npos) return 0;
  std::u16string actor;
  if (const DWORD rc = accounts::authorizeWrite(actor)) return rc;
  const std::u16string replacement = u"HKEY_USERS\\" + sid;
  for (std::size_t at = text.find(kCurrentUser); at != std::u16string::npos;
       at = text.find(kCurrentUser, at + replacement.size()))
    text.replace(at, kCurrentUser.size(), replacement);
  const std::string encoded = registry::encodeRegFile(text, registry::RegFileEncoding::Utf16);
  return WriteFileSafely(computer, fs::expandSystemVariables(file),
                         {reinterpret_cast<const BYTE*>(encoded.data()), encoded.size()});
}

DWORD ImportRegistryFile(const machine::Machine& computer, std::u16string_view file) {
  std::filesystem::path local;
  if (const DWORD rc = LocalFile(computer, file, local)) return rc;
  struct stat st {};
  if (fs::statMappedPath(local, st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  MapCurrentUserInRegFile(computer, file);
  registry::Registry store;
  if (const DWORD rc = computer.registry(store)) return rc;
  std::string bytes;
  if (const DWORD rc = ReadFileBytes(local, bytes)) return rc;
  std::u16string text;
  DWORD rc = registry::decodeRegFile(bytes, text);
  if (rc == 0) rc = store.importRegText(text);
  if (rc == 0) computer.journal().record("registry", "RegImport", {{u"file", std::u16string(file)}}, rc);
  return rc;
}

}  // namespace kes::collectors
