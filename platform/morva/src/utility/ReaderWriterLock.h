#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace morva::utility::detail {

// A reader-writer lock that lets a waiting writer go before new readers, so that a
// stream of lookups on a busy shard cannot keep its writers out for ever. Meets the
// Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).
//
// Taking and releasing it uncontended is one atomic operation on one word; the
// critical sections it guards are a few dozen instructions, so a thread that finds it
// taken spins briefly and only then sleeps on a condition variable.
class ReaderWriterLock {
 public:
  ReaderWriterLock() noexcept = default;
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

  void lock() noexcept {
    if (!try_lock()) LockSlow();
  }
  bool try_lock() noexcept {
    std::uint32_t expected = 0;
    return mState.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (mState.fetch_and(~kWriter, std::memory_order_release) & kSleepers) WakeAll();
  }

  void lock_shared() noexcept {
    if (!try_lock_shared()) LockSharedSlow();
  }
  bool try_lock_shared() noexcept {
    std::uint32_t state = mState.load(std::memory_order_relaxed);
    while (ReaderMayEnter(state)) {
      if (mState.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void unlock_shared() noexcept {
    const std::uint32_t before = mState.fetch_sub(1, std::memory_order_release);
    // Only the last reader out can let a writer in, and only a writer waits on readers.
    if ((before & kReaders) == 1 && (before & kSleepers)) WakeAll();
  }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;         // held exclusively
  static constexpr std::uint32_t kWriterWaiting = 1u << 30;  // new readers hold back
  static constexpr std::uint32_t kSleepers = 1u << 29;       // someone sleeps on mWake
  static constexpr std::uint32_t kReaders = kSleepers - 1;   // readers holding it

  static bool ReaderMayEnter(std::uint32_t state) noexcept {
    return (state & (kWriter | kWriterWaiting)) == 0;
  }
  static bool WriterMayEnter(std::uint32_t state) noexcept { return (state & (kWriter | kReaders)) == 0; }

  void LockSlow() noexcept;
  void LockSharedSlow() noexcept;
  // Marks a sleeper and sleeps, unless the state moved on from what the caller saw.
  void SleepUnlessChanged(std::unique_lock<std::mutex>& hold, std::uint32_t seen) noexcept;
  void WakeAll() noexcept;

  std::atomic<std::uint32_t> mState{0};
  std::mutex mSleep;  // guards mWritersWaiting and the sleeps on mWake
  std::condition_variable mWake;
  std::uint32_t mWritersWaiting = 0;  // writers in LockSlow; kWriterWaiting while > 0
};

}  // namespace morva::utility::detail
