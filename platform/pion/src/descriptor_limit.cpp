#include <sys/resource.h>

#include <algorithm>

#include "pion/tcp/server.hpp"

namespace pion {
namespace tcp {

std::size_t server::default_max_connections() {
  constexpr std::size_t kUnlimited = std::size_t{1} << 20;
  constexpr std::size_t kMinReserve = 64;
  rlimit limit{};
  std::size_t soft = kUnlimited;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < kUnlimited) {
    soft = static_cast<std::size_t>(limit.rlim_cur);
  }
  // The host's own files and sockets, the listener and the I/O threads' descriptors.
  if (soft < 2 * kMinReserve) return soft / 2 > 0 ? soft / 2 : 1;
  return soft - std::max(soft / 4, kMinReserve);
}

}  // namespace tcp
}  // namespace pion
