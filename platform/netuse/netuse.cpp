#include "platform/netuse/netuse.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/netapi/shares.h"
#include "platform/registry/helpers.h"
#include "platform/win32/devices.h"
#include "platform/text/utf.h"

namespace kes::netuse {
namespace {

using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Machine;
using machine::Statement;
using machine::Table;
using machine::Transaction;
using registry::Hive;
using registry::Key;

constexpr Column kNetUseColumns[] = {
    {"user", ColumnType::Sid, true},
    {"local", ColumnType::Text, true, true},
    {"remote", ColumnType::Text},
    {"userName", ColumnType::Text, false, false, "\"\""},
};
constexpr Table kTables[] = {
    {"netuse", kNetUseColumns},
};
constexpr Facility kFacility{"netuse", 1, kTables};

// "z:" -> "Z:"; empty for anything that is no drive letter.
std::u16string driveName(std::u16string_view local) {
  if (local.size() != 2 || local[1] != u':') return {};
  const char16_t letter = local[0] >= u'a' && local[0] <= u'z' ? char16_t(local[0] - u'a' + u'A') : local[0];
  if (letter < u'A' || letter > u'Z') return {};
  return {letter, u':'};
}

// Administrators change anybody's maps, other accounts their own.
DWORD authorize(const accounts::Sid& user) {
  if (!user) return ERROR_INVALID_PARAMETER;
  const accounts::TokenPtr token = accounts::currentToken();
  if (!token) return ERROR_ACCESS_DENIED;
  return token->isAdministrator() || token->user().text() == user.text() ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD userHive(const Machine& machine, const accounts::Sid& user, REGSAM access, Key& out) {
  if (!user) return ERROR_INVALID_PARAMETER;
  registry::Registry reg;
  if (const DWORD err = machine.registry(reg)) return err;
  return reg.openKey(Hive::Users, user.text(), access, out);
}

// "\\SERVER\share\rest": the server and share, or false.
bool splitRemote(std::u16string_view remote, std::u16string& server, std::u16string& share, bool& deeper) {
  if (!remote.starts_with(u"\\\\")) return false;
  remote.remove_prefix(2);
  const std::size_t slash = remote.find(u'\\');
  if (slash == std::u16string_view::npos || slash == 0) return false;
  server = remote.substr(0, slash);
  remote.remove_prefix(slash + 1);
  const std::size_t next = remote.find(u'\\');
  share = remote.substr(0, next);
  deeper = next != std::u16string_view::npos && next + 1 < remote.size();
  return !share.empty();
}

// The folder a map names must be a disk share's, or a folder below one.
DWORD checkRemote(std::u16string_view remote) {
  std::u16string server, share;
  bool deeper = false;
  if (!splitRemote(remote, server, share, deeper)) return ERROR_BAD_NET_NAME;
  Machine host;
  if (Machine::open(server, host)) return ERROR_BAD_NETPATH;
  std::u16string path;
  if (const DWORD err = netapi::diskSharePath(host.name(), share, path)) return err;
  if (!deeper) return ERROR_SUCCESS;
  const fs::PathResult local = fs::fromWindowsPath(remote);
  struct stat st {};
  return local && fs::statMappedPath(local.path, st) == 0 && S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_BAD_NET_NAME;
}

DWORD readPersistent(const Key& hive, std::vector<DriveMap>& out) {
  Key network;
  const DWORD err = hive.openKey(kNetworkKey, KEY_READ, network);
  if (err == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (err) return err;
  std::vector<std::u16string> letters;
  if (const DWORD listErr = registry::RegEnumSubKeyNames(network, letters)) return listErr;
  for (const auto& letter : letters) {
    const std::u16string local = driveName(letter + u":");
    Key map;
    if (local.empty() || network.openKey(letter, KEY_READ, map)) continue;
    out.push_back({local, map.readString(u"RemotePath"), map.readString(u"UserName"), true});
  }
  return ERROR_SUCCESS;
}

DWORD writePersistent(const Key& hive, const DriveMap& map) {
  Key key;
  if (const DWORD err = hive.createKey(std::u16string(kNetworkKey) + u"\\" + map.local.substr(0, 1), KEY_WRITE, key))
    return err;
  if (const DWORD err = key.setString(u"RemotePath", map.remote)) return err;
  if (const DWORD err = key.setString(u"UserName", map.userName)) return err;
  if (const DWORD err = key.setString(u"ProviderName", u"Microsoft Windows Network")) return err;
  if (const DWORD err = key.setDword(u"ProviderType", WNNC_NET_LANMAN)) return err;
  if (const DWORD err = key.setDword(u"ConnectionType", RESOURCETYPE_DISK)) return err;
  return key.setDword(u"DeferFlags", 4);
}

// The account name the server knows the map's user by.
std::u16string serverUserName(const Machine& machine, const accounts::Sid& user, const DriveMap& map) {
  std::u16string_view name = map.userName;
  if (const std::size_t slash = name.find(u'\\'); slash != std::u16string_view::npos) name.remove_prefix(slash + 1);
  if (!name.empty()) return std::u16string(name);
  accounts::AccountName account;
  return accounts::LocalAccounts(machine).lookupSid(user, account) ? std::u16string() : account.name;
}

}  // namespace

const Facility& netUseFacility() { return kFacility; }
[[maybe_unused]] const bool netUseFacilityRegistered = machine::registerFacility(netUseFacility);

DWORD DriveMaps::open(std::u16string_view computer, DriveMaps& out) { return machine::openHandle(computer, out); }

DWORD DriveMaps::list(const accounts::Sid& user, std::vector<DriveMap>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  Key hive;
  if (const DWORD err = userHive(machine_, user, KEY_READ, hive)) return err;
  if (const DWORD err = readPersistent(hive, out)) return err;
  if (const DWORD err = machine_.read(netUseFacility(), "WNetEnumResource", user.text(), [&](Transaction& tx) -> DWORD {
        Statement q = tx.prepare("SELECT local, remote, userName FROM netuse WHERE user = ?");
        q.bind(1, user.text());
        while (q.next()) {
          const std::u16string local = driveName(q.text(0));
          if (!local.empty()) out.push_back({local, q.text(1), q.text(2), false});
        }
        return q.error();
      }))
    return err;
  std::stable_sort(out.begin(), out.end(), [](const DriveMap& a, const DriveMap& b) { return a.local < b.local; });
  return ERROR_SUCCESS;
}

DWORD DriveMaps::add(const accounts::Sid& user, const DriveMap& map, std::u16string_view) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  DriveMap wanted = map;
  wanted.local = driveName(map.local);
  if (wanted.local.empty()) return ERROR_BAD_DEVICE;
  if (const DWORD err = authorize(user)) return err;
  Key hive;
  if (const DWORD err = userHive(machine_, user, KEY_READ | KEY_WRITE, hive)) return err;

  const fs::PathResult drive = fs::fromWindowsPath(wanted.local + u"\\", machine_.name());
  struct stat st {};
  if (drive && fs::statMappedPath(drive.path, st) == 0) return ERROR_ALREADY_ASSIGNED;
  std::vector<DriveMap> current;
  if (const DWORD err = list(user, current)) return err;
  if (std::any_of(current.begin(), current.end(), [&](const DriveMap& m) { return m.local == wanted.local; }))
    return ERROR_ALREADY_ASSIGNED;
  if (const DWORD err = checkRemote(wanted.remote)) return err;

  if (wanted.persistent) return writePersistent(hive, wanted);
  // The user's own table rows are theirs to change: written on the system's behalf, journalled as theirs.
  const machine::ScopedActor actor(accounts::currentToken()->user().text());
  const accounts::ScopedImpersonation system(accounts::systemToken());
  const std::vector<machine::Arg> args{
      {u"user", user.text()}, {u"local", wanted.local}, {u"remote", wanted.remote}, {u"userName", wanted.userName}};
  return machine_.write(netUseFacility(), "WNetAddConnection2", wanted.local, args, [&](Transaction& tx) {
    return tx.prepare("INSERT INTO netuse(user, local, remote, userName) VALUES(?, ?, ?, ?)")
        .bind(1, user.text())
        .bind(2, wanted.local)
        .bind(3, wanted.remote)
        .bind(4, wanted.userName)
        .run();
  });
}

DWORD DriveMaps::cancel(const accounts::Sid& user, std::u16string_view local, bool force) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const std::u16string name = driveName(local);
  if (name.empty()) return ERROR_NOT_CONNECTED;
  if (const DWORD err = authorize(user)) return err;
  std::vector<DriveMap> current;
  if (const DWORD err = list(user, current)) return err;
  const auto found = std::find_if(current.begin(), current.end(), [&](const DriveMap& m) { return m.local == name; });
  if (found == current.end()) return ERROR_NOT_CONNECTED;
  const DriveMap map = *found;

