// url-encoded parameters: the query of a request target and form bodies.
#include <cstdlib>

#include "pion/http/parser.hpp"

namespace pion {
namespace http {
namespace {

bool is_dropped(unsigned char c) { return c == '\r' || c == '\n' || c == '\t'; }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// False when the field does not fit in the budget.
bool store(ihash_multimap& dict, const std::string& name, const std::string& value, form_budget& budget) {
  if (name.empty()) return true;
  std::string decoded_name = parser::url_decode(name);
  std::string decoded_value = parser::url_decode(value);
  if (!budget.take(decoded_name.size() + decoded_value.size())) return false;
  dict.emplace(std::move(decoded_name), std::move(decoded_value));
  return true;
}

}  // namespace

std::string parser::url_decode(const std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && text.size() - i > 2) {
      // The two bytes read as strtol reads hex: a blank or sign is accepted and reading
      // stops at the first non-hex byte. A zero result keeps the "%" literal.
      const char digits[3] = {text[i + 1], text[i + 2], '\0'};
      const long value = std::strtol(digits, nullptr, 16);
      if (value != 0) {
        decoded += static_cast<char>(static_cast<unsigned char>(static_cast<unsigned long>(value) & 0xffu));
        i += 2;
      } else {
        decoded += '%';
      }
    } else {
      decoded += c;
    }
  }
  return decoded;
}

bool parser::parse_url_encoded(ihash_multimap& dict, const char* ptr, std::size_t len, form_budget& budget) {
  if (ptr == nullptr) return true;
  std::string name;
  std::string value;
  bool in_value = false;
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(ptr[i]);
    if (is_dropped(c)) continue;
    if (is_control(c)) return false;
    if (!in_value) {
      if (c == '=') {
        in_value = true;
      } else if (c == '&') {
        if (!store(dict, name, value, budget)) return false;
        name.clear();
      } else {
        name += static_cast<char>(c);
        if (name.size() > QUERY_NAME_MAX) return false;
      }
    } else {
      if (c == '&') {
        if (!store(dict, name, value, budget)) return false;
        name.clear();
        value.clear();
        in_value = false;
      } else if (c == ',') {
        // Another value for the same name.
        if (!store(dict, name, value, budget)) return false;
        value.clear();
      } else {
        value += static_cast<char>(c);
        if (value.size() > QUERY_VALUE_MAX) return false;
      }
    }
  }
  return store(dict, name, value, budget);
}

}  // namespace http
}  // namespace pion
