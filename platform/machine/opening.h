// What every facility's handle does the same way: its declaration joined to its compiled-in base seed,
// the handle opened on a computer's machine root, and a list of rows read through it. Thread-safe.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine/facility.h"
#include "platform/machine/machine.h"

namespace kes::machine {

// The declaration with its base seed, made on first use: the seed is compiled into a translation unit
// of its own, so it cannot be part of the constant.
template <const Facility& Declared, const std::string_view& BaseSeed>
const Facility& seededFacility() {
  static const Facility facility = [] {
    Facility f = Declared;
    f.baseSeed = BaseSeed;
    return f;
  }();
  return facility;
}

// A handle made from its Machine, on "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
template <typename Handle>
DWORD openHandle(std::u16string_view computer, Handle& out) {
  Machine machine;
  if (const DWORD err = Machine::open(computer, machine)) return err;
  out = Handle(std::move(machine));
  return ERROR_SUCCESS;
}

// Every row the query answers, each made from the statement by `row`, in the query's order; an empty
// handle is ERROR_INVALID_HANDLE. The rows read before a failure stay.
template <typename Row, typename MakeRow>
DWORD readRows(const Machine& machine, const Facility& facility, std::string_view op, std::string_view query,
               std::vector<Row>& out, MakeRow row) {
  out.clear();
  if (!machine) return ERROR_INVALID_HANDLE;
  return machine.read(facility, op, {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(query);
    while (q.next()) out.push_back(row(q));
    return q.error();
  });
}

}  // namespace kes::machine
