/*
 * Accumulates the digits in 64 bits and clamps after applying the sign; CompletionFunction uses
 * the result as the wait before a retry.
 */
#include "RetryAfter.h"

#include <cstdint>
#include <limits>

namespace keln::http {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

int ParseRetryAfterSeconds(const morva::utility::ImmutableString& value) {
  const char* text = value.Text();
  const std::size_t length = value.Length();
  std::size_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t magnitude = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Stopping just past 2^31 keeps magnitude far from 64-bit overflow, however many digits
    // follow. 2147483648 itself passes, so "-2147483648" is exact, while "2147483648" clamps to
    // 2147483647.
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) break;
  }
  const std::int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (signedValue < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<int>(signedValue);
}

}  // namespace keln::http
