// keln-test-label: thread
// The layer's HTTP server against libcurl and raw sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "PionTestSupport.h"

namespace pion_test {
namespace {

// Answers with the resource that pion saw, so a test can tell which handler ran.
pion::http::server::request_handler_t Named(const std::string& name) {
  // The name is captured by value, so the handler keeps its own copy after Named() has returned.
  // The name and the resource go into the body together: "api" asked for "/api/" answers "api
  // /api/".
  return [name](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
    WriteText(request, conn, name + " " + request->get_resource());
  };
}

// A target matches a stored text when it equals it or goes on with a slash, and the longest match
// wins. "/api/items/1" fits the empty text, "/api" and "/api/items", so "items" answers. "/apiary"
// begins with "/api" but goes on with "a", so it falls to root. Case counts, "%2F" is not taken
// for a slash, and the query plays no part in the match.
TEST(PionServer, ResourcesMatchTheLongestStoredPrefixFollowedBySlash) {
  TestServer t;
  t.server.add_resource("/api", Named("api"));
  t.server.add_resource("/api/items/", Named("items"));  // stored as /api/items
  t.server.add_resource("/api/items", Named("second"));  // not replacing the first
  t.server.add_resource("/", Named("root"));             // the empty text
  t.server.add_resource("/x", Named("x"));
  // The trailing slash is dropped on removal as it is on adding, so this takes away "/x" and a
  // later request for it falls to root.
  t.server.remove_resource("/x/");
  // Each target below starts with a slash and so fits the empty text at least; an answer starting
  // with "none" would show that the root resource had failed to match.
  t.server.set_not_found_handler(Named("none"));
  t.Start();
  struct Case {
    const char* target;
    const char* answer;
  } cases[] = {
      {"/api", "api /api"},
      {"/api/", "api /api/"},
      {"/api/items/1", "items /api/items/1"},
      {"/api/items", "items /api/items"},
      {"/apiary", "root /apiary"},
      {"/API", "root /API"},
      {"/api%2Fitems/1", "root /api%2Fitems/1"},
      {"/api?x=/api/items", "api /api"},
      {"/", "root /"},
      {"/x", "root /x"},
      {"/elsewhere/deep", "root /elsewhere/deep"},
  };
  CurlClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // CURLOPT_PATH_AS_IS keeps curl from tidying dot segments out of the path, so the server gets
    // the target as the table spells it.
    const Fetched f =
        client.Fetch(t.Url(c.target), [](CURL* easy) { curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L); });
    ASSERT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, c.answer);
  }
  // Both spellings of the items path are logged under the stripped text, hence two entries
  // although just the first handler serves. The counts are lower bounds because the log book is
  // one shared instance that these tests do not clear.
  EXPECT_GE(LogBook::Instance().Count("Added request handler for HTTP resource: /api/items"), 2u);
  EXPECT_GE(LogBook::Instance().Count("Removed request handler for HTTP resource: /x"), 1u);
}

