#include "platform/machine/facilities.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kes::machine {
namespace {

struct Registered {
  std::mutex mutex;
  std::vector<const Facility& (*)()> givers;
  std::once_flag listed;
  std::vector<const Facility*> facilities;
};

// Made on first use: registrations run during static initialisation, in no set order.
Registered& registered() {
  static Registered* all = new Registered;  // outlives threads still running at exit
  return *all;
}

}  // namespace

bool registerFacility(const Facility& (*facility)()) {
  Registered& r = registered();
  const std::lock_guard lock(r.mutex);
  r.givers.push_back(facility);
  return true;
}

std::span<const Facility* const> facilities() {
  Registered& r = registered();
  // The facilities are asked for only once every file has registered: their seeds may be made late.
  std::call_once(r.listed, [&r] {
    const std::lock_guard lock(r.mutex);
    for (const auto give : r.givers) r.facilities.push_back(&give());
    std::sort(r.facilities.begin(), r.facilities.end(),
              [](const Facility* a, const Facility* b) { return a->name < b->name; });
  });
  return r.facilities;
}

const Facility* findFacility(std::string_view name) {
  for (const Facility* f : facilities())
    if (f->name == name) return f;
  return nullptr;
}

}  // namespace kes::machine
