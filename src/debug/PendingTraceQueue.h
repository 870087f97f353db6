#pragma once

#include <morva/string/Strings.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "SharedSpinLock.h"

namespace keln::debug {

// Trace lines waiting to be sent: many threads push, one drain takes them. Two buffers
// swap roles: pushes fill the write buffer while the drain empties the read buffer, so a
// push never waits for the drain. Pushes share the lock and take distinct slots by one
// atomic add; only the swap takes it exclusively. Chunks are kept for reuse until the
// queue goes, so a steady flow of lines allocates nothing. The queue holds at most its
// limit of lines: a push past it queues nothing.
class PendingTraceQueue {
 public:
  static constexpr std::size_t kChunkSlots = 256;
  static constexpr std::size_t kDefaultLimit = 10000;

  struct Chunk {
    explicit Chunk(std::uint64_t firstIndex = 0) : base(firstIndex) {}
    morva::UTF8String slots[kChunkSlots];
    std::atomic<Chunk*> next{nullptr};
    const std::uint64_t base;  // the buffer index of the first slot
  };

  struct Buffer {
    Chunk first;
    std::atomic<std::uint64_t> count{0};  // lines put in and not yet taken
    // The furthest chunk that pushes have reached since the buffer became the write
    // buffer, so that a push walks the chain from there and not from its start.
    std::atomic<Chunk*> reached{&first};
  };

  explicit PendingTraceQueue(std::size_t limit = kDefaultLimit) : mLimit(limit) {}
  ~PendingTraceQueue() {
    FreeChain(mA.first);
    FreeChain(mB.first);
  }
  PendingTraceQueue(const PendingTraceQueue&) = delete;
  PendingTraceQueue& operator=(const PendingTraceQueue&) = delete;

  // Any thread. False when the queue already holds its limit: the line is not queued.
  bool Push(const morva::UTF8String& line) {
    // Counted in before the copy, so that a line past the limit costs no copy.
    if (mQueued.fetch_add(1) >= mLimit) {
      mQueued.fetch_sub(1);
      return false;
    }
    morva::UTF8String copy(line);  // the copy is made before the lock is taken
    SharedHold hold(mWrite.Guard);
    Buffer& buffer = *mWrite.Value;
    // The full 64-bit index: a buffer never wraps onto slots still in use.
    const std::uint64_t index = buffer.count.fetch_add(1);
    Chunk* start = buffer.reached.load(std::memory_order_acquire);
    if (start->base > index) start = &buffer.first;  // a push that took its index before the others
    Chunk* found = start;
    SlotAt(found, index) = std::move(copy);
    while (found->base > start->base &&
           !buffer.reached.compare_exchange_weak(start, found, std::memory_order_acq_rel)) {
    }
    return true;
  }

  // The slot of the buffer index, walking (and growing) the chain from the chunk, whose
  // base must not be above the index; the chunk is left at the slot's chunk. Two
  // threads that grow the chain at once agree on one new chunk.
  static morva::UTF8String& SlotAt(Chunk*& at, std::uint64_t index) {
    while (index - at->base >= kChunkSlots) {
      Chunk* next = at->next.load(std::memory_order_acquire);
      if (next == nullptr) {
        Chunk* grown = new Chunk(at->base + kChunkSlots);
        if (at->next.compare_exchange_strong(next, grown, std::memory_order_acq_rel)) {
          next = grown;
        } else {
          delete grown;  // another push installed one first; next now holds it
        }
      }
      at = next;
    }
    return at->slots[index - at->base];
  }

  // Drain only. With swap set and the read buffer empty, the buffers change roles.
  // Returns whether the read buffer is (still) empty.
  bool SwapBuffers(bool swap) {
    if (swap && mRead->count.load() == 0) {
      {
        ExclusiveHold<Buffer*> hold(mWrite);
        std::swap(*hold, mRead);
        // No push is inside: the new write buffer starts again at its first chunk.
        (*hold)->reached.store(&(*hold)->first);
      }
      mReadLimit.store(mRead->count.load());
      mReadChunk = &mRead->first;
    }
    return mRead->count.load() == 0;
  }

  // Drain only: the oldest line of the read buffer, swapping first when it is empty
  // and swap is set. False when there is none.
  bool Pop(morva::UTF8String& out, bool swap) {
    if (SwapBuffers(swap)) return false;
    TakeNext(out);
    return true;
  }

  // Drain only: lines left in the read buffer.
  std::uint64_t ReadCount() const { return mRead->count.load(); }

  // Drain only, with ReadCount() not 0: moves the oldest line of the read buffer out.
  void TakeNext(morva::UTF8String& out) {
    const std::uint64_t index = mReadLimit.load() - mRead->count.load();
    morva::UTF8String& slot = SlotAt(mReadChunk, index);
    out = std::move(slot);
    slot.clear();
    mRead->count.fetch_sub(1);
    mQueued.fetch_sub(1);
  }

  std::size_t Limit() const { return mLimit; }

 private:
  static void FreeChain(Chunk& first) {
    Chunk* next = first.next.load();
    while (next != nullptr) {
      Chunk* after = next->next.load();
      delete next;
      next = after;
    }
  }

  const std::size_t mLimit;
  std::atomic<std::size_t> mQueued{0};  // lines in both buffers, and pushes counting themselves in
  Buffer mA;
  Buffer mB;
  SharedSpinGuarded<Buffer*> mWrite{&mA, {}};
  Buffer* mRead = &mB;
  std::atomic<std::uint64_t> mReadLimit{0};
  Chunk* mReadChunk = &mB.first;  // the drain's place in the read buffer's chain
};

}  // namespace keln::debug
