#pragma once

#include <algorithm>
#include <cstddef>

#include "keln/server/ServerLimits.h"

namespace keln {
namespace http {
namespace server {

// The largest request body the server reads.
constexpr std::size_t kMaxRequestContent = 1073741824;

// What a request body may inflate to under the limits: never more than the server
// would take uncompressed.
inline std::size_t InflationBound(const ServerLimits& limits) {
  return std::min(limits.MaxInflatedBodyBytes, kMaxRequestContent);
}

// The bounds one request is served under, as they stood when it came.
struct RequestBounds {
  std::size_t MaxInflatedBytes;
  std::size_t MaxFormFields;
  std::size_t MaxFormBytes;
};

}  // namespace server
}  // namespace http
}  // namespace keln
