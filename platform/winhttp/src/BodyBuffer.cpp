/*
 * Keeps unread bytes in a circular array that starts at mHead and runs for mSize bytes. Append and
 * Take each copy in up to two pieces, the second at index 0 when the span passes the end.
 */
#include "BodyBuffer.h"

#include <algorithm>
#include <cstring>

#include "Counters.h"

namespace winhttp {

BodyBuffer::~BodyBuffer() { Clear(); }

void BodyBuffer::Reserve(std::size_t inNeeded) {
  if (inNeeded <= mCapacity) return;
  // From 1024 bytes, a need of 1500 gives 2048. Doubling stops at kMemoryBound, but a larger
  // inNeeded still wins.
  const std::size_t grown = std::min(std::max(mCapacity * 2, kSmallestRing), kMemoryBound);
  const std::size_t capacity = std::max(inNeeded, grown);
  std::unique_ptr<char[]> ring(new char[capacity]);
  // Take lowers mSize, so the count is kept here; it also unwraps the bytes to index 0 of the new
  // ring.
  const std::size_t size = mSize;
  Take(ring.get(), size);
  CountBlockMemory(static_cast<long long>(capacity) - static_cast<long long>(mCapacity));
  mRing = std::move(ring);
  mCapacity = capacity;
  mHead = 0;
  mSize = size;
}

void BodyBuffer::Append(const char* inData, std::size_t inLength) {
  Reserve(mSize + inLength);
  std::size_t tail = (mHead + mSize) % mCapacity;
  const std::size_t first = std::min(inLength, mCapacity - tail);
  std::memcpy(mRing.get() + tail, inData, first);
  std::memcpy(mRing.get(), inData + first, inLength - first);
  mSize += inLength;
}

std::size_t BodyBuffer::Take(char* outData, std::size_t inLength) {
  const std::size_t count = std::min(inLength, mSize);
  // Returning here also keeps the modulo below from dividing by a capacity of zero.
  if (count == 0) return 0;
  const std::size_t first = std::min(count, mCapacity - mHead);
  std::memcpy(outData, mRing.get() + mHead, first);
  std::memcpy(outData + first, mRing.get(), count - first);
  mHead = (mHead + count) % mCapacity;
  mSize -= count;
  if (mSize == 0) mHead = 0;
  return count;
}

void BodyBuffer::Clear() {
  CountBlockMemory(-static_cast<long long>(mCapacity));
  mRing.reset();
  mCapacity = 0;
  mHead = 0;
  mSize = 0;
}

}  // namespace winhttp
