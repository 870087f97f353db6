#pragma once

#include <cstdint>

#include "morva/Export.h"

namespace morva::utility {

// Monotonic clock of the highest resolution the system offers.
class MORVA_API HighPrecisionTime {
 public:
  using TimeStamp = std::uint64_t;
  static TimeStamp GetCurrentTimeStamp() noexcept;
  static std::uint64_t ConvertToNanos(TimeStamp stamp) noexcept;
  static std::uint64_t ConvertToMicros(TimeStamp stamp) noexcept;
  static std::uint64_t ConvertToMillis(TimeStamp stamp) noexcept;
};

}  // namespace morva::utility
