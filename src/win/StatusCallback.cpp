#include <morva/string/Conversion.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "TextView.h"
#include "VocabularyInternal.h"
#include "keln/Response.h"
#include "keln/Vocabulary.h"
#include "win/RecentTexts.h"
#include "win/WinHTTP.h"

// Status notifications of one request: receiving the status, headers and body, the
// Content-Length rule, and inflating gzip and deflate bodies.
namespace keln::win {
namespace {

constexpr std::size_t kInflateChunk = 65536;
constexpr std::uint32_t kDefaultExpectedLength = 16384;
constexpr std::size_t kDefaultBodyReservation = 32768;
// The length a server announces is only a hint: at most this much is reserved before the
// bytes arrive, so that a long poll or a server that announces more than it sends holds
// little more than what came. Past it a body grows by doubling as its bytes arrive, and
// takes the announced length as a whole once this share of it has come: a large body then
// moves few times, and a server holds at most that many times what it sent.
constexpr std::size_t kLargestHintedReservation = std::size_t{8} * 1024 * 1024;
constexpr std::size_t kTrustedShareOfAnnounced = 8;

// strtol of a header value's text (base 10), as the C runtime reads it.
long ParseLong(const ImmutableString& value) { return std::strtol(value.Text(), nullptr, 10); }

// A long as it would be where long has 32 bits: out-of-range values saturate.
std::int32_t SaturatedTo32Bit(long value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// strtol as it behaves where long has 32 bits.
std::int32_t ParseLongAs32Bit(const ImmutableString& value) { return SaturatedTo32Bit(ParseLong(value)); }

// 1xx, 204 and 304 responses end with their head, whatever length they announce.
bool StatusAllowsBody(std::int32_t status) {
  return status >= 200 && status != kHTTPStatus_NoContent && status != kHTTPStatus_NotModified;
}

void ReserveHint(ByteVector& bytes, long long wanted) {
  if (wanted <= 0) return;
  const auto capped = static_cast<std::size_t>(std::min<long long>(wanted, kLargestHintedReservation));
  if (capped <= bytes.capacity()) return;
  try {
    bytes.reserve(capped);
  } catch (const std::exception&) {
    // Only a hint: the body grows as it arrives.
  }
}

// Room for `needed` bytes of a body whose head announced `announced` bytes (0 when it
// announced none): twice what is held, or the announced length when that suffices and
// either doubling would pass it or a fair share of it has come. A body of the length its
// head gave then ends without slack.
void MakeRoom(ByteVector& bytes, std::size_t needed, std::size_t announced) {
  if (needed <= bytes.capacity()) return;
  std::size_t room = std::max(needed, bytes.capacity() * 2);
  if (announced >= needed && (room >= announced || needed >= announced / kTrustedShareOfAnnounced)) {
    room = announced;
  }
  bytes.reserve(room);
}

bool QueryStatus(HINTERNET handle, RequestContext& context) {
  DWORD status = 0;
  DWORD length = sizeof status;
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                           &length, nullptr)) {
    return false;
  }
  context.Status = static_cast<std::int32_t>(status);
  return true;
}

// Most response heads fit this many UTF-16 units, which spares asking for the size first.
constexpr std::size_t kHeadBufferUnits = 2048;

// The text of the units before the first null (all of them when there is none) as
// UTF-8. Only a null unit converts to a zero byte, so the converted text is cut at its
// first zero byte, which memchr finds far faster than a search unit by unit.
UTF8String TextBeforeNull(const char16_t* text, std::size_t units) {
  UTF8String utf8 = morva::string::UTF16to8(text, units);
  if (const void* null = std::memchr(utf8.data(), 0, utf8.size()))
    utf8.resize(static_cast<std::size_t>(static_cast<const unsigned char*>(null) - utf8.data()));
  return utf8;
}

// The raw header block as UTF-8; empty when it cannot be had.
UTF8String RawHeaderBlock(HINTERNET handle) {
  char16_t head[kHeadBufferUnits];
  DWORD length = sizeof head;
  if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, head, &length, nullptr))
    return TextBeforeNull(head, std::min<std::size_t>(length / sizeof(char16_t), kHeadBufferUnits));
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0) return UTF8String();
  std::vector<char16_t> buffer(length / sizeof(char16_t) + 1, u'\0');
  WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, buffer.data(), &length, nullptr);
  return TextBeforeNull(buffer.data(), buffer.size());
}

