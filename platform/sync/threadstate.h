// What a pooled thread clears before each function it runs, so the function starts as on a new thread:
// the last error, and each piece of thread-local state above this floor that a function may set and leave
// behind (the impersonation token, the journal's actor …), which registers how it is cleared in the file
// that keeps it. Thread-safe.
#pragma once

namespace kes::sync {

using ThreadStateReset = void (*)();

// Adds a way to clear one kind of thread state; meant to initialise a namespace-scope constant of the
// file that keeps the state, so whatever links the state also links its reset. Always true.
bool registerThreadStateReset(ThreadStateReset reset);

// Clears the last error and every registered kind of state on the calling thread.
void resetThreadState();

}  // namespace kes::sync
