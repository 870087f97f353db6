/*
 * Holds a buffer from MemoryRecycler until Free, reallocation or destruction; when memory runs
 * out, Create throws whereas Allocate returns false.
 */
#include "morva/allocator/RecycledMemory.h"

#include <new>

#include "morva/allocator/MemoryRecycler.h"

namespace morva::allocator {

struct RecycledMemory::Shared : RecycledMemory {
  Shared() = default;
};

std::shared_ptr<RecycledMemory> RecycledMemory::Create(std::size_t n) {
  std::shared_ptr<RecycledMemory> block = std::allocate_shared<Shared>(STLAllocator<Shared>());
  if (n != 0 && !block->Allocate(n)) throw std::bad_alloc();
  return block;
}

RecycledMemory::~RecycledMemory() { Free(); }

bool RecycledMemory::Allocate(std::size_t n) {
  // The old block goes first, so a failed call leaves the object empty.
  Free();
  if (n == 0) return true;
  try {
    std::size_t actual = 0;
    mAllocation = static_cast<unsigned char*>(MemoryRecycler::Allocate(n, actual));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Keeps the requested size, from which Recycle finds the same class: 17 bytes come from and
  // return to the 20-byte class.
  mAllocationSize = n;
  data = mAllocation;
  size = n;
  return true;
}

void RecycledMemory::Free() {
  if (mAllocation) {
    MemoryRecycler::Recycle(mAllocation, mAllocationSize);
    mAllocation = nullptr;
    mAllocationSize = 0;
  }
  data = nullptr;
  size = 0;
  owner.reset();
}

}  // namespace morva::allocator
