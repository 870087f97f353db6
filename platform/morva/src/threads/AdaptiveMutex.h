#pragma once

#include <pthread.h>

namespace morva::threads::detail {

// A mutex that spins briefly before it sleeps, for queues that posters and workers take
// in turn for a few instructions: meeting on one then seldom costs a system call, where
// a plain mutex sleeps at once and the next unlock must wake it.
class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  ~AdaptiveMutex() { pthread_mutex_destroy(&mMutex); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mMutex); }
  void unlock() noexcept { pthread_mutex_unlock(&mMutex); }

 private:
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutex_t mMutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
  pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
#endif
};

}  // namespace morva::threads::detail
