#pragma once

#include <pthread.h>

namespace morva::utility::detail {

// A reader-writer lock that lets a waiting writer go before new readers, so that a
// stream of lookups on a busy shard cannot keep its writers out for ever. Meets the
// Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).
class ReaderWriterLock {
 public:
  ReaderWriterLock() noexcept {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&mLock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~ReaderWriterLock() { pthread_rwlock_destroy(&mLock); }
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

  void lock() noexcept { pthread_rwlock_wrlock(&mLock); }
  void unlock() noexcept { pthread_rwlock_unlock(&mLock); }
  void lock_shared() noexcept { pthread_rwlock_rdlock(&mLock); }
  void unlock_shared() noexcept { pthread_rwlock_unlock(&mLock); }

 private:
  pthread_rwlock_t mLock;
};

}  // namespace morva::utility::detail
