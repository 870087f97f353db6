// Raw bytes into the server layer's request parsing: request line, headers, body
// framing (length and chunked), then the query and form parameters of each request.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pion/http/parser.hpp>

#include "RequestParser.h"

namespace {

constexpr std::size_t kMaxContent = 4096;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Parses one request from the front of the data; returns the bytes it used (all of them
// when the request is incomplete or malformed).
std::size_t ParseOne(const char* data, std::size_t size, std::size_t piece) {
  pion::http::request_parser parser(kMaxContent, 8192, 100, pion::http::form_budget(64, 1024));
  parser.eager(true);
  std::size_t used = 0;
  std::size_t window = piece;
  while (!parser.is_done()) {
    const std::size_t left = size - used;
    const std::size_t offer = std::min(left, window);
    if (offer == 0) return size;
    boost::beast::error_code ec;
    // Offering a piece at a time exercises the parser's resumption at every boundary.
    const std::size_t n = parser.put(boost::asio::buffer(data + used, offer), ec);
    used += n;
    if (ec && ec != boost::beast::http::error::need_more) return size;
    if (ec || n == 0) {
      if (offer == left) return size;  // the data ended mid-request
      window += piece;                 // the head must be offered whole
    } else {
      window = piece;
    }
  }
  const pion::http::request& request = *parser.get_request();
  Check(request.get_content_length() <= kMaxContent);
  Check(request.get_resource().find('?') == std::string::npos);
  Check(used > 0);
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const char* data = reinterpret_cast<const char*>(bytes) + 1;
  const std::size_t rest = size - 1;
  const std::size_t piece = 1 + bytes[0] % 64;
  for (std::size_t offset = 0, requests = 0; offset < rest && requests < 8; ++requests) {
    offset += ParseOne(data + offset, rest - offset, piece);
  }
  // The parameter parsers on their own, with a boundary taken from the input.
  pion::ihash_multimap dict;
  pion::http::parser::parse_url_encoded(dict, data, rest);
  const std::string type =
      "multipart/form-data; boundary=" + std::string(data, std::min<std::size_t>(rest, bytes[0] % 12));
  pion::ihash_multimap parts;
  pion::http::parser::parse_multipart_form_data(parts, type, data, rest);
  return 0;
}