// The first such byte in the range, or its end; memchr is the fastest search there is.
char* FindOrEnd(char* begin, char* end, char byte) {
  void* const found = std::memchr(begin, byte, static_cast<std::size_t>(end - begin));
  return found ? static_cast<char*>(found) : end;
}

// The C runtime's isspace; ASCII bytes, nearly every byte of a head, are classified
// without the call, as every C locale classifies them.
bool IsSpaceByte(unsigned char c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return std::isspace(c) != 0;
}

// Letter case as the C runtime and the core library's classic locale map it: ASCII
// letters change, other bytes stay.
char UpperCased(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view upperCasePrefix) {
  if (text.size() < upperCasePrefix.size()) return false;
  for (std::size_t i = 0; i < upperCasePrefix.size(); ++i) {
    if (UpperCased(text[i]) != upperCasePrefix[i]) return false;
  }
  return true;
}

// A "Content-Length" line (any letter case) holding a blank sets the length the body
// buffer is reserved for: strtol of the text after its first blank.
void NoteContentLength(RequestContext& context, std::string_view piece) {
  if (!StartsWithIgnoringCase(piece, "CONTENT-LENGTH")) return;
  const std::size_t blank = piece.find(' ');
  if (blank == std::string_view::npos) return;
  // strtol must stop where the piece ends, not read on into the next line.
  const std::string number(piece.substr(blank + 1));
  context.ContentLength = SaturatedTo32Bit(std::strtol(number.c_str(), nullptr, 10));
}

// Hands every line of the block (split at each line feed, empty pieces kept, carriage
// returns left on) to the request. The receiver upper-cases each name in place.
void PassHeaders(RequestContext& context, UTF8String& block, bool noteContentLength) {
  // Asked once for the whole head, as it stood when the head came.
  WinRequest* const request = context.Owner->InTable.load() ? context.Owner : nullptr;
  char* piece = reinterpret_cast<char*>(block.data());
  char* const end = piece + block.size();
  for (;;) {
    char* const pieceEnd = FindOrEnd(piece, end, '\n');
    const auto length = static_cast<std::size_t>(pieceEnd - piece);
    // Read before the receiver changes the piece's letter case.
    if (noteContentLength) NoteContentLength(context, std::string_view(piece, length));
    if (request) context.HeaderReceiverFunction(piece, 1, length, request);
    if (pieceEnd == end) break;
    piece = pieceEnd + 1;
  }
}

void OnHeadersAvailable(HINTERNET handle, RequestContext& context,
                        const boost::shared_ptr<WinHTTPProcessor>& processor) {
  if (QueryStatus(handle, context)) {
    UTF8String block = RawHeaderBlock(handle);
    PassHeaders(context, block, true);
    if (context.Status == kHTTPStatus_ProxyAuthenticationRequired) {
      const Guid id = context.RequestID;
      processor->FinishRequest(id, kHTTPStatus_ProxyAuthenticationRequired, 0);
      return;  // the request and its context may be gone now
    }
  }
  ReserveHint(context.Body, context.ContentLength != 0 ? static_cast<long long>(context.ContentLength) + 1
                                                       : static_cast<long long>(kDefaultBodyReservation));
  WinHttpQueryDataAvailable(handle, nullptr);
}

void OnDataAvailable(HINTERNET handle, RequestContext& context, LPVOID information) {
  const DWORD available = information ? *static_cast<const DWORD*>(information) : 0;
  if (available == 0) {
    WinHttpReadData(handle, nullptr, 0, nullptr);
    return;
  }
  const std::size_t start = context.Body.size();
  // The room the head's Content-Length asked for (as at the head), reached by doubling.
  const auto announced =
      context.ContentLength > 0 ? static_cast<std::size_t>(context.ContentLength) + 1 : std::size_t{0};
  MakeRoom(context.Body, start + available, announced);
  context.Body.resize(start + available, 0);
  WinHttpReadData(handle, context.Body.data() + start, available, nullptr);
}

void OnReadComplete(HINTERNET handle, RequestContext& context, DWORD length,
                    const boost::shared_ptr<WinHTTPProcessor>& processor) {
  if (length != 0) {
    WinHttpQueryDataAvailable(handle, nullptr);
    return;
  }
  const Guid id = context.RequestID;
  // An empty body is handed on too where the status allows one: the head may have
  // announced bytes that never came.
  if ((!context.Body.empty() || StatusAllowsBody(context.Status)) && context.Owner->InTable.load()) {
    context.DataReceiverFunction(context.Body.data(), 1, context.Body.size(), context.Owner);
  }
  processor->FinishRequest(id, context.Status, 0);
}

