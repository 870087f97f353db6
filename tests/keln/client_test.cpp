// End-to-end through the free request functions against the scripted peer.
#include "keln/Client.h"

#include <gtest/gtest.h>
#include <morva/config/ClientIdentity.h>
#include <morva/debug/DebugDatabase.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "HttpPeer.h"
#include "ProxyPeer.h"
#include "TlsIdentity.h"
#include "keln/RequestID.h"
#include "keln/Vocabulary.h"
#include "support/LogRecorder.h"
#include "support/Printers.h"
#include "support/ResponseWaiter.h"

namespace keln {
namespace {

using test::PayloadText;
using test::ResponseWaiter;

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

using peers::Pattern;

// The request head the echo endpoint saw, one line per entry.
std::vector<std::string> EchoedLines(const boost::shared_ptr<Response>& response) {
  std::vector<std::string> lines;
  std::istringstream in(PayloadText(response));
  // The loop ends at the line that is just a carriage return, the blank line that closes the
  // request head. getline drops the line feed but leaves the carriage return, which is cut off
  // below.
  for (std::string line; std::getline(in, line) && line != "\r";) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Returns the index of the first line that starts with the prefix, or lines.size() when there is
// none, so the tests read an index below the size as present and one equal to it as absent. The
// match respects case.
std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return lines.size();
}

class ClientTest : public ::testing::Test {
 protected:
  // The user agent expected further down is made of this identity: "Test Host" loses its blank,
  // version 1.0 and build 7 join as 1.0.7, and the platform goes in parentheses, giving
  // "TestHost/1.0.7 (Linux x64)".
  static void SetUpTestSuite() {
    morva::config::SetClientName(u"Test Host");
    morva::config::SetClientVersion(u"1.0");
    morva::config::SetClientBuildNumber(u"7");
    morva::config::SetClientPlatform(u"Linux x64");
  }

  boost::shared_ptr<Response> Get(const std::string& url, const HeaderMap& headers = HeaderMap(),
                                  const Configuration& configuration = Configuration()) {
    ResponseWaiter waiter;
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a response.
    EXPECT_TRUE(GET(Guid::CreateUnique(), waiter.Callback(), S(url), headers, configuration)) << url;
    return waiter.Wait();
  }

  peers::HttpPeer mPeer;
};

TEST_F(ClientTest, GetDeliversStatusHeadersBodyAndDurationOnTheExecutor) {
  ResponseWaiter waiter;
  const Guid id = Guid::CreateUnique();
  ASSERT_TRUE(GET(id, waiter.Callback(), S(mPeer.Url("/fixed?size=100000")), HeaderMap(), Configuration()));
  const auto response = waiter.Wait();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(waiter.ID(), id);
  // The callback ran on another thread, which is what lets Wait block the test's thread without
  // holding up the delivery.
  EXPECT_NE(waiter.Thread(), std::this_thread::get_id());
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(response->UnderlyingLibraryError, 0);
  EXPECT_EQ(PayloadText(response), Pattern(100000));
  EXPECT_EQ(response->GetHeaderValue(kHEADER_CONTENT_LENGTH), S("100000"));
  // The status line is an entry of its own, upper-cased, without a value.
  bool statusLine = false;
  for (const auto& [name, value] : response->Headers) {
    if (name.ToNarrowString().rfind("HTTP/1.1 200", 0) == 0) statusLine = value.IsNull();
  }
  EXPECT_TRUE(statusLine);
  EXPECT_EQ(response->Headers.count(kHEADER_XKELN_REQUEST_DURATION), 1u);
  // No echo from the peer: the sent X-REQUEST-ID is filled in.
  const std::string requestID = response->GetHeaderValue(kHEADER_XREQUEST_ID).ToNarrowString();
  EXPECT_EQ(requestID.rfind("keln-" + morva::ToNarrowString(id.AsUTF8String()) + "-", 0), 0u) << requestID;
  EXPECT_FALSE(http::RequestIDHeaderIsWrong(S(requestID), id));
  EXPECT_EQ(waiter.Calls(), 1);
}

TEST_F(ClientTest, RequestHeadersGoOutInOrderWithTheUserAgentMerged) {
  HeaderMap headers;
  headers.emplace(S("X-CALLER"), S("first"));
  headers.emplace(kHEADER_USER_AGENT, S("extra/2"));
  // A null value still sends the name with nothing after the colon when the client has no header
  // of that name itself. For ACCEPT-ENCODING, tested below, the same null value takes the client's
  // own line out.
  headers.emplace(S("X-EMPTY"), ImmutableString());
  const auto lines = EchoedLines(Get(mPeer.Url("/echo"), headers));
  const std::size_t charset = IndexOf(lines, "Accept-Charset:");
  const std::size_t encoding = IndexOf(lines, "Accept-Encoding: gzip");
  const std::size_t requestID = IndexOf(lines, "X-REQUEST-ID: keln-");
  const std::size_t caller = IndexOf(lines, "X-CALLER: first");
  const std::size_t agent = IndexOf(lines, "USER-AGENT: TestHost/1.0.7 (Linux x64) extra/2");
  // The agent is required first because a missing one has the index lines.size(). The chain below
  // then proves order and presence together: charset < encoding < request ID < caller <
  // lines.size() cannot hold if one of the four is absent.
  ASSERT_LT(agent, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_LT(charset, encoding) << ::testing::PrintToString(lines);
  EXPECT_LT(encoding, requestID);
  EXPECT_LT(requestID, caller);
  EXPECT_LT(caller, lines.size());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.rfind("USER-AGENT", 0) == 0 || line.rfind("User-Agent", 0) == 0;
                          }),
            1);
  EXPECT_LT(IndexOf(lines, "X-EMPTY:"), lines.size());
}

