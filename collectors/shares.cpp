#include "collectors/shares.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/accounts/profile.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/netapi/shares.h"
#include "platform/text/utf.h"
#include "platform/volumes/volumes.h"

namespace kes::collectors {
namespace {

using netapi::ShareServer;
using Services::KCoS::Operator::OMacNetSession;
using Services::KCoS::Operator::OMacOpenedFile;
using Services::KCoS::Operator::OMacShare;
using Services::KCoS::Operator::OMacShareCon;

std::int32_t Int(DWORD value) { return static_cast<std::int32_t>(value); }

// 0 folder, 1 file, 2 anything without a drive (pipes, devices).
std::int32_t OpenedFileType(const machine::Machine& computer, const std::u16string& path) {
  if (path.size() > 2 && path[1] != u':') return 2;
  if (path.size() <= 2) return 0;
  std::u16string unc = u"\\\\" + computer.name() + u"\\" + path;
  unc[unc.find(u':', 2)] = u'$';
  const fs::PathResult local = fs::fromWindowsPath(unc, computer.name());
  struct stat st {};
  return local && fs::statMappedPath(local.path, st) == 0 && S_ISDIR(st.st_mode) ? 0 : 1;
}

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::u16string Variable(const accounts::Environment& environment, std::u16string_view name) {
  for (const auto& [key, value] : environment)
    if (text::compareNoCase(key, name) == 0) return value;
  return {};
}

bool FolderExists(const machine::Machine& computer, const std::u16string& folder) {
  const fs::PathResult local = fs::fromWindowsPath(folder, computer.name());
  struct stat st {};
  return local && fs::statMappedPath(local.path, st) == 0 && S_ISDIR(st.st_mode);
}

// GetTempPathW of the calling token: TMP, TEMP, USERPROFILE, else the Windows folder, with a "\".
std::u16string TempPath(const accounts::Environment& environment) {
  std::u16string path;
  for (const auto name : {u"TMP", u"TEMP", u"USERPROFILE"})
    if (path = Variable(environment, name); !path.empty()) break;
  if (path.empty()) path = fs::expandSystemVariables(u"%SystemRoot%");
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  return path;
}

accounts::Environment CallerEnvironment(const machine::Machine& computer) {
  accounts::Environment environment;
  if (const accounts::TokenPtr token = accounts::currentToken())
    accounts::environmentBlock(computer, *token, environment);
  return environment;
}

}  // namespace

DWORD ListShares(const machine::Machine& computer, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  std::vector<SHARE_INFO_2> shares;
  if (const DWORD rc = ShareServer(computer).list(shares)) return rc;
  for (const SHARE_INFO_2& share : shares) {
    OMacShare record;
    record.SetName(share.shi2_netname);
    record.SetComment(share.shi2_remark);
    record.SetPath(share.shi2_path);
    record.SetMaxUse(Int(share.shi2_max_uses));
    record.SetCurrUse(Int(share.shi2_current_uses));
    record.SetShareTypeFlags(share.shi2_type);
    list.AddTail(record);
  }
  return 0;
}

DWORD ListShareConnections(const machine::Machine& computer, std::u16string_view share,
                           CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  std::vector<CONNECTION_INFO_1> connections;
  const DWORD rc = ShareServer(computer).connections(share, connections);
  for (const CONNECTION_INFO_1& connection : connections) {
    OMacShareCon record;
    record.SetscNetname(connection.coni1_netname);
    record.SetscUsername(connection.coni1_username);
    record.SetscId(Int(connection.coni1_id));
    record.SetscNum_opens(Int(connection.coni1_num_opens));
    record.SetscNum_users(Int(connection.coni1_num_users));
    record.SetscTime_secs(Int(connection.coni1_time));
    record.SetscType(Int(connection.coni1_type));
    list.AddTail(record);
  }
  return rc;
}

DWORD ListNetSessions(const machine::Machine& computer, CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  std::vector<SESSION_INFO_502> sessions;
  const DWORD rc = ShareServer(computer).sessions({}, {}, sessions);
  for (const SESSION_INFO_502& session : sessions) {
    OMacNetSession record;
    record.SetnsCltName(session.sesi502_cname);
    record.SetnsUsrName(session.sesi502_username);
    record.SetnsCltTrpt(session.sesi502_transport);
    record.SetnsCltType(session.sesi502_cltype_name);
    record.SetnsFileOpens(Int(session.sesi502_num_opens));
    record.SetnsSessIdle_time(Int(session.sesi502_idle_time));
    record.SetnsSessTime(Int(session.sesi502_time));
    record.SetnsIsEncrpt((session.sesi502_user_flags & 2) != 0);
    record.SetnsIsGuest((session.sesi502_user_flags & 1) != 0);
    list.AddTail(record);
  }
  return rc;
}

DWORD ListOpenFiles(const machine::Machine& computer, std::u16string_view basePath, std::u16string_view user,
                    CoreObjects::ODataObjectList& list) {
  list.RemoveAll();
  std::vector<FILE_INFO_3> files;
  const DWORD rc = ShareServer(computer).files(basePath, user, files);
  for (const FILE_INFO_3& file : files) {
    OMacOpenedFile record;
    record.SetofFilePath(file.fi3_pathname);
    record.SetofUser(file.fi3_username);
    record.SetofId(Int(file.fi3_id));
    record.SetofNumLocks(Int(file.fi3_num_locks));
    record.SetofPerms(Int(file.fi3_permissions));
    record.SetofntfType(OpenedFileType(computer, file.fi3_pathname));
    list.AddTail(record);
  }
  return rc;
}

DWORD AddShare(const machine::Machine& computer, std::u16string_view name, std::u16string_view path,
               std::u16string_view remark) {
  if (name.empty()) return ERROR_INVALID_SHARENAME;
  std::u16string folder = fs::expandSystemVariables(path);
  if (folder.size() < 2) return ERROR_BAD_PATHNAME;
  // "C:" alone would name the drive's current folder, and "C:\" losing its backslash would become that.
  const bool bareDrive = IsDriveLetter(folder[0]) && folder[1] == u':' &&
                         (folder.size() == 2 || (folder.size() == 3 && folder[2] == u'\\'));
  if (bareDrive) {
    folder.resize(2);
    folder += u'\\';
  } else if (folder.back() == u':') {
    return ERROR_BAD_PATHNAME;
  } else if (folder.back() == u'\\') {
    folder.pop_back();
  }
  SHARE_INFO_2 share;
  share.shi2_netname = std::u16string(name);
  share.shi2_type = STYPE_DISKTREE;
  share.shi2_remark = std::u16string(remark);
  share.shi2_max_uses = SHI_USES_UNLIMITED;
  share.shi2_path = folder;
  return ShareServer(computer).add(share);
}

DWORD ChangeShare(const machine::Machine& computer, std::u16string_view name, std::u16string_view remark,
                  std::int32_t maxUses) {
  if (name.empty()) return ERROR_INVALID_SHARENAME;
  const ShareServer server(computer);
  SHARE_INFO_2 current;
  if (const DWORD rc = server.get(name, current)) return rc;
  SHARE_INFO_2 share;
  share.shi2_netname = std::u16string(name);
  share.shi2_type = STYPE_DISKTREE;
  share.shi2_remark = std::u16string(remark);
  share.shi2_permissions = current.shi2_permissions;
  share.shi2_max_uses = static_cast<DWORD>(maxUses);
  return server.set(name, share);
}

DWORD CloseNetSessions(const machine::Machine& computer, std::u16string_view client, std::u16string_view user) {
  if (!client.empty() || !user.empty()) {
    std::u16string host(client);
    if (!host.empty() && host[0] != u'\\') host = u"\\\\" + host;
    return ShareServer(computer).deleteSessions(host, user);
  }
  CoreObjects::ODataObjectList sessions;
  if (const DWORD rc = ListNetSessions(computer, sessions)) return rc;
  // Closing by client ends all of that client's sessions, so a later one of the same client is done.
  std::set<std::u16string> closedClients, closedUsers;
  DWORD first = 0;
  for (int i = 1; i <= sessions.GetCount(); ++i) {
    const OMacNetSession session(sessions.GetAt(i));
    const std::u16string host = text::toLower(session.GetnsCltName().GetWString());
    const std::u16string who = text::toLower(session.GetnsUsrName().GetWString());
    DWORD rc = 0;
    if (!host.empty()) {
      if (!closedClients.insert(host).second) continue;
      rc = CloseNetSessions(computer, session.GetnsCltName().GetWString(), {});
    } else if (!who.empty()) {
      if (!closedUsers.insert(who).second) continue;
      rc = CloseNetSessions(computer, {}, session.GetnsUsrName().GetWString());
    }
    if (rc && !first) first = rc;
  }
  return first;
}

DWORD CloseOpenFile(const machine::Machine& computer, DWORD fileId) { return ShareServer(computer).closeFile(fileId); }

DWORD DeleteShare(const machine::Machine& computer, std::u16string_view name) {
  if (name.empty()) return ERROR_INVALID_SHARENAME;
  return ShareServer(computer).remove(name);
}

bool FindShareForFolder(const machine::Machine& computer, std::u16string_view folder, std::u16string& shareName) {
  shareName.clear();
  const ShareServer server(computer);
  DWORD type = 0;
  if (server.check(folder, type) != 0 || (type != STYPE_DISKTREE && type != STYPE_SPECIAL)) return false;
  std::vector<SHARE_INFO_2> shares;
  if (server.list(shares) != 0) return false;
  for (const SHARE_INFO_2& share : shares) {
    if (text::compareNoCase(share.shi2_path, folder) != 0) continue;
    shareName = share.shi2_netname;
    return true;
  }
  return false;
}

namespace {

bool TempFolderOnDrive(const machine::Machine& computer, const accounts::Environment& environment,
                       std::u16string_view drive, std::u16string& folder) {
  folder.clear();
  if (drive.empty()) return false;
  const std::u16string temp = TempPath(environment);
  if (!temp.empty() && text::toUpper(temp.substr(0, 1)) == text::toUpper(std::u16string(drive.substr(0, 1)))) {
    folder = temp;
    return true;
  }
  for (const auto name : {u"tmp", u"temp"}) {
    const std::u16string candidate = std::u16string(drive) + name;
    if (!FolderExists(computer, candidate)) continue;
    folder = candidate;
    return true;
  }
  return false;
}

}  // namespace

bool GetTempFolderOnDrive(const machine::Machine& computer, std::u16string_view drive, std::u16string& folder) {
  return TempFolderOnDrive(computer, CallerEnvironment(computer), drive, folder);
}

bool FindTempFolderShare(const machine::Machine& computer, std::u16string& sharePath, std::u16string& localPath) {
  sharePath.clear();
  localPath.clear();
  const volumes::Volumes drives(computer);
  std::vector<std::u16string> roots;
  if (drives.logicalDriveStrings(roots) != 0) return false;
  std::vector<std::u16string> fixed;
  for (const std::u16string& root : roots)
    if (drives.driveType(root) == DRIVE_FIXED) fixed.push_back(root);
  const accounts::Environment environment = CallerEnvironment(computer);
  const std::u16string home = Variable(environment, u"HOMEDRIVE");
  if (!home.empty()) {
    const std::u16string root = text::toUpper(home.substr(0, 1)) + u":\\";
    const auto at = std::find_if(fixed.begin(), fixed.end(), [&](const auto& r) { return text::equalsNoCase(r, root); });
    if (at != fixed.end()) std::rotate(fixed.begin(), at, at + 1);
  }
  for (const std::u16string& root : fixed) {
    std::u16string share, folder;
    if (!FindShareForFolder(computer, root, share) || !TempFolderOnDrive(computer, environment, root, folder)) continue;
    sharePath = share + u"\\" + (folder.size() > 3 ? folder.substr(3) : std::u16string());
    localPath = folder;
    return true;
  }
  return false;
}

}  // namespace kes::collectors
