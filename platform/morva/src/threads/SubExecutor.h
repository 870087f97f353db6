#pragma once

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "morva/threads/AsyncExecutor.h"
#include "threads/AdaptiveMutex.h"
#include "threads/DelayedTasks.h"
#include "threads/ExecutorNode.h"
#include "threads/TaskQueue.h"

namespace morva::threads::detail {

// Runs its tasks on the parent's threads, at most `limit` at once. Its queue is its own:
// the parent is only invited to send threads, and a thread that comes takes queued tasks
// until the queue is empty or the slots are full. So a thread of the parent that waits
// for this executor can run the queued tasks itself, and Wait cannot deadlock when every
// thread of the parent is waiting.
//
// Threads are invited one at a time: at most one invitation is on its way, and a thread
// that takes a task while more are queued and slots are free invites the next before it
// runs its task. A long task so never holds up the others, while a flow of short tasks
// keeps one or two threads busy instead of waking one per task.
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
  // Forwarded to the parent while a slot is free and no invitation is on its way.
  void ExpectTask() noexcept override;
  int Concurrency() const override { return mConcurrency; }

  void Dispatch(InlineTask task) override;
  boost::asio::io_context& TimerContext() noexcept override { return mParentNode.TimerContext(); }

 private:
  void OnTaskDue(InlineTask task) override;
  // Queues an accepted task; true when the parent must be invited to send a thread.
  bool EnqueueLocked(InlineTask&& task);
  // True, counted as on its way, when queued tasks need one more thread: none is
  // invited yet and a slot is free.
  bool NeedsInvitationLocked() noexcept;
  void InviteParent() noexcept;
  // Body of an invitation, on a thread of the parent.
  void Drain();
  // Runs the front task with the lock released, inviting the next thread first where
  // more tasks wait.
  void RunFrontLocked(std::unique_lock<AdaptiveMutex>& lock);

  const boost::shared_ptr<AsyncExecutor> mParent;
  ExecutorNode& mParentNode;
  const int mConcurrency;
  const std::size_t mLimit;
  std::atomic<bool> mStopped{false};

  AdaptiveMutex mMutex;
  std::condition_variable_any mChanged;  // a task was queued or finished
  TaskQueue mQueue;                      // the rest guarded by mMutex
  // Changed under mMutex; ExpectTask reads them without.
  std::atomic<std::size_t> mRunning{0};  // tasks running now
  std::atomic<bool> mInvited{false};     // an invitation sent to the parent and not yet begun
  std::size_t mPending = 0;              // accepted and not finished: queued, delayed or running
  std::size_t mWaiters = 0;              // threads in Wait

  DelayedTasks mDelayed{*this};
};

}  // namespace morva::threads::detail
