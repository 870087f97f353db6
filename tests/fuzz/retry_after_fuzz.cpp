// Any bytes as a Retry-After value: the seconds must be what strtol reads from them,
// held within 32 bits, and the wait made of them must stay within its 32-bit range.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "RetryAfter.h"
#include "keln/RecoverableErrorProcessor.h"

namespace {

// strtol over the bytes up to the first zero byte, as the parser reads them, then held
// within 32 bits.
int Reference(const std::string& bytes) {
  errno = 0;
  const long value = std::strtol(bytes.c_str(), nullptr, 10);
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto value = keln::ImmutableString::Create(bytes.data(), bytes.size());
  const int seconds = keln::http::ParseRetryAfterSeconds(value);
  if (seconds != Reference(bytes)) std::abort();
  const std::uint32_t delay = keln::http::RecoverableErrorProcessor::RetryDelayMs(4, seconds);
  if (seconds > 0) {
    const std::uint64_t wanted = static_cast<std::uint64_t>(seconds) * 1000u;
    if (delay != (wanted > 0xFFFFFFFFu ? 0xFFFFFFFFu : wanted)) std::abort();
  } else if (delay != 2152u) {
    std::abort();
  }
  return 0;
}
