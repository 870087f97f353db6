// keln-test-label: thread
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ExecutorTestSupport.h"
#include "morva/threads/AsyncExecutor.h"

namespace morva::threads {
namespace {

using testing::Counter;
using testing::Gate;
using testing::kTimeout;

constexpr unsigned kPoolThreads = 8;

class SubExecutorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    mPool->Stop();
    mPool->Wait();
  }
  boost::shared_ptr<AsyncThreadedExecutor> mPool = CreateThreadPoolExecutor(kPoolThreads);
};

// Counts the tasks running at once and keeps the highest count.
class OverlapMeter {
 public:
  void Enter() {
    const int now = ++mActive;
    int seen = mHighest.load();
    while (now > seen && !mHighest.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --mActive; }
  int Highest() const { return mHighest.load(); }

 private:
  std::atomic<int> mActive{0};
  std::atomic<int> mHighest{0};
};

TEST_F(SubExecutorTest, SerialRunsOneAtATimeInTheOrderAccepted) {
  auto serial = CreateSubExecutor(mPool, 1);
  EXPECT_EQ(serial->Concurrency(), 1);
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 2000;
  OverlapMeter meter;
  std::vector<int> order;  // written by the tasks without a lock: they never overlap
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        ASSERT_TRUE(serial->Post([&, value = p * kPerPoster + i] {
          meter.Enter();
          order.push_back(value);
          meter.Leave();
        }));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  serial->Wait();
  EXPECT_EQ(meter.Highest(), 1);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kPosters * kPerPoster));
  // Each poster's tasks in the order it posted them.
  std::vector<int> last(kPosters, -1);
  for (int value : order) {
    const int poster = value / kPerPoster;
    EXPECT_GT(value, last[poster]);
    last[poster] = value;
  }
}

TEST_F(SubExecutorTest, DelayedTaskJoinsTheSerialOrderWhenDue) {
  auto serial = CreateSubExecutor(mPool, 1);
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int value) {
    return [&, value] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(value);
    };
  };
  Gate gate;
  ASSERT_TRUE(serial->Post(record(3), 1));
  ASSERT_TRUE(serial->Post([&] { gate.WaitOpen(); }));
  ASSERT_TRUE(serial->Post(record(1)));
  ASSERT_TRUE(serial->Post(record(2)));
  gate.Open();
  serial->Wait();
  // The delayed task never overtook the ones queued before it fell due; it either
  // fell due while the gate held the queue (last) or before (first). Both are serial.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_TRUE((order == std::vector<int>{1, 2, 3}) || (order == std::vector<int>{3, 1, 2}));
}

// The first `expected` tasks meet at a barrier, which they pass only when all of them
// run at once; the meter shows whether more than the limit ever ran together.
struct ConcurrencyCase {
  int concurrency;
  int expected;  // tasks that may run at once
};

class SubExecutorConcurrency : public SubExecutorTest,
                               public ::testing::WithParamInterface<ConcurrencyCase> {};

