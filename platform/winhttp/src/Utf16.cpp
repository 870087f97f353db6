#include "Utf16.h"

#include <limits>

namespace winhttp {
namespace {

void AppendUtf8(std::string& ioOut, char32_t inCode) {
  if (inCode < 0x80) {
    ioOut.push_back(static_cast<char>(inCode));
  } else if (inCode < 0x800) {
    ioOut.push_back(static_cast<char>(0xC0 | (inCode >> 6)));
    ioOut.push_back(static_cast<char>(0x80 | (inCode & 0x3F)));
  } else if (inCode < 0x10000) {
    ioOut.push_back(static_cast<char>(0xE0 | (inCode >> 12)));
    ioOut.push_back(static_cast<char>(0x80 | ((inCode >> 6) & 0x3F)));
    ioOut.push_back(static_cast<char>(0x80 | (inCode & 0x3F)));
  } else {
    ioOut.push_back(static_cast<char>(0xF0 | (inCode >> 18)));
    ioOut.push_back(static_cast<char>(0x80 | ((inCode >> 12) & 0x3F)));
    ioOut.push_back(static_cast<char>(0x80 | ((inCode >> 6) & 0x3F)));
    ioOut.push_back(static_cast<char>(0x80 | (inCode & 0x3F)));
  }
}

void AppendUtf16(std::u16string& ioOut, char32_t inCode) {
  if (inCode < 0x10000) {
    ioOut.push_back(static_cast<char16_t>(inCode));
  } else {
    inCode -= 0x10000;
    ioOut.push_back(static_cast<char16_t>(0xD800 + (inCode >> 10)));
    ioOut.push_back(static_cast<char16_t>(0xDC00 + (inCode & 0x3FF)));
  }
}

bool IsContinuation(unsigned char inByte) { return (inByte & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at the start of the text and its code point, or 0.
std::size_t DecodeUtf8(std::string_view inText, char32_t* outCode) {
  const auto lead = static_cast<unsigned char>(inText[0]);
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    *outCode = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (inText.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(inText[i]);
    if (!IsContinuation(byte)) return 0;
    code = (code << 6) | (byte & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  *outCode = code;
  return length;
}

}  // namespace

std::size_t WideLength(LPCWSTR inText) {
  std::size_t length = 0;
  while (inText[length] != 0) ++length;
  return length;
}

std::string ToUtf8(std::u16string_view inText) {
  // Header and URL text is nearly always ASCII: that run is copied straight into room made
  // at once, without the per-character growth checks of the general path. (One fused loop
  // measured cheaper than finding the run first and copying it after.)
  std::string out(inText.size(), '\0');
  std::size_t i = 0;
  for (; i < inText.size() && inText[i] < 0x80; ++i) out[i] = static_cast<char>(inText[i]);
  if (i == inText.size()) return out;
  out.resize(i);
  for (; i < inText.size(); ++i) {
    char32_t code = inText[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < inText.size() && inText[i + 1] >= 0xDC00 &&
        inText[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (inText[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    AppendUtf8(out, code);
  }
  return out;
}

std::u16string FromWireBytes(std::string_view inBytes) {
  // The ASCII run at the start, usually all of it, widens byte by byte.
  std::u16string out(inBytes.size(), u'\0');
  std::size_t ascii = 0;
  for (; ascii < inBytes.size() && static_cast<unsigned char>(inBytes[ascii]) < 0x80; ++ascii) {
    out[ascii] = static_cast<char16_t>(inBytes[ascii]);
  }
  if (ascii == inBytes.size()) return out;
  out.resize(ascii);
  inBytes.remove_prefix(ascii);
  while (!inBytes.empty()) {
    char32_t code = 0;
    std::size_t used = DecodeUtf8(inBytes, &code);
    if (used == 0) {
      code = static_cast<unsigned char>(inBytes[0]);
      used = 1;
    }
    AppendUtf16(out, code);
    inBytes.remove_prefix(used);
  }
  return out;
}

bool TerminatedByteCount(std::size_t inCharacters, DWORD* outBytes) {
  constexpr std::size_t kLimit = std::numeric_limits<DWORD>::max() / sizeof(WCHAR);
  if (inCharacters >= kLimit) return false;
  *outBytes = static_cast<DWORD>((inCharacters + 1) * sizeof(WCHAR));
  return true;
}

}  // namespace winhttp
