/*
 * Checks the JSON text produced for single values held in a boost::any: strings, character
 * pointers, integers, floating-point numbers, booleans and types with no JSON form. The type held
 * in the any selects the formatting, so the tests take care to pass exact types. Everything goes
 * through GetJSONUTF8String, mostly by way of one helper that narrows the result for comparison.
 */
#include "morva/serialization/JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using morva::serialization::GetJSONUTF8String;

std::string Json(const boost::any& value) { return morva::ToNarrowString(GetJSONUTF8String(value, false)); }

TEST(JSON, StringEscaping) {
  // text is a std::string so that a row can hold an embedded zero: std::string("\0", 1) has length
  // 1, where a plain pointer would read as empty.
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"/ stays", "\"/ stays\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x01\x1f\x0b", "\"\\u0001\\u001f\\u000b\""},
      {"\x7f", "\"\x7f\""},
      {"\x20~", "\" ~\""},
      // Well-formed UTF-8 passes through: 2, 3 and 4 byte forms and the largest code point.
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
      {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      // Ill-formed bytes become U+FFFD, a cut sequence once, each stray byte once.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82z", "\"\xEF\xBF\xBDz\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong
      {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"\xFF\xFE", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC3\"", "\"\xEF\xBF\xBD\\\"\""},  // the quote after a cut sequence is still escaped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(c.text), c.json) << "std::string of " << ::testing::PrintToString(c.text);
    // The same rows go through the library's own UTF-8 string type, which must escape and repair
    // exactly as std::string does.
    EXPECT_EQ(Json(morva::ToUTF8String(c.text)), c.json)
        << "UTF8String of " << ::testing::PrintToString(c.text);
  }
}

// An any keeps const char* and char* apart as different types, so both are tried. A null pointer
// becomes the JSON null, not an empty string.
TEST(JSON, CharacterPointers) {
  EXPECT_EQ(Json(static_cast<const char*>("a\"b")), "\"a\\\"b\"");
  char chars[] = "x\ny";
  EXPECT_EQ(Json(static_cast<char*>(chars)), "\"x\\ny\"");
  EXPECT_EQ(Json(static_cast<const char*>(nullptr)), "null");
}

// For the 8-bit types std::to_string promotes to int, so the expected text is a number such as
// "-128", never a character.
template <class Integer>
void ExpectLimits() {
  EXPECT_EQ(Json(std::numeric_limits<Integer>::min()), std::to_string(std::numeric_limits<Integer>::min()));
  EXPECT_EQ(Json(std::numeric_limits<Integer>::max()), std::to_string(std::numeric_limits<Integer>::max()));
  EXPECT_EQ(Json(Integer(0)), "0");
}

TEST(JSON, IntegersOfEveryWidthAtTheirLimits) {
  ExpectLimits<std::int8_t>();
  ExpectLimits<std::uint8_t>();
  ExpectLimits<std::int16_t>();
  ExpectLimits<std::uint16_t>();
  ExpectLimits<std::int32_t>();
  ExpectLimits<std::uint32_t>();
  ExpectLimits<std::int64_t>();
  ExpectLimits<std::uint64_t>();
  // Where std::int64_t is long, long long is a separate type to boost::any although it has the
  // same width.
  ExpectLimits<long long>();
  ExpectLimits<unsigned long long>();
  // Written as a subtraction because 9223372036854775808 does not fit in a long long before the
  // minus sign is applied.
  EXPECT_EQ(Json(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
  EXPECT_EQ(Json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(Json(std::int32_t{-42}), "-42");
}

// Whole numbers carry no decimal point, and negative zero keeps its sign. Comparing text catches
// the latter, since 0.0 == -0.0 as numbers.
TEST(JSON, DoublesInTheirShortestRoundTripForm) {
  const struct {
    double value;
    const char* json;
  } cases[] = {
      {0.0, "0"},     {-0.0, "-0"},      {1.0, "1"},         {0.1, "0.1"},
      {-2.5, "-2.5"}, {1e100, "1e+100"}, {5e-324, "5e-324"}, {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.value), c.json);
  // Parsing the text back must give the same double, including the largest value and the smallest
  // denormal.
  for (double value : {0.1, 1.0 / 3.0, 123456.789e-7, std::numeric_limits<double>::max(),
                       std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::min()}) {
    EXPECT_EQ(std::strtod(Json(value).c_str(), nullptr), value) << Json(value);
  }
  // A float is shortened at its own precision; widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(Json(0.1f), "0.1");
  // JSON has no notation for infinity or NaN, so these become null.
  EXPECT_EQ(Json(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(Json(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(Json(std::nan("")), "null");
  EXPECT_EQ(Json(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(JSON, BooleansEmptyAndOtherTypes) {
  EXPECT_EQ(Json(true), "true");
  EXPECT_EQ(Json(false), "false");
  EXPECT_EQ(Json(boost::any()), "null");
  // An unsupported type yields null rather than an exception.
  EXPECT_EQ(Json(std::vector<int>{1, 2}), "null");
  EXPECT_EQ(Json(static_cast<const void*>(nullptr)), "null");
  EXPECT_EQ(morva::ToNarrowString(GetJSONUTF8String(std::string("x"), true)), "\"x\"");
}

}  // namespace
