// What a pooled thread clears before each function it runs, so the function starts as on a new thread:
// the last error, and each piece of thread-local state above this floor that a function may set and leave
// behind (the impersonation token, the journal's actor …), which registers how it is cleared in the file
// that keeps it. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "platform/win32/types.h"

namespace kes::sync {

using ThreadStateReset = void (*)();
// What puts one kind of state back as it was taken.
using ThreadStateRestore = std::function<void()>;
// Takes one kind of state off the calling thread, leaving it as its reset would.
using ThreadStateTake = ThreadStateRestore (*)();

// Adds a way to clear one kind of thread state, and to take it off the thread and put it back (none: it is
// only cleared); meant to initialise a namespace-scope constant of the file that keeps the state, so
// whatever links the state also links its reset. Always true.
bool registerThreadStateReset(ThreadStateReset reset, ThreadStateTake take = nullptr);

// Clears the last error and every registered kind of state on the calling thread.
void resetThreadState();

// While one lives, the calling thread runs as a pooled thread's next function does, with the last error and
// every registered kind of state cleared; at its end what that left is cleared and the thread's own state put
// back. For work run in its caller's stead: it gets neither the caller's rights nor its other state, and
// leaves the caller as it found it.
class ThreadStateSetAside {
 public:
  ThreadStateSetAside();
  ~ThreadStateSetAside();
  ThreadStateSetAside(const ThreadStateSetAside&) = delete;
  ThreadStateSetAside& operator=(const ThreadStateSetAside&) = delete;

 private:
  DWORD lastError_;
  std::vector<ThreadStateRestore> restores_;
};

using RequestDue = std::optional<std::chrono::steady_clock::time_point>;

// When the request this thread runs in its caller's stead must end (the caller's own time limit): waits on
// the network made for it end by then, so the caller gets its answer at the limit as it would from a wait of
// its own. None outside such a request.
RequestDue requestDue();

// Sets the calling thread's request due for its lifetime, unless one it runs inside comes first, and puts
// the earlier one back.
class RequestDueScope {
 public:
  explicit RequestDueScope(RequestDue due);
  ~RequestDueScope();
  RequestDueScope(const RequestDueScope&) = delete;
  RequestDueScope& operator=(const RequestDueScope&) = delete;

 private:
  RequestDue earlier_;
};

}  // namespace kes::sync
