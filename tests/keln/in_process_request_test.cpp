// What a service reads from a request handed to the in-process server.
#include <gtest/gtest.h>
#include <morva/debug/Assert.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "keln/Payloads.h"
#include "keln/Vocabulary.h"
#include "keln/server/InProcessServer.h"
#include "support/DialogRecorder.h"
#include "support/GzipBomb.h"
#include "support/LogRecorder.h"
#include "support/Printers.h"
#include "support/ResidentMemory.h"
#include "support/ResponseWaiter.h"
#include "support/ServiceDoubles.h"
#include "support/TraceRecorder.h"

namespace keln {
namespace {

using http::server::InProcessServer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

// Turns arguments into plain string pairs that can be compared and printed. Order and repeated
// names are kept, because the tests check both.
Pairs PairsOf(const FormParts& parts) {
  Pairs pairs;
  for (const auto& part : parts)
    pairs.emplace_back(part.first.ToNarrowString(), morva::ToNarrowString(part.second));
  return pairs;
}

FormParts PartsOf(const Pairs& pairs) {
  FormParts parts;
  for (const auto& pair : pairs) parts.emplace_back(S(pair.first), morva::ToUTF8String(pair.second));
  return parts;
}

// Collects every entry of the name instead of one, so that a second HOST entry, for example,
// cannot go unnoticed.
std::vector<std::string> ValuesOf(const HeaderMap& headers, const ImmutableString& name) {
  std::vector<std::string> values;
  const auto range = headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second.ToNarrowString());
  return values;
}

// Every request goes to one service that keeps it; each test reads what it kept.
class InProcessRequestTest : public ::testing::Test {
 protected:
  InProcessRequestTest() {
    boost::regex everything(".*");
    EXPECT_TRUE(server.RegisterService(everything, service));
  }
  ~InProcessRequestTest() override { server.Stop(); }

  // Sends one request, blocks until it is answered and returns the request as the service recorded
  // it. It expects the server to accept the request, so the test for undecodable payloads calls
  // FulfillResource itself.
  boost::shared_ptr<http::server::Request> Send(const std::string& url,
                                                const ImmutableString& method = kMETHOD_GET,
                                                const PayloadPtr& payload = nullptr,
                                                const FormParts& parts = FormParts(),
                                                const HeaderMap& headers = HeaderMap()) {
    test::ResponseWaiter waiter;
    EXPECT_TRUE(server.FulfillResource(method, Guid::CreateUnique(), waiter.Callback(), S(url), payload,
                                       parts, headers, Configuration()));
    // Waiting comes before LastRequest, so the service has handled this request by the time its
    // record is read.
    const auto response = waiter.Wait();
    EXPECT_TRUE(response);
    if (response) {
      EXPECT_EQ(response->Status, kHTTPStatus_OK);
    }
    // The member is held as the general Service type that registration uses. The cast is unchecked
    // and relies on MakeRecordingService building a ScriptedService.
    return static_cast<test::ScriptedService&>(*service).LastRequest();
  }

