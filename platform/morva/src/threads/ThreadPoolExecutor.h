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
#include "threads/DelayedTasks.h"
#include "threads/ExecutorNode.h"

namespace morva::threads::detail {

// The threads, the task context and the accounting of one pool. The pool's threads
// keep it alive, so that it outlives the last of them even when the executor that
// owns it is released on one of them.
class ThreadPool final : public DueTaskSink {
 public:
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();

  void StartThreads(const std::shared_ptr<ThreadPool>& self, const std::string& name);
  // Lets the threads end once the context has run out of work, and waits for them
  // unless the caller is one of them.
  void EndThreads();

  bool Post(const Task& task, std::uint32_t delayMs);
  void Dispatch(Task task);
  void Stop();
  bool IsStopped() const noexcept { return mStopped.load(); }
  bool Query() const noexcept;
  void Wait();
  boost::asio::io_context& Context() noexcept { return mContext; }

 private:
  void OnTaskDue(Task task) override;
  void Run(Task& task) noexcept;
  void Submit(Task task);
  // A thread's loop: runs tasks until the context is stopped and out of work.
  void Work();
  void Finished() noexcept;
  bool IsOwnThread() const noexcept;

  const unsigned mThreadCount;
  boost::asio::io_context mContext;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
  std::vector<std::thread> mThreads;
  std::atomic<bool> mStopped{false};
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

  bool Post(const Task& task, std::uint32_t delayMs) override { return mPool->Post(task, delayMs); }
  void Stop() override { mPool->Stop(); }
  bool IsStopped() const override { return mPool->IsStopped(); }
  bool Query() const override { return mPool->Query(); }
  void Wait() override { mPool->Wait(); }

  void Dispatch(Task task) override { mPool->Dispatch(std::move(task)); }
  boost::asio::io_context& TimerContext() noexcept override { return mPool->Context(); }

 private:
  std::shared_ptr<ThreadPool> mPool;
};

}  // namespace morva::threads::detail
