// Case-insensitive string multimap: request headers and query/form parameters.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace pion {

// ASCII case folding, so that lookups do not depend on the process locale.
inline unsigned char ascii_upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

struct ihash {
  std::size_t operator()(const std::string& text) const {
    std::size_t seed = 0;
    for (char c : text) {
      seed ^= static_cast<std::size_t>(ascii_upper(static_cast<unsigned char>(c))) + 0x9e3779b9 +
              (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

struct iequal_to {
  bool operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (ascii_upper(static_cast<unsigned char>(a[i])) != ascii_upper(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  }
};

// Entries keep their inserted spelling; among equal names the standard library yields the
// most recently inserted first, so find() returns the last one added.
using ihash_multimap = std::unordered_multimap<std::string, std::string, ihash, iequal_to>;

}  // namespace pion
