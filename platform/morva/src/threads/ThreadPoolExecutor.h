#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morva/threads/AsyncExecutor.h"
#include "threads/AdaptiveMutex.h"
#include "threads/DelayedTasks.h"
#include "threads/ExecutorNode.h"
#include "threads/TaskQueue.h"
#include "threads/ThreadSignal.h"

namespace morva::threads::detail {

// The threads, the task queue and the accounting of one pool. The pool's threads keep
// it alive, so that it outlives the last of them even when the executor that owns it is
// released on one of them.
//
// A post wakes a thread only when none is awake looking for work. A thread that runs out
// of work looks on for a few microseconds before it sleeps, outside the lock, so that
// under a steady flow the next task finds it awake and costs no wake-up.
class ThreadPool final : public DueTaskSink {
 public:
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();

  void StartThreads(const std::shared_ptr<ThreadPool>& self, const std::string& name);
  // Lets the threads end once the queue and the timers have run out of work, and waits
  // for them unless the caller is one of them.
  void EndThreads();

  bool Post(InlineTask&& task, std::uint32_t delayMs);
  void Dispatch(InlineTask task);
  // When every thread sleeps, wakes one, which looks on briefly and sleeps again unless
  // a task comes meanwhile. A thread that is awake, running a task or looking for one,
  // will see the task anyway.
  void ExpectTask() noexcept;
  void Stop();
  bool IsStopped() const noexcept { return mStopped.load(); }
  bool Query() const noexcept;
  void Wait();
  // Where delayed tasks wait; one thread of the pool's own serves it.
  boost::asio::io_context& Context() noexcept { return mTimerContext; }

  // For tests: the threads woken from their sleep so far, and the threads asleep now.
  std::uint64_t WakeUps();
  std::size_t SleepingThreads();

 private:
  // Each idle thread sleeps on its own signal, and the one that went to sleep last is
  // woken first: the threads that just ran keep the work, on warm cores.
  struct Sleeper {
    ThreadSignal signal;
  };

  void OnTaskDue(InlineTask task) override;
  void Run(InlineTask& task) noexcept;
  void Submit(InlineTask&& task);
  // A thread's loop: runs queued tasks until the pool ends and nothing is left.
  void Work(Sleeper& self);
  // Watches the queue's size without the lock for a short while, unless enough threads
  // do so already; true when it did, and so released the lock for a while. The caller
  // holds the lock, and holds it again on return.
  bool LookOn(std::unique_lock<AdaptiveMutex>& lock);
  void ServeTimers();
  // Takes the thread that went to sleep last off the list, counted as looking for work;
  // the caller signals it once the queue's lock is released, so that it does not wake
  // only to wait for that lock. Null when every thread is awake.
  Sleeper* WakeOneLocked();
  void WakeAllLocked();
  void Finished() noexcept;
  bool IsOwnThread() const noexcept;

  const unsigned mThreadCount;
  std::vector<std::thread> mThreads;
  std::atomic<bool> mStopped{false};

  AdaptiveMutex mQueueMutex;
  TaskQueue mQueue;  // guarded by mQueueMutex
  // Its size, for threads that look without the lock; on a line of its own, so that
  // watching it does not slow the lock.
  alignas(64) std::atomic<std::size_t> mQueued{0};
  // Threads between two tasks that will look at the queue before they sleep: work
  // queued meanwhile needs no wake-up.
  alignas(64) unsigned mSearching = 0;  // guarded by mQueueMutex
  // Threads not asleep; changed under mQueueMutex, read without it by ExpectTask.
  std::atomic<unsigned> mAwake;
  // One per thread, owned here so that a thread may be signalled after the lock is gone
  // even if it has ended meanwhile.
  std::vector<std::unique_ptr<Sleeper>> mSleeperSlots;
  std::vector<Sleeper*> mSleepers;  // most recent last; guarded by mQueueMutex
  std::uint64_t mWakeUps = 0;       // guarded by mQueueMutex

  unsigned mSpinning = 0;    // searching threads looking without the lock; guarded by mQueueMutex
  bool mEnding = false;      // guarded by mQueueMutex
  bool mTimersDone = false;  // guarded by mQueueMutex: no delayed task can fall due any more

  boost::asio::io_context mTimerContext{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mTimerWork;
  std::thread mTimerThread;

  // Tasks accepted and not yet finished; waiters sleep on mIdle while it is not 0.
  std::atomic<std::uint64_t> mPending{0};
  std::atomic<unsigned> mWaiters{0};
  std::mutex mIdleMutex;
  std::condition_variable mIdle;
  DelayedTasks mDelayed{*this};
};

// An executor over a pool of its own: released, it stops, runs what it had accepted and
// ends its threads.
class ThreadPoolExecutor final : public AsyncThreadedExecutor, public ExecutorNode {
 public:
  ThreadPoolExecutor(unsigned threads, const std::string& name);
  ~ThreadPoolExecutor() override;

  bool Post(const Task& task, std::uint32_t delayMs) override {
    return mPool->Post(InlineTask(task), delayMs);
  }
  bool Post(InlineTask&& task, std::uint32_t delayMs) override {
    return mPool->Post(std::move(task), delayMs);
  }
  void Stop() override { mPool->Stop(); }
  bool IsStopped() const override { return mPool->IsStopped(); }
  bool Query() const override { return mPool->Query(); }
  void Wait() override { mPool->Wait(); }

  void ExpectTask() noexcept override { mPool->ExpectTask(); }

  void Dispatch(InlineTask task) override { mPool->Dispatch(std::move(task)); }
  boost::asio::io_context& TimerContext() noexcept override { return mPool->Context(); }

  ThreadPool& Pool() noexcept { return *mPool; }

 private:
  std::shared_ptr<ThreadPool> mPool;
};

}  // namespace morva::threads::detail
