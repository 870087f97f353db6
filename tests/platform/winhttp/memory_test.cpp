// Backpressure: a reader slower than the network makes the layer pause the transfer
// instead of buffering the body, so a large body needs only a bounded amount of layer
// memory.
#include <gtest/gtest.h>
#include <winhttp.h>
#include <winhttp_layer/Diagnostics.h>

#include "Exchange.h"
#include "HttpPeer.h"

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

}  // namespace
}  // namespace winhttp_test
