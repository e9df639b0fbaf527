#include "platform/sync/threadstate.h"

#include <mutex>
#include <vector>

#include "platform/win32/errors.h"

namespace kes::sync {
namespace {

struct Resets {
  std::mutex mutex;
  std::vector<ThreadStateReset> all;
};

// Made on first use: registrations run during static initialisation, in no set order.
Resets& resets() {
  static Resets* registered = new Resets;  // outlives threads still running at exit
  return *registered;
}

}  // namespace

bool registerThreadStateReset(ThreadStateReset reset) {
  Resets& r = resets();
  const std::lock_guard lock(r.mutex);
  r.all.push_back(reset);
  return true;
}

namespace {
thread_local RequestDue tRequestDue;
}

RequestDue requestDue() { return tRequestDue; }

// A request inside another keeps the outer one's limit when that comes first.
RequestDueScope::RequestDueScope(RequestDue due) : earlier_(tRequestDue) {
  if (!earlier_ || (due && *due < *earlier_)) tRequestDue = due;
}

RequestDueScope::~RequestDueScope() { tRequestDue = earlier_; }

void resetThreadState() {
  win32::setLastError(ERROR_SUCCESS);
  Resets& r = resets();
  const std::lock_guard lock(r.mutex);
  for (const ThreadStateReset reset : r.all) reset();
}

}  // namespace kes::sync
