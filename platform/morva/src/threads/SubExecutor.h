#pragma once

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "morva/threads/AsyncExecutor.h"
#include "threads/DelayedTasks.h"
#include "threads/ExecutorNode.h"
#include "threads/TaskQueue.h"

namespace morva::threads::detail {

// Runs its tasks on the parent's threads, at most `limit` at once. Its queue is its own:
// the parent is only invited to send threads (never more invitations than free slots or
// queued tasks), and a thread that comes takes queued tasks until the queue is empty or
// the slots are full. So a thread of the parent that waits for this executor can run
// the queued tasks itself, and Wait cannot deadlock when every thread of the parent is
// waiting.
class SubExecutor final : public AsyncThreadedSubExecutor,
                          public ExecutorNode,
                          private DueTaskSink,
                          public boost::enable_shared_from_this<SubExecutor> {
 public:
  SubExecutor(boost::shared_ptr<AsyncExecutor> parent, ExecutorNode& parentNode, int concurrency);
  ~SubExecutor() override;

  bool Post(const Task& task, std::uint32_t delayMs) override;
  bool Post(InlineTask&& task, std::uint32_t delayMs) override;
  void Stop() override;
  bool IsStopped() const override;
  bool Query() const override;
  void Wait() override;
  int Concurrency() const override { return mConcurrency; }
  void ExpectTask() noexcept override;

  void Dispatch(InlineTask task) override;
  boost::asio::io_context& TimerContext() noexcept override { return mParentNode.TimerContext(); }

 private:
  void OnTaskDue(InlineTask task) override;
  // Queues an accepted task; true when the parent must be invited to send a thread.
  bool EnqueueLocked(InlineTask&& task);
  void InviteParent();
  // Body of an invitation, on a thread of the parent.
  void Drain();
  // Runs the front task with the lock released.
  void RunFrontLocked(std::unique_lock<std::mutex>& lock);
  void Finished(std::unique_lock<std::mutex>& lock) noexcept;

  const boost::shared_ptr<AsyncExecutor> mParent;
  ExecutorNode& mParentNode;
  const int mConcurrency;
  const std::size_t mLimit;
  std::atomic<bool> mStopped{false};

  std::mutex mMutex;
  std::condition_variable mChanged;  // a task was queued or finished
  TaskQueue mQueue;                  // the rest guarded by mMutex
  std::size_t mRunning = 0;          // tasks running now
  std::size_t mInvited = 0;          // invitations sent to the parent and not yet begun
  std::size_t mPending = 0;          // accepted and not finished: queued, delayed or running
  std::size_t mWaiters = 0;          // threads in Wait

  DelayedTasks mDelayed{*this};
};

}  // namespace morva::threads::detail
