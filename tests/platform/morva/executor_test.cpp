// keln-test-label: thread
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ExecutorTestSupport.h"
#include "morva/threads/AsyncExecutor.h"

namespace morva::threads {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::Gate;
using testing::kTimeout;

// Far beyond what a test run would wait, so a task posted with this delay runs during a test only
// when stopping or releasing the executor brings it forward.
constexpr std::uint32_t kOneHourMs = 3600 * 1000;

// Calls Wait on another thread; false when it has not returned within the bound.
bool WaitReturns(const boost::shared_ptr<AsyncExecutor>& executor) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread waiter([&] {
    executor->Wait();
    returned.set_value();
  });
  if (done.wait_for(kTimeout) != std::future_status::ready) {
    // Joining a thread that is stuck in Wait would hang the test as well, and destroying a
    // std::thread that is still joinable ends the process.
    waiter.detach();
    return false;
  }
  waiter.join();
  return true;
}

// Every executor keeps the same contract: a pool, and sub-executors of every kind of
// concurrency over a pool.
struct ExecutorKind {
  // The name becomes the suffix of the test's name. The concurrency is read only when isSub is
  // true.
  const char* name;
  bool isSub;
  int concurrency;
};

// Runs each contract test once per ExecutorKind. The tests reach the executor through mExecutor
// alone; for the plain pool it is the same object as mPool, otherwise a sub-executor that runs its
// tasks on mPool.
class ExecutorContract : public ::testing::TestWithParam<ExecutorKind> {
 protected:
  void SetUp() override {
    mPool = CreateThreadPoolExecutor(4);
    if (GetParam().isSub) {
      mExecutor = CreateSubExecutor(mPool, GetParam().concurrency);
    } else {
      mExecutor = mPool;
    }
  }
  void TearDown() override {
    // Stop has to come before Wait: some tests leave tasks that are due in an hour, and Stop makes
    // them run at once, where Wait alone would sit out the delay. The sub-executor is then let go
    // before the pool it was made over.
    mExecutor->Stop();
    mExecutor->Wait();
    mExecutor.reset();
    mPool.reset();
  }

  boost::shared_ptr<AsyncThreadedExecutor> mPool;
  boost::shared_ptr<AsyncExecutor> mExecutor;
};

TEST_P(ExecutorContract, DelayedTaskRunsAfterItsDelayAndNotBefore) {
  const std::vector<std::uint32_t> delaysMs = {1, 10, 30, 60, 120};
  std::vector<std::promise<std::chrono::steady_clock::duration>> ran(delaysMs.size());
  // Taken before the first Post, so the measured time includes the posting itself and can only be
  // longer than the real wait. An early task still fails the check whenever it is early by more
  // than that small head start. Lateness is bounded by kTimeout alone, which keeps a busy machine
  // from failing the test.
  const auto posted = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < delaysMs.size(); ++i) {
    ASSERT_TRUE(mExecutor->Post([&, i] { ran[i].set_value(std::chrono::steady_clock::now() - posted); },
                                delaysMs[i]));
  }
  for (std::size_t i = 0; i < delaysMs.size(); ++i) {
    auto elapsed = ran[i].get_future();
    ASSERT_EQ(elapsed.wait_for(kTimeout), std::future_status::ready) << delaysMs[i] << " ms";
    EXPECT_GE(elapsed.get(), std::chrono::milliseconds(delaysMs[i]));
  }
}

TEST_P(ExecutorContract, DelayedTasksHoldNoThreadWhileTheyWait) {
  // More waiting tasks than the pool has threads: a sleeping thread per delay would
  // leave none for the task without delay.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(mExecutor->Post([] {}, kOneHourMs));
  Gate ran;
  ASSERT_TRUE(mExecutor->Post([&] { ran.Open(); }));
  EXPECT_TRUE(ran.WaitOpen());
}

TEST_P(ExecutorContract, StopRefusesNewTasksAndRunsAcceptedDelayedOnesAtOnce) {
  Counter ran;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mExecutor->Post([&] { ran.Arrive(); }, kOneHourMs));
  EXPECT_FALSE(mExecutor->IsStopped());

  mExecutor->Stop();
  EXPECT_TRUE(mExecutor->IsStopped());
  std::atomic<int> refusedRan{0};
  EXPECT_FALSE(mExecutor->Post([&] { ++refusedRan; }));
  EXPECT_FALSE(mExecutor->Post([&] { ++refusedRan; }, 5));

  // Without the Stop above, this would have to wait an hour for the three tasks.
  ASSERT_TRUE(WaitReturns(mExecutor));
  EXPECT_EQ(ran.Count(), 3u);  // Wait counted the delayed tasks as accepted work
  EXPECT_EQ(refusedRan.load(), 0);
}

