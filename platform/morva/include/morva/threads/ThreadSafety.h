#pragma once

#include <mutex>

// Clang's thread-safety annotations, so that "called with the lock held" and "guarded by
// that lock" are checked by the compiler (-Wthread-safety) rather than only written in a
// comment. Other compilers see nothing.
#if defined(__clang__)
#define MORVA_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define MORVA_THREAD_ANNOTATION(attribute)
#endif

// A type whose objects are locks.
#define MORVA_CAPABILITY(name) MORVA_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define MORVA_SCOPED_CAPABILITY MORVA_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only while the lock is held.
#define MORVA_GUARDED_BY(lock) MORVA_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target is read or written only while the lock is held.
#define MORVA_PT_GUARDED_BY(lock) MORVA_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called with the locks held.
#define MORVA_REQUIRES(...) MORVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called without the locks held (it takes them itself).
#define MORVA_EXCLUDES(...) MORVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks (no argument: the object's own) and returns with them held.
#define MORVA_ACQUIRE(...) MORVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that lets the locks go (no argument: the object's own).
#define MORVA_RELEASE(...) MORVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function whose locking the analysis cannot follow; say why where it is used.
#define MORVA_NO_THREAD_SAFETY_ANALYSIS MORVA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace morva::threads {

// A std::mutex that the analysis knows as a lock (the standard library's is not
// annotated), with the usual lock and unlock.
class MORVA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Not analysed inside: the standard mutex underneath is not annotated.
  void lock() MORVA_ACQUIRE() MORVA_NO_THREAD_SAFETY_ANALYSIS { mMutex.lock(); }
  void unlock() MORVA_RELEASE() MORVA_NO_THREAD_SAFETY_ANALYSIS { mMutex.unlock(); }

 private:
  std::mutex mMutex;
};

// Scoped hold of a Mutex.
class MORVA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) MORVA_ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
  ~MutexLock() MORVA_RELEASE() { mMutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mMutex;
};

}  // namespace morva::threads
