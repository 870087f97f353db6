// A mutex that spins briefly before it sleeps, for state that the I/O thread and the
// notification threads take in turn for a few instructions: meeting on it then seldom
// costs a system call.
#pragma once

#include <pthread.h>

namespace winhttp {

class AdaptiveMutex {
 public:
  // Initialised statically rather than through attribute calls: every request makes two.
  AdaptiveMutex() = default;
  ~AdaptiveMutex() { pthread_mutex_destroy(&mMutex); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mMutex); }
  void unlock() { pthread_mutex_unlock(&mMutex); }

 private:
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutex_t mMutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
  pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
#endif
};

}  // namespace winhttp