// The target "*" has no leading slash, so even the empty text stored for "/" does not match it and
// the not-found handler answers.
TEST(PionServer, TargetsOutsideTheRootReachTheNotFoundHandler) {
  TestServer t;
  t.server.add_resource("/", Named("root"));
  t.server.set_not_found_handler(Named("none"));
  t.Start();
  RawClient raw(t.Port());
  // A raw socket sends the target exactly as written. "Connection: close" makes the server end the
  // stream after its answer, which is what ReadUntilClosed() waits for.
  ASSERT_TRUE(raw.Send("GET * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::string all;
  ASSERT_TRUE(raw.ReadUntilClosed(all));
  EXPECT_NE(all.find("none *"), std::string::npos) << all;
}

TEST(PionServer, DefaultNotFoundPageAndEmptyHandler) {
  TestServer t;
  t.Start();
  CurlClient client;
  const Fetched page =
      client.Fetch(t.Url("/missing/<b>"), [](CURL* easy) { curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L); });
  EXPECT_EQ(page.status, 404);
  // The default page quotes the target, so its angle brackets must come back as entities and not
  // as markup.
  EXPECT_NE(page.body.find("/missing/&lt;b&gt;"), std::string::npos) << page.body;

  // Without a not-found handler no one answers: the connection closes at once.
  t.server.set_not_found_handler({});
  // This request does not ask for a close, so the end of the stream within five seconds is the
  // server's own doing. The handler was cleared while the server was listening, and the new
  // setting applies to this connection.
  RawClient raw(t.Port());
  ASSERT_TRUE(raw.Send("GET /missing HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string all;
  EXPECT_TRUE(raw.ReadUntilClosed(all, std::chrono::seconds(5)));
  EXPECT_EQ(all, "");
}

TEST(PionServer, KeptAliveConnectionIsReused) {
  TestServer t;
  t.server.add_resource("/k", Reply("kept"));
  t.Start();
  CurlClient client;
  const Fetched first = client.Fetch(t.Url("/k"));
  const Fetched second = client.Fetch(t.Url("/k"));
  EXPECT_EQ(first.body, "kept");
  EXPECT_EQ(second.body, "kept");
  EXPECT_EQ(first.newConnections, 1);
  EXPECT_EQ(second.newConnections, 0);
  EXPECT_NE(first.head.find("Connection: Keep-Alive\r\n"), std::string::npos) << first.head;

  // HTTP/1.0 and "Connection: close" are never kept.
  for (const char* request :
       {"GET /k HTTP/1.0\r\n\r\n", "GET /k HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n"}) {
    SCOPED_TRACE(request);
    RawClient raw(t.Port());
    ASSERT_TRUE(raw.Send(request));
    std::string all;
    ASSERT_TRUE(raw.ReadUntilClosed(all));
    EXPECT_NE(all.find("Connection: close\r\nContent-Length: 4\r\n\r\nkept"), std::string::npos) << all;
  }
}

TEST(PionServer, PipelinedRequestsAreAnsweredInOrder) {
  TestServer t;
  t.server.add_resource("/p",
                        [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
                          WriteText(request, conn,
                                    request->get_query("n") + ":" +
                                        std::string(request->get_content(), request->get_content_length()));
                        });
  t.Start();
  RawClient raw(t.Port());
  std::string burst;
  for (int i = 0; i < 20; ++i) {
    const std::string body = "body" + std::to_string(i);
    // Some clients end a body with a CRLF of their own; it must not spoil the next request.
    burst += "POST /p?n=" + std::to_string(i) +
             " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
             (i % 2 ? "\r\n" : "");
  }
  burst +=
      "GET /p?n=last HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  ASSERT_TRUE(raw.Send(burst));
  std::string pending;
  for (int i = 0; i <= 20; ++i) {
    std::string response;
    ASSERT_TRUE(raw.ReadResponse(pending, response)) << i;
    const std::string expected = i < 20 ? std::to_string(i) + ":body" + std::to_string(i) : "last:abcde";
    EXPECT_EQ(response.substr(response.size() - expected.size()), expected) << response;
  }
}

TEST(PionServer, ChunkedBodyArrivesWholeAndItsTrailersAreNotHeaders) {
  TestServer t;
  t.server.add_resource("/t",
                        [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
                          WriteText(request, conn,
                                    request->get_header("X-Trailer") + "|" +
                                        std::string(request->get_content(), request->get_content_length()));
                        });
  t.Start();
  RawClient raw(t.Port());
  ASSERT_TRUE(
      raw.Send("POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "4;ext=1\r\nbody\r\n0\r\nX-Trailer: late\r\n\r\n"));
  std::string all;
  ASSERT_TRUE(raw.ReadUntilClosed(all));
  EXPECT_EQ(all.substr(all.size() - 9), "\r\n\r\n|body") << all;
}

TEST(PionServer, MalformedRequestsGetTheBadRequestPageAndAClose) {
  TestServer t;
  t.server.add_resource("/", Reply("fine"));
  t.Start();
  const std::string page =
      "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nConnection: close\r\nContent-Length: 168\r\n\r\n"
      "<html><head>\n<title>400 Bad Request</title>\n</head><body>\n<h1>Bad Request</h1>\n"
      "<p>Your browser sent a request that this server could not understand.</p>\n</body></html>\n";
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
      "GET / HTTP/9.x\r\n\r\n",
      "G(T / HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01"
      "b\r\n\r\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    RawClient raw(t.Port());
    ASSERT_TRUE(raw.Send(request));
    std::string all;
    ASSERT_TRUE(raw.ReadUntilClosed(all));
    EXPECT_EQ(MaskDates(all), page);
  }
}

TEST(PionServer, OversizeHeadsGet431) {
  TestServer t;
  t.server.add_resource("/", Reply("fine"));
  t.Start();
  std::string manyFields = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 101; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  manyFields += "\r\n";
  const std::string longValue = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
  const std::string longTarget = "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string& request : {manyFields, longValue, longTarget}) {
    SCOPED_TRACE(request.size());
    RawClient raw(t.Port());
    raw.Send(request);
    std::string all;
    ASSERT_TRUE(raw.ReadUntilClosed(all));
    EXPECT_EQ(MaskDates(all).rfind(
                  "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: <date>\r\nConnection: close\r\n", 0),
              0u)
        << all;
  }
}

TEST(PionServer, BodyOverTheLimitIsRefusedBeforeItIsRead) {
  TestServer t;
  // Atomic because the handler raises it on a server thread while the test reads it on its own.
  std::atomic<int> served{0};
  // The limit is inclusive: 1000 bytes are served and 1001 are refused.
  t.server.set_max_content_length(1000);
  t.server.add_resource(
      "/up", [&served](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
        ++served;
        WriteText(request, conn, std::to_string(request->get_content_length()));
      });
  t.Start();
  CurlClient client;
  struct Case {
    std::size_t size;
    bool chunked;
    long status;
  } cases[] = {
      {1000, false, 200}, {1001, false, 413}, {1000, true, 200}, {5000, true, 413}, {2000000, false, 413}};
  int expectedServed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    const std::string body(c.size, 'b');
    curl_slist* headers = nullptr;
    // With "Expect: 100-continue" curl holds the body back until the server agrees, so a declared
    // length that is too large can be refused from the head. A chunked request declares no length,
    // so its excess shows up while the chunks arrive.
    headers = curl_slist_append(headers, c.chunked ? "Transfer-Encoding: chunked" : "Expect: 100-continue");
    const Fetched f = client.Fetch(t.Url("/up"), [&](CURL* easy) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      // curl keeps this pointer without copying the bytes, so the body has to live until Fetch()
      // returns. In the chunked cases no size is set and curl measures the text with strlen(),
      // which works because it holds no zero byte.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      if (!c.chunked)
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // curl would wait a second for 100 Continue if none came.
      curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 15000L);
    });
    // curl borrows the header list during the transfer, so it may be freed after Fetch() and not
    // before.
    curl_slist_free_all(headers);
    EXPECT_EQ(f.status, c.status);
    if (c.status == 200) {
      ++expectedServed;
      EXPECT_EQ(f.body, std::to_string(c.size));
    } else {
      // A refused body may still be on its way, and its bytes could be taken for the next request
      // if the connection were kept.
      EXPECT_NE(f.head.find("Connection: close"), std::string::npos) << f.head;
    }
  }
  // Two cases reach the handler, the plain and the chunked body of 1000 bytes. A refused upload
  // must not have run it at all.
  EXPECT_EQ(served.load(), expectedServed);
}

