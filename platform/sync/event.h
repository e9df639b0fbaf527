// Win32-style events, multi-object waits and owned mutexes over condition variables.
// Event and Mutex are shared handles: copies refer to one object, which lives while any copy does.
// All operations are thread-safe.
#pragma once

#include <memory>
#include <span>

#include "platform/win32/types.h"

namespace kes::sync {

enum class Reset { Manual, Auto };

class Event {
 public:
  Event() = default;  // a null handle: waits on it fail
  static Event create(Reset reset, bool initiallySet);

  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const Event& other) const { return state_ == other.state_; }

  void set() const;
  void reset() const;
  // WAIT_OBJECT_0 when signalled (an auto-reset event is consumed), WAIT_TIMEOUT, or WAIT_FAILED on a null handle.
  DWORD wait(DWORD ms) const;
  // Whether the event is set, without consuming it.
  bool isSet() const;

  struct State;

 private:
  friend DWORD waitForMultiple(std::span<const Event>, bool, DWORD);
  std::shared_ptr<State> state_;
};

// WaitForMultipleObjects: WAIT_OBJECT_0 + index of the first signalled event in argument order
// (with waitAll: WAIT_OBJECT_0 once all are set, consuming the auto-reset ones together),
// WAIT_TIMEOUT, or WAIT_FAILED when the list is empty or holds a null handle.
DWORD waitForMultiple(std::span<const Event> events, bool waitAll, DWORD ms);

// Win32 mutex: recursive, owned by the thread that acquired it; a release by another thread fails harmlessly.
class Mutex {
 public:
  Mutex();
  // WAIT_OBJECT_0 when acquired, WAIT_TIMEOUT otherwise.
  DWORD wait(DWORD ms) const;
  // True when the caller owned the mutex (one level released).
  bool release() const;
  // How many threads wait to acquire it now: what a test awaits to know a thread is held at it.
  unsigned waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kes::sync
