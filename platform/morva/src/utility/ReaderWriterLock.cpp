#include "ReaderWriterLock.h"

namespace morva::utility::detail {
namespace {

// Long enough to outlast a critical section of the intern table, short enough that a
// thread whose lock holder was preempted soon goes to sleep instead.
constexpr int kSpins = 64;

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void ReaderWriterLock::LockSlow() noexcept {
  for (int spin = 0; spin < kSpins; ++spin) {
    CpuRelax();
    if (mState.load(std::memory_order_relaxed) == 0 && try_lock()) return;
  }
  std::unique_lock<std::mutex> hold(mSleep);
  if (mWritersWaiting++ == 0) mState.fetch_or(kWriterWaiting, std::memory_order_relaxed);
  for (;;) {
    std::uint32_t state = mState.load(std::memory_order_relaxed);
    if (!WriterMayEnter(state)) {
      SleepUnlessChanged(hold, state);
      continue;
    }
    // The last waiting writer to enter lets new readers in again once it leaves.
    const std::uint32_t entered = (mWritersWaiting == 1 ? state & ~kWriterWaiting : state) | kWriter;
    if (mState.compare_exchange_weak(state, entered, std::memory_order_acquire, std::memory_order_relaxed)) {
      --mWritersWaiting;
      return;
    }
  }
}

void ReaderWriterLock::LockSharedSlow() noexcept {
  for (int spin = 0; spin < kSpins; ++spin) {
    CpuRelax();
    if (try_lock_shared()) return;
  }
  std::unique_lock<std::mutex> hold(mSleep);
  for (;;) {
    std::uint32_t state = mState.load(std::memory_order_relaxed);
    if (!ReaderMayEnter(state)) {
      SleepUnlessChanged(hold, state);
      continue;
    }
    if (mState.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
}

void ReaderWriterLock::SleepUnlessChanged(std::unique_lock<std::mutex>& hold, std::uint32_t seen) noexcept {
  // The mark and every release are operations on one word, so a release either comes
  // after the mark and wakes us, or before it and the mark fails. The mark is cleared
  // only under mSleep, which we hold until the wait releases it.
  if (!(seen & kSleepers) &&
      !mState.compare_exchange_strong(seen, seen | kSleepers, std::memory_order_relaxed,
                                      std::memory_order_relaxed)) {
    return;
  }
  mWake.wait(hold);
}

void ReaderWriterLock::WakeAll() noexcept {
  {
    std::lock_guard<std::mutex> hold(mSleep);
    mState.fetch_and(~kSleepers, std::memory_order_relaxed);
  }
  mWake.notify_all();
}

}  // namespace morva::utility::detail
