// keln-test-label: thread
// The server's connection bound as a setting, and the Date every answer carries.
#include <gtest/gtest.h>
#include <strings.h>

#include <string>

#include "keln/server/Server.h"
#include "platform/pion/PionTestSupport.h"
#include "support/ServerTesting.h"

namespace keln {
namespace {

using test::MakeService;
using test::PayloadOf;

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

boost::shared_ptr<http::server::Service> Answering(const std::string& body, const char* date = nullptr) {
  return MakeService([body, date](const boost::shared_ptr<http::server::Request>&,
                                  const boost::shared_ptr<http::server::MutableResponse>& response,
                                  const http::server::ServiceCompletion& done) {
    if (date) response->AddHeader(S("DATE"), S(date));
    response->SetPayload(PayloadOf(body));
    done(response);
  });
}

TEST(ServerConnectionsTest, ASilentConnectionGivesWayAtTheServersBound) {
  test::StartedServer server;
  http::server::ServerLimits limits = server->GetLimits();
  EXPECT_EQ(limits.MaxConnections, 0u);
  limits.MaxConnections = 1;
  server->SetLimits(limits);
  EXPECT_EQ(server->GetLimits().MaxConnections, 1u);
  ASSERT_TRUE(server->RegisterService(S("/hello"), Answering("hello")));
  ASSERT_TRUE(server.Start());
  pion_test::RawClient silent(server->GetPort());
  ASSERT_TRUE(silent.Connected());
  // The one slot is held by a connection that sends nothing: it is closed for the next.
  const test::Fetched fetched = test::Fetch(server.Url("/hello"));
  EXPECT_EQ(fetched.error, CURLE_OK);
  EXPECT_EQ(fetched.body, "hello");
  std::string rest;
  // Closed before the fetch was accepted; the bound stays well under the 10 s head deadline.
  EXPECT_TRUE(silent.ReadUntilClosed(rest, std::chrono::seconds(5)));
  EXPECT_EQ(rest, "");
}

TEST(ServerConnectionsTest, EveryAnswerIsDatedOnceAndAServicesOwnDateStays) {
  test::StartedServer server;
  ASSERT_TRUE(server->RegisterService(S("/plain"), Answering("plain")));
  ASSERT_TRUE(server->RegisterService(S("/own"), Answering("own", "Wed, 01 Jan 2031 10:00:00 GMT")));
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* target;
    long status;
    const char* date;  // null: the server's own
  } cases[] = {
      {"/plain", 200, nullptr}, {"/missing", 404, nullptr}, {"/own", 200, "Wed, 01 Jan 2031 10:00:00 GMT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const test::Fetched fetched = test::Fetch(server.Url(c.target));
    ASSERT_EQ(fetched.error, CURLE_OK);
    EXPECT_EQ(fetched.status, c.status);
    int dates = 0;
    for (const auto& header : fetched.headers) dates += strcasecmp(header.first.c_str(), "Date") == 0 ? 1 : 0;
    EXPECT_EQ(dates, 1);
    if (c.date) {
      EXPECT_EQ(fetched.Header("Date"), c.date);
    } else {
      EXPECT_TRUE(pion_test::IsImfFixdate(fetched.Header("Date"))) << fetched.Header("Date");
    }
  }
}

}  // namespace
}  // namespace keln
