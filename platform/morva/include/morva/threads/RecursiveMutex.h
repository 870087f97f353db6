#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "morva/Export.h"
#include "morva/threads/ThreadSafety.h"

namespace morva::threads {

// Identifier of the calling thread, unique among live threads of the process.
MORVA_API std::uint32_t GetCurrentThreadID() noexcept;

// Recursive mutex whose lock names the operation that takes it, so that a hang can be
// traced to its holder (HolderLabel, HolderThread). The lock analysis does not follow
// nested holds: code that may nest takes it once, in one place.
class MORVA_API MORVA_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  // Not analysed inside: the standard mutex underneath is not annotated.
  void Lock(const char* label) MORVA_ACQUIRE() MORVA_NO_THREAD_SAFETY_ANALYSIS;
  void Unlock() MORVA_RELEASE() MORVA_NO_THREAD_SAFETY_ANALYSIS;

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
class MORVA_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  RecursiveMutexLock(RecursiveMutex& mutex, const char* label) MORVA_ACQUIRE(mutex) : mMutex(mutex) {
    mMutex.Lock(label);
  }
  ~RecursiveMutexLock() MORVA_RELEASE() { mMutex.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mMutex;
};

}  // namespace morva::threads
