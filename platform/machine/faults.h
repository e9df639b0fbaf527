// Scripted faults of a machine root: rows (facility, op, key, code, remaining, delayMs) from
// seed/faults.json or added by tests. Every operation asks first; a matching row with calls remaining
// uses one of them atomically across processes, and the operation waits delayMs on the machines' clock,
// answers the code and changes nothing. A row of code 0 with a delay only slows the operation: it waits,
// then runs as usual. An empty op or key matches any; remaining below 0 never runs out. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/facility.h"

namespace kes::machine {

class Transaction;

struct Fault {
  std::u16string facility;
  std::u16string op;
  std::u16string key;
  DWORD code = ERROR_GEN_FAILURE;
  LONG remaining = 1;
  DWORD delayMs = 0;
};

// The facility that keeps the faults ("faults", table "faults").
const Facility& faultFacility();

// Inside an operation's transaction: the first fault matching it. With `consume` its count is used and
// the match reported; without, only whether one matches. ERROR_SUCCESS in `code` when none does, or
// when the match only delays (`delayMs` non-zero).
DWORD matchFault(Transaction& tx, std::string_view facility, std::string_view op, std::u16string_view key, bool consume,
                 DWORD& code, DWORD& delayMs);

}  // namespace kes::machine
