// Requests driven as the transport drives them, against the scripted HTTP peer: the
// order of notifications, bodies of every framing, raw header blocks, request headers on
// the wire, credentials, and the body that ends before its announced length.
#include <gtest/gtest.h>
#include <winhttp.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <future>
#include <iterator>
#include <thread>

#include "Exchange.h"
#include "HttpPeer.h"
#include "PeerSessionTest.h"
#include "RawRecorder.h"

namespace winhttp_test {
namespace {

using peers::Pattern;

class TransferTest : public PeerSessionTest {
 protected:
  std::unique_ptr<Exchange> Run(const std::string& inPathAndQuery, ExchangeOptions inOptions = {}) {
    return RunToEnd(sPeer->Url(inPathAndQuery), std::move(inOptions));
  }

  // Decodes the whole input in a single call. inWindowBits also picks the wrapper zlib expects: 16
  // + 15 for gzip, -15 for raw deflate without header or checksum.
  static std::string Inflate(const std::string& inData, int inWindowBits) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, inWindowBits), Z_OK);
    // Z_FINISH in one call needs room for the entire output: data that decodes to more than 1 MiB
    // would not reach Z_STREAM_END.
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(inData.data()));
    stream.avail_in = static_cast<uInt>(inData.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
  }

  // The request head the peer echoed back: everything before the blank line.
  static std::string EchoedHead(const std::string& inBody) {
    // The + 2 keeps the CRLF of the last header line and drops the blank line. Without a blank
    // line, npos + 2 wraps to 1 and one character is left, which matches no expected head.
    return inBody.substr(0, inBody.find("\r\n\r\n") + 2);
  }
};

