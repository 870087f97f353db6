#include <gtest/gtest.h>
#include <morva/string/Conversion.h>

#include <string>

#include "win/HeaderBlock.h"

namespace keln::win {
namespace {

// The widened ASCII run must join the converted rest exactly as a conversion of the
// whole text would give it, invalid bytes included.
TEST(HeaderBlockText, AppendedUTF8MatchesTheWholeConversion) {
  const std::string cases[] = {
      "",
      "plain ascii value",
      "caf\xc3\xa9",
      "\xc3\xa9t\xc3\xa9",
      "\xf0\x9f\x98\x80 four bytes",
      "ab\x80"
      "cd",
      "tail cut \xe2\x82",
      "\xff\xfe lead bytes",
      "surrogate \xed\xa0\x80 encoded",
      "overlong \xc0\xaf slash",
      std::string("nul\0inside", 10),
  };
  const morva::UTF16String prefix = u"X-NAME: ";
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    morva::UTF16String appended = prefix;
    AppendUTF8AsUTF16(appended, text);
    EXPECT_EQ(appended, prefix + morva::string::UTF8to16(text));
  }
}

}  // namespace
}  // namespace keln::win
