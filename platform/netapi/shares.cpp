#include "platform/netapi/shares.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view sharesSeed;
}

namespace kes::netapi {
namespace {

// "\\HOST\share\..." paths find their share here.
[[maybe_unused]] const bool sharesResolved = fs::resolveSharesWith(diskSharePath);

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Machine;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kShareColumns[] = {
    {"name", ColumnType::Text, true, true},
    {"type", ColumnType::Integer, false, false, "0"},
    {"remark", ColumnType::Text, false, false, "\"\""},
    {"path", ColumnType::Text, false, false, "\"\""},
    {"permissions", ColumnType::Integer, false, false, "0"},
    {"maxUses", ColumnType::Integer, false, false, "-1"},
    {"password", ColumnType::Text, false, false, "\"\""},
};
constexpr Column kSessionColumns[] = {
    {"id", ColumnType::Integer, true},
    {"client", ColumnType::Text, false, true},
    {"user", ColumnType::Text, false, true, "\"\""},
    {"clientType", ColumnType::Text, false, false, "\"\""},
    {"transport", ColumnType::Text, false, false, "\"\""},
    {"since", ColumnType::Time},
    {"idleSince", ColumnType::Time},
    {"flags", ColumnType::Integer, false, false, "0"},
};
constexpr Column kConnectionColumns[] = {
    {"id", ColumnType::Integer, true},
    {"session", ColumnType::Integer},
    {"share", ColumnType::Text, false, true},
    {"since", ColumnType::Time},
};
constexpr Column kFileColumns[] = {
    {"id", ColumnType::Integer, true},
    {"connection", ColumnType::Integer},
    {"path", ColumnType::Text, false, true},
    {"permissions", ColumnType::Integer, false, false, "1"},
    {"locks", ColumnType::Integer, false, false, "0"},
};
constexpr Table kTables[] = {
    {"share", kShareColumns, true},
    {"smb_session", kSessionColumns},
    {"smb_connection", kConnectionColumns},
    {"smb_file", kFileColumns},
};
constexpr Facility kFacility{"shares", 1, kTables};

constexpr std::size_t kMaxShareName = 80;

DWORD secondsSince(std::int64_t fileTime) {
  const ULONGLONG now = machine::fileTimeNow();
  if (fileTime <= 0 || static_cast<ULONGLONG>(fileTime) >= now) return 0;
  return static_cast<DWORD>(std::min<ULONGLONG>((now - static_cast<ULONGLONG>(fileTime)) / 10000000ULL, 0xFFFFFFFFu));
}

bool validShareName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxShareName) return false;
  return std::none_of(name.begin(), name.end(), [](char16_t c) {
    return c < 0x20 || std::u16string_view(u"\"/\\[]:|<>+=;,?*").find(c) != std::u16string_view::npos;
  });
}

std::u16string withoutBackslashes(std::u16string_view client) {
  while (client.starts_with(u'\\')) client.remove_prefix(1);
  return std::u16string(client);
}

std::u16string number(std::int64_t n) { return text::toUtf16(std::to_string(n)); }

// A disk share's folder must exist on the computer's own drives.
DWORD checkFolder(const Machine& machine, std::u16string_view path) {
  if (path.size() < 2 || path[1] != u':') return NERR_UnknownDevDir;
  const fs::PathResult local = fs::fromWindowsPath(path, machine.name());
  struct stat st {};
  return local && fs::statMappedPath(local.path, st) == 0 && S_ISDIR(st.st_mode) ? ERROR_SUCCESS : NERR_UnknownDevDir;
}

DWORD readShare(Transaction& tx, std::u16string_view name, SHARE_INFO_2& out) {
  Statement q = tx.prepare(
      "SELECT name, type, remark, path, permissions, maxUses, "
      "(SELECT COUNT(*) FROM smb_connection c WHERE c.share = s.name) FROM share s WHERE name = ?");
  q.bind(1, name);
  if (!q.next()) return q.error() ? q.error() : NERR_NetNameNotFound;
  out.shi2_netname = q.text(0);
  out.shi2_type = static_cast<DWORD>(q.integer(1));
  out.shi2_remark = q.text(2);
  out.shi2_path = q.text(3);
  out.shi2_permissions = static_cast<DWORD>(q.integer(4));
  out.shi2_max_uses = static_cast<DWORD>(q.integer(5));
  out.shi2_current_uses = static_cast<DWORD>(q.integer(6));
  return q.run();
}

// Ends sessions, connections or files, and everything below them.
DWORD dropConnections(Transaction& tx, std::string_view where, std::u16string_view value) {
  const std::string ids = "SELECT id FROM smb_connection WHERE " + std::string(where);
  if (const DWORD err = tx.prepare("DELETE FROM smb_file WHERE connection IN (" + ids + ")").bind(1, value).run()) return err;
  return tx.prepare("DELETE FROM smb_connection WHERE " + std::string(where)).bind(1, value).run();
}

}  // namespace

