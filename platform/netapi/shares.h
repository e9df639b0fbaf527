// The file server of a simulated computer, as the network-management calls see it: its shares (the
// administrative C$, ADMIN$ and IPC$ among them) and the SMB sessions, connections and open files that
// clients hold, which fixtures seed. Kept in the `shares` facility of machine.db. ShareServer is a small
// copyable handle; every operation is thread-safe and shared with the computer's other processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/shares.h"

namespace kes::netapi {

// The `shares` facility: tables share, smb_session, smb_connection (a session's use of a share) and
// smb_file (a file open through a connection).
const machine::Facility& sharesFacility();

class ShareServer {
 public:
  ShareServer() = default;
  explicit ShareServer(machine::Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, ShareServer& out);
  const machine::Machine& machine() const { return machine_; }

  // NetShareAdd level 2: NERR_DuplicateShare, NERR_UnknownDevDir when a disk share's folder does not exist
  // on the computer, ERROR_INVALID_NAME for a name Windows refuses, ERROR_INVALID_PARAMETER for an
  // unknown type. The password is kept and never handed out.
  DWORD add(const SHARE_INFO_2& share, std::u16string_view password = {}) const;
  // NetShareGetInfo level 2 and NetShareEnum: NERR_NetNameNotFound. current_uses counts connections.
  DWORD get(std::u16string_view name, SHARE_INFO_2& out) const;
  DWORD list(std::vector<SHARE_INFO_2>& out) const;
  // NetShareSetInfo level 2: the remark, permissions and maximum uses; a non-empty path moves a disk share
  // (NERR_UnknownDevDir when it does not exist). NERR_NetNameNotFound.
  DWORD set(std::u16string_view name, const SHARE_INFO_2& share) const;
  // NetShareDel: the share and the connections to it (with their open files). NERR_NetNameNotFound.
  DWORD remove(std::u16string_view name) const;
  // NetShareCheck: the type of the share of a device or folder ("C:\Docs"). NERR_DeviceNotShared.
  DWORD check(std::u16string_view device, DWORD& type) const;

  // NetSessionEnum level 502, filtered by client ("\\LAPTOP7" or "LAPTOP7") and user when given.
  DWORD sessions(std::u16string_view client, std::u16string_view user, std::vector<SESSION_INFO_502>& out) const;
  // NetSessionDel: every session of that client and user (at least one given, ERROR_INVALID_PARAMETER
  // else) ends with its connections and open files. NERR_ClientNameNotFound when no session has the
  // client, NERR_UserNotFound when none has the user.
  DWORD deleteSessions(std::u16string_view client, std::u16string_view user) const;
  // NetConnectionEnum level 1: the connections to a share (NERR_NetNameNotFound when there is no such
  // share; netname is the client) or from a client "\\NAME" (netname is the share); all when empty.
  DWORD connections(std::u16string_view qualifier, std::vector<CONNECTION_INFO_1>& out) const;
  // NetFileEnum level 3: files whose path begins with basePath, opened by user, each when given.
  DWORD files(std::u16string_view basePath, std::u16string_view user, std::vector<FILE_INFO_3>& out) const;
  // NetFileGetInfo level 3 and NetFileClose: NERR_FileIdNotFound.
  DWORD file(DWORD id, FILE_INFO_3& out) const;
  DWORD closeFile(DWORD id) const;
  // A client giving up its use of a share: the connections of the client's sessions of that user to the
  // share end, with their open files. None is no error.
  DWORD endConnections(std::u16string_view client, std::u16string_view user, std::u16string_view share) const;

 private:
  machine::Machine machine_;
};

// The local path ("C:\Docs") of a disk share of a computer, for "\\HOST\share\..." paths.
// ERROR_BAD_NETPATH for an unknown computer, ERROR_BAD_NET_NAME for no such disk share.
DWORD diskSharePath(std::u16string_view computer, std::u16string_view share, std::u16string& path);

}  // namespace kes::netapi
