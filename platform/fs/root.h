// Where the simulated network lives and who this process is in it: the network root, this computer's
// name and user, and the machine root of each computer. The environment is read on every call (tests
// switch roots per test). Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace kes::fs {

// A path, or the Win32 code saying why there is none.
struct PathResult {
  DWORD error = ERROR_SUCCESS;
  std::filesystem::path path;
  explicit operator bool() const { return error == ERROR_SUCCESS; }
};

// KESTRAVA_ROOT, else $XDG_DATA_HOME/kestrava, else $HOME/.local/share/kestrava. Created and seeded with
// hosts/, an empty directory.ldif and an empty addresses file where missing, once per root and thread;
// existing files are kept. Failure to create it shows when a caller opens something below it.
std::filesystem::path networkRoot();

// KESTRAVA_COMPUTERNAME, else the Linux host name; without a DNS domain, upper-cased as Windows does.
std::u16string computerName();

// KESTRAVA_USER, else the Linux user name of this process.
std::u16string userName();
// The Linux user name of this process: the account it acts as when KESTRAVA_USER is not set.
std::u16string defaultUserName();

// The canonical (upper-case) name of a computer as written by a caller: a leading "\\" is dropped,
// a DNS name becomes its first label, and "", ".", "localhost" and loopback addresses mean this computer.
// ERROR_INVALID_NAME for a name that cannot be a computer name (path characters, "..", ...);
// ERROR_BAD_NETPATH for any other IP address.
DWORD canonicalComputerName(std::u16string_view name, std::u16string& out);

// True only for the computer that is the Linux host itself, the one that answers from live data.
bool isLocalHost(std::u16string_view name);

// hosts/<NAME>/ of a computer (this computer when empty), created on first use. Spellings that differ only
// in case name one folder; a new folder is named in upper case.
PathResult machineRoot(std::u16string_view name = {});

// The machine root of a computer that exists: this computer's always does (made on first use), another
// must have its folder already or an alias to one (ERROR_BAD_NETPATH otherwise).
PathResult findMachineRoot(std::u16string_view name);
// The machine root of a computer whose folder exists, or an alias of one; nothing is made, not even this
// computer's own (ERROR_BAD_NETPATH).
PathResult existingMachineRoot(std::u16string_view name);

// The name each machine root's computer answers to: the alias a rename gave its folder, else the folder's
// own name. Unsorted.
DWORD machineNames(std::vector<std::u16string>& out);

// A renamed computer keeps its folder: its new name becomes an alias of the folder (kept in
// hosts/aliases), replacing any alias the folder had. A name equal to the folder's own needs none.
DWORD addMachineAlias(std::u16string_view name, const std::filesystem::path& folder);

}  // namespace kes::fs
