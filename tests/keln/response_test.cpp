/*
 * Checks how a Response turns its status, headers, payload and library error into answers: a
 * duration, readable texts and two yes-or-no error checks. Small helpers build strings, payloads
 * and failed responses, so that the tests can run through tables of values. The last tests check
 * what a default Configuration holds and that the header constants equal strings built from the
 * same text, which header lookup depends on.
 */
#include "keln/Response.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cctype>
#include <string>

#include "keln/Configuration.h"
#include "keln/Vocabulary.h"
#include "support/Printers.h"
#include "support/TraceRecorder.h"

namespace keln {
namespace {

ImmutableString S(const char* text) { return ImmutableString::Create(text); }

// The payload holds exactly the bytes given, with no terminator, so readers have to go by its
// size.
PayloadPtr PayloadOf(const std::string& bytes) {
  auto payload = morva::allocator::RecycledMemory::Create(bytes.size());
  std::copy(bytes.begin(), bytes.end(), payload->data);
  return payload;
}

std::string Text(const UTF8String& text) { return morva::ToNarrowString(text); }

TEST(Response, DurationReadsTheLastHeaderLikeStrtoull) {
  // Parsing skips leading blanks, stops at the first character that is no digit and gives 0 when
  // there are no digits. A minus sign wraps round, so -1 becomes 2^64 - 1, and a number that is
  // too large is held at that same maximum.
  struct Case {
    const char* value;
    std::uint64_t expected;
  } cases[] = {
      {"5", 5},
      {"  42", 42},
      {"123abc", 123},
      {"abc", 0},
      {"+7", 7},
      {"-1", 18446744073709551615ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"99999999999999999999999", 18446744073709551615ull},
      {"-", 0},
  };
  for (const Case& c : cases) {
    Response response;
    response.Headers.emplace(kHEADER_XKELN_REQUEST_DURATION, S(c.value));
    EXPECT_EQ(response.GetDurationInMS(), c.expected) << c.value;
  }
  // With 5 and then 7 under one name the later insertion wins; without the header the duration is
  // 0.
  Response twice;
  twice.Headers.emplace(kHEADER_XKELN_REQUEST_DURATION, S("5"));
  twice.Headers.emplace(kHEADER_XKELN_REQUEST_DURATION, S("7"));
  EXPECT_EQ(twice.GetDurationInMS(), 7u);
  EXPECT_EQ(Response().GetDurationInMS(), 0u);
}

TEST(Response, HeaderValueIsTheLastInsertedAndNullWhenAbsent) {
  HeaderMap headers;
  headers.emplace(kHEADER_ETAG, S("first"));
  headers.emplace(kHEADER_CONTENT_TYPE, S("text/plain"));
  headers.emplace(kHEADER_ETAG, S("second"));
  EXPECT_EQ(http::GetHeaderValue(headers, kHEADER_ETAG), S("second"));
  const ImmutableString absent = http::GetHeaderValue(headers, kHEADER_LOCATION);
  EXPECT_TRUE(absent.IsNull());
  EXPECT_EQ(absent.Length(), 0u);
  // Lookup is by the interned name: another letter case is another header.
  EXPECT_TRUE(http::GetHeaderValue(headers, S("ETag")).IsNull());
}

TEST(Response, ShortenedPayloadCutsAfter306Bytes) {
  Response response;
  EXPECT_TRUE(response.GetShortenedPayloadAsUTF8String().empty());
  // At exactly 306 bytes the payload is still given back whole.
  response.Payload = PayloadOf(std::string(306, 'a'));
  EXPECT_EQ(Text(response.GetShortenedPayloadAsUTF8String()), std::string(306, 'a'));
  // One byte over: 300 + 7 = 307. Only the first 300 bytes are kept, and the six characters of the
  // marker bring the result back to 306.
  response.Payload = PayloadOf(std::string(300, 'b') + "cdefghi");
  EXPECT_EQ(Text(response.GetShortenedPayloadAsUTF8String()), std::string(300, 'b') + " <...>");
  EXPECT_EQ(Text(response.GetPayloadAsUTF8String()), std::string(300, 'b') + "cdefghi");
}

TEST(Response, PayloadTextsOfMissingAndViewlessPayloads) {
  Response response;
  EXPECT_TRUE(response.GetPayloadAsUTF8String().empty());
  auto viewless = morva::allocator::RecycledMemory::Create(0);
  viewless->Free();
  // Set after Free, so that the response sees a size of 10 whatever Free left there.
  viewless->size = 10;  // a size without bytes must not be read
  response.Payload = viewless;
  EXPECT_TRUE(response.GetPayloadAsUTF8String().empty());
  EXPECT_TRUE(response.GetShortenedPayloadAsUTF8String().empty());
}

TEST(Response, HeadersAsTextInMapOrder) {
  Response response;
  EXPECT_TRUE(response.GetHeadersAsUTF8String().empty());
  response.Headers.emplace(kHEADER_ETAG, S("x"));
  response.Headers.emplace(kHEADER_HOST, S("h"));
  std::string expected;
  // The expected text is built by walking the same map, so the test does not depend on which name
  // comes first. Pairs follow each other without a separator.
  for (const auto& [name, value] : response.Headers) {
    expected += "{" + name.ToNarrowString() + " : " + value.ToNarrowString() + "}";
  }
  EXPECT_EQ(Text(response.GetHeadersAsUTF8String()), expected);
}

TEST(Response, ConstructorTakesMapAndPayloadOver) {
  HeaderMap headers;
  headers.emplace(kHEADER_ETAG, S("x"));
  PayloadPtr payload = PayloadOf("body");
  // The address is kept before the move to prove that the response holds the same payload object
  // and not a copy.
  const auto* bytes = payload.get();
  Response response(kHTTPStatus_OK, std::move(headers), std::move(payload), 12);
  EXPECT_TRUE(headers.empty());
  EXPECT_EQ(payload, nullptr);
  EXPECT_EQ(response.Status, kHTTPStatus_OK);
  EXPECT_EQ(response.Headers.size(), 1u);
  EXPECT_EQ(response.Payload.get(), bytes);
  EXPECT_EQ(response.UnderlyingLibraryError, 12);
}

boost::shared_ptr<Response> Failed(int status, int error) {
  auto response = boost::make_shared<Response>();
  response->Status = static_cast<StatusCode>(status);
  response->UnderlyingLibraryError = error;
  return response;
}

TEST(Response, ConnectivityAndCertificateChecks) {
  struct Case {
    int status;
    int error;
    bool connectivity;
    bool badCertificate;
  } cases[] = {
      {0, 12002, true, false},   {0, 12007, true, false},    {0, 12029, true, false},
      {0, 12030, false, false},  {0, 12175, false, true},    {200, 12002, false, false},
      {-1, 12029, false, false}, {200, 12175, false, false},
  };
  // Both checks need a status of 0: error 12002 counts with 0 but not with 200, and 12029 does not
  // count with -1. Error 12175 is a certificate error and not a connectivity error.
  for (const Case& c : cases) {
    EXPECT_EQ(Response::IsNetworkConnectivityError(Failed(c.status, c.error)), c.connectivity)
        << c.status << " " << c.error;
    EXPECT_EQ(Response::IsBadSSLCACert(Failed(c.status, c.error)), c.badCertificate)
        << c.status << " " << c.error;
  }
  EXPECT_FALSE(Response::IsNetworkConnectivityError(nullptr));
  EXPECT_FALSE(Response::IsBadSSLCACert(nullptr));
}

TEST(Response, ConnectivityCheckTracesOnlyResponsesWithoutStatus) {
  test::TraceRecorder recorder("keln:9");
  Response::IsNetworkConnectivityError(Failed(200, 12002));
  EXPECT_TRUE(recorder.Lines().empty());
  // The status is 0 here, so the error number is traced, sign included.
  Response::IsNetworkConnectivityError(Failed(0, -5));
  EXPECT_EQ(recorder.CountEndingWith("IsNetworkConnectivityError(): UnderlyingLibraryError is -5\r\n"), 1u);
}

TEST(Configuration, Defaults) {
  const Configuration configuration;
  EXPECT_EQ(configuration.ServerCredentials, nullptr);
  EXPECT_FALSE(configuration.ReservedFlag);
  EXPECT_TRUE(configuration.DecompressResponse);
  EXPECT_TRUE(configuration.FollowRedirects);
  EXPECT_TRUE(configuration.ProxyUserName.empty());
  EXPECT_TRUE(configuration.ProxyPassword.empty());
  EXPECT_TRUE(configuration.ProxyServer.empty());
  EXPECT_TRUE(Configuration::SupportsCompressedResponsePayload());
}

TEST(Vocabulary, ConstantsAreTheInternedTexts) {
  EXPECT_EQ(kHEADER_XKELN_REQUEST_DURATION, S("X-KELN-REQUEST-DURATION"));
  EXPECT_NE(kHEADER_XKELN_REQUEST_DURATION, S("x-keln-request-duration"));
  EXPECT_EQ(kHEADER_XREQUEST_ID, S("X-REQUEST-ID"));
  EXPECT_EQ(kHEADERVALUE_IF_MATCH_ANY, S("*"));
  EXPECT_EQ(kHEADER_CONTENT_TYPE_APPLICATION_JSON_UTF_8, S("application/json; charset=UTF-8"));
  EXPECT_EQ(kURI_SCHEME_SEPARATOR, S("://"));
  EXPECT_EQ(kLoopbackAddressIPV4, S("127.0.0.1"));
  // A name received in another case, once upper-cased, is the constant itself.
  std::string received = "x-Request-Id";
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (char& c : received) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  HeaderMap headers;
  // The key is built from the received text alone, yet a lookup by the constant finds it, since
  // x-Request-Id has become X-REQUEST-ID.
  headers.emplace(S(received.c_str()), S("v"));
  EXPECT_EQ(http::GetHeaderValue(headers, kHEADER_XREQUEST_ID), S("v"));
}

}  // namespace
}  // namespace keln
