// keln-test-label: thread
// Large answers go out gzip-compressed only to requests that accept it, and say that
// their coding followed Accept-Encoding; read with a raw socket.
#include <gtest/gtest.h>
#include <morva/utility/Compression.h>
#include <strings.h>

#include <string>
#include <vector>

#include "keln/Vocabulary.h"
#include "keln/server/Server.h"
#include "platform/pion/PionTestSupport.h"
#include "support/ServerTesting.h"

namespace keln {
namespace {

using test::Gunzip;
using test::MakeService;
using test::Pattern;
using test::PayloadOf;
using test::TextOf;

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

// One response as it came: its head's fields and its body.
struct Answer {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  std::vector<std::string> Values(const char* name) const {
    std::vector<std::string> values;
    for (const auto& field : fields) {
      if (strcasecmp(field.first.c_str(), name) == 0) values.push_back(field.second);
    }
    return values;
  }
};

Answer Parse(const std::string& response) {
  Answer answer;
  const std::size_t headEnd = response.find("\r\n\r\n");
  std::size_t at = response.find("\r\n") + 2;
  while (at < headEnd) {
    const std::size_t end = response.find("\r\n", at);
    const std::string line = response.substr(at, end - at);
    const std::size_t colon = line.find(':');
    answer.fields.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    at = end + 2;
  }
  answer.body = response.substr(headEnd + 4);
  return answer;
}

TEST(ServerNegotiation, GzipOnlyWhereAcceptedAndVaryWhereTheCodingDependedOnIt) {
  test::StartedServer server;
  // size: the payload's length; vary, encoding: headers the service sets itself.
  ASSERT_TRUE(server->RegisterService(
      S("/big"), MakeService([](const boost::shared_ptr<http::server::Request>& request,
                                const boost::shared_ptr<http::server::MutableResponse>& response,
                                const http::server::ServiceCompletion& done) {
        const std::string vary = morva::ToNarrowString(request->GetArgument(S("vary")));
        const std::string encoding = morva::ToNarrowString(request->GetArgument(S("encoding")));
        if (!vary.empty()) response->AddHeader(S("Vary"), S(vary));
        if (!encoding.empty()) response->AddHeader(kHEADER_CONTENT_ENCODING, S(encoding));
        response->SetPayload(
            PayloadOf(Pattern(std::stoul(morva::ToNarrowString(request->GetArgument(S("size")))))));
        done(response);
      })));
  ASSERT_TRUE(server.Start());

  enum Coding { kPlain, kGzip, kService };
  struct Case {
    const char* query;
    const char* fields;  // request header lines, each ending in CRLF
    Coding coding;
    std::vector<std::string> vary;
  } cases[] = {
      {"size=300000", "", kGzip, {"Accept-Encoding"}},
      {"size=300000", "Accept-Encoding: gzip\r\n", kGzip, {"Accept-Encoding"}},
      {"size=300000", "Accept-Encoding: deflate, gzip, br, zstd\r\n", kGzip, {"Accept-Encoding"}},
      {"size=300000", "accept-encoding: X-GZIP\r\n", kGzip, {"Accept-Encoding"}},
      {"size=300000", "Accept-Encoding: br\r\nAccept-Encoding: GZIP;q=0.5\r\n", kGzip, {"Accept-Encoding"}},
      {"size=300000", "Accept-Encoding: identity\r\n", kPlain, {"Accept-Encoding"}},
      {"size=300000", "Accept-Encoding: gzip;q=0\r\n", kPlain, {"Accept-Encoding"}},
      {"size=300000", "Accept-Encoding: br\r\n", kPlain, {"Accept-Encoding"}},
      {"size=300000", "Accept-Encoding: *;q=0\r\n", kPlain, {"Accept-Encoding"}},
      {"size=300000", "Accept-Encoding:\r\n", kPlain, {"Accept-Encoding"}},
      {"size=300000", "Accept-Encoding: gzip;q=high\r\n", kPlain, {"Accept-Encoding"}},
      {"size=300000", "Accept-Encoding: gzip\r\nAccept-Encoding: gzip;q=0\r\n", kPlain, {"Accept-Encoding"}},
      // The service's own Vary gets the name once.
      {"size=300000&vary=Origin", "Accept-Encoding: br\r\n", kPlain, {"Origin, Accept-Encoding"}},
      {"size=300000&vary=Origin", "", kGzip, {"Origin, Accept-Encoding"}},
      {"size=300000&vary=accept-encoding", "", kGzip, {"accept-encoding"}},
      // At or under the threshold, or coded by the service: nothing depended on the request.
      {"size=262144", "", kPlain, {}},
      {"size=262144", "Accept-Encoding: gzip\r\n", kPlain, {}},
      {"size=262144&vary=Origin", "Accept-Encoding: identity\r\n", kPlain, {"Origin"}},
      {"size=300000&encoding=x-custom", "Accept-Encoding: identity\r\n", kService, {}},
      {"size=300000&encoding=x-custom", "", kService, {}},
  };
  // One kept-alive connection for all of them.
  pion_test::RawClient client(server->GetPort());
  ASSERT_TRUE(client.Connected());
  std::string pending;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.fields);
    ASSERT_TRUE(
        client.Send(std::string("GET /big?") + c.query + " HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n"));
    std::string response;
    ASSERT_TRUE(client.ReadResponse(pending, response));
    ASSERT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
    const Answer answer = Parse(response);
    const std::size_t size = std::stoul(std::string(c.query).substr(5));
    EXPECT_EQ(answer.Values("Vary"), c.vary);
    switch (c.coding) {
      case kGzip:
        EXPECT_EQ(answer.Values("Content-Encoding"), std::vector<std::string>{"gzip"});
        EXPECT_EQ(answer.Values("Uncompressed-Content-Length"),
                  std::vector<std::string>{std::to_string(size)});
        EXPECT_EQ(Gunzip(answer.body), Pattern(size));
        break;
      case kPlain:
        EXPECT_TRUE(answer.Values("Content-Encoding").empty());
        EXPECT_TRUE(answer.Values("Uncompressed-Content-Length").empty());
        EXPECT_EQ(answer.body, Pattern(size));
        break;
      case kService:
        EXPECT_EQ(answer.Values("Content-Encoding"), std::vector<std::string>{"x-custom"});
        EXPECT_EQ(answer.body, Pattern(size));
        break;
    }
  }
}

}  // namespace
}  // namespace keln
