// Giving the heap's free pages back to the system.
#pragma once

#include <malloc.h>

namespace kes::sync {

// Under a sanitizer the allocator is the sanitizer's own: glibc's heap was never set up, and trimming it
// faults.
inline void trimHeap() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ::malloc_trim(0);
#endif
}

// For a server whose requests run on many threads: a heap arena per thread would keep what each burst of
// clients took, and large buffers (a big request, its decoding, an answer) are mapped on their own and go
// back to the system when freed, since a threshold that grew with them would keep the next ones in the
// arenas. Called at the start of main.
inline void boundServerHeap() {
  ::mallopt(M_ARENA_MAX, 4);
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

}  // namespace kes::sync
