// The agent's own registry values on a computer ("Software\<company>\<product>\<area>"), read and
// written as lists of texts, the lock that makes one read-change-write of such a value a single step
// among the threads of this process, and the agent's records in the computer's event log. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// "Software\Halbrook Systems\Kestrava v8\<area>".
std::u16string AgentKeyPath(std::u16string_view area);

// Held while a value of one computer is read, changed and written back.
std::unique_lock<std::mutex> LockAgentValue(const machine::Machine& computer, std::u16string_view value);

// The texts of a REG_MULTI_SZ value; the key is created when `create` is set. The registry's codes.
DWORD ReadAgentList(const machine::Machine& computer, std::u16string_view area, std::u16string_view value,
                    std::vector<std::u16string>& out, bool create = false);
// Writes the texts (an empty text would end the list early, so each must hold something).
DWORD WriteAgentList(const machine::Machine& computer, std::u16string_view area, std::u16string_view value,
                     const std::vector<std::u16string>& items);

// One record from any source on the computer's Application log: the Win32 code. A failure is written to
// the trace log ("Failed to register an event for the application <source>." and the error's text).
DWORD ReportEventLogEntry(const machine::Machine& computer, std::u16string_view source, WORD type, DWORD eventId,
                          WORD category, const std::vector<std::u16string>& strings);
// The agent's event source ("Kestrava") reporting on the computer's Application log.
DWORD ReportAgentEvent(const machine::Machine& computer, WORD type, WORD category, DWORD eventId,
                       const std::vector<std::u16string>& strings);
// A warning 6500 of category 2 with one text.
DWORD ReportAgentWarningEvent(const machine::Machine& computer, std::u16string_view text);

}  // namespace kes::collectors