TEST_P(ExecutorContract, WaitReturnsOnlyOnceEveryAcceptedTaskHasRun) {
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_TRUE(mExecutor->Post([&] {
    // Holds back one task until the gate opens. With a concurrency of 1 this blocks all the tasks
    // behind it; with more, the others may finish, and this one alone keeps Wait from returning.
    gate.WaitOpen();
    ++done;
  }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(mExecutor->Post([&] { ++done; }));
  ASSERT_TRUE(mExecutor->Post([&] { ++done; }, 20));

  std::promise<void> returned;
  std::future<void> waited = returned.get_future();
  std::thread waiter([&] {
    mExecutor->Wait();
    returned.set_value();
  });
  // A task is still held at the gate, so Wait cannot have returned.
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(waited.wait_for(kTimeout), std::future_status::ready);
  waiter.join();
  // One task at the gate, 100 without delay and one delayed by 20 ms.
  EXPECT_EQ(done.load(), 102);
}

TEST_P(ExecutorContract, QueryAnswersWhetherTheCallerRunsOneOfItsTasks) {
  // A second pool shows that Query asks about this executor in particular, not about running on a
  // worker thread of some pool. It is checked in both directions: a task of mExecutor asks about
  // other, and a task of other asks about mExecutor.
  auto other = CreateThreadPoolExecutor(1);
  EXPECT_FALSE(mExecutor->Query());

  std::promise<std::pair<bool, bool>> inTask;
  ASSERT_TRUE(mExecutor->Post([&] { inTask.set_value({mExecutor->Query(), other->Query()}); }));
  std::promise<bool> inDelayedTask;
  ASSERT_TRUE(mExecutor->Post([&] { inDelayedTask.set_value(mExecutor->Query()); }, 5));
  std::promise<bool> inOtherTask;
  ASSERT_TRUE(other->Post([&] { inOtherTask.set_value(mExecutor->Query()); }));

  auto answers = inTask.get_future();
  ASSERT_EQ(answers.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(answers.get(), std::make_pair(true, false));
  auto delayed = inDelayedTask.get_future();
  ASSERT_EQ(delayed.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(delayed.get());
  auto fromOther = inOtherTask.get_future();
  ASSERT_EQ(fromOther.wait_for(kTimeout), std::future_status::ready);
  EXPECT_FALSE(fromOther.get());
  EXPECT_FALSE(mExecutor->Query());
  // Drains the other pool before the promises that its task refers to go out of scope.
  other->Stop();
  other->Wait();
}

TEST_P(ExecutorContract, WaitFromOneOfItsOwnTasksReturnsAtOnce) {
  Gate gate;
  std::atomic<bool> gatedRan{false};
  std::promise<void> returned;
  ASSERT_TRUE(mExecutor->Post([&] {
    // Still pending while Wait is called: returning means not waiting for it.
    mExecutor->Post([&] {
      gate.WaitOpen();
      gatedRan = true;
    });
    // The inner task cannot finish before the gate opens, and the gate opens only after this call
    // has returned. With a concurrency of 1 the inner task cannot even start until this one ends,
    // so a Wait that counted it would block forever.
    mExecutor->Wait();
    returned.set_value();
  }));
  EXPECT_EQ(returned.get_future().wait_for(kTimeout), std::future_status::ready);
  EXPECT_FALSE(gatedRan.load());
  gate.Open();
  // Called from the test's own thread, which runs none of the tasks, so this Wait does cover the
  // inner task.
  ASSERT_TRUE(WaitReturns(mExecutor));
  EXPECT_TRUE(gatedRan.load());  // the task accepted before that Wait still ran
}

TEST_P(ExecutorContract, ThrowingTaskIsReportedAndItsThreadGoesOn) {
  ::testing::internal::CaptureStderr();
  // More failures than the pool has threads: were a thread lost to each, none would be
  // left for the last task.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(mExecutor->Post([i] { throw std::runtime_error("task failure " + std::to_string(i)); }));
    // An int carries no message, so this failure must appear in the report as being of unknown
    // type.
    ASSERT_TRUE(mExecutor->Post([] { throw 42; }));
  }
  ASSERT_TRUE(mExecutor->Post([] { throw std::logic_error("delayed failure"); }, 2));
  Gate ran;
  ASSERT_TRUE(mExecutor->Post([&] { ran.Open(); }, 3));
  const bool lastRan = ran.WaitOpen();
  // All accepted tasks must have ended before the captured text is read, or a late report could be
  // missing from it.
  ASSERT_TRUE(WaitReturns(mExecutor));
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lastRan);
  for (int i = 0; i < 6; ++i)
    EXPECT_NE(reported.find("task failure " + std::to_string(i)), std::string::npos);
  EXPECT_NE(reported.find("delayed failure"), std::string::npos);
  EXPECT_NE(reported.find("unknown type"), std::string::npos);
}

// Posters on many threads, some tasks delayed; with stopAtHalf one poster stops the
// executor half-way, and the delayed tasks wait an hour unless Stop hurries them. Every
// accepted task runs exactly once, every refused one never.
void PostFromManyThreads(const boost::shared_ptr<AsyncExecutor>& executor, bool stopAtHalf) {
  constexpr int kPosters = 8;
  constexpr int kPerPoster = 2000;
  std::vector<std::atomic<int>> runs(kPosters * kPerPoster);
  // Holds char and not bool because std::vector<bool> packs its elements into shared words, and
  // posters writing neighbouring results would then race. With char each poster writes bytes of
  // its own.
  std::vector<char> accepted(runs.size(), 0);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        // The first poster stops the executor after 1000 of its own posts. Those came before Stop,
        // so at least 1000 tasks are accepted, and its next 1000 come after it, so not all 16000
        // can be. The counts checked at the end rest on this.
        if (stopAtHalf && p == 0 && i == kPerPoster / 2) executor->Stop();
        const std::size_t index = static_cast<std::size_t>(p) * kPerPoster + i;
        // Every sixteenth task is delayed, 125 for each poster: by an hour if a Stop will come to
        // hurry it, else by 1 ms so that Wait stays short.
        const std::uint32_t delayMs = i % 16 != 0 ? 0 : stopAtHalf ? kOneHourMs : 1;
        accepted[index] = executor->Post([&runs, index] { ++runs[index]; }, delayMs);
      }
    });
  }
  // The joins make the results written by the posters visible here, so accepted can be read
  // without a lock.
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(WaitReturns(executor));
  std::size_t acceptedCount = 0;
  for (std::size_t index = 0; index < runs.size(); ++index) {
    ASSERT_EQ(runs[index].load(), accepted[index] ? 1 : 0) << "task " << index;
    acceptedCount += accepted[index] ? 1 : 0;
  }
  if (stopAtHalf) {
    EXPECT_GE(acceptedCount, static_cast<std::size_t>(kPerPoster / 2));
    EXPECT_LT(acceptedCount, runs.size());
  } else {
    EXPECT_EQ(acceptedCount, runs.size());
  }
}

