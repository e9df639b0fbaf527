// Hives and the names the registry accepts for keys and values, shared by the store and the .reg reader
// so both refuse the same input. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace kes::registry {

enum class Hive { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

constexpr std::size_t kMaxKeyNameLength = 255;     // characters of one key name
constexpr std::size_t kMaxValueNameLength = 16383;  // characters of a value name
constexpr std::size_t kMaxKeyDepth = 512;           // names in one key path

// "HKEY_LOCAL_MACHINE" ...
std::u16string_view hiveName(Hive hive);
// The full names and the short ones (HKLM, HKCU, HKCR, HKU, HKCC), without case.
bool hiveFromName(std::u16string_view name, Hive& out);

// Splits "A\B\C" into its names; "" gives none. ERROR_INVALID_PARAMETER for an empty name (a leading,
// doubled or trailing "\"), a name longer than kMaxKeyNameLength or holding a zero, or a path deeper
// than kMaxKeyDepth.
DWORD splitKeyPath(std::u16string_view path, std::vector<std::u16string_view>& names);

// "" is the default value.
bool validValueName(std::u16string_view name);

}  // namespace kes::registry
