#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A writer-preferring reader/writer lock for data read very often and changed rarely.
// Shared holders join with one compare-and-swap on a state word and never touch a
// mutex while no exclusive holder is announced. Holds do not nest, and at most 65535
// shared holders may hold at once.
namespace keln {

namespace detail {
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace detail

// The mutex and condition variable are parameters so that tests can observe them.
template <class Mutex = std::mutex, class ConditionVariable = std::condition_variable>
class BasicSharedSpinLock {
 public:
  static constexpr std::uint64_t kExclusiveUnit = 0x10000;
  static constexpr std::uint64_t kSharedMask = 0xFFFF;

  BasicSharedSpinLock() = default;
  BasicSharedSpinLock(const BasicSharedSpinLock&) = delete;
  BasicSharedSpinLock& operator=(const BasicSharedSpinLock&) = delete;

  void LockShared() {
    unsigned backOff = 1;
    std::uint64_t word = mState.load();
    while (word < kExclusiveUnit) {
      if (mState.compare_exchange_weak(word, word + 1)) return;
      if (backOff > 16) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        backOff = 1;
      } else {
        for (unsigned i = 0; i < backOff; ++i) detail::CpuPause();
        backOff *= 2;
      }
      word = mState.load();
    }
    // An exclusive holder is announced: queue behind it on the writer mutex.
    std::lock_guard<Mutex> queued(mWriterMutex);
    mState.fetch_add(1);
  }

  void UnlockShared() {
    const std::uint64_t now = mState.fetch_sub(1) - 1;
    if (static_cast<std::int64_t>(now) < 0 || now < kExclusiveUnit || (now & kSharedMask) != 0) return;
    // The last shared holder leaves while an exclusive holder is announced.
    std::lock_guard<Mutex> hold(mWaitMutex);
    if (mWaitingCount > 0) mCondition.notify_one();
  }

  void LockExclusive() {
    mState.fetch_add(kExclusiveUnit);
    mWriterMutex.lock();
    if ((mState.load() & kSharedMask) != 0) {
      std::unique_lock<Mutex> wait(mWaitMutex);
      ++mWaitingCount;
      while ((mState.load() & kSharedMask) != 0) mCondition.wait(wait);
      --mWaitingCount;
    }
  }

  void UnlockExclusive() {
    mWriterMutex.unlock();
    mState.fetch_sub(kExclusiveUnit);
  }

  std::uint64_t StateWord() const { return mState.load(); }

 private:
  std::atomic<std::uint64_t> mState{0};
  ConditionVariable mCondition;
  Mutex mWaitMutex;
  Mutex mWriterMutex;
  std::int32_t mWaitingCount = 0;
};

using SharedSpinLock = BasicSharedSpinLock<>;

// A value and the lock that guards it, the value first.
template <class T, class Lock = SharedSpinLock>
struct SharedSpinGuarded {
  T Value;
  Lock Guard;
};

// Scoped shared hold; releases only what it took.
template <class Lock = SharedSpinLock>
class BasicSharedHold {
 public:
  explicit BasicSharedHold(Lock& lock) : mLock(lock) {
    mLock.LockShared();
    mHeld = true;
  }
  ~BasicSharedHold() {
    if (mHeld) mLock.UnlockShared();
  }
  BasicSharedHold(const BasicSharedHold&) = delete;
  BasicSharedHold& operator=(const BasicSharedHold&) = delete;

 private:
  Lock& mLock;
  bool mHeld = false;
};
using SharedHold = BasicSharedHold<>;

// Scoped exclusive hold of a guarded value, with access to the value.
template <class T, class Lock = SharedSpinLock>
class ExclusiveHold {
 public:
  explicit ExclusiveHold(SharedSpinGuarded<T, Lock>& guarded) : mGuarded(guarded) {
    mGuarded.Guard.LockExclusive();
    mHeld = true;
  }
  ~ExclusiveHold() {
    if (mHeld) mGuarded.Guard.UnlockExclusive();
  }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

  T& operator*() { return mGuarded.Value; }
  T* operator->() { return &mGuarded.Value; }

 private:
  SharedSpinGuarded<T, Lock>& mGuarded;
  bool mHeld = false;
};

}  // namespace keln
