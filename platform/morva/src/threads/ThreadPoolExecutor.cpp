#include "threads/ThreadPoolExecutor.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "threads/RunningTask.h"
#include "threads/TaskFailure.h"

namespace morva::threads {
namespace detail {
ThreadPool::ThreadPool(unsigned threads)
    : mThreadCount(std::max(1u, threads)),
      mContext(static_cast<int>(mThreadCount)),
      mWork(boost::asio::make_work_guard(mContext)) {}

ThreadPool::~ThreadPool() = default;

void ThreadPool::StartThreads(const std::shared_ptr<ThreadPool>& self, const std::string& name) {
  mThreads.reserve(mThreadCount);
  try {
    for (unsigned i = 0; i < mThreadCount; ++i) {
      mThreads.emplace_back([self, name] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        for (;;) {
          try {
            self->Work();
            return;
          } catch (const std::exception& e) {
            ReportTaskFailure(e.what());
          } catch (...) {
            ReportTaskFailure("an exception of unknown type");
          }
        }
      });
    }
  } catch (...) {
    EndThreads();
    throw;
  }
}

void ThreadPool::EndThreads() {
  mWork.reset();
  const bool ownThread = IsOwnThread();
  for (std::thread& thread : mThreads) {
    // A thread cannot wait for itself; each one ends on its own once the context is out
    // of work, and the last one frees the pool.
    if (ownThread) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

bool ThreadPool::IsOwnThread() const noexcept {
  const auto self = std::this_thread::get_id();
  return std::any_of(mThreads.begin(), mThreads.end(),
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
      mDelayed.Add(mContext, delayMs, task, nullptr);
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
  boost::asio::post(mContext, [this, task = std::move(task)]() mutable { Run(task); });
}

void ThreadPool::Work() {
  // Idle threads sleep in the context rather than spin: under load a watching thread
  // costs a core for every wake-up it saves, and its polling contends for the context's
  // lock with the threads that post.
  mContext.run();
}

void ThreadPool::OnTaskDue(Task task) { Run(task); }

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
