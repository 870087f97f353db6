#pragma once

#include <cstddef>
#include <memory>

#include "morva/Export.h"

namespace morva::allocator {

// A block of bytes, held by std::shared_ptr. Either it owns a recycled allocation
// (Create, Allocate) or it views foreign bytes that `owner` keeps alive:
//   auto m = RecycledMemory::Create(0); m->Free();
//   m->data = bytes; m->size = n; m->owner = holderOfBytes;
class MORVA_API RecycledMemory {
 public:
  // A block of n bytes (contents unspecified); n = 0 gives an empty block (data null).
  // Raises std::bad_alloc when the memory cannot be had.
  static std::shared_ptr<RecycledMemory> Create(std::size_t n);

  RecycledMemory(const RecycledMemory&) = delete;
  RecycledMemory& operator=(const RecycledMemory&) = delete;
  ~RecycledMemory();

  // Replaces the contents by n fresh bytes (the previous allocation is recycled, a
  // previous owner released). False when the memory cannot be had; the block is then empty.
  bool Allocate(std::size_t n);
  // Recycles the own allocation and releases the owner: data null, size 0. Foreign
  // bytes (set through data) are never freed by the block, only their owner released.
  void Free();
  std::size_t Size() const { return size; }

  unsigned char* data = nullptr;
  std::size_t size = 0;
  std::shared_ptr<void> owner;

 private:
  struct Shared;  // makes the block and its shared count one allocation
  RecycledMemory() = default;

  unsigned char* mAllocation = nullptr;
  std::size_t mAllocationSize = 0;
};

using RecycledMemoryPtr = std::shared_ptr<RecycledMemory>;
using ConstRecycledMemoryPtr = std::shared_ptr<const RecycledMemory>;

}  // namespace morva::allocator
