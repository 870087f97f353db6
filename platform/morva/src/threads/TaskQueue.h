#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "morva/threads/InlineTask.h"

namespace morva::threads::detail {

// A first-in first-out queue of tasks in one block that doubles when full and keeps its
// room: a steady flow of posts allocates nothing, where a deque of 64-byte tasks takes
// and frees a block every eight. Not thread-safe.
class TaskQueue {
 public:
  bool Empty() const noexcept { return mCount == 0; }
  std::size_t Size() const noexcept { return mCount; }

  void PushBack(InlineTask&& task) {
    if (mCount == mCapacity) Grow();
    mSlots[(mHead + mCount) & (mCapacity - 1)] = std::move(task);
    ++mCount;
  }

  InlineTask PopFront() noexcept {
    InlineTask task = std::move(mSlots[mHead]);
    mHead = (mHead + 1) & (mCapacity - 1);
    --mCount;
    return task;
  }

 private:
  void Grow() {
    const std::size_t capacity = mCapacity == 0 ? 8 : 2 * mCapacity;
    auto slots = std::make_unique<InlineTask[]>(capacity);
    for (std::size_t i = 0; i < mCount; ++i) slots[i] = std::move(mSlots[(mHead + i) & (mCapacity - 1)]);
    mSlots = std::move(slots);
    mCapacity = capacity;
    mHead = 0;
  }

  std::unique_ptr<InlineTask[]> mSlots;
  std::size_t mCapacity = 0;  // a power of two
  std::size_t mHead = 0;
  std::size_t mCount = 0;
};

}  // namespace morva::threads::detail
