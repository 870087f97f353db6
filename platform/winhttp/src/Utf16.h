// Conversions between the UTF-16 text of the calls and the UTF-8 bytes on the wire.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace winhttp {

// Characters before the terminating null.
std::size_t WideLength(LPCWSTR inText);

// Unpaired surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view inText);
inline std::string ToUtf8(LPCWSTR inText) {
  return inText ? ToUtf8(std::u16string_view(inText, WideLength(inText))) : std::string();
}

// Bytes that are not valid UTF-8 are taken one by one as Latin-1 characters, so header
// bytes of any kind survive.
std::u16string FromWireBytes(std::string_view inBytes);

// Whether every byte is below 0x80, so that the text widens unit for byte.
bool IsAscii(std::string_view inBytes);
// Writes the UTF-16 units of an ASCII text to outUnits, which need not be aligned for them.
void WidenAscii(std::string_view inAscii, void* outUnits);

// The bytes that a text of the characters takes with its terminator, as the calls count
// them; false, and no count, when they do not fit a DWORD (a wrapped count would be a
// short one).
bool TerminatedByteCount(std::size_t inCharacters, DWORD* outBytes);

}  // namespace winhttp
