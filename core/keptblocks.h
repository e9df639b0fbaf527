// Blocks of one size kept by each thread for its next allocations of that size. Handles are made and
// dropped by the hundred for each request a run makes, each with a reference block and a body of its
// own: in bursts of more than the C library keeps per thread, so nearly every one took its slow paths.
// A thread keeps at most kKept blocks; a block freed by another thread than the one that took it joins
// the freeing thread's. What a thread keeps goes back to the heap when it ends.
#pragma once

#include <cstddef>
#include <new>

namespace CoreObjects {

// GCC names the sanitizers by macros, Clang by features.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KES_KEPT_BLOCKS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KES_KEPT_BLOCKS_SANITIZED 1
#endif

#ifdef KES_KEPT_BLOCKS_SANITIZED
// The sanitizers see every block's own allocation and end: a kept block would hide a use after its end.
constexpr std::size_t kKeptBlocksPerThread = 0;
#else
constexpr std::size_t kKeptBlocksPerThread = 256;
#endif

template <std::size_t Size>
class KeptBlocks {
 public:
  static constexpr std::size_t kKept = kKeptBlocksPerThread;

  static void* Take() {
    Kept& kept = tKept;
    if (Free* block = kept.head) {
      kept.head = block->next;
      --kept.count;
      return block;
    }
    return ::operator new(kRoom);
  }

  static void Give(void* block) noexcept {
    if (!block) return;
    Kept& kept = tKept;
    if (kept.ended || kept.count >= kKept) {
      ::operator delete(block);
      return;
    }
    if (kept.count == 0) tEnd.armed = true;  // registers the thread's clean-up on first use
    auto* free = static_cast<Free*>(block);
    free->next = kept.head;
    kept.head = free;
    ++kept.count;
  }

 private:
  struct Free {
    Free* next;
  };
  static constexpr std::size_t kRoom = Size < sizeof(Free) ? sizeof(Free) : Size;

  // Trivially destroyed, so it stays usable while other thread-local objects are destroyed at the
  // thread's end: a block given back then goes to the heap.
  struct Kept {
    Free* head = nullptr;
    std::size_t count = 0;
    bool ended = false;
  };
  struct End {
    bool armed = false;
    ~End() {
      Kept& kept = tKept;
      kept.ended = true;
      while (Free* block = kept.head) {
        kept.head = block->next;
        ::operator delete(block);
      }
      kept.count = 0;
    }
  };

  // Reached without a call to the dynamic loader: the libraries that use them load with the program.
  static inline thread_local Kept tKept __attribute__((tls_model("initial-exec")));
  static inline thread_local End tEnd __attribute__((tls_model("initial-exec")));
};

// Gives a class its allocations from its thread's kept blocks.
#define KES_KEPT_BLOCKS(Type)                                           \
  static void* operator new(std::size_t size) {                         \
    using Kept = ::CoreObjects::KeptBlocks<sizeof(Type)>;               \
    return size == sizeof(Type) ? Kept::Take() : ::operator new(size);  \
  }                                                                     \
  static void operator delete(void* block, std::size_t size) noexcept { \
    if (size == sizeof(Type))                                           \
      ::CoreObjects::KeptBlocks<sizeof(Type)>::Give(block);             \
    else                                                                \
      ::operator delete(block);                                         \
  }

}  // namespace CoreObjects
