#pragma once

#include <string_view>

namespace keln::http {

// A header name is a token: visible ASCII letters, digits and these marks, nothing else;
// anything else could end the name or the line early on the wire.
inline bool IsTokenByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace keln::http
