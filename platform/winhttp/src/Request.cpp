// A request's construction, its settings, and the plan each transfer is made from.
#include "Request.h"

#include <algorithm>
#include <cstring>

#include "Counters.h"
#include "Engine.h"
#include "IoThread.h"
#include "Utf16.h"

namespace winhttp {
// Verbs compare as views: their lengths first, without a search for a terminator.
using namespace std::string_view_literals;

namespace {

// Bytes that may not appear in a request target as they are; they are percent-encoded.
bool NeedsEscape(unsigned char inByte) {
  return inByte <= 0x20 || inByte >= 0x7F ||
         std::string_view("\"<>\\^`{|}").find(static_cast<char>(inByte)) != std::string_view::npos;
}

void AppendEscapedTarget(std::string& ioUrl, const std::string& inObject) {
  static const char kHex[] = "0123456789ABCDEF";
  ioUrl.reserve(ioUrl.size() + 1 + inObject.size());
  if (inObject.empty() || inObject[0] != '/') ioUrl.push_back('/');
  for (char c : inObject) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsEscape(byte)) {
      ioUrl.push_back('%');
      ioUrl.push_back(kHex[byte >> 4]);
      ioUrl.push_back(kHex[byte & 0x0F]);
    } else {
      ioUrl.push_back(c);
    }
  }
}

std::string HostForUrl(const std::string& inHost) {
  if (inHost.find(':') != std::string::npos && inHost.front() != '[') return "[" + inHost + "]";
  return inHost;
}

INTERNET_PORT EffectivePort(INTERNET_PORT inPort, bool inSecure) {
  if (inPort != INTERNET_DEFAULT_PORT) return inPort;
  return inSecure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
}

// "scheme://host:port", with the port always given, and room for inRoomAfter bytes more.
std::string SchemeHostPort(const std::string& inHost, INTERNET_PORT inPort, bool inSecure,
                           std::size_t inRoomAfter = 0) {
  const std::string port = std::to_string(EffectivePort(inPort, inSecure));
  std::string text = inSecure ? "https://" : "http://";
  text.reserve(text.size() + inHost.size() + 1 + port.size() + inRoomAfter);
  text += inHost;
  text += ':';
  text += port;
  return text;
}

std::string RequestUrl(const std::string& inHost, INTERNET_PORT inPort, bool inSecure,
                       const std::string& inObject) {
  // A leading slash may be added; escapes are rare and grow the room when they come.
  std::string url = SchemeHostPort(inHost, inPort, inSecure, inObject.size() + 1);
  AppendEscapedTarget(url, inObject);
  return url;
}

// The layer frames the body itself, by its length: a Content-Length that disagrees
// with the body it sends, and any Transfer-Encoding, would let the peer read the body
// as something else.
bool DisagreesWithBody(const HeaderField& inField, std::size_t inBodyLength) {
  if (EqualsIgnoringCase(inField.name, "Transfer-Encoding")) return true;
  if (!EqualsIgnoringCase(inField.name, "Content-Length")) return false;
  return inField.value != std::to_string(inBodyLength);
}

}  // namespace

Request::Request(std::shared_ptr<Connect> inConnect, std::string inVerb, std::string inObject, bool inSecure,
                 RequestDefaults inDefaults, NotificationPool& inPool)
    : HandleObject(kKind),
      mConnect(std::move(inConnect)),
      mStrand(std::make_shared<Strand>(inPool, inDefaults.callback, inDefaults.mask)),
      mHost(HostForUrl(mConnect->Host())),
      mOrigin(AsciiLowered(SchemeHostPort(mHost, mConnect->Port(), inSecure))),
      mVerb(std::move(inVerb)),
      mUrl(RequestUrl(mHost, mConnect->Port(), inSecure, inObject)),
      mAgent(std::move(inDefaults.agent)),
      mProxy(std::move(inDefaults.proxy)),
      mTimeouts(inDefaults.timeouts) {
  CountRequestObject(1);
}

Request::~Request() { CountRequestObject(-1); }

DWORD Request::AddHeaders(std::string_view inLines, DWORD inModifiers) {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return ERROR_WINHTTP_OPERATION_CANCELLED;
  return mHeaders.Apply(inLines, inModifiers);
}

DWORD Request::SetCredentials(DWORD inTarget, DWORD inScheme, LPCWSTR inUser, LPCWSTR inPassword) {
  if (inScheme != WINHTTP_AUTH_SCHEME_BASIC || inUser == nullptr ||
      (inTarget != WINHTTP_AUTH_TARGET_SERVER && inTarget != WINHTTP_AUTH_TARGET_PROXY)) {
    return ERROR_INVALID_PARAMETER;
  }
  Credentials credentials{true, ToUtf8(inUser), ToUtf8(inPassword)};
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return ERROR_WINHTTP_OPERATION_CANCELLED;
  (inTarget == WINHTTP_AUTH_TARGET_SERVER ? mServerCredentials : mProxyCredentials) = std::move(credentials);
  return ERROR_SUCCESS;
}

