#pragma once

#include <morva/utility/Compression.h>

#include <boost/shared_ptr.hpp>
#include <memory>
#include <utility>

#include "keln/Export.h"
#include "keln/HTTPTypes.h"

// Multipart form bodies and payload compression.
namespace keln::http {

// Form bodies, built in memory or into a compressing stream, all with the boundary
// "----------------keln-boundary".
KELN_API bool AppendFormPart(ByteVector& body, const std::pair<ImmutableString, UTF8String>& field);
KELN_API bool AppendFormPart(ByteVector& body, const char* name, std::size_t nameLength,
                             const char* contentType, std::size_t contentTypeLength, const char* data,
                             std::size_t dataLength);
KELN_API bool AppendFormPart(morva::utility::CompressedStream& stream, const ImmutableString& name,
                             const PayloadPtr& payload);
KELN_API bool AppendFormPart(morva::utility::CompressedStream& stream, const char* name,
                             std::size_t nameLength, const char* contentType, std::size_t contentTypeLength,
                             const char* data, std::size_t dataLength);
KELN_API PayloadPtr CompleteForm(std::shared_ptr<ByteVector>& form);
KELN_API PayloadPtr CompleteForm(boost::shared_ptr<morva::utility::CompressedStream>& stream);
// The whole form in memory; inserts the form's CONTENT-TYPE into the headers.
KELN_API PayloadPtr ConvertFormToPayload(const FormParts& parts, HeaderMap& headers);
KELN_API void SetFormContentTypeHeader(HeaderMap& headers);
KELN_API ImmutableString GetContentTypeForForm();
// For a form built into a compressing stream: its CONTENT-TYPE, then CONTENT-ENCODING gzip.
KELN_API void UpdateHeadersForCompressedPayload(HeaderMap& headers);

// Gzip; on failure the very pointer that was given.
KELN_API PayloadPtr CompressPayload(const PayloadPtr& payload);
// Gzip, announced by CONTENT-ENCODING and UNCOMPRESSED-CONTENT-LENGTH; on failure the
// given pointer and no header.
KELN_API PayloadPtr CompressPayloadAndUpdateHeaders(const PayloadPtr& payload, HeaderMap& headers);
// By the last CONTENT-ENCODING entry: gzip or deflate are undone, anything else passes.
KELN_API bool DecompressPayload(const PayloadPtr& payload, const HeaderMap& headers,
                                HTTPContentEncoding& encoding, PayloadPtr& result);
KELN_API bool DecompressPayload(const PayloadPtr& payload, HTTPContentEncoding encoding, PayloadPtr& result);

}  // namespace keln::http
