#include "collectors/environment.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "collectors/accounts.h"
#include "collectors/registrypath.h"
#include "core/trace.h"
#include "platform/registry/helpers.h"
#include "platform/sessions/sessions.h"

namespace kes::collectors {
namespace {

using registry::Hive;
using registry::Key;

constexpr std::u16string_view kSystemEnvironmentKey = u"System\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr std::u16string_view kWinlogonKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

DWORD OpenKey(const machine::Machine& computer, Hive hive, std::u16string_view subKey, REGSAM access, Key& key) {
  registry::Registry store;
  if (const DWORD rc = computer.registry(store)) return rc;
  return store.openKey(hive, subKey, access, key);
}

std::u16string UserEnvironmentKey(const std::u16string& sid) { return sid + u"\\Environment"; }

DWORD ReadWinlogonFlag(const Key& key, std::u16string_view name, bool& on) {
  std::u16string text;
  const DWORD rc = key.getString(name, text);
  on = rc == 0 && text != u"0";
  return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
}

DWORD WriteWinlogon(const machine::Machine& computer, std::u16string_view name, std::u16string_view text) {
  Key key;
  if (const DWORD rc = OpenKey(computer, Hive::LocalMachine, kWinlogonKey, KEY_SET_VALUE | KEY_WOW64_64KEY, key))
    return rc;
  return JournalRegistryChange(computer, "RegSetValue", Hive::LocalMachine, kWinlogonKey, name,
                               registry::RegWriteString(key, name, text));
}

// Whether somebody is logged on to the console session; false when it cannot be told.
bool ConsoleUserPresent(const machine::Machine& computer) {
  sessions::Sessions sessions;
  DWORD id = 0;
  sessions::SessionRecord record;
  if (sessions::Sessions::open(computer.name(), sessions) || sessions.activeConsole(id) || sessions.query(id, record))
    return false;
  return !record.user.empty();
}

// One watch thread per machine root, owned by the table of watches, which joins each it replaces.
class AutoLogonWatch {
 public:
  AutoLogonWatch(machine::Machine computer, DWORD pollMs) : computer_(std::move(computer)), pollMs_(pollMs) {
    thread_ = std::thread([this] { Run(); });
  }
  ~AutoLogonWatch() {
    Stop();
    thread_.join();
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  bool Running() {
    std::lock_guard lock(mutex_);
    return !ended_;
  }

 private:
  void Run() {
    bool suspended = false;
    std::unique_lock lock(mutex_);
    while (!stop_) {
      lock.unlock();
      const bool present = ConsoleUserPresent(computer_);
      bool done = false;
      if (!suspended && !present) {
        if (const DWORD rc = SuspendForceAutoLogon(computer_, true))
          DebugTrace(u"Failed to turn off autologin error %u", rc);
        else
          suspended = true;
      } else if (suspended && present) {
        if (const DWORD rc = SuspendForceAutoLogon(computer_, false))
          DebugTrace(u"Failed to turn autologin back on error %u", rc);
        done = true;
      }
      lock.lock();
      if (done) break;
      wake_.wait_for(lock, std::chrono::milliseconds(pollMs_), [this] { return stop_; });
    }
    lock.unlock();
    SuspendForceAutoLogon(computer_, false);
    lock.lock();
    ended_ = true;
  }

  machine::Machine computer_;
  DWORD pollMs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// Owned by the user named, when one is.
DWORD ReadVariables(const machine::Machine& computer, Hive hive, std::u16string_view subKey, bool system,
                    std::u16string_view owner, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  Key key;
  if (const DWORD rc = OpenKey(computer, hive, subKey, KEY_READ, key)) return rc;
  std::vector<std::u16string> names;
  if (const DWORD rc = registry::RegEnumValueNames(key, names)) return rc;
  // A variable that does not read makes the whole list fail, wherever it lies: a list that lacks it is
  // not the key's variables.
  DWORD result = 0;
  for (const std::u16string& name : names) {
    OEnvVariable variable;
    variable.SetName(name);
    std::u16string value;
    if (const DWORD rc = registry::KesRegQueryValue(key, name, value, false)) {
      result = rc;
      continue;
    }
    variable.SetValue(value);
    variable.SetIsSystemVar(system);
    if (!owner.empty()) variable.SetownerUser(std::u16string(owner));
    list.AddTail(variable);
  }
  return result;
}

struct Watches {
  std::mutex mutex;
  std::map<std::filesystem::path, std::unique_ptr<AutoLogonWatch>> byRoot;
};

Watches& AllWatches() {
  static Watches watches;
  return watches;
}

}  // namespace

DWORD ReadEnvironmentKey(const machine::Machine& computer, Hive hive, std::u16string_view subKey, bool system,
                         CoreObjects::ODataObjectList& list) {
  return ReadVariables(computer, hive, subKey, system, {}, list);
}

DWORD ListEnvironmentVariables(const machine::Machine& computer, bool user, std::u16string_view userName,
                               CoreObjects::ODataObjectList& list) {
  if (!user) return ReadEnvironmentKey(computer, Hive::LocalMachine, kSystemEnvironmentKey, true, list);
  list.RemoveAll();
  if (userName.empty()) return ERROR_INVALID_PARAMETER;
  std::u16string sid;
  if (const DWORD rc = GetAccountSIDString(computer, userName, sid)) return rc;
  return ReadVariables(computer, Hive::Users, UserEnvironmentKey(sid), false, userName, list);
}

DWORD WriteEnvVariable(const machine::Machine& computer, Hive hive, std::u16string_view subKey,
                       const OEnvVariable& variable) {
  Key key;
  if (const DWORD rc = OpenKey(computer, hive, subKey, KEY_WRITE, key)) return rc;
  const std::u16string value = variable.GetValue().GetWString();
  const bool expands = std::count(value.begin(), value.end(), u'%') >= 2;
  const std::u16string name = variable.GetName().GetWString();
  return JournalRegistryChange(computer, "RegSetValue", hive, subKey, name,
                               registry::RegWriteString(key, name, value, expands ? REG_EXPAND_SZ : REG_SZ));
}

DWORD SetSystemEnvVariable(const machine::Machine& computer, const OEnvVariable& variable) {
  return WriteEnvVariable(computer, Hive::LocalMachine, kSystemEnvironmentKey, variable);
}

DWORD SetUserEnvVariable(const machine::Machine& computer, std::u16string_view account, const OEnvVariable& variable) {
  std::u16string sid;
  if (const DWORD rc = GetAccountSIDString(computer, account, sid)) return rc;
  return WriteEnvVariable(computer, Hive::Users, UserEnvironmentKey(sid), variable);
}

DWORD DeleteRegistryValue(const machine::Machine& computer, Hive hive, std::u16string_view subKey,
                          std::u16string_view valueName) {
  Key key;
  if (const DWORD rc = OpenKey(computer, hive, subKey, KEY_WRITE, key)) return rc;
  const DWORD rc = JournalRegistryChange(computer, "RegDeleteValue", hive, subKey, valueName, key.deleteValue(valueName));
  return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
}

DWORD DeleteSystemEnvironmentVariable(const machine::Machine& computer, std::u16string_view name) {
  return DeleteRegistryValue(computer, Hive::LocalMachine, kSystemEnvironmentKey, name);
}

DWORD DeleteUserEnvVariable(const machine::Machine& computer, std::u16string_view account, std::u16string_view name) {
  std::u16string sid;
  if (const DWORD rc = GetAccountSIDString(computer, account, sid)) return rc;
  return DeleteRegistryValue(computer, Hive::Users, UserEnvironmentKey(sid), name);
}

DWORD GetAutoLogonSettings(const machine::Machine& computer, bool& autoLogin, bool& forceAutoLogin,
                           std::u16string& user) {
  autoLogin = forceAutoLogin = false;
  user.clear();
  Key key;
  const DWORD opened = OpenKey(computer, Hive::LocalMachine, kWinlogonKey, KEY_READ | KEY_WOW64_64KEY, key);
  if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND) return 0;
  if (opened) return opened;
  if (const DWORD rc = ReadWinlogonFlag(key, u"AutoAdminLogon", autoLogin); rc && rc != ERROR_PATH_NOT_FOUND)
    return rc;
  ReadWinlogonFlag(key, u"ForceAutoLogon", forceAutoLogin);
  const std::u16string domain = key.readString(u"DefaultDomainName");
  const std::u16string name = key.readString(u"DefaultUserName");
  user = domain.empty() ? name : domain + u"\\" + name;
  return 0;
}

DWORD SetAutoLogon(const machine::Machine& computer, bool autoLogin, bool forceAutoLogin, std::u16string_view userSpec,
                   const std::u16string* password) {
  if (const DWORD rc = WriteWinlogon(computer, u"AutoAdminLogon", autoLogin ? u"1" : u"0")) return rc;
  if (const DWORD rc = WriteWinlogon(computer, u"ForceAutoLogon", forceAutoLogin ? u"1" : u"0")) return rc;
  const std::size_t slash = userSpec.find(u'\\');
  const std::u16string_view domain = slash == std::u16string_view::npos ? std::u16string_view{} : userSpec.substr(0, slash);
  const std::u16string_view name = slash == std::u16string_view::npos ? userSpec : userSpec.substr(slash + 1);
  if (!name.empty()) {
    if (const DWORD rc = WriteWinlogon(computer, u"DefaultUserName", name)) return rc;
    if (const DWORD rc = WriteWinlogon(computer, u"DefaultDomainName", domain)) return rc;
  }
  // Never after a failure: the password would go with a user that was not stored.
  return password ? WriteWinlogon(computer, u"DefaultPassword", *password) : 0;
}

DWORD SuspendForceAutoLogon(const machine::Machine& computer, bool suspend) {
  return WriteWinlogon(computer, u"ForceAutoLogon", suspend ? u"0" : u"1");
}

DWORD QueryAutoLogon(const machine::Machine& computer, OWAutoLoginInfo& info) {
  bool autoLogin = false, force = false;
  std::u16string user;
  if (const DWORD rc = GetAutoLogonSettings(computer, autoLogin, force, user)) return rc;
  info.SetAutoLogin(autoLogin);
  info.SetForceAutoLogin(force);
  info.SetAutoLoginUser(user);
  info.SetNoNextAutoLogonOn(AutoLogonWatchRunning(computer));
  return 0;
}

DWORD ApplyAutoLogon(const machine::Machine& computer, const OWAutoLoginInfo& info) {
  if (info.IsEmpty()) return ERROR_INVALID_PARAMETER;
  const std::u16string password = info.GetAutoLoginPwd().GetWString();
  return SetAutoLogon(computer, info.GetAutoLogin(), info.GetForceAutoLogin(), info.GetAutoLoginUser().GetWString(),
                      password == kAutoLogonPasswordMask ? nullptr : &password);
}

void PreventNextAutoLogon(const machine::Machine& computer, bool on, DWORD pollMs) {
  Watches& watches = AllWatches();
  // Held while the old watch ends, so a new one never runs beside it; the watches never take it.
  std::lock_guard lock(watches.mutex);
  std::unique_ptr<AutoLogonWatch>& slot = watches.byRoot[computer.folder()];
  slot.reset();
  if (on) slot = std::make_unique<AutoLogonWatch>(computer, pollMs);
}

bool AutoLogonWatchRunning(const machine::Machine& computer) {
  Watches& watches = AllWatches();
  std::lock_guard lock(watches.mutex);
  const auto found = watches.byRoot.find(computer.folder());
  return found != watches.byRoot.end() && found->second && found->second->Running();
}

}  // namespace kes::collectors
