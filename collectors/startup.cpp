#include "collectors/startup.h"

#include "collectors/accounts.h"
#include "collectors/files.h"
#include "collectors/paths.h"
#include "collectors/registrypath.h"
#include "collectors/sessions.h"
#include "collectors/systeminfo.h"
#include "core/textutil.h"
#include "platform/accounts/token.h"
#include "platform/files/files.h"
#include "platform/registry/helpers.h"
#include "platform/text/utf.h"

namespace kes::collectors {
namespace {

using registry::Hive;
using registry::Key;

constexpr std::u16string_view kNativeBase = u"Software\\Microsoft\\Windows\\CurrentVersion";
constexpr std::u16string_view kWowBase = u"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion";
constexpr std::u16string_view kProfileList = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr std::u16string_view kStartupBelowProfile = u"\\Start Menu\\Programs\\Startup";
constexpr std::u16string_view kAllUsers = u"ALL USERS";

std::u16string Trimmed(std::u16string text) {
  CoreObjects::TrimLeftW(text);
  CoreObjects::TrimRightW(text);
  return text;
}

std::u16string Join(std::u16string_view folder, std::u16string_view name) {
  return std::u16string(folder) + u"\\" + std::u16string(name);
}

bool StartupEndsWithNoCase(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() && text::equalsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// A name with a "." four characters from its end, as "run.exe".
bool HasExtension(std::u16string_view name) { return name.size() >= 4 && name[name.size() - 4] == u'.'; }

// The file a folder entry's name stands for: itself, or a shortcut whose name lost ".lnk".
std::u16string EntryFileName(const std::u16string& name) { return HasExtension(name) ? name : name + u".lnk"; }

// Where an entry is owned, and by whom, as every record of one place shares it.
struct Place {
  std::u16string owner;  // empty: the machine's
  std::int32_t flags = 0;
};

OWinStartupProgram NewRecord(std::int32_t type, const std::u16string& path, bool runOnce, bool disabled,
                             const Place& place) {
  OWinStartupProgram record;
  record.SetType(type);
  record.SetRunOnce(runOnce);
  record.SetMacSide(place.owner.empty());
  record.SetDisabled(disabled);
  record.SetPath(path);
  record.SetFlags(place.flags);
  record.SetOwner(place.owner.empty() ? std::u16string(kAllUsers) : place.owner);
  return record;
}

void SetVersionStrings(const machine::Machine& computer, OWinStartupProgram& record, std::u16string_view file) {
  FileVersionStrings strings;
  if (ReadFileVersionStrings(computer, file, strings)) return;
  record.SetfiCoName(strings.company);
  record.SetfiProduct(strings.product);
  record.SetfiDesc(strings.description);
  record.SetfiPVers(strings.productVersion);
  record.SetfiFVers(strings.fileVersion);
}

// A value as text, REG_EXPAND_SZ expanded with the computer's own variables.
DWORD ReadExpandedValue(const machine::Machine& computer, const Key& key, std::u16string_view name,
                        std::u16string& text) {
  DWORD type = REG_NONE;
  if (const DWORD rc = registry::RegQueryValueType(key, name, type)) {
    text.clear();
    return rc;
  }
  if (const DWORD rc = registry::KesRegQueryValue(key, name, text, false)) return rc;
  if (type == REG_EXPAND_SZ) {
    // One that would expand past the longest path is listed as written, not as nothing.
    if (std::optional<std::u16string> expanded = ExpandPathVariablesWithin(computer, text)) text = std::move(*expanded);
  }
  return 0;
}

DWORD ScanStartupKey(const machine::Machine& computer, Hive root, const std::u16string& keyPath, bool runOnce,
                     CoreObjects::ODataObjectList& list, const Place& place, bool disabled) {
  registry::Registry store;
  if (const DWORD rc = computer.registry(store)) return rc;
  Key key;
  if (const DWORD rc = store.openKey(root, keyPath, KEY_READ | KEY_WOW64_64KEY, key)) return rc;
  std::vector<std::u16string> names;
  if (const DWORD rc = registry::RegEnumValueNames(key, names)) return rc;
  std::u16string path = std::u16string(registry::hiveName(root)) + u"\\" + keyPath;
  if (disabled) path.resize(path.size() - kAutorunsDisabled.size() - 1);
  // A value that does not read fails the key wherever it lies: a list without it is not the key's entries.
  DWORD result = 0;
  for (const std::u16string& name : names) {
    OWinStartupProgram record = NewRecord(STARTUP_REGISTRY, path, runOnce, disabled, place);
    record.SetName(name);
    std::u16string command;
    if (const DWORD rc = ReadExpandedValue(computer, key, name, command)) {
      result = rc;
      continue;
    }
    std::u16string program, arguments;
    SplitCommandLine(command, program, arguments);
    record.SetBinPath(program);
    record.SetArgs(arguments);
    SetVersionStrings(computer, record, program);
    if (!program.empty()) list.AddTail(record);
  }
  return result;
}

DWORD ScanStartupFolder(const machine::Machine& computer, std::u16string_view folder,
                        CoreObjects::ODataObjectList& list, const Place& place, bool disabled) {
  const std::u16string path = ExpandPathVariables(computer, folder);
  // Nothing to scan for a folder that would expand past the longest path: the subfolder alone would name
  // one at the drive's root.
  if (path.empty()) return 0;
  const std::u16string read = disabled ? Join(path, kAutorunsDisabled) : path;
  if (!IsDirectory(computer, read)) return 0;
  std::vector<std::u16string> names;
  if (const DWORD rc = ListFolderEntries(computer, read, names)) return rc;
  for (const std::u16string& name : names) {
    if (name.size() <= 4) continue;
    OWinStartupProgram record = NewRecord(STARTUP_FOLDER, path, false, disabled, place);
    if (StartupEndsWithNoCase(name, u".lnk")) {
      record.SetName(name.substr(0, name.size() - 4));
      std::u16string target, arguments;
      const HRESULT hr = ResolveShortcut(computer, Join(read, name), target, arguments);
      target = Trimmed(std::move(target));
      record.SetBinPath(target);
      record.SetArgs(arguments);
      if (FAILED(hr) || target.empty()) continue;
      SetVersionStrings(computer, record, target);
      list.AddTail(record);
    } else if (!text::equalsNoCase(name, u"desktop.ini") && HasExtension(name)) {
      record.SetName(name);
      record.SetBinPath(Trimmed(Join(path, name)));
      SetVersionStrings(computer, record, Join(read, name));
      list.AddTail(record);
    }
  }
  return 0;
}

bool NobodyLoggedOn(DWORD rc) { return rc == ERROR_NOT_LOGGED_ON || rc == ERROR_NO_SUCH_LOGON_SESSION; }

// "HKEY_LOCAL_MACHINE\..." or "HKEY_USERS\..." as a record's Path names its key.
DWORD SplitStartupPath(std::u16string_view path, Hive& root, std::u16string& subKey) {
  for (const Hive hive : {Hive::LocalMachine, Hive::Users}) {
    const std::u16string prefix = std::u16string(registry::hiveName(hive)) + u"\\";
    if (path.size() > prefix.size() && text::equalsNoCase(path.substr(0, prefix.size()), prefix)) {
      root = hive;
      subKey = path.substr(prefix.size());
      return 0;
    }
  }
  return ERROR_BADKEY;
}

DWORD OpenStartupKey(const machine::Machine& computer, std::u16string_view path, REGSAM access, Hive& root,
                     std::u16string& subKey, Key& key) {
  if (const DWORD rc = SplitStartupPath(path, root, subKey)) return rc;
  registry::Registry store;
  if (const DWORD rc = computer.registry(store)) return rc;
  return store.openKey(root, subKey, access | KEY_WOW64_64KEY, key);
}

// Moves a value with its type and bytes as stored, so an expandable value stays unexpanded.
DWORD MoveStartupValue(const machine::Machine& computer, std::u16string_view name, std::u16string_view path,
                       bool disable) {
  Hive root = Hive::LocalMachine;
  std::u16string subKey;
  Key key;
  if (const DWORD rc = OpenStartupKey(computer, path, KEY_ALL_ACCESS, root, subKey, key)) return rc;
  const std::u16string twinKey = Join(subKey, kAutorunsDisabled);
  Key twin;
  bool created = false;
  if (const DWORD rc = key.createKey(kAutorunsDisabled, KEY_ALL_ACCESS | KEY_WOW64_64KEY, twin, &created)) return rc;
  if (created) JournalRegistryChange(computer, "RegCreateKey", root, twinKey, {}, 0);
  const Key& from = disable ? key : twin;
  const Key& to = disable ? twin : key;
  DWORD type = REG_NONE;
  if (const DWORD rc = registry::RegQueryValueType(from, name, type)) return rc;
  registry::Value value;
  if (const DWORD rc = from.queryValue(name, value)) return rc;
  if (const DWORD rc = JournalRegistryChange(computer, "RegSetValue", root, disable ? twinKey : subKey, name,
                                             to.setValue(name, value)))
    return rc;
  return JournalRegistryChange(computer, "RegDeleteValue", root, disable ? subKey : twinKey, name,
                               from.deleteValue(name));
}

}  // namespace

void SplitCommandLine(std::u16string_view text, std::u16string& program, std::u16string& arguments) {
  program.clear();
  arguments.clear();
  std::u16string command(text);
  if (command.size() >= 2 && command.front() == u'"' && command.back() == u'"')
    command = command.substr(1, command.size() - 2);
  for (std::size_t dot = command.find(u'.'); dot != std::u16string::npos; dot = command.find(u'.', dot + 1)) {
    program = command.substr(0, dot);
    if (dot + 1 == command.size()) break;
    // A dot inside a folder name ("C:\Program Files\v1.2\run.exe") does not end the program.
    if (command.find(u'\\', dot + 1) != std::u16string::npos) {
      program.clear();
      continue;
    }
    const std::size_t blank = command.find(u' ', dot + 1);
    if (blank == std::u16string::npos) {
      program = command;
    } else {
      program = command.substr(0, blank);
      arguments = command.substr(blank);
    }
    break;
  }
  program = Trimmed(std::move(program));
  arguments = Trimmed(std::move(arguments));
  if (program.empty()) {
    program = Trimmed(std::move(command));
    arguments.clear();
  }
}

HRESULT ResolveShortcut(const machine::Machine& computer, std::u16string_view file, std::u16string& target,
                        std::u16string& arguments) {
  target.clear();
  arguments.clear();
  const std::u16string expanded = ExpandPathVariables(computer, file);
  if (!FileSystemObjectExists(computer, expanded) || IsDirectory(computer, expanded))
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  files::FileFacts facts;
  bool found = false;
  if (const DWORD rc = files::readFileFacts(computer, expanded, facts, found)) return HRESULT_FROM_WIN32(rc);
  if (!found || facts.target.empty()) return E_FAIL;
  target = ExpandPathVariables(computer, facts.target);
  arguments = facts.arguments;
  return S_OK;
}

DWORD GetInteractiveUsers(const machine::Machine& computer, std::vector<SUPP_USER>& users) {
  users.clear();
  // Reading the sessions reverts the thread; the caller's identity comes back here.
  const accounts::ScopedImpersonation keep(accounts::threadToken());
  std::vector<TS_SESSION_INFO> sessions;
  if (const DWORD rc = GetLoggedOnSessions(computer, sessions)) return rc;
  for (const TS_SESSION_INFO& session : sessions) {
    if (session.user.empty()) continue;
    SUPP_USER user;
    user.name = session.domain + u"\\" + session.user;
    user.console = text::equalsNoCase(session.station, u"Console");
    if (GetAccountSIDString(computer, user.name, user.sid)) continue;
    users.push_back(std::move(user));
  }
  return 0;
}

DWORD ListRegistryStartupItems(const machine::Machine& computer, CoreObjects::ODataObjectList& list, bool perUser,
                               bool nativePass) {
  if (!nativePass) list.RemoveAll();
  // On 64-bit Windows the 32-bit view comes first, then the native one.
  const bool wowPass = !nativePass && IsWindows64Bit(computer);
  const std::u16string_view base = wowPass ? kWowBase : kNativeBase;
  struct Target {
    Hive root;
    std::u16string base;
    Place place;
  };
  std::vector<Target> targets;
  if (perUser) {
    std::vector<SUPP_USER> users;
    const DWORD rc = GetInteractiveUsers(computer, users);
    if (NobodyLoggedOn(rc)) return 0;
    if (rc) return rc;
    for (const SUPP_USER& user : users)
      targets.push_back({Hive::Users, Join(user.sid, base), {user.name, user.console ? 1 : 0}});
  } else {
    targets.push_back({Hive::LocalMachine, std::u16string(base), {}});
  }
  for (const Target& target : targets) {
    for (const std::u16string_view key : {u"Run", u"RunOnce", u"RunOnce\\Setup"}) {
      const std::u16string keyPath = Join(target.base, key);
      const DWORD rc = ScanStartupKey(computer, target.root, keyPath, key != u"Run", list, target.place, false);
      if (rc != 0 && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return rc;
      ScanStartupKey(computer, target.root, Join(keyPath, kAutorunsDisabled), false, list, target.place, true);
    }
  }
  // The native view holds the most of a 64-bit Windows's entries: a key of it that does not read fails the
  // listing as one of the 32-bit view does.
  if (wowPass) return ListRegistryStartupItems(computer, list, perUser, true);
  return 0;
}

DWORD ListFolderStartupItems(const machine::Machine& computer, CoreObjects::ODataObjectList& list, bool perUser) {
  list.RemoveAll();
  std::vector<SUPP_USER> folders;
  if (perUser) {
    std::vector<SUPP_USER> users;
    const DWORD rc = GetInteractiveUsers(computer, users);
    if (NobodyLoggedOn(rc)) return 0;
    if (rc) return rc;
    registry::Registry store;
    if (const DWORD opened = computer.registry(store)) return opened;
    for (SUPP_USER& user : users) {
      Key profile;
      std::u16string profilePath;
      if (store.openKey(Hive::LocalMachine, Join(kProfileList, user.sid), KEY_READ | KEY_WOW64_64KEY, profile) ||
          ReadExpandedValue(computer, profile, u"ProfileImagePath", profilePath) || profilePath.empty())
        continue;
      user.folder = profilePath + std::u16string(kStartupBelowProfile);
      folders.push_back(std::move(user));
    }
  } else {
    SUPP_USER machine;
    machine.folder = IsOSVersionAtLeast(computer, 5, 0)
                         ? u"%ALLUSERSPROFILE%\\Start Menu\\Programs\\Startup"
                         : u"%SystemDrive%\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup";
    folders.push_back(std::move(machine));
  }
  DWORD result = 0;
  for (const SUPP_USER& folder : folders) {
    const Place place{folder.name, folder.console ? 1 : 0};
    result = ScanStartupFolder(computer, folder.folder, list, place, false);
    ScanStartupFolder(computer, folder.folder, list, place, true);
  }
  return result;
}

DWORD ListStartupItems(const machine::Machine& computer, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  const struct {
    bool registry;
    bool perUser;
  } places[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& place : places) {
    CoreObjects::ODataObjectList found;
    DWORD rc = place.registry ? ListRegistryStartupItems(computer, found, place.perUser)
                              : ListFolderStartupItems(computer, found, place.perUser);
    if (place.registry && (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND)) rc = 0;
    if (rc) return rc;
    list.AppendList(found);
  }
  return 0;
}

DWORD FindStartupItem(const machine::Machine& computer, std::u16string_view name, std::int32_t type,
                      std::u16string_view path, OWinStartupProgram& record) {
  record = OWinStartupProgram();
  CoreObjects::ODataObjectList list;
  if (const DWORD rc = ListStartupItems(computer, list)) return rc;
  for (int i = 1; i <= list.GetCount(); ++i) {
    const OWinStartupProgram candidate(list.GetAt(i));
    if (candidate.GetType() == type && text::equalsNoCase(candidate.GetName().GetWString(), name) &&
        text::equalsNoCase(candidate.GetPath().GetWString(), path)) {
      record = OWinStartupProgram(candidate.Clone());
      return 0;
    }
  }
  return 0;
}

DWORD SetStartupItemDisabled(const machine::Machine& computer, std::u16string_view name, std::int32_t type,
                             std::u16string_view path, bool disable) {
  OWinStartupProgram record;
  if (const DWORD rc = FindStartupItem(computer, name, type, path, record)) return rc;
  const std::u16string found = record.GetName().GetWString();
  if (type == STARTUP_FOLDER) {
    if (found.empty()) return 0;
    const std::u16string file = EntryFileName(found);
    const std::u16string on = Join(path, file);
    const std::u16string off = Join(Join(path, kAutorunsDisabled), file);
    if (disable && !record.GetDisabled()) return CopyFileSystemObject(computer, on, off, true, true, true);
    if (!disable && record.GetDisabled()) return CopyFileSystemObject(computer, off, on, true, true, true);
    return 0;
  }
  if (type != STARTUP_REGISTRY) return ERROR_INVALID_PARAMETER;
  // The listed name keeps the value's own case.
  return MoveStartupValue(computer, found.empty() ? name : std::u16string_view(found), path, disable);
}

DWORD DeleteStartupItem(const machine::Machine& computer, std::u16string_view name, std::int32_t type,
                        std::u16string_view path) {
  OWinStartupProgram record;
  if (const DWORD rc = FindStartupItem(computer, name, type, path, record)) return rc;
  SetStartupItemDisabled(computer, name, type, path, false);
  const std::u16string found = record.GetName().GetWString();
  if (type == STARTUP_FOLDER) {
    if (found.empty()) return ERROR_FILE_NOT_FOUND;
    return DeleteOneFile(computer, Join(path, EntryFileName(found)));
  }
  if (type != STARTUP_REGISTRY) return ERROR_INVALID_PARAMETER;
  Hive root = Hive::LocalMachine;
  std::u16string subKey;
  Key key;
  if (const DWORD rc = OpenStartupKey(computer, path, KEY_WRITE, root, subKey, key)) return rc;
  const std::u16string valueName = found.empty() ? std::u16string(name) : found;
  const DWORD rc =
      JournalRegistryChange(computer, "RegDeleteValue", root, subKey, valueName, key.deleteValue(valueName));
  return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
}

}  // namespace kes::collectors
