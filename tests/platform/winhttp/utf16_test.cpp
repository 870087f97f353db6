// The byte count of a UTF-16 text handed back through a DWORD length: the terminator
// included, and a text whose count would not fit a DWORD refused rather than wrapped
// to a short count that a caller would size its buffer by. Conversions take the ASCII
// run at the start of a text apart from the rest: what follows it must convert as a
// whole text would. An ASCII response head is widened straight into the caller's buffer:
// the test for ASCII looks at eight bytes at a time and must see a high byte anywhere,
// and the widening must give what the general conversion gives.
#include "Utf16.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

namespace {

TEST(TerminatedByteCount, CountsTheTerminatorAndRefusesWhatDoesNotFitADword) {
  constexpr std::size_t kLargestFitting = std::numeric_limits<DWORD>::max() / sizeof(WCHAR) - 1;
  struct Case {
    std::size_t characters;
    bool fits;
    DWORD bytes;
  };
  const Case cases[] = {
      {0, true, 2},
      {5, true, 12},
      {kLargestFitting, true, static_cast<DWORD>((kLargestFitting + 1) * sizeof(WCHAR))},
      {kLargestFitting + 1, false, 0},
      // Would wrap to 2 bytes in 32 bits.
      {std::size_t{1} << 31, false, 0},
      {std::numeric_limits<std::size_t>::max(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.characters);
    DWORD bytes = 0xDEADBEEF;
    EXPECT_EQ(winhttp::TerminatedByteCount(c.characters, &bytes), c.fits);
    EXPECT_EQ(bytes, c.fits ? c.bytes : 0xDEADBEEF);
  }
}

TEST(Utf16Conversion, AsciiRunsAndWhatFollowsThemConvertAsOneText) {
  struct Case {
    std::u16string text;
    std::string bytes;
  };
  const Case cases[] = {
      {u"", ""},
      {u"Accept-Charset: utf-8", "Accept-Charset: utf-8"},
      {u"\u007F", "\x7F"},
      {u"\u0080", "\xC2\x80"},
      {u"caf\u00E9", "caf\xC3\xA9"},
      {u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
      {u"a\U0001F600b",
       "a\xF0\x9F\x98\x80"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(winhttp::ToUtf8(c.text), c.bytes);
    EXPECT_EQ(winhttp::FromWireBytes(c.bytes), c.text);
  }
  // An unpaired surrogate after ASCII becomes U+FFFD; bytes that are not UTF-8 after
  // ASCII are taken as Latin-1.
  EXPECT_EQ(winhttp::ToUtf8(std::u16string{u'a', char16_t{0xD800}, u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(winhttp::FromWireBytes("ab\xFF\xC3"), u"ab\u00FF\u00C3");
}

TEST(Utf16Conversion, AnAsciiRunOfAnyLengthIsFollowedByTheRest) {
  // Runs are taken in blocks: the rest may start inside a block, at its start or after it.
  for (std::size_t run = 0; run <= 40; ++run) {
    SCOPED_TRACE(run);
    std::u16string text(run, u'x');
    text += u"\u00E9-\U0001F600";
    const std::string bytes = std::string(run, 'x') + "\xC3\xA9-\xF0\x9F\x98\x80";
    EXPECT_EQ(winhttp::ToUtf8(text), bytes);
    EXPECT_EQ(winhttp::FromWireBytes(bytes), text);
    EXPECT_EQ(winhttp::ToUtf8(std::u16string(run, u'y')), std::string(run, 'y'));
  }
}

TEST(Utf16Conversion, AHighByteAnywhereMakesATextNonAscii) {
  for (std::size_t length = 1; length <= 20; ++length) {
    const std::string ascii(length, 'a');
    EXPECT_TRUE(winhttp::IsAscii(ascii)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string text = ascii;
      text[at] = '\x80';
      EXPECT_FALSE(winhttp::IsAscii(text)) << length << " " << at;
    }
  }
  EXPECT_TRUE(winhttp::IsAscii(""));
}

TEST(Utf16Conversion, AsciiWidensAsTheGeneralConversionDoesAtAnyAlignment) {
  for (const std::size_t length : {0, 1, 7, 255, 256, 257, 1000}) {
    std::string text(length, ' ');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(0x20 + i % 0x5F);
    const std::u16string expected = winhttp::FromWireBytes(text);
    for (const std::size_t offset : {0, 1}) {
      SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(offset));
      std::string buffer(offset + length * 2 + 2, '\xEE');
      winhttp::WidenAscii(text, &buffer[offset]);
      std::u16string widened(length, u'\0');
      std::memcpy(&widened[0], &buffer[offset], length * 2);
      EXPECT_EQ(widened, expected);
      EXPECT_EQ(buffer.substr(offset + length * 2), "\xEE\xEE");
    }
  }
}

}  // namespace
