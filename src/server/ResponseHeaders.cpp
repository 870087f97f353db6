#include "server/ResponseHeaders.h"

#include <strings.h>

#include <pion/http/types.hpp>
#include <string>

#include "HTTPToken.h"
#include "Reporting.h"
#include "TextView.h"
#include "server/AcceptEncoding.h"

namespace keln {
namespace http {
namespace server {

namespace {

using pion::http::types;

const char* PhraseFor(StatusCode status) {
  switch (status) {
    case kHTTPStatus_OK:
      return types::RESPONSE_MESSAGE_OK;
    case kHTTPStatus_Created:
      return types::RESPONSE_MESSAGE_CREATED;
    case kHTTPStatus_Accepted:
      return types::RESPONSE_MESSAGE_ACCEPTED;
    case kHTTPStatus_NoContent:
      return types::RESPONSE_MESSAGE_NO_CONTENT;
    case kHTTPStatus_Found:
      return types::RESPONSE_MESSAGE_FOUND;
    case kHTTPStatus_NotModified:
      return types::RESPONSE_MESSAGE_NOT_MODIFIED;
    case kHTTPStatus_BadRequest:
      return types::RESPONSE_MESSAGE_BAD_REQUEST;
    case kHTTPStatus_Unauthorized:
      return types::RESPONSE_MESSAGE_UNAUTHORIZED;
    case kHTTPStatus_Forbidden:
      return types::RESPONSE_MESSAGE_FORBIDDEN;
    case kHTTPStatus_NotFound:
      return types::RESPONSE_MESSAGE_NOT_FOUND;
    case kHTTPStatus_MethodNotAllowed:
      return types::RESPONSE_MESSAGE_METHOD_NOT_ALLOWED;
    case kHTTPStatus_InternalServerError:
      return types::RESPONSE_MESSAGE_SERVER_ERROR;
    case kHTTPStatus_NotImplemented:
      return types::RESPONSE_MESSAGE_NOT_IMPLEMENTED;
    default:
      // Null tells SetStatusLine to leave pion's message alone; status 418, say, goes out as 418
      // OK.
      return nullptr;
  }
}

// Tabs are allowed inside a value, every other control byte is not.
bool IsFieldValue(const ImmutableString& text) {
  const char* bytes = text.Text();
  for (std::size_t i = 0; i < text.Length(); ++i) {
    // Without the unsigned cast a byte such as 0xC3 could be negative, count as below 0x20 and
    // make UTF-8 values fail.
    const auto c = static_cast<unsigned char>(bytes[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool IsTransferEncoding(const ImmutableString& name) {
  // The length test matters: strncasecmp over 17 characters alone would also accept
  // Transfer-Encoding-X.
  return name.Length() == 17 && strncasecmp(name.Text(), "Transfer-Encoding", 17) == 0;
}

}  // namespace

void SetStatusLine(pion::http::response& response, StatusCode status) {
  if (status == kHTTPStatus_NotSet) return;
  // A 1xx head is only an interim one: the client would go on waiting for the answer.
  if (status < 200 || status > 999) {
    KELN_PLAIN_TRACE("keln::Server", 4, stream << "A service set the status " << status << ", answering 500");
    // 150 and 1000 both become 500, while 204 passes. From here on status lies in 200 to 999, so
    // the cast below cannot wrap.
    status = kHTTPStatus_InternalServerError;
  }
  response.set_status_code(static_cast<unsigned int>(status));
  if (const char* phrase = PhraseFor(status)) response.set_status_message(phrase);
}

void AddResponseHeaders(pion::http::response& response, const HeaderMap& headers) {
  std::string name;
  std::string value;
  for (const auto& header : headers) {
    // A line break inside a value would otherwise end the header and begin another one.
    if (!IsToken(TextView(header.first)) || !IsFieldValue(header.second) ||
        IsTransferEncoding(header.first)) {
      KELN_PLAIN_TRACE("keln::Server", 4,
                       stream << "Left out a response header that would change the framing, name: "
                              << header.first.ToNarrowString());
      continue;
    }
    name.assign(header.first.Text(), header.first.Length());
    value.assign(header.second.Text(), header.second.Length());
    // Adding instead of replacing lets a name occur twice, as Set-Cookie needs.
    response.add_header(name, value);
  }
}

void AddVaryOnAcceptEncoding(pion::http::response& response) {
  static const std::string vary = "Vary";
  const auto fields = response.get_headers().equal_range(vary);
  for (auto field = fields.first; field != fields.second; ++field) {
    if (VaryCoversAcceptEncoding(field->second)) return;
  }
  if (fields.first == fields.second) {
    response.add_header(vary, "Accept-Encoding");
  } else if (IsEmptyList(fields.first->second)) {
    fields.first->second = "Accept-Encoding";
  } else {
    fields.first->second += ", Accept-Encoding";
  }
}

}  // namespace server
}  // namespace http
}  // namespace keln