TEST(PionServer, ExpectContinueIsAnsweredOnlyForAnAcceptableBody) {
  TestServer t;
  t.server.set_max_content_length(10);
  t.server.add_resource(
      "/e", [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
        WriteText(request, conn, std::string(request->get_content(), request->get_content_length()));
      });
  t.Start();
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  {
    RawClient raw(t.Port());
    ASSERT_TRUE(raw.Send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(raw.ReadAtLeast(got, interim.size()));
    EXPECT_EQ(got, interim);
    ASSERT_TRUE(raw.Send("abcd"));
    std::string pending, response;
    ASSERT_TRUE(raw.ReadResponse(pending, response));
    EXPECT_EQ(response.substr(response.size() - 4), "abcd");
  }
  {
    RawClient raw(t.Port());
    ASSERT_TRUE(
        raw.Send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n"));
    std::string all;
    ASSERT_TRUE(raw.ReadUntilClosed(all));
    EXPECT_EQ(
        MaskDates(all).rfind("HTTP/1.1 413 Payload Too Large\r\nDate: <date>\r\nConnection: close\r\n", 0),
        0u)
        << all;
  }
}

TEST(PionServer, LargeUploadsArriveWhole) {
  TestServer t;
  t.server.set_max_content_length(16u * 1024 * 1024);
  t.server.add_resource(
      "/up", [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < request->get_content_length(); ++i) {
          sum = sum * 31 + static_cast<unsigned char>(request->get_content()[i]);
        }
        WriteText(request, conn, std::to_string(request->get_content_length()) + ":" + std::to_string(sum));
      });
  t.Start();
  std::string body(5u * 1024 * 1024 + 17, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 7919) >> 3);
    sum = sum * 31 + static_cast<unsigned char>(body[i]);
  }
  CurlClient client;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    curl_slist* headers = chunked ? curl_slist_append(nullptr, "Transfer-Encoding: chunked") : nullptr;
    const Fetched f = client.Fetch(t.Url("/up"), [&](CURL* easy) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    });
    curl_slist_free_all(headers);
    EXPECT_EQ(f.body, std::to_string(body.size()) + ":" + std::to_string(sum));
  }
}

