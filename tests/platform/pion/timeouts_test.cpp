// keln-test-label: thread
// Clients that are slow or silent lose their connection, and others are served meanwhile.
#include <gtest/gtest.h>

#include <thread>

#include "PionTestSupport.h"

namespace pion_test {
namespace {

using std::chrono::milliseconds;

class PionTimeouts : public ::testing::Test {
 protected:
  void SetUp() override {
    pion::tcp::timeouts limits;
    limits.request_head = milliseconds(600);
    limits.progress_window = milliseconds(600);
    limits.min_bytes_per_window = 64;
    t.server.set_timeouts(limits);
    t.server.add_resource("/", Reply("served"));
    t.Start();
  }
  TestServer t;
};

// Sends the bytes one at a time until the server closes; true when it did so within the limit.
bool TrickleUntilClosed(RawClient& raw, const std::string& bytes, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (std::size_t i = 0; Clock::now() < deadline; i = (i + 1) % bytes.size()) {
    if (!raw.Send(bytes.substr(i, 1))) return true;
    std::string got;
    // The pause between bytes is a bounded wait for the close, not a sleep.
    if (raw.ReadUntilClosed(got, milliseconds(100))) return got.empty();
  }
  return false;
}

TEST_F(PionTimeouts, ATricklingHeadIsCutOffAtItsDeadline) {
  RawClient slow(t.Port());
  std::thread other([this] {
    CurlClient client;
    EXPECT_EQ(client.Fetch(t.Url("/")).body, "served");
  });
  const auto started = Clock::now();
  EXPECT_TRUE(TrickleUntilClosed(
      slow, "GET / HTTP/1.1\r\nHost: x\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      std::chrono::seconds(10)));
  EXPECT_GE(Clock::now() - started, milliseconds(500));
  other.join();
}

TEST_F(PionTimeouts, ATricklingBodyIsCutOff) {
  RawClient slow(t.Port());
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  EXPECT_TRUE(TrickleUntilClosed(slow, "body", std::chrono::seconds(10)));
}

TEST_F(PionTimeouts, AnIdleKeptAliveConnectionIsClosed) {
  RawClient idle(t.Port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string pending, response;
  ASSERT_TRUE(idle.ReadResponse(pending, response));
  EXPECT_NE(response.find("Keep-Alive"), std::string::npos);
  std::string rest;
  EXPECT_TRUE(idle.ReadUntilClosed(rest, std::chrono::seconds(10)));
  EXPECT_EQ(rest, "");
}

TEST_F(PionTimeouts, AClientThatStopsReadingLosesTheConnection) {
  static const std::string big(64 * 1024 * 1024, 'x');
  t.server.add_resource("/big",
                        [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
                          auto writer = pion::http::response_writer::create(
                              conn, request, [conn](const boost::system::error_code&) { conn->finish(); });
                          writer->write_no_copy(big.data(), big.size());
                          writer->send();
                        });
  RawClient stalled(t.Port());
  ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Never read: the write stalls once the socket buffers fill, and the server gives up.
  ASSERT_TRUE(LogBook::Instance().WaitFor("Unable to send HTTP response", 1, std::chrono::seconds(15)));
}

}  // namespace
}  // namespace pion_test