  // Declared before the server, so the service exists when the constructor registers it and
  // outlives the server on destruction.
  boost::shared_ptr<http::server::Service> service =
      test::MakeRecordingService(test::AnswerWith(kHTTPStatus_OK, "ok"));
  InProcessServer server;
};

TEST_F(InProcessRequestTest, TheURLGivesResourcePathHostAndQueryParametersAsTheyStand) {
  // The rows fix a simple way of splitting the query: a name runs to the next "=", its value to
  // the next "&", and nothing is decoded. So "a&b=c" is one parameter named "a&b", "x=1=2" has the
  // value "1=2", and a trailing "&" adds an empty pair. Without a path after the host, or without
  // a host at all, the resource is the whole URL and the path is empty.
  struct Case {
    const char* url;
    const char* resource;
    const char* path;  // what the patterns see
    const char* host;
    Pairs parameters;
  } cases[] = {
      {"http://host:81/a/b?x=1&y=2", "/a/b", "/a/b", "host:81", {{"x", "1"}, {"y", "2"}}},
      {"http://host/a", "/a", "/a", "host", {}},
      {"http://host/a?x=1&y", "/a", "/a", "host", {{"x", "1"}, {"y", ""}}},
      {"http://host/a?a&b=c", "/a", "/a", "host", {{"a&b", "c"}}},
      {"http://host/a?", "/a", "/a", "host", {{"", ""}}},
      {"http://host/a?x=1&", "/a", "/a", "host", {{"x", "1"}, {"", ""}}},
      {"http://host/a?x=%41+b", "/a", "/a", "host", {{"x", "%41+b"}}},
      {"http://host/a?x=1=2", "/a", "/a", "host", {{"x", "1=2"}}},
      {"http://host/a?x=1#top", "/a", "/a", "host", {{"x", "1#top"}}},
      {"http://host/a?k=1&k=2&k=", "/a", "/a", "host", {{"k", "1"}, {"k", "2"}, {"k", ""}}},
      {"http://host/a?x=a?b", "/a", "/a", "host", {{"x", "a?b"}}},
      {"http://host", "http://host", "", "host", {}},
      {"http://host:81", "http://host:81", "", "host:81", {}},
      {"/a/b?x=1", "/a/b?x=1", "", "", {}},
      // A port past 32 bits is no port: it never wraps into another number.
      {"http://host:4294967297/a", "/a", "/a", "host", {}},
      {"http://host:0/a", "/a", "/a", "host:0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto request = Send(c.url);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->GetResource(), S(c.resource));
    EXPECT_EQ(request->GetHeader(kHEADER_HOST), S(c.host));
    // There must be exactly one HOST entry, even for a URL without a host, where its value is
    // empty. The oversized port in the table is 2^32 + 1, which would come out as 1 if it wrapped.
    EXPECT_EQ(ValuesOf(request->GetHeaders(), kHEADER_HOST), std::vector<std::string>{c.host});
    EXPECT_EQ(PairsOf(request->GetArguments()), c.parameters);
    const auto match = request->GetRegexMatch();
    ASSERT_TRUE(match);
    // The pattern matches everything, so the whole match is the exact text that the server
    // compared with it, without the query.
    EXPECT_EQ(match->str(0), c.path);
    // A request sent without a payload reaches the service with a null one, not an empty one.
    EXPECT_EQ(request->GetPayload(), nullptr);
  }
}

TEST_F(InProcessRequestTest, ArgumentsAreLookedUpByTheFirstEntryOfTheName) {
  const auto request = Send("http://host/a?k=1&k=2&K=3", kMETHOD_GET, nullptr, PartsOf({{"p", "part"}}));
  ASSERT_TRUE(request);
  // Parts given by the caller come before the query parameters, and each group keeps its own
  // order. "k" and "K" are different names.
  EXPECT_EQ(PairsOf(request->GetArguments()), (Pairs{{"p", "part"}, {"k", "1"}, {"k", "2"}, {"K", "3"}}));
  struct Case {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {{"k", true, "1"}, {"K", true, "3"}, {"p", true, "part"}, {"missing", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting text shows what a miss does: the overload with an output parameter returns
    // false and leaves the value alone, while the one that returns the value gives an empty
    // string.
    UTF8String value = morva::ToUTF8String(std::string("untouched"));
    EXPECT_EQ(request->GetArgument(S(c.name), value), c.found);
    EXPECT_EQ(morva::ToNarrowString(value), c.found ? c.value : "untouched");
    EXPECT_EQ(morva::ToNarrowString(request->GetArgument(S(c.name))), c.value);
  }
}

TEST_F(InProcessRequestTest, TheCallersHostEntryComesFirstAndHeadersAndMethodStayAsGiven) {
  HeaderMap headers;
  headers.emplace(kHEADER_HOST, S("elsewhere:8080"));
  headers.emplace(S("x-lower"), S("v"));
  const auto request = Send("http://host:81/a", S("purge"), nullptr, FormParts(), headers);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->GetHeader(kHEADER_HOST), S("elsewhere:8080"));
  // The host from the URL is added behind the caller's entry rather than replacing it, so both are
  // present and GetHeader answers with the first.
  EXPECT_EQ(ValuesOf(request->GetHeaders(), kHEADER_HOST),
            (std::vector<std::string>{"elsewhere:8080", "host:81"}));
  // Names are not upper-cased here: only the caller's spelling finds the entry.
  EXPECT_EQ(request->GetHeader(S("x-lower")), S("v"));
  EXPECT_TRUE(request->GetHeader(S("X-LOWER")).IsNull());
  EXPECT_EQ(request->GetMethod(), S("purge"));
}

// A multipart body as keln's client sends one, and its CONTENT-TYPE.
std::pair<PayloadPtr, HeaderMap> MultipartBody(const Pairs& fields) {
  // Starts empty and is filled by the conversion with the content type that names the boundary;
  // without that header the body could not be split again.
  HeaderMap headers;
  PayloadPtr body = http::ConvertFormToPayload(PartsOf(fields), headers);
  return {body, headers};
}

// Works on its own copy, so the caller's list keeps its order.
Pairs Sorted(Pairs pairs) {
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST_F(InProcessRequestTest, MultipartFieldsComeFromTheDecompressedBodyOfFormMethodsOnly) {
  // Covers an empty value and one of 5 raw bytes with a NUL and a line break inside, which must
  // not be taken for the end of the field.
  const Pairs fields = {{"name", "value"}, {"blank", ""}, {"bytes", std::string("a\0\r\nb", 5)}};
  // All cases share this one body, which lets the loop check by pointer that an uncompressed
  // payload is passed on without a copy.
  const auto [body, formHeaders] = MultipartBody(fields);
  const std::string bodyText = test::TextOf(body);
  // Body fields become arguments only when three things hold: the method is POST, PUT or PATCH, a
  // content type is present, and the caller gave no parts of its own. The "POST with parts" row
  // breaks only the last of these, and its body is left unread although the query parameters are
  // still added.
  struct Case {
    const char* label;
    ImmutableString method;
    bool gzip;
    bool contentType;
    Pairs callerParts;
    const char* query;
    Pairs expectedFirst;  // caller's parts and query parameters, in order
    bool formFields;      // then the body's fields, in any order
  } cases[] = {
      {"POST", kMETHOD_POST, false, true, {}, "", {}, true},
      {"PUT gzip", kMETHOD_PUT, true, true, {}, "", {}, true},
      {"PATCH gzip", kMETHOD_PATCH, true, true, {}, "", {}, true},
      {"POST with query", kMETHOD_POST, false, true, {}, "?q=1&r=2", {{"q", "1"}, {"r", "2"}}, true},
      {"POST with parts", kMETHOD_POST, false, true, {{"p", "1"}}, "?q=1", {{"p", "1"}, {"q", "1"}}, false},
      {"GET", kMETHOD_GET, false, true, {}, "?q=1", {{"q", "1"}}, false},
      {"DELETE gzip", kMETHOD_DELETE, true, true, {}, "", {}, false},
      {"POST without CONTENT-TYPE", kMETHOD_POST, false, false, {}, "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HeaderMap headers;
    if (c.contentType) headers = formHeaders;
    PayloadPtr payload = body;
    if (c.gzip) {
      payload = http::CompressPayload(body);
      // Makes sure that compression changed the bytes; otherwise the later comparison with the
      // plain text would prove nothing.
      ASSERT_NE(test::TextOf(payload), bodyText);
      headers.emplace(kHEADER_CONTENT_ENCODING, kHEADERVALUE_GZIP);
    }
    const auto request =
        Send(std::string("http://host/form") + c.query, c.method, payload, PartsOf(c.callerParts), headers);
    ASSERT_TRUE(request);
    // The service sees plain bytes for every method, so decompression does not depend on whether
    // the body is then read as a form; the gzip DELETE row shows this.
    EXPECT_EQ(test::TextOf(request->GetPayload()), bodyText);
    if (!c.gzip) {
      EXPECT_EQ(request->GetPayload(), payload) << "a body that needs nothing undone is shared";
    }
    // The encoding header stays on the request after the body has been unpacked, so a service must
    // not take it as a sign that the payload is still compressed.
    EXPECT_EQ(ValuesOf(request->GetHeaders(), kHEADER_CONTENT_ENCODING),
              c.gzip ? std::vector<std::string>{"gzip"} : std::vector<std::string>{});
    Pairs arguments = PairsOf(request->GetArguments());
    // This has to stop the test on failure, because the iterator arithmetic below would run past
    // the end of a shorter list.
    ASSERT_GE(arguments.size(), c.expectedFirst.size());
    const Pairs first(arguments.begin(),
                      arguments.begin() + static_cast<std::ptrdiff_t>(c.expectedFirst.size()));
    EXPECT_EQ(first, c.expectedFirst);
    const Pairs rest(arguments.begin() + static_cast<std::ptrdiff_t>(c.expectedFirst.size()),
                     arguments.end());
    // Both sides are sorted since the order of the body's fields is not promised. Where no fields
    // are expected, the rest must be empty, which also catches stray arguments.
    EXPECT_EQ(Sorted(rest), c.formFields ? Sorted(fields) : Pairs{});
  }
}

TEST_F(InProcessRequestTest, ABodyThatIsNoFormAddsNoFieldsAndIsStillServed) {
  // In each row the body yields no fields, for reasons from a missing or different boundary to an
  // empty body. The request is answered all the same, with "q" from the query as its single
  // argument and the body unchanged; a url-encoded body is not split into arguments either.
  struct Case {
    const char* label;
    const char* contentType;
    std::string body;
  } cases[] = {
      {"no boundary", "multipart/form-data",
       "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--x--"},
      {"other boundary", "multipart/form-data; boundary=y",
       "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1"},
      {"garbage after the delimiter", "multipart/form-data; boundary=x", "--x!garbage"},
      {"url-encoded", "application/x-www-form-urlencoded", "a=1&b=2"},
      {"empty body", "multipart/form-data; boundary=x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HeaderMap headers;
    headers.emplace(kHEADER_CONTENT_TYPE, S(c.contentType));
    const auto request =
        Send("http://host/form?q=1", kMETHOD_POST, test::PayloadOf(c.body), FormParts(), headers);
    ASSERT_TRUE(request);
    EXPECT_EQ(PairsOf(request->GetArguments()), (Pairs{{"q", "1"}}));
    EXPECT_EQ(test::TextOf(request->GetPayload()), c.body);
  }
}

TEST_F(InProcessRequestTest, APayloadThatDoesNotDecompressIsReportedAndNeverReachesAService) {
  std::vector<std::string> dialogs;
  // The handler records each assertion as "expression|message" in place of a dialog, so the test
  // can count them and compare their text.
  morva::debug::SetAssertDialogHandler([&](bool&, const morva::debug::AssertReport& report) {
    dialogs.push_back(std::string(report.expression) + "|" + report.message);
    return false;
  });
  test::LogRecorder logs;
  // The inputs fail in different ways: text that was never compressed, bytes that do not inflate,
  // and a real gzip stream cut off after 20 bytes, which begins correctly and then runs out.
  test::TraceRecorder traces("keln::Server:4");
  struct Case {
    const char* label;
    const char* encoding;
    std::string bytes;
  } cases[] = {
      {"gzip", "gzip", "not gzip at all"},
      {"deflate", "deflate", std::string("\x78\x9c\xff\xff", 4)},
      {"truncated gzip", "gzip",
       test::TextOf(http::CompressPayload(test::PayloadOf(std::string(5000, 'z')))).substr(0, 20)},
  };
  // The recorders and the dialog list keep growing across the cases, so each count is compared
  // with the number of requests so far: 1, 2, then 3.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HeaderMap headers;
    headers.emplace(kHEADER_CONTENT_ENCODING, S(c.encoding));
    test::ResponseWaiter waiter;
    const std::string url = "http://host/up?x=1";
    // The failure is reported through the return value, and the check at the end of the loop shows
    // that the callback is not called as well.
    EXPECT_FALSE(server.FulfillResource(kMETHOD_POST, Guid::CreateUnique(), waiter.Callback(), S(url),
                                        test::PayloadOf(c.bytes), FormParts(), headers, Configuration()));
    ++seen;
    const auto warnings = logs.WithMessage("Failed to decompress payload");
    ASSERT_EQ(warnings.size(), seen);
    const auto& warning = *warnings.back();
    EXPECT_STREQ(warning.category, "keln::Server");
    EXPECT_EQ(warning.level, 4);
    // The failed payload is logged as a warning without a stack trace; the error that follows from
    // the exception carries one.
    EXPECT_EQ(warning.stackTraceDepth, 0u);
    EXPECT_STREQ(warning.fields[0].name, "method");
    EXPECT_STREQ(warning.fields[1].name, "url");
    // any_cast needs the exact stored type, so these lines also pin the field types: UTF8String
    // for the URL and a 64-bit unsigned integer for the size.
    EXPECT_EQ(morva::ToNarrowString(boost::any_cast<UTF8String>(warning.fields[1].value)), url);
    EXPECT_STREQ(warning.fields[2].name, "size");
    EXPECT_EQ(boost::any_cast<std::uint64_t>(warning.fields[2].value), c.bytes.size());
    const auto errors = logs.WithMessage("Caught an exception while preparing to fulfill a resource");
    ASSERT_EQ(errors.size(), seen);
    EXPECT_EQ(errors.back()->level, 3);
    EXPECT_GT(errors.back()->stackTraceDepth, 0u);
    // This line is expected once per case because it includes the payload size, which differs each
    // time: 15, 4 and 20 bytes. The exception line below names only the URL, which all cases
    // share, so its count rises with each round.
    EXPECT_EQ(traces.CountEndingWith("Failed to decompress payload, method: \"POST\", url: \"" + url +
                                     "\", size: " + std::to_string(c.bytes.size()) + "\r\n"),
              1u);
    EXPECT_EQ(traces.CountEndingWith(
                  "Caught an exception while preparing to fulfill a resource, resource: \"" + url + "\"\r\n"),
              seen);
    // One dialog is added per request although two entries are logged: it comes from the error,
    // not from the warning.
    ASSERT_EQ(dialogs.size(), seen);
    EXPECT_EQ(dialogs.back(),
              "Logged an error.|Caught an exception while preparing to fulfill a resource\r\n");
    EXPECT_EQ(waiter.Calls(), 0);
  }
  // An empty handler takes the place of the one that refers to the local list.
  morva::debug::SetAssertDialogHandler(morva::debug::AssertDialogHandler());
  // The fixture is built anew for each test, so a null record means that none of the three
  // requests got as far as the service.
  EXPECT_EQ(static_cast<test::ScriptedService&>(*service).LastRequest(), nullptr);
}

TEST_F(InProcessRequestTest, APayloadIsInflatedUpToTheBoundAndRefusedPastIt) {
  EXPECT_EQ(server.GetLimits().MaxInflatedBodyBytes, std::size_t{64} << 20);
  const auto [body, formHeaders] = MultipartBody({{"name", "value"}});
  HeaderMap headers = formHeaders;
  headers.emplace(kHEADER_CONTENT_ENCODING, kHEADERVALUE_GZIP);
  const PayloadPtr compressed = http::CompressPayload(body);
  test::DialogRecorder dialogs;
  test::LogRecorder logs;
  for (const std::size_t bound : {body->size, body->size - 1, std::size_t{0}}) {
    SCOPED_TRACE(bound);
    http::server::ServerLimits limits;
    limits.MaxInflatedBodyBytes = bound;
    limits.MaxFormFields = 3;
    server.SetLimits(limits);
    EXPECT_EQ(server.GetLimits().MaxInflatedBodyBytes, bound);
    EXPECT_EQ(server.GetLimits().MaxFormFields, 3u);
    if (bound == body->size) {
      const auto request = Send("http://host/form", kMETHOD_POST, compressed, FormParts(), headers);
      ASSERT_TRUE(request);
      EXPECT_EQ(PairsOf(request->GetArguments()), (Pairs{{"name", "value"}}));
      continue;
    }
    test::ResponseWaiter waiter;
    EXPECT_FALSE(server.FulfillResource(kMETHOD_POST, Guid::CreateUnique(), waiter.Callback(),
                                        S("http://host/form"), compressed, FormParts(), headers,
                                        Configuration()));
    EXPECT_EQ(waiter.Calls(), 0);
  }
  EXPECT_EQ(logs.WithMessage("Failed to decompress payload").size(), 2u);
}

// One megabyte that inflates to a gigabyte is refused as a payload that does not
// decompress, having held a small part of it.
TEST_F(InProcessRequestTest, AGzipBombIsRefusedWithinTheBound) {
  const PayloadPtr bomb = test::PayloadOf(test::MultipartGzipBomb(1024));
  HeaderMap headers;
  headers.emplace(kHEADER_CONTENT_TYPE, S("multipart/form-data; boundary=XB"));
  headers.emplace(kHEADER_CONTENT_ENCODING, kHEADERVALUE_GZIP);
  test::DialogRecorder dialogs;
  test::LogRecorder logs;
  const test::PeakResidentGrowth growth;
  ASSERT_TRUE(growth.Usable());
  test::ResponseWaiter waiter;
  EXPECT_FALSE(server.FulfillResource(kMETHOD_POST, Guid::CreateUnique(), waiter.Callback(),
                                      S("http://host/up"), bomb, FormParts(), headers, Configuration()));
  EXPECT_LT(growth.Bytes(), server.GetLimits().MaxInflatedBodyBytes);
  EXPECT_EQ(waiter.Calls(), 0);
  EXPECT_EQ(logs.WithMessage("Failed to decompress payload").size(), 1u);
  EXPECT_EQ(static_cast<test::ScriptedService&>(*service).LastRequest(), nullptr);

  // No bound set goes beyond the 1 GiB that a request may hold.
  http::server::ServerLimits unbounded;
  unbounded.MaxInflatedBodyBytes = SIZE_MAX;
  server.SetLimits(unbounded);
  const PayloadPtr larger = test::PayloadOf(test::GzipBomb("", 1025, ""));
  EXPECT_FALSE(server.FulfillResource(kMETHOD_POST, Guid::CreateUnique(), waiter.Callback(),
                                      S("http://host/up"), larger, FormParts(), headers, Configuration()));
  EXPECT_EQ(waiter.Calls(), 0);
  EXPECT_EQ(logs.WithMessage("Failed to decompress payload").size(), 2u);
}

}  // namespace
}  // namespace keln
