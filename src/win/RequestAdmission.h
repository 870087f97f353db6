#pragma once

#include <cstdint>

#include "keln/HTTPTypes.h"

// What keln checks of a caller's request before any of it is handed to WinHTTP: the
// bytes of the caller must never change the framing of what goes out.
namespace keln::win {

enum class RequestFault {
  kNone,
  kHeaderNameNotAToken,           // empty, or a byte outside the HTTP token characters
  kHeaderHoldsLineBreakOrNul,     // CR, LF or NUL in a name or a value
  kContentLengthDiffersFromBody,  // the caller's Content-Length is not the payload's size
  kTransferEncoding,              // the body is always framed by its length
  kPayloadTooLarge,               // 4 GiB or more cannot be described by a 32-bit length
  kFormFieldNameUnsafe,           // CR, LF, NUL or a double quote would end the part's name early
  kFormValueHoldsBoundary,        // the form's boundary in a value would end its part early
};

struct RequestCheck {
  RequestFault fault = RequestFault::kNone;
  ImmutableString header;  // the offending header's or form field's name; null for the payload
};

RequestCheck CheckRequest(const HeaderMap& headers, const PayloadPtr& payload);

// The form's fields go into its part headers and between its boundaries as they stand.
RequestCheck CheckFormParts(const FormParts& parts);

// The size that goes out as the body: nothing when there is no payload or no data.
std::uint64_t PayloadSize(const PayloadPtr& payload);

// One warning record (and its trace line) naming the header, never its value.
void ReportRefusedRequest(const RequestCheck& check, std::uint64_t payloadSize);

const char* DescribeFault(RequestFault fault);

}  // namespace keln::win
