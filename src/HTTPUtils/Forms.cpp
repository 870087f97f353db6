/*
 * Builds multipart/form-data bodies, either in a byte vector or straight into a compressed stream.
 * A part is a boundary line, its headers, a blank line, the data and a line break; a last boundary
 * with trailing dashes closes the form. In memory the exact size of a part is worked out first,
 * the body grows by that much, and the pieces are copied in unchecked, so sizes and writes must
 * stay in step. In a stream the pieces are pushed one at a time, and a refused push ends the call.
 * Parts are appended first, then the form is completed once.
 */
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Adoption.h"
#include "Reporting.h"
#include "TextView.h"
#include "keln/Payloads.h"
#include "keln/Vocabulary.h"

namespace keln::http {
namespace {

// The pieces of a part; \r\n and \" as the bytes they stand for.
const ImmutableString kFORM_BOUNDARY = ImmutableString::_PrivateCreateStatic("----------------keln-boundary");
// Repeats the text of kFORM_BOUNDARY, and the two must change together: a receiver splits the body
// at the boundary named here. The two extra dashes before each boundary in the body are not part
// of the name.
const ImmutableString kFORM_CONTENT_TYPE =
    ImmutableString::_PrivateCreateStatic("multipart/form-data; boundary=----------------keln-boundary");
const ImmutableString kFORM_DASHES = ImmutableString::_PrivateCreateStatic("--");
// Starts with the line break that ends the boundary line and stops inside the open quote, so that
// the name can follow directly.
const ImmutableString kFORM_DISPOSITION_PREFIX =
    ImmutableString::_PrivateCreateStatic("\r\nContent-Disposition: form-data; name=\"");
// The leading quote closes the name that kFORM_DISPOSITION_PREFIX left open.
const ImmutableString kFORM_PART_CONTENT_TYPE_PREFIX =
    ImmutableString::_PrivateCreateStatic("\"\r\nContent-Type: ");
const ImmutableString kFORM_PART_CONTENT_LENGTH_PREFIX =
    ImmutableString::_PrivateCreateStatic("\r\nContent-Length: ");
// The first line break ends the last header line, whichever that was; the second makes the blank
// line before the data.
const ImmutableString kFORM_HEADER_END = ImmutableString::_PrivateCreateStatic("\r\n\r\n");
const ImmutableString kFORM_CRLF = ImmutableString::_PrivateCreateStatic("\r\n");
const ImmutableString kFORM_TEXT_PLAIN_UTF8 =
    ImmutableString::_PrivateCreateStatic("text/plain; charset=\"utf-8\"");

// A body in memory holds at most what a signed 32-bit length can describe.
constexpr std::size_t kMaximumFormBodySize = std::numeric_limits<std::int32_t>::max();

// The pieces as plain views, taken once: the constants are pinned for the process's life.
struct Pieces {
  std::string_view boundary = TextView(kFORM_BOUNDARY);
  std::string_view dashes = TextView(kFORM_DASHES);
  std::string_view disposition = TextView(kFORM_DISPOSITION_PREFIX);
  std::string_view contentType = TextView(kFORM_PART_CONTENT_TYPE_PREFIX);
  std::string_view contentLength = TextView(kFORM_PART_CONTENT_LENGTH_PREFIX);
  std::string_view headerEnd = TextView(kFORM_HEADER_END);
  std::string_view crlf = TextView(kFORM_CRLF);
  std::string_view textPlain = TextView(kFORM_TEXT_PLAIN_UTF8);
};

// Built on the first call, and only once even when several threads arrive together, as the
// language guarantees for a local static.
const Pieces& ThePieces() {
  static const Pieces pieces;
  return pieces;
}

// The digits live inside the object, so a view of them is valid only as long as the object is.
// Only the first length characters count.
struct DecimalText {
  char digits[24];
  std::size_t length;
  std::string_view View() const { return std::string_view(digits, length); }
};

// The result of to_chars needs no error check: a 64-bit size has at most 20 digits and there is
// room for 24.
DecimalText Decimal(std::size_t value) {
  DecimalText text{};
  text.length = static_cast<std::size_t>(
      std::to_chars(text.digits, text.digits + sizeof text.digits, value).ptr - text.digits);
  return text;
}

// Raises the capacity once when the bytes to come do not fit, growing geometrically so
// that a host appending part after part does not copy the body each time.
void Reserve(ByteVector& body, std::size_t size) {
  // Thrown before the body is touched, so a part that is too large leaves the earlier parts
  // intact.
  if (size > kMaximumFormBodySize) throw std::length_error("form body larger than 2147483647 bytes");
  if (size <= body.capacity()) return;
  const std::size_t doubled = body.capacity() * 2;
  // With a capacity of 1000, a need of 1200 reserves 2000, while a need of 3000 reserves exactly
  // 3000. Doubling that would pass the maximum also falls back to the exact size.
  body.reserve(doubled > size && doubled <= kMaximumFormBodySize ? doubled : size);
}

// Writes pieces one after another into room made for them at the end of a body.
class Writer {
 public:
  // The size must be the exact total of the pieces written afterwards: more would run past the end
  // of the body, fewer would leave zero bytes in it. The cursor points into the body's storage, so
  // the body must not grow by other means while the writer is in use.
  Writer(ByteVector& body, std::size_t size) {
    Reserve(body, body.size() + size);
    const std::size_t start = body.size();
    body.resize(start + size);
    mCursor = body.data() + start;
  }
  Writer& operator<<(std::string_view bytes) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(mCursor, bytes.data(), bytes.size());
    mCursor += bytes.size();
    return *this;
  }

