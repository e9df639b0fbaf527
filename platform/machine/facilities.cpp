#include "platform/machine/facilities.h"

#include "platform/machine/faults.h"

namespace kes::machine {
namespace {

const Facility* const kFacilities[] = {
    &faultFacility(),
};

}  // namespace

std::span<const Facility* const> facilities() { return kFacilities; }

const Facility* findFacility(std::string_view name) {
  for (const Facility* f : kFacilities)
    if (f->name == name) return f;
  return nullptr;
}

}  // namespace kes::machine
