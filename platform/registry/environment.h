// The environment variables of a computer, as its registry and well-known folders give them, and their
// expansion in a text (ExpandEnvironmentStrings). This stands in for the environment block of the
// caller; environmentVariable is the one look-up to replace when blocks per user exist. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace kes::registry {

// A variable named without case, looked up in this order: the user's "Environment" key; the
// well-known folders and names (SystemRoot, ProgramFiles, ALLUSERSPROFILE, USERPROFILE, APPDATA,
// COMPUTERNAME, USERNAME ...); the system's "Session Manager\Environment" key; then the process
// environment. Registry values of type REG_EXPAND_SZ are expanded; "Path" is the system's followed by
// ";" and the user's. Nothing for an unknown or empty name.
std::optional<std::u16string> environmentVariable(std::u16string_view name);

// Each "%NAME%" of a known variable becomes its value, once: a value is not scanned again. An unknown
// name and a lone "%" stay as written.
std::u16string expandEnvironmentStrings(std::u16string_view text);
// The same on the computer whose registry this is, another's included: its own Environment keys, folders
// and name. The process environment counts only on this computer.
std::u16string expandEnvironmentStrings(const Registry& computer, std::u16string_view text);

}  // namespace kes::registry
