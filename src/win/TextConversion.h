#pragma once

#include <morva/string/Conversion.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

// Header and URL text is nearly always ASCII, which converts unit for unit; anything
// else goes through the core library's conversion, so the results are the same.
namespace keln::win {

inline morva::UTF16String ToUTF16(std::string_view utf8) {
  const bool ascii =
      std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return morva::string::UTF8to16(utf8.data(), utf8.size());
  morva::UTF16String wide(utf8.size(), u'\0');
  std::transform(utf8.begin(), utf8.end(), wide.begin(), [](char c) { return static_cast<char16_t>(c); });
  return wide;
}

inline morva::UTF8String ToUTF8(const char16_t* utf16, std::size_t length) {
  const bool ascii = std::all_of(utf16, utf16 + length, [](char16_t c) { return c < 0x80; });
  if (!ascii) return morva::string::UTF16to8(utf16, length);
  morva::UTF8String narrow(length, 0);
  std::transform(utf16, utf16 + length, narrow.begin(),
                 [](char16_t c) { return static_cast<unsigned char>(c); });
  return narrow;
}

}  // namespace keln::win
