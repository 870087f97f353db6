/*
 * Records holder and label at the outermost Lock and clears them at the matching Unlock.
 */
#include "morva/threads/RecursiveMutex.h"

namespace morva::threads {

void RecursiveMutex::Lock(const char* label) {
  mMutex.lock();
  if (mDepth++ == 0) {
    mHolder.store(GetCurrentThreadID(), std::memory_order_relaxed);
    mLabel.store(label, std::memory_order_relaxed);
  }
}

void RecursiveMutex::Unlock() {
  // Clearing after mMutex.unlock() could wipe the next holder's record.
  if (--mDepth == 0) {
    mLabel.store(nullptr, std::memory_order_relaxed);
    mHolder.store(0, std::memory_order_relaxed);
  }
  mMutex.unlock();
}

}  // namespace morva::threads
