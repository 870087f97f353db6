#include "BodyBuffer.h"

#include <algorithm>
#include <cstring>

#include "Counters.h"

namespace winhttp {

BodyBuffer::~BodyBuffer() { Clear(); }

void BodyBuffer::AddBlock(std::size_t inWanted) {
  std::size_t capacity = kBlockSize;
  if (mBlocks.empty()) {
    capacity = std::clamp((inWanted + kSmallestBlock - 1) / kSmallestBlock * kSmallestBlock, kSmallestBlock, kBlockSize);
  }
  mBlocks.push_back(Block{std::unique_ptr<char[]>(new char[capacity]), capacity, 0, 0});
  CountBlockMemory(static_cast<long long>(capacity));
}

void BodyBuffer::Append(const char* inData, std::size_t inLength) {
  while (inLength > 0) {
    if (mBlocks.empty() || mBlocks.back().end == mBlocks.back().capacity) AddBlock(inLength);
    Block& block = mBlocks.back();
    const std::size_t count = std::min(inLength, block.capacity - block.end);
    std::memcpy(block.data.get() + block.end, inData, count);
    block.end += count;
    mSize += count;
    inData += count;
    inLength -= count;
  }
}

std::size_t BodyBuffer::Take(char* outData, std::size_t inLength) {
  std::size_t taken = 0;
  while (taken < inLength && !mBlocks.empty()) {
    Block& block = mBlocks.front();
    const std::size_t count = std::min(inLength - taken, block.end - block.begin);
    std::memcpy(outData + taken, block.data.get() + block.begin, count);
    block.begin += count;
    taken += count;
    if (block.begin == block.end) {
      // The last block is kept for reuse only while it still has room to fill.
      if (mBlocks.size() == 1 && block.end < block.capacity) {
        block.begin = block.end = 0;
        break;
      }
      CountBlockMemory(-static_cast<long long>(block.capacity));
      mBlocks.pop_front();
    }
  }
  mSize -= taken;
  return taken;
}

void BodyBuffer::Clear() {
  for (const Block& block : mBlocks) CountBlockMemory(-static_cast<long long>(block.capacity));
  mBlocks.clear();
  mSize = 0;
}

}  // namespace winhttp
