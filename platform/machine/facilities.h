// Every facility kept in machine.db, in one table: each simulated facility adds its row here. Used where
// all of them matter (the seed fuzz target, seeding a whole root). Constant data; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "platform/machine/facility.h"

namespace kes::machine {

std::span<const Facility* const> facilities();
// Nothing for an unknown name.
const Facility* findFacility(std::string_view name);

}  // namespace kes::machine
