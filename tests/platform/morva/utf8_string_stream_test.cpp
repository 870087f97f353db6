/*
 * Checks what the UTF-8 output stream writes for numbers, for several kinds of string and for a
 * null text. Each test fills a fresh stream and compares its content as narrow bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <locale>
#include <string>

#include "morva/string/UTF8StringStream.h"

namespace {

std::string Text(const morva::oUTF8StringStream& stream) { return morva::ToNarrowString(stream.str()); }

// Groups thousands, as many national locales do.
struct GroupingPunctuation : std::numpunct<char> {
  char do_thousands_sep() const override { return '\''; }
  // The character's value is the group size, three, so a stream using this facet would print
  // 1234567 as 1'234'567.
  std::string do_grouping() const override { return "\3"; }
};

class GlobalLocaleGuard {
 public:
  // Setting the global locale returns the one it replaces, which the destructor puts back.
  explicit GlobalLocaleGuard(const std::locale& locale) : mPrevious(std::locale::global(locale)) {}
  ~GlobalLocaleGuard() { std::locale::global(mPrevious); }

 private:
  std::locale mPrevious;
};

TEST(UTF8StringStreamTest, WritesTextAndNumbersInTheClassicLocale) {
  // The guard comes before the stream because a standard stream takes the global locale when it is
  // constructed. The locale owns the facet and deletes it.
  GlobalLocaleGuard guard(std::locale(std::locale::classic(), new GroupingPunctuation));
  morva::oUTF8StringStream stream;
  stream << "<" << 150 << ">" << std::uint64_t{1234567} << ' ' << static_cast<unsigned char>('u') << -3;
  EXPECT_EQ(Text(stream), "<150>1234567 u-3");
}

TEST(UTF8StringStreamTest, KeepsBytesOfEveryStringKind) {
  morva::oUTF8StringStream stream;
  const morva::UTF8String bom = morva::ToUTF8String("\xEF\xBB\xBF", 3);
  stream << bom << std::string("a\0b", 3) << morva::utility::ImmutableString::Create("\xC3\xA9")
         << morva::utility::ImmutableString();
  stream.write("xyz", 2);
  // Ten bytes: three, three, two, none and two. The length is given because of the NUL, and the
  // literal is split because "a" would otherwise be read as another hex digit.
  EXPECT_EQ(Text(stream), std::string("\xEF\xBB\xBF"
                                      "a\0b\xC3\xA9xy",
                                      10));
}

TEST(UTF8StringStreamTest, ANullTextWritesNothingAndLaterOutputStillCounts) {
  morva::oUTF8StringStream stream;
  const char* missing = nullptr;
  stream << "before " << missing << "after " << 7;
  EXPECT_EQ(Text(stream), "before after 7");
}

}  // namespace
