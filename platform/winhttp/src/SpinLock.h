// A lock for critical sections of a few instructions taken by many threads at once,
// where a sleeping mutex would cost a system call whenever two threads meet.
#pragma once

#include <atomic>
#include <thread>

namespace winhttp {

inline void PauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

class SpinLock {
 public:
  void lock() {
    for (;;) {
      if (!mLocked.exchange(true, std::memory_order_acquire)) return;
      while (mLocked.load(std::memory_order_relaxed)) PauseBriefly();
    }
  }
  void unlock() { mLocked.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> mLocked{false};
};

}  // namespace winhttp
