// Proxies: a named proxy with the "<local>" bypass decided per request and per hop, the
// environment's proxy for the automatic access type, basic proxy credentials, and the
// failures of a proxy that is not there or wants credentials.
#include <gtest/gtest.h>
#include <winhttp.h>
#include <winhttp_layer/Trust.h>

#include <cstdlib>

#include "Exchange.h"
#include "HttpPeer.h"
#include "PeerSessionTest.h"
#include "ProxyDecision.h"
#include "ProxyPeer.h"
#include "TempDir.h"

namespace winhttp_test {
namespace {

using peers::HttpPeer;
using peers::ProxyPeer;

// The variables the automatic access type reads, and the extra trust file, cleared
// around each test.
class ProxyEnvironment {
 public:
  ProxyEnvironment() { Clear(); }
  ~ProxyEnvironment() { Clear(); }
  void Set(const char* inName, const std::string& inValue) { setenv(inName, inValue.c_str(), 1); }

 private:
  static void Clear() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    winhttp_layer::SetExtraTrustFile("");
  }
};

class ProxyTest : public PeerSessionTest {
 protected:
  static void SetUpTestSuite() {
    PeerSessionTest::SetUpTestSuite();
    sProxy = new ProxyPeer();
    sAuthProxy = new ProxyPeer("proxyuser", "proxypass");
  }
  static void TearDownTestSuite() {
    delete sAuthProxy;
    delete sProxy;
    PeerSessionTest::TearDownTestSuite();
  }

  std::unique_ptr<Exchange> Run(const std::string& inUrl, ExchangeOptions inOptions = {}) {
    return RunToEnd(inUrl, std::move(inOptions));
  }

  static bool WentThroughProxy(const Exchange& inExchange) {
    return inExchange.Body().find(ProxyPeer::kViaName) != std::string::npos;
  }

  static std::string LocalhostUrl(const std::string& inPath) {
    return "http://localhost:" + std::to_string(sPeer->Port()) + inPath;
  }

