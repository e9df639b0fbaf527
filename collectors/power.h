// Immediate power actions of one computer, carried out as Windows does once the session helpers have
// been told: shut down, restart, log off, stand by, restart in safe mode, hibernate, and log off every
// user. The mapping from the power-action type lives here; routing to the helpers stays with the
// agent. The caller's process must be allowed to shut the computer down. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// "ActType" values.
enum PowerActionType : std::int32_t {
  kPowerShutdown = 1,
  kPowerRestart = 2,
  kPowerLogoff = 3,
  kPowerStandby = 4,
  kPowerState = 5,
  kPowerReport = 7,
  kPowerCancel = 8,
  kPowerSafeModeRestart = 9,
  kPowerHibernate = 10,
  kPowerLogoffAll = 12,
};

// Types 1, 2, 4, 9, 10 act on the computer, 3 logs off `sessionId`, 12 logs off every user session;
// ERROR_INVALID_PARAMETER for any other type. A safe-mode restart marks the boot so that the agent's
// next start clears it; one that does not start takes the safe-mode boot back.
DWORD CarryOutPowerAction(const machine::Machine& computer, std::int32_t actType, bool force, DWORD sessionId);

// The marker (on) that has the agent's next start take the next boots out of safe mode
// (ClearSafeModeBoot), or none (off; no marker is no error). It changes no boot setting itself.
DWORD MarkSafeModeBoot(const machine::Machine& computer, bool on);
bool SafeModeBootMarked(const machine::Machine& computer);

// An action given a time-out, as a session helper starts it: types 1, 2 and 9 after a countdown of
// timeoutSeconds that shows `message` (ERROR_SHUTDOWN_IN_PROGRESS while one counts down already); without
// a countdown, and for the other types, CarryOutPowerAction.
DWORD StartPowerAction(const machine::Machine& computer, std::int32_t actType, DWORD timeoutSeconds,
                       std::u16string_view message, bool force, DWORD sessionId);

}  // namespace kes::collectors