 private:
  char* mCursor = nullptr;
};

// Counts what AppendFormEnd writes: dashes on both sides of the boundary and a line break. Change
// both together.
std::size_t FormEndSize() {
  const Pieces& p = ThePieces();
  return 2 * p.dashes.size() + p.boundary.size() + p.crlf.size();
}

void AppendFormEnd(ByteVector& body) {
  const Pieces& p = ThePieces();
  Writer(body, FormEndSize()) << p.dashes << p.boundary << p.dashes << p.crlf;
}

bool Push(morva::utility::CompressedStream& stream, const char* bytes, std::size_t count) {
  return stream.PushBytes(bytes, count);
}
bool Push(morva::utility::CompressedStream& stream, const ImmutableString& text) {
  return Push(stream, text.Text(), text.Length());
}

// The bytes of one part in memory: its head (pieces 1 to 8), the data and "\r\n".
struct PartLayout {
  std::string_view name;
  std::string_view contentType;
  std::string_view data;
  DecimalText length;

  // Must add up precisely the pieces of StartFormPart plus the data and its line break. Five bytes
  // of data add the Content-Length prefix and one digit; a part without data has no such line and
  // adds neither.
  std::size_t Size() const {
    const Pieces& p = ThePieces();
    std::size_t size = p.dashes.size() + p.boundary.size() + p.disposition.size() + name.size() +
                       p.contentType.size() + contentType.size() + p.headerEnd.size() + data.size() +
                       p.crlf.size();
    if (!data.empty()) size += p.contentLength.size() + length.length;
    return size;
  }
};

// Only the decimal length is copied; the name, type and data are views, so the caller's buffers
// must outlive the layout.
PartLayout LayOut(const char* name, std::size_t nameLength, const char* contentType,
                  std::size_t contentTypeLength, const char* data, std::size_t dataLength) {
  return PartLayout{std::string_view(name, nameLength), std::string_view(contentType, contentTypeLength),
                    std::string_view(data, dataLength), Decimal(dataLength)};
}

// Pieces 1 to 8 of a part: its head, up to and including the blank line.
void StartFormPart(Writer& writer, const PartLayout& part) {
  const Pieces& p = ThePieces();
  writer << p.dashes << p.boundary << p.disposition << part.name << p.contentType << part.contentType;
  if (!part.data.empty()) writer << p.contentLength << part.length.View();
  writer << p.headerEnd;
}

}  // namespace

// The data must not lie inside the body itself, because growing the body can move its storage
// before the data is copied. The result is always true; a body over the limit is reported by
// std::length_error instead.
bool AppendFormPart(ByteVector& body, const char* name, std::size_t nameLength, const char* contentType,
                    std::size_t contentTypeLength, const char* data, std::size_t dataLength) {
  const PartLayout part = LayOut(name, nameLength, contentType, contentTypeLength, data, dataLength);
  Writer writer(body, part.Size());
  StartFormPart(writer, part);
  writer << part.data << ThePieces().crlf;
  return true;
}

bool AppendFormPart(ByteVector& body, const std::pair<ImmutableString, UTF8String>& field) {
  return AppendFormPart(body, field.first.Text(), field.first.Length(), kFORM_TEXT_PLAIN_UTF8.Text(),
                        kFORM_TEXT_PLAIN_UTF8.Length(), reinterpret_cast<const char*>(field.second.data()),
                        field.second.size());
}

