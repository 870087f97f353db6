#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

#include "morva/Export.h"

namespace morva::allocator {

// Size-classed recycling of memory blocks. Freed blocks are kept per size class
// (bounded) and handed out again, so that the steady traffic of strings, maps and
// payloads does not go back to the system allocator each time.
class MORVA_API MemoryRecycler {
 public:
  // At least n bytes; actual receives the usable size of the block (its size class).
  // Raises std::bad_alloc when the memory cannot be had.
  static void* Allocate(std::size_t n, std::size_t& actual);
  // Gives a block back; n is the size asked of Allocate or the actual size it gave.
  static void Recycle(void* p, std::size_t n) noexcept;
};

// Standard allocator on MemoryRecycler; stateless, so all instances compare equal.
template <class T>
class STLAllocator {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  template <class U>
  struct rebind {
    using other = STLAllocator<U>;
  };

  STLAllocator() noexcept = default;
  template <class U>
  STLAllocator(const STLAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    // Blocks carry the alignment of the global operator new, no more.
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned type");
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    std::size_t actual = 0;
    return static_cast<T*>(MemoryRecycler::Allocate(n * sizeof(T), actual));
  }
  void deallocate(T* p, std::size_t n) noexcept { MemoryRecycler::Recycle(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const STLAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const STLAllocator<U>&) const noexcept {
    return false;
  }
};

// Allocator for small fixed-size objects (messages, nodes); Dispose takes the size
// that was asked of Allocate.
class MORVA_API SmallBlockAllocator {
 public:
  static void* Allocate(std::size_t n);
  static void Dispose(void* p, std::size_t n) noexcept;
};

// Base that gives a class the small-block allocator as its new and delete.
template <class T>
class Allocated {
 public:
  static void* operator new(std::size_t n) { return SmallBlockAllocator::Allocate(n); }
  static void operator delete(void* p, std::size_t n) noexcept { SmallBlockAllocator::Dispose(p, n); }
};

}  // namespace morva::allocator
