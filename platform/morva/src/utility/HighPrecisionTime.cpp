/*
 * Reads the steady clock as a nanosecond count and scales such counts down by integer division,
 * dropping the remainder: 1999 becomes 1 microsecond and 0 milliseconds. Stamps serve to measure
 * intervals; they tell no time of day.
 */
#include "morva/utility/HighPrecisionTime.h"

#include <chrono>

namespace morva::utility {

// Time stamps are nanoseconds of the steady clock.
HighPrecisionTime::TimeStamp HighPrecisionTime::GetCurrentTimeStamp() noexcept {
  return static_cast<TimeStamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

std::uint64_t HighPrecisionTime::ConvertToNanos(TimeStamp stamp) noexcept { return stamp; }

std::uint64_t HighPrecisionTime::ConvertToMicros(TimeStamp stamp) noexcept { return stamp / 1000; }

std::uint64_t HighPrecisionTime::ConvertToMillis(TimeStamp stamp) noexcept { return stamp / 1000000; }

}  // namespace morva::utility
