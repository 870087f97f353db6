#include "morva/string/Conversion.h"

#include <cstdint>
#include <cstring>

namespace morva::string {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendUTF16(UTF16String& out, std::uint32_t codePoint) {
  if (codePoint < 0x10000) {
    out.push_back(static_cast<char16_t>(codePoint));
  } else {
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
  }
}

void AppendUTF8(UTF8String& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<unsigned char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<unsigned char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<unsigned char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<unsigned char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<unsigned char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<unsigned char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<unsigned char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<unsigned char>(0x80 | (codePoint & 0x3F)));
  }
}

// How a lead byte starts a sequence: the number of continuation bytes and the range
// that the first of them must fall in (which rules out overlong forms, surrogates and
// values above U+10FFFF). count 0 with lowest 0 marks a byte that cannot start one.
struct Lead {
  unsigned count;
  unsigned char lowest;
  unsigned char highest;
};

Lead LeadOf(unsigned char byte) noexcept {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};
  if (byte == 0xED) return {2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

// ASCII runs are converted a block of units at a time: header names and values are
// mostly ASCII throughout. A block is checked a 64-bit word at a time (it is all ASCII
// when no unit has a bit above 0x7F), and its fixed-size copy compiles to vector code.
constexpr std::size_t kBlock = 16;

template <class Unit>
bool IsAsciiBlock(const Unit* units) noexcept {
  static_assert(sizeof(Unit) == 1 || sizeof(Unit) == 2, "UTF-8 or UTF-16 units");
  constexpr std::uint64_t kHighBits = sizeof(Unit) == 1 ? 0x8080808080808080u : 0xFF80FF80FF80FF80u;
  constexpr std::size_t kPerWord = sizeof(std::uint64_t) / sizeof(Unit);
  std::uint64_t all = 0;
  for (std::size_t i = 0; i < kBlock; i += kPerWord) {
    std::uint64_t word;
    std::memcpy(&word, units + i, sizeof word);
    all |= word;
  }
  return (all & kHighBits) == 0;
}

// Appends the leading ASCII run of the length units at in to out, unit for unit, and
// returns the run's length.
template <class Out, class Unit>
std::size_t AppendAsciiRun(Out& out, const Unit* in, std::size_t length) {
  using Target = typename Out::value_type;
  Target block[kBlock];
  std::size_t done = 0;
  for (; done + kBlock <= length && IsAsciiBlock(in + done); done += kBlock) {
    for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<Target>(in[done + i]);
    out.append(block, kBlock);
  }
  // What is left of the run is shorter than a block.
  std::size_t tail = 0;
  for (; tail < kBlock && done + tail < length && in[done + tail] < 0x80; ++tail) {
    block[tail] = static_cast<Target>(in[done + tail]);
  }
  out.append(block, tail);
  return done + tail;
}

}  // namespace

// Each maximal ill-formed subsequence becomes one U+FFFD, as the Unicode standard
// recommends: a sequence that breaks off is replaced up to, not including, the byte
// that broke it, which is then read afresh.
UTF16String UTF8to16(const char* utf8, std::size_t length) {
  UTF16String out;
  if (!utf8 || length == 0) return out;
  out.reserve(length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8);
  std::size_t i = 0;
  while (i < length) {
    const unsigned char byte = bytes[i];
    if (byte < 0x80) {
      i += AppendAsciiRun(out, bytes + i, length - i);
      continue;
    }
    const Lead lead = LeadOf(byte);
    ++i;
    if (lead.count == 0) {
      out.push_back(kReplacement);
      continue;
    }
    std::uint32_t codePoint = byte & (0x3F >> lead.count);
    unsigned taken = 0;
    while (taken < lead.count && i < length) {
      const unsigned char next = bytes[i];
      const unsigned char lowest = taken == 0 ? lead.lowest : 0x80;
      const unsigned char highest = taken == 0 ? lead.highest : 0xBF;
      if (next < lowest || next > highest) break;
      codePoint = (codePoint << 6) | (next & 0x3F);
      ++taken;
      ++i;
    }
    if (taken == lead.count) {
      AppendUTF16(out, codePoint);
    } else {
      out.push_back(kReplacement);
    }
  }
  return out;
}

UTF16String UTF8to16(const UTF8String& utf8) {
  return UTF8to16(reinterpret_cast<const char*>(utf8.data()), utf8.size());
}

UTF16String UTF8to16(const std::string& utf8) { return UTF8to16(utf8.data(), utf8.size()); }

UTF8String UTF16to8(const char16_t* utf16, std::size_t length) {
  UTF8String out;
  if (!utf16 || length == 0) return out;
  out.reserve(length);
  std::size_t i = 0;
  while (i < length) {
    const std::uint32_t unit = utf16[i];
    if (unit < 0x80) {
      i += AppendAsciiRun(out, utf16 + i, length - i);
      continue;
    }
    if (unit < 0xD800 || unit > 0xDFFF) {
      AppendUTF8(out, unit);
    } else if (unit <= 0xDBFF && i + 1 < length && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00u));
      ++i;
    } else {
      AppendUTF8(out, kReplacement);
    }
    ++i;
  }
  return out;
}

UTF8String UTF16to8(const UTF16String& utf16) { return UTF16to8(utf16.data(), utf16.size()); }

UTF8String UTF16to8(const std::u16string& utf16) { return UTF16to8(utf16.data(), utf16.size()); }

UTF16String AsciiToUTF16(const char* chars, std::size_t length) {
  UTF16String out;
  if (!chars || length == 0) return out;
  out.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(chars[i]);
    out[i] = byte < 0x80 ? static_cast<char16_t>(byte) : kReplacement;
  }
  return out;
}

}  // namespace morva::string
