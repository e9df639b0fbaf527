// A worker thread whose end can be awaited with a time-out, the stand-in for a thread handle. Threads
// are never killed: a caller that stops waiting lets the thread run on, and the thread must own (or share)
// everything it uses. Copies refer to one thread; all operations are thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "platform/sync/event.h"

namespace kes::sync {

class Thread {
 public:
  Thread() = default;  // a null handle
  static Thread start(std::function<void()> body);

  explicit operator bool() const { return static_cast<bool>(done_); }
  // WAIT_OBJECT_0 once the body has returned, WAIT_TIMEOUT, or WAIT_FAILED on a null handle.
  DWORD wait(DWORD ms) const { return done_.wait(ms); }

 private:
  Event done_;
};

}  // namespace kes::sync
