// The file server of one computer as the agent and KesBase read and change it: its shares, the
// connections, network sessions and files that clients hold, adding and changing shares, closing
// sessions and open files. Every call acts as the calling thread's token; results are Win32 or
// NET_API_STATUS codes. Stateless functions; safe from any thread.
#pragma once

#include <string_view>

#include "core/dataobject.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

// One OMacShare per share.
DWORD ListShares(const machine::Machine& computer, CoreObjects::ODataObjectList& list);
// The connections to one share, or to all when share is empty; entries read before an error stay.
DWORD ListShareConnections(const machine::Machine& computer, std::u16string_view share,
                           CoreObjects::ODataObjectList& list);
DWORD ListNetSessions(const machine::Machine& computer, CoreObjects::ODataObjectList& list);
// Files below basePath opened by user, each filter only when given.
DWORD ListOpenFiles(const machine::Machine& computer, std::u16string_view basePath, std::u16string_view user,
                    CoreObjects::ODataObjectList& list);
// A disk share with unlimited users. A bare drive ("C:" or "C:\") is shared as its root "C:\"; any other
// path loses a trailing backslash. ERROR_INVALID_SHARENAME for an empty name, ERROR_BAD_PATHNAME for a
// path too short or with text after a drive's colon.
DWORD AddShare(const machine::Machine& computer, std::u16string_view name, std::u16string_view path,
               std::u16string_view remark);
// The remark and maximum users; permissions and path stay.
DWORD ChangeShare(const machine::Machine& computer, std::u16string_view name, std::u16string_view remark,
                  std::int32_t maxUses);
// The sessions of a client ("\\" added when missing) and/or user. With neither, every session is closed:
// each is tried and the first failure is answered.
DWORD CloseNetSessions(const machine::Machine& computer, std::u16string_view client, std::u16string_view user);
// NetFileClose's own result (NERR_FileIdNotFound for a file that is not open).
DWORD CloseOpenFile(const machine::Machine& computer, DWORD fileId);
// NetShareDel; ERROR_INVALID_SHARENAME for an empty name.
DWORD DeleteShare(const machine::Machine& computer, std::u16string_view name);

// The share whose path is exactly the folder (without case), when the folder is shared as a disk.
bool FindShareForFolder(const machine::Machine& computer, std::u16string_view folder, std::u16string& shareName);
// The calling token's temporary folder when it lies on the drive ("C:\"), else the drive's "tmp" or
// "temp" folder, whichever exists; false when none.
bool GetTempFolderOnDrive(const machine::Machine& computer, std::u16string_view drive, std::u16string& folder);
// The first fixed drive (HOMEDRIVE's first) that is shared and has a temporary folder: the folder as a
// path below the share ("C$\Windows\Temp\") and as a local path. False when no drive qualifies.
bool FindTempFolderShare(const machine::Machine& computer, std::u16string& sharePath, std::u16string& localPath);

}  // namespace kes::collectors
