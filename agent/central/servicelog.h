// The service log of the central-server client and the settings readers: warnings and errors written to
// the served computer's Application log under the source "Kestrava" (category 3, event 6544) as one line
// "<time> - <program> #\t<text>", and the system's text of a Win32 code. Keeps no state; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/eventlog/eventlog.h"
#include "platform/machine/machine.h"
#include "platform/win32/time.h"
#include "platform/win32/types.h"

namespace kes::agent::central {

constexpr WORD kServiceEventCategory = 3;
constexpr DWORD kServiceEventId = 6544;
// A report is cut to this many characters, between characters.
constexpr std::size_t kServiceEventMaxText = 511;

// "month/day/year - hour:minute:second - <program> #\t<text>", no leading zeros.
std::u16string FormatServiceEventLine(const SYSTEMTIME& local, std::u16string_view program, std::u16string_view text);

// Event types are the event log's (error 1, warning 2, information 4).
// Writes the line to the computer's event log: the Win32 result, otherwise ignored.
DWORD WriteServiceEventLog(const machine::Machine& computer, std::u16string_view line, WORD type);

// Formats the line with this process's local time and program name and, when toEventLog, writes it. An
// empty text reports nothing.
void ReportServiceEvent(const machine::Machine& computer, WORD type, bool toEventLog, std::u16string_view text);

// The system's message without its closing full stop and line break; "Error 0x<code>" when the system
// has fewer than three characters to say.
std::u16string GetSystemErrorText(DWORD code);

}  // namespace kes::agent::central
