// Proxies and TLS through the free request functions.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "HttpPeer.h"
#include "ProxyPeer.h"
#include "RawRecorder.h"
#include "TlsIdentity.h"
#include "keln/Client.h"
#include "keln/Vocabulary.h"
#include "platform/morva/ChildProcess.h"
#include "support/LogRecorder.h"
#include "support/Printers.h"
#include "support/ResponseWaiter.h"
#include "support/TraceRecorder.h"

namespace keln {
namespace {

using test::PayloadText;
using test::ResponseWaiter;

// Sends requests through proxies and over TLS to peers in the test process, and checks both the
// answer and what leaked on the way. Get sends one request and blocks for its response;
// ThroughProxy builds the configuration that routes it. Tests that need a trusted certificate run
// themselves again in a child process, because the trust file must be in the environment before
// the transport is made. There the parent keeps the peers alive and passes their addresses in
// variables, while the child sends the requests.
ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

// Uses EXPECT_TRUE because googletest's ASSERT macros cannot be used in a function that returns a
// value. A refused request is therefore noted and the wait still follows; callers check the result
// for null.
boost::shared_ptr<Response> Get(const std::string& url,
                                const Configuration& configuration = Configuration()) {
  ResponseWaiter waiter;
  EXPECT_TRUE(GET(Guid::CreateUnique(), waiter.Callback(), S(url), HeaderMap(), configuration)) << url;
  return waiter.Wait();
}

// With the defaults the user name and password are empty, which counts as no credentials: a proxy
// that wants them then answers 407.
Configuration ThroughProxy(const peers::ProxyPeer& proxy, const std::string& user = std::string(),
                           const std::string& password = std::string()) {
  Configuration configuration;
  configuration.ProxyServer = morva::ToUTF8String(proxy.Address());
  configuration.ProxyUserName = morva::ToUTF8String(user);
  configuration.ProxyPassword = morva::ToUTF8String(password);
  return configuration;
}

TEST(ClientProxy, RequestsGoThroughANamedProxy) {
  peers::HttpPeer peer;
  peers::ProxyPeer proxy;
  const auto response = Get(peer.Url("/echo"), ThroughProxy(proxy));
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Status, 200);
  // The name the proxy adds must show up in the echoed text; a request sent straight to the peer
  // would succeed as well but lack it.
  EXPECT_NE(PayloadText(response).find(peers::ProxyPeer::kViaName), std::string::npos)
      << PayloadText(response);
}

TEST(ClientProxy, ProxyCredentialsAreSentOnlyWhenConfigured) {
  peers::HttpPeer peer;
  peers::ProxyPeer proxy("proxy-user", "proxy-secret");
  const auto refused = Get(peer.Url("/fixed?size=10"), ThroughProxy(proxy));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Status, 407);
  // The proxy's refusal leaves the payload pointer null, not pointing to an empty payload.
  EXPECT_EQ(refused->Payload, nullptr);

  // The blanks around the user name are deliberate: the proxy was given the name without them, so
  // they must not count.
  const auto admitted = Get(peer.Url("/fixed?size=10"), ThroughProxy(proxy, " proxy-user ", "proxy-secret"));
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(admitted->Status, 200);
  EXPECT_EQ(admitted->Payload->size, 10u);
}

TEST(ClientProxy, AProxyThatCannotBeReachedIsARequestError) {
  std::string address;
  {
    peers::ProxyPeer gone;
    // The proxy is destroyed at the end of this block, which leaves a well-formed address that
    // nothing listens on any more.
    address = gone.Address();
  }
  peers::HttpPeer peer;
  Configuration configuration;
  configuration.ProxyServer = morva::ToUTF8String(address);
  const auto response = Get(peer.Url("/fixed"), configuration);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Status, 0);
  // Only a non-zero code is required, as status 0 already says that no HTTP answer came.
  EXPECT_NE(response->UnderlyingLibraryError, 0);
}

TEST(ClientProxy, PasswordsReachNoLogTraceOrErrorText) {
  test::LogRecorder logs;
  test::TraceRecorder traces("*:10");
  peers::HttpPeer peer;
  // Both secrets contain SECRET, so one search finds either the proxy's or the server's password.
  peers::ProxyPeer proxy("proxy-user", "proxy-SECRET-1");
  std::string unreachable;
  {
    peers::ProxyPeer gone;
    unreachable = gone.Address();
  }
  Configuration configuration = ThroughProxy(proxy, "proxy-user", "proxy-SECRET-1");
  configuration.ServerCredentials =
      boost::make_shared<const UTF8String>(morva::ToUTF8String(std::string("user:server-SECRET-2")));
  std::vector<boost::shared_ptr<Response>> responses;
  // The query tells the peer which password to expect, so the URL itself holds the secret, and a
  // trace or log of the full URL would fail the checks below.
  responses.push_back(Get(peer.Url("/auth?user=user&password=server-SECRET-2"), configuration));
  // The three requests end in three ways, a success, a 407 and an unreachable proxy, because each
  // can produce different logs and error text.
  responses.push_back(Get(peer.Url("/status?code=407"), configuration));
  configuration.ProxyServer = morva::ToUTF8String(unreachable);
  responses.push_back(Get(peer.Url("/fixed"), configuration));
  ASSERT_EQ(responses[0]->Status, 200);

  for (const auto& response : responses) {
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(PayloadText(response).find("SECRET"), std::string::npos);
    EXPECT_EQ(morva::ToNarrowString(response->GetHeadersAsUTF8String()).find("SECRET"), std::string::npos);
  }
  // Without this, a recorder that caught nothing would let the search below pass without checking
  // a line.
  EXPECT_FALSE(traces.Lines().empty());
  for (const auto& line : traces.Lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  for (const auto& record : logs.Records()) {
    EXPECT_EQ(std::string(record->message).find("SECRET"), std::string::npos);
    for (const auto& field : record->fields) {
      // The pointer form of any_cast gives null for another type, so numeric fields are passed
      // over instead of throwing.
      if (const auto* text = boost::any_cast<UTF8String>(&field.value)) {
        EXPECT_EQ(morva::ToNarrowString(*text).find("SECRET"), std::string::npos);
      }
    }
  }
}

TEST(ClientTls, AnUntrustedCertificateIsASecureFailure) {
  peers::TlsIdentity identity;
  peers::HttpPeer peer(identity);
  const auto response = Get(peer.Url("/fixed?size=10"));
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Status, 0);
  // 12175 is ERROR_WINHTTP_SECURE_FAILURE. The handshake fails before any HTTP status exists,
  // hence status 0.
  EXPECT_EQ(response->UnderlyingLibraryError, 12175);
  EXPECT_TRUE(Response::IsBadSSLCACert(response));
}