void OnRedirect(HINTERNET handle, RequestContext& context) {
  if (QueryStatus(handle, context)) {
    if (context.Status == kHTTPStatus_NotModified) return;
    UTF8String block = RawHeaderBlock(handle);
    PassHeaders(context, block, false);
  }
  ApplyProxySettings(handle, context);
}

// Inflated bytes go straight into the body, 64 KiB of room at a time, the body growing
// by doubling; a cancelled request gets no more room, so inflating stops after the
// current piece.
class BodySink final : public morva::utility::InflateSink {
 public:
  BodySink(ByteVector& body, const std::atomic<std::int32_t>& status)
      : mBody(body), mStatus(status), mUsed(body.size()) {}
  ~BodySink() override { mBody.resize(mUsed); }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  unsigned char* Room(std::size_t& size) override {
    if (mStatus.load() == kHTTPStatus_Cancelled) return nullptr;
    try {
      mBody.resize(mUsed + kInflateChunk, 0);
    } catch (const std::exception&) {
      return nullptr;
    }
    size = kInflateChunk;
    return reinterpret_cast<unsigned char*>(mBody.data() + mUsed);
  }
  void Commit(std::size_t count) override { mUsed += count; }

 private:
  ByteVector& mBody;
  const std::atomic<std::int32_t>& mStatus;
  std::size_t mUsed;
};

}  // namespace

void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR contextValue, DWORD status, LPVOID information,
                             DWORD informationLength) {
  auto* context = reinterpret_cast<RequestContext*>(contextValue);
  if (!context) return;
  const boost::shared_ptr<WinHTTPProcessor> processor = context->Processor.lock();
  if (!processor) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      WinHttpReceiveResponse(handle, nullptr);
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      processor->ExpectDelivery();
      OnHeadersAvailable(handle, *context, processor);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      OnDataAvailable(handle, *context, information);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      OnReadComplete(handle, *context, informationLength, processor);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const Guid id = context->RequestID;
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(information);
      processor->FinishRequest(id, kHTTPStatus_NoResponse, result ? static_cast<int>(result->dwError) : 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
      OnRedirect(handle, *context);
      break;
    default:
      break;  // a secure failure is followed by a request error
  }
}

std::size_t HeaderReceiver(const void* data, std::size_t size, std::size_t count, WinRequest* request) {
  const std::size_t bytes = size * count;
  request->ReceiveHeader(static_cast<char*>(const_cast<void*>(data)), bytes);
  return bytes;
}

std::size_t DataReceiver(const void* data, std::size_t size, std::size_t count, WinRequest* request) {
  const std::size_t bytes = size * count;
  request->ReceivePayload(data, bytes);
  return bytes;
}

void AppendBytes(ByteVector& bytes, const void* data, std::size_t length) {
  if (length == 0) return;
  const std::size_t start = bytes.size();
  bytes.resize(start + length, 0);
  std::memcpy(bytes.data() + start, data, length);
}

