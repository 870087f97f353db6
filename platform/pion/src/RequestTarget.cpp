#include "RequestTarget.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "pion/hash_map.hpp"

namespace pion {
namespace http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || std::strchr("-._~", c) != nullptr; }
bool is_sub_delim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

bool all_digits(boost::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// "v" hex digits "." then unreserved, sub-delimiter or ":" bytes.
bool is_future_literal(boost::string_view text) {
  if (text.empty() || (text[0] != 'v' && text[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < text.size() && is_hex(text[i])) ++i;
  if (i == 1 || i == text.size() || text[i] != '.') return false;
  if (++i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!is_unreserved(text[i]) && !is_sub_delim(text[i]) && text[i] != ':') return false;
  }
  return true;
}

bool is_ipv6_literal(boost::string_view text) {
  // The longest textual IPv6 address (with an IPv4 tail) is 45 bytes.
  if (text.size() > 45) return false;
  const std::string address(text.data(), text.size());
  in6_addr parsed;
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool starts_with_scheme(boost::string_view target, const char* prefix) {
  const std::size_t size = std::strlen(prefix);
  if (target.size() < size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    if (ascii_upper(static_cast<unsigned char>(target[i])) !=
        ascii_upper(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

bool is_valid_host_port(boost::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == boost::string_view::npos) return false;
    const boost::string_view literal = text.substr(1, close - 1);
    if (!is_ipv6_literal(literal) && !is_future_literal(literal)) return false;
    i = close + 1;
  } else {
    while (i < text.size() && text[i] != ':') {
      const char c = text[i];
      if (is_unreserved(c) || is_sub_delim(c)) {
        ++i;
      } else if (c == '%' && text.size() - i > 2 && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
        i += 3;
      } else {
        return false;
      }
    }
  }
  if (i == text.size()) return true;
  return text[i] == ':' && all_digits(text.substr(i + 1));
}

bool split_absolute_form(boost::string_view target, boost::string_view& authority, boost::string_view& rest) {
  std::size_t start;
  if (starts_with_scheme(target, "http://")) {
    start = 7;
  } else if (starts_with_scheme(target, "https://")) {
    start = 8;
  } else {
    return false;
  }
  const std::size_t end = target.find_first_of("/?#", start);
  authority = target.substr(start, end == boost::string_view::npos ? boost::string_view::npos : end - start);
  rest = end == boost::string_view::npos ? boost::string_view() : target.substr(end);
  return true;
}

}  // namespace http
}  // namespace pion