// A task handed over whole keeps the contract of a copied one: it runs once, what it
// holds goes before Wait returns, and a refused one is released without running.
TEST_P(ExecutorContract, TaskHandedOverWholeRunsOnceAndReleasesWhatItHolds) {
  Counter ran;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  for (const std::uint32_t delayMs : {0u, 5u}) {
    SCOPED_TRACE(delayMs);
    // Move-only: a Task could not hold it at all.
    auto owned = std::make_unique<std::shared_ptr<int>>(held);
    ASSERT_TRUE(mExecutor->Post(InlineTask([&ran, owned = std::move(owned)] {
                                  EXPECT_EQ(**owned, 7);
                                  ran.Arrive();
                                }),
                                delayMs));
  }
  held.reset();
  ASSERT_TRUE(ran.WaitFor(2));
  ASSERT_TRUE(WaitReturns(mExecutor));
  EXPECT_EQ(ran.Count(), 2u);
  EXPECT_TRUE(watch.expired());

  mExecutor->Stop();
  auto refused = std::make_shared<int>(0);
  std::weak_ptr<int> watchRefused = refused;
  EXPECT_FALSE(mExecutor->Post(InlineTask([&ran, refused = std::move(refused)] { ran.Arrive(); })));
  EXPECT_TRUE(watchRefused.expired());
  ASSERT_TRUE(WaitReturns(mExecutor));
  EXPECT_EQ(ran.Count(), 2u);
}

