#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "keln/Export.h"
#include "keln/HTTPTypes.h"

namespace keln {

// An HTTP response as callbacks receive it. A plain value with public fields.
class KELN_API Response {
 public:
  Response() = default;
  // Takes the map and the payload over: the caller's map is left empty, its payload null.
  Response(StatusCode status, HeaderMap&& headers, PayloadPtr&& payload, std::int32_t underlyingLibraryError);

  // From the X-KELN-REQUEST-DURATION header; 0 without one.
  std::uint64_t GetDurationInMS() const;
  // "{NAME : value}" for every header, in map order; for logs.
  UTF8String GetHeadersAsUTF8String() const;
  UTF8String GetPayloadAsUTF8String() const;
  // At most 306 bytes: the first 300 and " <...>" when the payload is longer.
  UTF8String GetShortenedPayloadAsUTF8String() const;
  ImmutableString GetHeaderValue(const ImmutableString& name) const;

  // Status 0 with a secure-channel failure (12175).
  static bool IsBadSSLCACert(const boost::shared_ptr<Response>& response);
  // Status 0 with a time-out (12002), an unresolved name (12007) or a refused connection (12029).
  static bool IsNetworkConnectivityError(const boost::shared_ptr<Response>& response);

  StatusCode Status = kHTTPStatus_NotSet;
  HeaderMap Headers;
  PayloadPtr Payload;
  std::int32_t UnderlyingLibraryError = 0;
};

namespace http {
// The value of the last entry named by the same interned string; the null string when none.
KELN_API ImmutableString GetHeaderValue(const HeaderMap& headers, const ImmutableString& name);
}  // namespace http

}  // namespace keln