  // Files the user holds open on the server through this map.
  std::u16string serverName, share;
  bool deeper = false;
  netapi::ShareServer server;
  if (splitRemote(map.remote, serverName, share, deeper) && netapi::ShareServer::open(serverName, server) == ERROR_SUCCESS) {
    const std::u16string account = serverUserName(machine_, user, map);
    std::vector<CONNECTION_INFO_1> connections;
    DWORD opens = 0;
    if (server.connections(u"\\\\" + machine_.name(), connections) == ERROR_SUCCESS)
      for (const CONNECTION_INFO_1& c : connections)
        if (text::equalsNoCase(c.coni1_netname, share) && text::equalsNoCase(c.coni1_username, account))
          opens += c.coni1_num_opens;
    if (opens && !force) return ERROR_OPEN_FILES;
    if (opens) {
      const machine::ScopedActor actor(accounts::currentToken()->user().text());
      const accounts::ScopedImpersonation system(accounts::systemToken());
      if (const DWORD err = server.endConnections(machine_.name(), account, share)) return err;
    }
  }

  if (map.persistent) {
    Key network;
    if (const DWORD err = userHive(machine_, user, KEY_READ | KEY_WRITE, network)) return err;
    return network.deleteTree(std::u16string(kNetworkKey) + u"\\" + map.local.substr(0, 1));
  }
  const machine::ScopedActor actor(accounts::currentToken()->user().text());
  const accounts::ScopedImpersonation system(accounts::systemToken());
  const std::vector<machine::Arg> args{{u"user", user.text()}, {u"local", map.local}, {u"force", force ? u"1" : u"0"}};
  return machine_.write(netUseFacility(), "WNetCancelConnection2", map.local, args, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = tx.prepare("DELETE FROM netuse WHERE user = ? AND local = ?").bind(1, user.text()).bind(2, map.local).run())
      return err;
    return tx.changes() ? ERROR_SUCCESS : ERROR_NOT_CONNECTED;
  });
}

