#pragma once

#include <morva/string/Conversion.h>

#include <cstddef>
#include <string_view>

// Header and URL text is nearly always ASCII, which converts unit for unit; anything
// else goes through the core library's conversion, so the results are the same.
namespace keln::win {

inline morva::UTF16String ToUTF16(std::string_view utf8) {
  morva::UTF16String wide(utf8.size(), u'\0');
  const auto* in = reinterpret_cast<const unsigned char*>(utf8.data());
  char16_t* out = wide.data();
  unsigned seen = 0;  // every unit or-ed together: one test for the whole text
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    seen |= in[i];
    out[i] = in[i];
  }
  if (seen < 0x80) return wide;
  return morva::string::UTF8to16(utf8.data(), utf8.size());
}

inline morva::UTF8String ToUTF8(const char16_t* utf16, std::size_t length) {
  morva::UTF8String narrow(length, 0);
  unsigned char* out = narrow.data();
  unsigned seen = 0;
  for (std::size_t i = 0; i < length; ++i) {
    seen |= utf16[i];
    out[i] = static_cast<unsigned char>(utf16[i]);
  }
  if (seen < 0x80) return narrow;
  return morva::string::UTF16to8(utf16, length);
}

}  // namespace keln::win
