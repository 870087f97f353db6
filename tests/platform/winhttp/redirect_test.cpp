// Redirects: each hop reported with its own response before the next, the switch that
// stops after the first response, the hop limit, and what travels with each hop.
#include <gtest/gtest.h>
#include <winhttp.h>

#include "Exchange.h"
#include "HttpPeer.h"
#include "PeerSessionTest.h"

namespace winhttp_test {
namespace {

// Requests run to their end against the scripted peer's redirecting paths, and the record each
// leaves behind is then checked. Run carries the request through; Redirects picks the redirect
// notifications out of the events. What such an event holds describes the hop's own response,
// while StatusCode, RawHeaders and Body of the exchange describe the response that ended the
// chain. Tests for what travels with a hop end the chain at /echo, whose body is the request as
// the peer received it.
class RedirectTest : public PeerSessionTest {
 protected:
  std::unique_ptr<Exchange> Run(const std::string& inUrl, ExchangeOptions inOptions = {}) {
    return RunToEnd(inUrl, std::move(inOptions));
  }

  // Copies the redirect events in the order they were recorded, so index i is the i-th hop.
  static std::vector<Event> Redirects(const Exchange& inExchange) {
    std::vector<Event> redirects;
    for (const Event& event : inExchange.Events()) {
      if (event.status == WINHTTP_CALLBACK_STATUS_REDIRECT) redirects.push_back(event);
    }
    return redirects;
  }
};

TEST_F(RedirectTest, EachHopIsReportedWithItsOwnResponseBeforeTheNext) {
  auto exchange = Run(sPeer->Url("/redirect?n=3&code=302"));
  const std::vector<DWORD> outline = exchange->Outline();
  ASSERT_GE(outline.size(), 3u);
  EXPECT_EQ(outline[0], WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
  EXPECT_EQ(outline[1], WINHTTP_CALLBACK_STATUS_REDIRECT);
  // Three hops follow, yet the outline has a single redirect entry before the headers: repeats are
  // folded there, so the hops are counted from the events below.
  EXPECT_EQ(outline[2], WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);

  const std::vector<Event> redirects = Redirects(*exchange);
  ASSERT_EQ(redirects.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The first hop (i = 0) must carry X-Hop: 3 and point to n=2; the last (i = 2) carries X-Hop:
    // 1 and points to n=0, which answers "done".
    const int hopsLeft = 3 - i;
    EXPECT_EQ(redirects[i].statusCode, 302u);
    EXPECT_EQ(redirects[i].rawHeaders.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << redirects[i].rawHeaders;
    EXPECT_NE(redirects[i].rawHeaders.find("\r\nX-Hop: " + std::to_string(hopsLeft) + "\r\n"),
              std::string::npos);
    // The event's text is the absolute URL of the next hop, although the peer's Location header
    // holds only a path.
    EXPECT_EQ(redirects[i].text, sPeer->Url("/redirect?n=" + std::to_string(hopsLeft - 1) + "&code=302"));
  }
  EXPECT_EQ(exchange->StatusCode(), 200u);
  // The final block is the last response's alone; nothing from the hops is gathered into it.
  EXPECT_EQ(exchange->RawHeaders().find("X-Hop"), std::string::npos);
  EXPECT_EQ(exchange->Body(), "done");
}

TEST_F(RedirectTest, EveryRedirectCodeIsFollowed) {
  for (int code : {301, 302, 303, 307, 308}) {
    auto exchange = Run(sPeer->Url("/redirect?n=1&code=" + std::to_string(code)));
    const std::vector<Event> redirects = Redirects(*exchange);
    ASSERT_EQ(redirects.size(), 1u) << code;
    EXPECT_EQ(redirects[0].statusCode, static_cast<DWORD>(code));
    EXPECT_EQ(exchange->StatusCode(), 200u) << code;
    EXPECT_EQ(exchange->Body(), "done") << code;
  }
}

TEST_F(RedirectTest, DisabledRedirectsStopAfterTheFirstResponse) {
  ExchangeOptions options;
  options.followRedirects = false;
  auto exchange = Run(sPeer->Url("/redirect?n=3&code=302"), options);
  EXPECT_TRUE(Redirects(*exchange).empty());
  EXPECT_EQ(exchange->StatusCode(), 302u);
  EXPECT_NE(exchange->RawHeaders().find("\r\nLocation: /redirect?n=2&code=302\r\n"), std::string::npos);
  EXPECT_EQ(exchange->Body(), "moved");
}

// 304 lies in the 3xx range, but must end the request like any other response, with no body to
// wait for.
TEST_F(RedirectTest, NotModifiedIsAResponseNotARedirect) {
  auto exchange = Run(sPeer->Url("/not-modified"));
  EXPECT_TRUE(Redirects(*exchange).empty());
  EXPECT_EQ(exchange->StatusCode(), 304u);
  EXPECT_EQ(exchange->BodyLength(), 0u);
}

TEST_F(RedirectTest, TheHopLimitIsTen) {
  auto ten = Run(sPeer->Url("/redirect?n=10"));
  EXPECT_EQ(Redirects(*ten).size(), 10u);
  EXPECT_EQ(ten->StatusCode(), 200u);

  auto eleven = Run(sPeer->Url("/redirect?n=11"));
  // The eleventh redirect response is not reported as a hop: ten events are recorded, then the
  // error takes the place of the final response.
  EXPECT_EQ(Redirects(*eleven).size(), 10u);
  const Event error = eleven->Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
  EXPECT_EQ(error.status, static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR));
  EXPECT_EQ(error.api, static_cast<DWORD>(API_RECEIVE_RESPONSE));
  EXPECT_EQ(error.error, static_cast<DWORD>(ERROR_WINHTTP_REDIRECT_FAILED));
}

TEST_F(RedirectTest, RedirectsToOtherSchemesFail) {
  auto exchange = Run(sPeer->Url("/redirect-to?code=302&location=ftp://127.0.0.1/file"));
  const Event error = exchange->Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
  EXPECT_EQ(error.error, static_cast<DWORD>(ERROR_WINHTTP_REDIRECT_FAILED));
  // The target is refused before the hop is reported, so the error comes without a redirect event.
  EXPECT_TRUE(Redirects(*exchange).empty());
}

TEST_F(RedirectTest, SeeOtherTurnsAPostIntoAGetAndTemporaryKeepsIt) {
  ExchangeOptions options;
  options.verb = "POST";
  options.body = "the body";
  auto seeOther = Run(sPeer->Url("/redirect-to?code=303&location=/echo"), options);
  EXPECT_EQ(seeOther->Body().rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << seeOther->Body();
  EXPECT_EQ(seeOther->Body().find("the body"), std::string::npos);

  auto temporary = Run(sPeer->Url("/redirect-to?code=307&location=/echo"), options);
  EXPECT_EQ(temporary->Body().rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << temporary->Body();
  // "the body" is 8 characters long, so this compares the tail of the echoed request.
  EXPECT_EQ(temporary->Body().substr(temporary->Body().size() - 8), "the body");
}

TEST_F(RedirectTest, ServerCredentialsStayWithTheirOrigin) {
  ExchangeOptions options;
  options.serverUser = "alice";
  options.serverPassword = "pw";
  auto sameOrigin = Run(sPeer->Url("/redirect-to?code=302&location=/echo"), options);
  EXPECT_NE(sameOrigin->Body().find("\r\nAuthorization: Basic "), std::string::npos) << sameOrigin->Body();

  // "localhost" names the same server under another origin.
  const std::string elsewhere = "http://localhost:" + std::to_string(sPeer->Port()) + "/echo";
  auto otherOrigin = Run(sPeer->Url("/redirect-to?code=302&location=" + elsewhere), options);
  EXPECT_EQ(otherOrigin->StatusCode(), 200u);
  // Shows that the second request did reach the other origin, without which the missing
  // Authorization would prove nothing.
  EXPECT_NE(otherOrigin->Body().find("Host: localhost:"), std::string::npos) << otherOrigin->Body();
  EXPECT_EQ(otherOrigin->Body().find("Authorization"), std::string::npos) << otherOrigin->Body();
}

TEST_F(RedirectTest, CookiesAreNeverStored) {
  auto exchange = Run(sPeer->Url("/set-cookie?location=/echo"));
  // The cookie must have been offered for its absence from the two echoed requests to mean
  // anything.
  EXPECT_NE(exchange->Last(WINHTTP_CALLBACK_STATUS_REDIRECT).rawHeaders.find("Set-Cookie: session=peer"),
            std::string::npos);
  EXPECT_EQ(exchange->StatusCode(), 200u);
  EXPECT_EQ(exchange->Body().find("Cookie"), std::string::npos) << exchange->Body();
  auto later = Run(sPeer->Url("/echo"));
  EXPECT_EQ(later->Body().find("Cookie"), std::string::npos) << later->Body();
}

}  // namespace
}  // namespace winhttp_test
