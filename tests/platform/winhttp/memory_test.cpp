// Backpressure: a reader slower than the network makes the layer pause the transfer
// instead of buffering the body, so a large body needs only a bounded amount of layer
// memory. Requests that wait on their server hold little, until that server has sent a
// large body.
#include <gtest/gtest.h>
#include <winhttp.h>
#include <winhttp_layer/Diagnostics.h>

#include <cstdlib>
#include <vector>

#include "CallbackDownload.h"
#include "Exchange.h"
#include "HttpPeer.h"
#include "support/HeapInUse.h"

namespace winhttp_test {
namespace {

TEST(MemoryTest, HundredMebibyteBodyKeepsTheLayersMemoryBounded) {
  constexpr std::size_t kBodyLength = 100u << 20;
  peers::HttpPeer peer;
  HINTERNET session = OpenSession();
  winhttp_layer::ResetPeakBufferedBodyBytes();
  ExchangeOptions options;
  options.keepBody = false;  // the exchange checks the pattern as it goes
  options.readChunk = 8192;  // many small reads: the peer sends faster than this
  {
    Exchange exchange(session, peer.Url("/fixed?size=" + std::to_string(kBodyLength)), options);
    ASSERT_TRUE(exchange.Send());
    ASSERT_TRUE(exchange.WaitDone(std::chrono::minutes(5)));
    EXPECT_EQ(exchange.StatusCode(), 200u);
    EXPECT_EQ(exchange.BodyLength(), kBodyLength);
    EXPECT_TRUE(exchange.BodyIsPattern());
  }
  WinHttpCloseHandle(session);
  // Without pausing, the buffer would hold most of the body: the reader takes 8 KiB per
  // round trip through the notification pool while the peer writes 1 MiB at a time.
  EXPECT_LE(winhttp_layer::PeakBufferedBodyBytes(), winhttp_layer::BodyBufferBoundPerRequest());
  EXPECT_TRUE(winhttp_layer::WaitForNoLiveRequests(std::chrono::seconds(30)));
  EXPECT_EQ(winhttp_layer::BufferedBodyBytes(), 0u);
}

// The body of one GET on the connect handle, read whole from inside the callback; false
// when the request failed or did not end in time.
bool ReadWhole(HINTERNET inConnect, const std::u16string& inPath, std::string& outBody) {
  CallbackDownload download(inConnect, 65536, true);
  download.Start(inPath);
  if (!download.Wait(kEventTimeout)) return false;
  outBody = download.Body();
  return true;
}

using keln::test::HeapInUse;

// Heap held per request while this many more wait on a server that sends nothing. The
// requests are closed at the end.
double HeapPerWaitingRequest(HINTERNET inConnect, int inCount) {
  std::vector<HINTERNET> requests;
  auto waitUntilHeld = [&] {
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    for (;;) {
      std::string answer;
      if (!ReadWhole(inConnect, u"/stalled", answer)) return false;
      if (std::atoi(answer.c_str()) >= static_cast<int>(requests.size())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  };
  auto issue = [&](int inMore) {
    for (int i = 0; i < inMore; ++i) {
      requests.push_back(WinHttpOpenRequest(inConnect, u"GET", u"/stall_head", nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_REFRESH));
      WinHttpSendRequest(requests.back(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0);
    }
    return waitUntilHeld();
  };
  // What the first batch brings once (pooled transfers, the peer's threads) is not counted.
  double perRequest = -1;
  if (issue(inCount)) {
    const std::size_t before = HeapInUse();
    if (issue(inCount)) perRequest = static_cast<double>(HeapInUse() - before) / inCount;
  }
  for (HINTERNET request : requests) WinHttpCloseHandle(request);
  return perRequest;
}

TEST(MemoryTest, WaitingRequestsHoldLittleUntilTheirServerHasSentALargeBody) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not report the heap in use";
#endif
  constexpr int kWaiting = 40;
  // libcurl's receive buffer dominates: small by default, 128 KiB once large bodies came.
  constexpr double kLittle = 48 * 1024;
  constexpr double kLargeBuffer = 96 * 1024;
  peers::HttpPeer peer;
  HINTERNET session = OpenSession(WINHTTP_ACCESS_TYPE_NO_PROXY);
  HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", peer.Port(), 0);
  HINTERNET other = WinHttpConnect(session, u"127.0.0.1", peer.Port(), 0);

  const double fresh = HeapPerWaitingRequest(connect, kWaiting);
  EXPECT_GT(fresh, 0);
  EXPECT_LT(fresh, kLittle);

  {
    std::string body;
    ASSERT_TRUE(ReadWhole(connect, u"/fixed?size=" + Wide(std::to_string(2u << 20)), body));
    EXPECT_EQ(body.size(), 2u << 20);
  }
  EXPECT_GT(HeapPerWaitingRequest(connect, kWaiting), kLargeBuffer);
  // Another connect handle has seen no large body.
  const double untouched = HeapPerWaitingRequest(other, kWaiting);
  EXPECT_GT(untouched, 0);
  EXPECT_LT(untouched, kLittle);

  WinHttpCloseHandle(other);
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
  EXPECT_TRUE(winhttp_layer::WaitForNoLiveRequests(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace winhttp_test