// A false return can leave the first pieces of the part in the stream, as nothing is taken back.
bool AppendFormPart(morva::utility::CompressedStream& stream, const char* name, std::size_t nameLength,
                    const char* contentType, std::size_t contentTypeLength, const char* data,
                    std::size_t dataLength) {
  // A part in a stream carries no Content-Length line.
  if (!Push(stream, kFORM_DASHES) || !Push(stream, kFORM_BOUNDARY) ||
      !Push(stream, kFORM_DISPOSITION_PREFIX) || !Push(stream, name, nameLength) ||
      !Push(stream, kFORM_PART_CONTENT_TYPE_PREFIX) || !Push(stream, contentType, contentTypeLength) ||
      !Push(stream, kFORM_HEADER_END)) {
    return false;
  }
  const std::uint64_t sizeBefore = stream.GetUncompressedSize();
  const bool pushed = Push(stream, data, dataLength);
  // A refused push of zero bytes is no failure, since there was nothing to write.
  const bool bytesWerePushed = pushed || dataLength == 0;
  const std::uint64_t ucompressedDataSize = stream.GetUncompressedSize() - sizeBefore;
  if (!bytesWerePushed) {
    std::string message = "AppendFormPart(): Failed to compress form data, inName == \"";
    message.append(name, nameLength);
    message += "\", inDataLength == " + std::to_string(dataLength) + "\r\n";
    KELN_FAILED_CHECK_DIALOG("bytesWerePushed", message, "keln::http::AppendFormPart", false);
    return false;
  }
  // A count that differs is only reported; the part is still closed, and the result depends on the
  // last push.
  if (ucompressedDataSize != dataLength) {
    KELN_FAILED_CHECK_DIALOG("(! bytesWerePushed) || (ucompressedDataSize == inDataLength)", std::string(),
                             "keln::http::AppendFormPart", false);
  }
  return Push(stream, kFORM_CRLF);
}

bool AppendFormPart(morva::utility::CompressedStream& stream, const ImmutableString& name,
                    const PayloadPtr& payload) {
  // No payload is a part without data, as a payload without bytes is.
  const bool hasBytes = payload && payload->data;
  const char* data = hasBytes ? reinterpret_cast<const char*>(payload->data) : nullptr;
  const std::size_t size = hasBytes ? payload->size : 0;
  return AppendFormPart(stream, name.Text(), name.Length(),
                        kHEADER_CONTENT_TYPE_APPLICATION_OCTET_STREAM.Text(),
                        kHEADER_CONTENT_TYPE_APPLICATION_OCTET_STREAM.Length(), data, size);
}

// Writes the closing boundary, so it belongs after the last part and must be called once per form.
// Without a form the payload is null.
PayloadPtr CompleteForm(std::shared_ptr<ByteVector>& form) {
  if (!form) return PayloadPtr();
  AppendFormEnd(*form);
  return AdoptAsPayload(form);
}

// Unlike the in-memory variant this needs a stream that is not null. A null payload means that the
// closing boundary could not be pushed.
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
  // Starts with the closing boundary and adds the size of each part, so that a single reservation
  // holds the whole body and the appends below find their room ready. An empty list still gives a
  // body, made of the closing boundary alone.
  std::size_t estimate = FormEndSize();
  for (const auto& part : parts) {
    estimate += LayOut(part.first.Text(), part.first.Length(), kFORM_TEXT_PLAIN_UTF8.Text(),
                       kFORM_TEXT_PLAIN_UTF8.Length(), reinterpret_cast<const char*>(part.second.data()),
                       part.second.size())
                    .Size();
  }
  Reserve(*form, estimate);
  for (const auto& part : parts) AppendFormPart(*form, part);
  AppendFormEnd(*form);
  return AdoptAsPayload(form);
}

// emplace does not overwrite, so a Content-Type that the caller has already set stays in the map.
void SetFormContentTypeHeader(HeaderMap& headers) {
  headers.emplace(kHEADER_CONTENT_TYPE, kFORM_CONTENT_TYPE);
}

ImmutableString GetContentTypeForForm() { return kFORM_CONTENT_TYPE; }

// The Content-Type still names the form, because gzip is only the encoding around it; a receiver
// undoes the encoding first and then splits the parts.
void UpdateHeadersForCompressedPayload(HeaderMap& headers) {
  headers.emplace(kHEADER_CONTENT_TYPE, kFORM_CONTENT_TYPE);
  headers.emplace(kHEADER_CONTENT_ENCODING, kHEADERVALUE_GZIP);
}

}  // namespace keln::http
