#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "morva/Export.h"
#include "morva/threads/InlineTask.h"

namespace morva::threads {

using Task = boost::function<void()>;

// Runs posted tasks on threads. Contract of every executor:
// - Post accepts a task (true) or refuses it (false). An accepted task runs exactly
//   once, after its delay (0: as soon as a thread is free); a refused one never runs.
//   Delays wait on timers, never in a sleeping thread.
// - Stop refuses every later Post. Tasks already accepted still run; a delayed one
//   runs at once instead of waiting out its delay.
// - Wait returns once every accepted task has run and none is running. Called from a
//   task of this executor (Query() true) it returns at once rather than wait for itself;
//   the accepted tasks still run later.
// - Query answers whether the calling thread is running a task of this executor. A
//   sub-executor's task runs inside a task of its parent: both answer true.
// - A task that throws is caught and reported; the thread goes on.
class MORVA_API AsyncExecutor {
 public:
  virtual ~AsyncExecutor();
  virtual bool Post(const Task& task, std::uint32_t delayMs = 0) = 0;
  // The same contract for a task taken over whole: this library's executors move it into
  // their queues, so a small function object is never copied to the heap. Another
  // executor gets it as a Task.
  virtual bool Post(InlineTask&& task, std::uint32_t delayMs = 0);
  // A hint that a task is likely to be posted soon: an executor whose threads are all
  // asleep may wake one to look for it, so that the task does not wait for a wake-up.
  // Costs little when threads are awake; never runs anything. The default does nothing.
  virtual void ExpectTask() noexcept;
  virtual void Stop() = 0;
  virtual bool IsStopped() const = 0;
  virtual bool Query() const = 0;
  virtual void Wait() = 0;
};

// An executor whose tasks run on threads of a pool.
class MORVA_API AsyncThreadedExecutor : public AsyncExecutor {
 public:
  ~AsyncThreadedExecutor() override;
};

// Runs its tasks on a parent executor's threads. With a concurrency n > 0 at most n of
// its tasks run at once (n = 1: one after another, in the order accepted); with n <= 0
// there is no limit beyond the parent's threads. Stopping it does not stop the parent;
// once the parent is stopped it refuses new tasks too. Its owner may release it while
// tasks are queued: they still run. A thread of the parent that waits for it runs its
// queued tasks itself (within the limit), so waits between sub-executors of one pool
// cannot deadlock the pool.
class MORVA_API AsyncThreadedSubExecutor : public AsyncThreadedExecutor {
 public:
  ~AsyncThreadedSubExecutor() override;
  virtual int Concurrency() const = 0;
};

// The process's shared pools: CPU-bound work (a thread per core) and work that waits
// on I/O (more threads). Made on first use; the same pool on every call.
MORVA_API boost::shared_ptr<AsyncExecutor> CreateCPUBoundExecutor();
MORVA_API boost::shared_ptr<AsyncExecutor> CreateIOBoundExecutor();
// A pool of its own with the given number of threads (at least 1). Released, it stops,
// runs every task it had accepted and ends its threads.
MORVA_API boost::shared_ptr<AsyncThreadedExecutor> CreateThreadPoolExecutor(unsigned threads);
// The parent must be an executor made by one of these functions (std::invalid_argument
// otherwise).
MORVA_API boost::shared_ptr<AsyncThreadedSubExecutor> CreateSubExecutor(
    const boost::shared_ptr<AsyncExecutor>& parent, int concurrency);

}  // namespace morva::threads
