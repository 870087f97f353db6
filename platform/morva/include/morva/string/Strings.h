/*
 * Defines the string types and copies bytes between std::string and UTF8String, with no check or
 * conversion of the encoding.
 */
#pragma once

#include <string>

#include "morva/allocator/MemoryRecycler.h"

namespace morva {

// UTF-8 text as bytes, and UTF-16 text, on the recycling allocator.
using UTF8String =
    std::basic_string<unsigned char, std::char_traits<unsigned char>, allocator::STLAllocator<unsigned char>>;
using UTF16String =
    std::basic_string<char16_t, std::char_traits<char16_t>, allocator::STLAllocator<char16_t>>;

inline UTF8String ToUTF8String(const char* text, std::size_t length) {
  // The length decides, not a terminator: "a\0b" with length 3 gives three bytes, the zero
  // included.
  return UTF8String(reinterpret_cast<const unsigned char*>(text), length);
}
inline UTF8String ToUTF8String(const std::string& text) { return ToUTF8String(text.data(), text.size()); }
inline std::string ToNarrowString(const UTF8String& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace morva
