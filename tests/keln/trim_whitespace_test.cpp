#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "win/WinHTTP.h"

namespace keln::win {
namespace {

// Header lines are trimmed of what the C runtime's isspace calls white space; the
// classification that spares the call for ASCII bytes must agree with it on every byte.
TEST(TrimWhitespace, EveryByteIsTrimmedExactlyWhenIsspaceSaysSo) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string text = {static_cast<char>(byte), 'v', static_cast<char>(byte)};
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    TrimWhitespace(begin, end);
    const bool space = std::isspace(byte) != 0;
    EXPECT_EQ(std::string(begin, end), space ? std::string("v") : text);
  }
}

TEST(TrimWhitespace, RunsOfWhiteSpaceGoFromBothEndsOnly) {
  const std::string text = " \t\r\n\v\fa b\t \r";
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  TrimWhitespace(begin, end);
  EXPECT_EQ(std::string(begin, end), "a b");
  const std::string blank = " \r\n\t";
  begin = blank.data();
  end = blank.data() + blank.size();
  TrimWhitespace(begin, end);
  EXPECT_EQ(begin, end);
}

}  // namespace
}  // namespace keln::win
