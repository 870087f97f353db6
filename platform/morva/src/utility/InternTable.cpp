#include "InternTable.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "HandleBitmap.h"
#include "ReaderWriterLock.h"
#include "morva/allocator/MemoryRecycler.h"

namespace morva::utility::detail {
namespace {

// Handles: the shard in the low bits, the shard's own index + 1 above them, so that 0
// stays the null string's.
constexpr std::uint32_t kLocalLimit = (std::uint32_t{1} << (32 - InternTable::kShardBits)) - 1;

std::size_t HashOf(const char* text, std::size_t length) noexcept {
  return std::hash<std::string_view>{}(std::string_view(text, length));
}

std::size_t EntryBytes(std::size_t length) noexcept { return sizeof(InternedEntry) + length + 1; }

InternedEntry* MakeEntry(const char* text, std::size_t length, std::size_t hash) {
  std::size_t actual = 0;
  void* block = allocator::MemoryRecycler::Allocate(EntryBytes(length), actual);
  auto* entry = new (block) InternedEntry{{1}, 0, hash, length};
  std::memcpy(entry->MutableText(), text, length);
  entry->MutableText()[length] = '\0';
  return entry;
}

void DisposeEntry(InternedEntry* entry) noexcept {
  const std::size_t bytes = EntryBytes(entry->length);
  entry->~InternedEntry();
  allocator::MemoryRecycler::Recycle(entry, bytes);
}

}  // namespace

// An open-addressing table (linear probing, deletion by backward shift, so there are
// no tombstones) that grows at 3/4 load and shrinks again below 1/8, so that a burst of
// unique texts does not leave a large table behind.
class alignas(64) InternTable::Shard {
 public:
  Shard() : mSlots(kMinCapacity, nullptr) {}

  ReaderWriterLock& Lock() noexcept { return mLock; }
  std::size_t Count() const noexcept { return mCount.load(std::memory_order_relaxed); }

  InternedEntry* Find(const char* text, std::size_t length, std::size_t hash) const noexcept {
    const std::size_t mask = mSlots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      InternedEntry* entry = mSlots[i];
      if (!entry) return nullptr;
      if (entry->hash == hash && entry->length == length && std::memcmp(entry->Text(), text, length) == 0) {
        return entry;
      }
    }
  }

  // Gives the entry its handle and links it in; on failure nothing has changed.
  void Insert(InternedEntry* entry, std::uint32_t shardIndex) {
    const std::size_t count = mCount.load(std::memory_order_relaxed);
    if ((count + 1) * 4 > mSlots.size() * 3) Rehash(mSlots.size() * 2);
    entry->handle = ((mHandles.Take() + 1) << kShardBits) | shardIndex;
    Place(mSlots, entry);
    mCount.store(count + 1, std::memory_order_relaxed);
  }

  void Remove(InternedEntry* entry) noexcept {
    const std::size_t mask = mSlots.size() - 1;
    std::size_t hole = entry->hash & mask;
    while (mSlots[hole] != entry) hole = (hole + 1) & mask;
    // Pull later members of the probe run back over the hole when their home slot
    // does not lie cyclically in (hole, next].
    for (std::size_t next = (hole + 1) & mask; mSlots[next]; next = (next + 1) & mask) {
      const std::size_t home = mSlots[next]->hash & mask;
      const bool homeBetween = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (!homeBetween) {
        mSlots[hole] = mSlots[next];
        hole = next;
      }
    }
    mSlots[hole] = nullptr;
    mHandles.Give((entry->handle >> kShardBits) - 1);
    const std::size_t count = mCount.load(std::memory_order_relaxed) - 1;
    mCount.store(count, std::memory_order_relaxed);
    if (mSlots.size() > kMinCapacity && count < mSlots.size() / 8) {
      try {
        Rehash(mSlots.size() / 2);
      } catch (const std::bad_alloc&) {
        // Keep the larger table; it shrinks at a later release.
      }
    }
  }

 private:
  static constexpr std::size_t kMinCapacity = 64;

  static void Place(std::vector<InternedEntry*>& slots, InternedEntry* entry) noexcept {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = entry->hash & mask;
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = entry;
  }

  void Rehash(std::size_t capacity) {
    std::vector<InternedEntry*> slots(capacity, nullptr);
    for (InternedEntry* entry : mSlots) {
      if (entry) Place(slots, entry);
    }
    mSlots.swap(slots);
  }

  ReaderWriterLock mLock;
  std::vector<InternedEntry*> mSlots;  // guarded by mLock; size a power of two
  HandleBitmap mHandles{kLocalLimit};  // guarded by mLock (exclusive)
  std::atomic<std::size_t> mCount{0};  // written under the exclusive lock
};

InternTable& InternTable::Instance() {
  // Never destroyed: static ImmutableStrings of every library release into it at exit.
  static InternTable* table = [] {
    auto* made = new InternTable;
    made->mShards = new Shard[kShardCount];
    return made;
  }();
  return *table;
}

InternTable::Shard& InternTable::ShardOf(std::size_t hash) const noexcept {
  return mShards[hash >> (sizeof(std::size_t) * 8 - kShardBits)];
}

InternedEntry* InternTable::Acquire(const char* text, std::size_t length, bool pin) {
  const std::size_t hash = HashOf(text, length);
  Shard& shard = ShardOf(hash);
  if (!pin) {
    std::shared_lock<ReaderWriterLock> hold(shard.Lock());
    if (InternedEntry* found = shard.Find(text, length, hash)) {
      AddReference(found);
      return found;
    }
  }
  // Made outside the lock; dropped again when another thread interned the text first.
  InternedEntry* made = MakeEntry(text, length, hash);
  {
    std::unique_lock<ReaderWriterLock> hold(shard.Lock());
    InternedEntry* found = shard.Find(text, length, hash);
    if (!found) {
      try {
        shard.Insert(made, static_cast<std::uint32_t>(&shard - mShards));
      } catch (...) {
        hold.unlock();
        DisposeEntry(made);
        throw;
      }
      if (pin) made->references.fetch_or(InternedEntry::kPinned, std::memory_order_relaxed);
      return made;
    }
    if (pin) {
      found->references.fetch_or(InternedEntry::kPinned, std::memory_order_relaxed);
    } else {
      AddReference(found);
    }
    hold.unlock();
    DisposeEntry(made);
    return found;
  }
}

void InternTable::ReleaseLast(InternedEntry* entry) noexcept {
  Shard& shard = ShardOf(entry->hash);
  {
    std::unique_lock<ReaderWriterLock> hold(shard.Lock());
    // Pinning also takes this lock, so the flag cannot appear between the test and the
    // decrement; other holders may still come and go lock-free while the count is > 1.
    if (entry->references.load(std::memory_order_relaxed) & InternedEntry::kPinned) return;
    if (entry->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    shard.Remove(entry);
  }
  DisposeEntry(entry);
}

void ReleaseLastReference(InternedEntry* entry) noexcept { InternTable::Instance().ReleaseLast(entry); }

std::size_t InternTable::LiveCount() const noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < kShardCount; ++i) count += mShards[i].Count();
  return count;
}

}  // namespace morva::utility::detail
