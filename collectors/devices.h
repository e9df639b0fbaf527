// Device actions on one computer's device tree, as the agent and the device bridge carry them out:
// enabling and disabling, removing, and rescanning a devnode, a class's parent or the whole tree. Each
// acts as the calling thread's token (5 for an account that may not change the computer) and is shared
// with the computer's other processes through its device store. Stateless functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "platform/devices/devices.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// The present device with exactly this instance id; nothing when none matches.
std::optional<devices::Device> FindDeviceByInstanceId(const machine::Machine& computer, std::u16string_view instanceId);

// Win32 codes: 0, ERROR_BAD_DEVICE (1200) when no present device has exactly this id, or the store's error.
DWORD ChangeDeviceState(const machine::Machine& computer, std::u16string_view instanceId, bool disable);
// needReboot is set only when the removal asks for a restart.
DWORD RemoveDevice(const machine::Machine& computer, std::u16string_view instanceId, bool& needReboot);
// Re-enumerates the device's devnode, else the parent of the class's first present device, else the root:
// normally when `normal` is set, retrying installations when it is clear. ERROR_INVALID_PARAMETER for a
// class GUID that is empty after its braces or malformed, ERROR_NO_MORE_ITEMS for a class without a
// present device; otherwise the configuration manager's result.
DWORD RescanDevices(const machine::Machine& computer, bool normal, std::u16string_view instanceId,
                    std::u16string_view classGuid);

}  // namespace kes::collectors
