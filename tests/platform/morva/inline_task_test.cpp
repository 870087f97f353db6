#include <gtest/gtest.h>

#include <array>
#include <boost/function.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "morva/threads/InlineTask.h"

namespace morva::threads {
namespace {

// Counts its live copies, so that a test sees each one destroyed exactly once.
struct Tracked {
  explicit Tracked(int& inLive) : live(&inLive) { ++*live; }
  Tracked(const Tracked& other) : live(other.live) { ++*live; }
  Tracked(Tracked&& other) noexcept : live(other.live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
};

// A function object of the given size whose move may throw, or not.
template <std::size_t kSize, bool kNothrowMove>
struct Sized {
  Sized(int& inRuns, int& inLive) : runs(&inRuns), tracked(inLive) {}
  Sized(const Sized&) = default;
  Sized(Sized&& other) noexcept(kNothrowMove) = default;
  void operator()() const { ++*runs; }
  int* runs;
  Tracked tracked;
  std::array<char, kSize> padding{};
};

template <class F>
void CheckRunsMovesAndReleases(const char* what) {
  SCOPED_TRACE(what);
  int runs = 0;
  int live = 0;
  {
    InlineTask task(F(runs, live));
    EXPECT_TRUE(static_cast<bool>(task));
    EXPECT_EQ(live, 1);
    InlineTask moved(std::move(task));
    EXPECT_FALSE(static_cast<bool>(task));
    task();  // an empty task does nothing
    EXPECT_EQ(live, 1);
    InlineTask assigned;
    assigned = std::move(moved);
    assigned();
    assigned();
    EXPECT_EQ(runs, 2);
    InlineTask other(F(runs, live));
    EXPECT_EQ(live, 2);
    assigned = std::move(other);  // the first one goes as the second takes its place
    EXPECT_EQ(live, 1);
    assigned.Reset();
    EXPECT_FALSE(static_cast<bool>(assigned));
    EXPECT_EQ(live, 0);
    InlineTask last(F(runs, live));
  }
  EXPECT_EQ(live, 0);
}

TEST(InlineTask, HoldsFunctionObjectsOfEverySizeAndReleasesEachOnce) {
  CheckRunsMovesAndReleases<Sized<8, true>>("small");
  CheckRunsMovesAndReleases<Sized<InlineTask::kInlineSize, true>>("larger than its storage");
  CheckRunsMovesAndReleases<Sized<8, false>>("small, with a move that may throw");
}

TEST(InlineTask, HoldsAMoveOnlyFunctionObject) {
  auto value = std::make_unique<int>(41);
  int seen = 0;
  InlineTask task([&seen, value = std::move(value)] { seen = *value + 1; });
  InlineTask moved(std::move(task));
  moved();
  EXPECT_EQ(seen, 42);
}

TEST(InlineTask, HoldsATaskAsItIs) {
  int runs = 0;
  boost::function<void()> counted = [&runs] { ++runs; };
  InlineTask task(counted);
  InlineTask moved(std::move(task));
  moved();
  EXPECT_EQ(runs, 1);
  // An empty Task still fails as it did when called, so that the executor reports it.
  InlineTask empty{boost::function<void()>()};
  EXPECT_THROW(empty(), boost::bad_function_call);
}

TEST(InlineTask, LetsAnExceptionOfTheFunctionObjectThrough) {
  InlineTask task([] { throw std::runtime_error("from the task"); });
  EXPECT_THROW(task(), std::runtime_error);
  EXPECT_TRUE(static_cast<bool>(task));
}

}  // namespace
}  // namespace morva::threads