// A large task handed over whole, from many threads at once, on an executor of this
// library and on one that only knows the Task overload.
TEST_P(ExecutorContract, LargeTasksHandedOverWholeFromManyThreadsAllRunOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<int> sum{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::array<int, 32> payload{};  // larger than the task's own storage
        payload.fill(1);
        ASSERT_TRUE(mExecutor->Post(InlineTask([&sum, payload] {
          int total = 0;
          for (int value : payload) total += value;
          sum += total;
        })));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(WaitReturns(mExecutor));
  EXPECT_EQ(sum.load(), kThreads * kEach * 32);
}

TEST_P(ExecutorContract, ManyPostersLoseNothing) { PostFromManyThreads(mExecutor, false); }

TEST_P(ExecutorContract, ManyPostersAcrossAStopLoseNoAcceptedTask) { PostFromManyThreads(mExecutor, true); }

INSTANTIATE_TEST_SUITE_P(AllKinds, ExecutorContract,
                         ::testing::Values(ExecutorKind{"Pool", false, 0},
                                           ExecutorKind{"SubUnlimited", true, -16},
                                           ExecutorKind{"SubSerial", true, 1},
                                           ExecutorKind{"SubOfThree", true, 3}),
                         [](const ::testing::TestParamInfo<ExecutorKind>& info) { return info.param.name; });

TEST(SharedPools, AreMadeOnceAndRunTasks) {
  const auto cpu = CreateCPUBoundExecutor();
  const auto io = CreateIOBoundExecutor();
  // Compares the pointers: a second call must hand back the same pool, not an equal one.
  EXPECT_EQ(cpu, CreateCPUBoundExecutor());
  EXPECT_EQ(io, CreateIOBoundExecutor());
  EXPECT_NE(cpu, io);
  for (const auto& pool : {cpu, io}) {
    std::promise<bool> inside;
    ASSERT_TRUE(pool->Post([&] { inside.set_value(pool->Query()); }));
    auto answer = inside.get_future();
    ASSERT_EQ(answer.wait_for(kTimeout), std::future_status::ready);
    EXPECT_TRUE(answer.get());
  }
}

TEST(SharedPools, IOPoolHasMoreThreadsThanCores) {
  // Every thread of the pool held at once proves it has them.
  const unsigned threads = std::max(8u, 2 * std::max(1u, std::thread::hardware_concurrency()));
  auto io = CreateIOBoundExecutor();
  Counter arrived;
  Gate release;
  for (unsigned i = 0; i < threads; ++i) {
    ASSERT_TRUE(io->Post([&] {
      arrived.Arrive();
      release.WaitOpen();
    }));
  }
  // No task leaves before the release, so the count can reach this number only if that many
  // threads run at the same moment.
  EXPECT_TRUE(arrived.WaitFor(threads));
  release.Open();
  // Waits without stopping, because the pool is shared by the whole process and would refuse the
  // tasks of whoever asks for it next.
  io->Wait();
}

TEST(PrivatePool, ReleasedItRunsWhatItAcceptedAndEndsItsThreads) {
  auto pool = CreateThreadPoolExecutor(2);
  std::atomic<int> ran{0};
  // Nobody calls Stop here: releasing the pool must itself bring the delayed task forward, or the
  // reset below would take an hour.
  ASSERT_TRUE(pool->Post([&] { ++ran; }, kOneHourMs));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool->Post([&] { ++ran; }));
  pool.reset();  // joins the threads, which first run every accepted task
  EXPECT_EQ(ran.load(), 51);
}

TEST(PrivatePool, ReleasedOnOneOfItsOwnThreads) {
  auto pool = CreateThreadPoolExecutor(2);
  std::promise<void> released;
  // The task owns a reference to its own pool. The lambda is mutable because a captured copy is
  // otherwise const and could not be reset.
  ASSERT_TRUE(pool->Post([&released, keep = pool]() mutable {
    keep.reset();  // the last reference: the pool cannot wait for this thread
    released.set_value();
  }));
  // If the task has already run, this drops the last reference instead. The promise must be
  // fulfilled in either order.
  pool.reset();
  EXPECT_EQ(released.get_future().wait_for(kTimeout), std::future_status::ready);
}

TEST(PrivatePool, ZeroThreadsMeansOne) {
  auto pool = CreateThreadPoolExecutor(0);
  Gate ran;
  ASSERT_TRUE(pool->Post([&] { ran.Open(); }));
  EXPECT_TRUE(ran.WaitOpen());
}

}  // namespace
}  // namespace morva::threads