DWORD DriveMaps::setPersistent(const accounts::Sid& user, std::u16string_view local, bool persistent) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const std::u16string name = driveName(local);
  if (name.empty()) return ERROR_NOT_CONNECTED;
  if (const DWORD err = authorize(user)) return err;
  std::vector<DriveMap> current;
  if (const DWORD err = list(user, current)) return err;
  const auto found = std::find_if(current.begin(), current.end(), [&](const DriveMap& m) { return m.local == name; });
  if (found == current.end()) return ERROR_NOT_CONNECTED;
  DriveMap map = *found;
  if (map.persistent == persistent) return ERROR_SUCCESS;
  Key hive;
  if (const DWORD err = userHive(machine_, user, KEY_READ | KEY_WRITE, hive)) return err;

  // The table row and the hive key are in two stores: the table is written in its transaction and the
  // hive inside it, so a failure of either leaves the map where it was.
  const machine::ScopedActor actor(accounts::currentToken()->user().text());
  const accounts::ScopedImpersonation system(accounts::systemToken());
  const std::vector<machine::Arg> args{{u"user", user.text()}, {u"local", map.local}, {u"persistent", persistent ? u"1" : u"0"}};
  map.persistent = persistent;
  return machine_.write(netUseFacility(), "SetPersistent", map.local, args, [&](Transaction& tx) -> DWORD {
    if (persistent) {
      if (const DWORD err = tx.prepare("DELETE FROM netuse WHERE user = ? AND local = ?").bind(1, user.text()).bind(2, map.local).run())
        return err;
      if (!tx.changes()) return ERROR_NOT_CONNECTED;
      return writePersistent(hive, map);
    }
    if (const DWORD err = tx.prepare("INSERT INTO netuse(user, local, remote, userName) VALUES(?, ?, ?, ?)")
                              .bind(1, user.text())
                              .bind(2, map.local)
                              .bind(3, map.remote)
                              .bind(4, map.userName)
                              .run())
      return err;
    return hive.deleteTree(std::u16string(kNetworkKey) + u"\\" + map.local.substr(0, 1));
  });
}

}  // namespace kes::netuse
