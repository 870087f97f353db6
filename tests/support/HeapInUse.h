// The heap the process holds right now, reserved blocks counted whole whether or not their
// pages were touched: what the sanitizer's allocator counts in the sanitizer builds, and
// glibc's in-use and mapped bytes otherwise.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (its header does not come with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define KELN_TEST_SANITIZED_HEAP 1
#else
#define KELN_TEST_SANITIZED_HEAP 0
#endif

namespace keln::test {

inline std::size_t HeapInUse() {
#if KELN_TEST_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace keln::test
