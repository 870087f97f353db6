// keln-test-label: thread
// Which service answers: by path, by pattern, or the not-found service.
#include <gtest/gtest.h>
#include <morva/debug/Assert.h>

#include <mutex>
#include <string>
#include <vector>

#include "keln/server/Server.h"
#include "support/DialogRecorder.h"
#include "support/NotFoundPage.h"
#include "support/Printers.h"
#include "support/RegexUnderThreadSanitizer.h"
#include "support/ServerTesting.h"

namespace keln {
namespace {

using http::server::MutableResponse;
using http::server::Request;
using http::server::ServiceCompletion;
using test::Answering;
using test::Fetch;
using test::Fetched;
using test::MakeService;
using test::PayloadOf;
using test::StartedServer;

// Registers services by path and by regular expression on a running server, fetches targets over
// HTTP and tells from the X-SERVICE header which one answered. A test fills the server, starts it
// and hands a table of targets to ExpectRoutes; several go on registering and unregistering while
// it runs. Path and pattern registrations meet at "/", where the pattern dispatcher sits as a path
// service of its own, so the order of registering and unregistering matters. The fixture gives
// every test a fresh server and a recorder for assertion dialogs.
ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

struct Route {
  const char* target;
  const char* answeredBy;  // the X-SERVICE name, or "404" for the default not-found page
};

// Requests every target and checks which service answered it.
void ExpectRoutes(StartedServer& server, std::initializer_list<Route> routes) {
  // One client serves the whole table, so the requests can share a kept-alive connection.
  test::CurlClient client;
  for (const Route& route : routes) {
    SCOPED_TRACE(route.target);
    const Fetched fetched = client.Fetch(server.Url(route.target));
    // A fatal failure leaves only this helper; the calling test goes on with its next statement.
    ASSERT_EQ(fetched.error, CURLE_OK);
    // "404" is a marker here, so no service in these tables may take it as its name.
    if (std::string(route.answeredBy) == "404") {
      EXPECT_EQ(fetched.statusLine, "HTTP/1.1 404 Not Found");
      EXPECT_FALSE(fetched.HasHeader("X-SERVICE"));
      EXPECT_FALSE(fetched.HasHeader("Content-Type"));
      // The page shows the path without the query: "/a?x=1" is cut to "/a", and a target without
      // '?' stays whole because find gives npos.
      const std::string path = std::string(route.target).substr(0, std::string(route.target).find('?'));
      EXPECT_EQ(fetched.body, test::NotFoundPage(path));  // none of the paths needs escaping
    } else {
      // Only the header is compared. A service that answers 410 passes here too, so a test that
      // cares about the status must fetch it separately.
      EXPECT_EQ(fetched.Header("X-SERVICE"), route.answeredBy);
    }
  }
}

class DispatchTest : public ::testing::Test {
 protected:
  // Appends "|check" for a check and a bare "|" for other reports, so that an expected string also
  // pins down the kind of assertion.
  static std::string WithKind(const morva::debug::AssertReport& report) {
    return test::DialogRecorder::ExpressionAndMessage(report) + "|" + (report.isCheck ? "check" : "");
  }

