// keln-test-label: thread
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ExecutorTestSupport.h"
#include "morva/threads/RecursiveMutex.h"

namespace morva::threads {
namespace {

using testing::Counter;
using testing::Gate;
using testing::kTimeout;

TEST(RecursiveMutex, NestedHoldsKeepTheOutermostLabelUntilTheLastUnlock) {
  RecursiveMutex mutex;
  EXPECT_EQ(mutex.HolderLabel(), nullptr);
  EXPECT_EQ(mutex.HolderThread(), 0u);
  mutex.Lock("Outer");
  // The second Lock by the same thread must return rather than block, and its label gives way to
  // the outermost one.
  mutex.Lock("Inner");
  EXPECT_STREQ(mutex.HolderLabel(), "Outer");
  EXPECT_EQ(mutex.HolderThread(), GetCurrentThreadID());
  mutex.Unlock();
  // One of the two holds is left, so the mutex still counts as held; the second Unlock is what
  // clears the label and the thread id.
  EXPECT_STREQ(mutex.HolderLabel(), "Outer");
  mutex.Unlock();
  EXPECT_EQ(mutex.HolderLabel(), nullptr);
  EXPECT_EQ(mutex.HolderThread(), 0u);
}

TEST(RecursiveMutex, ExcludesOtherThreads) {
  RecursiveMutex mutex;
  long total = 0;  // guarded by mutex only; a lapse shows as a wrong sum or a race report
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Each increment runs under two holds. The inner one is destroyed first, and the mutex
        // must stay closed to other threads until the outer one goes as well.
        RecursiveMutexLock outer(mutex, "outer");
        RecursiveMutexLock inner(mutex, "inner");
        ++total;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(total, 8 * 20000);
}

TEST(RecursiveMutex, AnotherThreadSeesTheHolderAndWaitsForIt) {
  RecursiveMutex mutex;
  Gate held;
  Gate release;
  std::promise<std::uint32_t> holderId;
  std::thread holder([&] {
    RecursiveMutexLock lock(mutex, "Holder::Operation");
    // The id is set before the gate opens, so the get() below, which comes after held.WaitOpen(),
    // does not block.
    holderId.set_value(GetCurrentThreadID());
    held.Open();
    release.WaitOpen();
  });
  ASSERT_TRUE(held.WaitOpen());
  EXPECT_STREQ(mutex.HolderLabel(), "Holder::Operation");
  EXPECT_EQ(mutex.HolderThread(), holderId.get_future().get());

  std::promise<void> locked;
  std::future<void> lockedHere = locked.get_future();
  std::thread contender([&] {
    RecursiveMutexLock lock(mutex, nullptr);
    locked.set_value();
  });
  // The timeout is the wanted result, since the holder still sits at its gate. A contender that is
  // slow to start also times out, so a loaded machine cannot make this check fail.
  EXPECT_EQ(lockedHere.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.Open();
  EXPECT_EQ(lockedHere.wait_for(kTimeout), std::future_status::ready);
  holder.join();
  contender.join();
}

TEST(RecursiveMutexLock, UnlocksWhenAnExceptionPasses) {
  RecursiveMutex mutex;
  EXPECT_THROW(
      {
        RecursiveMutexLock lock(mutex, "Throwing");
        throw std::runtime_error("passes");
      },
      std::runtime_error);
  EXPECT_EQ(mutex.HolderLabel(), nullptr);
  // This needs a second thread: a recursive mutex would let the current one lock again even if the
  // exception had left it held. The label is read before the lock's destructor runs.
  auto other = std::async(std::launch::async, [&] {
    RecursiveMutexLock lock(mutex, "Other");
    return mutex.HolderLabel();
  });
  ASSERT_EQ(other.wait_for(kTimeout), std::future_status::ready);
  EXPECT_STREQ(other.get(), "Other");
}

TEST(GetCurrentThreadID, IsTheKernelsIdStableAndDistinctAmongLiveThreads) {
  EXPECT_EQ(GetCurrentThreadID(), static_cast<std::uint32_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(GetCurrentThreadID(), GetCurrentThreadID());
  constexpr int kThreads = 16;
  std::vector<std::uint32_t> ids(kThreads);
  Counter started;
  Gate finish;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own element and is joined before the reads, so ids needs no
      // lock.
      ids[t] = GetCurrentThreadID();
      started.Arrive();
      finish.WaitOpen();  // all alive together
    });
  }
  ASSERT_TRUE(started.WaitFor(kThreads));
  finish.Open();
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint32_t> distinct(ids.begin(), ids.end());
  // The 16 workers and this thread make 17 ids.
  distinct.insert(GetCurrentThreadID());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads + 1));
  // HolderThread reports 0 for a free mutex, so no live thread may have that id.
  EXPECT_EQ(distinct.count(0u), 0u);
}

}  // namespace
}  // namespace morva::threads
