/*
 * Replaces headers by erasing before adding, and reads one value by name, handing back a reference
 * to a shared empty string on a miss.
 */
#include "pion/http/message.hpp"

namespace pion {
namespace http {

void message::change_header(const std::string& name, const std::string& value) {
  m_headers.erase(name);
  m_headers.emplace(name, value);
}

const std::string& message::get_value(const ihash_multimap& dict, const std::string& name) {
  static const std::string kEmpty;
  const auto found = dict.find(name);
  return found == dict.end() ? kEmpty : found->second;
}

}  // namespace http
}  // namespace pion
