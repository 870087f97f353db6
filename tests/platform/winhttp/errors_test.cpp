// Transfer failures reach the caller as request errors with WinHTTP's codes, reported
// through the call that was waiting: the send, the receive, or the body reads.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winhttp.h>

#include "ErrorMapping.h"
#include "Exchange.h"
#include "HttpPeer.h"
#include "PeerSessionTest.h"
#include "TempDir.h"

namespace winhttp_test {
namespace {

class ErrorsTest : public PeerSessionTest {
 protected:
  Event RunToError(const std::string& inUrl, ExchangeOptions inOptions = {}) {
    Exchange exchange(mSession, inUrl, std::move(inOptions));
    EXPECT_TRUE(exchange.Send());
    EXPECT_TRUE(exchange.WaitDone());
    mLastBodyLength = exchange.BodyLength();
    return exchange.Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
  }

  std::size_t mLastBodyLength = 0;
};

TEST_F(ErrorsTest, FailuresMapToTheirCodesAndTheWaitingCall) {
  ExchangeOptions timeLimited;
  timeLimited.receiveTimeoutMs = 200;
  struct Case {
    std::string name;
    std::string url;
    ExchangeOptions options;
    DWORD api;
    DWORD error;
  };
  const std::string closedPort = "http://127.0.0.1:" + std::to_string(peers::FreeLoopbackPort()) + "/";
  const Case cases[] = {
      {"no response in time", sPeer->Url("/stall-head"), timeLimited, API_RECEIVE_RESPONSE,
       ERROR_WINHTTP_TIMEOUT},
      {"body stalls", sPeer->Url("/stall?size=100000&after=1000"), timeLimited, API_QUERY_DATA_AVAILABLE,
       ERROR_WINHTTP_TIMEOUT},
      {"name not resolved",
       "http://nonexistent.invalid/",
       {},
       API_SEND_REQUEST,
       ERROR_WINHTTP_NAME_NOT_RESOLVED},
      {"nobody listening", closedPort, {}, API_SEND_REQUEST, ERROR_WINHTTP_CANNOT_CONNECT},
      {"reset instead of a response",
       sPeer->Url("/reset"),
       {},
       API_RECEIVE_RESPONSE,
       ERROR_WINHTTP_CONNECTION_ERROR},
      {"reset in the body",
       sPeer->Url("/reset-after?size=100000&after=5000"),
       {},
       API_QUERY_DATA_AVAILABLE,
       ERROR_WINHTTP_CONNECTION_ERROR},
      {"nothing received",
       sPeer->Url("/close"),
       {},
       API_RECEIVE_RESPONSE,
       ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"not HTTP", sPeer->Url("/garbage"), {}, API_RECEIVE_RESPONSE, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
  };
  for (const Case& test : cases) {
    const Event error = RunToError(test.url, test.options);
    EXPECT_EQ(error.status, static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)) << test.name;
    EXPECT_EQ(error.error, test.error) << test.name;
    EXPECT_EQ(error.api, test.api) << test.name;
  }
}

TEST_F(ErrorsTest, ServerThatStopsReadingTheBodyMeetsTheSendTimeout) {
  HINTERNET session = OpenSession();
  ASSERT_TRUE(WinHttpSetTimeouts(session, 0, 60000, 300, 60000));
  ExchangeOptions options;
  options.verb = "POST";
  options.body = std::string(64 << 20, 'u');  // far more than the socket buffers hold
  options.keepBody = false;
  {
    Exchange exchange(session, sPeer->Url("/stall-upload"), options);
    ASSERT_TRUE(exchange.Send());
    ASSERT_TRUE(exchange.WaitDone());
    const Event error = exchange.Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
    EXPECT_EQ(error.error, static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    EXPECT_EQ(error.api, static_cast<DWORD>(API_SEND_REQUEST));
  }
  WinHttpCloseHandle(session);
}

TEST_F(ErrorsTest, BytesBeforeAFailureAreReadFirst) {
  ExchangeOptions options;
  options.receiveTimeoutMs = 200;
  const Event error = RunToError(sPeer->Url("/stall?size=100000&after=40000"), options);
  EXPECT_EQ(error.error, static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
  EXPECT_EQ(mLastBodyLength, 40000u);
}

TEST_F(ErrorsTest, SlowBodyWithinTheReceiveTimeoutSucceeds) {
  // Each gap is well below the limit, the whole body well above it: the limit is per gap.
  ExchangeOptions options;
  options.receiveTimeoutMs = 2000;
  Exchange exchange(mSession, sPeer->Url("/slow?size=8000&pieces=8&delay_ms=400"), options);
  ASSERT_TRUE(exchange.Send());
  ASSERT_TRUE(exchange.WaitDone());
  EXPECT_EQ(exchange.Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR).status, 0u);
  EXPECT_EQ(exchange.BodyLength(), 8000u);
}

TEST_F(ErrorsTest, ResolveTimeoutAndConnectTimeoutDoNotCutAnAnsweringServer) {
  HINTERNET session = OpenSession();
  ASSERT_TRUE(WinHttpSetTimeouts(session, 5000, 5000, 5000, 5000));
  Exchange exchange(session, sPeer->Url("/fixed?size=10"));
  ASSERT_TRUE(exchange.Send());
  ASSERT_TRUE(exchange.WaitDone());
  EXPECT_EQ(exchange.StatusCode(), 200u);
  exchange.Close();
  WinHttpCloseHandle(session);
}

TEST(ErrorMappingTest, LibcurlResultsBecomeWinHttpCodes) {
  struct Case {
    CURLcode result;
    DWORD error;
  };
  const Case cases[] = {
      {CURLE_OK, ERROR_SUCCESS},
      {CURLE_PARTIAL_FILE, ERROR_SUCCESS},
      {CURLE_OPERATION_TIMEDOUT, ERROR_WINHTTP_TIMEOUT},
      {CURLE_COULDNT_RESOLVE_HOST, ERROR_WINHTTP_NAME_NOT_RESOLVED},
      {CURLE_COULDNT_RESOLVE_PROXY, ERROR_WINHTTP_NAME_NOT_RESOLVED},
      {CURLE_COULDNT_CONNECT, ERROR_WINHTTP_CANNOT_CONNECT},
      {CURLE_RECV_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
      {CURLE_SEND_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
      {CURLE_GOT_NOTHING, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {CURLE_WEIRD_SERVER_REPLY, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {CURLE_TOO_MANY_REDIRECTS, ERROR_WINHTTP_REDIRECT_FAILED},
      {CURLE_PEER_FAILED_VERIFICATION, ERROR_WINHTTP_SECURE_FAILURE},
      {CURLE_SSL_CONNECT_ERROR, ERROR_WINHTTP_SECURE_FAILURE},
      {CURLE_URL_MALFORMAT, ERROR_WINHTTP_INVALID_URL},
      {CURLE_ABORTED_BY_CALLBACK, ERROR_WINHTTP_OPERATION_CANCELLED},
      {CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
      {CURLE_SSH, ERROR_WINHTTP_INTERNAL_ERROR},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(winhttp::MapTransferResult(test.result), test.error) << curl_easy_strerror(test.result);
  }
}

TEST(ErrorMappingTest, SecureFailureFlagsTellTheKindOfFailure) {
  EXPECT_EQ(winhttp::SecureFailureFlags(CURLE_PEER_FAILED_VERIFICATION, 18),
            static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA));
  EXPECT_EQ(winhttp::SecureFailureFlags(CURLE_PEER_FAILED_VERIFICATION, 10),
            static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID));
  EXPECT_EQ(winhttp::SecureFailureFlags(CURLE_PEER_FAILED_VERIFICATION, 1),
            static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID));
  EXPECT_EQ(winhttp::SecureFailureFlags(CURLE_SSL_CONNECT_ERROR, 0),
            static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR));
}

}  // namespace
}  // namespace winhttp_test
