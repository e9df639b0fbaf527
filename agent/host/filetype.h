// The agent's file-type registration: an extension's ProgID with its icon and open command under
// "Software\Classes" of the machine or of the active session's user, and its removal. Values are
// written through the collectors' registry paths, so each change is journalled. Thread-safe.
#pragma once

#include <string_view>

#include "platform/machine/machine.h"
#include "platform/sync/thread.h"
#include "platform/win32/types.h"

namespace kes::agent::host {

// Every text must be non-empty (ERROR_INVALID_DATA, 13, otherwise). Both earlier registrations of the
// extension go first; then the ProgID's "DefaultIcon" and "Shell\Open\Command" and the extension's
// ProgID, each a REG_SZ default value: the last write's code. With `async` the work runs on a thread of
// its own and the answer is 0 at once; `worker` (may be null) receives the thread, so a caller can wait
// for it before it removes the type again.
DWORD RegisterFileAssociation(const machine::Machine& computer, std::u16string_view extension,
                              std::u16string_view progId, std::u16string_view openCommand,
                              std::u16string_view iconText, bool machineWide, bool async,
                              sync::Thread* worker = nullptr);
// The extension's key with everything below it (the ProgID's key stays). ERROR_INVALID_DATA for an empty
// extension. There is no shell to notify here, so `notify` changes nothing.
DWORD DeleteFileAssociation(const machine::Machine& computer, std::u16string_view extension, bool machineWide,
                            bool notify);

}  // namespace kes::agent::host
