// keln-test-label: thread
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "ExecutorTestSupport.h"
#include "morva/threads/AsyncExecutor.h"
#include "threads/ThreadPoolExecutor.h"

namespace morva::threads {
namespace {

using testing::Counter;
using testing::Gate;
using testing::kTimeout;

detail::ThreadPool& PoolOf(const boost::shared_ptr<AsyncThreadedExecutor>& executor) {
  return dynamic_cast<detail::ThreadPoolExecutor&>(*executor).Pool();
}

// Bounded: the threads go to sleep on their own once they have looked on.
bool WaitUntilAsleep(detail::ThreadPool& pool, std::size_t threads) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (pool.SleepingThreads() != threads) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class ExpectTaskTest : public ::testing::Test {
 protected:
  void TearDown() override {
    mPool->Stop();
    mPool->Wait();
  }
  static constexpr std::size_t kThreads = 3;
  boost::shared_ptr<AsyncThreadedExecutor> mPool = CreateThreadPoolExecutor(kThreads);
  detail::ThreadPool& mState = PoolOf(mPool);
};

TEST_F(ExpectTaskTest, OnAnIdlePoolWakesOneThreadWhichSleepsAgainWithoutATask) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WaitUntilAsleep(mState, kThreads));
    const std::uint64_t before = mState.WakeUps();
    mPool->ExpectTask();
    EXPECT_EQ(mState.WakeUps(), before + 1);
    // It only looked on: nothing is pending, and it goes back to sleep.
    EXPECT_TRUE(WaitUntilAsleep(mState, kThreads));
    mPool->Wait();
  }
}

TEST_F(ExpectTaskTest, ThePostThatFollowsRunsItsTask) {
  ASSERT_TRUE(WaitUntilAsleep(mState, kThreads));
  Counter ran;
  for (int i = 0; i < 100; ++i) {
    mPool->ExpectTask();
    ASSERT_TRUE(mPool->Post([&] { ran.Arrive(); }));
    ASSERT_TRUE(ran.WaitFor(static_cast<std::size_t>(i + 1)));
  }
}

TEST_F(ExpectTaskTest, ASubExecutorWithAFreeSlotForwardsItToAnIdleParent) {
  auto sub = CreateSubExecutor(mPool, 4);
  ASSERT_TRUE(WaitUntilAsleep(mState, kThreads));
  const std::uint64_t before = mState.WakeUps();
  sub->ExpectTask();
  EXPECT_EQ(mState.WakeUps(), before + 1);
}

TEST_F(ExpectTaskTest, WhileAThreadRunsATaskItWakesNoOne) {
  auto serial = CreateSubExecutor(mPool, 1);
  Gate started;
  Gate release;
  ASSERT_TRUE(serial->Post([&] {
    started.Open();
    release.WaitOpen();
  }));
  ASSERT_TRUE(started.WaitOpen());
  ASSERT_TRUE(WaitUntilAsleep(mState, kThreads - 1));
  const std::uint64_t before = mState.WakeUps();
  // The running thread looks for work once its task ends: a task posted meanwhile
  // is seen then, or wakes a thread as any post does.
  mPool->ExpectTask();
  serial->ExpectTask();
  EXPECT_EQ(mState.WakeUps(), before);
  release.Open();
  serial->Wait();
}

}  // namespace
}  // namespace morva::threads