TEST_F(ClientTest, AHeaderLineTheTransportRefusesCostsOnlyThatLine) {
  // A control byte passes the request's own checks, but the transport refuses the line.
  HeaderMap headers;
  headers.emplace(S("X-BEFORE"), S("kept"));
  // The literal is split because a hex escape takes as many hex digits as follow: written as one,
  // \x01b would be the single character 0x1b, not 0x01 and then 'b'.
  headers.emplace(S("X-CONTROL"), S("a\x01"
                                    "b"));
  headers.emplace(S("X-AFTER"), S("kept too"));
  const auto lines = EchoedLines(Get(mPeer.Url("/echo"), headers));
  for (const char* expected : {"Accept-Charset:", "Accept-Encoding: gzip", "X-REQUEST-ID: keln-",
                               "X-BEFORE: kept", "X-AFTER: kept too", "USER-AGENT: TestHost/1.0.7"}) {
    EXPECT_LT(IndexOf(lines, expected), lines.size()) << expected << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(IndexOf(lines, "X-CONTROL"), lines.size()) << ::testing::PrintToString(lines);
}

TEST_F(ClientTest, ACallerHeaderReplacesOrRemovesTheAcceptEncoding) {
  HeaderMap replace;
  replace.emplace(S("ACCEPT-ENCODING"), S("identity"));
  auto lines = EchoedLines(Get(mPeer.Url("/echo"), replace));
  // The search respects case, which tells the two lines apart: "Accept-Encoding: gzip" is the
  // client's own and the upper-case one is the caller's.
  EXPECT_EQ(IndexOf(lines, "Accept-Encoding: gzip"), lines.size());
  EXPECT_LT(IndexOf(lines, "ACCEPT-ENCODING: identity"), lines.size());
  HeaderMap remove;
  remove.emplace(S("ACCEPT-ENCODING"), ImmutableString());
  lines = EchoedLines(Get(mPeer.Url("/echo"), remove));
  for (const auto& line : lines) EXPECT_EQ(line.find("ncoding"), std::string::npos) << line;
}

TEST_F(ClientTest, ServerCredentialsNeedExactlyOneColon) {
  // Blanks and tabs around the name and the password are trimmed, so the second row still logs in
  // as user and secret. With no colon or with two, the request is still accepted and sent, and the
  // caller gets the peer's 401.
  struct Case {
    const char* credentials;
    int status;
  } cases[] = {{"user:secret", 200}, {"  user \t: secret ", 200}, {"usersecret", 401}, {"user:sec:ret", 401}};
  for (const Case& c : cases) {
    Configuration configuration;
    configuration.ServerCredentials =
        boost::make_shared<const UTF8String>(morva::ToUTF8String(c.credentials));
    const auto response = Get(mPeer.Url("/auth?user=user&password=secret"), HeaderMap(), configuration);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Status, c.status) << c.credentials;
  }
}