DWORD Request::SetOption(DWORD inOption, LPVOID inBuffer, DWORD inLength) {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return ERROR_WINHTTP_OPERATION_CANCELLED;
  if (inOption == WINHTTP_OPTION_DISABLE_FEATURE) {
    DWORD features = 0;
    const DWORD error = ReadDwordOption(inBuffer, inLength, &features);
    if (error != ERROR_SUCCESS) return error;
    if ((features & ~DWORD{WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS}) != 0) {
      return ERROR_INVALID_PARAMETER;
    }
    // Cookies are never stored, so only the redirect switch changes anything.
    mDisabledFeatures |= features;
    return ERROR_SUCCESS;
  }
  return ApplySharedOption(mTimeouts, mProxy, inOption, inBuffer, inLength);
}

DWORD Request::SetTimeouts(int inResolve, int inConnect, int inSend, int inReceive) {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return ERROR_WINHTTP_OPERATION_CANCELLED;
  return ApplyTimeouts(mTimeouts, inResolve, inConnect, inSend, inReceive);
}

WINHTTP_STATUS_CALLBACK Request::SetCallback(WINHTTP_STATUS_CALLBACK inCallback, DWORD inMask) {
  return mStrand->SetCallback(inCallback, inMask);
}

void Request::OnClose() {
  bool cancelTransfer = false;
  IoThread* io = nullptr;
  {
    std::lock_guard<AdaptiveMutex> lock(mMutex);
    if (mClosed) return;
    mClosed = true;
    // From here on nothing of the caller's is touched: not the buffer of a pending read,
    // not the request body.
    mPendingRead = PendingRead::kNone;
    mReadBuffer = nullptr;
    mRequestBody = nullptr;
    mBody.Clear();
    mStrand->NoteBuffered(0);
    cancelTransfer = mTransferActive;
    io = mIo;
  }
  mStrand->Close();
  if (cancelTransfer) io->Cancel(shared_from_this());
}

std::shared_ptr<const HopPlan> Request::CurrentHop() {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return nullptr;
  return mHop;
}

void Request::PlanHop() {
  auto plan = std::make_shared<HopPlan>();
  plan->url = mUrl;
  // Redirect targets are parsed by the I/O thread; the first hop's host is known.
  if (mRedirects == 0) plan->host = mHost;
  plan->verb = mVerb;
  plan->head = mVerb == "HEAD"sv;
  plan->bodyLength = mRequestBodyLength;
  plan->upload = mRequestBodyLength > 0 || mVerb == "POST"sv || mVerb == "PUT"sv || mVerb == "PATCH"sv;
  plan->proxy = mProxy;
  plan->server = mServerCredentials;
  plan->proxyCredentials = mProxyCredentials;
  plan->timeouts = mTimeouts;
  plan->followRedirects = (mDisabledFeatures & WINHTTP_DISABLE_REDIRECTS) == 0;
  plan->receiveBuffer =
      mConnect->ServesLargeBodies() ? BodyBuffer::kReceiveChunk : BodyBuffer::kSmallReceiveChunk;

  // The caller's headers only: each default of libcurl's that is not sent here is
  // switched off unless the caller gave that header.
  constexpr std::size_t kSwitchLines = 3;
  std::size_t bytes = mAgent.size() + sizeof("User-Agent: ") + sizeof("Content-Type:") * kSwitchLines;
  for (const HeaderField& field : mHeaders.Fields()) bytes += field.name.size() + field.value.size() + 2;
  plan->headers.Reserve(mHeaders.Fields().size() + 1 + kSwitchLines, bytes);
  for (const HeaderField& field : mHeaders.Fields()) {
    if (!DisagreesWithBody(field, plan->bodyLength)) plan->headers.AppendField(field.name, field.value);
  }
  if (!mHeaders.Contains("User-Agent") && !mAgent.empty()) plan->headers.AppendField("User-Agent", mAgent);
  if (!mHeaders.Contains("Accept")) plan->headers.Append("Accept:");
  if (plan->upload && !mHeaders.Contains("Expect")) plan->headers.Append("Expect:");
  if (plan->upload && !mHeaders.Contains("Content-Type")) plan->headers.Append("Content-Type:");
  mHop = std::move(plan);
}

long Request::ReadBody(std::size_t inOffset, char* outData, std::size_t inLength) {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return -1;
  if (inOffset >= mRequestBodyLength) return 0;
  const std::size_t count = std::min(inLength, mRequestBodyLength - inOffset);
  std::memcpy(outData, mRequestBody + inOffset, count);
  return static_cast<long>(count);
}

}  // namespace winhttp
