// The byte count of a UTF-16 text handed back through a DWORD length: the terminator
// included, and a text whose count would not fit a DWORD refused rather than wrapped
// to a short count that a caller would size its buffer by. Conversions take the ASCII
// run at the start of a text apart from the rest: what follows it must convert as a
// whole text would.
#include "Utf16.h"

#include <gtest/gtest.h>

#include <cstddef>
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

}  // namespace
