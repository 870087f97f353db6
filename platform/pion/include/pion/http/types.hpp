// HTTP names and status values shared by the layer and its callers.
#pragma once

namespace pion {
namespace http {

// Fixed protocol texts and status numbers, all compile-time constants, so the struct needs no
// instance and holds no state. A status is split into a code and a phrase that nothing here ties
// together: the response class starts from the 200 pair and stores each half through its own
// setter. A caller changing one must change the other, since setting only 404 leaves the phrase
// "OK".
struct types {
  static constexpr const char* STRING_CRLF = "\r\n";
  // Only the prefix, slash included; a message keeps its major and minor version as separate
  // numbers, 1 and 1 by default.
  static constexpr const char* STRING_HTTP_VERSION = "HTTP/";

  // Header lookups fold ASCII case, so "host" finds an entry stored as "Host"; entries keep the
  // spelling they were added with.
  static constexpr const char* HEADER_HOST = "Host";
  static constexpr const char* HEADER_CONTENT_TYPE = "Content-Type";
  static constexpr const char* HEADER_CONTENT_LENGTH = "Content-Length";
  static constexpr const char* HEADER_CONTENT_ENCODING = "Content-Encoding";
  static constexpr const char* HEADER_TRANSFER_ENCODING = "Transfer-Encoding";
  static constexpr const char* HEADER_CONNECTION = "Connection";
  static constexpr const char* HEADER_EXPECT = "Expect";

  // Bare media types. A received Content-Type may carry parameters after them, as in
  // "multipart/form-data; boundary=x", so comparing the whole value for equality would miss it.
  static constexpr const char* CONTENT_TYPE_URLENCODED = "application/x-www-form-urlencoded";
  static constexpr const char* CONTENT_TYPE_MULTIPART_FORM_DATA = "multipart/form-data";
  static constexpr const char* CONTENT_TYPE_HTML = "text/html";

  // Methods are case-sensitive, unlike header names: request::is_head() matches "HEAD" but not
  // "head".
  static constexpr const char* REQUEST_METHOD_HEAD = "HEAD";
  static constexpr const char* REQUEST_METHOD_GET = "GET";
  static constexpr const char* REQUEST_METHOD_PUT = "PUT";
  static constexpr const char* REQUEST_METHOD_POST = "POST";
  static constexpr const char* REQUEST_METHOD_DELETE = "DELETE";

  static constexpr const char* RESPONSE_MESSAGE_OK = "OK";
  static constexpr const char* RESPONSE_MESSAGE_CREATED = "Created";
  static constexpr const char* RESPONSE_MESSAGE_ACCEPTED = "Accepted";
  static constexpr const char* RESPONSE_MESSAGE_NO_CONTENT = "No Content";
  static constexpr const char* RESPONSE_MESSAGE_FOUND = "Found";
  static constexpr const char* RESPONSE_MESSAGE_NOT_MODIFIED = "Not Modified";
  static constexpr const char* RESPONSE_MESSAGE_BAD_REQUEST = "Bad Request";
  static constexpr const char* RESPONSE_MESSAGE_UNAUTHORIZED = "Unauthorized";
  static constexpr const char* RESPONSE_MESSAGE_FORBIDDEN = "Forbidden";
  static constexpr const char* RESPONSE_MESSAGE_NOT_FOUND = "Not Found";
  static constexpr const char* RESPONSE_MESSAGE_METHOD_NOT_ALLOWED = "Method Not Allowed";
  static constexpr const char* RESPONSE_MESSAGE_PAYLOAD_TOO_LARGE = "Payload Too Large";
  static constexpr const char* RESPONSE_MESSAGE_HEADER_FIELDS_TOO_LARGE = "Request Header Fields Too Large";
  // HTTP clients act on the number, not the phrase, so this wording is free to differ from other
  // servers' text for 500.
  static constexpr const char* RESPONSE_MESSAGE_SERVER_ERROR = "Server Error";
  static constexpr const char* RESPONSE_MESSAGE_NOT_IMPLEMENTED = "Not Implemented";

  static constexpr unsigned int RESPONSE_CODE_OK = 200;
  static constexpr unsigned int RESPONSE_CODE_CREATED = 201;
  static constexpr unsigned int RESPONSE_CODE_ACCEPTED = 202;
  // 204 and 304 responses carry no body.
  static constexpr unsigned int RESPONSE_CODE_NO_CONTENT = 204;
  static constexpr unsigned int RESPONSE_CODE_FOUND = 302;
  static constexpr unsigned int RESPONSE_CODE_NOT_MODIFIED = 304;
  static constexpr unsigned int RESPONSE_CODE_BAD_REQUEST = 400;
  static constexpr unsigned int RESPONSE_CODE_UNAUTHORIZED = 401;
  static constexpr unsigned int RESPONSE_CODE_FORBIDDEN = 403;
  static constexpr unsigned int RESPONSE_CODE_NOT_FOUND = 404;
  static constexpr unsigned int RESPONSE_CODE_METHOD_NOT_ALLOWED = 405;
  static constexpr unsigned int RESPONSE_CODE_PAYLOAD_TOO_LARGE = 413;
  static constexpr unsigned int RESPONSE_CODE_HEADER_FIELDS_TOO_LARGE = 431;
  static constexpr unsigned int RESPONSE_CODE_SERVER_ERROR = 500;
  static constexpr unsigned int RESPONSE_CODE_NOT_IMPLEMENTED = 501;
};

}  // namespace http
}  // namespace pion
