// What a new registry store of a machine root holds: the base registry (base.reg, compiled in), the
// computer's names (the root's folder name, or on the Linux host's root its Linux names), then the root's
// own seed/registry.reg. Internal to platform/registry; runs inside the store's creation transaction.
#pragma once

#include <filesystem>

#include "platform/win32/types.h"

namespace kes::registry {

class Store;

// ERROR_FILE_CORRUPT for a seed/registry.reg that is no .reg text, or that the store refuses.
DWORD seedStore(Store& store, const std::filesystem::path& machineRoot);

}  // namespace kes::registry
