// The shell's "open" verb for a file of this host: handed to the desktop's opener (xdg-open), or to a
// hook that a test or a host sets in its place. Thread-safe; the opener runs as a process of its own
// and is never waited for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace kes::shell {

// ShellExecute's values: above 32 once the file was handed over, else an error code.
constexpr std::intptr_t SE_ERR_FNF = 2;
constexpr std::intptr_t SE_ERR_NOASSOC = 31;
constexpr std::intptr_t kOpenStarted = 42;

using OpenHook = std::function<std::intptr_t(const std::filesystem::path& file)>;

// Replaces the opener; an empty hook goes back to xdg-open.
void setOpenHook(OpenHook hook);

// Opens the file with the hook, or with xdg-open: SE_ERR_FNF for a missing file, SE_ERR_NOASSOC when
// the opener cannot be started, kOpenStarted once it runs.
std::intptr_t openFile(const std::filesystem::path& file);

}  // namespace kes::shell
