// keln-test-label: thread
// What a service sees of a request's edges, sent with a raw socket: the form bounds set
// with SetLimits, absolute-form targets, trailers, and the Host rules.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "keln/server/Server.h"
#include "keln/server/ServerLimits.h"
#include "platform/pion/PionTestSupport.h"
#include "support/ServerTesting.h"

namespace keln {
namespace {

using test::MakeService;
using test::PayloadOf;

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

// Answers "resource|X-PROBE|argument a|argument x|number of arguments".
boost::shared_ptr<http::server::Service> Describing(std::atomic<int>& calls) {
  return MakeService([&calls](const boost::shared_ptr<http::server::Request>& request,
                              const boost::shared_ptr<http::server::MutableResponse>& response,
                              const http::server::ServiceCompletion& done) {
    ++calls;
    const std::string text = request->GetResource().ToNarrowString() + "|" +
                             request->GetHeader(S("X-PROBE")).ToNarrowString() + "|" +
                             morva::ToNarrowString(request->GetArgument(S("a"))) + "|" +
                             morva::ToNarrowString(request->GetArgument(S("x"))) + "|" +
                             std::to_string(request->GetArguments().size());
    response->SetPayload(PayloadOf(text));
    done(response);
  });
}

class ServerRequestEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server->RegisterService(S("/items"), Describing(calls)));
    ASSERT_TRUE(server.Start());
  }
  // Sends the bytes and reads until the server closes (the requests ask for it, or are refused).
  std::string Exchange(const std::string& request) {
    pion_test::RawClient client(server->GetPort());
    EXPECT_TRUE(client.Connected());
    EXPECT_TRUE(client.Send(request));
    std::string all;
    if (!client.ReadUntilClosed(all, std::chrono::seconds(5))) return "(not closed) " + all;
    return all;
  }
  static std::string StatusLineOf(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
  }
  static std::string BodyOf(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(end + 4);
  }
  static std::string Post(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  test::StartedServer server;
  std::atomic<int> calls{0};
};

TEST_F(ServerRequestEdges, FormBoundsFromSetLimitsAnswer413AndClose) {
  // The defaults first: three fields are far within them.
  EXPECT_EQ(BodyOf(Exchange(Post("/items?x=1", "a=1&b=2"))), "/items||1|1|3");
  http::server::ServerLimits limits = server->GetLimits();
  limits.MaxFormFields = 2;
  server->SetLimits(limits);
  const int served = calls.load();
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {Post("/items?x=1", "a=1"), "HTTP/1.1 200 OK"},
      {Post("/items?x=1", "a=1&b=2"), "HTTP/1.1 413 Payload Too Large"},
      {Post("/items", "a=1,2,3"), "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string all = Exchange(c.request);
    EXPECT_EQ(StatusLineOf(all), c.status) << all;
    if (c.status != "HTTP/1.1 200 OK") {
      EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(calls.load(), served + 1);

  limits.MaxFormFields = 100;
  limits.MaxFormBytes = 5;
  server->SetLimits(limits);
  EXPECT_EQ(StatusLineOf(Exchange(Post("/items", "a=1234"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLineOf(Exchange(Post("/items", "a=12345"))), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(ServerRequestEdges, AnAbsoluteFormTargetIsServedByItsPathAndQuery) {
  const std::string all =
      Exchange("GET http://h/items/5?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLineOf(all), "HTTP/1.1 200 OK") << all;
  EXPECT_EQ(BodyOf(all), "/items/5|||1|1");
}

TEST_F(ServerRequestEdges, TrailersAreNeitherHeadersNorAFormType) {
  const std::string all = Exchange(
      "POST /items HTTP/1.1\r\nHost: h\r\nX-Probe: head\r\nTransfer-Encoding: chunked\r\nConnection: "
      "close\r\n\r\n"
      "6\r\na=evil\r\n0\r\nX-Probe: trailer\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n");
  EXPECT_EQ(StatusLineOf(all), "HTTP/1.1 200 OK") << all;
  EXPECT_EQ(BodyOf(all), "/items|head|||0");
}

TEST_F(ServerRequestEdges, HttpOneOneWithoutOneValidHostIsRefused) {
  const char* heads[] = {
      "GET /items HTTP/1.1\r\n\r\n",
      "GET /items HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n",
      "GET /items HTTP/1.1\r\nHost: h/x\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    const std::string all = Exchange(head);
    EXPECT_EQ(StatusLineOf(all), "HTTP/1.1 400 Bad Request") << all;
    EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << all;
  }
  EXPECT_EQ(calls.load(), 0);
  // HTTP/1.0 needs none.
  EXPECT_EQ(StatusLineOf(Exchange("GET /items HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace keln
