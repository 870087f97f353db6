/*
 * Publishes a pointer that threads can read while it is being replaced, and lets a writer wait
 * until the old value is out of use elsewhere. A Use counts itself on the current entry; Publish
 * swaps in another entry and hands back the old one. Retire then waits until no other thread's use
 * of that entry is left and puts it on the free list for a later Publish.
 */
#include "detail/QuiescentSlot.h"

namespace morva::detail {
namespace {

// The innermost use of the calling thread; each use links to the one around it.
thread_local const QuiescentSlot::Use* tInnermostUse = nullptr;

std::size_t ShardOfThisThread(std::size_t shards) noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed);
  return shard % shards;
}

}  // namespace

std::size_t QuiescentSlot::Entry::Users() const noexcept {
  std::size_t users = 0;
  for (const Counter& shard : shards) users += shard.users.load();
  return users;
}

QuiescentSlot::Use::Use(QuiescentSlot& slot) noexcept : mSlot(slot), mOuter(tInnermostUse) {
  const std::size_t shard = ShardOfThisThread(kShards);
  for (;;) {
    Entry* entry = slot.mCurrent.load();
    std::atomic<std::size_t>* counter = &entry->shards[shard].users;
    counter->fetch_add(1);
    // The entry is still current after the count went up, so a writer that swaps it out from now
    // on finds this use in Users.
    if (slot.mCurrent.load() == entry) {
      mEntry = entry;
      mCounter = counter;
      mValue = entry->value.load();
      break;
    }
    // Swapped out between the two loads: its writer may already have seen no users.
    counter->fetch_sub(1);
    slot.NotifyWriters();
  }
  tInnermostUse = this;
}

QuiescentSlot::Use::~Use() {
  // Uses have to end in reverse order on the thread that began them, or the chain would point at a
  // finished one.
  tInnermostUse = mOuter;
  mCounter->fetch_sub(1);
  mSlot.NotifyWriters();
}

QuiescentSlot::QuiescentSlot(void* initial) : mCurrent(new Entry) { mCurrent.load()->value.store(initial); }

void* QuiescentSlot::Current() const noexcept { return mCurrent.load()->value.load(); }

QuiescentSlot::Retired QuiescentSlot::Publish(void* value) {
  std::lock_guard<std::mutex> lock(mWriteMutex);
  Entry* entry = mFree;
  // Entries are recycled and not deleted, because a reader may still touch the counter of one it
  // loaded just before the swap.
  if (entry != nullptr) {
    mFree = entry->nextFree;
  } else {
    entry = new Entry;
  }
  entry->value.store(value);
  Entry* previous = mCurrent.exchange(entry);
  return Retired(previous, previous->value.load());
}

void QuiescentSlot::Retire(const Retired& retired) {
  Entry* entry = retired.mEntry;
  // Uses further up this thread's own stack cannot end before this call returns, so waiting for
  // them would never finish.
  const std::size_t own = UsesOfThisThread(entry);
  if (entry->Users() != own) {
    // Raised before the count is read again: a use ending meanwhile either shows in that reading
    // or sees a waiter to notify.
    mWaiters.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(mWaitMutex);
      mWaitCondition.wait(lock, [&] { return entry->Users() == own; });
    }
    mWaiters.fetch_sub(1);
  }
  std::lock_guard<std::mutex> lock(mWriteMutex);
  entry->nextFree = mFree;
  mFree = entry;
}

std::size_t QuiescentSlot::UsesOfThisThread(const Entry* entry) const noexcept {
  std::size_t count = 0;
  for (const Use* use = tInnermostUse; use != nullptr; use = use->mOuter) {
    if (use->mEntry == entry) ++count;
  }
  return count;
}

void QuiescentSlot::NotifyWriters() noexcept {
  if (mWaiters.load() == 0) return;
  // Taking the mutex orders this notification after the waiter's last look at the count.
  { std::lock_guard<std::mutex> lock(mWaitMutex); }
  mWaitCondition.notify_all();
}

}  // namespace morva::detail
