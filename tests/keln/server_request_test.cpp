// The socket server's view of a parsed request, built from pion requests directly.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <pion/http/parser.hpp>
#include <string>
#include <utility>
#include <vector>

#include "keln/Vocabulary.h"
#include "server/RequestImpl.h"
#include "support/Printers.h"

namespace keln {
namespace http {
namespace server {
namespace {

// Fills a pion request by hand, wraps it in a RequestImpl and checks what a service would read
// from it, without a socket or a running server. The tests set up the pion request before they
// build the view. Empty text from pion comes out as a null ImmutableString, and payloads share
// ownership of the pion request rather than copying its bytes.
ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }
std::string Text(const UTF8String& bytes) { return morva::ToNarrowString(bytes); }

// The resource "/r" is only a filler; a test that looks at the resource sets its own.
boost::shared_ptr<pion::http::request> PionRequest(const std::string& method = "GET") {
  auto request = boost::make_shared<pion::http::request>();
  request->set_method(method);
  request->set_resource("/r");
  return request;
}

TEST(RequestImpl, MethodsAreRecognisedByTheirWholeText) {
  // The table mixes the five known methods with near misses. "GETX" and "PUTS" extend a known
  // name, "P" and "D" are just first letters, and "get" differs in case, so a match on a prefix or
  // a single letter would fail.
  struct Case {
    const char* method;
    const ImmutableString* constant;  // null: its own text
  } cases[] = {
      {"GET", &kMETHOD_GET},   {"POST", &kMETHOD_POST}, {"PUT", &kMETHOD_PUT}, {"DELETE", &kMETHOD_DELETE},
      {"HEAD", &kMETHOD_HEAD}, {"PURGE", nullptr},      {"DUMMY", nullptr},    {"PATCH", nullptr},
      {"OPTIONS", nullptr},    {"GETX", nullptr},       {"PUTS", nullptr},     {"P", nullptr},
      {"D", nullptr},          {"get", nullptr},        {"CONNECT", nullptr},  {"TRACE", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    RequestImpl request(PionRequest(c.method));
    const ImmutableString method = request.GetMethod();
    EXPECT_EQ(method.ToNarrowString(), c.method);
    if (c.constant) {
      EXPECT_EQ(method, *c.constant);
    } else {
      // An unlisted method must differ from every constant, not merely from the one it resembles.
      for (const ImmutableString* known :
           {&kMETHOD_GET, &kMETHOD_POST, &kMETHOD_PUT, &kMETHOD_DELETE, &kMETHOD_HEAD})
        EXPECT_NE(method, *known);
    }
  }
  // An empty method gives null.
  EXPECT_TRUE(RequestImpl(PionRequest("")).GetMethod().IsNull());
}

TEST(RequestImpl, HeaderNamesAreUpperCasedAndOnlyFoundUpperCased) {
  auto pion = PionRequest();
  pion->add_header("content-type", "text/plain; Charset=X");
  pion->add_header("X-Twice", "one");
  pion->add_header("x-twice", "two");
  pion->add_header("X-Empty", "");
  RequestImpl request(pion);

  EXPECT_EQ(request.GetHeader(kHEADER_CONTENT_TYPE).ToNarrowString(), "text/plain; Charset=X");
  // The lookup compares names exactly, so callers must ask in upper case even though the client
  // may send any case.
  EXPECT_TRUE(request.GetHeader(S("Content-Type")).IsNull());
  EXPECT_TRUE(request.GetHeader(S("X-MISSING")).IsNull());

  const HeaderMap headers = request.GetHeaders();
  // CONTENT-TYPE, X-EMPTY and two entries for X-TWICE: spellings that differ only in case fall
  // under one key.
  EXPECT_EQ(headers.size(), 4u);
  std::vector<std::string> twice;
  for (auto range = headers.equal_range(S("X-TWICE")); range.first != range.second; ++range.first)
    twice.push_back(range.first->second.ToNarrowString());
  ASSERT_EQ(twice.size(), 2u);
  // The first entry of the map is the one GetHeader gives.
  EXPECT_EQ(request.GetHeader(S("X-TWICE")).ToNarrowString(), twice.front());
  // GetHeader gives null both for an empty header and for a missing one; only the map tells them
  // apart.
  EXPECT_EQ(headers.count(S("X-EMPTY")), 1u);
  EXPECT_TRUE(request.GetHeader(S("X-EMPTY")).IsNull());  // its value is the empty (null) text
}

TEST(RequestImpl, ArgumentsAreFoundWithoutRegardToCase) {
  auto pion = PionRequest();
  // Parsing decodes the escapes, so "two%20words" is stored with a space.
  ASSERT_TRUE(pion::http::parser::parse_url_encoded(pion->get_queries(), "A=1&b=two%20words&empty="));
  RequestImpl request(pion);
  struct Case {
    const char* name;
    bool present;
    const char* value;
  } cases[] = {{"A", true, "1"},         {"a", true, "1"},    {"B", true, "two words"},
               {"b", true, "two words"}, {"empty", true, ""}, {"missing", false, ""},
               {"", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker shows that a failed lookup leaves the caller's value alone, while a present but
    // empty argument overwrites it with empty text.
    UTF8String value = morva::ToUTF8String("untouched");
    EXPECT_EQ(request.GetArgument(S(c.name), value), c.present);
    EXPECT_EQ(Text(value), c.present ? c.value : "untouched");
    // This form returns empty text for "empty" and "missing" alike.
    EXPECT_EQ(Text(request.GetArgument(S(c.name))), c.value);
  }
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& part : request.GetArguments())
    all.emplace_back(part.first.ToNarrowString(), Text(part.second));
  // Sorting keeps the check independent of the order in which arguments are listed; their names
  // keep the case they were sent in.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(
      all, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"b", "two words"}, {"empty", ""}}));
}

