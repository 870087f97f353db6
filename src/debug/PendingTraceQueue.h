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
// queue goes, so a steady flow of lines allocates nothing.
class PendingTraceQueue {
 public:
  static constexpr std::size_t kChunkSlots = 256;

  struct Chunk {
    morva::UTF8String slots[kChunkSlots];
    std::atomic<Chunk*> next{nullptr};
  };

  struct Buffer {
    Chunk first;
    std::atomic<std::uint64_t> count{0};  // lines put in and not yet taken
  };

  PendingTraceQueue() = default;
  ~PendingTraceQueue() {
    FreeChain(mA.first);
    FreeChain(mB.first);
  }
  PendingTraceQueue(const PendingTraceQueue&) = delete;
  PendingTraceQueue& operator=(const PendingTraceQueue&) = delete;

  // Any thread.
  void Push(const morva::UTF8String& line) {
    morva::UTF8String copy(line);  // the copy is made before the lock is taken
    SharedHold hold(mWrite.Guard);
    Buffer& buffer = *mWrite.Value;
    // The full 64-bit index: a buffer never wraps onto slots still in use.
    const std::uint64_t index = buffer.count.fetch_add(1);
    SlotAt(buffer.first, index) = std::move(copy);
  }

  // The slot of the index in the chain that starts at the chunk, growing the chain as
  // needed. Two threads that grow it at once agree on one new chunk.
  static morva::UTF8String& SlotAt(Chunk& chunk, std::uint64_t index) {
    Chunk* at = &chunk;
    while (index >= kChunkSlots) {
      Chunk* next = at->next.load(std::memory_order_acquire);
      if (next == nullptr) {
        Chunk* grown = new Chunk;
        if (at->next.compare_exchange_strong(next, grown, std::memory_order_acq_rel)) {
          next = grown;
        } else {
          delete grown;  // another push installed one first; next now holds it
        }
      }
      at = next;
      index -= kChunkSlots;
    }
    return at->slots[index];
  }

  // Drain only. With swap set and the read buffer empty, the buffers change roles.
  // Returns whether the read buffer is (still) empty.
  bool SwapBuffers(bool swap) {
    if (swap && mRead->count.load() == 0) {
      {
        ExclusiveHold<Buffer*> hold(mWrite);
        std::swap(*hold, mRead);
      }
      mReadLimit.store(mRead->count.load());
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
    morva::UTF8String& slot = SlotAt(mRead->first, index);
    out = std::move(slot);
    slot.clear();
    mRead->count.fetch_sub(1);
  }

 private:
  static void FreeChain(Chunk& first) {
    Chunk* next = first.next.load();
    while (next != nullptr) {
      Chunk* after = next->next.load();
      delete next;
      next = after;
    }
  }

  Buffer mA;
  Buffer mB;
  SharedSpinGuarded<Buffer*> mWrite{&mA, {}};
  Buffer* mRead = &mB;
  std::atomic<std::uint64_t> mReadLimit{0};
};

}  // namespace keln::debug