const Facility& sharesFacility() { return machine::seededFacility<kFacility, embedded::sharesSeed>(); }
[[maybe_unused]] const bool sharesFacilityRegistered = machine::registerFacility(sharesFacility);

DWORD ShareServer::open(std::u16string_view computer, ShareServer& out) { return machine::openHandle(computer, out); }

DWORD ShareServer::add(const SHARE_INFO_2& share, std::u16string_view password) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (!validShareName(share.shi2_netname)) return ERROR_INVALID_NAME;
  const DWORD kind = share.shi2_type & STYPE_MASK;
  if (kind > STYPE_IPC || (share.shi2_type & ~(STYPE_MASK | STYPE_SPECIAL | STYPE_TEMPORARY))) return ERROR_INVALID_PARAMETER;
  if (kind == STYPE_DISKTREE)
    if (const DWORD err = checkFolder(machine_, share.shi2_path)) return err;
  const std::vector<Arg> args{{u"name", share.shi2_netname},
                              {u"path", share.shi2_path},
                              {u"type", number(share.shi2_type)},
                              {u"remark", share.shi2_remark},
                              {u"password", std::u16string(password)}};
  return machine_.write(sharesFacility(), "NetShareAdd", share.shi2_netname, args, [&](Transaction& tx) -> DWORD {
    Statement insert = tx.prepare(
        "INSERT OR IGNORE INTO share(name, type, remark, path, permissions, maxUses, password) VALUES(?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, share.shi2_netname)
        .bind(2, share.shi2_type)
        .bind(3, share.shi2_remark)
        .bind(4, share.shi2_path)
        .bind(5, share.shi2_permissions)
        .bind(6, share.shi2_max_uses == SHI_USES_UNLIMITED ? -1 : std::int64_t(share.shi2_max_uses))
        .bind(7, password);
    if (const DWORD err = insert.run()) return err;
    return tx.changes() ? ERROR_SUCCESS : NERR_DuplicateShare;
  });
}

DWORD ShareServer::get(std::u16string_view name, SHARE_INFO_2& out) const {
  out = SHARE_INFO_2{};
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.read(sharesFacility(), "NetShareGetInfo", name, [&](Transaction& tx) { return readShare(tx, name, out); });
}

DWORD ShareServer::list(std::vector<SHARE_INFO_2>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.read(sharesFacility(), "NetShareEnum", {}, [&](Transaction& tx) -> DWORD {
    std::vector<std::u16string> names;
    Statement q = tx.prepare("SELECT name FROM share ORDER BY name");
    while (q.next()) names.push_back(q.text(0));
    if (const DWORD err = q.error()) return err;
    for (const auto& name : names)
      if (const DWORD err = readShare(tx, name, out.emplace_back())) return err;
    return ERROR_SUCCESS;
  });
}

DWORD ShareServer::set(std::u16string_view name, const SHARE_INFO_2& share) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const std::vector<Arg> args{{u"name", std::u16string(name)},
                              {u"remark", share.shi2_remark},
                              {u"maxUses", number(static_cast<LONG>(share.shi2_max_uses))},
                              {u"path", share.shi2_path}};
  return machine_.write(sharesFacility(), "NetShareSetInfo", name, args, [&](Transaction& tx) -> DWORD {
    SHARE_INFO_2 current;
    if (const DWORD err = readShare(tx, name, current)) return err;
    std::u16string path = current.shi2_path;
    if (!share.shi2_path.empty() && (current.shi2_type & STYPE_MASK) == STYPE_DISKTREE) {
      if (const DWORD err = checkFolder(machine_, share.shi2_path)) return err;
      path = share.shi2_path;
    }
    Statement update = tx.prepare("UPDATE share SET remark = ?, permissions = ?, maxUses = ?, path = ? WHERE name = ?");
    update.bind(1, share.shi2_remark)
        .bind(2, share.shi2_permissions)
        .bind(3, share.shi2_max_uses == SHI_USES_UNLIMITED ? -1 : std::int64_t(share.shi2_max_uses))
        .bind(4, path)
        .bind(5, name);
    return update.run();
  });
}

DWORD ShareServer::remove(std::u16string_view name) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.write(sharesFacility(), "NetShareDel", name, {{u"name", std::u16string(name)}}, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = tx.prepare("DELETE FROM share WHERE name = ?").bind(1, name).run()) return err;
    if (!tx.changes()) return NERR_NetNameNotFound;
    return dropConnections(tx, "share = ?", name);
  });
}

