// A first-in first-out queue in one growing array: unlike a deque used as a queue, it
// allocates nothing once it has grown to the length it needs. Its first kInline slots are
// part of the queue itself, so that a queue that stays that short allocates nothing at all.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace winhttp {

template <class T, std::size_t kInline = 0>
class RingQueue {
 public:
  bool Empty() const { return mSize == 0; }
  std::size_t Size() const { return mSize; }

  void Push(T inItem) {
    if (mSize == mCapacity) Grow();
    Slots()[(mHead + mSize) % mCapacity] = std::move(inItem);
    ++mSize;
  }

  // Only when not empty.
  T Pop() {
    T* slots = Slots();
    T item = std::move(slots[mHead]);
    slots[mHead] = T();
    mHead = (mHead + 1) % mCapacity;
    --mSize;
    return item;
  }

  // Room for this many items, so that the first pushes allocate nothing.
  void Reserve(std::size_t inItems) {
    while (mCapacity < inItems) Grow();
  }

  void Clear() {
    while (!Empty()) Pop();
  }

 private:
  T* Slots() { return mGrown.empty() ? mInline.data() : mGrown.data(); }

  void Grow() {
    std::vector<T> grown(mCapacity == 0 ? 4 : mCapacity * 2);
    T* slots = Slots();
    for (std::size_t i = 0; i < mSize; ++i) grown[i] = std::move(slots[(mHead + i) % mCapacity]);
    mGrown.swap(grown);
    mCapacity = mGrown.size();
    mHead = 0;
  }

  std::array<T, kInline> mInline{};
  std::vector<T> mGrown;
  std::size_t mCapacity = kInline;
  std::size_t mHead = 0;
  std::size_t mSize = 0;
};

}  // namespace winhttp
