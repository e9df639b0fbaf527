// The remote-control requests the agent answers itself: 51, the installed remote-control components
// (the server "KestaRMS.EXE" and hook "KesRMHook.dll" in the agent's folder, the applet "KesCPL.CPL" in
// the Windows folder's system32) with their last-write times. Thread-safe.
#pragma once

#include <span>

#include "agent/operations/handlers.h"
#include "platform/win32/time.h"

namespace kes::agent::sessions {

// The three files' last-write times in that order; false at the first missing file.
bool GetRemoteControlComponentTimes(const machine::Machine& computer, FILETIME& server, FILETIME& hook,
                                    FILETIME& applet);

DWORD GetRemoteControlVersions(KesCSFrame& frame, const operations::OperationRequest& request);  // 51

}  // namespace kes::agent::sessions
