// Query, form and multipart parameter parsing, and the case-insensitive multimap.
#include <gtest/gtest.h>

#include <pion/hash_map.hpp>
#include <pion/http/parser.hpp>
#include <string>
#include <utility>
#include <vector>

namespace pion_test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Entries of one name come out newest first; the order across names is the container's.
Pairs Sorted(const pion::ihash_multimap& dict) {
  Pairs out(dict.begin(), dict.end());
  // Only the names are compared, and the sort is stable, so entries of one name keep the
  // container's newest-first order. The comparison minds case: "A" and "a" would end up as
  // separate groups.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

TEST(PionParameters, MultimapIsCaseInsensitiveAndYieldsTheNewestFirst) {
  pion::ihash_multimap dict;
  dict.emplace("a", "1");
  dict.emplace("A", "2");
  dict.emplace("a", "3");
  dict.emplace("Content-Type", "x");
  EXPECT_EQ(dict.find("a")->second, "3");
  EXPECT_EQ(dict.count("CONTENT-type"), 1u);
  const auto range = dict.equal_range("a");
  Pairs same(range.first, range.second);
  // These pairs compare with case, so the "A" in the middle shows that an entry keeps its own
  // spelling although the lookup ignores it.
  EXPECT_EQ(same, (Pairs{{"a", "3"}, {"A", "2"}, {"a", "1"}}));
}

// The results fit reading the two characters after "%" as a signed hex number that stops at the
// first other character: "4G" gives 4 and "-1" gives the byte 0xff. Where that yields zero, as for
// "00" and "G1", or fewer than two characters follow, the text stays as it is.
TEST(PionParameters, UrlDecoding) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"a+b", "a b"},  {"%41%42", "AB"}, {"%4a", "J"},         {"%4G", "\x04"},
      {"%-1", "\xff"}, {"%00x", "%00x"}, {"%G1", "%G1"},       {"%4", "%4"},
      {"%", "%"},      {"100%", "100%"}, {"%26%3D%2C", "&=,"}, {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pion::http::parser::url_decode(c.in), c.out);
  }
}

// A comma in a value starts another entry of the same name, so "a=1,2" gives "2" and "1", newest
// first, while a comma in a name belongs to the name. Pairs without a name are dropped, and line
// breaks and tabs in a value are skipped. A name may have 1024 bytes but not 1025, and a value one
// byte over 1 MiB fails.
TEST(PionParameters, UrlEncodedSplitting) {
  struct Case {
    std::string in;
    bool ok;
    Pairs out;
  } cases[] = {
      {"x=1&y=2", true, {{"x", "1"}, {"y", "2"}}},
      {"x=1&y", true, {{"x", "1"}, {"y", ""}}},
      {"=v&b", true, {{"b", ""}}},
      {"x=1=2", true, {{"x", "1=2"}}},
      {"a=1,2", true, {{"a", "2"}, {"a", "1"}}},
      {"a=1,", true, {{"a", ""}, {"a", "1"}}},
      {"a,b=1", true, {{"a,b", "1"}}},
      {"x=%26&y=a+b", true, {{"x", "&"}, {"y", "a b"}}},
      {"x=1#top", true, {{"x", "1#top"}}},
      {"x=a\r\n\tb", true, {{"x", "ab"}}},
      {"&&x=1&&", true, {{"x", "1"}}},
      {"x=1&y=\x01&z=3", false, {{"x", "1"}}},
      {"x=\x7f", false, {}},
      {std::string(1025, 'n') + "=1", false, {}},
      {std::string(1024, 'n') + "=1", true, {{std::string(1024, 'n'), "1"}}},
      {"v=" + std::string(1048577, 'v'), false, {}},
  };
  for (const Case& c : cases) {
    // Shortened because one row is over a megabyte long and would flood a failure message.
    SCOPED_TRACE(c.in.substr(0, 40));
    pion::ihash_multimap dict;
    EXPECT_EQ(pion::http::parser::parse_url_encoded(dict, c.in), c.ok);
    // Compared after a failure too: pairs finished before the bad byte stay, as x=1 does in the
    // row that breaks off at y.
    EXPECT_EQ(Sorted(dict), c.out);
  }
}