  static ProxyPeer* sProxy;
  static ProxyPeer* sAuthProxy;
  ProxyEnvironment mEnvironment;
};

ProxyPeer* ProxyTest::sProxy = nullptr;
ProxyPeer* ProxyTest::sAuthProxy = nullptr;

TEST_F(ProxyTest, NamedProxyCarriesAddressesAndLocalNamesBypassIt) {
  ExchangeOptions options;
  options.proxy = sProxy->Address();
  auto byAddress = Run(sPeer->Url("/echo"), options);
  EXPECT_EQ(byAddress->StatusCode(), 200u);
  EXPECT_TRUE(WentThroughProxy(*byAddress)) << byAddress->Body();

  auto byLocalName = Run(LocalhostUrl("/echo"), options);
  EXPECT_EQ(byLocalName->StatusCode(), 200u);
  EXPECT_FALSE(WentThroughProxy(*byLocalName)) << byLocalName->Body();

  auto direct = Run(sPeer->Url("/echo"));
  EXPECT_FALSE(WentThroughProxy(*direct)) << direct->Body();
}

TEST_F(ProxyTest, ProxiesGetNoHeadersOfLibcurlsOwn) {
  // The peer itself stands in for the proxy, so the request head is echoed as it reached
  // the proxy.
  ExchangeOptions options;
  options.proxy = "127.0.0.1:" + std::to_string(sPeer->Port());
  options.proxyUser = "proxyuser";
  options.proxyPassword = "proxypass";
  options.headerLines = {"X-Mine: 1"};
  auto exchange = Run("http://example.invalid:8080/echo", options);
  EXPECT_EQ(exchange->StatusCode(), 200u);
  EXPECT_EQ(exchange->Body(),
            "GET http://example.invalid:8080/echo HTTP/1.1\r\n"
            "Host: example.invalid:8080\r\n"
            "Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cGFzcw==\r\n"
            "X-Mine: 1\r\n"
            "\r\n");
}

TEST_F(ProxyTest, ProxyIsDecidedAgainForEachRedirectHop) {
  ExchangeOptions options;
  options.proxy = "http://" + sProxy->Address();
  // The first hop names an address and goes through the proxy; the second names a local
  // host and goes direct.
  auto exchange = Run(sPeer->Url("/redirect-to?code=302&location=" + LocalhostUrl("/echo")), options);
  EXPECT_EQ(exchange->StatusCode(), 200u);
  EXPECT_NE(exchange->Last(WINHTTP_CALLBACK_STATUS_REDIRECT).rawHeaders.find(ProxyPeer::kViaName),
            std::string::npos)
      << exchange->Last(WINHTTP_CALLBACK_STATUS_REDIRECT).rawHeaders;
  EXPECT_FALSE(WentThroughProxy(*exchange)) << exchange->Body();

  auto staying = Run(sPeer->Url("/redirect-to?code=302&location=/echo"), options);
  EXPECT_TRUE(WentThroughProxy(*staying)) << staying->Body();
}

TEST_F(ProxyTest, AutomaticAccessFollowsTheEnvironment) {
  mEnvironment.Set("http_proxy", "http://" + sProxy->Address());
  auto proxied = Run(sPeer->Url("/echo"));
  EXPECT_TRUE(WentThroughProxy(*proxied)) << proxied->Body();

  mEnvironment.Set("no_proxy", "127.0.0.1");
  auto exempt = Run(sPeer->Url("/echo"));
  EXPECT_FALSE(WentThroughProxy(*exempt)) << exempt->Body();

  // A session without a proxy ignores the environment.
  HINTERNET direct = OpenSession(WINHTTP_ACCESS_TYPE_NO_PROXY);
  unsetenv("no_proxy");
  {
    Exchange exchange(direct, sPeer->Url("/echo"));
    ASSERT_TRUE(exchange.Send());
    ASSERT_TRUE(exchange.WaitDone());
    EXPECT_FALSE(WentThroughProxy(exchange)) << exchange.Body();
  }
  WinHttpCloseHandle(direct);
}

TEST_F(ProxyTest, ProxyCredentialsAnswerAProxyThatAsksForThem) {
  ExchangeOptions options;
  options.proxy = sAuthProxy->Address();
  auto anonymous = Run(sPeer->Url("/echo"), options);
  EXPECT_EQ(anonymous->StatusCode(), 407u);
  EXPECT_NE(anonymous->RawHeaders().find("Proxy-Authenticate: Basic"), std::string::npos)
      << anonymous->RawHeaders();

  options.proxyUser = "proxyuser";
  options.proxyPassword = "wrong";
  auto wrong = Run(sPeer->Url("/echo"), options);
  // tinyproxy answers wrong credentials with 401 rather than 407; either way the
  // request stops at the proxy.
  EXPECT_TRUE(wrong->StatusCode() == 401u || wrong->StatusCode() == 407u) << wrong->StatusCode();
  EXPECT_EQ(wrong->Body().find("GET /echo"), std::string::npos);

  options.proxyPassword = "proxypass";
  auto granted = Run(sPeer->Url("/echo"), options);
  EXPECT_EQ(granted->StatusCode(), 200u);
  EXPECT_TRUE(WentThroughProxy(*granted)) << granted->Body();
  // The credentials are the proxy's: the server never sees them.
  EXPECT_EQ(granted->Body().find("Proxy-Authorization"), std::string::npos) << granted->Body();
}

TEST_F(ProxyTest, ProxyThatIsNotThereIsARequestError) {
  ExchangeOptions options;
  options.proxy = "127.0.0.1:" + std::to_string(peers::FreeLoopbackPort());
  auto exchange = Run(sPeer->Url("/echo"), options);
  const Event error = exchange->Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
  EXPECT_EQ(error.error, static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
  EXPECT_EQ(error.api, static_cast<DWORD>(API_SEND_REQUEST));

  options.proxy = "nonexistent.invalid:3128";
  auto unnamed = Run(sPeer->Url("/echo"), options);
  EXPECT_EQ(unnamed->Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR).error,
            static_cast<DWORD>(ERROR_WINHTTP_NAME_NOT_RESOLVED));
}

TEST_F(ProxyTest, TunnelsCarryTlsAndATunnelRefusalIsA407Response) {
  peers::TlsIdentity identity;
  HttpPeer secure(identity);
  winhttp_layer::SetExtraTrustFile(identity.CertificateFile());
  ExchangeOptions options;
  options.proxy = sProxy->Address();
  auto tunnelled = Run(secure.Url("/fixed?size=5000"), options);
  EXPECT_EQ(tunnelled->StatusCode(), 200u);
  EXPECT_EQ(tunnelled->BodyLength(), 5000u);
  EXPECT_TRUE(tunnelled->BodyIsPattern());

  options.proxy = sAuthProxy->Address();
  auto refused = Run(secure.Url("/fixed?size=5000"), options);
  EXPECT_EQ(refused->StatusCode(), 407u);
  EXPECT_EQ(refused->RawHeaders().rfind("HTTP/1.", 0), 0u) << refused->RawHeaders();
  EXPECT_EQ(refused->BodyLength(), 0u);

  options.proxyUser = "proxyuser";
  options.proxyPassword = "proxypass";
  auto granted = Run(secure.Url("/fixed?size=5000"), options);
  EXPECT_EQ(granted->StatusCode(), 200u);
  EXPECT_EQ(granted->BodyLength(), 5000u);
}

TEST(ProxyDecisionTest, LocalMeansNamesWithoutADot) {
  struct Case {
    const char* list;
    const char* host;
    bool bypassed;
  };
  const Case cases[] = {
      {"<local>", "localhost", true},
      {"<local>", "intranet", true},
      {"<local>", "LOCALHOST", true},
      {"<local>", "127.0.0.1", false},
      {"<local>", "[::1]", false},
      {"<local>", "example.com", false},
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "example.com", false},
      {"other; <local>", "box", true},
      {"Example.COM", "example.com", true},
      {"", "localhost", false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(winhttp::BypassListMatches(test.list, test.host), test.bypassed)
        << test.list << " " << test.host;
  }
}

}  // namespace
}  // namespace winhttp_test