TEST(RequestImpl, PayloadsViewPionsBytesWithoutCopies) {
  RequestImpl empty(PionRequest());
  EXPECT_EQ(empty.GetPayload(), nullptr);

  auto pion = PionRequest("POST");
  // The tenth byte is a NUL and counts in the size, so the length cannot come from a string scan.
  pion->set_content(std::vector<char>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '\0'});
  std::weak_ptr<const morva::allocator::RecycledMemory> firstView;
  PayloadPtr second;
  {
    // The inner scope ends the request and the first view, leaving only the second view alive.
    auto request = boost::make_shared<RequestImpl>(pion);
    PayloadPtr first = request->GetPayload();
    second = request->GetPayload();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size, 10u);
    EXPECT_EQ(static_cast<const void*>(first->data), static_cast<const void*>(pion->get_content()));
    EXPECT_EQ(first->data, second->data);
    // Each call makes its own view object over the same bytes.
    EXPECT_NE(first.get(), second.get());
    firstView = first;
  }
  // The request kept no hold on the view it had handed out.
  EXPECT_TRUE(firstView.expired());
  // The view keeps pion's request, and so its bytes, alive.
  const char* bytes = pion->get_content();
  // From here on only the second view can keep the pion request alive.
  pion.reset();
  EXPECT_EQ(static_cast<const void*>(second->data), static_cast<const void*>(bytes));
  // Nine characters leave out the closing NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->data), 9), "012345678");
}

TEST(RequestImpl, ResourceIsPionsPathAndNoPatternMatchAtFirst) {
  auto pion = PionRequest();
  pion->set_resource("/a/b%20c/");
  RequestImpl request(pion);
  // The path stays as sent: "%20" is not decoded and the last slash is kept.
  EXPECT_EQ(request.GetResource().ToNarrowString(), "/a/b%20c/");
  EXPECT_FALSE(request.GetRegexMatch());
}

}  // namespace
}  // namespace server
}  // namespace http
}  // namespace keln
