#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace morva::threads::detail {

// A flag that one thread sleeps on until another raises it, with no lock of its own: a
// wake-up costs the raiser one system call, and none when the sleeper has not gone to
// sleep yet.
class ThreadSignal {
 public:
  // By the sleeper, before it lets another thread know that it may be woken.
  void Lower() noexcept { mState.store(kLowered, std::memory_order_relaxed); }

  void Raise() noexcept {
    if (mState.exchange(kRaised, std::memory_order_release) == kSleeping) {
      syscall(SYS_futex, Word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

  // Returns once the flag is raised.
  void Wait() noexcept {
    std::uint32_t state = kLowered;
    if (!mState.compare_exchange_strong(state, kSleeping, std::memory_order_acquire)) return;
    while (mState.load(std::memory_order_acquire) == kSleeping) {
      syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr std::uint32_t kLowered = 0;
  static constexpr std::uint32_t kRaised = 1;
  static constexpr std::uint32_t kSleeping = 2;

  std::uint32_t* Word() noexcept { return reinterpret_cast<std::uint32_t*>(&mState); }

  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> mState{kRaised};
};

}  // namespace morva::threads::detail
