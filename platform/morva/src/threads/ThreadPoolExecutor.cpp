#include "threads/ThreadPoolExecutor.h"

#include <pthread.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>

#include "threads/RunningTask.h"

namespace morva::threads {
namespace detail {
namespace {

// How long a thread that ran out of work looks on before it sleeps, and how many do so
// at once. A wake-up costs the poster a system call and the task 10-20 us on a busy
// machine; looking on costs a core for as long, which on a machine with more threads
// than cores is taken from threads that have work, so one thread looks, briefly.
constexpr std::chrono::microseconds kSpinTime{50};
constexpr unsigned kMaxSpinning = 1;

void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

ThreadPool::ThreadPool(unsigned threads)
    : mThreadCount(std::max(1u, threads)),
      mAwake(mThreadCount),
      mTimerWork(boost::asio::make_work_guard(mTimerContext)) {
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
    std::lock_guard<AdaptiveMutex> lock(mQueueMutex);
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

bool ThreadPool::Post(InlineTask&& task, std::uint32_t delayMs) {
  // Counted before the stop is checked, so that a Wait after Stop sees every task that
  // Post accepted.
  mPending.fetch_add(1);
  if (mStopped.load()) {
    Finished();
    return false;
  }
  try {
    if (delayMs == 0) {
      Submit(std::move(task));
    } else {
      mDelayed.Add(mTimerContext, delayMs, std::move(task), nullptr);
    }
  } catch (...) {
    Finished();
    throw;
  }
  return true;
}

void ThreadPool::Dispatch(InlineTask task) {
  mPending.fetch_add(1);
  try {
    Submit(std::move(task));
  } catch (...) {
    Finished();
    throw;
  }
}

void ThreadPool::Submit(InlineTask&& task) {
  Sleeper* woken = nullptr;
  {
    std::lock_guard<AdaptiveMutex> lock(mQueueMutex);
    mQueue.PushBack(std::move(task));
    mQueued.store(mQueue.Size(), std::memory_order_release);
    if (mSearching == 0) woken = WakeOneLocked();
  }
  if (woken != nullptr) woken->signal.Raise();
}

void ThreadPool::ExpectTask() noexcept {
  // While the pool is busy this read is all it costs.
  if (mAwake.load(std::memory_order_relaxed) != 0) return;
  Sleeper* woken = nullptr;
  {
    std::lock_guard<AdaptiveMutex> lock(mQueueMutex);
    if (mAwake.load(std::memory_order_relaxed) == 0 && !mEnding) woken = WakeOneLocked();
  }
  if (woken != nullptr) woken->signal.Raise();
}

ThreadPool::Sleeper* ThreadPool::WakeOneLocked() {
  if (mSleepers.empty()) return nullptr;
  Sleeper* sleeper = mSleepers.back();
  mSleepers.pop_back();
  ++mWakeUps;
  mAwake.fetch_add(1, std::memory_order_relaxed);
  // Counted as looking from now on, so that a burst of posts wakes one thread, which
  // wakes the next once it has taken its task.
  ++mSearching;
  return sleeper;
}

void ThreadPool::WakeAllLocked() {
  while (Sleeper* sleeper = WakeOneLocked()) sleeper->signal.Raise();
}

void ThreadPool::Work(Sleeper& self) {
  std::unique_lock<AdaptiveMutex> lock(mQueueMutex);
  ++mSearching;
  bool lookedOn = false;  // since this thread last ran a task or woke
  for (;;) {
    if (!mQueue.Empty()) {
      InlineTask task = mQueue.PopFront();
      mQueued.store(mQueue.Size(), std::memory_order_release);
      // Work left behind gets a thread of its own before this one may be held up by a
      // long task.
      --mSearching;
      Sleeper* helper = !mQueue.Empty() && mSearching == 0 ? WakeOneLocked() : nullptr;
      lock.unlock();
      if (helper != nullptr) helper->signal.Raise();
      Run(task);
      lock.lock();
      ++mSearching;
      lookedOn = false;
      continue;
    }
    if (mEnding && mTimersDone) break;
    // The lock was released while it looked on: the queue and the end are read again.
    if (!lookedOn && (lookedOn = LookOn(lock))) continue;
    --mSearching;
    mAwake.fetch_sub(1, std::memory_order_relaxed);
    self.signal.Lower();
    mSleepers.push_back(&self);
    lock.unlock();
    // Raised once a poster has taken this thread off the list, counted as searching.
    self.signal.Wait();
    lock.lock();
    lookedOn = false;
  }
  --mSearching;
}

bool ThreadPool::LookOn(std::unique_lock<AdaptiveMutex>& lock) {
  // Still counted as searching: a post meanwhile wakes no one, and this thread reads the
  // queue under the lock again before it may sleep.
  if (mSpinning >= kMaxSpinning || mEnding) return false;
  ++mSpinning;
  lock.unlock();
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (unsigned round = 1; mQueued.load(std::memory_order_acquire) == 0; ++round) {
    CpuRelax();
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  lock.lock();
  --mSpinning;
  return true;
}

std::uint64_t ThreadPool::WakeUps() {
  std::lock_guard<AdaptiveMutex> lock(mQueueMutex);
  return mWakeUps;
}

std::size_t ThreadPool::SleepingThreads() {
  std::lock_guard<AdaptiveMutex> lock(mQueueMutex);
  return mSleepers.size();
}

void ThreadPool::ServeTimers() {
  mTimerContext.run();
  // The context ran out of work only once the pool ended and every timer completed.
  std::lock_guard<AdaptiveMutex> lock(mQueueMutex);
  mTimersDone = true;
  WakeAllLocked();
}

void ThreadPool::OnTaskDue(InlineTask task) { Submit(std::move(task)); }

void ThreadPool::Run(InlineTask& task) noexcept {
  RunTask(this, task);
  // What the task holds goes before it counts as finished, so that Wait returns only
  // after that too.
  task.Reset();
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
