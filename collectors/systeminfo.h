// Which Windows a computer runs: the 64-bit test and the version tests the agent's collectors branch on.
// Version answers come from the computer's identity; the 64-bit answer is read once per machine root and
// kept. Safe from any thread.
#pragma once

#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// An IA64 or AMD64 processor; false when the identity cannot be read.
bool IsWindows64Bit(const machine::Machine& computer);
// The major version above `major`, or equal with the minor version at least `minor`; false when the
// version cannot be read.
bool IsOSVersionAtLeast(const machine::Machine& computer, DWORD major, DWORD minor);
bool IsVistaOrLater(const machine::Machine& computer);

}  // namespace kes::collectors
