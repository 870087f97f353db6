// The notification threads and the per-request strands that run on them: a request's
// notifications run one after another, in the order they were posted, always on a pool
// thread and never inside the call that caused them.
#pragma once

#include <winhttp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AdaptiveMutex.h"
#include "RingQueue.h"
#include "SpinLock.h"

namespace winhttp {

// What a redirect notification carries besides its status.
struct RedirectDetails {
  std::u16string url;
  std::function<void()> then;  // runs after the callback, with or without one
};

struct Notification {
  DWORD status = 0;
  DWORD value = 0;  // the count of data-available, the flags of secure-failure
  // Data-available: offers the bytes buffered as the notification starts (its strand's
  // count), when more than `value`; bytes that arrived meanwhile go in the same round.
  bool offerBuffered = false;
  WINHTTP_ASYNC_RESULT result{};  // request-error
  void* buffer = nullptr;         // read-complete: the caller's buffer
  DWORD length = 0;               // read-complete: the bytes read
  // Redirect only; kept apart, so that the notifications every request has move little.
  std::unique_ptr<RedirectDetails> redirect;
};

class NotificationPool;

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  // Made on the thread that opens the request, with room inside it for the notifications
  // a request usually has queued at once.
  Strand(NotificationPool& inPool, WINHTTP_STATUS_CALLBACK inCallback, DWORD inMask)
      : mPool(inPool), mCallback(inCallback), mMask(inMask) {}

  // The handle and context that the callback is given.
  void SetTarget(HINTERNET inHandle, DWORD_PTR inContext);
  // The bytes the request holds unread, kept here, where data-available notifications
  // read them without the request's lock as they start.
  void NoteBuffered(std::size_t inBytes) { mBuffered.store(inBytes); }
  // Returns the previous callback. Detaching (a null callback) from a thread that is not a
  // notification thread waits for a callback of this strand that is running, so that
  // none runs once this returns.
  WINHTTP_STATUS_CALLBACK SetCallback(WINHTTP_STATUS_CALLBACK inCallback, DWORD inMask);
  void Post(Notification inNotification);
  // Drops what is queued and starts nothing more, with the same wait as detaching.
  void Close();

 private:
  friend class NotificationPool;
  void Run();
  void WaitUntilNoCallbackRuns(std::unique_lock<AdaptiveMutex>& ioLock);

  NotificationPool& mPool;
  AdaptiveMutex mMutex;
  RingQueue<Notification, 4> mQueue;
  std::atomic<std::size_t> mBuffered{0};
  bool mScheduled = false;
  bool mClosed = false;
  bool mInCallback = false;
  int mWaiters = 0;  // threads waiting for the running callback to return
  WINHTTP_STATUS_CALLBACK mCallback = nullptr;
  DWORD mMask = 0;
  DWORD_PTR mContext = 0;
  HINTERNET mHandle = nullptr;
};

class NotificationPool {
 public:
  explicit NotificationPool(unsigned inThreads);
  ~NotificationPool();
  NotificationPool(const NotificationPool&) = delete;
  NotificationPool& operator=(const NotificationPool&) = delete;

  void Schedule(std::shared_ptr<Strand> inStrand);
  // For a thread that schedules in bursts (the I/O thread): from now on its Schedule
  // calls only note that threads may need waking, and EndBurst deals with the whole
  // burst at once.
  static void DeferWakesOnThisThread();
  // Wakes the pool for the burst. Its callbacks never run here: one that takes long (a
  // host's own work, inflating a body) would hold up every transfer of the posting
  // I/O thread for as long as it runs.
  void EndBurst();
  // True on the pool's own threads.
  static bool OnNotificationThread();
  // Signalled when a callback that a thread waits for returns. One for all strands: such
  // waits are rare, and a condition of each strand's own would be made for every request.
  std::condition_variable_any& CallbackReturned() { return mCallbackReturned; }

 private:
  // Each thread sleeps on its own signal, and the one that went to sleep last is woken
  // first: a thread that has just run keeps its core and its warm cache, while the
  // threads that have slept longest stay asleep. The signal has a lock of its own, so
  // that a woken thread does not wait for the list's lock that its waker may hold.
  struct Sleeper {
    std::mutex mutex;
    std::condition_variable signal;
    bool woken = false;  // guarded by mutex
    void Wake();
  };

  void Work(Sleeper& ioSelf);
  std::shared_ptr<Strand> TakeReady();
  void SleepUntilWork(Sleeper& ioSelf);
  void WakeForReadyWork();

  SpinLock mReadyLock;
  RingQueue<std::shared_ptr<Strand>> mReady;
  std::atomic<std::size_t> mReadyCount{0};
  std::atomic<int> mSleeping{0};
  std::atomic<int> mSearching{0};  // threads awake and looking for work, in no callback
  std::atomic<bool> mStopping{false};
  std::mutex mSleepMutex;
  std::vector<Sleeper*> mSleepers;  // most recent last; guarded by mSleepMutex
  // One per thread, owned here, so that a thread may be signalled after it took itself
  // off the list and even after it ended.
  std::vector<std::unique_ptr<Sleeper>> mSleeperSlots;
  std::vector<std::thread> mThreads;
  std::condition_variable_any mCallbackReturned;
};

}  // namespace winhttp