TEST_F(TransferTest, NotificationsComeInTheTransportsOrder) {
  auto exchange = Run("/fixed?size=100000");
  const std::vector<DWORD> outline = exchange->Outline();
  ASSERT_GE(outline.size(), 5u);
  EXPECT_EQ(outline[0], WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
  EXPECT_EQ(outline[1], WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
  // Then strict pairs of data-available (n > 0) and read-complete (n), and the final pair
  // with 0.
  const std::vector<Event> events = exchange->Events();
  // Send-complete, headers, at least one pair with data and the closing pair make six.
  ASSERT_GE(events.size(), 6u);
  // Steps from pair to pair. With 8 events i is 2, 4 and 6, and only at 6 does i + 2 equal the
  // size, so only that pair may, and must, have the value 0.
  for (std::size_t i = 2; i + 1 < events.size(); i += 2) {
    EXPECT_EQ(events[i].status, WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) << i;
    EXPECT_EQ(events[i + 1].status, WINHTTP_CALLBACK_STATUS_READ_COMPLETE) << i;
    // Equal values mean that the read took the whole of what had just been announced.
    EXPECT_EQ(events[i].value, events[i + 1].value) << i;
    EXPECT_EQ(events[i].value == 0, i + 2 == events.size()) << i;
  }
  // The loop would pass over a lone event at the end; an even count rules one out.
  EXPECT_EQ(events.size() % 2, 0u);
  EXPECT_EQ(exchange->StatusCode(), 200u);
  EXPECT_EQ(exchange->BodyLength(), 100000u);
  EXPECT_TRUE(exchange->BodyIsPattern());
  EXPECT_EQ(exchange->Overlaps(), 0);
}

TEST_F(TransferTest, NotificationsNeverRunInsideTheCallThatCausedThem) {
  // The test thread makes the calls itself, with the data already buffered, so that a
  // completion could be delivered at once, on its stack. (From inside a notification, a
  // nested delivery would show as an overlap, which the other tests count.)
  std::atomic<int> ranOnCallingThread{0};
  // Taken here, on the test thread, for the hook to compare with the thread it runs on.
  const std::thread::id caller = std::this_thread::get_id();
  ExchangeOptions options;
  options.hook = [&](DWORD inStatus) {
    if (std::this_thread::get_id() == caller) ++ranOnCallingThread;
    // From the headers on, the test thread drives the body.
    return inStatus != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE &&
           inStatus != WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE &&
           inStatus != WINHTTP_CALLBACK_STATUS_READ_COMPLETE;
  };
  Exchange exchange(mSession, sPeer->Url("/fixed?size=100"), options);
  ASSERT_TRUE(exchange.Send());
  ASSERT_TRUE(exchange.WaitFor(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE));
  // The hook returned false for the headers, so nothing has asked for data yet and this call is
  // the one that causes the next notification. The count comes with that notification, hence no
  // pointer for it.
  EXPECT_TRUE(WinHttpQueryDataAvailable(exchange.Handle(), nullptr));
  ASSERT_TRUE(exchange.WaitFor(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE));
  const DWORD available = exchange.Last(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE).value;
  // The entire body is already buffered, so the read below could complete at once.
  EXPECT_EQ(available, 100u);
  // The read may fill this after the call has returned, so it must stay in place until the
  // read-complete notification.
  char buffer[100];
  EXPECT_TRUE(WinHttpReadData(exchange.Handle(), buffer, sizeof buffer, nullptr));
  ASSERT_TRUE(exchange.WaitFor(WINHTTP_CALLBACK_STATUS_READ_COMPLETE));
  EXPECT_EQ(exchange.Last(WINHTTP_CALLBACK_STATUS_READ_COMPLETE).value, 100u);
  EXPECT_EQ(ranOnCallingThread.load(), 0);
}

TEST_F(TransferTest, ALongNotificationDoesNotHoldUpOtherRequests) {
  std::promise<void> otherDone;
  std::shared_future<void> otherFinished = otherDone.get_future().share();
  std::atomic<bool> sawOtherFinish{false};
  ExchangeOptions slow;
  slow.hook = [&](DWORD inStatus) {
    // Holds its notification thread until the other request has ended.
    if (inStatus == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) {
      // Bounded, so that a layer with a single notification thread would leave the flag false
      // instead of hanging the test.
      sawOtherFinish = otherFinished.wait_for(kEventTimeout) == std::future_status::ready;
    }
    return true;
  };
  Exchange blocked(mSession, sPeer->Url("/fixed?size=10"), slow);
  ASSERT_TRUE(blocked.Send());
  Exchange other(mSession, sPeer->Url("/fixed?size=200000"));
  ASSERT_TRUE(other.Send());
  ASSERT_TRUE(other.WaitDone());
  // Must come before the wait for the blocked request, whose hook is held until this is set or its
  // time runs out.
  otherDone.set_value();
  ASSERT_TRUE(blocked.WaitDone());
  EXPECT_TRUE(sawOtherFinish);
  EXPECT_EQ(other.BodyLength(), 200000u);
}

TEST_F(TransferTest, BodiesArriveAsSentWhateverTheirFraming) {
  struct Case {
    const char* path;
    std::size_t length;
  };
  // 250000 is no multiple of 777 (321 chunks leave 583 bytes), so the chunked case also has an
  // uneven remainder.
  const Case cases[] = {
      {"/fixed?size=0", 0},
      {"/fixed?size=1", 1},
      {"/fixed?size=3000000", 3000000},
      {"/chunked?size=0", 0},
      {"/chunked?size=250000&chunk=777", 250000},
      {"/slow?size=50000&pieces=5&delay_ms=20", 50000},
  };
  for (const Case& test : cases) {
    auto exchange = Run(test.path);
    EXPECT_EQ(exchange->StatusCode(), 200u) << test.path;
    EXPECT_EQ(exchange->BodyLength(), test.length) << test.path;
    EXPECT_TRUE(exchange->BodyIsPattern()) << test.path;
    // A read of 0 bytes is how the end is told, for the empty bodies too.
    EXPECT_EQ(exchange->Last(WINHTTP_CALLBACK_STATUS_READ_COMPLETE).value, 0u) << test.path;
  }
}

TEST_F(TransferTest, CompressedBodiesAreNotDecoded) {
  auto gzipped = Run("/gzip?size=20000");
  EXPECT_NE(gzipped->RawHeaders().find("Content-Encoding: gzip\r\n"), std::string::npos);
  ASSERT_GE(gzipped->Body().size(), 2u);
  // The two bytes that open any gzip stream: the body is still compressed, although the header
  // names an encoding that could have been undone.
  EXPECT_EQ(gzipped->Body().substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(Inflate(gzipped->Body(), 16 + 15), Pattern(20000));

  auto deflated = Run("/deflate?size=20000");
  EXPECT_NE(deflated->RawHeaders().find("Content-Encoding: deflate\r\n"), std::string::npos);
  // Negative window bits accept only bare deflate data, so the match also shows that no wrapper
  // was added or removed on the way.
  EXPECT_EQ(Inflate(deflated->Body(), -15), Pattern(20000));
}

TEST_F(TransferTest, RawHeadersAreTheBlockAsReceived) {
  auto spaced = Run("/raw?name=spaced");
  EXPECT_EQ(spaced->StatusCode(), 200u);
  // Compared whole: the reason phrase, the padding around a value, the spelling of names and the
  // order must all come through untouched.
  EXPECT_EQ(spaced->RawHeaders(),
            "HTTP/1.1 200 Fine Thanks\r\n"
            "X-Spaced:   padded value  \r\n"
            "x-lower-case: yes\r\n"
            "X-Empty:\r\n"
            "Content-Length: 2\r\n"
            "\r\n");
  EXPECT_EQ(spaced->Body(), "ok");

  // Lines that ended in LF alone still end in CRLF in the block.
  auto lf = Run("/raw?name=lf");
  EXPECT_EQ(lf->StatusCode(), 202u);
  EXPECT_EQ(lf->RawHeaders(), "HTTP/1.1 202 Accepted\r\nX-Line: lf only\r\nContent-Length: 2\r\n\r\n");

  // An interim 100 response is not the response.
  auto interim = Run("/raw?name=continue");
  EXPECT_EQ(interim->StatusCode(), 200u);
  EXPECT_EQ(interim->RawHeaders(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(interim->Body(), "after");
}

TEST_F(TransferTest, RawHeaderQueryFollowsTheInsufficientBufferProtocol) {
  ExchangeOptions options;
  // Filled in by the hook and checked after the end. The flags start out as the failing answers,
  // so a hook that never ran cannot pass.
  struct Seen {
    bool firstFailed = false;
    DWORD firstError = 0;
    DWORD needed = 0;
    bool smallFailed = false;
    DWORD smallLength = 0;
    bool fullSucceeded = false;
    DWORD written = 0;
    std::u16string text;
  };
  auto seen = std::make_shared<Seen>();
  // The hook needs the exchange, which is built only after the options. It captures this variable
  // by reference, and the variable is set before Send, ahead of any notification.
  Exchange* self = nullptr;
  options.hook = [&self, seen](DWORD inStatus) {
    if (inStatus != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) return true;
    HINTERNET request = self->Handle();
    DWORD length = 0;
    seen->firstFailed =
        !WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &length, nullptr);
    // Read straight after the failed call, before another call can replace it.
    seen->firstError = GetLastError();
    seen->needed = length;
    std::u16string small(4, u'\0');
    // Lengths are counted in bytes: four UTF-16 units are 8.
    DWORD smallLength = 8;
    seen->smallFailed = !WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &small[0],
                                             &smallLength, nullptr);
    seen->smallLength = smallLength;
    // Filled with 'x' so that the zero checked at the end can only have been written by the query.
    std::u16string full(length / 2, u'x');
    DWORD fullLength = length;
    seen->fullSucceeded =
        WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &full[0], &fullLength, nullptr);
    seen->written = fullLength;
    seen->text = full;
    return true;
  };
  Exchange exchange(mSession, sPeer->Url("/raw?name=spaced"), options);
  self = &exchange;
  ASSERT_TRUE(exchange.Send());
  ASSERT_TRUE(exchange.WaitDone());
  const std::string expected =
      "HTTP/1.1 200 Fine Thanks\r\nX-Spaced:   padded value  \r\nx-lower-case: yes\r\nX-Empty:\r\n"
      "Content-Length: 2\r\n\r\n";
  EXPECT_TRUE(seen->firstFailed);
  EXPECT_EQ(seen->firstError, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The size asked for includes the terminator, the size reported on success does not. The block
  // has 104 characters, so 210 bytes are needed and 208 are reported as written.
  EXPECT_EQ(seen->needed, (expected.size() + 1) * 2);
  EXPECT_TRUE(seen->smallFailed);
  EXPECT_EQ(seen->smallLength, seen->needed);
  EXPECT_TRUE(seen->fullSucceeded);
  EXPECT_EQ(seen->written, expected.size() * 2);
  EXPECT_EQ(Narrow(seen->text.substr(0, expected.size())), expected);
  EXPECT_EQ(seen->text[expected.size()], u'\0');
}

TEST_F(TransferTest, HeaderBytesBeyondAsciiSurviveTheRoundTrip) {
  auto exchange = Run("/raw?name=utf8");
  const Event headers = exchange->Last(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
  ASSERT_EQ(headers.statusCode, 200u);
  // The exchange narrows non-ASCII to '?': one per character, so UTF-8 pairs become one.
  EXPECT_NE(headers.rawHeaders.find("X-Name: gr??e\r\n"), std::string::npos) << headers.rawHeaders;
  EXPECT_NE(headers.rawHeaders.find("X-Latin: caf?\r\n"), std::string::npos) << headers.rawHeaders;
}

TEST_F(TransferTest, RequestGoesOutWithTheCallersHeadersAndFramingOnly) {
  ExchangeOptions options;
  // Added with add-and-replace, as the transport adds them: a name already there is
  // replaced in its place, an empty value removes the header, or adds it empty when absent.
  options.headerLines = {
      "Accept-Charset:UTF-8", "Accept-Encoding: gzip", "X-REQUEST-ID: abc", "X-Empty:",
      "X-Gone: soon",         "x-request-id: def",     "x-gone:",           "USER-AGENT: Tester/1.0 (Linux)"};
  auto get = Run("/echo", options);
  const std::string head = EchoedHead(get->Body());
  // The third line is what the two request-id entries leave: the place of the first, the spelling
  // and value of the second. X-Gone was there when its empty value came, so it is gone; X-Empty
  // was not, so it stays as an empty header. The exact match also rules out any header the library
  // might add by itself.
  EXPECT_EQ(head,
            "GET /echo HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(sPeer->Port()) +
                "\r\n"
                "Accept-Charset: UTF-8\r\n"
                "Accept-Encoding: gzip\r\n"
                "x-request-id: def\r\n"
                "X-Empty:\r\n"
                "USER-AGENT: Tester/1.0 (Linux)\r\n");

  options.verb = "POST";
  // 3 * 1024 * 1024 is the 3145728 expected below. The exact head leaves no room for an Expect
  // line.
  options.body = std::string(3 * 1024 * 1024, 'b');  // large enough that libcurl would ask to continue
  options.headerLines = {"X-One: 1"};
  auto post = Run("/echo", options);
  EXPECT_EQ(post->StatusCode(), 200u);
  EXPECT_EQ(EchoedHead(post->Body()),
            "POST /echo HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(sPeer->Port()) +
                "\r\n"
                "X-One: 1\r\n"
                "Content-Length: 3145728\r\n");
  // The + 4 steps over the CRLF of the last header and the blank line.
  EXPECT_EQ(post->Body().substr(post->Body().find("\r\n\r\n") + 4), options.body);
}

TEST_F(TransferTest, SessionAgentIsTheUserAgentOfRequestsWithoutOne) {
  HINTERNET named = OpenSession(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, u"Agent/2.0 (Test)");
  ASSERT_NE(named, nullptr);
  {
    // The inner scope ends both exchanges before their session is closed.
    Exchange plain(named, sPeer->Url("/echo"));
    ASSERT_TRUE(plain.Send());
    ASSERT_TRUE(plain.WaitDone());
    EXPECT_NE(plain.Body().find("\r\nUser-Agent: Agent/2.0 (Test)\r\n"), std::string::npos) << plain.Body();

    ExchangeOptions options;
    options.headerLines = {"User-Agent: Own/1.0"};
    Exchange own(named, sPeer->Url("/echo"), options);
    ASSERT_TRUE(own.Send());
    ASSERT_TRUE(own.WaitDone());
    EXPECT_NE(own.Body().find("\r\nUser-Agent: Own/1.0\r\n"), std::string::npos) << own.Body();
    // The request's own agent replaces the session's and is not sent beside it.
    EXPECT_EQ(own.Body().find("Agent/2.0"), std::string::npos) << own.Body();
  }
  WinHttpCloseHandle(named);
}

TEST_F(TransferTest, EveryVerbCarriesItsBody) {
  for (const char* verb : {"PUT", "PATCH", "DELETE", "POST"}) {
    ExchangeOptions options;
    options.verb = verb;
    options.body = std::string("payload of ") + verb;
    auto exchange = Run("/echo", options);
    const std::string body = exchange->Body();
    EXPECT_EQ(body.substr(0, body.find(' ')), verb);
    EXPECT_NE(body.find("\r\nContent-Length: " + std::to_string(options.body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(body.substr(body.find("\r\n\r\n") + 4), options.body);
  }
  ExchangeOptions head;
  head.verb = "HEAD";
  auto exchange = Run("/fixed?size=5000", head);
  EXPECT_EQ(exchange->StatusCode(), 200u);
  EXPECT_EQ(exchange->BodyLength(), 0u);
  // The announced 5000 bytes never follow a HEAD, so the transfer has to end without waiting for
  // them.
  EXPECT_NE(exchange->RawHeaders().find("Content-Length: 5000\r\n"), std::string::npos);
}

// Transfers are reused from one request to the next: what a request sends depends on that
// request alone, whatever went before it.
TEST_F(TransferTest, RequestsOneAfterAnotherGoOutAsTheirOwn) {
  struct Case {
    const char* verb;
    std::string body;
  };
  // The order is the point: each row runs on what the one before left behind. A body is followed
  // by none, by the same one, by a longer one and by another verb, so sorting or thinning the rows
  // would lose cases.
  const Case cases[] = {{"GET", ""},       {"HEAD", ""},        {"GET", ""},           {"POST", "first"},
                        {"POST", "first"}, {"POST", "second!"}, {"GET", ""},           {"PUT", "put"},
                        {"HEAD", ""},      {"POST", ""},        {"DELETE", "deleted"}, {"GET", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.body);
    ExchangeOptions options;
    options.verb = c.verb;
    options.body = c.body;
    auto exchange = Run("/echo", options);
    EXPECT_EQ(exchange->StatusCode(), 200u);
    const std::string echoed = exchange->Body();
    // The answer to a HEAD has no body, so there is no echo to look into.
    if (std::string(c.verb) == "HEAD") {
      EXPECT_EQ(exchange->BodyLength(), 0u);
      continue;
    }
    EXPECT_EQ(echoed.substr(0, echoed.find(' ')), c.verb);
    // An empty POST still states Content-Length: 0, whereas a GET states no length at all. For the
    // GET rows the size is 0 too, so the search below looks for that very line and must not find
    // it.
    const bool framed = std::string(c.verb) != "GET";
    EXPECT_EQ(
        echoed.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n") != std::string::npos,
        framed)
        << echoed;
    EXPECT_EQ(echoed.substr(echoed.find("\r\n\r\n") + 4), c.body);
  }
}

TEST_F(TransferTest, BasicServerCredentialsGoWithTheFirstRequest) {
  ExchangeOptions options;
  options.serverUser = "alice";
  options.serverPassword = "s3cret";
  auto granted = Run("/auth?user=alice&password=s3cret", options);
  EXPECT_EQ(granted->StatusCode(), 200u);
  EXPECT_EQ(granted->Body(), "welcome");

  auto refused = Run("/auth?user=alice&password=other", options);
  EXPECT_EQ(refused->StatusCode(), 401u);
  // The path that was granted above, now without credentials: the 401 shows that it was they that
  // opened it.
  auto anonymous = Run("/auth?user=alice&password=s3cret");
  EXPECT_EQ(anonymous->StatusCode(), 401u);
}

TEST_F(TransferTest, StatusResponsesCarryTheirHeaders) {
  for (int code : {407, 429, 503}) {
    auto exchange = Run("/status?code=" + std::to_string(code) + "&retry_after=7");
    // An error status is still a complete response with headers and body, not a request error;
    // that goes for 407 as well.
    EXPECT_EQ(exchange->StatusCode(), static_cast<DWORD>(code));
    EXPECT_NE(exchange->RawHeaders().find("\r\nRetry-After: 7\r\n"), std::string::npos);
    EXPECT_EQ(exchange->Body(), "status " + std::to_string(code));
  }
}

TEST_F(TransferTest, BodyShorterThanItsLengthEndsNormally) {
  auto exchange = Run("/short?announce=100000&send=30000");
  EXPECT_EQ(exchange->StatusCode(), 200u);
  EXPECT_EQ(exchange->BodyLength(), 30000u);
  EXPECT_TRUE(exchange->BodyIsPattern());
  // The missing 70000 bytes show only in the length: the end looks like that of a full body, so a
  // caller that cares has to compare the two itself.
  EXPECT_EQ(exchange->Last(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE).value, 0u);
  // Status 0 is what Last gives when no such event was recorded.
  EXPECT_EQ(exchange->Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR).status, 0u);
}

TEST_F(TransferTest, AChunkedBodyCutShortIsAConnectionError) {
  auto cut = Run("/chunked?size=1000&chunk=500&cut_at=610");
  EXPECT_EQ(cut->StatusCode(), 200u);
  EXPECT_LE(cut->BodyLength(), 610u);  // what arrived before the break is still read
  EXPECT_TRUE(cut->BodyIsPattern());
  const Event error = cut->Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
  // Unlike the short body above, this one is an error: chunked framing has an end mark of its own,
  // and it never came.
  EXPECT_EQ(error.error, static_cast<DWORD>(ERROR_WINHTTP_CONNECTION_ERROR));

  // Without a length or chunks, the close is the body's end.
  auto closed = Run("/close_delimited?size=70000");
  EXPECT_EQ(closed->StatusCode(), 200u);
  EXPECT_EQ(closed->BodyLength(), 70000u);
  EXPECT_EQ(closed->Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR).status, 0u);
}

TEST_F(TransferTest, FramingHeadersThatDisagreeWithTheBodyAreNotSent) {
  // Keeps the bytes of each connection as they came, which is needed to see the framing exactly as
  // sent.
  peers::RawRecorder recorder;
  // Shaped like a request of its own: were the caller's zero length sent, a server would take
  // these bytes for a second request on the connection.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* what;
    std::string verb;
    std::vector<std::string> lines;
    std::string body;
  } cases[] = {
      {"a zero length before a body", "POST", {"Content-Length: 0"}, smuggled},
      {"a longer length", "PUT", {"content-length: 900"}, "short body"},
      {"chunked framing", "POST", {"Transfer-Encoding: chunked"}, "5\r\nhello\r\n0\r\n\r\n"},
      {"a length without a body", "GET", {"Content-Length: 7"}, ""},
      {"an equal length", "POST", {"Content-Length: 10"}, "ten bytes!"},
  };
  for (const Case& c : cases) {
    ExchangeOptions options;
    options.verb = c.verb;
    options.headerLines = c.lines;
    options.body = c.body;
    auto exchange = RunToEnd(recorder.Url("/framed"), options);
    EXPECT_EQ(exchange->StatusCode(), 200u) << c.what;
  }
  const auto connections = recorder.WaitForConnections(std::size(cases));
  // One connection per request, and the requests ran one after the other, so connections[i]
  // belongs to cases[i].
  ASSERT_EQ(connections.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string head = connections[i].substr(0, connections[i].find("\r\n\r\n") + 2);
    // Header names may be in any case, so the search runs on a lowered copy; the body is compared
    // from the untouched original. The cast matters because tolower is undefined for negative char
    // values.
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    const std::string body = cases[i].body;
    const std::string length = "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    // The row with Content-Length: 7 and no body ends here: the caller's length must be dropped,
    // as a server would wait for 7 bytes that never come.
    if (body.empty()) {
      EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find(length), std::string::npos) << head;
      // The length line was found with its leading CRLF, hence + 2 to the name itself. The first
      // and the last occurrence both at that place mean there is exactly one, so the caller's line
      // was not sent beside the right one.
      EXPECT_EQ(head.find("content-length"), head.find(length) + 2) << head;
      EXPECT_EQ(head.rfind("content-length"), head.find(length) + 2) << head;
    }
    // The body is all that follows the head.
    EXPECT_EQ(connections[i].substr(head.size() + 2), body);
  }
}

TEST_F(TransferTest, ConnectionsAreReusedPerHostAndPort) {
  // The peer counts the requests it has served on each connection.
  auto servedOnConnection = [this] {
    auto exchange = Run("/fixed?size=10");
    const std::string headers = exchange->RawHeaders();
    const std::string name = "X-Connection-Requests: ";
    // stoi stops at the CRLF after the digits.
    return std::stoi(headers.substr(headers.find(name) + name.size()));
  };
  const int first = servedOnConnection();
  servedOnConnection();
  // Compared with the first count rather than with a fixed number, so it does not matter how often
  // the connection was used before. If the first answer was 1, the third must be 3; a new
  // connection in between would have started its own count.
  EXPECT_EQ(servedOnConnection(), first + 2);
}

// A kept-alive connection that the server closes just as the next request arrives makes
// libcurl send that request again on a new connection by itself. Every attempt carries
// the whole body from its start, and every request gets that second attempt, however
// many the easy handle carrying it has made before.
TEST_F(TransferTest, ARequestSentAgainOnANewConnectionCarriesItsWholeBody) {
  constexpr int kRounds = 50;
  const std::size_t sizes[] = {1, 100, 12152, 70000, 300000};
  auto headerValue = [](const std::string& inHeaders, const std::string& inName) {
    const std::size_t at = inHeaders.find("\r\n" + inName + ": ");
    if (at == std::string::npos) return -1;
    return std::stoi(inHeaders.substr(at + inName.size() + 4));
  };
  // The first request may find a connection an earlier request left.
  int firstDropped = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t size = sizes[round % std::size(sizes)];
    const std::string body = Pattern(size + 251).substr(static_cast<std::size_t>(round) % 251, size);
    ExchangeOptions options;
    options.verb = "POST";
    options.body = body;
    options.receiveTimeoutMs = 20000;
    // Every connection is closed at its second request, so every request after the first
    // goes out twice; a body that does not come is answered short after 3 s.
    auto exchange = Run("/first_only?wait_ms=3000&key=layer", std::move(options));
    ASSERT_TRUE(exchange->Done());
    ASSERT_EQ(exchange->Last(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR).error, 0u);
    ASSERT_EQ(exchange->Last(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE).statusCode, 200u);
    ASSERT_EQ(exchange->BodyLength(), body.size());
    ASSERT_TRUE(exchange->Body() == body);
    const int dropped = headerValue(exchange->RawHeaders(), "X-Dropped");
    if (round == 0) firstDropped = dropped;
    ASSERT_TRUE(firstDropped == 0 || firstDropped == 1) << firstDropped;
    EXPECT_EQ(dropped - firstDropped, round);
  }
}

}  // namespace
}  // namespace winhttp_test
