#pragma once

#include "keln/Export.h"
#include "keln/HTTPTypes.h"

// The X-REQUEST-ID value every request carries: "keln-<request GUID>-<process GUID>-<n>".
namespace keln::http {

// A new value for the request; n counts every value made in the process, from 1.
KELN_API ImmutableString MakeRequestIDHeaderValue(const Guid& requestID);
// True for a value made by keln that names another request.
KELN_API bool RequestIDHeaderIsWrong(const ImmutableString& value, const Guid& requestID);
// Fills in a missing echo, cuts an echoed list back to the sent value, and logs any
// other difference, leaving the headers as they are.
KELN_API void ValidateRequestIDHeaderAndFixIfPossible(HeaderMap& responseHeaders,
                                                      const ImmutableString& sentValue,
                                                      const Guid& requestID);

}  // namespace keln::http
