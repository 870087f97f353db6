// A first-in first-out queue in one growing array: unlike a deque used as a queue, it
// allocates nothing once it has grown to the length it needs.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace winhttp {

template <class T>
class RingQueue {
 public:
  bool Empty() const { return mSize == 0; }
  std::size_t Size() const { return mSize; }

  void Push(T inItem) {
    if (mSize == mSlots.size()) Grow();
    mSlots[(mHead + mSize) % mSlots.size()] = std::move(inItem);
    ++mSize;
  }

  // Only when not empty.
  T Pop() {
    T item = std::move(mSlots[mHead]);
    mSlots[mHead] = T();
    mHead = (mHead + 1) % mSlots.size();
    --mSize;
    return item;
  }

  // Room for this many items, so that the first pushes allocate nothing.
  void Reserve(std::size_t inItems) {
    while (mSlots.size() < inItems) Grow();
  }

  void Clear() {
    while (!Empty()) Pop();
  }

 private:
  void Grow() {
    std::vector<T> grown(mSlots.empty() ? 4 : mSlots.size() * 2);
    for (std::size_t i = 0; i < mSize; ++i) grown[i] = std::move(mSlots[(mHead + i) % mSlots.size()]);
    mSlots.swap(grown);
    mHead = 0;
  }

  std::vector<T> mSlots;
  std::size_t mHead = 0;
  std::size_t mSize = 0;
};

}  // namespace winhttp
