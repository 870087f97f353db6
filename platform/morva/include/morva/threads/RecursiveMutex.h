#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "morva/Export.h"

namespace morva::threads {

// Identifier of the calling thread, unique among live threads of the process.
MORVA_API std::uint32_t GetCurrentThreadID() noexcept;

// Recursive mutex whose lock names the operation that takes it, so that a hang can be
// traced to its holder (HolderLabel, HolderThread).
class MORVA_API RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock(const char* label);
  void Unlock();

  // Label and thread of the outermost current hold; null and 0 when free.
  const char* HolderLabel() const noexcept { return mLabel.load(std::memory_order_relaxed); }
  std::uint32_t HolderThread() const noexcept { return mHolder.load(std::memory_order_relaxed); }

 private:
  std::recursive_mutex mMutex;
  std::atomic<const char*> mLabel{nullptr};
  std::atomic<std::uint32_t> mHolder{0};
  unsigned mDepth = 0;  // guarded by mMutex
};

// Scoped hold of a RecursiveMutex.
class RecursiveMutexLock {
 public:
  RecursiveMutexLock(RecursiveMutex& mutex, const char* label) : mMutex(mutex) { mMutex.Lock(label); }
  ~RecursiveMutexLock() { mMutex.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mMutex;
};

}  // namespace morva::threads
