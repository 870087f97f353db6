#pragma once

#include <morva/threads/AsyncExecutor.h>

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>

namespace morva::threads {

// Runs one stored function on an executor at most once at a time: however often Queue
// is called before the run starts, the function runs once. A Queue made while the
// function runs schedules one more run. Must be owned by a boost::shared_ptr; the posted
// task holds it only weakly.
class QueueOnlyOnce : public boost::enable_shared_from_this<QueueOnlyOnce> {
 public:
  // With minimum == maximum every run waits that delay; otherwise each scheduling draws a
  // delay that grows with the number of schedulings, kept within [minimum, maximum].
  QueueOnlyOnce(const boost::function<void()>& function, const boost::shared_ptr<AsyncExecutor>& executor,
                std::uint32_t minimumDelayMs, std::uint32_t maximumDelayMs);
  ~QueueOnlyOnce();
  QueueOnlyOnce(const QueueOnlyOnce&) = delete;
  QueueOnlyOnce& operator=(const QueueOnlyOnce&) = delete;

  void Queue();
  static void Run(const boost::weak_ptr<QueueOnlyOnce>& scheduler);

  // The delay of one randomised scheduling: attempt n (capped at 31) and a draw r of
  // rand() give minimum * (r * (2^n - 1) / 32767), kept within [minimum, maximum].
  static std::uint32_t RandomisedDelay(std::uint32_t minimumDelayMs, std::uint32_t maximumDelayMs,
                                       std::uint32_t attempt, int draw);
  // A draw of rand() cut to 0..32767.
  static int DrawFifteenBits();

 private:
  std::atomic<std::int32_t> mQueued{0};
  boost::function<void()> mFunction;
  boost::shared_ptr<AsyncExecutor> mExecutor;
  std::uint32_t mMinimumDelayMs;
  std::uint32_t mMaximumDelayMs;
  std::atomic<std::int32_t> mAttempt{1};
};

}  // namespace morva::threads
