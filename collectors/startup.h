// The programs one computer starts at logon, for the machine and for each user with an interactive
// session: the Run, RunOnce and RunOnce\Setup keys (the 32-bit view first on 64-bit Windows) and the
// Startup folders, each with its switched-off "AutorunsDisabled" twin. Entries are listed as
// OWinStartupProgram records, switched off and on by moving them into or out of the twin, and deleted.
// Changes act as the calling thread's token, which reading the sessions never changes, and are
// journalled; results are Win32 codes. Stateless functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

using Services::KCoS::Operator::OWinStartupProgram;

// The subkey and subfolder that hold switched-off entries.
inline constexpr std::u16string_view kAutorunsDisabled = u"AutorunsDisabled";

enum StartupItemType : std::int32_t { STARTUP_REGISTRY = 0, STARTUP_FOLDER = 1 };

// A user with an interactive session.
struct SUPP_USER {
  std::u16string name;    // "DOMAIN\user"
  std::u16string sid;     // SID text
  bool console = false;   // the session is on the station "Console"
  std::u16string folder;  // the user's Startup folder, once read
};

// Every place in order: machine keys, users' keys, the machine folder, users' folders. Places that do
// not exist add nothing; another error stops the listing and is returned with what was listed so far.
DWORD ListStartupItems(const machine::Machine& computer, CoreObjects::ODataObjectList& list);
// Moves an entry into "AutorunsDisabled" (disable) or back. A registry value keeps its type and bytes; a
// folder entry that is already where it is asked to be, or not found, stays (0). A registry entry not
// in its source key answers 2.
DWORD SetStartupItemDisabled(const machine::Machine& computer, std::u16string_view name, std::int32_t type,
                             std::u16string_view path, bool disable);
// Switches the entry on, then deletes it. A registry value already gone is no error; a folder entry that
// is not listed answers ERROR_FILE_NOT_FOUND.
DWORD DeleteStartupItem(const machine::Machine& computer, std::u16string_view name, std::int32_t type,
                        std::u16string_view path);

// The machine's keys (perUser false) or those of every interactive user; nativePass reads only the
// native view and appends to the list.
DWORD ListRegistryStartupItems(const machine::Machine& computer, CoreObjects::ODataObjectList& list, bool perUser,
                               bool nativePass = false);
DWORD ListFolderStartupItems(const machine::Machine& computer, CoreObjects::ODataObjectList& list, bool perUser);
// The first listed entry of that type whose name and path match without case; an empty record and 0
// when there is none.
DWORD FindStartupItem(const machine::Machine& computer, std::u16string_view name, std::int32_t type,
                      std::u16string_view path, OWinStartupProgram& record);
// One per session with a user whose SID can be looked up. ERROR_NOT_LOGGED_ON or
// ERROR_NO_SUCH_LOGON_SESSION when the sessions cannot say and nobody is logged on.
DWORD GetInteractiveUsers(const machine::Machine& computer, std::vector<SUPP_USER>& users);

// The program of a startup command: after surrounding quotes are dropped, the text up to the first
// blank after a dot that no "\" follows (the whole text when none does); the rest are the arguments.
// Both trimmed; a text without such a dot is the program alone.
void SplitCommandLine(std::u16string_view text, std::u16string& program, std::u16string& arguments);
// What a shortcut file starts: its kept target (variables expanded) and arguments. An HRESULT:
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a missing file, E_FAIL for a file that is no shortcut.
HRESULT ResolveShortcut(const machine::Machine& computer, std::u16string_view file, std::u16string& target,
                        std::u16string& arguments);

}  // namespace kes::collectors
