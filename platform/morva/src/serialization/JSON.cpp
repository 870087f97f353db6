/*
 * Turns a single value held in a boost::any into JSON text. AppendValue tries the supported types
 * in turn, and each attempt either appends the whole value and returns true or leaves the output
 * untouched and returns false. That is why the entry point can simply append null after a failure.
 * Strings go through AppendEscaped, which also repairs malformed UTF-8, so the output is
 * well-formed whatever bytes come in.
 */
#include "morva/serialization/JSON.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace morva::serialization {
namespace {

constexpr unsigned char kReplacement[] = {0xEF, 0xBF, 0xBD};  // U+FFFD

void Append(UTF8String& out, std::string_view text) {
  out.append(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Length of the well-formed UTF-8 sequence at text, or 0 when it is not one; then
// *invalid receives how many bytes form the longest start of a sequence (at least 1),
// which together stand for one U+FFFD.
std::size_t SequenceLength(const unsigned char* text, std::size_t size, std::size_t* invalid) {
  const unsigned char lead = text[0];
  std::size_t length = 0;
  // The range allowed for the second byte. Some leads narrow it below; the later bytes may be
  // anything from 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    *invalid = 1;
    return 0;
  }
  // For E2 82 41, the lead asks for three bytes, 82 fits and 41 does not, so *invalid is 2. The
  // caller writes one U+FFFD for E2 82 and reads 41 afresh as "A".
  for (std::size_t i = 1; i < length; ++i) {
    // Past the end, 0 stands in for the byte so that text is not read there; the size test below
    // then reports the cut-off sequence.
    const unsigned char c = i < size ? text[i] : 0;
    const bool fits = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (i >= size || !fits) {
      *invalid = i;
      return 0;
    }
  }
  return length;
}

// The two-character escape of c, or null when it has none.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

void AppendEscaped(UTF8String& out, const unsigned char* text, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text and its two quotes; escapes and replacements may still make the string grow.
  out.reserve(out.size() + size + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = text[i];
    if (c >= 0x80) {
      std::size_t invalid = 0;
      const std::size_t length = SequenceLength(text + i, size - i, &invalid);
      if (length != 0) {
        out.append(text + i, length);
        i += length;
      } else {
        out.append(kReplacement, sizeof kReplacement);
        i += invalid;
      }
      continue;
    }
    // Tried before the control-character test, because newline, tab and others below 0x20 have a
    // short form.
    if (const char* escape = ShortEscape(c)) {
      Append(out, escape);
    } else if (c < 0x20) {
      const char unicodeEscape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      Append(out, std::string_view(unicodeEscape, sizeof unicodeEscape));
    } else {
      out.push_back(c);
    }
    ++i;
  }
  out.push_back('"');
}

template <class Number>
void AppendNumber(UTF8String& out, Number value) {
  // Ample for the longest results, 20 characters for a 64-bit integer and 24 for a double, so the
  // error code of to_chars is not consulted.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  Append(out, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

template <class Float>
void AppendFloat(UTF8String& out, Float value) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(value)) {
    Append(out, "null");
  } else {
    AppendNumber(out, value);  // shortest text that reads back as the same value
  }
}

// Matches the exact type only, as boost::any does not convert: a stored long is not found by
// asking for int, even where both have the same size.
template <class T>
bool AppendIf(UTF8String& out, const boost::any& value, void (*append)(UTF8String&, T)) {
  if (value.type() != typeid(T)) return false;
  append(out, boost::any_cast<T>(value));
  return true;
}

template <class Integer>
bool AppendIfInteger(UTF8String& out, const boost::any& value) {
  return AppendIf<Integer>(out, value, &AppendNumber<Integer>);
}

template <class... Integers>
bool AppendAnyInteger(UTF8String& out, const boost::any& value) {
  // The fold stops at the first type that matches, so at most one number is appended.
  return (AppendIfInteger<Integers>(out, value) || ...);
}

bool AppendString(UTF8String& out, const boost::any& value) {
  if (const auto* text = boost::any_cast<UTF8String>(&value)) {
    AppendEscaped(out, text->data(), text->size());
  } else if (const auto* narrow = boost::any_cast<std::string>(&value)) {
    AppendEscaped(out, reinterpret_cast<const unsigned char*>(narrow->data()), narrow->size());
  } else if (value.type() == typeid(const char*) || value.type() == typeid(char*)) {
    const char* chars =
        value.type() == typeid(char*) ? boost::any_cast<char*>(value) : boost::any_cast<const char*>(value);
    // A null pointer counts as unsupported, so it ends up as null and not as an empty string.
    if (chars == nullptr) return false;
    AppendEscaped(out, reinterpret_cast<const unsigned char*>(chars), std::strlen(chars));
  } else {
    return false;
  }
  return true;
}

bool AppendValue(UTF8String& out, const boost::any& value) {
  if (const bool* flag = boost::any_cast<bool>(&value)) {
    Append(out, *flag ? "true" : "false");
    return true;
  }
  // The character types count as integers here: a char 'A' is written as 65, not as a string.
  return AppendString(out, value) ||
         AppendAnyInteger<char, signed char, unsigned char, short, unsigned short, int, unsigned, long,
                          unsigned long, long long, unsigned long long>(out, value) ||
         AppendIf<double>(out, value, &AppendFloat<double>) ||
         AppendIf<float>(out, value, &AppendFloat<float>);
}

}  // namespace

UTF8String GetJSONUTF8String(const boost::any& value, bool /*pretty: only compound values indent*/) {
  UTF8String out;
  if (value.empty() || !AppendValue(out, value)) Append(out, "null");
  return out;
}

}  // namespace morva::serialization
