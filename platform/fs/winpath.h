// Windows paths onto machine roots and back: the one place that converts drive letters, UNC names and
// separators. Folders that exist are matched without case, as Windows does. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs/root.h"

namespace kes::fs {

// A Windows path, or the Win32 code saying why there is none.
struct WindowsPathResult {
  DWORD error = ERROR_SUCCESS;
  std::u16string path;
  explicit operator bool() const { return error == ERROR_SUCCESS; }
};

// "C:", the system drive of every simulated computer.
std::u16string_view systemDrive();

// Expands the system's own variables (%SystemDrive%, %SystemRoot%, %windir%, %ProgramFiles%,
// %ProgramData%), named without case; any other %NAME% stays as written. Always expanded whole: the values
// are few and fixed, so a text grows by a quarter at most.
std::u16string expandSystemVariables(std::u16string_view text);

// How a path's last component is taken when it is a link.
enum class LastLink {
  Follow,  // like every other component
  Name,    // the link itself, not followed: for removing or renaming it
};

// True for one name that a folder of a Windows drive can hold: not empty, "." or "..", and free of the
// separators, ":" and the other characters Windows forbids in names. A Linux name may hold any of them;
// joined into a Windows path it would name another file, outside the folder.
bool isFileName(std::u16string_view name);

// True for a name Windows takes for a device in every folder ("NUL", "com1.txt", "Aux .log", "CONIN$"):
// here it would be a file of that name, which no Windows program means.
bool isDeviceName(std::u16string_view name);

// "C:\A\B" -> <machine root of computer>/drive_c/A/B, likewise for other letters; "\A" is on the system
// drive; "\\HOST\D$\X" is on HOST's machine root (ADMIN$ is C:\Windows, any other share one of HOST's
// disk shares); "/" counts as "\"; system variables are expanded first. A relative path only has its
// separators converted. A link on the way is followed only to a place inside its drive's folder, so a
// path never leads off the drive it names.
// Errors: ERROR_BAD_PATHNAME when ".." climbs above the drive or the share (or for device paths),
// ERROR_INVALID_NAME for characters Windows forbids, ERROR_BAD_NETPATH / ERROR_BAD_NET_NAME for an unknown
// computer or share, ERROR_ACCESS_DENIED for a computer the thread's token may not reach
// (accounts::authorizeComputer); ERROR_BAD_PATHNAME also for a link that leads off the drive, nowhere or in a circle.
PathResult fromWindowsPath(std::u16string_view windowsPath, std::u16string_view computer = {},
                           LastLink last = LastLink::Follow);

// The shares and the thread's token stand on floors above this one, so they hand in their rules when
// their code is linked in (netapi/shares.cpp, accounts/token.cpp). Until then no disk share is found
// (ERROR_BAD_NET_NAME) and every computer's drives are refused (ERROR_ACCESS_DENIED): nothing is reached
// unchecked.
using ShareResolver = DWORD (*)(std::u16string_view computer, std::u16string_view share, std::u16string& path);
using ComputerAuthorizer = DWORD (*)(std::u16string_view computer);
bool resolveSharesWith(ShareResolver resolver);
bool authorizeComputersWith(ComputerAuthorizer authorizer);
// The computers' rule handed in, for the stores above the drives: ERROR_ACCESS_DENIED until it is.
DWORD authorizeComputer(std::u16string_view computer);

// For tests of the window between a check and the use after it: the observer sees each path
// fromWindowsPath is about to check (Checking, the Windows form's host path unknown yet: empty) and each
// it mapped (Checked), on the calling thread. nullptr for none, as in every program.
enum class MappingStep { Checking, Checked };
using MappingObserver = void (*)(MappingStep step, const std::filesystem::path& mapped);
void observeMapping(MappingObserver observer);

// Opens a Windows path as fromWindowsPath maps it, with open(2)'s flags and mode, beneath its drive's
// folder: the path is opened from the drive's folder with the kernel refusing any step that leaves it
// (openat2 RESOLVE_BENEATH; where the kernel lacks it, component by component with O_NOFOLLOW, so no link
// is followed at all). A link swapped in after the path was mapped cannot take the open off the drive.
// fd is the open descriptor (close-on-exec), -1 on failure. Errors: those of fromWindowsPath;
// ERROR_BAD_PATHNAME for a step that would leave the drive; otherwise the open's errno as a Win32 code.
DWORD openWindowsPath(std::u16string_view windowsPath, std::u16string_view computer, int flags, unsigned mode, int& fd);
// The same for a path fromWindowsPath mapped earlier: what its check found may have changed since.
DWORD openMappedPath(const std::filesystem::path& mapped, int flags, unsigned mode, int& fd);
// Whether a path of this host lies on a machine root's drive ("<root>/hosts/NAME/drive_X/...").
bool onDrive(const std::filesystem::path& path);
// A path of this host that may lie on a machine root's drive: opened as openMappedPath opens when it does,
// as open(2) opens it otherwise (ERROR_FILE_NOT_FOUND style codes from its errno).
DWORD openHostPath(const std::filesystem::path& path, int flags, unsigned mode, int& fd);

// Back again: a path on a drive of `computer` (this computer when empty) gives "C:\A\B", one on another
// computer's drive "\\HOST\C$\A\B"; a relative path only has its separators converted.
// ERROR_BAD_PATHNAME for an absolute path that is on no drive of a machine root.
WindowsPathResult toWindowsPath(const std::filesystem::path& path, std::u16string_view computer = {});

}  // namespace kes::fs
