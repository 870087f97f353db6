#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

// The driver of the stress tests: worker threads with generators of their own, seeded
// from their index so that a failing run can be repeated, and a bounded wait for how
// far the workers have got.
namespace keln::test {

class StressThreads {
 public:
  using Body = std::function<void(std::mt19937& random, int thread)>;

  // Starts the threads at once; each runs the body with a generator seeded seedBase + its index.
  StressThreads(int count, unsigned seedBase, const Body& body) {
    for (int index = 0; index < count; ++index) {
      mThreads.emplace_back([body, index, seedBase] {
        std::mt19937 random(seedBase + static_cast<unsigned>(index));
        body(random, index);
      });
    }
  }
  StressThreads(const StressThreads&) = delete;
  StressThreads& operator=(const StressThreads&) = delete;
  ~StressThreads() { Join(); }

  void Join() {
    for (std::thread& thread : mThreads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<std::thread> mThreads;
};

// A count the workers raise, and the main thread waits on.
class Progress {
 public:
  void Advance() {
    std::lock_guard<std::mutex> hold(mMutex);
    ++mCount;
    mChanged.notify_all();
  }
  // False when the count has not reached the target within the time.
  bool WaitUntil(int target, std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
    std::unique_lock<std::mutex> hold(mMutex);
    return mChanged.wait_for(hold, timeout, [&] { return mCount >= target; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mCount = 0;
};

}  // namespace keln::test