const std::string kType = "multipart/form-data; boundary=XyZ";

// The delimiter repeats the boundary in kType, so the two change together. The headers bring their
// own line ends, and the one added after them makes the empty line that ends the header block. The
// line end after the value belongs to the next delimiter and is not part of the value.
std::string Part(const std::string& headers, const std::string& value) {
  return "--XyZ\r\n" + headers + "\r\n" + value + "\r\n";
}

// A part typed as plain text, in whatever case, or with no type is stored, while the JSON part is
// passed over without an error. A body that just stops still succeeds if a field was stored before
// its end, and fails if none was.
TEST(PionParameters, MultipartFields) {
  const std::string disposition = "Content-Disposition: form-data; name=\"";
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    bool ok;
    Pairs out;
  } cases[] = {
      {"two fields",
       kType,
       "preamble\r\n" + Part(disposition + "a\"\r\n", "1") + Part(disposition + "b\"\r\n", "two\r\nlines") +
           "--XyZ--\r\n",
       true,
       {{"a", "1"}, {"b", "two\r\nlines"}}},
      {"typed parts",
       kType,
       Part(disposition + "t\"\r\nContent-Type: TEXT/plain\r\n", "kept") +
           Part(disposition + "j\"\r\nContent-Type: application/json\r\n", "{}") + "--XyZ--",
       true,
       {{"t", "kept"}}},
      {"file part without type",
       kType,
       Part(disposition + "f\"; filename=\"x.bin\"\r\n", std::string("\0\x01", 2)) + "--XyZ--",
       true,
       {{"f", std::string("\0\x01", 2)}}},
      {"filename first",
       kType,
       Part("Content-Disposition: form-data; filename=\"f.txt\"; name=\"n\"\r\n", "v") + "--XyZ--",
       true,
       {{"f.txt", "v"}}},
      {"unquoted name", kType, Part("Content-Disposition: form-data; name=x\r\n", "v") + "--XyZ--", true, {}},
      {"no closing delimiter", kType, Part(disposition + "a\"\r\n", "1"), true, {{"a", "1"}}},
      {"nothing stored, no end", kType, "--XyZ\r\nX: y\r\n\r\nv", false, {}},
      {"empty value before delimiter",
       kType,
       "--XyZ\r\n" + disposition + "e\"\r\n\r\n--XyZ--",
       true,
       {{"e", ""}}},
      {"bare LF lines", kType, "--XyZ\n" + disposition + "a\"\n\nvalue\n--XyZ--", true, {{"a", "value\n"}}},
      {"CR without LF after delimiter", kType, "--XyZ\rX", false, {}},
      {"garbage after delimiter",
       kType,
       Part(disposition + "a\"\r\n", "1") + "--XyZjunk",
       false,
       {{"a", "1"}}},
      {"no boundary", "multipart/form-data", Part(disposition + "a\"\r\n", "1"), false, {}},
      {"quoted boundary never found",
       "multipart/form-data; boundary=\"XyZ\"",
       Part(disposition + "a\"\r\n", "1"),
       false,
       {}},
      {"headers cut short", kType, "--XyZ\r\n" + disposition + "a\"\r", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pion::ihash_multimap dict;
    // The length is passed along with the pointer, so the NUL byte in the file part does not end
    // the body early.
    EXPECT_EQ(pion::http::parser::parse_multipart_form_data(dict, c.type, c.body.data(), c.body.size()),
              c.ok);
    EXPECT_EQ(Sorted(dict), c.out);
  }
  pion::ihash_multimap untouched;
  // A null pointer with length zero counts as an empty body: it succeeds and stores nothing.
  EXPECT_TRUE(pion::http::parser::parse_multipart_form_data(untouched, kType, nullptr, 0));
  EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace pion_test
