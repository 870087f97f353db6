#include "NotificationPool.h"

namespace winhttp {
namespace {

thread_local bool tOnNotificationThread = false;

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
      info = &ioNotification.text[0];
      infoLength = static_cast<DWORD>(ioNotification.text.size());
      break;
    default:
      break;
  }
  inCallback(inHandle, inContext, ioNotification.status, info, infoLength);
}

}  // namespace

void Strand::SetHandle(HINTERNET inHandle) {
  std::lock_guard<std::mutex> lock(mMutex);
  mHandle = inHandle;
}

void Strand::SetContext(DWORD_PTR inContext) {
  std::lock_guard<std::mutex> lock(mMutex);
  mContext = inContext;
}

WINHTTP_STATUS_CALLBACK Strand::SetCallback(WINHTTP_STATUS_CALLBACK inCallback, DWORD inMask) {
  std::unique_lock<std::mutex> lock(mMutex);
  WINHTTP_STATUS_CALLBACK previous = mCallback;
  mCallback = inCallback;
  mMask = inMask;
  if (inCallback == nullptr) WaitUntilNoCallbackRuns(lock);
  return previous;
}

void Strand::Post(Notification inNotification) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed) return;
    mQueue.push_back(std::move(inNotification));
    if (mScheduled) return;
    mScheduled = true;
  }
  mPool.Schedule(shared_from_this());
}

void Strand::Close() {
  std::deque<Notification> dropped;
  std::unique_lock<std::mutex> lock(mMutex);
  mClosed = true;
  mCallback = nullptr;
  dropped.swap(mQueue);
  WaitUntilNoCallbackRuns(lock);
}

void Strand::WaitUntilNoCallbackRuns(std::unique_lock<std::mutex>& ioLock) {
  // A notification thread never waits: it may be this strand's own callback closing its
  // request, or another request's callback, which could be waited on in turn.
  if (NotificationPool::OnNotificationThread()) return;
  mCallbackDone.wait(ioLock, [this] { return !mInCallback; });
}

void Strand::Run() {
  std::unique_lock<std::mutex> lock(mMutex);
  for (int turn = 0; turn < kNotificationsPerTurn; ++turn) {
    if (mClosed || mQueue.empty()) {
      mScheduled = false;
      return;
    }
    Notification notification = std::move(mQueue.front());
    mQueue.pop_front();
    const WINHTTP_STATUS_CALLBACK callback = mCallback;
    const bool deliver = callback != nullptr && (notification.status & mMask) != 0;
    if (deliver) {
      mInCallback = true;
      const HINTERNET handle = mHandle;
      const DWORD_PTR context = mContext;
      lock.unlock();
      Invoke(callback, handle, context, notification);
      lock.lock();
      mInCallback = false;
      mCallbackDone.notify_all();
    }
    if (notification.then) {
      lock.unlock();
      notification.then();
      notification.then = nullptr;
      lock.lock();
    }
  }
  if (mClosed || mQueue.empty()) {
    mScheduled = false;
    return;
  }
  lock.unlock();
  mPool.Schedule(shared_from_this());
}

NotificationPool::NotificationPool(unsigned inThreads) {
  mThreads.reserve(inThreads);
  for (unsigned i = 0; i < inThreads; ++i) mThreads.emplace_back([this] { Work(); });
}

NotificationPool::~NotificationPool() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
  }
  mWork.notify_all();
  for (std::thread& thread : mThreads) thread.join();
}

void NotificationPool::Schedule(std::shared_ptr<Strand> inStrand) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mReady.push_back(std::move(inStrand));
  }
  mWork.notify_one();
}

bool NotificationPool::OnNotificationThread() { return tOnNotificationThread; }

void NotificationPool::Work() {
  tOnNotificationThread = true;
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    mWork.wait(lock, [this] { return mStopping || !mReady.empty(); });
    if (mStopping) return;
    std::shared_ptr<Strand> strand = std::move(mReady.front());
    mReady.pop_front();
    lock.unlock();
    strand->Run();
    strand.reset();
    lock.lock();
  }
}

}  // namespace winhttp
