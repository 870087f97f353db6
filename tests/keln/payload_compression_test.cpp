/*
 * Checks how bodies are compressed with gzip and announced in the headers, and how they are
 * unpacked again. Compressing returns a new payload and adds headers; unpacking picks the method
 * from those headers or from an encoding passed directly. Payloads with nothing to do are handed
 * on as the same object, so several tests compare pointers, not bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "VocabularyInternal.h"
#include "keln/Payloads.h"
#include "keln/Response.h"
#include "support/Printers.h"

namespace keln {
namespace {

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

// Copies the bytes into a block of exactly that size, zero bytes included, as the text may be
// binary.
PayloadPtr PayloadOf(const std::string& bytes) {
  auto payload = morva::allocator::RecycledMemory::Create(bytes.size());
  std::copy(bytes.begin(), bytes.end(), payload->data);
  return payload;
}

// A missing payload and one without a block both read as empty text, so callers need not tell them
// apart.
std::string Bytes(const PayloadPtr& payload) {
  if (!payload || !payload->data) return std::string();
  return std::string(reinterpret_cast<const char*>(payload->data), payload->size);
}

// Random letters from an alphabet of four: about two bits of content in each byte, so the text
// shrinks clearly but not to almost nothing. The fixed seed makes it the same on each run.
std::string Sample() {
  std::string text;
  std::mt19937 random(7);
  for (int i = 0; i < 50000; ++i) text += static_cast<char>('a' + random() % 4);
  return text;
}

TEST(PayloadCompression, CompressedPayloadIsAnnouncedAndRoundTrips) {
  const std::string text = Sample();
  const PayloadPtr original = PayloadOf(text);
  HeaderMap headers;
  const PayloadPtr compressed = http::CompressPayloadAndUpdateHeaders(original, headers);
  // Another object than the original shows that compression took place; the original is still
  // needed for comparing sizes.
  ASSERT_NE(compressed, original);
  EXPECT_LT(compressed->size, original->size);
  EXPECT_EQ(http::GetHeaderValue(headers, kHEADER_CONTENT_ENCODING), kHEADERVALUE_GZIP);
  // The announced length is that of the text before compression, 50000 here, as decimal digits.
  EXPECT_EQ(http::GetHeaderValue(headers, kHEADER_UNCOMPRESSED_CONTENT_LENGTH),
            S(std::to_string(text.size())));

  HTTPContentEncoding encoding = kHTTPContentEncoding_None;
  PayloadPtr inflated;
  ASSERT_TRUE(http::DecompressPayload(compressed, headers, encoding, inflated));
  EXPECT_EQ(encoding, kHTTPContentEncoding_Gzip);
  EXPECT_EQ(Bytes(inflated), text);
}

TEST(PayloadCompression, NoPayloadIsLeftAloneAndUnannounced) {
  HeaderMap headers;
  EXPECT_EQ(http::CompressPayloadAndUpdateHeaders(PayloadPtr(), headers), nullptr);
  EXPECT_TRUE(headers.empty());
}

TEST(PayloadCompression, AnEmptyPayloadIsLeftAloneAndUnannounced) {
  auto unused = morva::allocator::RecycledMemory::Create(1);
  unused->size = 0;  // room for a byte, none of it used
  // Two ways of being empty: created with size zero, and a block of one byte whose size was set
  // back to zero.
  const PayloadPtr empties[] = {morva::allocator::RecycledMemory::Create(0), unused};
  for (const PayloadPtr& empty : empties) {
    SCOPED_TRACE(empty->data ? "zero bytes in a block" : "no block");
    HeaderMap headers;
    // A header that is already there shows that the map is neither added to nor cleared.
    headers.emplace(kHEADER_ETAG, S("e"));
    const HeaderMap before = headers;
    EXPECT_EQ(http::CompressPayloadAndUpdateHeaders(empty, headers), empty);
    EXPECT_EQ(headers, before);
  }
}

// With several encoding headers the last one decides: gzip then br leaves the payload alone, br
// then gzip unpacks it. GZIP in capitals is not recognised.
TEST(PayloadCompression, EncodingIsChosenByTheLastHeaderByIdentity) {
  const std::string text = "deflated text, deflated text, deflated text";
  HeaderMap gzipHeaders;
  const PayloadPtr gzipped = http::CompressPayloadAndUpdateHeaders(PayloadOf(text), gzipHeaders);

  struct Case {
    std::vector<std::string> encodings;
    HTTPContentEncoding expected;
  } cases[] = {
      {{}, kHTTPContentEncoding_None},
      {{"gzip", "br"}, kHTTPContentEncoding_None},
      {{"GZIP"}, kHTTPContentEncoding_None},
      {{"identity"}, kHTTPContentEncoding_None},
      {{"br", "gzip"}, kHTTPContentEncoding_Gzip},
  };
  for (const Case& c : cases) {
    HeaderMap headers;
    for (const auto& value : c.encodings) headers.emplace(kHEADER_CONTENT_ENCODING, S(value));
    // Starts with a value that no case expects, so a call that failed to write it would be
    // noticed.
    HTTPContentEncoding encoding = kHTTPContentEncoding_Deflate;
    PayloadPtr result;
    ASSERT_TRUE(http::DecompressPayload(gzipped, headers, encoding, result));
    EXPECT_EQ(encoding, c.expected);
    if (c.expected == kHTTPContentEncoding_None) {
      EXPECT_EQ(result, gzipped);  // handed on unchanged
    } else {
      EXPECT_EQ(Bytes(result), text);
    }
  }
}

TEST(PayloadCompression, DeflateByHeaderAndByEncoding) {
  const std::string text(10000, 'z');
  // A zlib-wrapped deflate stream of the text, as servers send it.
  PayloadPtr deflated;
  // Compressed directly, because CompressPayloadAndUpdateHeaders announces gzip and would not give
  // a deflate body.
  ASSERT_TRUE(morva::utility::CompressRecycledMemory(PayloadOf(text),
                                                     morva::utility::kCompressionFlavour_Deflate, deflated));
  HeaderMap headers;
  headers.emplace(kHEADER_CONTENT_ENCODING, kHEADERVALUE_DEFLATE);
  HTTPContentEncoding encoding = kHTTPContentEncoding_None;
  PayloadPtr result;
  ASSERT_TRUE(http::DecompressPayload(deflated, headers, encoding, result));
  EXPECT_EQ(encoding, kHTTPContentEncoding_Deflate);
  EXPECT_EQ(Bytes(result), text);

  PayloadPtr byEncoding;
  // This overload takes the encoding from the caller and reads no headers. A value cast from 7
  // still inflates the stream, while None below hands the payload back.
  ASSERT_TRUE(http::DecompressPayload(deflated, static_cast<HTTPContentEncoding>(7), byEncoding));
  EXPECT_EQ(Bytes(byEncoding), text);
  PayloadPtr unchanged;
  ASSERT_TRUE(http::DecompressPayload(deflated, kHTTPContentEncoding_None, unchanged));
  EXPECT_EQ(unchanged, deflated);
}

TEST(PayloadCompression, DamagedAndTruncatedBodiesFail) {
  HeaderMap headers;
  const PayloadPtr gzipped = http::CompressPayloadAndUpdateHeaders(PayloadOf(Sample()), headers);
  const std::string good = Bytes(gzipped);
  std::string damaged = good;
  // The exclusive or with a nonzero value is certain to change the byte, and the middle of the
  // stream lies well inside the compressed data.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  // The first half of a good stream, a full one with a single changed byte, and text that was
  // never compressed. Each must be refused under both encodings.
  for (const std::string& bad : {good.substr(0, good.size() / 2), damaged, std::string("not gzip at all")}) {
    PayloadPtr result;
    EXPECT_FALSE(http::DecompressPayload(PayloadOf(bad), kHTTPContentEncoding_Gzip, result));
    EXPECT_FALSE(http::DecompressPayload(PayloadOf(bad), kHTTPContentEncoding_Deflate, result));
  }
}

TEST(PayloadCompression, MissingBodiesDecompressToNothing) {
  // Starts out filled, so the null check proves that the call cleared the old value. A missing
  // body counts as success, not as a damaged one.
  PayloadPtr result = PayloadOf("stale");
  EXPECT_TRUE(http::DecompressPayload(PayloadPtr(), kHTTPContentEncoding_Gzip, result));
  EXPECT_EQ(result, nullptr);
}

}  // namespace
}  // namespace keln
