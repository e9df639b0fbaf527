// The network drive maps of a simulated computer's users, as WNetAddConnection2, WNetCancelConnection2
// and the drive enumeration see them: maps that reconnect at logon are kept in the user's hive
// (HKEY_USERS\<SID>\Network\<letter>), the others in the `netuse` table of machine.db. A user changes
// only their own maps unless an administrator. DriveMaps is a small copyable handle; its operations are
// thread-safe and shared with the computer's other processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/sid.h"
#include "platform/machine/machine.h"
#include "platform/win32/printers.h"

namespace kes::netuse {

// The `netuse` facility: table netuse.
const machine::Facility& netUseFacility();

// Below HKEY_USERS\<SID>.
inline constexpr std::u16string_view kNetworkKey = u"Network";

struct DriveMap {
  std::u16string local;     // "Z:"
  std::u16string remote;    // "\\SRV01\Public"
  std::u16string userName;  // the account it connects as; empty: the user's own
  bool persistent = false;
};

class DriveMaps {
 public:
  DriveMaps() = default;
  explicit DriveMaps(machine::Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, DriveMaps& out);

  // The user's maps in letter order. The user's hive must be there (ERROR_FILE_NOT_FOUND).
  DWORD list(const accounts::Sid& user, std::vector<DriveMap>& out) const;
  // Maps a letter ("Z:") to a folder of a server's disk share: ERROR_BAD_DEVICE for another local name,
  // ERROR_ALREADY_ASSIGNED when the letter is a drive of the computer or already mapped for the user,
  // ERROR_BAD_NETPATH when no such server, ERROR_BAD_NET_NAME when it has no such disk share or folder.
  // The password is only passed on, never kept.
  DWORD add(const accounts::Sid& user, const DriveMap& map, std::u16string_view password = {}) const;
  // Unmaps a letter, forgetting it for later logons too: ERROR_NOT_CONNECTED when it is not mapped;
  // ERROR_OPEN_FILES while the server lists files the user opened through it, unless forced, which closes
  // them.
  DWORD cancel(const accounts::Sid& user, std::u16string_view local, bool force) const;
  // Makes a map reconnect at logon (kept in the user's hive) or not (kept in the table): ERROR_NOT_CONNECTED
  // when the letter is not mapped; a map already as asked stays.
  DWORD setPersistent(const accounts::Sid& user, std::u16string_view local, bool persistent) const;

 private:
  machine::Machine machine_;
};

}  // namespace kes::netuse
