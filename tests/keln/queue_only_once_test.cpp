// keln-test-label: thread
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <condition_variable>
#include <mutex>

#include "QueueOnlyOnce.h"
#include "support/ManualExecutor.h"

namespace morva::threads {
namespace {

using keln::test::ManualExecutor;

// Exercises a scheduler that folds repeated Queue calls into one delayed task on an executor. Most
// tests use a ManualExecutor, which holds tasks until RunAll and remembers the delays asked for,
// so timing is checked without waiting. The delay arithmetic is tested on its own with given draws
// and then through the real random draw. The last test uses a real pool with a serial executor on
// top, to queue while a run is in progress.
TEST(QueueOnlyOnce, QueuesBeforeTheRunGiveOneRun) {
  auto executor = boost::make_shared<ManualExecutor>();
  int runs = 0;
  auto scheduler = boost::make_shared<QueueOnlyOnce>([&] { ++runs; }, executor, 500, 500);
  scheduler->Queue();
  scheduler->Queue();
  scheduler->Queue();
  EXPECT_EQ(executor->QueuedCount(), 1u);
  EXPECT_EQ(executor->Delays(), std::deque<std::uint32_t>{500});
  executor->RunAll();
  EXPECT_EQ(runs, 1);
  scheduler->Queue();  // idle again: schedules anew
  executor->RunAll();
  EXPECT_EQ(runs, 2);
}

// Equal limits or a zero minimum give the minimum, with no randomness. For 800/300 the limits are
// crossed and the delay is 300. The 40 rounds show that these choices do not drift as runs add up.
TEST(QueueOnlyOnce, DelayChoices) {
  struct Case {
    std::uint32_t minimum;
    std::uint32_t maximum;
  } cases[] = {{0, 0}, {250, 250}, {0, 10000}, {800, 300}};
  for (const Case& c : cases) {
    auto executor = boost::make_shared<ManualExecutor>();
    auto scheduler = boost::make_shared<QueueOnlyOnce>([] {}, executor, c.minimum, c.maximum);
    for (int i = 0; i < 40; ++i) {
      scheduler->Queue();
      executor->RunAll();
    }
    for (std::uint32_t delay : executor->Delays()) {
      if (c.minimum == c.maximum || c.minimum == 0) {
        EXPECT_EQ(delay, c.minimum) << c.minimum << "/" << c.maximum;
      } else {
        EXPECT_EQ(delay, c.maximum) << c.minimum << "/" << c.maximum;  // the maximum wins when below
      }
    }
  }
}

// The delay is minimum * draw * (2^attempt - 1) / 32767, then held between the limits. For 100,
// attempt 10 and a full draw that is 100 * 1023 = 102300, which the maximum of 1000 cuts down. A
// zero minimum stays zero whatever the draw.
TEST(QueueOnlyOnce, RandomisedDelayArithmetic) {
  struct Case {
    std::uint32_t minimum;
    std::uint32_t maximum;
    std::uint32_t attempt;
    int draw;
    std::uint32_t expected;
  } cases[] = {
      {100, 100000, 2, 32767, 300},         // 100 * (32767 * 3 / 32767)
      {100, 100000, 2, 0, 100},             // raised to the minimum
      {100, 100000, 3, 16384, 350},         // 100 * (16384 * 7 / 32767) = 350.01...
      {100, 1000, 10, 32767, 1000},         // lowered to the maximum
      {1000, 5000000, 40, 32767, 5000000},  // attempts above 31 count as 31; no overflow
      {0, 1000, 31, 32767, 0},
      {4294967295u, 4294967295u, 31, 32767, 4294967295u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueueOnlyOnce::RandomisedDelay(c.minimum, c.maximum, c.attempt, c.draw), c.expected)
        << c.minimum << " " << c.maximum << " " << c.attempt << " " << c.draw;
  }
}

// Through the real draw: attempt n keeps each delay within minimum * (2^n - 1), and the
// draws spread the delays rather than all meeting the minimum.
TEST(QueueOnlyOnce, RandomisedDelaysStayWithinTheirAttemptsBound) {
  constexpr std::uint32_t kMinimum = 100;
  auto executor = boost::make_shared<ManualExecutor>();
  // The minimum is neither zero nor equal to the maximum, so the random path is taken. The largest
  // bound reached, 100 * (2^21 - 1) = 209715100, is below this maximum, so clamping cannot hide an
  // excessive delay.
  auto scheduler = boost::make_shared<QueueOnlyOnce>([] {}, executor, kMinimum, 4294967295u);
  for (int i = 0; i < 20; ++i) {
    scheduler->Queue();
    executor->RunAll();
  }
  const auto delays = executor->Delays();
  ASSERT_EQ(delays.size(), 20u);
  std::size_t aboveTheMinimum = 0;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const std::uint64_t attempt = i + 2;  // the counter starts at 1 and moves first
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    EXPECT_GE(delays[i], kMinimum);
    // The first delay belongs to attempt 2 and may be at most 100 * 3 = 300. The product is formed
    // in 64 bits.
    EXPECT_LE(delays[i], kMinimum * ((std::uint64_t{1} << attempt) - 1));
    if (delays[i] > kMinimum) ++aboveTheMinimum;
  }
  // Even at attempt 2 about two draws in three exceed the minimum, and later attempts do so more
  // often, so ten of twenty is a loose demand.
  EXPECT_GE(aboveTheMinimum, 10u);
  for (int i = 0; i < 1000; ++i) {
    // A draw of 32767 stands for the full factor 2^attempt - 1; a larger one would break the bound
    // checked above.
    const int draw = QueueOnlyOnce::DrawFifteenBits();
    ASSERT_GE(draw, 0);
    ASSERT_LE(draw, 32767);
  }
}

TEST(QueueOnlyOnce, DestroyedSchedulerIsNotRun) {
  auto executor = boost::make_shared<ManualExecutor>();
  int runs = 0;
  auto scheduler = boost::make_shared<QueueOnlyOnce>([&] { ++runs; }, executor, 0, 0);
  scheduler->Queue();
  // The posted task does not keep the scheduler alive. It stays in the executor and still counts
  // as run, but finds nothing to call.
  scheduler.reset();
  EXPECT_EQ(executor->RunAll(), 1u);
  EXPECT_EQ(runs, 0);
}

TEST(QueueOnlyOnce, RefusedPostSchedulesNothingEver) {
  auto executor = boost::make_shared<ManualExecutor>();
  executor->Refuse(true);
  int runs = 0;
  auto scheduler = boost::make_shared<QueueOnlyOnce>([&] { ++runs; }, executor, 0, 0);
  scheduler->Queue();
  executor->Refuse(false);
  scheduler->Queue();
  // The one recorded delay is that of the refused post. The scheduler still counts itself as
  // queued, so later calls are folded into a run that never comes.
  EXPECT_EQ(executor->Delays().size(), 1u);  // the second Queue did not even post
  executor->RunAll();
  EXPECT_EQ(runs, 0);
}

TEST(QueueOnlyOnce, UnownedSchedulerRaises) {
  auto executor = boost::make_shared<ManualExecutor>();
  QueueOnlyOnce scheduler([] {}, executor, 0, 0);
  // Queue needs a shared owner for the object, which a scheduler on the stack lacks. It throws
  // before anything is posted.
  EXPECT_THROW(scheduler.Queue(), boost::bad_weak_ptr);
  EXPECT_EQ(executor->QueuedCount(), 0u);
}

TEST(QueueOnlyOnce, QueuesDuringARunGiveExactlyOneMoreRunOnASerialExecutor) {
  auto pool = CreateThreadPoolExecutor(4);
  auto serial = CreateSubExecutor(pool, 1);
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  bool running = false;
  bool release = false;
  int overlapping = 0;
  boost::shared_ptr<QueueOnlyOnce> scheduler;
  scheduler = boost::make_shared<QueueOnlyOnce>(
      [&] {
        std::unique_lock<std::mutex> hold(mutex);
        if (running) ++overlapping;
        running = true;
        ++runs;
        changed.notify_all();
        // Waiting releases the mutex but leaves running set, so a second run starting now would be
        // counted as overlapping.
        if (runs == 1) changed.wait(hold, [&] { return release; });
        running = false;
      },
      serial, 0, 0);

  scheduler->Queue();
  {
    std::unique_lock<std::mutex> hold(mutex);
    // The first run must have begun before the calls below, or they would be folded into it and no
    // second run would follow.
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return runs == 1; }));
  }
  for (int i = 0; i < 1000; ++i) scheduler->Queue();
  {
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
    changed.notify_all();
  }
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return runs == 2; }));
  }
  serial->Stop();
  // Once the executor has finished, runs and overlapping can be read without the mutex.
  serial->Wait();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(overlapping, 0);
  pool->Stop();
  pool->Wait();
}

}  // namespace
}  // namespace morva::threads
