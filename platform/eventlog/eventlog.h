// The event logs of a simulated computer: sources registered against a log, events reported with type,
// category, id and strings, numbered per log and stamped from the machines' clock, kept in the `eventlog`
// facility of machine.db. A root keeps the newest 10,000 records, overwriting the oldest as a full
// log does. EventSource and EventLogReader are small copyable handles; their operations are thread-safe
// and shared with the computer's other processes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"

namespace kes::eventlog {

// Event types.
constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// How many records a root keeps.
constexpr std::size_t kMaxRecords = 10000;

// The `eventlog` facility: table eventlog, one row per record.
const machine::Facility& eventLogFacility();

struct EventRecord {
  std::u16string log;
  DWORD recordNumber = 0;
  ULONGLONG timeGenerated = 0;  // FILETIME
  std::u16string source;
  WORD type = EVENTLOG_SUCCESS;
  WORD category = 0;
  DWORD eventId = 0;
  std::vector<std::u16string> strings;
};

class EventSource {
 public:
  EventSource() = default;
  // RegisterEventSource: the source on a computer ("\\NAME", "NAME", or this one when empty), writing to
  // the "Application" log. ERROR_INVALID_PARAMETER for an empty source; Machine::open's codes.
  static DWORD registerSource(std::u16string_view computer, std::u16string_view source, EventSource& out);
  explicit operator bool() const { return static_cast<bool>(machine_); }

  // ReportEvent (no user SID, no raw data): ERROR_INVALID_PARAMETER for an unknown type or more than 256
  // strings. The record's number is given in `recordNumber` when asked for.
  DWORD report(WORD type, WORD category, DWORD eventId, const std::vector<std::u16string>& strings,
               DWORD* recordNumber = nullptr) const;

 private:
  machine::Machine machine_;
  std::u16string source_;
};

// Reads a computer's log, oldest record first.
class EventLogReader {
 public:
  EventLogReader() = default;
  explicit EventLogReader(machine::Machine machine) : machine_(std::move(machine)) {}
  static DWORD open(std::u16string_view computer, EventLogReader& out);
  // Every record of the log ("Application", "System", ...), ascending record numbers.
  DWORD records(std::u16string_view log, std::vector<EventRecord>& out) const;

 private:
  machine::Machine machine_;
};

}  // namespace kes::eventlog
