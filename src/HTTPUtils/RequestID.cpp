#include "keln/RequestID.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "Reporting.h"
#include "keln/Client.h"
#include "keln/Vocabulary.h"

namespace keln::http {
namespace {

const UTF8String kRequestIDPrefix = morva::ToUTF8String(std::string("keln"));
const UTF8String kRequestIDSeparator = morva::ToUTF8String(std::string("-"));
constexpr std::size_t kGuidTextLength = 36;

std::atomic<std::int32_t> gRequestCounter{0};

// The value before its first comma; the value itself when it has none.
ImmutableString FixRequestIDHeaderValue(const ImmutableString& value) {
  const char* comma = static_cast<const char*>(std::memchr(value.Text(), ',', value.Length()));
  if (!comma) return value;
  return ImmutableString::Create(value.Text(), static_cast<std::size_t>(comma - value.Text()));
}

}  // namespace

ImmutableString MakeRequestIDHeaderValue(const Guid& requestID) {
  // Wraps after 2147483647 to the most negative number, as a 32-bit counter does.
  const std::int32_t number = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(gRequestCounter.fetch_add(1, std::memory_order_relaxed)) + 1u);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%i", number);
  UTF8String value = kRequestIDPrefix;
  value += kRequestIDSeparator;
  value += requestID.AsUTF8String();
  value += kRequestIDSeparator;
  value += GetProcessUniqueID().AsUTF8String();
  value += kRequestIDSeparator;
  value += reinterpret_cast<const unsigned char*>(digits);
  return ImmutableString::Create(value);
}

bool RequestIDHeaderIsWrong(const ImmutableString& value, const Guid& requestID) {
  const std::size_t prefix = kRequestIDPrefix.size();
  if (value.Length() < prefix || std::memcmp(value.Text(), kRequestIDPrefix.data(), prefix) != 0)
    return false;
  // Too short to hold a GUID after the prefix and the separator: not a value keln made.
  if (value.Length() < prefix + 1 + kGuidTextLength) return false;
  const Guid named = Guid::StringToGUID(value.Text() + prefix + 1, kGuidTextLength);
  if (named.IsZero()) return false;
  return named != requestID;
}

void ValidateRequestIDHeaderAndFixIfPossible(HeaderMap& headers, const ImmutableString& sentValue,
                                             const Guid& requestID) {
  const auto first = headers.find(kHEADER_XREQUEST_ID);
  const ImmutableString received = first == headers.end() ? ImmutableString() : first->second;
  if (received == sentValue) return;
  ImmutableString corrected;
  if (received.IsNull()) {
    corrected = sentValue;
  } else {
    corrected = FixRequestIDHeaderValue(received);
    if (corrected != sentValue) {
      KELN_LOG_RECORD("keln::HTTP", 4, "keln::http::ValidateRequestIDHeaderAndFixIfPossible",
                      "Mismatched HTTP response", false, {"requestID", MakeLogFieldValue(requestID)},
                      {"expected", MakeLogFieldValue(sentValue)}, {"received", MakeLogFieldValue(received)},
                      {"corrected", MakeLogFieldValue(corrected)});
      corrected = received;
    }
  }
  if (corrected == received) return;
  headers.erase(kHEADER_XREQUEST_ID);
  headers.emplace(kHEADER_XREQUEST_ID, corrected);
}

}  // namespace keln::http
