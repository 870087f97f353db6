#pragma once

#include <cstddef>
#include <cstring>

#include "morva/allocator/RecycledMemory.h"

namespace morva::utility::detail {

// Output of a compression or decompression run: one recycled block that grows as zlib
// fills it. Take gives the bytes written, in a block of about their size.
class ByteSink {
 public:
  // False when the memory cannot be had.
  bool Reserve(std::size_t capacity) {
    if (mBlock && capacity <= mBlock->size) return true;
    allocator::RecycledMemoryPtr grown;
    try {
      grown = allocator::RecycledMemory::Create(capacity);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (mUsed != 0) std::memcpy(grown->data, mBlock->data, mUsed);
    mBlock = std::move(grown);
    return true;
  }
  // Room for at least `wanted` more bytes, growing by doubling.
  bool Ensure(std::size_t wanted) {
    const std::size_t capacity = mBlock ? mBlock->size : 0;
    if (capacity - mUsed >= wanted) return true;
    if (wanted > (std::size_t{1} << 62)) return false;
    std::size_t next = capacity < 4096 ? 4096 : capacity;
    while (next - mUsed < wanted) next *= 2;
    return Reserve(next);
  }

  unsigned char* Free() noexcept { return mBlock->data + mUsed; }
  std::size_t FreeSize() const noexcept { return mBlock ? mBlock->size - mUsed : 0; }
  void Commit(std::size_t count) noexcept { mUsed += count; }
  std::size_t Used() const noexcept { return mUsed; }

  // Null when the memory cannot be had. A block much larger than its contents is
  // copied into one that fits, so that a long-lived result does not pin the slack.
  allocator::RecycledMemoryPtr Take() {
    allocator::RecycledMemoryPtr result;
    try {
      if (!mBlock || mUsed == 0) {
        result = allocator::RecycledMemory::Create(0);
      } else if (mBlock->size - mUsed > mUsed / 4 && mBlock->size - mUsed > 4096) {
        result = allocator::RecycledMemory::Create(mUsed);
        std::memcpy(result->data, mBlock->data, mUsed);
      } else {
        result = std::move(mBlock);
        result->size = mUsed;
      }
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    mBlock.reset();
    mUsed = 0;
    return result;
  }

 private:
  allocator::RecycledMemoryPtr mBlock;  // its size is the capacity until Take
  std::size_t mUsed = 0;
};

}  // namespace morva::utility::detail
