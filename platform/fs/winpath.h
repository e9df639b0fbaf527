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
// %ProgramData%), named without case; any other %NAME% stays as written.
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

// Back again: a path on a drive of `computer` (this computer when empty) gives "C:\A\B", one on another
// computer's drive "\\HOST\C$\A\B"; a relative path only has its separators converted.
// ERROR_BAD_PATHNAME for an absolute path that is on no drive of a machine root.
WindowsPathResult toWindowsPath(const std::filesystem::path& path, std::u16string_view computer = {});

}  // namespace kes::fs
