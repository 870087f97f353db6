// Responses are reported as they truly ended: a body is judged by its own response's
// framing, and a body that did not arrive whole is never a success.
#include <gtest/gtest.h>
#include <morva/config/ClientIdentity.h>

#include <string>

#include "Adoption.h"
#include "HttpPeer.h"
#include "keln/Client.h"
#include "support/PeerClientTest.h"
#include "support/ResponseWaiter.h"

namespace keln {
namespace {

using test::PayloadText;
using test::ResponseWaiter;

using peers::Pattern;

class ClientResponseTest : public test::PeerClientTest {
 protected:
  static void SetUpTestSuite() { StartPeer(u"Response Test"); }

  // One table row. A success has error 0; a failed request has status 0, and its patternBytes is
  // not looked at.
  struct Expected {
    const char* what;
    std::string path;
    int status;
    int error;
    std::size_t patternBytes;  // the body when the status is not 0
  };

  static void Check(const Expected& c) {
    SCOPED_TRACE(c.what);
    const auto response = Get(c.path);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->UnderlyingLibraryError, c.error);
    if (c.status != 0) {
      EXPECT_EQ(PayloadText(response), Pattern(c.patternBytes));
    } else {
      // The pattern starts with bytes 0, 1, 2. Finding them here would mean that part of a broken
      // body was handed out as the payload.
      EXPECT_NE(PayloadText(response).substr(0, 3), Pattern(3));  // the error's text
    }
  }
};

// Judged by the redirect's 307 bytes, the 12-byte bodies would seem 295 short. The last row turns
// this round: 10 of 1000 bytes arrive, more than the redirect's own 5, so the wrong length would
// make a cut body look whole. The escapes %3F, %3D and %26 keep the inner query inside the
// location value.
TEST_F(ClientResponseTest, TheContentLengthRuleReadsTheFinalResponsesOwnLength) {
  // Each redirect announces 307 bytes of its own; the final body is shorter.
  const Expected cases[] = {
      {"chunked after a redirect", "/redirect_to?pad=307&location=/chunked%3Fsize%3D12", 200, 0, 12},
      {"close-delimited after a redirect", "/redirect_to?pad=307&location=/close_delimited%3Fsize%3D12", 200,
       0, 12},
      {"its own length after a redirect", "/redirect_to?pad=307&location=/fixed%3Fsize%3D12", 200, 0, 12},
      {"its own length, short, after a redirect",
       "/redirect_to?pad=5&location=/short%3Fannounce%3D1000%26send%3D10", 0, 12002, 0},
  };
  for (const Expected& c : cases) Check(c);
}

TEST_F(ClientResponseTest, AResponseHeadOfAnySizeArrivesWhole) {
  // Heads of a few kilobytes are read in one go; larger ones need their size first.
  for (const std::size_t length : {10u, 2000u, 5000u, 40000u}) {
    SCOPED_TRACE(length);
    const std::string location(length, 'a');
    // With code 200 the Location is an ordinary header and is not followed, so its length sets the
    // size of the head that must come back.
    const auto response = Get("/redirect_to?code=200&pad=30&location=" + location);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Status, 200);
    EXPECT_EQ(response->GetHeaderValue(ImmutableString::Create("LOCATION")).ToNarrowString(), location);
    // pad is the length of the whole body: 5 letters and 25 dots make 30.
    EXPECT_EQ(PayloadText(response), std::string("moved").append(25, '.'));
  }
}

TEST_F(ClientResponseTest, TheContentEncodingIsTheFinalResponsesOwn) {
  // Using the redirect's encoding would try to unpack plain bytes in the first two rows and leave
  // gzip data packed in the third.
  const Expected cases[] = {
      {"plain after a gzip redirect", "/redirect_to?encoding=gzip&location=/fixed%3Fsize%3D12", 200, 0, 12},
      {"plain after a deflate redirect", "/redirect_to?encoding=deflate&location=/fixed%3Fsize%3D12", 200, 0,
       12},
      {"gzip after a plain redirect", "/redirect_to?location=/gzip%3Fsize%3D12", 200, 0, 12},
  };
  for (const Expected& c : cases) Check(c);
}