void TrimWhitespace(const char*& begin, const char*& end) {
  while (begin < end && IsSpaceByte(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && IsSpaceByte(static_cast<unsigned char>(end[-1]))) --end;
}

std::uint32_t ExpectedContentLength(const HeaderMap& headers) {
  for (const ImmutableString* name : {&kHEADER_NTCOENT_LENGTH, &kHEADER_UNCOMPRESSED_CONTENT_LENGTH,
                                      &kHEADER_XUNCOMPRESSED_CONTENT_LENGTH, &kHEADER_CONTENT_LENGTH}) {
    const ImmutableString value = http::GetHeaderValue(headers, *name);
    if (value.Length() == 0) continue;
    const long length = ParseLong(value);
    if (length <= 0) return kDefaultExpectedLength;
    return length > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(length);
  }
  return kDefaultExpectedLength;
}

void WinRequest::ReceiveHeader(char* line, std::size_t length) {
  const char* begin = line;
  const char* end = line + length;
  TrimWhitespace(begin, end);
  if (begin == end) return;
  // The trimmed range as writable positions of the caller's buffer.
  char* const first = line + (begin - line);
  char* const last = line + (end - line);
  char* const colon = FindOrEnd(first, last, ':');
  const bool hasColon = colon != last;
  std::transform(first, colon, first, UpperCased);
  const char* nameBegin = first;
  const char* nameEnd = colon;
  TrimWhitespace(nameBegin, nameEnd);
  const ImmutableString name = InternRecurringText(nameBegin, static_cast<std::size_t>(nameEnd - nameBegin));
  ImmutableString value;
  if (hasColon) {
    const char* valueBegin = colon + 1;
    const char* valueEnd = last;
    TrimWhitespace(valueBegin, valueEnd);
    if (valueBegin != valueEnd) {
      value = InternRecurringText(valueBegin, static_cast<std::size_t>(valueEnd - valueBegin));
    }
  }

  morva::threads::MutexLock hold(ResponseMutex);
  if (Sealed) return;
  ResponseHeaders.emplace(name, value);
  // A status line (no header name may hold "/") starts the head of the next response:
  // what a redirect said of its own body does not describe the body that follows.
  if (TextView(name).rfind("HTTP/", 0) == 0) {
    FinalContentLength = ImmutableString();
    ContentEncoding = kHTTPContentEncoding_None;
  }
  if (name == kHEADER_CONTENT_LENGTH) FinalContentLength = value;
  if (name == kHEADER_CONTENT_ENCODING) {
    if (value == kHEADERVALUE_GZIP) {
      ContentEncoding = kHTTPContentEncoding_Gzip;
    } else if (value == kHEADERVALUE_DEFLATE) {
      ContentEncoding = kHTTPContentEncoding_Deflate;
    } else {
      ContentEncoding = kHTTPContentEncoding_None;
    }
  }
}

void WinRequest::ReceivePayload(const void* data, std::size_t length) {
  bool failed = false;
  {
    morva::threads::MutexLock hold(ResponseMutex);
    if (Sealed) return;
    // The length a HEAD response announces is that of the body a GET would get.
    if (length == 0 && Verb == u"HEAD") return;
    if (FinalContentLength.Length() != 0) {
      const auto expected = static_cast<std::uint32_t>(ParseLongAs32Bit(FinalContentLength));
      const auto received = static_cast<std::uint32_t>(std::min<std::size_t>(length, UINT32_MAX));
      if (expected != 0 && received < expected) {
        FailLocked(ERROR_WINHTTP_TIMEOUT);
        failed = true;
      }
    }
    if (!failed && length != 0) {
      if (Configuration.DecompressResponse && ContentEncoding != kHTTPContentEncoding_None) {
        MakeBodyLocked();
        if (!InflateLocked(data, length)) {
          FailLocked(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
          failed = true;
        }
      } else if (!Body && data == Context.Body.data() && length == Context.Body.size()) {
        // The whole body, read into the request's own context: taken over, not copied.
        Body = std::allocate_shared<ByteVector>(Allocator<ByteVector>(), std::move(Context.Body));
      } else {
        MakeBodyLocked();
        AppendBytes(*Body, data, length);
      }
    }
  }
  if (failed) CloseRequestHandle();
}

void WinRequest::MakeBodyLocked() {
  if (Body) return;
  Body = std::allocate_shared<ByteVector>(Allocator<ByteVector>());
  ReserveHint(*Body, ExpectedContentLength(ResponseHeaders));
}

void WinRequest::FailLocked(std::int32_t error) {
  Body.reset();
  LibraryError = error;
  CompleteLocked(kHTTPStatus_NoResponse);
  Sealed = true;
}

bool WinRequest::InflateLocked(const void* data, std::size_t length) {
  if (!Decompressor) Decompressor = std::make_unique<Inflater>(ContentEncoding);
  const bool inflated = DecompressData(*Decompressor, *this, data, length);
  // A cancelled request keeps what it has; its status tells the caller the rest.
  if (Status.load() == kHTTPStatus_Cancelled) return true;
  // A stream that failed, or that has not ended once the whole body is in, would hand
  // the caller bytes that are not what the server meant.
  return inflated && Decompressor->Stream.Complete();
}

Inflater::Inflater(HTTPContentEncoding encoding)
    : Stream(encoding == kHTTPContentEncoding_Deflate ? morva::utility::kCompressionFlavour_Deflate
                                                      : morva::utility::kCompressionFlavour_Gzip) {}

bool DecompressData(Inflater& inflater, WinRequest& request, const void* data, std::size_t length) {
  if (request.Status.load() == kHTTPStatus_Cancelled) return true;
  bool inflated = false;
  {
    BodySink sink(*request.Body, request.Status);
    inflated = inflater.Stream.Push(data, length, sink);
  }
  return inflated || request.Status.load() == kHTTPStatus_Cancelled;
}

}  // namespace keln::win