// KELN_CA_FILE, in the environment as the host starts, adds a trust file; it is read
// when the transport is made, so a later change is not seen.
TEST(ClientTls, ATrustedCertificateServesTheRequest) {
  constexpr const char* kPeerUrl = "KELN_TEST_PEER_URL";
  if (!morva::testing::InChildProcess()) {
    peers::TlsIdentity identity;
    peers::HttpPeer peer(identity);
    // The name must match this test exactly, since it selects what the child runs. The call sits
    // inside the identity's and peer's scope, so both are still there while the child uses them.
    EXPECT_EQ(morva::testing::RunTestInChild("ClientTls.ATrustedCertificateServesTheRequest",
                                             {"KELN_CA_FILE=" + identity.CertificateFile(),
                                              std::string(kPeerUrl) + "=" + peer.Url("/fixed?size=1000")}),
              morva::testing::kChildPassed);
    // The parent stops here; everything below runs in the child.
    return;
  }
  const std::string url = std::getenv(kPeerUrl);
  const auto response = Get(url);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(response->Payload->size, 1000u);
  // The second request must still succeed without the variable, which shows that it is not read
  // again for each request.
  unsetenv("KELN_CA_FILE");
  const auto again = Get(url);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Status, 200);
  // A failed ASSERT above returns before this line, so the child does not reach its normal finish.
  morva::testing::FinishChild();
}

// In a child, as the trust file is read once when the transport is made; the plain
// listener stays with the parent, which checks what reached it.
TEST(ClientTls, ARedirectFromHttpsToPlainHttpIsDeliveredAsTheRedirect) {
  constexpr const char* kPeerUrl = "KELN_TEST_PEER_URL";
  constexpr const char* kPlainPort = "KELN_TEST_PLAIN_PORT";
  if (!morva::testing::InChildProcess()) {
    peers::TlsIdentity identity;
    peers::HttpPeer peer(identity);
    peers::RawRecorder plain;
    EXPECT_EQ(morva::testing::RunTestInChild(
                  "ClientTls.ARedirectFromHttpsToPlainHttpIsDeliveredAsTheRedirect",
                  {"KELN_CA_FILE=" + identity.CertificateFile(), std::string(kPeerUrl) + "=" + peer.Url("/"),
                   std::string(kPlainPort) + "=" + std::to_string(plain.Port())}),
              morva::testing::kChildPassed);
    // The plain listener's first connection is the child's direct one: the credentials never went there.
    const auto connections = plain.WaitForConnections(1);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].find("SECRET"), std::string::npos) << connections[0];
    // rfind with position 0 tests for a prefix. Had the client followed the redirect, the request
    // for /leak would have come first and been seen here instead.
    EXPECT_EQ(connections[0].rfind("GET /direct ", 0), 0u) << connections[0];
    return;
  }
  const std::string peerUrl = std::getenv(kPeerUrl);
  const std::string plainBase = std::string("127.0.0.1:") + std::getenv(kPlainPort);
  HeaderMap headers;
  // The header that would leak if the redirect were followed in plain text.
  headers.emplace(S("AUTHORIZATION"), S("Bearer SECRET-3"));
  const std::string target = "http%3A//127.0.0.1%3A" + std::string(std::getenv(kPlainPort)) + "/leak";
  ResponseWaiter waiter;
  ASSERT_TRUE(GET(Guid::CreateUnique(), waiter.Callback(), S(peerUrl + "redirect_to?location=" + target),
                  headers, Configuration()));
  const auto response = waiter.Wait();
  ASSERT_NE(response, nullptr);
  // The redirect is itself the final answer, with its own body and Location, not an error.
  EXPECT_EQ(response->Status, 302);
  EXPECT_EQ(PayloadText(response), "moved");
  EXPECT_EQ(response->GetHeaderValue(S("LOCATION")), S("http://" + plainBase + "/leak"));
  // Gives the plain listener one connection to record, so the parent's wait has something to find.
  // It comes after the redirect so that a wrongly followed one would be ahead of it.
  const auto direct = Get("http://" + plainBase + "/direct");
  ASSERT_NE(direct, nullptr);
  morva::testing::FinishChild();
}

}  // namespace
}  // namespace keln
