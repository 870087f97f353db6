// Parameter parsing of the layer: url-encoded text and multipart/form-data bodies.
#pragma once

#include <cstddef>
#include <string>

#include "pion/hash_map.hpp"

namespace pion {
namespace http {

class parser {
 public:
  // Adds the text fields of a multipart/form-data body to dict. The boundary is every byte
  // after the first "boundary=" of content_type. True at the closing delimiter, or at the
  // end of the data when something was stored; a null pointer or size 0 is true with
  // nothing added. Fields stored before a false result stay.
  static bool parse_multipart_form_data(ihash_multimap& dict, const std::string& content_type,
                                        const char* ptr, std::size_t len);

  // Adds name=value pairs split at "&" (values also at ","), "+" and "%xx" decoded.
  // False on a control byte or an over-long name or value; pairs stored before stay.
  static bool parse_url_encoded(ihash_multimap& dict, const char* ptr, std::size_t len);
  static bool parse_url_encoded(ihash_multimap& dict, const std::string& text) {
    return parse_url_encoded(dict, text.data(), text.size());
  }

  static std::string url_decode(const std::string& text);

  static constexpr std::size_t QUERY_NAME_MAX = 1024;
  static constexpr std::size_t QUERY_VALUE_MAX = 1024 * 1024;
};

}  // namespace http
}  // namespace pion
