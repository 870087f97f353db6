// TLS: peers and host names are verified, an extra trust file can be added (set, or read
// from the environment once as the layer starts), and a failed verification is a
// secure-failure notification followed by a request error 12175.
#include <gtest/gtest.h>
#include <winhttp.h>
#include <winhttp_layer/Trust.h>

#include <cstdlib>

#include "Exchange.h"
#include "HttpPeer.h"
#include "RawRecorder.h"
#include "platform/morva/ChildProcess.h"

namespace winhttp_test {
namespace {

using peers::HttpPeer;
using peers::TlsIdentity;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sIdentity = new TlsIdentity();
    sPeer = new HttpPeer(*sIdentity);
  }
  static void TearDownTestSuite() {
    delete sPeer;
    delete sIdentity;
  }
  void SetUp() override {
    winhttp_layer::SetExtraTrustFile("");
    mSession = OpenSession();
  }
  void TearDown() override {
    WinHttpCloseHandle(mSession);
    winhttp_layer::SetExtraTrustFile("");
  }

  std::unique_ptr<Exchange> Run(const std::string& inUrl) {
    auto exchange = std::make_unique<Exchange>(mSession, inUrl);
    EXPECT_TRUE(exchange->Send());
    EXPECT_TRUE(exchange->WaitDone());
    return exchange;
  }

  static void ExpectSecureFailure(const Exchange& inExchange, DWORD inFlags) {
    const std::vector<DWORD> statuses = inExchange.Statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_SECURE_FAILURE));
    EXPECT_EQ(statuses[1], static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR));
    EXPECT_EQ(inExchange.Last(WINHTTP_CALLBACK_STATUS_SECURE_FAILURE).value, inFlags);
    const Event error = inExchange.Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
    EXPECT_EQ(error.error, static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE));
    EXPECT_EQ(error.api, static_cast<DWORD>(API_SEND_REQUEST));
  }

  static TlsIdentity* sIdentity;
  static HttpPeer* sPeer;
  HINTERNET mSession = nullptr;
};

TlsIdentity* TlsTest::sIdentity = nullptr;
HttpPeer* TlsTest::sPeer = nullptr;

TEST_F(TlsTest, ExtraTrustFileLetsThePeerIn) {
  winhttp_layer::SetExtraTrustFile(sIdentity->CertificateFile());
  auto exchange = Run(sPeer->Url("/fixed?size=200000"));
  EXPECT_EQ(exchange->StatusCode(), 200u);
  EXPECT_EQ(exchange->BodyLength(), 200000u);
  EXPECT_TRUE(exchange->BodyIsPattern());

  // The host name is checked too: "localhost" is in the certificate.
  auto byName = Run("https://localhost:" + std::to_string(sPeer->Port()) + "/fixed?size=10");
  EXPECT_EQ(byName->StatusCode(), 200u);
}

TEST_F(TlsTest, RedirectsFromHttpsOnToPlainHttpAreNotFollowed) {
  winhttp_layer::SetExtraTrustFile(sIdentity->CertificateFile());
  peers::RawRecorder plain;
  struct Case {
    const char* what;
    std::string location;
    bool followed;
  } cases[] = {
      {"absolute http", plain.Url("/leak"), false},
      {"http in capitals", "HTTP://127.0.0.1:" + std::to_string(plain.Port()) + "/leak", false},
      {"relative stays https", "/fixed%3Fsize%3D10", true},
      {"absolute https", sPeer->Url("/fixed?size=10"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExchangeOptions options;
    options.headerLines = {"Authorization: Bearer not-for-clear-text"};
    std::string location = c.location;
    // The location travels as a query value.
    for (std::size_t at = location.find('?'); at != std::string::npos; at = location.find('?', at))
      location.replace(at, 1, "%3F");
    for (std::size_t at = location.find('='); at != std::string::npos; at = location.find('=', at))
      location.replace(at, 1, "%3D");
    Exchange exchange(mSession, sPeer->Url("/redirect_to?code=302&location=" + location), options);
    ASSERT_TRUE(exchange.Send());
    ASSERT_TRUE(exchange.WaitDone());
    const bool redirected = exchange.Last(WINHTTP_CALLBACK_STATUS_REDIRECT).status != 0;
    EXPECT_EQ(redirected, c.followed);
    EXPECT_EQ(exchange.StatusCode(), c.followed ? 200u : 302u);
    if (!c.followed) {
      // The redirect response itself is what the caller reads.
      EXPECT_EQ(exchange.Body(), "moved");
      EXPECT_NE(exchange.RawHeaders().find("\r\nLocation: " + c.location + "\r\n"), std::string::npos);
    }
  }
  // Nothing reached the plain listener: the first connection it sees is this one.
  Exchange direct(mSession, plain.Url("/direct"));
  ASSERT_TRUE(direct.Send());
  ASSERT_TRUE(direct.WaitDone());
  const auto connections = plain.WaitForConnections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].rfind("GET /direct ", 0), 0u) << connections[0];
}

