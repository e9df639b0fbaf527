// The agent's histories of one computer kept in its registry: login events as history lines (the
// machine's layout and the user's and central one) with the computer's own login history
// ("RTSrvAudit"), and remote-control sessions as history lines with their history ("RMSAudit"), the
// pending post-session notifications and the event-log records of a session's report. Each change of a
// history is one read-change-write step among the process's threads. Results are Win32 codes.
// Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/dataobject.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

// A time of a history line: local time as "yyyymmddHHMMSS.000000+000", empty for 0.
std::u16string FormatHistoryTime(std::uint64_t seconds);
// The 14 leading digits as local time; 0 for text that holds no such date.
std::uint64_t ParseHistoryTime(std::u16string_view text);

// "Computer|UserName|UserDomain|TimeStart|TimeStart|TimeEnd|IsRDPSess|RDP_ClientMacID"; in both layouts a
// "|" in a text is written as "!".
std::u16string FormatMachineHistoryRecord(const Services::KCoS::Operator::OWinLoginEvent& event);
// "Computer|ComputerDomain|UserName|UserDomain|TimeStart|TimeEnd|IsRDPSess|RDP_ClientMacID|1".
std::u16string FormatUserHistoryRecord(const Services::KCoS::Operator::OWinLoginEvent& event);
// Reads a line of 4, 5, 8 or 9 fields into the cleared event; true when it names a computer and a user.
bool ParseLoginHistoryRecord(std::u16string_view line, Services::KCoS::Operator::OWinLoginEvent event);

// The computer's login history, newest first; lines that do not parse are left out. The list item of
// request 61; an unreadable history is an empty list.
void ReadMachineLoginHistory(const machine::Machine& computer, CoreObjects::ODataObjectList& events);
// A login goes on top; the history is cut to `maximum` lines.
DWORD AddMachineLoginEvent(const machine::Machine& computer, const Services::KCoS::Operator::OWinLoginEvent& event,
                           std::uint32_t maximum);
// The logout replaces its login line and goes on top.
DWORD UpdateMachineLogoutEvent(const machine::Machine& computer,
                               const Services::KCoS::Operator::OWinLoginEvent& event, std::uint32_t maximum);

// "IsNfyPnd|consUser|adminUser|adminMac|ON|start|end|start|end|SessionID[|XtPtIn]", times in seconds.
// A "|" inside a text is written as "!".
std::u16string FormatRemoteControlRecord(const Services::KCoS::Operator::ORCEvent& event);
// True when the line names the administrator, the administrator's computer and a start.
bool ParseRemoteControlRecord(std::u16string_view line, Services::KCoS::Operator::ORCEvent event);
// Complete enough to audit: administrator and computer named.
bool IsRemoteControlEventComplete(const Services::KCoS::Operator::ORCEvent& event);

// Request 62: every valid line, newest first.
void ReadRemoteControlHistory(const machine::Machine& computer, CoreObjects::ODataObjectList& events);
// On top, the history cut to `maximum` lines.
DWORD AppendRemoteControlHistory(const machine::Machine& computer, const Services::KCoS::Operator::ORCEvent& event,
                                 std::uint32_t maximum);
// Whether a session of the console user "DOMAIN\user" (any user when empty) waits for its notification.
DWORD HasPendingNotification(const machine::Machine& computer, std::u16string_view user, bool& pending);
DWORD ClearPendingNotificationsOfUser(const machine::Machine& computer, std::u16string_view user);
// One session's, or every one's for -1.
DWORD ClearPendingNotificationsOfSession(const machine::Machine& computer, DWORD sessionId);
// The event-log record of a report: event 6502 for a start, 6505 for an end. The event log's result.
DWORD ReportRemoteControlEvent(const machine::Machine& computer, const Services::KCoS::Operator::ORCEvent& event);
// The full audit of a report: event 6502 for a start (6505 for an end) in the event log and, for an
// end, the history line. The event log's result.
DWORD AuditRemoteControlEvent(const machine::Machine& computer, const Services::KCoS::Operator::ORCEvent& event,
                              std::uint32_t maximum);

}  // namespace kes::collectors