TEST_F(ClientTest, RedirectsAreFollowedByGetOnly) {
  const auto followed = Get(mPeer.Url("/redirect?n=2"));
  ASSERT_NE(followed, nullptr);
  EXPECT_EQ(followed->Status, 200);
  EXPECT_EQ(PayloadText(followed), "done");
  // The redirect responses' headers come before the final ones.
  EXPECT_EQ(followed->Headers.count(S("X-HOP")), 2u);

  Configuration noRedirects;
  noRedirects.FollowRedirects = false;
  const auto stopped = Get(mPeer.Url("/redirect?n=2"), HeaderMap(), noRedirects);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->Status, 302);

  ResponseWaiter waiter;
  // The configuration is the default one under which the first GET was followed, so it is the
  // method that makes the difference. The payload is null, which a POST accepts as no body.
  ASSERT_TRUE(POST(Guid::CreateUnique(), waiter.Callback(), S(mPeer.Url("/redirect?n=1")), PayloadPtr(),
                   HeaderMap(), Configuration()));
  const auto posted = waiter.Wait();
  ASSERT_NE(posted, nullptr);
  EXPECT_EQ(posted->Status, 302);
}

TEST_F(ClientTest, CompressedBodiesAreInflatedOnlyWhenAsked) {
  // Two of the rows share the encoding name "deflate" though one body is a raw deflate stream and
  // the other has the zlib wrapper, so the header alone does not tell the client how to inflate
  // it.
  struct Case {
    const char* path;
    const char* encoding;
  } cases[] = {{"/gzip?size=300000", "gzip"},
               {"/deflate?size=300000", "deflate"},
               {"/deflate?wrapper=zlib&size=300000", "deflate"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* encoding = c.encoding;
    const std::string url = mPeer.Url(c.path);
    const auto inflated = Get(url);
    ASSERT_NE(inflated, nullptr);
    EXPECT_EQ(inflated->Status, 200);
    EXPECT_EQ(PayloadText(inflated), Pattern(300000));

    Configuration raw;
    raw.DecompressResponse = false;
    const auto compressed = Get(url, HeaderMap(), raw);
    ASSERT_NE(compressed, nullptr);
    EXPECT_EQ(compressed->GetHeaderValue(kHEADER_CONTENT_ENCODING), S(encoding));
    EXPECT_LT(compressed->Payload->size, 300000u);
  }
}

TEST_F(ClientTest, ACompressedBodyThatDoesNotInflateWholeIsAnInvalidResponse) {
  Configuration raw;
  raw.DecompressResponse = false;
  // The compressed size is not fixed in the test. The body is fetched raw first and half its size
  // becomes the offset for the damage and the cut, so both fall inside the compressed stream.
  const auto whole = Get(mPeer.Url("/gzip?size=512000"), HeaderMap(), raw);
  ASSERT_NE(whole, nullptr);
  const std::string half = std::to_string(whole->Payload->size / 2);
  // The path is a std::string because some rows are built at run time from the measured half. The
  // rows cover a damaged stream, one that ends too early and one with a wrong checksum. Where the
  // Content-Length matches the cut body, the transport sees a complete transfer and it takes the
  // decoder to notice.
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"gzip damaged halfway", "/gzip?size=512000&damage_at=" + half},
      {"gzip damaged at its start", "/gzip?size=1000&damage_at=0"},
      {"gzip cut short, its Content-Length matching", "/gzip?size=512000&cut=" + half},
      {"raw deflate cut short", "/deflate?size=512000&cut=1000"},
      {"zlib deflate cut short", "/deflate?wrapper=zlib&size=512000&cut=1000"},
      {"zlib deflate with a damaged checksum", "/deflate?wrapper=zlib&size=1000&damage_last=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto response = Get(mPeer.Url(c.path));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Status, 0);
    EXPECT_EQ(response->UnderlyingLibraryError, 12152);
    // The error's text, as for any failure without a body; none of the inflated bytes.
    EXPECT_EQ(PayloadText(response), "The server response could not be parsed.");
  }
  // Left raw, damaged bytes are the caller's to judge: delivered as they came.
  const auto damaged = Get(mPeer.Url("/gzip?size=512000&damage_at=" + half), HeaderMap(), raw);
  ASSERT_NE(damaged, nullptr);
  EXPECT_EQ(damaged->Status, 200);
  EXPECT_EQ(damaged->Payload->size, whole->Payload->size);
}

