// What the head of a request means: the Host rules, absolute-form targets, and trailers
// that stay out of the head's fields. Read with a raw socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "PionTestSupport.h"

namespace pion_test {
namespace {

const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nConnection: close\r\nContent-Length: 168\r\n\r\n"
    "<html><head>\n<title>400 Bad Request</title>\n</head><body>\n<h1>Bad Request</h1>\n"
    "<p>Your browser sent a request that this server could not understand.</p>\n</body></html>\n";

// Answers "resource|query string|Host|X-Probe|X-Late|Content-Type|fields", the fields
// sorted as name=value pairs joined by ";".
void Describe(const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
  std::vector<std::string> fields;
  for (const auto& field : request->get_queries()) fields.push_back(field.first + "=" + field.second);
  std::sort(fields.begin(), fields.end());
  std::string joined;
  for (const std::string& field : fields) joined += field + ";";
  WriteText(request, conn,
            request->get_resource() + "|" + request->get_query_string() + "|" + request->get_header("Host") +
                "|" + request->get_header("X-Probe") + "|" + request->get_header("X-Late") + "|" +
                request->get_header("Content-Type") + "|" + joined);
}

class PionRequestHead : public ::testing::Test {
 protected:
  void SetUp() override {
    t.server.add_resource("/", &Describe);
    t.Start();
  }
  // Sends the bytes and reads until the server closes; empty when it does not close in time.
  std::string Exchange(const std::string& request) {
    RawClient raw(t.Port());
    EXPECT_TRUE(raw.Send(request));
    std::string all;
    if (!raw.ReadUntilClosed(all, std::chrono::seconds(5))) return "(not closed) " + all;
    return all;
  }
  static std::string BodyOf(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(end + 4);
  }

  TestServer t;
};

TEST_F(PionRequestHead, HostIsRequiredOnceAndValidInHttp11) {
  struct Case {
    std::string version;
    std::string host;  // the Host lines, each with its line end
    bool ok;
  } cases[] = {
      {"HTTP/1.1", "", false},
      {"HTTP/1.1", "Host: a\r\nHost: b\r\n", false},
      {"HTTP/1.1", "Host: a\r\nhost: a\r\n", false},
      {"HTTP/1.1", "Host: a b\r\n", false},
      {"HTTP/1.1", "Host: a/b\r\n", false},
      {"HTTP/1.1", "Host: user@a\r\n", false},
      {"HTTP/1.1", "Host: a:80x\r\n", false},
      {"HTTP/1.1", "Host: a:80:81\r\n", false},
      {"HTTP/1.1", "Host: [::1\r\n", false},
      {"HTTP/1.1", "Host: [zz::1]\r\n", false},
      {"HTTP/1.1", "Host: ::1\r\n", false},
      {"HTTP/1.1", "Host: a%zzb\r\n", false},
      {"HTTP/1.1", "Host: \xc3\xa9.example\r\n", false},
      {"HTTP/1.0", "Host: a\r\nHost: b\r\n", false},
      {"HTTP/1.1", "Host: example.com\r\n", true},
      {"HTTP/1.1", "Host: example.com:8080\r\n", true},
      {"HTTP/1.1", "Host: 127.0.0.1:1\r\n", true},
      {"HTTP/1.1", "Host: [::1]:80\r\n", true},
      {"HTTP/1.1", "Host: [::ffff:10.0.0.1]\r\n", true},
      {"HTTP/1.1", "Host: [v1.fe80::a+en1]\r\n", true},
      {"HTTP/1.1", "Host: a%41b\r\n", true},
      {"HTTP/1.1", "Host:\r\n", true},  // a target without an authority
      {"HTTP/1.0", "", true},
  };
  for (const Case& c : cases) {
    const std::string request =
        "GET /x " + c.version + "\r\n" + c.host + (c.ok ? "Connection: close\r\n" : "") + "\r\n";
    SCOPED_TRACE(request);
    const std::string all = Exchange(request);
    if (c.ok) {
      EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
    } else {
      EXPECT_EQ(MaskDates(all), kBadRequest);
    }
  }
}

TEST_F(PionRequestHead, AbsoluteFormTargetsAreTheirPathAndTheirAuthorityIsTheHost) {
  struct Case {
    std::string line;
    std::string host;      // the Host lines
    std::string expected;  // the body, or empty for the 400 page
  } cases[] = {
      {"GET http://example.com/items/5?x=1 HTTP/1.1", "Host: example.com\r\n",
       "/items/5|x=1|example.com||||x=1;"},
      {"GET HTTP://Example.com:8080/items HTTP/1.1", "Host: other\r\n", "/items||Example.com:8080||||"},
      {"GET https://example.com HTTP/1.1", "Host: example.com\r\n", "/||example.com||||"},
      {"GET http://example.com?a=2 HTTP/1.1", "Host: example.com\r\n", "/|a=2|example.com||||a=2;"},
      {"GET http://example.com/items HTTP/1.0", "", "/items||example.com||||"},
      {"GET /items?y=3 HTTP/1.1", "Host: example.com\r\n", "/items|y=3|example.com||||y=3;"},
      {"GET http://user@example.com/items HTTP/1.1", "Host: example.com\r\n", ""},
      {"GET http:///items HTTP/1.1", "Host: example.com\r\n", ""},
      {"GET http://exa mple/items HTTP/1.1", "Host: example.com\r\n", ""},
      {"GET http://example.com/items HTTP/1.1", "", ""},
  };
  for (const Case& c : cases) {
    const std::string request =
        c.line + "\r\n" + c.host + (c.expected.empty() ? "" : "Connection: close\r\n") + "\r\n";
    SCOPED_TRACE(request);
    const std::string all = Exchange(request);
    if (c.expected.empty()) {
      EXPECT_EQ(MaskDates(all), kBadRequest);
    } else {
      EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
      EXPECT_EQ(BodyOf(all), c.expected);
    }
  }
}

TEST_F(PionRequestHead, ChunkTrailersStayApartFromTheHeaders) {
  const std::string all = Exchange(
      "POST /t HTTP/1.1\r\nHost: h\r\nX-Probe: head\r\nTransfer-Encoding: chunked\r\nConnection: "
      "close\r\n\r\n"
      "6;ext=1\r\na=evil\r\n0\r\nX-Probe: trailer\r\nX-Late: late\r\nHost: other\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
  EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
  // The head's fields alone: a trailer neither adds a field, nor shadows one, nor makes the
  // body a form.
  EXPECT_EQ(BodyOf(all), "/t||h|head|||");
}

}  // namespace
}  // namespace pion_test
