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

}  // namespace kes::sync
