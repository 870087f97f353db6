#pragma once

#include <cstddef>
#include <string>

#include "morva/Export.h"
#include "morva/string/Strings.h"

namespace morva::string {

// Invalid UTF-8 (bad lead or continuation bytes, overlong forms, surrogates, values
// above U+10FFFF, truncated sequences) becomes U+FFFD; never a failure.
MORVA_API UTF16String UTF8to16(const char* utf8, std::size_t length);
MORVA_API UTF16String UTF8to16(const UTF8String& utf8);
MORVA_API UTF16String UTF8to16(const std::string& utf8);

// Unpaired surrogates become U+FFFD.
MORVA_API UTF8String UTF16to8(const char16_t* utf16, std::size_t length);
MORVA_API UTF8String UTF16to8(const UTF16String& utf16);
MORVA_API UTF8String UTF16to8(const std::u16string& utf16);

// Each byte becomes one UTF-16 unit; bytes above 0x7F become U+FFFD.
MORVA_API UTF16String AsciiToUTF16(const char* chars, std::size_t length);

}  // namespace morva::string
