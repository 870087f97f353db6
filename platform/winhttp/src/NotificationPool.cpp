#include "NotificationPool.h"

#include <pthread.h>

#include <algorithm>

namespace winhttp {
namespace {

thread_local bool tOnNotificationThread = false;
thread_local bool tDefersWakes = false;
// A thread that defers its wakes owes one when it has scheduled since its last flush.
thread_local bool tWakeOwed = false;

// Notifications run per turn of a strand before it yields its thread to other requests.
constexpr int kNotificationsPerTurn = 16;

void Invoke(WINHTTP_STATUS_CALLBACK inCallback, HINTERNET inHandle, DWORD_PTR inContext,
            Notification& ioNotification) {
  void* info = nullptr;
  DWORD infoLength = 0;
  switch (ioNotification.status) {
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      info = &ioNotification.value;
      infoLength = sizeof(DWORD);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      info = ioNotification.buffer;
      infoLength = ioNotification.length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      info = &ioNotification.result;
      infoLength = sizeof(WINHTTP_ASYNC_RESULT);
      break;
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
      info = &ioNotification.redirect->url[0];
      infoLength = static_cast<DWORD>(ioNotification.redirect->url.size());
      break;
    default:
      break;
  }
  inCallback(inHandle, inContext, ioNotification.status, info, infoLength);
}

}  // namespace

void Strand::SetTarget(HINTERNET inHandle, DWORD_PTR inContext) {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  mHandle = inHandle;
  mContext = inContext;
}

WINHTTP_STATUS_CALLBACK Strand::SetCallback(WINHTTP_STATUS_CALLBACK inCallback, DWORD inMask) {
  std::unique_lock<AdaptiveMutex> lock(mMutex);
  WINHTTP_STATUS_CALLBACK previous = mCallback;
  mCallback = inCallback;
  mMask = inMask;
  if (inCallback == nullptr) WaitUntilNoCallbackRuns(lock);
  return previous;
}

void Strand::Post(Notification inNotification) {
  {
    std::lock_guard<AdaptiveMutex> lock(mMutex);
    if (mClosed) return;
    mQueue.Push(std::move(inNotification));
    if (mScheduled) return;
    mScheduled = true;
  }
  mPool.Schedule(shared_from_this());
}

void Strand::Close() {
  std::unique_lock<AdaptiveMutex> lock(mMutex);
  mClosed = true;
  mCallback = nullptr;
  mQueue.Clear();
  WaitUntilNoCallbackRuns(lock);
}

void Strand::WaitUntilNoCallbackRuns(std::unique_lock<AdaptiveMutex>& ioLock) {
  // A notification thread never waits: it may be this strand's own callback closing its
  // request, or another request's callback, which could be waited on in turn.
  if (NotificationPool::OnNotificationThread()) return;
  ++mWaiters;
  mPool.CallbackReturned().wait(ioLock, [this] { return !mInCallback; });
  --mWaiters;
}

void Strand::Run() {
  std::unique_lock<AdaptiveMutex> lock(mMutex);
  for (int turn = 0; turn < kNotificationsPerTurn; ++turn) {
    if (mClosed || mQueue.Empty()) {
      mScheduled = false;
      return;
    }
    Notification notification = mQueue.Pop();
    const WINHTTP_STATUS_CALLBACK callback = mCallback;
    const bool deliver = callback != nullptr && (notification.status & mMask) != 0;
    if (deliver) {
      if (notification.offerBuffered) {
        const std::size_t live = std::min<std::size_t>(mBuffered.load(), 0xFFFFFFFFu);
        notification.value = std::max(notification.value, static_cast<DWORD>(live));
      }
      mInCallback = true;
      const HINTERNET handle = mHandle;
      const DWORD_PTR context = mContext;
      lock.unlock();
      Invoke(callback, handle, context, notification);
      lock.lock();
      mInCallback = false;
      if (mWaiters > 0) mPool.CallbackReturned().notify_all();
    }
    if (notification.redirect && notification.redirect->then) {
      lock.unlock();
      notification.redirect->then();
      notification.redirect->then = nullptr;
      lock.lock();
    }
  }
  if (mClosed || mQueue.Empty()) {
    mScheduled = false;
    return;
  }
  lock.unlock();
  mPool.Schedule(shared_from_this());
}

void NotificationPool::Sleeper::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    woken = true;
  }
  signal.notify_one();
}

