// Every facility kept in machine.db: each simulated facility registers itself here, in the file that
// declares it, so the store knows none of the facilities above it. Used where all of them matter (the
// seed fuzz target, seeding a whole root); the platform's library is linked whole into every program, so
// each has them all. Thread-safe once static initialisation is over.
#pragma once

#include <span>
#include <string_view>

#include "platform/machine/facility.h"

namespace kes::machine {

// Adds a facility, by the function that gives it; meant to initialise a namespace-scope constant of the
// facility's own file. Always true: a facility registered once facilities() has made its list is said on
// standard error and ends the process, since no store would ever hold it.
bool registerFacility(const Facility& (*facility)());

// Every facility registered, in name order.
std::span<const Facility* const> facilities();
// Nothing for an unknown name.
const Facility* findFacility(std::string_view name);

}  // namespace kes::machine
