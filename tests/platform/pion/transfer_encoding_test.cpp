// keln-test-label: thread
// A request body framed by a transfer coding other than chunked has no length the
// server can know: it is refused, never served as an empty body.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "PionTestSupport.h"

namespace pion_test {
namespace {

// A server whose one resource echoes the body it was given and counts its calls.
class EchoServer {
 public:
  EchoServer() {
    mServer.server.add_resource(
        "/echo", [this](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
          ++calls;
          const char* content = request->get_content();
          WriteText(request, conn, content ? std::string(content, request->get_content_length()) : "");
        });
    mServer.Start();
  }
  unsigned short Port() const { return mServer.Port(); }

  std::atomic<int> calls{0};

 private:
  TestServer mServer;
};

TEST(PionTransferEncoding, ACodingThatDoesNotEndInChunkedIsABadRequest) {
  struct Case {
    const char* coding;
    const char* body;
  };
  const Case cases[] = {
      {"gzip", "abcd"},
      {"identity", "abcd"},
      {"chunked, gzip", "3\r\nabc\r\n0\r\n\r\n"},
      // The bytes after the head would otherwise be read as a second request.
      {"gzip", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  EchoServer echo;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.coding) + " / " + c.body);
    const int callsBefore = echo.calls.load();
    RawClient client(echo.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + c.coding +
                            "\r\n\r\n" + c.body));
    std::string received;
    EXPECT_TRUE(client.ReadUntilClosed(received));
    EXPECT_EQ(0u, received.rfind("HTTP/1.1 400 Bad Request\r\n", 0)) << received;
    EXPECT_EQ(std::string::npos, received.find("HTTP/1.1 200")) << received;
    EXPECT_EQ(callsBefore, echo.calls.load());
  }
}

TEST(PionTransferEncoding, ChunkedAsTheLastCodingIsServed) {
  EchoServer echo;
  RawClient client(echo.Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n"));
  std::string received;
  EXPECT_TRUE(client.ReadUntilClosed(received));
  EXPECT_EQ(0u, received.rfind("HTTP/1.1 200 OK\r\n", 0)) << received;
  EXPECT_NE(std::string::npos, received.find("\r\n\r\nabc")) << received;
  EXPECT_EQ(1, echo.calls.load());
}

}  // namespace
}  // namespace pion_test
