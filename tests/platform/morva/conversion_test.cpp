/*
 * Checks the conversions between UTF-8, UTF-16 and ASCII against hand-written tables, random text
 * and ASCII runs of many lengths. Decode and Encode carry the input into an exactly sized heap
 * block, call the library and copy the result into a standard string that gtest can compare and
 * print. The tables fix how many U+FFFD marks each kind of broken input yields, while the later
 * tests feed the output of one direction into the other or compare both with the same expected
 * text. The tests share no state and can run in any order.
 */
#include "morva/string/Conversion.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using morva::string::AsciiToUTF16;
using morva::string::UTF16to8;
using morva::string::UTF8to16;

// The bytes in a heap block of exactly their size, so that AddressSanitizer sees any
// read past the end.
std::u16string Decode(const std::string& bytes) {
  // An empty input still gets a one-element block, so the library sees a valid pointer with length
  // 0. The null pointer is a separate case, tested with its own calls.
  std::unique_ptr<char[]> exact(new char[bytes.size() ? bytes.size() : 1]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  const morva::UTF16String decoded = UTF8to16(exact.get(), bytes.size());
  return std::u16string(decoded.begin(), decoded.end());
}

std::string Encode(const std::u16string& units) {
  std::unique_ptr<char16_t[]> exact(new char16_t[units.size() ? units.size() : 1]);
  std::copy(units.begin(), units.end(), exact.get());
  const morva::UTF8String encoded = UTF16to8(exact.get(), units.size());
  return std::string(encoded.begin(), encoded.end());
}

// One row of the decoding table; name appears only in the failure message.
struct DecodeCase {
  const char* name;
  std::string utf8;
  std::u16string expected;
};

TEST(ConversionTest, UTF8DecodesAndReplacesEachIllFormedPartOnce) {
  // A lead byte and the continuations that could still complete it count as one part and give one
  // U+FFFD. In "\xE2\x82x" the first two bytes fit together, so one mark comes before the x. In
  // "\xE0\x80\xAF" the 80 cannot follow E0, so the three bytes fail one by one and give three
  // marks.
  const DecodeCase cases[] = {
      {"ascii", "GET /", u"GET /"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00e9\u20ac\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"invalid leads", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"broken by ascii", "\xE2\x28\xA1", u"\uFFFD(\uFFFD"},
      {"truncated in the middle", "\xE2\x82x", u"\uFFFDx"},
      {"truncated at the end", "ok\xF0\x9F\x98", u"ok\uFFFD"},
      {"lead at the end", "ok\xC3", u"ok\uFFFD"},
      {"nul kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"empty", "", u""},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(Decode(c.utf8), c.expected) << c.name;
  EXPECT_TRUE(UTF8to16(nullptr, 5).empty());
}

TEST(ConversionTest, UTF16EncodesAndReplacesUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string expected;
  };
  // The literal before "b" is split because a hex escape swallows every hex digit after it: \xBDb
  // would be read as one escape. The x in the last row is no hex digit and needs no split.
  const Case cases[] = {
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"bmp", u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
      {"high at end", std::u16string(u"a") + char16_t(0xD83D), "a\xEF\xBF\xBD"},
      {"lone low", std::u16string(1, char16_t(0xDE00)) + u"b",
       "\xEF\xBF\xBD"
       "b"},
      {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high then ascii", std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.utf16), c.expected) << c.name;
}

TEST(ConversionTest, EveryScalarValueSurvivesARoundTrip) {
  std::mt19937 random(7);
  // The range is short by the 0x800 surrogates, which the loop steps over: a draw of 0xD7FF stays
  // as it is, 0xD800 becomes 0xE000, and the largest draw, 0x10F7FF, becomes 0x10FFFF.
  std::uniform_int_distribution<std::uint32_t> pick(0, 0x10FFFF - 0x800);
  std::u16string text;
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t value = pick(random);
    if (value >= 0xD800) value += 0x800;  // skip the surrogates
    if (value < 0x10000) {
      text.push_back(static_cast<char16_t>(value));
    } else {
      // For U+1F600 the offset is 0xF600: its upper bits, 0x3D, give 0xD83D, and its lower ten,
      // 0x200, give 0xDE00.
      text.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
    }
  }
  EXPECT_EQ(Decode(Encode(text)), text);
}

// ASCII runs are scanned several units at once, so the first non-ASCII unit is put at
// every place in and around a word, with values that set only the lowest bit above
// ASCII of either byte of a UTF-16 unit.
TEST(ConversionTest, NonAsciiAfterAnAsciiRunOfAnyLengthIsConverted) {
  const struct {
    char16_t unit;
    const char* utf8;
  } others[] = {{u'\u0080', "\xC2\x80"}, {u'\u0100', "\xC4\x80"}, {u'\u8000', "\xE8\x80\x80"}};
  for (const auto& other : others) {
    for (std::size_t run = 0; run <= 40; ++run) {
      SCOPED_TRACE(testing::Message()
                   << "unit " << std::hex << int(other.unit) << std::dec << " after " << run);
      const std::string ascii(run, 'a');
      const std::u16string wide(run, u'a');
      EXPECT_EQ(Encode(wide + other.unit + u"zz"), ascii + other.utf8 + "zz");
      EXPECT_EQ(Decode(ascii + other.utf8 + "zz"), wide + other.unit + u"zz");
      EXPECT_EQ(Encode(wide), ascii);
      EXPECT_EQ(Decode(ascii), wide);
      // Runs that follow a non-ASCII unit go through the same block conversion.
      EXPECT_EQ(Encode(u"z" + std::u16string(1, other.unit) + wide + other.unit),
                "z" + (other.utf8 + ascii) + other.utf8);
      EXPECT_EQ(Decode("z" + (other.utf8 + ascii) + other.utf8),
                u"z" + std::u16string(1, other.unit) + wide + other.unit);
    }
  }
}

TEST(ConversionTest, AsciiMapsBytesOneToOneAndReplacesTheRest) {
  // The byte C3 becomes U+FFFD by itself and the T after it is kept, so four bytes give four
  // units.
  const morva::UTF16String converted = AsciiToUTF16("PO\xC3T", 4);
  EXPECT_EQ(std::u16string(converted.begin(), converted.end()), u"PO\uFFFDT");
  EXPECT_TRUE(AsciiToUTF16(nullptr, 3).empty());
}

}  // namespace
