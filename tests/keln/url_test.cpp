/*
 * Pins down how DisassembleURL cuts a URL into scheme, host, port and path, and which URLs
 * IsValidURL accepts. Split feeds the table test with outputs that start out empty, so a part that
 * is not found shows as none. Two further tests fill the outputs beforehand, because the function
 * writes only what it finds.
 */
#include "keln/URL.h"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>
#include <string>

#include "keln/Vocabulary.h"
#include "support/Printers.h"

namespace keln {
namespace {

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

struct Parts {
  ImmutableString scheme;
  ImmutableString host;
  boost::optional<std::uint32_t> port;
  boost::optional<ImmutableString> path;
};

Parts Split(const std::string& url) {
  Parts parts;
  DisassembleURL(S(url), parts.scheme, parts.host, parts.port, parts.path);
  return parts;
}

TEST(DisassembleURL, SplitsAroundTheSchemeSeparator) {
  // The host ends at the first colon or slash, so "user:secret@h" gives "user" and "/x:80" stays
  // in the path. A port that is missing or not a number is left unset without harming the path.
  // "-1" wraps round to 4294967295, the largest 32-bit value, while 4294967296 no longer fits and
  // gives none.
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    boost::optional<std::uint32_t> port;
    boost::optional<std::string> path;
  } cases[] = {
      {"http://h:81/x?y=1", "http", "h", 81u, std::string("/x?y=1")},
      {"http://h:", "http", "h", boost::none, boost::none},
      {"http://h:/x", "http", "h", boost::none, std::string("/x")},
      {"http://h:abc/x", "http", "h", boost::none, std::string("/x")},
      {"http://h:-1/x", "http", "h", 4294967295u, std::string("/x")},
      {"http://h:4294967295", "http", "h", 4294967295u, boost::none},
      {"http://h:4294967296/x", "http", "h", boost::none, std::string("/x")},
      {"http://h:+8", "http", "h", 8u, boost::none},
      {"http://h/x:80", "http", "h", boost::none, std::string("/x:80")},
      {"http://user:secret@h/x", "http", "user", boost::none, std::string("/x")},
      {"HTTPS://Example.COM/#frag", "HTTPS", "Example.COM", boost::none, std::string("/#frag")},
      {"http://", "http", "", boost::none, boost::none},
      {"a://b://c", "a", "b", boost::none, std::string("//c")},
  };
  for (const Case& c : cases) {
    const Parts parts = Split(c.url);
    EXPECT_EQ(parts.scheme, S(c.scheme)) << c.url;
    EXPECT_EQ(parts.host, S(c.host)) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
    if (c.path) {
      // Stops the test before an empty optional is dereferenced on the next line.
      ASSERT_TRUE(parts.path.has_value()) << c.url;
      EXPECT_EQ(*parts.path, S(*c.path)) << c.url;
    } else {
      EXPECT_FALSE(parts.path.has_value()) << c.url;
    }
  }
}

TEST(DisassembleURL, LeavesOutputsUntouchedWithoutASeparator) {
  // "://h/x" does contain the separator, but with an empty scheme it is treated like the others;
  // "http:/h" lacks the second slash.
  for (const std::string url : {"://h/x", "h/x", "", "http:/h"}) {
    ImmutableString scheme = S("keep-scheme");
    ImmutableString host = S("keep-host");
    boost::optional<std::uint32_t> port = 7u;
    boost::optional<ImmutableString> path = S("/keep");
    DisassembleURL(S(url), scheme, host, port, path);
    EXPECT_EQ(scheme, S("keep-scheme")) << url;
    EXPECT_EQ(host, S("keep-host")) << url;
    EXPECT_EQ(port, 7u) << url;
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, S("/keep")) << url;
  }
}

TEST(DisassembleURL, UnfoundPartsKeepWhatTheyHeld) {
  ImmutableString scheme;
  ImmutableString host;
  boost::optional<std::uint32_t> port = 99u;
  boost::optional<ImmutableString> path = S("/old");
  DisassembleURL(S("http://h"), scheme, host, port, path);
  EXPECT_EQ(host, S("h"));
  EXPECT_EQ(port, 99u);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, S("/old"));
}

TEST(IsValidURL, ChecksSeparatorRestAndScheme) {
  struct Case {
    std::string url;
    std::string scheme;
    bool valid;
  } cases[] = {
      {"http://h", "", true}, {"http://h", "http", true},  {"http://h", "https", false},
      {"http://", "", false}, {"://h", "", false},         {"h", "", false},
      {"", "", false},        {"HTTP://h", "http", false}, {"https://h/x", "https", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidURL(S(c.url), S(c.scheme)), c.valid) << c.url << " / " << c.scheme;
  }
  EXPECT_TRUE(IsValidURL(S("https://h"), kURI_SCHEME_HTTPS));
}

}  // namespace
}  // namespace keln
