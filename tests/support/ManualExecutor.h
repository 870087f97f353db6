#pragma once

#include <morva/threads/AsyncExecutor.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace keln::test {

// An executor whose tasks run only when the test says so, on the test's thread. It
// records every delay it was asked for and can be told to refuse posts.
class ManualExecutor : public morva::threads::AsyncExecutor {
 public:
  struct Posted {
    morva::threads::Task task;
    std::uint32_t delayMs;
  };

  bool Post(const morva::threads::Task& task, std::uint32_t delayMs) override {
    std::lock_guard<std::mutex> hold(mMutex);
    mDelays.push_back(delayMs);
    if (mStopped || mRefusing) return false;
    mQueue.push_back({task, delayMs});
    return true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> hold(mMutex);
    mStopped = true;
  }
  bool IsStopped() const override {
    std::lock_guard<std::mutex> hold(mMutex);
    return mStopped;
  }
  bool Query() const override { return mRunning; }
  void Wait() override { RunAll(); }

  void Refuse(bool refusing) {
    std::lock_guard<std::mutex> hold(mMutex);
    mRefusing = refusing;
  }
  // Runs the oldest queued task; false when none is queued.
  bool RunNext() {
    Posted next;
    {
      std::lock_guard<std::mutex> hold(mMutex);
      if (mQueue.empty()) return false;
      next = std::move(mQueue.front());
      mQueue.pop_front();
    }
    mRunning = true;
    next.task();
    mRunning = false;
    return true;
  }
  std::size_t RunAll() {
    std::size_t count = 0;
    while (RunNext()) ++count;
    return count;
  }
  // Drops the queued tasks without running them.
  void Clear() {
    std::deque<Posted> dropped;
    std::lock_guard<std::mutex> hold(mMutex);
    dropped.swap(mQueue);
  }
  std::size_t QueuedCount() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mQueue.size();
  }
  std::deque<std::uint32_t> Delays() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mDelays;
  }

 private:
  mutable std::mutex mMutex;
  std::deque<Posted> mQueue;
  std::deque<std::uint32_t> mDelays;
  bool mStopped = false;
  bool mRefusing = false;
  bool mRunning = false;
};

}  // namespace keln::test
