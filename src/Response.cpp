/*
 * Holds the status, headers, payload and library error of one finished HTTP exchange and derives
 * readable values from them. Header lookups go through http::GetHeaderValue, which the duration
 * getter builds on, and the payload getters share PayloadBytes after their own null checks. The
 * two static predicates classify exchanges that ended without a status from the server, and they
 * accept a null pointer.
 */
#include "keln/Response.h"

#include <morva/string/UTF8StringStream.h>

#include <limits>
#include <utility>

#include "Reporting.h"
#include "keln/Vocabulary.h"

namespace keln {
namespace {

// A cut text is 300 bytes plus the 6-byte mark, exactly 306, so shortening never yields more than
// the limit. Change the three constants together.
constexpr std::size_t kShortenedPayloadLimit = 306;
constexpr std::size_t kShortenedPayloadKept = 300;
constexpr char kShortenedPayloadMark[] = " <...>";

// Compared directly with UnderlyingLibraryError, so whatever fills that field must use the same
// numbering.
constexpr std::int32_t kErrorTimeout = 12002;
constexpr std::int32_t kErrorNameNotResolved = 12007;
constexpr std::int32_t kErrorCannotConnect = 12029;
constexpr std::int32_t kErrorSecureFailure = 12175;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An unsigned decimal as strtoull reads it: leading blanks, an optional sign ("-"
// negates modulo 2^64), digits up to the first other character; too large saturates.
std::uint64_t ParseUnsigned64(const char* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying whether value * 10 + digit would pass the maximum. With value
    // 1844674407370955161, a digit 5 still fits and a digit 6 sets the flag. The flag sticks, so
    // later wrapping of value does no harm.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return std::numeric_limits<std::uint64_t>::max();
  return negative ? static_cast<std::uint64_t>(0) - value : value;
}

// The caller must have checked payload and its data for null, and count must not exceed the
// payload's size.
UTF8String PayloadBytes(const PayloadPtr& payload, std::size_t count) {
  return UTF8String(payload->data, count);
}

}  // namespace

Response::Response(StatusCode status, HeaderMap&& headers, PayloadPtr&& payload,
                   std::int32_t underlyingLibraryError)
    : Status(status), UnderlyingLibraryError(underlyingLibraryError) {
  // Swapping takes over the caller's headers and payload without copying the entries or bytes.
  Headers.swap(headers);
  Payload.swap(payload);
}

std::uint64_t Response::GetDurationInMS() const {
  const ImmutableString value = GetHeaderValue(kHEADER_XKELN_REQUEST_DURATION);
  // A missing header gives 0, the same result as a recorded duration of zero.
  if (value.Length() == 0) return 0;
  return ParseUnsigned64(value.Text(), value.Length());
}

UTF8String Response::GetHeadersAsUTF8String() const {
  morva::oUTF8StringStream stream;
  for (const auto& [name, value] : Headers) stream << "{" << name << " : " << value << "}";
  return stream.str();
}

UTF8String Response::GetPayloadAsUTF8String() const {
  if (!Payload || !Payload->data) return UTF8String();
  return PayloadBytes(Payload, Payload->size);
}

UTF8String Response::GetShortenedPayloadAsUTF8String() const {
  if (!Payload || !Payload->data || Payload->size == 0) return UTF8String();
  // A payload of 301 to 306 bytes is returned whole, since cutting it would save nothing; one of
  // 307 becomes its first 300 bytes and the mark.
  if (Payload->size <= kShortenedPayloadLimit) return PayloadBytes(Payload, Payload->size);
  UTF8String text = PayloadBytes(Payload, kShortenedPayloadKept);
  text.append(reinterpret_cast<const unsigned char*>(kShortenedPayloadMark),
              sizeof kShortenedPayloadMark - 1);
  return text;
}

ImmutableString Response::GetHeaderValue(const ImmutableString& name) const {
  return http::GetHeaderValue(Headers, name);
}

bool Response::IsBadSSLCACert(const boost::shared_ptr<Response>& response) {
  return response && response->Status == kHTTPStatus_NoResponse &&
         response->UnderlyingLibraryError == kErrorSecureFailure;
}

// A secure-channel failure is left out here and has its own predicate, so IsRecoverableError does
// not retry it.
bool Response::IsNetworkConnectivityError(const boost::shared_ptr<Response>& response) {
  if (!response || response->Status != kHTTPStatus_NoResponse) return false;
  const std::int32_t error = response->UnderlyingLibraryError;
  KELN_PLAIN_TRACE("keln", 9, stream << "IsNetworkConnectivityError(): UnderlyingLibraryError is " << error);
  return error == kErrorTimeout || error == kErrorNameNotResolved || error == kErrorCannotConnect;
}

namespace http {

ImmutableString GetHeaderValue(const HeaderMap& headers, const ImmutableString& name) {
  const auto range = headers.equal_range(name);
  if (range.first == range.second) return ImmutableString();
  // When a name occurs more than once, the last entry of the range wins. The check above
  // guarantees a non-empty range, which std::prev needs.
  return std::prev(range.second)->second;
}

}  // namespace http
}  // namespace keln