TEST_F(ClientResponseTest, AChunkedBodyCutShortIsABrokenConnection) {
  // A chunked body is whole only once its closing chunk arrives, so a cut gives 12030,
  // ERROR_WINHTTP_CONNECTION_ERROR. Without chunks or a length, the close is itself the normal
  // end.
  const Expected cases[] = {
      {"cut inside a chunk", "/chunked?size=1000&chunk=500&cut_at=610", 0, 12030, 0},
      {"cut inside the first chunk", "/chunked?size=1000&chunk=500&cut_at=110", 0, 12030, 0},
      {"whole", "/chunked?size=1000&chunk=500", 200, 0, 1000},
      {"close-delimited ends normally", "/close_delimited?size=5000", 200, 0, 5000},
  };
  for (const Expected& c : cases) Check(c);
}

TEST_F(ClientResponseTest, ContentLengthsBeyondThirtyTwoBitsSaturate) {
  // Cut to 32 bits, 2^32 becomes 0 and 2^32 + 100 becomes 100, so the 150 bytes sent would pass
  // for a whole body; 2^31 would turn negative if signed. The last value does not fit in 64 bits
  // either. Each must count as short.
  const Expected cases[] = {
      {"2^32", "/short?announce=4294967296&send=150", 0, 12002, 0},
      {"2^32 + 100", "/short?announce=4294967396&send=150", 0, 12002, 0},
      {"2^31", "/short?announce=2147483648&send=150", 0, 12002, 0},
      {"far beyond", "/short?announce=99999999999999999999&send=150", 0, 12002, 0},
  };
  for (const Expected& c : cases) Check(c);
}

// A head that announces a body and a connection that closes before any of it arrives.
TEST_F(ClientResponseTest, ABodyAnnouncedAndNeverSentIsNoSuccess) {
  // For 2^32 a length wrapped to 0 would match the nothing that arrived. The two empty bodies are
  // the counterpart: zero announced and zero received is a success, even under gzip.
  const Expected cases[] = {
      {"nothing of 1000", "/short?announce=1000&send=0", 0, 12002, 0},
      {"nothing of 2^32", "/short?announce=4294967296&send=0", 0, 12002, 0},
      {"nothing, after a redirect", "/redirect_to?pad=5&location=/short%3Fannounce%3D1000%26send%3D0", 0,
       12002, 0},
      {"an empty body announced as empty", "/fixed?size=0", 200, 0, 0},
      {"an empty gzip body announced as empty", "/gzip?size=0&cut=0", 200, 0, 0},
  };
  for (const Expected& c : cases) Check(c);
}

// These announce a length and by their nature send no body.
TEST_F(ClientResponseTest, ResponsesThatNeverCarryABodyEndWithTheirHead) {
  struct Case {
    const char* what;
    bool head;
    std::string path;
    int status;
  };
  // The announced length must not be held against these: judged by it, each would look like the
  // failures in the test above.
  const Case cases[] = {
      {"HEAD of 1000 bytes", true, "/fixed?size=1000", 200},
      {"204 announcing 10 bytes", false, "/status?code=204", 204},
      {"304 announcing 10 bytes", false, "/status?code=304", 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseWaiter waiter;
    const ImmutableString url = ImmutableString::Create(sPeer->Url(c.path));
    ASSERT_TRUE(c.head ? HEAD(Guid::CreateUnique(), waiter.Callback(), url, HeaderMap(), Configuration())
                       : GET(Guid::CreateUnique(), waiter.Callback(), url, HeaderMap(), Configuration()));
    const auto response = waiter.Wait();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Status, c.status);
    // Checked apart from the status, so that a missing body is not reported as a short one.
    EXPECT_EQ(response->UnderlyingLibraryError, 0);
    EXPECT_EQ(PayloadText(response), "");
  }
}

// The peer closes every kept-alive connection as the next request arrives on it, so each
// request after the first goes out a second time on a new connection, and arrives whole.
TEST_F(ClientResponseTest, APostSentAgainOnANewConnectionArrivesWhole) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string body =
        Pattern(12152 + static_cast<std::size_t>(round)).substr(static_cast<std::size_t>(round));
    ResponseWaiter waiter;
    ASSERT_TRUE(POST(Guid::CreateUnique(), waiter.Callback(),
                     ImmutableString::Create(sPeer->Url("/first_only?key=client&wait_ms=3000")),
                     AdoptAsPayload(std::make_shared<ByteVector>(body.begin(), body.end())), HeaderMap(),
                     Configuration()));
    const auto response = waiter.Wait();
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->Status, 200) << response->UnderlyingLibraryError;
    ASSERT_TRUE(PayloadText(response) == body);
  }
}

}  // namespace
}  // namespace keln
