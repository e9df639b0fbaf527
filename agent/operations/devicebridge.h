// Command 112's device action: on a 64-bit computer the agent runs it in the device bridge (one
// bridgewright process per request, started as SYSTEM from the agent's folder, the request on its command
// line), otherwise it changes the device itself. Stateless; several requests may run bridges at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/retcode.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "records/o64baction.h"

namespace kes::agent {

inline constexpr DWORD kBridgeTimeoutMs = 60000;

// Starts "Bridgewright.exe" of the agent's folder with "-DATA:" and the record's hex text and waits up to
// timeoutMs: a Win32 retcode with the launch result (1460 when the bridge outlives the wait; it is not
// ended), and exitCode the bridge's code. A missing agent folder or program gives ERROR_FILE_NOT_FOUND.
retcode LaunchDeviceBridge(const machine::Machine& computer, const SRVBRIDGE_32to64::O64bAction& record,
                                        DWORD timeoutMs, DWORD& exitCode);

// Enables (disableFlag 0) or disables (any other) the device: the HRESULT form W(result) of the launch
// result, else of the bridge's code, or of the direct change on a computer that is not 64-bit. An id with a
// NUL names no device (1200).
HRESULT RunDeviceCommand(const machine::Machine& computer, std::u16string_view instanceId, std::int32_t disableFlag,
                         DWORD timeoutMs = kBridgeTimeoutMs);

}  // namespace kes::agent