  StartedServer mServer;
  test::DialogRecorder mDialogs{&WithKind};
};

TEST_F(DispatchTest, APathServiceAnswersItsPathAndThePathsBelowIt) {
  ASSERT_TRUE(mServer->RegisterService(S("/api"), Answering("api")));
  ASSERT_TRUE(mServer->RegisterService(S("/api/items"), Answering("items")));
  ASSERT_TRUE(mServer.Start());
  // The longest registered path that ends at a segment border wins. "/api/itemsX" continues
  // "/api/items" without a slash and falls back to "/api", while "/apiary" has no such parent
  // left. Case counts, so "/API" is unknown.
  ExpectRoutes(mServer, {{"/api", "api"},
                         {"/api/", "api"},
                         {"/api/x?q=1", "api"},
                         {"/api/items", "items"},
                         {"/api/items/", "items"},
                         {"/api/items/1", "items"},
                         {"/api/itemsX", "api"},
                         {"/apiary", "404"},
                         {"/API", "404"},
                         {"/", "404"},
                         {"/other/api", "404"}});
}

TEST_F(DispatchTest, SlashEndedPathsAreOtherKeysButOneResourceForPion) {
  ASSERT_TRUE(mServer->RegisterService(S("/a"), Answering("first")));
  // The key differs from "/a", so this succeeds, yet the requests below still reach the first
  // service.
  EXPECT_TRUE(mServer->RegisterService(S("/a/"), Answering("second")));
  EXPECT_FALSE(mServer->RegisterService(S("/a"), Answering("third")));
  ASSERT_TRUE(mServer.Start());
  ExpectRoutes(mServer, {{"/a", "first"}, {"/a/", "first"}, {"/a/b", "first"}});
  // Unregistering either key removes pion's one handler.
  mServer->UnregisterService(S("/a/"));
  ExpectRoutes(mServer, {{"/a", "404"}});
  EXPECT_TRUE(mServer->RegisterService(S("/a/"), Answering("again"))) << "the key was taken out";
  EXPECT_FALSE(mServer->RegisterService(S("/a"), Answering("x"))) << "the key /a stays registered";
  // Registering "/a/" again put a handler back on the shared resource, so "/a" is answered by it.
  ExpectRoutes(mServer, {{"/a", "again"}});
}

TEST_F(DispatchTest, PatternsTakeThePathsThatNoPathServiceClaims) {
  boost::shared_ptr<http::server::Service> matchEcho =
      MakeService([](const boost::shared_ptr<Request>& request,
                     const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& done) {
        // Converts to false when the service was not reached through a pattern; otherwise group 1
        // holds the digits.
        const auto match = request->GetRegexMatch();
        response->AddHeader(S("X-SERVICE"), S("user"));
        response->SetPayload(PayloadOf(match ? (*match)[1].str() : std::string("no match")));
        done(response);
      });
  // The first pattern brings the dispatcher onto "/", which is why the path "/" is refused below.
  ASSERT_TRUE(mServer->RegisterService(boost::regex("/users/([0-9]+)"), matchEcho));
  EXPECT_FALSE(mServer->RegisterService(boost::regex("/users/([0-9]+)"), Answering("again")));
  EXPECT_FALSE(mServer->RegisterService(S("/"), Answering("root"))) << "the dispatcher holds /";
  ASSERT_TRUE(mServer->RegisterService(S("/users/admin"), Answering("admin")));
  ASSERT_TRUE(mServer.Start());
  // A pattern must match the whole path without its query: "/users/17?x=1" fits, "/users/17/more"
  // has a rest, and "/users/" lacks the one digit that '+' demands.
  ExpectRoutes(mServer, {{"/users/17", "user"},
                         {"/users/17?x=1", "user"},
                         {"/users/admin", "admin"},
                         {"/users/17/more", "404"},
                         {"/users/", "404"},
                         {"/", "404"}});
  EXPECT_EQ(Fetch(mServer.Url("/users/42")).body, "42");
  EXPECT_EQ(Fetch(mServer.Url("/users/admin")).body, "admin") << "a path service gets no match";
}

TEST_F(DispatchTest, TheFirstOfTwoMatchingPatternsAnswersAndTheSecondRaisesTheDialog) {
  // Registered first, but it loses below: the order of the pattern texts decides, not the order of
  // registration.
  ASSERT_TRUE(mServer->RegisterService(boost::regex("/x/[0-9]+"), Answering("digits")));
  ASSERT_TRUE(mServer->RegisterService(boost::regex("/x/.*"), Answering("any")));
  ASSERT_TRUE(mServer.Start());
  // Only one pattern fits "/x/abc", so no dialog may appear.
  ExpectRoutes(mServer, {{"/x/abc", "any"}});
  EXPECT_TRUE(mDialogs.Dialogs().empty());
  // "/x/.*" orders before "/x/[0-9]+" ('.' < '[').
  ExpectRoutes(mServer, {{"/x/12", "any"}});
  EXPECT_EQ(
      mDialogs.Dialogs(),
      (std::vector<std::string>{
          "!service|Multiple matching regex services! /x/.* and /x/[0-9]+ matched the URL /x/12\r\n|check"}));
}

TEST_F(DispatchTest, UnregisteringPatternsAndTheDispatcher) {
  mServer->UnregisterService(boost::regex("/never"));  // before any pattern: nothing happens
  ASSERT_TRUE(mServer->RegisterService(boost::regex("/p/.*"), Answering("p")));
  ASSERT_TRUE(mServer->RegisterService(boost::regex("/q"), Answering("q")));
  ASSERT_TRUE(mServer.Start());
  mServer->UnregisterService(boost::regex("/never"));
  mServer->UnregisterService(boost::regex("/p/.*", boost::regex::icase));  // other flags: another key
  ExpectRoutes(mServer, {{"/p/1", "p"}, {"/q", "q"}});
  mServer->UnregisterService(boost::regex("/p/.*"));
  ExpectRoutes(mServer, {{"/p/1", "404"}, {"/q", "q"}});
  // Without the dispatcher on "/" no pattern is reached, until the next pattern places it
  // again with the patterns it held.
  mServer->UnregisterService(S("/"));
  ExpectRoutes(mServer, {{"/q", "404"}});
  ASSERT_TRUE(mServer->RegisterService(boost::regex("/r"), Answering("r")));
  ExpectRoutes(mServer, {{"/q", "q"}, {"/r", "r"}});
  EXPECT_FALSE(mServer->RegisterService(S("/"), Answering("root"))) << "the dispatcher holds / again";
}

TEST_F(DispatchTest, APatternIsRefusedWhileAHostServiceHoldsTheRoot) {
  // "" and "/" are one resource for pion.
  for (const char* root : {"/", ""}) {
    SCOPED_TRACE(std::string("root ") + root);
    StartedServer server;
    ASSERT_TRUE(server->RegisterService(S(root), Answering("root")));
    EXPECT_FALSE(server->RegisterService(boost::regex("/p"), Answering("p")));
    ASSERT_TRUE(server.Start());
    ExpectRoutes(server, {{"/p", "root"}, {"/", "root"}});
    // Once "/" is free the next pattern places the dispatcher; the refused one was not kept.
    server->UnregisterService(S(root));
    EXPECT_TRUE(server->RegisterService(boost::regex("/q"), Answering("q")));
    ExpectRoutes(server, {{"/q", "q"}, {"/p", "404"}, {"/", "404"}});
  }
}

TEST_F(DispatchTest, APatternIsRefusedWhenAHostServiceTookTheRootFromTheDispatcher) {
  ASSERT_TRUE(mServer->RegisterService(boost::regex("/a"), Answering("a")));
  ASSERT_TRUE(mServer.Start());
  mServer->UnregisterService(S("/"));
  ASSERT_TRUE(mServer->RegisterService(S("/"), Answering("root")));
  EXPECT_FALSE(mServer->RegisterService(boost::regex("/b"), Answering("b")));
  ExpectRoutes(mServer, {{"/a", "root"}, {"/b", "root"}});
  // Given back, "/" goes to the dispatcher again, with the pattern it kept.
  mServer->UnregisterService(S("/"));
  EXPECT_TRUE(mServer->RegisterService(boost::regex("/b"), Answering("b")));
  ExpectRoutes(mServer, {{"/a", "a"}, {"/b", "b"}, {"/c", "404"}});
}

TEST_F(DispatchTest, TheHostsNotFoundServiceAnswersBeforeAndAfterTheDispatcherExists) {
  enum Order { kNoPatterns, kBeforeDispatcher, kAfterDispatcher };
  for (Order order : {kNoPatterns, kBeforeDispatcher, kAfterDispatcher}) {
    SCOPED_TRACE(order);
    // Registrations last as long as their server, so each order needs a new one.
    StartedServer server;
    ASSERT_TRUE(server->RegisterService(S("/path"), Answering("path")));
    if (order == kAfterDispatcher) {
      ASSERT_TRUE(server->RegisterService(boost::regex("/pattern"), Answering("pattern")));
    }
    // The service has to answer for paths nobody claims and also for those that reach the
    // dispatcher without a match, whichever of the two was set up first.
    server->RegisterNotFoundService(Answering("missing", 410));
    if (order == kBeforeDispatcher) {
      ASSERT_TRUE(server->RegisterService(boost::regex("/pattern"), Answering("pattern")));
    }
    ASSERT_TRUE(server.Start());
    ExpectRoutes(server, {{"/path/1", "path"}, {"/elsewhere", "missing"}, {"/", "missing"}});
    if (order != kNoPatterns) ExpectRoutes(server, {{"/pattern", "pattern"}, {"/patterns", "missing"}});
    EXPECT_EQ(Fetch(server.Url("/elsewhere")).status, 410);
  }
}

TEST_F(DispatchTest, NullServicesAreRefused) {
  const boost::shared_ptr<http::server::Service> none;
  EXPECT_FALSE(mServer->RegisterService(S("/x"), none));
  EXPECT_FALSE(mServer->RegisterService(boost::regex("/y"), none));
  // A null service leaves the default page in place, as the routes below show.
  mServer->RegisterNotFoundService(none);
  ASSERT_TRUE(mServer.Start());
  ExpectRoutes(mServer, {{"/x", "404"}, {"/y", "404"}});
  EXPECT_TRUE(mServer->RegisterService(S("/x"), Answering("x"))) << "the path was not taken";
  ExpectRoutes(mServer, {{"/x", "x"}});
}

TEST_F(DispatchTest, TheNotFoundPageEscapesThePath) {
  ASSERT_TRUE(mServer.Start());
  // The targets bypass ExpectRoutes, which expects the path unescaped. Percent escapes are shown
  // as sent, not decoded, while raw markup characters and quotes become entities; the query
  // "?q=<b>" is dropped.
  struct Case {
    const char* target;
    const char* shown;
  } cases[] = {
      {"/plain", "/plain"},
      {"/%3Cscript%3E", "/%3Cscript%3E"},
      {"/<script>alert('x')</script>?q=<b>", "/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"/a\"b&c", "/a&quot;b&amp;c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    test::FetchOptions options;
    const Fetched fetched = Fetch(mServer.Url(c.target), options);
    ASSERT_EQ(fetched.error, CURLE_OK);
    EXPECT_EQ(fetched.status, 404);
    EXPECT_EQ(fetched.body, test::NotFoundPage(c.shown));
  }
}

}  // namespace
}  // namespace keln
