#pragma once

#include <pion/http/response.hpp>

#include "keln/HTTPTypes.h"

namespace keln {
namespace http {
namespace server {

// The status line for a service's status: an unset status leaves pion's 200 "OK"; the
// common codes get their phrase, any other code keeps "OK". A value that is no HTTP
// status (outside 100 to 999) would go out as a wrapped number, so it answers 500.
void SetStatusLine(pion::http::response& response, StatusCode status);

// Adds the service's headers in map order. Entries that would change the message's
// framing are left out and traced: names that are not HTTP tokens, values holding CR,
// LF or other control bytes, and Transfer-Encoding (pion sets Content-Length and
// Connection itself).
void AddResponseHeaders(pion::http::response& response, const HeaderMap& headers);

// Says that the answer's coding followed the request's Accept-Encoding: adds it to the
// Vary fields already there (unless one names it or "*"), or adds a Vary field.
void AddVaryOnAcceptEncoding(pion::http::response& response);

}  // namespace server
}  // namespace http
}  // namespace keln