TEST_P(SubExecutorConcurrency, NeverRunsMoreThanItsLimitAndReachesIt) {
  const ConcurrencyCase c = GetParam();
  auto sub = CreateSubExecutor(mPool, c.concurrency);
  EXPECT_EQ(sub->Concurrency(), c.concurrency);
  OverlapMeter meter;
  Counter atBarrier;
  std::atomic<bool> barrierMet{true};
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(sub->Post([&, i] {
      meter.Enter();
      if (i < c.expected) {
        atBarrier.Arrive();
        if (!atBarrier.WaitFor(static_cast<std::size_t>(c.expected))) barrierMet = false;
      } else {
        std::this_thread::yield();
      }
      meter.Leave();
    }));
  }
  sub->Wait();
  EXPECT_TRUE(barrierMet.load());
  EXPECT_EQ(meter.Highest(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Limits, SubExecutorConcurrency,
                         ::testing::Values(ConcurrencyCase{1, 1}, ConcurrencyCase{2, 2},
                                           ConcurrencyCase{3, 3}, ConcurrencyCase{5, 5},
                                           // No limit: every thread of the parent.
                                           ConcurrencyCase{-1, kPoolThreads},
                                           ConcurrencyCase{0, kPoolThreads},
                                           ConcurrencyCase{-16, kPoolThreads}),
                         [](const ::testing::TestParamInfo<ConcurrencyCase>& info) {
                           const int n = info.param.concurrency;
                           return n > 0 ? "Limit" + std::to_string(n) : "Unlimited" + std::to_string(-n);
                         });

// Threads are invited one at a time, so a task that arrives while the others block must
// still bring a thread of its own: every task blocks until the limit's worth run at once,
// posted either one by one, each once the one before runs, or in a burst behind one that
// already runs.
struct ArrivalCase {
  const char* name;
  bool staggered;
};

class SubExecutorArrivals : public SubExecutorTest, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(SubExecutorArrivals, TasksThatArriveWhileOthersBlockStillReachTheLimit) {
  constexpr int kLimit = 5;
  auto sub = CreateSubExecutor(mPool, kLimit);
  Counter started;
  Gate release;
  OverlapMeter meter;
  auto blocking = [&] {
    meter.Enter();
    started.Arrive();
    release.WaitOpen();
    meter.Leave();
  };
  ASSERT_TRUE(sub->Post(blocking));
  ASSERT_TRUE(started.WaitFor(1));
  for (int i = 1; i < kLimit; ++i) {
    ASSERT_TRUE(sub->Post(blocking));
    if (GetParam().staggered) {
      ASSERT_TRUE(started.WaitFor(static_cast<std::size_t>(i + 1)));
    }
  }
  // One more than the limit: it must wait for a slot.
  ASSERT_TRUE(sub->Post(blocking));
  EXPECT_TRUE(started.WaitFor(kLimit));
  release.Open();
  sub->Wait();
  EXPECT_EQ(started.Count(), static_cast<std::size_t>(kLimit + 1));
  EXPECT_EQ(meter.Highest(), kLimit);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, SubExecutorArrivals,
                         ::testing::Values(ArrivalCase{"OneByOne", true},
                                           ArrivalCase{"BurstBehindOne", false}),
                         [](const ::testing::TestParamInfo<ArrivalCase>& info) { return info.param.name; });

TEST_F(SubExecutorTest, StoppingItLeavesTheParentRunning) {
  auto sub = CreateSubExecutor(mPool, 2);
  sub->Stop();
  EXPECT_TRUE(sub->IsStopped());
  EXPECT_FALSE(sub->Post([] {}));
  EXPECT_FALSE(mPool->IsStopped());
  Gate ran;
  EXPECT_TRUE(mPool->Post([&] { ran.Open(); }));
  EXPECT_TRUE(ran.WaitOpen());
}

TEST_F(SubExecutorTest, ParentStoppedItRefusesButRunsWhatItAccepted) {
  auto sub = CreateSubExecutor(mPool, 1);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(sub->Post([&] {
    gate.WaitOpen();
    ++ran;
  }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sub->Post([&] { ++ran; }));
  mPool->Stop();
  EXPECT_TRUE(sub->IsStopped());
  EXPECT_FALSE(sub->Post([&] { ran += 1000; }));
  gate.Open();
  sub->Wait();
  EXPECT_EQ(ran.load(), 21);
}

TEST_F(SubExecutorTest, ReleasedByItsOwnerItStillRunsQueuedAndDelayedTasks) {
  auto sub = CreateSubExecutor(mPool, 1);
  Gate gate;
  Counter ran;
  ASSERT_TRUE(sub->Post([&] {
    gate.WaitOpen();
    ran.Arrive();
  }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sub->Post([&] { ran.Arrive(); }));
  ASSERT_TRUE(sub->Post([&] { ran.Arrive(); }, 20));
  sub.reset();
  gate.Open();
  EXPECT_TRUE(ran.WaitFor(102));
  mPool->Wait();  // the pool waits for the sub-executor's tasks that it runs
}

TEST_F(SubExecutorTest, QueryIsTrueForItsTaskAndForTheParentsButNotForASibling) {
  auto sub = CreateSubExecutor(mPool, 2);
  auto sibling = CreateSubExecutor(mPool, 2);
  auto nested = CreateSubExecutor(sub, 1);
  std::promise<std::vector<bool>> answers;
  ASSERT_TRUE(nested->Post([&] {
    answers.set_value({nested->Query(), sub->Query(), mPool->Query(), sibling->Query()});
  }));
  auto got = answers.get_future();
  ASSERT_EQ(got.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<bool>{true, true, true, false}));
  EXPECT_FALSE(sub->Query());
  EXPECT_FALSE(mPool->Query());
}

// Every thread of a small pool runs a task of A that waits for B, while B's tasks (one
// of them delayed) are queued behind them: the waiting threads must run B's tasks.
TEST(SubExecutorWait, FromEveryThreadOfTheParentDoesNotDeadlock) {
  constexpr int kThreads = 2;
  auto pool = CreateThreadPoolExecutor(kThreads);
  auto a = CreateSubExecutor(pool, -1);
  auto b = CreateSubExecutor(pool, 1);

  Counter aStarted;
  Gate bQueued;
  Counter aReturned;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(a->Post([&] {
      aStarted.Arrive();
      bQueued.WaitOpen();
      b->Wait();
      aReturned.Arrive();
    }));
  }
  ASSERT_TRUE(aStarted.WaitFor(kThreads));  // no thread of the pool is free now

  OverlapMeter meter;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(b->Post([&, i] {
      meter.Enter();
      order.push_back(i);
      meter.Leave();
    }));
  }
  std::atomic<bool> delayedRan{false};
  ASSERT_TRUE(b->Post([&] { delayedRan = true; }, 10));
  bQueued.Open();

  if (!aReturned.WaitFor(kThreads)) {
    // Leave the deadlocked executors behind rather than hang in their destructors.
    new boost::shared_ptr<AsyncThreadedExecutor>(pool);
    new boost::shared_ptr<AsyncThreadedSubExecutor>(a);
    new boost::shared_ptr<AsyncThreadedSubExecutor>(b);
    FAIL() << "the threads waiting for B never returned";
  }
  EXPECT_TRUE(delayedRan.load());
  EXPECT_EQ(meter.Highest(), 1);  // the helpers kept B serial
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  pool->Stop();
  pool->Wait();
}

TEST(SubExecutorWait, FromAThreadOutsideTheParentWaitsForTheParentsThreads) {
  auto pool = CreateThreadPoolExecutor(2);
  auto sub = CreateSubExecutor(pool, 1);
  std::atomic<int> ran{0};
  std::thread::id runner;
  ASSERT_TRUE(sub->Post([&] {
    runner = std::this_thread::get_id();
    ++ran;
  }));
  sub->Wait();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NE(runner, std::this_thread::get_id());
  pool->Stop();
  pool->Wait();
}

TEST(CreateSubExecutor, RefusesAMissingOrForeignParent) {
  struct Foreign : AsyncExecutor {
    bool Post(const Task&, std::uint32_t) override { return false; }
    void Stop() override {}
    bool IsStopped() const override { return false; }
    bool Query() const override { return false; }
    void Wait() override {}
  };
  EXPECT_THROW(CreateSubExecutor(nullptr, 1), std::invalid_argument);
  EXPECT_THROW(CreateSubExecutor(boost::make_shared<Foreign>(), 1), std::invalid_argument);
}

}  // namespace
}  // namespace morva::threads
