#include "keln/RequestID.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "Reporting.h"
#include "keln/Client.h"
#include "keln/Vocabulary.h"

namespace keln::http {
namespace {

constexpr std::string_view kRequestIDPrefix = "keln";
constexpr std::string_view kRequestIDSeparator = "-";
constexpr std::size_t kGuidTextLength = 36;
constexpr std::size_t kLongestNumber = 11;  // "-2147483648"
// The prefix, three separators, two GUID texts and the number.
constexpr std::size_t kLongestValue =
    kRequestIDPrefix.size() + 3 * kRequestIDSeparator.size() + 2 * kGuidTextLength + kLongestNumber;

std::atomic<std::int32_t> gRequestCounter{0};

// The process's GUID as text. It is the global processor's, which is made once and never
// replaced, so it is read (and the processor made, when nothing has made it yet) once.
const UTF8String& ProcessUniqueIDText() {
  static const UTF8String text = GetProcessUniqueID().AsUTF8String();
  return text;
}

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
  const UTF8String requestText = requestID.AsUTF8String();
  const UTF8String& processText = ProcessUniqueIDText();
  char value[kLongestValue];
  char* end = value;
  // Bounded by the room left, so that a text longer than planned is cut, never written
  // past the buffer.
  const auto append = [&value, &end](const void* text, std::size_t size) {
    const std::size_t room = kLongestValue - kLongestNumber - static_cast<std::size_t>(end - value);
    const std::size_t length = std::min(size, room);
    std::memcpy(end, text, length);
    end += length;
  };
  append(kRequestIDPrefix.data(), kRequestIDPrefix.size());
  append(kRequestIDSeparator.data(), kRequestIDSeparator.size());
  append(requestText.data(), requestText.size());
  append(kRequestIDSeparator.data(), kRequestIDSeparator.size());
  append(processText.data(), processText.size());
  append(kRequestIDSeparator.data(), kRequestIDSeparator.size());
  end = std::to_chars(end, value + sizeof value, number).ptr;
  return ImmutableString::Create(value, static_cast<std::size_t>(end - value));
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
