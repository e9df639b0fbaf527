#include "platform/machine/facilities.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kes::machine {
namespace {

struct Registered {
  std::mutex mutex;
  std::vector<const Facility& (*)()> givers;
  std::once_flag listed;
  bool frozen = false;  // the list is made: a facility registered now would be in no store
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
  if (r.frozen) {
    // Code loaded after the stores were made: its tables would silently be missing from every store.
    std::fprintf(stderr,
                 "kestrava: the facility \"%.*s\" registered after the list of facilities was made; a facility "
                 "registers as its file's code starts, before any store is opened\n",
                 static_cast<int>(facility().name.size()), facility().name.data());
    std::abort();
  }
  r.givers.push_back(facility);
  return true;
}

std::span<const Facility* const> facilities() {
  Registered& r = registered();
  // The facilities are asked for only once every file has registered: their seeds may be made late.
  std::call_once(r.listed, [&r] {
    const std::lock_guard lock(r.mutex);
    r.frozen = true;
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
