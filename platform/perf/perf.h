// Memory status and performance counters of a simulated computer, as GlobalMemoryStatusEx and PDH answer
// them, over the objects the system reads: Memory, System, Process, Processor, LogicalDisk, PhysicalDisk
// and Network Interface. The Linux host's root reads /proc, /sys and statvfs; every other root reads the
// `performance` facility's fixture rows (its memory row and counter values), its fixed volumes giving
// LogicalDisk. Rate counters need two samples: the first answers PDH_INVALID_DATA. The free functions
// are thread-safe; a CounterQuery belongs to one thread at a time, like a PDH query handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/pdh.h"

namespace kes::perf {

// The `performance` facility: tables memory (one row) and counter_value (object, instance, counter,
// value).
const machine::Facility& performanceFacility();

// GlobalMemoryStatusEx.
DWORD globalMemoryStatusEx(const machine::Machine& machine, MEMORYSTATUSEX& out);

// Names may be English or in the system language (translated back through the name tables).
// PdhEnumObjectItems: the object's counters and its instances, without "_Total" and loopback interfaces.
// PDH_CSTATUS_NO_OBJECT for an object the computer does not count.
PDH_STATUS enumObjectItems(const machine::Machine& machine, std::u16string_view object,
                           std::vector<std::u16string>& counters, std::vector<std::u16string>& instances);

// The system language as the counter-name tables name it: GetSystemDefaultLangID() & 0x3FF in lower-case
// hex, three digits ("009" English, "007" German), from the root's "Nls\Language" value "Default".
std::u16string systemLanguageCode(const machine::Machine& machine);

// The counter-name table of a language, as HKEY_PERFORMANCE_DATA's "Counter <code>" gives it: index and
// name pairs. "009" is the English table of every object and counter counted here; another language's
// comes from the root's registry (Perflib\<code>, value "Counter", alternating index and name texts).
// ERROR_FILE_NOT_FOUND when the root has none; ERROR_FILE_CORRUPT for an index that is no number.
DWORD counterNameTable(const machine::Machine& machine, std::u16string_view languageCode,
                       std::vector<std::pair<DWORD, std::u16string>>& out);

// PdhGetFormattedCounterValue's answer.
struct CounterValue {
  PDH_STATUS cStatus = PDH_CSTATUS_INVALID_DATA;
  LONG longValue = 0;
  double doubleValue = 0;
  LONGLONG largeValue = 0;
};

class CounterQuery {
 public:
  CounterQuery() = default;
  // PdhOpenQuery on a computer.
  static PDH_STATUS open(const machine::Machine& machine, CounterQuery& out);

  // PdhAddCounter of "\Object(Instance)\Counter" or "\Object\Counter": its index in `index`.
  // PDH_CSTATUS_BAD_COUNTERNAME for a malformed path, PDH_CSTATUS_NO_OBJECT, PDH_CSTATUS_NO_COUNTER,
  // PDH_CSTATUS_NO_INSTANCE for what the computer does not count.
  PDH_STATUS addCounter(std::u16string_view path, DWORD& index);
  // PdhCollectQueryData: one sample of every counter, timed by the machines' clock.
  PDH_STATUS collect();
  // PdhGetFormattedCounterValue with PDH_FMT_LONG, PDH_FMT_DOUBLE or PDH_FMT_LARGE. PDH_INVALID_DATA for a
  // rate counter with fewer than two samples, PDH_NO_DATA when the computer has no value for it,
  // PDH_INVALID_HANDLE for an unknown index.
  PDH_STATUS formattedValue(DWORD index, DWORD format, CounterValue& out) const;
  // PdhCloseQuery: the counters are gone.
  void close();

 private:
  struct Sample {
    bool present = false;
    double value = 0;       // an instantaneous value, or a rate counter's running total
    double base = 0;        // a rate counter's second running total (processor ticks), 0 when time is the base
    ULONGLONG timeMs = 0;
  };
  struct Counter {
    std::u16string object;
    std::u16string instance;
    std::u16string name;
    bool rate = false;
    int samples = 0;
    Sample previous, current;
  };
  machine::Machine machine_;
  std::vector<Counter> counters_;
};

}  // namespace kes::perf
