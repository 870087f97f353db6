#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "HTTPUtils/BoundedDecompression.h"
#include "VocabularyInternal.h"
#include "keln/Payloads.h"
#include "keln/Response.h"

namespace keln::http {
namespace {

using morva::utility::kCompressionFlavour_Deflate;
using morva::utility::kCompressionFlavour_Gzip;

bool Decompress(const PayloadPtr& payload, int flavour, std::size_t maxSize, PayloadPtr& result) {
  // No body is nothing to undo, whatever its announced encoding.
  if (!payload) {
    result = payload;
    return true;
  }
  return morva::utility::DecompressRecycledMemory(payload, flavour, result, maxSize);
}

}  // namespace

PayloadPtr CompressPayload(const PayloadPtr& payload) {
  if (!payload) return payload;
  PayloadPtr compressed;
  if (morva::utility::CompressRecycledMemory(payload, kCompressionFlavour_Gzip, compressed) && compressed) {
    return compressed;
  }
  return payload;
}

PayloadPtr CompressPayloadAndUpdateHeaders(const PayloadPtr& payload, HeaderMap& headers) {
  // An empty body has nothing to compress; announcing gzip over it would name a stream
  // that is not there.
  if (!payload || !payload->data || payload->size == 0) return payload;
  PayloadPtr compressed = CompressPayload(payload);
  // The same pointer back means nothing was compressed, so the headers must stay untouched or they
  // would announce gzip over plain bytes.
  if (compressed == payload) return compressed;
  // Room for the 20 digits of the largest 64-bit number and the terminating zero.
  char size[24];
  std::snprintf(size, sizeof size, "%" PRIu64, static_cast<std::uint64_t>(payload->data ? payload->size : 0));
  headers.emplace(kHEADER_CONTENT_ENCODING, kHEADERVALUE_GZIP);
  headers.emplace(kHEADER_UNCOMPRESSED_CONTENT_LENGTH, ImmutableString::Create(size));
  return compressed;
}

bool DecompressPayloadWithin(const PayloadPtr& payload, const HeaderMap& headers, std::size_t maxSize,
                             HTTPContentEncoding& encoding, PayloadPtr& result) {
  const ImmutableString contentEncoding = GetHeaderValue(headers, kHEADER_CONTENT_ENCODING);
  if (contentEncoding == kHEADERVALUE_GZIP) {
    encoding = kHTTPContentEncoding_Gzip;
    return Decompress(payload, kCompressionFlavour_Gzip, maxSize, result);
  }
  if (contentEncoding == kHEADERVALUE_DEFLATE) {
    encoding = kHTTPContentEncoding_Deflate;
    return Decompress(payload, kCompressionFlavour_Deflate, maxSize, result);
  }
  encoding = kHTTPContentEncoding_None;
  result = payload;
  return true;
}

bool DecompressPayload(const PayloadPtr& payload, const HeaderMap& headers, HTTPContentEncoding& encoding,
                       PayloadPtr& result) {
  return DecompressPayloadWithin(payload, headers, SIZE_MAX, encoding, result);
}

bool DecompressPayload(const PayloadPtr& payload, HTTPContentEncoding encoding, PayloadPtr& result) {
  if (encoding == kHTTPContentEncoding_None) {
    result = payload;
    return true;
  }
  return Decompress(
      payload, encoding == kHTTPContentEncoding_Gzip ? kCompressionFlavour_Gzip : kCompressionFlavour_Deflate,
      SIZE_MAX, result);
}

}  // namespace keln::http
