#include "threads/ThreadPoolExecutor.h"

#include <pthread.h>

#include <algorithm>
#include <boost/make_shared.hpp>

#include "threads/RunningTask.h"

namespace morva::threads {
namespace detail {
ThreadPool::ThreadPool(unsigned threads)
    : mThreadCount(std::max(1u, threads)), mTimerWork(boost::asio::make_work_guard(mTimerContext)) {
  mSleepers.reserve(mThreadCount);  // a sleeping thread never needs memory
  mSleeperSlots.reserve(mThreadCount);
  for (unsigned i = 0; i < mThreadCount; ++i) mSleeperSlots.push_back(std::make_unique<Sleeper>());
}

ThreadPool::~ThreadPool() = default;

void ThreadPool::StartThreads(const std::shared_ptr<ThreadPool>& self, const std::string& name) {
  mThreads.reserve(mThreadCount);
  try {
    mTimerThread = std::thread([self, name] {
      pthread_setname_np(pthread_self(), (name.substr(0, 9) + "-timer").c_str());
      self->ServeTimers();
    });
    for (unsigned i = 0; i < mThreadCount; ++i) {
      Sleeper* sleeper = mSleeperSlots[i].get();
      mThreads.emplace_back([self, name, sleeper] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        self->Work(*sleeper);
      });
    }
  } catch (...) {
    EndThreads();
    throw;
  }
}

void ThreadPool::EndThreads() {
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mEnding = true;
    WakeAllLocked();
  }
  mTimerWork.reset();
  const bool ownThread = IsOwnThread();
  // A thread cannot wait for itself; each one ends on its own once the pool is out of
  // work, and the last one frees the pool.
  auto end = [ownThread](std::thread& thread) {
    if (ownThread) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  };
  for (std::thread& thread : mThreads) end(thread);
  end(mTimerThread);
}

bool ThreadPool::IsOwnThread() const noexcept {
  // The timer thread counts too: a timer's completion may release the last owner.
  const auto self = std::this_thread::get_id();
  return mTimerThread.get_id() == self ||
         std::any_of(mThreads.begin(), mThreads.end(),
                     [self](const std::thread& thread) { return thread.get_id() == self; });
}

bool ThreadPool::Post(const Task& task, std::uint32_t delayMs) {
  // Counted before the stop is checked, so that a Wait after Stop sees every task that
  // Post accepted.
  mPending.fetch_add(1);
  if (mStopped.load()) {
    Finished();
    return false;
  }
  try {
    if (delayMs == 0) {
      Submit(task);
    } else {
      mDelayed.Add(mTimerContext, delayMs, task, nullptr);
    }
  } catch (...) {
    Finished();
    throw;
  }
  return true;
}

void ThreadPool::Dispatch(Task task) {
  mPending.fetch_add(1);
  try {
    Submit(std::move(task));
  } catch (...) {
    Finished();
    throw;
  }
}

void ThreadPool::Submit(Task task) {
  Sleeper* woken = nullptr;
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mQueue.push_back(std::move(task));
    if (mSearching == 0) woken = WakeOneLocked();
  }
  if (woken != nullptr) woken->signal.notify_one();
}

ThreadPool::Sleeper* ThreadPool::WakeOneLocked() {
  if (mSleepers.empty()) return nullptr;
  Sleeper* sleeper = mSleepers.back();
  mSleepers.pop_back();
  sleeper->woken = true;
  // Counted as looking from now on, so that a burst of posts wakes one thread, which
  // wakes the next once it has taken its task.
  ++mSearching;
  return sleeper;
}

void ThreadPool::WakeAllLocked() {
  while (Sleeper* sleeper = WakeOneLocked()) sleeper->signal.notify_one();
}

void ThreadPool::Work(Sleeper& self) {
  // Idle threads sleep rather than spin: under load a watching thread costs a core for
  // every wake-up it saves.
  std::unique_lock<std::mutex> lock(mQueueMutex);
  ++mSearching;
  for (;;) {
    if (!mQueue.empty()) {
      Task task = std::move(mQueue.front());
      mQueue.pop_front();
      --mSearching;
      // Work left behind gets a thread of its own before this one may be held up by a
      // long task.
      Sleeper* helper = !mQueue.empty() && mSearching == 0 ? WakeOneLocked() : nullptr;
      lock.unlock();
      if (helper != nullptr) helper->signal.notify_one();
      Run(task);
      lock.lock();
      ++mSearching;
      continue;
    }
    if (mEnding && mTimersDone) break;
    --mSearching;
    self.woken = false;
    mSleepers.push_back(&self);
    self.signal.wait(lock, [&self] { return self.woken; });
  }
  --mSearching;
}

void ThreadPool::ServeTimers() {
  mTimerContext.run();
  // The context ran out of work only once the pool ended and every timer completed.
  std::lock_guard<std::mutex> lock(mQueueMutex);
  mTimersDone = true;
  WakeAllLocked();
}

void ThreadPool::OnTaskDue(Task task) { Submit(std::move(task)); }

void ThreadPool::Run(Task& task) noexcept {
  RunTask(this, task);
  // What the task holds goes before it counts as finished, so that Wait returns only
  // after that too.
  task.clear();
  Finished();
}

void ThreadPool::Finished() noexcept {
  if (mPending.fetch_sub(1) == 1 && mWaiters.load() != 0) {
    std::lock_guard<std::mutex> lock(mIdleMutex);
    mIdle.notify_all();
  }
}

void ThreadPool::Stop() {
  mStopped.store(true);
  mDelayed.Flush();
}

bool ThreadPool::Query() const noexcept { return RunningTaskScope::IsRunning(this); }

void ThreadPool::Wait() {
  if (Query()) return;
  mWaiters.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(mIdleMutex);
    mIdle.wait(lock, [this] { return mPending.load() == 0; });
  }
  mWaiters.fetch_sub(1);
}

ThreadPoolExecutor::ThreadPoolExecutor(unsigned threads, const std::string& name)
    : mPool(std::make_shared<ThreadPool>(threads)) {
  mPool->StartThreads(mPool, name);
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  mPool->Stop();
  mPool->EndThreads();
}

}  // namespace detail

boost::shared_ptr<AsyncThreadedExecutor> CreateThreadPoolExecutor(unsigned threads) {
  return boost::make_shared<detail::ThreadPoolExecutor>(threads, "morva-pool");
}

}  // namespace morva::threads
