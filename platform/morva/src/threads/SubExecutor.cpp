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
    std::lock_guard<AdaptiveMutex> lock(mMutex);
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
    std::lock_guard<AdaptiveMutex> lock(mMutex);
    ++mPending;
    invite = EnqueueLocked(std::move(task));
  }
  if (invite) InviteParent();
}

void SubExecutor::OnTaskDue(InlineTask task) {
  bool invite;
  {
    std::lock_guard<AdaptiveMutex> lock(mMutex);
    invite = EnqueueLocked(std::move(task));
  }
  if (invite) InviteParent();
}

bool SubExecutor::EnqueueLocked(InlineTask&& task) {
  mQueue.PushBack(std::move(task));
  if (mWaiters != 0) mChanged.notify_all();
  return NeedsInvitationLocked();
}

bool SubExecutor::NeedsInvitationLocked() noexcept {
  if (mInvited.load(std::memory_order_relaxed) || mQueue.Empty() ||
      mRunning.load(std::memory_order_relaxed) >= mLimit) {
    return false;
  }
  mInvited.store(true, std::memory_order_relaxed);
  return true;
}

void SubExecutor::ExpectTask() noexcept {
  if (!mInvited.load(std::memory_order_relaxed) && mRunning.load(std::memory_order_relaxed) < mLimit) {
    mParent->ExpectTask();
  }
}

void SubExecutor::InviteParent() noexcept {
  try {
    // The invitation keeps this executor alive, so that its owner may let it go while
    // tasks are queued.
    mParentNode.Dispatch(InlineTask([self = shared_from_this()] { self->Drain(); }));
  } catch (...) {
    // Out of memory: the next post or a thread that finishes a task takes the queue on.
    std::lock_guard<AdaptiveMutex> lock(mMutex);
    mInvited.store(false, std::memory_order_relaxed);
  }
}

void SubExecutor::Drain() {
  std::unique_lock<AdaptiveMutex> lock(mMutex);
  mInvited.store(false, std::memory_order_relaxed);
  while (!mQueue.Empty() && mRunning.load(std::memory_order_relaxed) < mLimit) RunFrontLocked(lock);
}

void SubExecutor::RunFrontLocked(std::unique_lock<AdaptiveMutex>& lock) {
  InlineTask task = mQueue.PopFront();
  mRunning.fetch_add(1, std::memory_order_relaxed);
  const bool invite = NeedsInvitationLocked();
  lock.unlock();
  if (invite) InviteParent();
  RunTask(this, task);
  task.Reset();
  lock.lock();
  mRunning.fetch_sub(1, std::memory_order_relaxed);
  --mPending;
  if (mWaiters != 0) mChanged.notify_all();
}

void SubExecutor::Stop() {
  {
    std::lock_guard<AdaptiveMutex> lock(mMutex);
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
  std::unique_lock<AdaptiveMutex> lock(mMutex);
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
