#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace morva::threads::testing {

// Generous: these bounds only stop a broken build from hanging, they time nothing.
constexpr std::chrono::seconds kTimeout{20};

// An event that opens once; waits on it are bounded.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  bool WaitOpen() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kTimeout, [this] { return mOpen; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpen;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;
};

// Counts arrivals; waits for a number of them, bounded.
class Counter {
 public:
  void Arrive() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
    mChanged.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kTimeout, [&] { return mCount >= count; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::size_t mCount = 0;
};

}  // namespace morva::threads::testing