TEST_F(ClientTest, GzipMembersInflateWholeAndADamagedOneIsAnInvalidResponse) {
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/gzip_members?size=300000&members=2", 200},
      {"/gzip_members?size=300000&members=5", 200},
      {"/gzip_members?size=300000&members=3&damage_member=1", 0},
      {"/gzip_members?size=300000&members=3&damage_member=2", 0},
      {"/gzip_members?size=300000&members=3&damage_member=0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = Get(mPeer.Url(c.path));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Status, c.status);
    if (c.status == 200) {
      const std::string body = PayloadText(response);
      EXPECT_EQ(body.size(), 300000u);
      EXPECT_TRUE(body == Pattern(300000));
    } else {
      EXPECT_EQ(response->UnderlyingLibraryError, 12152);
      EXPECT_EQ(PayloadText(response), "The server response could not be parsed.");
    }
  }
}

TEST_F(ClientTest, EchoedRequestIDsAreKeptRepairedOrReported) {
  test::LogRecorder logs;
  // In the row "other" the peer's value is delivered as it came, without the "keln-" start, and
  // one mismatch is logged. In the rest the sent value is found: "twice" keeps both entries, and
  // "list" must come down to one value without a comma.
  struct Case {
    const char* mode;
    std::size_t entries;
    bool sentValue;  // the (only) entry is the value that was sent
    std::size_t mismatches;
  } cases[] = {{"echo", 1, true, 0},
               {"list", 1, true, 0},
               {"none", 1, true, 0},
               {"twice", 2, true, 0},
               {"other", 1, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::size_t before = logs.WithMessage("Mismatched HTTP response").size();
    const auto response = Get(mPeer.Url(std::string("/request_id?mode=") + c.mode));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Headers.count(kHEADER_XREQUEST_ID), c.entries);
    const std::string first = response->Headers.find(kHEADER_XREQUEST_ID)->second.ToNarrowString();
    EXPECT_EQ(first.rfind("keln-", 0) == 0, c.sentValue) << first;
    EXPECT_EQ(first.find(','), std::string::npos);
    EXPECT_EQ(logs.WithMessage("Mismatched HTTP response").size() - before, c.mismatches);
  }
}

TEST_F(ClientTest, ABodyShorterThanItsLengthIsATimeout) {
  // The peer announces 1000 bytes and sends 10. The caller sees status 0 and a connectivity error
  // rather than a short body with the peer's status.
  const auto response = Get(mPeer.Url("/short?announce=1000&send=10"));
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Status, 0);
  EXPECT_EQ(response->UnderlyingLibraryError, 12002);
  EXPECT_TRUE(Response::IsNetworkConnectivityError(response));
  EXPECT_FALSE(PayloadText(response).empty());  // the error's text, not the partial body
  EXPECT_NE(PayloadText(response), Pattern(10));
}

TEST_F(ClientTest, ProxyAuthenticationRequiredIsDeliveredWithoutBodyAndLogged) {
  test::LogRecorder logs;
  const std::string url = mPeer.Url("/status?code=407");
  const auto response = Get(url);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Status, 407);
  EXPECT_EQ(response->Payload, nullptr);
  EXPECT_FALSE(response->Headers.empty());
  const auto records = logs.WithMessage("Proxy authentication is required");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(boost::any_cast<UTF8String>(records[0]->fields[0].value), morva::ToUTF8String(url));
}

