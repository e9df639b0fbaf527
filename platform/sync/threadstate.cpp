#include "platform/sync/threadstate.h"

#include <mutex>
#include <vector>

#include "platform/win32/errors.h"

namespace kes::sync {
namespace {

struct Kind {
  ThreadStateReset reset;
  ThreadStateTake take;
};

struct Resets {
  std::mutex mutex;
  std::vector<Kind> all;
};

// Made on first use: registrations run during static initialisation, in no set order.
Resets& resets() {
  static Resets* registered = new Resets;  // outlives threads still running at exit
  return *registered;
}

}  // namespace

bool registerThreadStateReset(ThreadStateReset reset, ThreadStateTake take) {
  Resets& r = resets();
  const std::lock_guard lock(r.mutex);
  r.all.push_back({reset, take});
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
  for (const Kind& kind : r.all) kind.reset();
}

ThreadStateSetAside::ThreadStateSetAside() : lastError_(win32::getLastError()) {
  win32::setLastError(ERROR_SUCCESS);
  Resets& r = resets();
  const std::lock_guard lock(r.mutex);
  restores_.reserve(r.all.size());
  for (const Kind& kind : r.all) {
    if (kind.take) restores_.push_back(kind.take());
    else kind.reset();
  }
}

ThreadStateSetAside::~ThreadStateSetAside() {
  resetThreadState();
  for (const ThreadStateRestore& restore : restores_) restore();
  win32::setLastError(lastError_);
}

}  // namespace kes::sync
