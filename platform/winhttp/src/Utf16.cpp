#include "Utf16.h"

#include <cstdint>
#include <cstring>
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

// Blocks of this many characters are tested and converted whole, in loops of a fixed
// count that the compiler turns into vector instructions.
constexpr std::size_t kBlock = 16;

// Copies the ASCII run at the start of the text to outBytes, one byte a character; returns
// its length.
std::size_t NarrowAsciiRun(std::u16string_view inText, char* outBytes) {
  std::size_t done = 0;
  for (; done + kBlock <= inText.size(); done += kBlock) {
    unsigned seen = 0;
    for (std::size_t i = 0; i < kBlock; ++i) seen |= static_cast<unsigned>(inText[done + i]);
    if (seen >= 0x80) break;
    // Narrowed here first: bytes written straight out could alias the text.
    char bytes[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) bytes[i] = static_cast<char>(inText[done + i]);
    std::memcpy(outBytes + done, bytes, kBlock);
  }
  for (; done < inText.size() && inText[done] < 0x80; ++done)
    outBytes[done] = static_cast<char>(inText[done]);
  return done;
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
  // at once, without the per-character growth checks of the general path.
  std::string out(inText.size(), '\0');
  std::size_t i = NarrowAsciiRun(inText, &out[0]);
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

bool IsAscii(std::string_view inBytes) {
  // Eight bytes at a time and without a branch per byte: a response head is a few hundred.
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + sizeof seen <= inBytes.size(); i += sizeof seen) {
    std::uint64_t word = 0;
    std::memcpy(&word, inBytes.data() + i, sizeof word);
    seen |= word;
  }
  for (; i < inBytes.size(); ++i) seen |= static_cast<unsigned char>(inBytes[i]);
  return (seen & kHighBits) == 0;
}

void WidenAscii(std::string_view inAscii, void* outUnits) {
  // Through units of our own, aligned, then copied out whole.
  auto* out = static_cast<unsigned char*>(outUnits);
  char16_t units[kBlock];
  for (; inAscii.size() >= kBlock; inAscii.remove_prefix(kBlock)) {
    for (std::size_t i = 0; i < kBlock; ++i) units[i] = static_cast<unsigned char>(inAscii[i]);
    std::memcpy(out, units, sizeof units);
    out += sizeof units;
  }
  for (std::size_t i = 0; i < inAscii.size(); ++i) units[i] = static_cast<unsigned char>(inAscii[i]);
  if (!inAscii.empty()) std::memcpy(out, units, inAscii.size() * sizeof(char16_t));
}

bool TerminatedByteCount(std::size_t inCharacters, DWORD* outBytes) {
  constexpr std::size_t kLimit = std::numeric_limits<DWORD>::max() / sizeof(WCHAR);
  if (inCharacters >= kLimit) return false;
  *outBytes = static_cast<DWORD>((inCharacters + 1) * sizeof(WCHAR));
  return true;
}

}  // namespace winhttp
