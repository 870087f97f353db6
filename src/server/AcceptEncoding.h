#pragma once

#include <pion/http/request.hpp>
#include <string_view>

// The server's content negotiation: whether an answer may go out gzip-compressed, and the
// Vary that says so.
namespace keln {
namespace http {
namespace server {

// What a request's Accept-Encoding fields say of gzip. Several fields add up to one
// list. Without any field every coding is acceptable; a field that lists nothing asks
// for none. The entry "gzip" decides when it is listed, else "x-gzip" (the same coding),
// else "*"; a coding that is not listed is not acceptable. A weight of 0, or parameters
// that are not one readable weight, refuse the coding, and of two entries for one coding
// the lower weight counts: in doubt the answer goes out as it is, which every client reads.
class GzipAcceptance {
 public:
  // One field's value, as received.
  void AddField(std::string_view value);
  bool Accepted() const;

 private:
  // Weights in thousandths; -1 while the coding is not listed.
  int mGzip = -1;
  int mXGzip = -1;
  int mAny = -1;
  bool mSawField = false;
};

// Reads the request's Accept-Encoding fields in place.
bool AcceptsGzip(const pion::http::request& request);

// Whether a Vary value already names Accept-Encoding, or "*".
bool VaryCoversAcceptEncoding(std::string_view value);
// Whether a list value holds no element (empty, blanks and commas only).
bool IsEmptyList(std::string_view value);

}  // namespace server
}  // namespace http
}  // namespace keln
