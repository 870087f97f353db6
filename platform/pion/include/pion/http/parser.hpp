// Parameter parsing of the layer: url-encoded text and multipart/form-data bodies.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "pion/hash_map.hpp"

namespace pion {
namespace http {

// What the form fields of one request may take, shared by its query and its body: a
// number of fields and the bytes of their names and values together.
class form_budget {
 public:
  form_budget(std::size_t max_fields = std::numeric_limits<std::size_t>::max(),
              std::size_t max_bytes = std::numeric_limits<std::size_t>::max())
      : m_fields_left(max_fields), m_bytes_left(max_bytes) {}

  // Room for one more field of the given bytes; false, taking nothing, when either
  // bound would be passed (and from then on exceeded() is true).
  bool take(std::size_t bytes) {
    if (m_fields_left == 0 || bytes > m_bytes_left) {
      m_exceeded = true;
      return false;
    }
    --m_fields_left;
    m_bytes_left -= bytes;
    return true;
  }
  bool exceeded() const { return m_exceeded; }

 private:
  std::size_t m_fields_left;
  std::size_t m_bytes_left;
  bool m_exceeded = false;
};

class parser {
 public:
  // Adds the text fields of a multipart/form-data body to dict. The boundary is every byte
  // after the first "boundary=" of content_type. True at the closing delimiter, or at the
  // end of the data when something was stored; a null pointer or size 0 is true with
  // nothing added. Fields stored before a false result stay. With a budget, a field that
  // does not fit in it ends the parse with false and budget.exceeded().
  static bool parse_multipart_form_data(ihash_multimap& dict, const std::string& content_type,
                                        const char* ptr, std::size_t len, form_budget& budget);
  static bool parse_multipart_form_data(ihash_multimap& dict, const std::string& content_type,
                                        const char* ptr, std::size_t len) {
    form_budget unbounded;
    return parse_multipart_form_data(dict, content_type, ptr, len, unbounded);
  }

  // Adds name=value pairs split at "&" (values also at ","), "+" and "%xx" decoded.
  // False on a control byte or an over-long name or value; pairs stored before stay.
  // With a budget, as for multipart bodies.
  static bool parse_url_encoded(ihash_multimap& dict, const char* ptr, std::size_t len, form_budget& budget);
  static bool parse_url_encoded(ihash_multimap& dict, const char* ptr, std::size_t len) {
    form_budget unbounded;
    return parse_url_encoded(dict, ptr, len, unbounded);
  }
  static bool parse_url_encoded(ihash_multimap& dict, const std::string& text) {
    return parse_url_encoded(dict, text.data(), text.size());
  }

  static std::string url_decode(const std::string& text);

  static constexpr std::size_t QUERY_NAME_MAX = 1024;
  static constexpr std::size_t QUERY_VALUE_MAX = 1024 * 1024;
};

}  // namespace http
}  // namespace pion
