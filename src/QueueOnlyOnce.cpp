#include "QueueOnlyOnce.h"

#include <morva/utility/HighPrecisionTime.h>

#include <boost/bind/bind.hpp>
#include <cstdlib>
#include <limits>

namespace morva::threads {

QueueOnlyOnce::QueueOnlyOnce(const boost::function<void()>& function,
                             const boost::shared_ptr<AsyncExecutor>& executor, std::uint32_t minimumDelayMs,
                             std::uint32_t maximumDelayMs)
    : mFunction(function),
      mExecutor(executor),
      mMinimumDelayMs(minimumDelayMs),
      mMaximumDelayMs(maximumDelayMs) {
  using morva::utility::HighPrecisionTime;
  std::srand(
      static_cast<unsigned>(HighPrecisionTime::ConvertToNanos(HighPrecisionTime::GetCurrentTimeStamp())));
}

QueueOnlyOnce::~QueueOnlyOnce() {
  mExecutor.reset();
  mFunction.clear();
}

std::uint32_t QueueOnlyOnce::RandomisedDelay(std::uint32_t minimumDelayMs, std::uint32_t maximumDelayMs,
                                             std::uint32_t attempt, int draw) {
  const std::uint32_t n = attempt > 31 ? 31 : attempt;
  const std::uint32_t m = static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1);
  const double product = minimumDelayMs * ((static_cast<double>(draw) * m) / 32767.0);
  // Beyond 32 bits the conversion would be undefined; such a delay is above any maximum.
  std::uint32_t delay = product >= 4294967296.0 ? std::numeric_limits<std::uint32_t>::max()
                                                : static_cast<std::uint32_t>(product);
  if (delay < minimumDelayMs) delay = minimumDelayMs;
  if (maximumDelayMs < delay) delay = maximumDelayMs;
  return delay;
}

int QueueOnlyOnce::DrawFifteenBits() {
  // The scale below is 32767, the range rand() promises at least; here it is wider, and
  // a wider draw would stretch the delay by as much.
  return static_cast<int>(static_cast<unsigned>(std::rand()) & 0x7FFFu);
}

void QueueOnlyOnce::Queue() {
  std::int32_t idle = 0;
  // Reading first keeps the many callers that find a run scheduled off the flag's
  // cache line; only one that finds it clear tries to take it.
  if (mQueued.load() != 0 || !mQueued.compare_exchange_strong(idle, 1)) return;
  std::uint32_t delay = mMinimumDelayMs;
  if (mMinimumDelayMs != mMaximumDelayMs) {
    const std::uint32_t attempt = static_cast<std::uint32_t>(mAttempt.fetch_add(1) + 1);
    delay = RandomisedDelay(mMinimumDelayMs, mMaximumDelayMs, attempt, DrawFifteenBits());
  }
  const boost::weak_ptr<QueueOnlyOnce> self = shared_from_this();
  mExecutor->Post(boost::bind(&QueueOnlyOnce::Run, self), delay);
}

void QueueOnlyOnce::Run(const boost::weak_ptr<QueueOnlyOnce>& scheduler) {
  const boost::shared_ptr<QueueOnlyOnce> self = scheduler.lock();
  if (!self) return;
  std::int32_t queued = 1;
  if (self->mQueued.compare_exchange_strong(queued, 0)) self->mFunction();
}

}  // namespace morva::threads
