#include "threads/SubExecutor.h"

#include <boost/make_shared.hpp>
#include <limits>
#include <optional>
#include <stdexcept>

#include "threads/RunningTask.h"

namespace morva::threads {
namespace detail {

SubExecutor::SubExecutor(boost::shared_ptr<AsyncExecutor> parent, ExecutorNode& parentNode, int concurrency)
    : mParent(std::move(parent)),
      mParentNode(parentNode),
      mConcurrency(concurrency),
      mLimit(concurrency > 0 ? static_cast<std::size_t>(concurrency)
                             : std::numeric_limits<std::size_t>::max()) {}

SubExecutor::~SubExecutor() = default;

bool SubExecutor::Post(const Task& task, std::uint32_t delayMs) {
  // Copied before the lock, and released after it when refused.
  return Post(InlineTask(task), delayMs);
}

bool SubExecutor::Post(InlineTask&& task, std::uint32_t delayMs) {
  InlineTask accepted(std::move(task));  // released after the lock when refused
  bool invite = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped.load(std::memory_order_relaxed) || mParent->IsStopped()) return false;
    ++mPending;
    if (delayMs == 0) invite = EnqueueLocked(std::move(accepted));
  }
  if (delayMs != 0) {
    mDelayed.Add(mParentNode.TimerContext(), delayMs, std::move(accepted), shared_from_this());
  } else if (invite) {
    InviteParent();
  }
  return true;
}

void SubExecutor::Dispatch(InlineTask task) {
  bool invite;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mPending;
    invite = EnqueueLocked(std::move(task));
  }
  if (invite) InviteParent();
}

void SubExecutor::OnTaskDue(InlineTask task) {
  bool invite;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    invite = EnqueueLocked(std::move(task));
  }
  if (invite) InviteParent();
}

bool SubExecutor::EnqueueLocked(InlineTask&& task) {
  mQueue.PushBack(std::move(task));
  if (mWaiters != 0) mChanged.notify_all();
  // One invitation per queued task at most: a thread that comes takes queued tasks
  // until none is left, so more would only find an empty queue.
  if (mRunning + mInvited >= mLimit || mInvited >= mQueue.Size()) return false;
  ++mInvited;
  return true;
}

// Passed on as it stands: whether a thread is awake is the parent's to know.
void SubExecutor::ExpectTask() noexcept { mParent->ExpectTask(); }

void SubExecutor::InviteParent() {
  // The invitation keeps this executor alive, so that its owner may let it go while
  // tasks are queued.
  mParentNode.Dispatch(InlineTask([self = shared_from_this()] { self->Drain(); }));
}

void SubExecutor::Drain() {
  std::unique_lock<std::mutex> lock(mMutex);
  --mInvited;
  while (!mQueue.Empty() && mRunning < mLimit) RunFrontLocked(lock);
}

void SubExecutor::RunFrontLocked(std::unique_lock<std::mutex>& lock) {
  InlineTask task = mQueue.PopFront();
  ++mRunning;
  lock.unlock();
  RunTask(this, task);
  task.Reset();
  lock.lock();
  --mRunning;
  Finished(lock);
}

void SubExecutor::Finished(std::unique_lock<std::mutex>&) noexcept {
  --mPending;
  if (mWaiters != 0) mChanged.notify_all();
}

void SubExecutor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopped.store(true, std::memory_order_relaxed);
  }
  // Outside the lock: a timer that completes now takes the registry's lock, then ours.
  mDelayed.Flush();
}

bool SubExecutor::IsStopped() const {
  return mStopped.load(std::memory_order_relaxed) || mParent->IsStopped();
}

bool SubExecutor::Query() const { return RunningTaskScope::IsRunning(this); }

void SubExecutor::Wait() {
  if (Query()) return;
  // A thread of the parent that blocked here could be the one the queued tasks wait
  // for, so it runs them itself, within the limit, and takes delayed ones whose time
  // has come when no thread of the parent is free to serve their timers.
  const bool help = mParent->Query();
  std::unique_lock<std::mutex> lock(mMutex);
  ++mWaiters;
  while (mPending != 0) {
    if (!help) {
      mChanged.wait(lock);
      continue;
    }
    if (!mQueue.Empty() && mRunning < mLimit) {
      RunFrontLocked(lock);
      continue;
    }
    const std::optional<DelayedTasks::Clock::time_point> next = mDelayed.NextDue();
    if (!next) {
      mChanged.wait(lock);
    } else if (*next <= DelayedTasks::Clock::now()) {
      mDelayed.TakeDue(DelayedTasks::Clock::now(), mQueue);
    } else {
      mChanged.wait_until(lock, *next);
    }
  }
  --mWaiters;
}

}  // namespace detail

boost::shared_ptr<AsyncThreadedSubExecutor> CreateSubExecutor(const boost::shared_ptr<AsyncExecutor>& parent,
                                                              int concurrency) {
  if (!parent) throw std::invalid_argument("CreateSubExecutor: no parent executor");
  auto* node = dynamic_cast<detail::ExecutorNode*>(parent.get());
  if (node == nullptr)
    throw std::invalid_argument("CreateSubExecutor: the parent is not an executor of morva");
  return boost::make_shared<detail::SubExecutor>(parent, *node, concurrency);
}

}  // namespace morva::threads
