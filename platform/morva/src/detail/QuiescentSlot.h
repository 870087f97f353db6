#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace morva::detail {

// A pointer that many threads use without taking a lock, and that a writer replaces
// and then learns when no thread uses the old value any more, so that its owner may
// destroy it. Uses of the calling thread itself do not count, so a value may be
// replaced from inside a use of it.
//
// Each published value sits in an entry that counts its users. A reader counts itself
// in, then checks that the entry is still the current one (or backs out and retries),
// so a writer that has swapped the entry out and sees no users knows that none will
// come. Entries are recycled, never freed: a late reader may still touch the count of
// an entry that it loaded before the swap.
class QuiescentSlot {
  // Users are counted in several cache lines, each thread in its own, so that threads
  // using the slot at once do not contend on one counter.
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Counter {
    std::atomic<std::size_t> users{0};
  };
  struct Entry {
    std::atomic<void*> value{nullptr};
    Counter shards[kShards];
    Entry* nextFree = nullptr;  // guarded by mWriteMutex

    std::size_t Users() const noexcept;
  };

 public:
  // One use of the current value, for the scope of the object.
  class Use {
   public:
    explicit Use(QuiescentSlot& slot) noexcept;
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    void* Get() const noexcept { return mValue; }

   private:
    friend class QuiescentSlot;
    QuiescentSlot& mSlot;
    std::atomic<std::size_t>* mCounter;  // where this thread counts mEntry's users
    Entry* mEntry;
    void* mValue;
    const Use* mOuter;  // the enclosing use of this thread, of any slot
  };

  // The entry a value was replaced in; hand it to Retire.
  class Retired {
   public:
    void* Value() const noexcept { return mValue; }

   private:
    friend class QuiescentSlot;
    Retired(Entry* entry, void* value) : mEntry(entry), mValue(value) {}
    Entry* mEntry;
    void* mValue;
  };

  explicit QuiescentSlot(void* initial);
  QuiescentSlot(const QuiescentSlot&) = delete;
  QuiescentSlot& operator=(const QuiescentSlot&) = delete;

  void* Current() const noexcept;

  // Makes value current at once. The caller may hold its own lock here.
  Retired Publish(void* value);
  // Returns once no other thread uses the retired value; hold no lock that a user may
  // need. Every Publish must be followed by one Retire.
  void Retire(const Retired& retired);

 private:
  std::size_t UsesOfThisThread(const Entry* entry) const noexcept;
  void NotifyWriters() noexcept;

  std::atomic<Entry*> mCurrent;
  std::mutex mWriteMutex;
  Entry* mFree = nullptr;  // guarded by mWriteMutex

  std::atomic<std::size_t> mWaiters{0};
  std::mutex mWaitMutex;
  std::condition_variable mWaitCondition;
};

}  // namespace morva::detail