TEST_F(ClientTest, TransportFailuresCarryTheirCodes) {
  // A port that nothing listens on: take one from a peer that is gone.
  std::string refused;
  {
    peers::HttpPeer gone;
    refused = gone.Url("/fixed");
  }
  struct Case {
    // Two stages of connecting fail with different codes: 12029 when the port refuses, 12007 when
    // the name does not resolve. The .invalid domain is reserved, so the second row does not
    // depend on a real host.
    std::string url;
    int error;
  } cases[] = {{refused, 12029}, {"http://keln-test-host.invalid/", 12007}};
  for (const Case& c : cases) {
    const auto response = Get(c.url);
    ASSERT_NE(response, nullptr) << c.url;
    EXPECT_EQ(response->Status, 0) << c.url;
    EXPECT_EQ(response->UnderlyingLibraryError, c.error) << c.url;
    EXPECT_TRUE(Response::IsNetworkConnectivityError(response));
  }
}

TEST_F(ClientTest, PutFormSendsOneMultipartBodyAndLeavesTheCallersHeaders) {
  HeaderMap headers;
  headers.emplace(S("X-CALLER"), S("kept"));
  // The form request needs a CONTENT-TYPE header that the caller did not give; comparing with this
  // copy afterwards shows that it was not added to the caller's map.
  const HeaderMap before = headers;
  FormParts parts;
  parts.emplace_back(S("name"), morva::ToUTF8String(std::string("value")));
  ResponseWaiter waiter;
  ASSERT_TRUE(PUTForm(Guid::CreateUnique(), waiter.Callback(), S(mPeer.Url("/echo")), parts, headers,
                      Configuration()));
  const auto response = waiter.Wait();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(headers, before);
  const std::string echoed = PayloadText(response);
  EXPECT_NE(echoed.find("PUT /echo HTTP/1.1"), std::string::npos);
  EXPECT_NE(echoed.find("CONTENT-TYPE: multipart/form-data; boundary=----------------keln-boundary"),
            std::string::npos);
  EXPECT_NE(echoed.find("name=\"name\""), std::string::npos);
  EXPECT_NE(echoed.find("------------------keln-boundary--\r\n"), std::string::npos);
}

TEST_F(ClientTest, RequestsThatCannotBeSentAreRefusedAndNeverAnswered) {
  ResponseWaiter waiter;
  // Each of these five calls breaks one condition: a default GUID, a null URL, an empty callback,
  // a text that is no URL, and a scheme other than HTTP. The false result is the whole answer; the
  // callback is not called as well.
  EXPECT_FALSE(GET(Guid(), waiter.Callback(), S(mPeer.Url("/fixed")), HeaderMap(), Configuration()));
  EXPECT_FALSE(GET(Guid::CreateUnique(), waiter.Callback(), ImmutableString(), HeaderMap(), Configuration()));
  EXPECT_FALSE(
      GET(Guid::CreateUnique(), CompletionCallback(), S(mPeer.Url("/fixed")), HeaderMap(), Configuration()));
  EXPECT_FALSE(GET(Guid::CreateUnique(), waiter.Callback(), S("not a url"), HeaderMap(), Configuration()));
  EXPECT_FALSE(
      GET(Guid::CreateUnique(), waiter.Callback(), S("ftp://127.0.0.1/x"), HeaderMap(), Configuration()));

  // A GUID already in flight is refused.
  const Guid id = Guid::CreateUnique();
  ResponseWaiter first;
  // The stalled head keeps this request in flight, so its GUID is still taken when the next call
  // uses it. That call has a good URL, which leaves the GUID as the reason for its refusal.
  ASSERT_TRUE(GET(id, first.Callback(), S(mPeer.Url("/stall_head")), HeaderMap(), Configuration()));
  EXPECT_FALSE(GET(id, waiter.Callback(), S(mPeer.Url("/fixed")), HeaderMap(), Configuration()));
  TryToCancelRequest(id);
  ASSERT_NE(first.Wait(), nullptr);
  EXPECT_EQ(first.Wait()->Status, kHTTPStatus_Cancelled);
  Shutdown();  // drains every delivery: nothing more can come
  EXPECT_EQ(waiter.Calls(), 0);
}

}  // namespace
}  // namespace keln