NotificationPool::NotificationPool(unsigned inThreads) {
  mThreads.reserve(inThreads);
  mSleepers.reserve(inThreads);  // a thread going to sleep never needs memory
  mSleeperSlots.reserve(inThreads);
  for (unsigned i = 0; i < inThreads; ++i) mSleeperSlots.push_back(std::make_unique<Sleeper>());
  for (unsigned i = 0; i < inThreads; ++i) {
    Sleeper* self = mSleeperSlots[i].get();
    mThreads.emplace_back([this, self] { Work(*self); });
  }
}

NotificationPool::~NotificationPool() {
  std::vector<Sleeper*> asleep;
  {
    std::lock_guard<std::mutex> lock(mSleepMutex);
    mStopping = true;
    asleep.swap(mSleepers);
  }
  for (Sleeper* sleeper : asleep) sleeper->Wake();
  for (std::thread& thread : mThreads) thread.join();
}

void NotificationPool::Schedule(std::shared_ptr<Strand> inStrand) {
  {
    std::lock_guard<SpinLock> lock(mReadyLock);
    mReady.Push(std::move(inStrand));
    mReadyCount.store(mReady.Size());
  }
  if (tDefersWakes) {
    tWakeOwed = true;
  } else {
    WakeForReadyWork();
  }
}

void NotificationPool::DeferWakesOnThisThread() { tDefersWakes = true; }

void NotificationPool::EndBurst() {
  if (!tWakeOwed) return;
  tWakeOwed = false;
  WakeForReadyWork();
}

void NotificationPool::WakeForReadyWork() {
  // Idle threads sleep rather than spin: on a shared machine a spinning thread costs a
  // core for each thread it saves a wake-up. A thread about to sleep checks the count
  // again under the sleep lock, so no wake-up is lost.
  if (mSleeping.load() == 0 || mReadyCount.load() == 0) return;
  // A thread that is awake and between callbacks takes the work before it sleeps; it
  // stops searching before it checks the count for the last time, so the work is seen
  // either by it or here.
  if (mSearching.load() > 0) return;
  // One thread at a time: once its work is done it takes what remains before it sleeps,
  // and wakes another first if work is still waiting.
  Sleeper* sleeper = nullptr;
  {
    std::lock_guard<std::mutex> lock(mSleepMutex);
    if (mSleepers.empty()) return;
    sleeper = mSleepers.back();
    mSleepers.pop_back();
  }
  sleeper->Wake();
}

std::shared_ptr<Strand> NotificationPool::TakeReady() {
  if (mReadyCount.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<SpinLock> lock(mReadyLock);
  if (mReady.Empty()) return nullptr;
  std::shared_ptr<Strand> strand = mReady.Pop();
  mReadyCount.store(mReady.Size());
  return strand;
}

void NotificationPool::SleepUntilWork(Sleeper& ioSelf) {
  {
    // Not woken since it last slept: only a thread that took it off the list wakes it.
    std::lock_guard<std::mutex> own(ioSelf.mutex);
    ioSelf.woken = false;
  }
  {
    std::lock_guard<std::mutex> lock(mSleepMutex);
    mSleeping.fetch_add(1);
    if (mStopping.load() || mReadyCount.load() != 0) {
      mSleeping.fetch_sub(1);
      return;
    }
    mSleepers.push_back(&ioSelf);
  }
  // A wake that came between the list and here has already set the flag.
  std::unique_lock<std::mutex> own(ioSelf.mutex);
  ioSelf.signal.wait(own, [&ioSelf] { return ioSelf.woken; });
  own.unlock();
  mSleeping.fetch_sub(1);
}

bool NotificationPool::OnNotificationThread() { return tOnNotificationThread; }

void NotificationPool::Work(Sleeper& self) {
  pthread_setname_np(pthread_self(), "winhttp-notify");
  tOnNotificationThread = true;
  mSearching.fetch_add(1);
  while (!mStopping.load()) {
    if (std::shared_ptr<Strand> strand = TakeReady()) {
      mSearching.fetch_sub(1);
      // Work left behind gets a thread of its own before this one may be held up by a
      // long notification: the flush that woke this thread woke only one.
      if (mReadyCount.load(std::memory_order_acquire) > 0) WakeForReadyWork();
      strand->Run();
      mSearching.fetch_add(1);
      continue;
    }
    mSearching.fetch_sub(1);
    SleepUntilWork(self);
    mSearching.fetch_add(1);
  }
  mSearching.fetch_sub(1);
}

}  // namespace winhttp
