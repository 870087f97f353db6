/*
 * Decides whether a request's headers, body size and form fields can go out without altering its
 * framing, and words a refusal for the log. Both checks walk their input and return at the first
 * fault with the name that caused it; a default RequestCheck means none was found. The form
 * delimiter, built on first use, is the only state kept.
 */
#include "win/RequestAdmission.h"

#include <string_view>

#include "HTTPToken.h"
#include "Reporting.h"
#include "TextView.h"
#include "keln/Payloads.h"

namespace keln::win {
namespace {

constexpr std::uint64_t kLargestSendableBody = 0xFFFFFFFFull;  // WinHTTP takes a DWORD

bool HoldsLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the searched set; a view made from the literal alone
  // would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
}

bool NamesAreEqualIgnoringCase(std::string_view name, std::string_view lowerCase) {
  if (name.size() != lowerCase.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerCase[i]) return false;
  }
  return true;
}

std::string_view TrimmedOfBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only, compared without overflow: a longer number than the size never matches.
bool IsDecimalOf(std::string_view text, std::uint64_t expected) {
  text = TrimmedOfBlanks(text);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The value stays at most 2^32 before each step, so this cannot overflow.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Leaving once the size is passed bounds value for the next step. For a size of 12, "0012"
    // runs 0, 0, 1, 12 and matches, while "123" is refused at its last digit.
    if (value > expected) return false;
  }
  return value == expected;
}

// "--" and the boundary: a value holding it could pass for the start of the next part.
std::string_view FormDelimiter() {
  // Everything after "boundary=" is taken, so that parameter must be present and last in the
  // form's content type: one ending in "boundary=abc" gives "--abc". The string is static because
  // callers get a view into it.
  static const std::string delimiter = [] {
    const ImmutableString type = http::GetContentTypeForForm();
    const std::string_view text = TextView(type);
    constexpr std::string_view kBoundary = "boundary=";
    return "--" + std::string(text.substr(text.find(kBoundary) + kBoundary.size()));
  }();
  return delimiter;
}

}  // namespace

std::uint64_t PayloadSize(const PayloadPtr& payload) {
  // A size without data counts as 0, so CheckRequest then accepts a Content-Length of "0" whatever
  // size says.
  return payload && payload->data ? static_cast<std::uint64_t>(payload->size) : 0;
}

RequestCheck CheckRequest(const HeaderMap& headers, const PayloadPtr& payload) {
  const std::uint64_t size = PayloadSize(payload);
  if (size > kLargestSendableBody) return {RequestFault::kPayloadTooLarge, ImmutableString()};
  for (const auto& [name, value] : headers) {
    const std::string_view nameText = TextView(name);
    const std::string_view valueText = TextView(value);
    // Tested before the token rule, so that a name holding CR, LF or NUL is reported as that and
    // not as a non-token.
    if (HoldsLineBreakOrNul(nameText) || HoldsLineBreakOrNul(valueText)) {
      return {RequestFault::kHeaderHoldsLineBreakOrNul, name};
    }
    if (!http::IsToken(nameText)) return {RequestFault::kHeaderNameNotAToken, name};
    if (NamesAreEqualIgnoringCase(nameText, "transfer-encoding"))
      return {RequestFault::kTransferEncoding, name};
    // A request without Content-Length passes, but an empty or blank one is refused even when
    // there is no body.
    if (NamesAreEqualIgnoringCase(nameText, "content-length") && !IsDecimalOf(valueText, size)) {
      return {RequestFault::kContentLengthDiffersFromBody, name};
    }
  }
  return {};
}

RequestCheck CheckFormParts(const FormParts& parts) {
  for (const auto& [name, value] : parts) {
    const std::string_view nameText = TextView(name);
    if (HoldsLineBreakOrNul(nameText) || nameText.find('"') != nameText.npos) {
      return {RequestFault::kFormFieldNameUnsafe, name};
    }
    const std::string_view valueText(reinterpret_cast<const char*>(value.data()), value.size());
    // A match anywhere in the value refuses it, even in the middle of a line.
    if (valueText.find(FormDelimiter()) != std::string_view::npos) {
      return {RequestFault::kFormValueHoldsBoundary, name};
    }
  }
  return {};
}

const char* DescribeFault(RequestFault fault) {
  switch (fault) {
    case RequestFault::kNone:
      return "none";
    case RequestFault::kHeaderNameNotAToken:
      return "header name is not a token";
    case RequestFault::kHeaderHoldsLineBreakOrNul:
      return "header holds CR, LF or NUL";
    case RequestFault::kContentLengthDiffersFromBody:
      return "Content-Length differs from the payload size";
    case RequestFault::kTransferEncoding:
      return "Transfer-Encoding is not sent by callers";
    case RequestFault::kPayloadTooLarge:
      return "payload of 4 GiB or more";
    case RequestFault::kFormFieldNameUnsafe:
      return "form field name holds CR, LF, NUL or a double quote";
    case RequestFault::kFormValueHoldsBoundary:
      return "form field value holds the form's boundary";
  }
  // The switch has no default, so a compiler can warn of a fault without a text; only a value
  // outside the enumerators gets here.
  return "unknown";
}

void ReportRefusedRequest(const RequestCheck& check, std::uint64_t payloadSize) {
  KELN_LOG_RECORD(
      "keln", 4, "keln::win::WinHTTPProcessor::AddRequest", "Refused a request that cannot be sent safely",
      false, {"reason", MakeLogFieldValue(DescribeFault(check.fault))},
      {"header", MakeLogFieldValue(check.header)}, {"payloadSize", MakeLogFieldValue(payloadSize)});
}

}  // namespace keln::win
