// keln-test-label: thread
// What goes out on the wire when a service answers oddly, read with a raw socket.
#include <gtest/gtest.h>

#include <string>

#include "keln/server/Server.h"
#include "platform/pion/PionTestSupport.h"
#include "support/ServerTesting.h"

namespace keln {
namespace {

using test::MakeService;
using test::PayloadOf;

// A service that answers every request with the given status and body.
boost::shared_ptr<http::server::Service> AnsweringWith(int status, const std::string& body) {
  return MakeService([status, body](const boost::shared_ptr<http::server::Request>&,
                                    const boost::shared_ptr<http::server::MutableResponse>& response,
                                    const http::server::ServiceCompletion& done) {
    response->SetStatus(static_cast<StatusCode>(status));
    response->SetPayload(PayloadOf(body));
    done(response);
  });
}

std::string StatusLineOf(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(ServerFramingTest, InterimStatusFromAServiceIsNotTheFinalAnswer) {
  for (int status : {100, 101, 103, 199}) {
    SCOPED_TRACE(status);
    test::StartedServer server;
    auto service = AnsweringWith(status, "body");
    ASSERT_TRUE(server->RegisterService(ImmutableString::Create("/odd"), service));
    ASSERT_TRUE(server.Start());

    pion_test::RawClient client(server->GetPort());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET /odd HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string pending;
    std::string response;
    ASSERT_TRUE(client.ReadResponse(pending, response));
    // A 1xx head only announces; a client would go on waiting for the real answer.
    EXPECT_EQ("HTTP/1.1 500 Server Error", StatusLineOf(response));
  }
}

}  // namespace
}  // namespace keln
