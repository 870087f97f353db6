#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "Adoption.h"
#include "Reporting.h"
#include "keln/Payloads.h"
#include "keln/Vocabulary.h"

namespace keln::http {
namespace {

// The pieces of a part; \r\n and \" as the bytes they stand for.
const ImmutableString kFORM_BOUNDARY = ImmutableString::_PrivateCreateStatic("----------------keln-boundary");
const ImmutableString kFORM_CONTENT_TYPE =
    ImmutableString::_PrivateCreateStatic("multipart/form-data; boundary=----------------keln-boundary");
const ImmutableString kFORM_DASHES = ImmutableString::_PrivateCreateStatic("--");
const ImmutableString kFORM_DISPOSITION_PREFIX =
    ImmutableString::_PrivateCreateStatic("\r\nContent-Disposition: form-data; name=\"");
const ImmutableString kFORM_PART_CONTENT_TYPE_PREFIX = ImmutableString::_PrivateCreateStatic("\"\r\nContent-Type: ");
const ImmutableString kFORM_PART_CONTENT_LENGTH_PREFIX =
    ImmutableString::_PrivateCreateStatic("\r\nContent-Length: ");
const ImmutableString kFORM_HEADER_END = ImmutableString::_PrivateCreateStatic("\r\n\r\n");
const ImmutableString kFORM_CRLF = ImmutableString::_PrivateCreateStatic("\r\n");
const ImmutableString kFORM_TEXT_PLAIN_UTF8 = ImmutableString::_PrivateCreateStatic("text/plain; charset=\"utf-8\"");

// A body in memory holds at most what a signed 32-bit length can describe.
constexpr std::size_t kMaximumFormBodySize = std::numeric_limits<std::int32_t>::max();

struct DecimalText {
  char digits[24];
  std::size_t length;
};

DecimalText Decimal(std::size_t value) {
  DecimalText text{};
  const int written = std::snprintf(text.digits, sizeof text.digits, "%" PRIu64, static_cast<std::uint64_t>(value));
  text.length = written > 0 ? static_cast<std::size_t>(written) : 0;
  return text;
}

void Append(ByteVector& body, const char* bytes, std::size_t count) { body.insert(body.end(), bytes, bytes + count); }
void Append(ByteVector& body, const ImmutableString& text) { Append(body, text.Text(), text.Length()); }

// Raises the capacity once when the bytes to come do not fit, growing geometrically so
// that a host appending part after part does not copy the body each time.
void Reserve(ByteVector& body, std::size_t size) {
  if (size > kMaximumFormBodySize) throw std::length_error("form body larger than 2147483647 bytes");
  if (size <= body.capacity()) return;
  const std::size_t doubled = body.capacity() * 2;
  body.reserve(doubled > size && doubled <= kMaximumFormBodySize ? doubled : size);
}

std::size_t PartSize(std::size_t nameLength, std::size_t contentTypeLength, std::size_t dataLength) {
  std::size_t size = kFORM_DASHES.Length() + kFORM_BOUNDARY.Length() + kFORM_DISPOSITION_PREFIX.Length() +
                     nameLength + kFORM_PART_CONTENT_TYPE_PREFIX.Length() + contentTypeLength +
                     kFORM_HEADER_END.Length() + dataLength + kFORM_CRLF.Length();
  if (dataLength != 0) size += kFORM_PART_CONTENT_LENGTH_PREFIX.Length() + Decimal(dataLength).length;
  return size;
}

std::size_t FormEndSize() { return 2 * kFORM_DASHES.Length() + kFORM_BOUNDARY.Length() + kFORM_CRLF.Length(); }

void AppendFormEnd(ByteVector& body) {
  Append(body, kFORM_DASHES);
  Append(body, kFORM_BOUNDARY);
  Append(body, kFORM_DASHES);
  Append(body, kFORM_CRLF);
}

bool Push(morva::utility::CompressedStream& stream, const char* bytes, std::size_t count) {
  return stream.PushBytes(bytes, count);
}
bool Push(morva::utility::CompressedStream& stream, const ImmutableString& text) {
  return Push(stream, text.Text(), text.Length());
}

// Pieces 1 to 8 of a part: the part's head, up to and including the blank line.
void StartFormPart(ByteVector& body, const char* name, std::size_t nameLength, const char* contentType,
                   std::size_t contentTypeLength, std::size_t dataLength) {
  Append(body, kFORM_DASHES);
  Append(body, kFORM_BOUNDARY);
  Append(body, kFORM_DISPOSITION_PREFIX);
  Append(body, name, nameLength);
  Append(body, kFORM_PART_CONTENT_TYPE_PREFIX);
  Append(body, contentType, contentTypeLength);
  if (dataLength != 0) {
    Append(body, kFORM_PART_CONTENT_LENGTH_PREFIX);
    const DecimalText length = Decimal(dataLength);
    Append(body, length.digits, length.length);
  }
  Append(body, kFORM_HEADER_END);
}

}  // namespace

bool AppendFormPart(ByteVector& body, const char* name, std::size_t nameLength, const char* contentType,
                    std::size_t contentTypeLength, const char* data, std::size_t dataLength) {
  Reserve(body, body.size() + PartSize(nameLength, contentTypeLength, dataLength));
  StartFormPart(body, name, nameLength, contentType, contentTypeLength, dataLength);
  Append(body, data, dataLength);
  Append(body, kFORM_CRLF);
  return true;
}

bool AppendFormPart(ByteVector& body, const std::pair<ImmutableString, UTF8String>& field) {
  return AppendFormPart(body, field.first.Text(), field.first.Length(), kFORM_TEXT_PLAIN_UTF8.Text(),
                        kFORM_TEXT_PLAIN_UTF8.Length(), reinterpret_cast<const char*>(field.second.data()),
                        field.second.size());
}

bool AppendFormPart(morva::utility::CompressedStream& stream, const char* name, std::size_t nameLength,
                    const char* contentType, std::size_t contentTypeLength, const char* data,
                    std::size_t dataLength) {
  // A part in a stream carries no Content-Length line.
  if (!Push(stream, kFORM_DASHES) || !Push(stream, kFORM_BOUNDARY) || !Push(stream, kFORM_DISPOSITION_PREFIX) ||
      !Push(stream, name, nameLength) || !Push(stream, kFORM_PART_CONTENT_TYPE_PREFIX) ||
      !Push(stream, contentType, contentTypeLength) || !Push(stream, kFORM_HEADER_END)) {
    return false;
  }
  const std::uint64_t sizeBefore = stream.GetUncompressedSize();
  const bool pushed = Push(stream, data, dataLength);
  const bool bytesWerePushed = pushed || dataLength == 0;
  const std::uint64_t ucompressedDataSize = stream.GetUncompressedSize() - sizeBefore;
  if (!bytesWerePushed) {
    std::string message = "AppendFormPart(): Failed to compress form data, inName == \"";
    message.append(name, nameLength);
    message += "\", inDataLength == " + std::to_string(dataLength) + "\r\n";
    KELN_FAILED_CHECK_DIALOG("bytesWerePushed", message, "keln::http::AppendFormPart", false);
    return false;
  }
  if (ucompressedDataSize != dataLength) {
    KELN_FAILED_CHECK_DIALOG("(! bytesWerePushed) || (ucompressedDataSize == inDataLength)", std::string(),
                             "keln::http::AppendFormPart", false);
  }
  return Push(stream, kFORM_CRLF);
}

bool AppendFormPart(morva::utility::CompressedStream& stream, const ImmutableString& name,
                    const PayloadPtr& payload) {
  const char* data = payload->data ? reinterpret_cast<const char*>(payload->data) : nullptr;
  const std::size_t size = payload->data ? payload->size : 0;
  return AppendFormPart(stream, name.Text(), name.Length(), kHEADER_CONTENT_TYPE_APPLICATION_OCTET_STREAM.Text(),
                        kHEADER_CONTENT_TYPE_APPLICATION_OCTET_STREAM.Length(), data, size);
}

PayloadPtr CompleteForm(std::shared_ptr<ByteVector>& form) {
  if (!form) return PayloadPtr();
  Reserve(*form, form->size() + FormEndSize());
  AppendFormEnd(*form);
  return AdoptAsPayload(form);
}

PayloadPtr CompleteForm(boost::shared_ptr<morva::utility::CompressedStream>& stream) {
  if (!Push(*stream, kFORM_DASHES) || !Push(*stream, kFORM_BOUNDARY) || !Push(*stream, kFORM_DASHES) ||
      !Push(*stream, kFORM_CRLF)) {
    return PayloadPtr();
  }
  return stream->GetCompressedData();
}

PayloadPtr ConvertFormToPayload(const FormParts& parts, HeaderMap& headers) {
  SetFormContentTypeHeader(headers);
  auto form = std::allocate_shared<ByteVector>(Allocator<ByteVector>());
  std::size_t estimate = FormEndSize();
  for (const auto& part : parts) {
    estimate += PartSize(part.first.Length(), kFORM_TEXT_PLAIN_UTF8.Length(), part.second.size());
  }
  Reserve(*form, estimate);
  for (const auto& part : parts) AppendFormPart(*form, part);
  AppendFormEnd(*form);
  return AdoptAsPayload(form);
}

void SetFormContentTypeHeader(HeaderMap& headers) { headers.emplace(kHEADER_CONTENT_TYPE, kFORM_CONTENT_TYPE); }

ImmutableString GetContentTypeForForm() { return kFORM_CONTENT_TYPE; }

void UpdateHeadersForCompressedPayload(HeaderMap& headers) {
  headers.emplace(kHEADER_CONTENT_TYPE, kFORM_CONTENT_TYPE);
  headers.emplace(kHEADER_CONTENT_ENCODING, kHEADERVALUE_GZIP);
}

}  // namespace keln::http