DWORD ShareServer::check(std::u16string_view device, DWORD& type) const {
  type = 0;
  if (!machine_) return ERROR_INVALID_HANDLE;
  std::u16string folder(device);
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  return machine_.read(sharesFacility(), "NetShareCheck", device, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT type, path FROM share WHERE path <> '' ORDER BY name");
    while (q.next()) {
      std::u16string path = q.text(1);
      while (path.size() > 3 && path.back() == u'\\') path.pop_back();
      if (text::equalsNoCase(path, folder)) {
        type = static_cast<DWORD>(q.integer(0));
        return q.run();
      }
    }
    return q.error() ? q.error() : NERR_DeviceNotShared;
  });
}

DWORD ShareServer::sessions(std::u16string_view client, std::u16string_view user,
                            std::vector<SESSION_INFO_502>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  const std::u16string host = withoutBackslashes(client);
  return machine_.read(sharesFacility(), "NetSessionEnum", host, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(
        "SELECT client, user, clientType, transport, since, idleSince, flags, "
        "(SELECT COUNT(*) FROM smb_file f JOIN smb_connection c ON f.connection = c.id WHERE c.session = s.id) "
        "FROM smb_session s WHERE (?1 = '' OR client = ?1) AND (?2 = '' OR user = ?2) ORDER BY id");
    q.bind(1, host).bind(2, user);
    while (q.next()) {
      SESSION_INFO_502& s = out.emplace_back();
      s.sesi502_cname = q.text(0);
      s.sesi502_username = q.text(1);
      s.sesi502_cltype_name = q.text(2);
      s.sesi502_transport = q.text(3);
      s.sesi502_time = secondsSince(q.integer(4));
      s.sesi502_idle_time = secondsSince(q.isNull(5) ? q.integer(4) : q.integer(5));
      s.sesi502_user_flags = static_cast<DWORD>(q.integer(6));
      s.sesi502_num_opens = static_cast<DWORD>(q.integer(7));
    }
    return q.error();
  });
}

DWORD ShareServer::deleteSessions(std::u16string_view client, std::u16string_view user) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const std::u16string host = withoutBackslashes(client);
  if (host.empty() && user.empty()) return ERROR_INVALID_PARAMETER;
  const std::vector<Arg> args{{u"client", host}, {u"user", std::u16string(user)}};
  return machine_.write(sharesFacility(), "NetSessionDel", host.empty() ? user : host, args, [&](Transaction& tx) -> DWORD {
    auto exists = [&](const char* sql, std::u16string_view value) -> DWORD {
      Statement q = tx.prepare(sql);
      q.bind(1, value);
      if (q.next()) return q.run();
      return q.error() ? q.error() : ERROR_NOT_FOUND;
    };
    if (!host.empty())
      if (const DWORD err = exists("SELECT 1 FROM smb_session WHERE client = ?", host))
        return err == ERROR_NOT_FOUND ? NERR_ClientNameNotFound : err;
    if (!user.empty())
      if (const DWORD err = exists("SELECT 1 FROM smb_session WHERE user = ?", user))
        return err == ERROR_NOT_FOUND ? NERR_UserNotFound : err;
    std::vector<std::int64_t> ids;
    Statement q = tx.prepare("SELECT id FROM smb_session WHERE (?1 = '' OR client = ?1) AND (?2 = '' OR user = ?2)");
    q.bind(1, host).bind(2, user);
    while (q.next()) ids.push_back(q.integer(0));
    if (const DWORD err = q.error()) return err;
    if (ids.empty()) return host.empty() ? NERR_UserNotFound : NERR_ClientNameNotFound;
    for (const std::int64_t id : ids) {
      if (const DWORD err = dropConnections(tx, "session = CAST(? AS INTEGER)", number(id))) return err;
      if (const DWORD err = tx.prepare("DELETE FROM smb_session WHERE id = ?").bind(1, id).run()) return err;
    }
    return ERROR_SUCCESS;
  });
}