TEST_F(TlsTest, UntrustedPeerIsASecureFailure) {
  auto exchange = Run(sPeer->Url("/fixed?size=10"));
  ExpectSecureFailure(*exchange, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
}

// Transfers are reused from one request to the next: each takes the trust setting as it
// stands when it starts, however often it changes.
TEST_F(TlsTest, EachRequestTakesTheTrustSettingAsItStands) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    winhttp_layer::SetExtraTrustFile(sIdentity->CertificateFile());
    EXPECT_EQ(Run(sPeer->Url("/fixed?size=10"))->StatusCode(), 200u);
    winhttp_layer::SetExtraTrustFile("");
    ExpectSecureFailure(*Run(sPeer->Url("/fixed?size=10")), WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
  }
}

TEST_F(TlsTest, CertificateForAnotherNameIsASecureFailure) {
  TlsIdentity elsewhere({"DNS:elsewhere.example"});
  HttpPeer peer(elsewhere);
  winhttp_layer::SetExtraTrustFile(elsewhere.CertificateFile());
  auto exchange = Run(peer.Url("/fixed?size=10"));
  ExpectSecureFailure(*exchange, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
}

TEST_F(TlsTest, PlainServerBehindAnHttpsUrlIsASecureFailure) {
  HttpPeer plain;
  auto exchange = Run("https://127.0.0.1:" + std::to_string(plain.Port()) + "/fixed?size=10");
  ExpectSecureFailure(*exchange, WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR);
}

// The environment is read as the layer starts, never again: a host changing it later
// (on any thread) does not race the I/O thread, and changes nothing.
TEST_F(TlsTest, TheEnvironmentIsNotReadAfterTheStart) {
  setenv(winhttp_layer::kExtraTrustFileVariable, sIdentity->CertificateFile().c_str(), 1);
  setenv("KELN_CA_FILE", sIdentity->CertificateFile().c_str(), 1);  // a library's name, not the layer's
  auto exchange = Run(sPeer->Url("/fixed?size=10"));
  unsetenv(winhttp_layer::kExtraTrustFileVariable);
  unsetenv("KELN_CA_FILE");
  ExpectSecureFailure(*exchange, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
}

constexpr const char* kPeerUrlVariable = "WINHTTP_TEST_PEER_URL";

TEST(TlsAtStart, TheEnvironmentsTrustFileIsReadAsTheLayerStarts) {
  if (!morva::testing::InChildProcess()) {
    TlsIdentity identity;
    HttpPeer peer(identity);
    EXPECT_EQ(morva::testing::RunTestInChild(
                  "TlsAtStart.TheEnvironmentsTrustFileIsReadAsTheLayerStarts",
                  {std::string(winhttp_layer::kExtraTrustFileVariable) + "=" + identity.CertificateFile(),
                   std::string(kPeerUrlVariable) + "=" + peer.Url("/fixed?size=10")}),
              morva::testing::kChildPassed);
    return;
  }
  HINTERNET session = OpenSession();
  EXPECT_EQ(winhttp_layer::ExtraTrustFile(), std::getenv(winhttp_layer::kExtraTrustFileVariable));
  unsetenv(winhttp_layer::kExtraTrustFileVariable);  // already read
  Exchange exchange(session, std::getenv(kPeerUrlVariable));
  EXPECT_TRUE(exchange.Send());
  EXPECT_TRUE(exchange.WaitDone());
  EXPECT_EQ(exchange.StatusCode(), 200u);
  WinHttpCloseHandle(session);
  morva::testing::FinishChild();
}

}  // namespace
}  // namespace winhttp_test