TEST(PionServer, HeadResponsesKeepTheLengthAndSendNoBody) {
  TestServer t;
  t.server.add_resource("/h", Reply("twelve bytes"));
  t.Start();
  RawClient raw(t.Port());
  ASSERT_TRUE(raw.Send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\nGET /h HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string all;
  std::string expected =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nConnection: Keep-Alive\r\nContent-Length: 12\r\n\r\n"
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nConnection: Keep-Alive\r\nContent-Length: 12\r\n\r\ntwelve bytes";
  ASSERT_TRUE(raw.ReadAtLeast(all, expected.size() + 2 * (29 - 6)));
  EXPECT_EQ(MaskDates(all), expected);
}

TEST(PionServer, FramingHeadersAreTheWritersOwn) {
  TestServer t;
  t.server.add_resource("/f",
                        [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
                          auto writer = pion::http::response_writer::create(
                              conn, request, [conn](const boost::system::error_code&) { conn->finish(); });
                          writer->get_response().set_status_code(409);
                          writer->get_response().add_header("content-length", "999");
                          writer->get_response().add_header("X-Split", "a\r\nInjected: yes");
                          writer->get_response().add_header("X-Kept", "1");
                          writer->get_response().add_header("X-Kept", "2");
                          static const char body[] = "abc";
                          writer->write_no_copy(body, 3);
                          writer->write_no_copy(body, 0);
                          writer->write_no_copy(std::string(body + 1, 0));
                          writer->send();
                          writer->send();
                        });
  t.Start();
  RawClient raw(t.Port());
  ASSERT_TRUE(raw.Send("GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all;
  ASSERT_TRUE(raw.ReadUntilClosed(all));
  EXPECT_EQ(all.rfind("HTTP/1.1 409 OK\r\n", 0), 0u) << all;
  EXPECT_EQ(all.find("Injected"), std::string::npos) << all;
  EXPECT_EQ(all.find("999"), std::string::npos) << all;
  EXPECT_NE(all.find("X-Kept: 2\r\nX-Kept: 1\r\n"), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 24), "Content-Length: 3\r\n\r\nabc");
}

// The IMF-fixdate of each second from `from` to `to`, formatted here under the "C" rules.
std::vector<std::string> DatesBetween(std::time_t from, std::time_t to) {
  std::vector<std::string> dates;
  for (std::time_t t = from; t <= to; ++t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    dates.emplace_back(text);
  }
  return dates;
}

std::vector<std::string> DateValues(const std::string& wire) {
  std::string lower = wire;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> values;
  for (std::size_t at = lower.find("\r\ndate: "); at != std::string::npos;
       at = lower.find("\r\ndate: ", at + 1)) {
    const std::size_t start = at + 8;
    values.push_back(wire.substr(start, wire.find("\r\n", start) - start));
  }
  return values;
}

TEST(PionServer, EveryAnswerCarriesOneDate) {
  TestServer t;
  t.server.add_resource("/dated", Reply("dated"));
  t.server.add_resource("/own",
                        [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
                          auto writer = pion::http::response_writer::create(
                              conn, request, [conn](const boost::system::error_code&) { conn->finish(); });
                          writer->get_response().add_header("DATE", "Tue, 01 Jan 2030 00:00:00 GMT");
                          writer->send();
                        });
  t.server.add_resource("/raise", [](const pion::http::request_ptr&, const pion::tcp::connection_ptr&) {
    throw std::runtime_error("raised");
  });
  t.server.set_not_found_handler(&pion::http::server::handle_not_found_request);
  t.Start();
  struct Case {
    const char* request;
    const char* status;
    const char* ownDate;
  } cases[] = {
      {"GET /dated HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 ", nullptr},
      {"HEAD /dated HTTP/1.0\r\n\r\n", "HTTP/1.1 200 ", nullptr},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 ", nullptr},
      {"GET /raise HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 500 ", nullptr},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400 ", nullptr},
      {"GET /own HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 ",
       "Tue, 01 Jan 2030 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::time_t before = std::time(nullptr);
    RawClient raw(t.Port());
    ASSERT_TRUE(raw.Send(c.request));
    std::string all;
    ASSERT_TRUE(raw.ReadUntilClosed(all));
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(all.rfind(c.status, 0), 0u) << all;
    const std::vector<std::string> dates = DateValues(all.substr(0, all.find("\r\n\r\n") + 2));
    ASSERT_EQ(dates.size(), 1u) << all;
    if (c.ownDate) {
      EXPECT_EQ(dates[0], c.ownDate);
    } else {
      const std::vector<std::string> now = DatesBetween(before, after);
      EXPECT_NE(std::find(now.begin(), now.end(), dates[0]), now.end()) << dates[0];
    }
  }
}

TEST(PionServer, FinishingWithoutAnAnswerClosesTheConnection) {
  TestServer t;
  t.server.add_resource("/refused",
                        [](const pion::http::request_ptr&, const pion::tcp::connection_ptr& conn) {
                          conn->finish();
                          conn->finish();  // a second hand-back changes nothing
                        });
  t.Start();
  const auto started = Clock::now();
  RawClient raw(t.Port());
  ASSERT_TRUE(raw.Send("GET /refused HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string all;
  EXPECT_TRUE(raw.ReadUntilClosed(all, std::chrono::seconds(5)));
  EXPECT_EQ(all, "");
  // The clock started before the connection was opened, so this bounds connecting, sending and
  // closing together.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST(PionServer, ASecondAnswerToOneRequestIsDropped) {
  TestServer t;
  t.server.add_resource("/twice",
                        [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
                          WriteText(request, conn, "first " + request->get_query("n"));
                          WriteText(request, conn, "second " + request->get_query("n"));
                        });
  t.Start();
  RawClient raw(t.Port());
  ASSERT_TRUE(
      raw.Send("GET /twice?n=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /twice?n=2 HTTP/1.1\r\nHost: x\r\nConnection: "
               "close\r\n\r\n"));
  std::string all;
  ASSERT_TRUE(raw.ReadUntilClosed(all));
  EXPECT_EQ(MaskDates(all),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nConnection: Keep-Alive\r\nContent-Length: 7\r\n\r\nfirst 1"
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nConnection: close\r\nContent-Length: 7\r\n\r\nfirst 2");
}

TEST(PionServer, HandlersThatRaiseGetA500OrAClose) {
  TestServer t;
  t.server.add_resource("/std", [](const pion::http::request_ptr&, const pion::tcp::connection_ptr&) {
    throw std::runtime_error("broken <here>");
  });
  t.server.add_resource("/other",
                        [](const pion::http::request_ptr&, const pion::tcp::connection_ptr&) { throw 42; });
  t.Start();
  CurlClient client;
  const Fetched page = client.Fetch(t.Url("/std"));
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("broken &lt;here&gt;"), std::string::npos) << page.body;
  EXPECT_GE(LogBook::Instance().Count("HTTP request handler: broken <here>"), 1u);
  RawClient raw(t.Port());
  ASSERT_TRUE(raw.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string all;
  EXPECT_TRUE(raw.ReadUntilClosed(all, std::chrono::seconds(5)));
  EXPECT_EQ(all, "");
}

TEST(PionServer, PortZeroIsReplacedByTheChosenPort) {
  TestServer t;
  // Port 0 asks the system for a free port, so the number is known after the start and not before.
  EXPECT_EQ(t.Port(), 0);
  t.Start();
  EXPECT_NE(t.Port(), 0);
  t.server.start();  // already listening: nothing changes
  // The first server still listens on this port, so the second one's bind fails; start reports
  // that by throwing as well as in the log.
  TestServer second(Loopback(t.Port()));
  EXPECT_THROW(second.Start(), boost::system::system_error);
  EXPECT_GE(LogBook::Instance().Count("Unable to bind to port " + std::to_string(t.Port())), 1u);
}

// Lists the request's parameters as "name=value;" in name order, values of one name newest first.
void EchoQueries(const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
  std::vector<std::pair<std::string, std::string>> all(request->get_queries().begin(),
                                                       request->get_queries().end());
  // Only names are compared, and the sort is stable, so values of one name keep the order in which
  // the request lists them. Comparing values too would hide that order.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [name, value] : all) text += name + "=" + value + ";";
  WriteText(request, conn, text);
}

TEST(PionServer, QueryFormAndMultipartParametersReachTheRequest) {
  TestServer t;
  t.server.add_resource("/q", &EchoQueries);
  t.Start();
  CurlClient client;
  // In the first case "%41+b" decodes to "A b" and the comma splits "1,2" into two values. Newest
  // first, that gives "a=2;a=1;a=A b;". A body's parameters are added after the query's, so
  // "x=body" comes before "x=url".
  struct Case {
    const char* what;
    std::string target;
    std::string form;  // url-encoded body, when not empty
    bool multipart;
    std::string expected;
  } cases[] = {
      {"query only", "/q?b=2&a=%41+b&a=1,2", "", false, "a=2;a=1;a=A b;b=2;"},
      {"url-encoded body after the query", "/q?x=url", "x=body&y=%3D", false, "x=body;x=url;y==;"},
      {"multipart text fields", "/q?z=0", "", true, "note=hello\r\nworld;z=0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the callback because curl uses the structure during the transfer. It stays
    // null in the cases without multipart, and curl_mime_free() accepts null.
    curl_mime* mime = nullptr;
    const Fetched f = client.Fetch(t.Url(c.target), [&](CURL* easy) {
      if (!c.form.empty()) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, c.form.c_str());
      if (c.multipart) {
        mime = curl_mime_init(easy);
        curl_mimepart* text = curl_mime_addpart(mime);
        curl_mime_name(text, "note");
        // The line break inside the value checks that a part ends at its boundary and not at the
        // first line end.
        curl_mime_data(text, "hello\r\nworld", CURL_ZERO_TERMINATED);
        curl_mime_type(text, "text/plain");
        // This part is not text, so its name must be missing from the expected parameters.
        curl_mimepart* json = curl_mime_addpart(mime);
        curl_mime_name(json, "skipped");
        curl_mime_data(json, "{}", CURL_ZERO_TERMINATED);
        curl_mime_type(json, "application/json");
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
      }
    });
    curl_mime_free(mime);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, c.expected);
  }
}

// The machine's first non-loopback IPv4 address, if it has one.
std::string OtherAddress() {
  boost::asio::io_context context;
  boost::asio::ip::udp::socket probe(context);
  boost::system::error_code ec;
  probe.open(boost::asio::ip::udp::v4(), ec);
  // connect() on UDP sends nothing; it only picks the outgoing interface.
  probe.connect({boost::asio::ip::make_address_v4("10.255.255.1"), 9}, ec);
  // Without a route to that address the connect fails, and the empty result makes the caller skip
  // its test.
  if (ec) return {};
  const auto local = probe.local_endpoint(ec).address();
  if (ec || local.is_loopback() || local.is_unspecified()) return {};
  return local.to_string();
}

TEST(PionServer, LoopbackEndpointRefusesOtherAddresses) {
  const std::string other = OtherAddress();
  if (other.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  TestServer loopbackOnly;
  loopbackOnly.server.add_resource("/", Reply("here"));
  loopbackOnly.Start();
  RawClient outside(loopbackOnly.Port(), other.c_str());
  EXPECT_FALSE(outside.Connected());
  // This second connection proves that the server is up, so the refusal above is due to the
  // address used.
  RawClient inside(loopbackOnly.Port());
  EXPECT_TRUE(inside.Connected());

  // The unspecified IPv4 address listens on all interfaces, so the address refused above is now
  // accepted.
  TestServer everywhere(boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
  everywhere.Start();
  RawClient reached(everywhere.Port(), other.c_str());
  EXPECT_TRUE(reached.Connected());
}

}  // namespace
}  // namespace pion_test