DWORD ShareServer::connections(std::u16string_view qualifier, std::vector<CONNECTION_INFO_1>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  const bool byClient = qualifier.starts_with(u"\\\\");
  const std::u16string value = byClient ? withoutBackslashes(qualifier) : std::u16string(qualifier);
  return machine_.read(sharesFacility(), "NetConnectionEnum", value, [&](Transaction& tx) -> DWORD {
    if (!byClient && !value.empty()) {
      SHARE_INFO_2 share;
      if (const DWORD err = readShare(tx, value, share)) return err;
    }
    Statement q = tx.prepare(
        "SELECT c.id, COALESCE(sh.type, 0), (SELECT COUNT(*) FROM smb_file f WHERE f.connection = c.id), c.since, "
        "s.user, c.share, s.client FROM smb_connection c JOIN smb_session s ON c.session = s.id "
        "LEFT JOIN share sh ON sh.name = c.share "
        "WHERE ?1 = '' OR (?2 <> 0 AND s.client = ?1) OR (?2 = 0 AND c.share = ?1) ORDER BY c.id");
    q.bind(1, value).bind(2, byClient ? 1 : 0);
    while (q.next()) {
      CONNECTION_INFO_1& c = out.emplace_back();
      c.coni1_id = static_cast<DWORD>(q.integer(0));
      c.coni1_type = static_cast<DWORD>(q.integer(1)) & STYPE_MASK;
      c.coni1_num_opens = static_cast<DWORD>(q.integer(2));
      c.coni1_num_users = 1;
      c.coni1_time = secondsSince(q.integer(3));
      c.coni1_username = q.text(4);
      c.coni1_netname = !byClient && !value.empty() ? q.text(6) : q.text(5);
    }
    return q.error();
  });
}

DWORD ShareServer::files(std::u16string_view basePath, std::u16string_view user, std::vector<FILE_INFO_3>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.read(sharesFacility(), "NetFileEnum", basePath, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(
        "SELECT f.id, f.permissions, f.locks, f.path, s.user FROM smb_file f "
        "JOIN smb_connection c ON f.connection = c.id JOIN smb_session s ON c.session = s.id "
        "WHERE ?1 = '' OR s.user = ?1 ORDER BY f.id");
    q.bind(1, user);
    while (q.next()) {
      const std::u16string path = q.text(3);
      if (!basePath.empty() && !(path.size() >= basePath.size() && text::equalsNoCase(path.substr(0, basePath.size()), basePath)))
        continue;
      FILE_INFO_3& f = out.emplace_back();
      f.fi3_id = static_cast<DWORD>(q.integer(0));
      f.fi3_permissions = static_cast<DWORD>(q.integer(1));
      f.fi3_num_locks = static_cast<DWORD>(q.integer(2));
      f.fi3_pathname = path;
      f.fi3_username = q.text(4);
    }
    return q.error();
  });
}

DWORD ShareServer::file(DWORD id, FILE_INFO_3& out) const {
  out = FILE_INFO_3{};
  std::vector<FILE_INFO_3> all;
  if (const DWORD err = files({}, {}, all)) return err;
  for (const auto& f : all)
    if (f.fi3_id == id) {
      out = f;
      return ERROR_SUCCESS;
    }
  return NERR_FileIdNotFound;
}

DWORD ShareServer::closeFile(DWORD id) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const std::u16string key = number(id);
  return machine_.write(sharesFacility(), "NetFileClose", key, {{u"id", key}}, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = tx.prepare("DELETE FROM smb_file WHERE id = ?").bind(1, static_cast<std::int64_t>(id)).run())
      return err;
    return tx.changes() ? ERROR_SUCCESS : NERR_FileIdNotFound;
  });
}

DWORD ShareServer::endConnections(std::u16string_view client, std::u16string_view user, std::u16string_view share) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const std::u16string host = withoutBackslashes(client);
  const std::vector<Arg> args{{u"client", host}, {u"user", std::u16string(user)}, {u"share", std::u16string(share)}};
  return machine_.write(sharesFacility(), "endConnections", share, args, [&](Transaction& tx) -> DWORD {
    constexpr std::string_view ids =
        "SELECT c.id FROM smb_connection c JOIN smb_session s ON c.session = s.id "
        "WHERE s.client = ?1 AND s.user = ?2 AND c.share = ?3";
    if (const DWORD err = tx.prepare("DELETE FROM smb_file WHERE connection IN (" + std::string(ids) + ")")
                              .bind(1, host)
                              .bind(2, user)
                              .bind(3, share)
                              .run())
      return err;
    return tx.prepare("DELETE FROM smb_connection WHERE id IN (" + std::string(ids) + ")")
        .bind(1, host)
        .bind(2, user)
        .bind(3, share)
        .run();
  });
}

DWORD diskSharePath(std::u16string_view computer, std::u16string_view share, std::u16string& path) {
  path.clear();
  ShareServer server;
  if (const DWORD err = ShareServer::open(computer, server)) return err;
  SHARE_INFO_2 info;
  const DWORD err = server.get(share, info);
  if (err == NERR_NetNameNotFound) return ERROR_BAD_NET_NAME;
  if (err) return err;
  if ((info.shi2_type & STYPE_MASK) != STYPE_DISKTREE || info.shi2_path.empty()) return ERROR_BAD_NET_NAME;
  path = info.shi2_path;
  return ERROR_SUCCESS;
}

}  // namespace kes::netapi
