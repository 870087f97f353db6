#include <morva/Locale.h>
#include <morva/string/Conversion.h>

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <locale>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Adoption.h"
#include "TextView.h"
#include "keln/RequestID.h"
#include "keln/Response.h"
#include "keln/Vocabulary.h"
#include "win/HeaderBlock.h"
#include "win/RecentTexts.h"
#include "win/WinHTTP.h"

// One request: preparation, sending, completion and delivery.
namespace keln::win {
namespace {

// WinHTTP reports only the events named in the mask. Secure failure and redirect are not part of
// ALL_COMPLETIONS, so they are listed separately; a further event handled in StatusCallback needs
// its flag here too.
constexpr DWORD kStatusCallbackMask = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                      WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_REDIRECT;
// IGNORE_INSERTS is needed because no arguments are passed along: a system text with a placeholder
// such as %1 would otherwise look for one. ALLOCATE_BUFFER makes the caller responsible for
// LocalFree.
constexpr DWORD kFormatMessageFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
constexpr DWORD kUserDefaultLanguage = 0x400;
constexpr std::uint16_t kDefaultHTTPSPort = 443;

constexpr std::u16string_view kAcceptCharsetLine = u"Accept-Charset:UTF-8";
constexpr std::u16string_view kAcceptEncodingLine = u"Accept-Encoding: gzip";
const char16_t kLocalBypass[] = u"<local>";

// White space as the core library's default locale classifies it. The locale has no
// facet for char16_t, so each unit is classified as the wide character it stands for.
UTF16String Trimmed(const UTF16String& text) {
  // The facet is looked up once, not once per character.
  const auto& classes = std::use_facet<std::ctype<wchar_t>>(morva::Locale::Default());
  return boost::algorithm::trim_copy_if(
      text, [&classes](char16_t c) { return classes.is(std::ctype_base::space, static_cast<wchar_t>(c)); });
}

// The steady clock keeps the result free of wall clock changes. The cast truncates, so 1999
// microseconds count as 1 millisecond.
std::int64_t MillisecondsSince(const std::chrono::steady_clock::time_point& start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Keeps a spare capacity below half the size, so a payload does not pin twice its bytes.
void ShrinkIfLoose(ByteVector& body) {
  // With a size of 1000 a capacity up to 1500 stays as it is; 1501 leads to a copy. The copy costs
  // time once but releases the surplus.
  if (body.capacity() <= body.size() * 3 / 2) return;
  ByteVector exact;
  exact.reserve(body.size());
  AppendBytes(exact, body.data(), body.size());
  // The swap keeps the vector object and changes only its storage, so owners of the vector see the
  // tight buffer, while pointers into the old one become invalid.
  exact.swap(body);
}

}  // namespace

// The verbs are named arrays because their addresses serve as template arguments of
// VerbWinRequest, where a string literal is not allowed.
const char kGETMethod[] = "GET";
const char kHEADMethod[] = "HEAD";
const char kPUTMethod[] = "PUT";
const char kPOSTMethod[] = "POST";
const char kPATCHMethod[] = "PATCH";
const char kDELETEMethod[] = "DELETE";

// A plain function with no result, so that its address can serve as the deleter of a shared_ptr.
void CloseWinHttpHandle(HINTERNET handle) { WinHttpCloseHandle(handle); }

// A null and an empty vector both give a null payload, so receivers have a single form of "no
// body" to test for.
PayloadPtr AdoptVectorAsRecycledMemory(const std::shared_ptr<ByteVector>& bytes) {
  if (!bytes || bytes->empty()) return PayloadPtr();
  return AdoptAsPayload(bytes);
}

// Server and credentials are applied independently: a user name without a proxy server still sets
// credentials, and a server without a user name sets none.
void ApplyProxySettings(HINTERNET handle, RequestContext& context) {
  if (!context.ProxyServer.empty()) {
    WINHTTP_PROXY_INFO proxy;
    proxy.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    proxy.lpszProxy = context.ProxyServer.data();
    // The proxy structure takes pointers to mutable text, hence a local copy of the constant. It
    // must stay in scope until the option call has returned.
    UTF16String bypass(kLocalBypass);
    proxy.lpszProxyBypass = bypass.data();
    WinHttpSetOption(handle, WINHTTP_OPTION_PROXY, &proxy, sizeof proxy);
  }
  if (!context.ProxyUserName.empty()) {
    WinHttpSetCredentials(handle, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                          context.ProxyUserName.c_str(), context.ProxyPassword.c_str(), nullptr);
  }
}

template <const char* kMethod, bool kFollowsRedirects>
void VerbWinRequest<kMethod, kFollowsRedirects>::Init(const boost::shared_ptr<WinHTTPProcessor>& processor,
                                                      const ImmutableString& userAgent) {
  // The verb has to be set before the base Init, which passes it to WinHttpOpenRequest. Redirects
  // come after it, because the option needs the open request handle.
  Verb = morva::string::AsciiToUTF16(kMethod, std::strlen(kMethod));
  WinRequest::Init(processor, userAgent);
  if (!kFollowsRedirects) DisableFeature(WINHTTP_DISABLE_REDIRECTS);
}

// The member definitions are in this source file, so each verb has to be instantiated here for
// other files to link. GET alone follows redirects.
template class VerbWinRequest<kGETMethod, true>;
template class VerbWinRequest<kHEADMethod, false>;
template class VerbWinRequest<kPUTMethod, false>;
template class VerbWinRequest<kPOSTMethod, false>;
template class VerbWinRequest<kPATCHMethod, false>;
template class VerbWinRequest<kDELETEMethod, false>;

namespace {

// Creates the object and its reference count in one block from the project's allocator. The
// processor must not be null; its answer to AddRequest is the result. No handle is opened at this
// point.
template <class Verb>
bool MakeRequest(const boost::shared_ptr<WinHTTPProcessor>& processor,
                 const keln::Configuration& configuration, const Guid& id, const CompletionCallback& callback,
                 const ImmutableString& url, const HeaderMap& headers, const PayloadPtr& payload) {
  const boost::shared_ptr<WinRequest> request =
      boost::allocate_shared<Verb>(Allocator<Verb>(), configuration, id, callback, url, headers, payload);
  return processor->AddRequest(request);
}

}  // namespace

bool MakeGETWinRequest(const boost::shared_ptr<WinHTTPProcessor>& p, const keln::Configuration& c,
                       const Guid& i, const CompletionCallback& b, const ImmutableString& u,
                       const HeaderMap& h, const PayloadPtr& d) {
  return MakeRequest<GETWinRequest>(p, c, i, b, u, h, d);
}
bool MakeHEADWinRequest(const boost::shared_ptr<WinHTTPProcessor>& p, const keln::Configuration& c,
                        const Guid& i, const CompletionCallback& b, const ImmutableString& u,
                        const HeaderMap& h, const PayloadPtr& d) {
  return MakeRequest<HEADWinRequest>(p, c, i, b, u, h, d);
}
bool MakePUTWinRequest(const boost::shared_ptr<WinHTTPProcessor>& p, const keln::Configuration& c,
                       const Guid& i, const CompletionCallback& b, const ImmutableString& u,
                       const HeaderMap& h, const PayloadPtr& d) {
  return MakeRequest<PUTWinRequest>(p, c, i, b, u, h, d);
}
bool MakePOSTWinRequest(const boost::shared_ptr<WinHTTPProcessor>& p, const keln::Configuration& c,
                        const Guid& i, const CompletionCallback& b, const ImmutableString& u,
                        const HeaderMap& h, const PayloadPtr& d) {
  return MakeRequest<POSTWinRequest>(p, c, i, b, u, h, d);
}
bool MakePATCHWinRequest(const boost::shared_ptr<WinHTTPProcessor>& p, const keln::Configuration& c,
                         const Guid& i, const CompletionCallback& b, const ImmutableString& u,
                         const HeaderMap& h, const PayloadPtr& d) {
  return MakeRequest<PATCHWinRequest>(p, c, i, b, u, h, d);
}
bool MakeDELETEWinRequest(const boost::shared_ptr<WinHTTPProcessor>& p, const keln::Configuration& c,
                          const Guid& i, const CompletionCallback& b, const ImmutableString& u,
                          const HeaderMap& h, const PayloadPtr& d) {
  return MakeRequest<DELETEWinRequest>(p, c, i, b, u, h, d);
}

// The clock starts at construction, so the duration reported on delivery also includes any time
// the request waits before Send.
WinRequest::WinRequest(const keln::Configuration& configuration, const Guid& requestID,
                       const CompletionCallback& callback, const ImmutableString& url,
                       const HeaderMap& headers, const PayloadPtr& payload)
    : Configuration(configuration),
      RequestID(requestID),
      Callback(callback),
      URL(url),
      Headers(headers),
      Payload(payload),
      StartTime(std::chrono::steady_clock::now()) {}

WinRequest::~WinRequest() = default;

// The setters only store values. Init reads the URL, headers and server credentials, Send the
// proxy settings and payload, so a later change does not reach the wire. A new ID after Init would
// also differ from the X-REQUEST-ID already added to the handle.
void WinRequest::SetRequestID(const Guid& requestID) { RequestID = requestID; }
void WinRequest::SetURL(const ImmutableString& url) { URL = url; }
void WinRequest::SetConfiguration(const keln::Configuration& configuration) { Configuration = configuration; }
void WinRequest::SetHeaders(const HeaderMap& headers) { Headers = headers; }
void WinRequest::AddHeader(const ImmutableString& name, const ImmutableString& value) {
  Headers.emplace(name, value);
}
void WinRequest::SetPayload(const PayloadPtr& payload) { Payload = payload; }
void WinRequest::SetCallback(const CompletionCallback& callback) { Callback = callback; }

// Returns nothing: success shows only in a RequestHandle that is set. The session, connection and
// request are obtained in that order, and the first failure ends the method.
void WinRequest::Init(const boost::shared_ptr<WinHTTPProcessor>& processor,
                      const ImmutableString& userAgent) {
  if (!processor) return;
  const UTF16String url = morva::string::UTF8to16(URL.Text(), URL.Length());
  URL_COMPONENTS parts;
  std::memset(&parts, 0, sizeof parts);
  parts.dwStructSize = sizeof parts;
  // A nonzero length with a null pointer asks WinHttpCrackUrl for a pointer into the given URL
  // instead of a copy. The local URL string must therefore outlive the use of these parts, and the
  // host, which has no terminator of its own, is copied by length.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) || !parts.lpszHostName ||
      parts.dwHostNameLength == 0) {
    return;
  }
  UTF16String host(parts.lpszHostName, parts.dwHostNameLength);
  std::uint16_t port = parts.nPort;
  // A port found in the URL is kept. Without one, port 0 becomes 443 for HTTPS and stays 0 for
  // other schemes.
  if (port == 0) port = parts.nScheme == INTERNET_SCHEME_HTTPS ? kDefaultHTTPSPort : 0;

  SessionHandle = processor->CopySession();
  if (!SessionHandle) return;
  ConnectionHandle = processor->ObtainConnection(std::move(host), port);
  if (!ConnectionHandle) return;

  // The object is the rest of the URL from its path on, query and fragment included:
  // the cracked path points into the URL, whose end ends it.
  const char16_t* const object = parts.lpszUrlPath ? parts.lpszUrlPath : u"";
  // REFRESH asks proxies to pass the request on rather than answer from their cache. SECURE is
  // what turns on TLS: the https scheme alone does not, since the object passed below holds only
  // the path.
  DWORD flags = WINHTTP_FLAG_REFRESH;
  if (parts.nScheme == INTERNET_SCHEME_HTTPS) flags |= WINHTTP_FLAG_SECURE;
  RequestHandle =
      boost::shared_ptr<void>(WinHttpOpenRequest(ConnectionHandle.get(), Verb.c_str(), object, nullptr,
                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags),
                              &CloseWinHttpHandle, Allocator<char>());
  // A shared_ptr made from a null handle still owns a reference count and a deleter, so it is
  // reset to become truly empty.
  if (!RequestHandle.get()) {
    RequestHandle.reset();
    return;
  }
  // Without this WinHTTP would store cookies from responses and add them to later requests of the
  // session. If the option cannot be set, the request is given up instead of going out with
  // cookies handled automatically.
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(RequestHandle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies)) {
    RequestHandle.reset();
    return;
  }
  SetRequestHeaders(userAgent);
}

// Needs an open RequestHandle, as the credentials and the collected lines are both applied to it.
void WinRequest::SetRequestHeaders(const ImmutableString& userAgent) {
  // Accept-Charset, Accept-Encoding, X-REQUEST-ID, the caller's and the user agent.
  HeaderBlock lines(Headers.size() + 4);
  // These two lines are added without regard to Configuration, so a server may answer with gzip
  // even when DecompressResponse is off.
  lines.Add(kAcceptCharsetLine);
  lines.Add(kAcceptEncodingLine);
  SetServerCredentials();
  // Kept as a member because DeliverResponse needs the same text again to check the response's
  // headers.
  RequestIDHeaderValue = http::MakeRequestIDHeaderValue(RequestID);
  lines.AddLine(kHEADER_XREQUEST_ID, TextView(RequestIDHeaderValue));

  // An empty user agent counts as handled, so a caller's own header passes unchanged. Otherwise
  // the first matching header gets the prefix: "A/1" and a caller's "B/2" give "A/1 B/2". If none
  // matches, the agent is added alone after the loop.
  bool userAgentHandled = userAgent.Length() == 0;
  for (const auto& [name, value] : Headers) {
    if (!userAgentHandled && name == kHEADER_USER_AGENT) {
      std::string merged(TextView(userAgent));
      merged += ' ';
      merged += TextView(value);
      lines.AddLine(name, merged);
      userAgentHandled = true;
    } else {
      lines.AddLine(name, TextView(value));
    }
  }
  if (!userAgentHandled) lines.AddLine(kHEADER_USER_AGENT, TextView(userAgent));
  lines.AddTo(RequestHandle.get());
}

// Expects "user:password" and trims both halves after the split, so " ann : pw " gives "ann" and
// "pw". Text with no colon, or with more than one, yields a different number of parts and sets no
// credentials.
void WinRequest::SetServerCredentials() {
  if (!Configuration.ServerCredentials) return;
  const UTF16String text = morva::string::UTF8to16(*Configuration.ServerCredentials);
  std::vector<UTF16String> parts;
  boost::split(parts, text, boost::is_any_of(u":"));
  if (parts.size() != 2) return;
  const UTF16String user = Trimmed(parts[0]);
  const UTF16String password = Trimmed(parts[1]);
  WinHttpSetCredentials(RequestHandle.get(), WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                        user.c_str(), password.c_str(), nullptr);
}

bool WinRequest::Send(const boost::shared_ptr<WinHTTPProcessor>& processor) {
  const WINHTTP_STATUS_CALLBACK previous =
      WinHttpSetStatusCallback(RequestHandle.get(), &StatusCallback, kStatusCallbackMask, 0);

  Context.Processor = processor;
  Context.RequestID = RequestID;
  Context.Owner = this;
  if (!Configuration.ProxyServer.empty())
    Context.ProxyServer = morva::string::UTF8to16(Configuration.ProxyServer);
  if (!Configuration.ProxyUserName.empty()) {
    Context.ProxyUserName = Trimmed(morva::string::UTF8to16(Configuration.ProxyUserName));
    Context.ProxyPassword = Trimmed(morva::string::UTF8to16(Configuration.ProxyPassword));
  }
  ApplyProxySettings(RequestHandle.get(), Context);

  const bool hasBody = Payload && Payload->data;
  const DWORD length = hasBody ? static_cast<DWORD>(Payload->size) : 0;
  const BOOL sent = WinHttpSendRequest(RequestHandle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                       hasBody ? static_cast<LPVOID>(Payload->data) : WINHTTP_NO_REQUEST_DATA,
                                       length, length, reinterpret_cast<DWORD_PTR>(&Context));
  if (previous != WINHTTP_INVALID_STATUS_CALLBACK && sent) return true;
  RequestHandle.reset();
  return false;
}

// The swap empties the member first; the old callable and whatever it captured are destroyed
// afterwards with the temporary.
void WinRequest::ClearCallback() { CompletionCallback().swap(Callback); }

// If the feature cannot be turned off, the request is dropped, so it is never sent with behaviour
// it was meant to exclude.
void WinRequest::DisableFeature(std::uint32_t flags) {
  DWORD value = flags;
  if (!WinHttpSetOption(RequestHandle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &value, sizeof value)) {
    RequestHandle.reset();
  }
}

void WinRequest::CloseRequestHandle() {
  // A cancelling thread and the request's own notification may both get here.
  const boost::shared_ptr<void> handle = boost::atomic_exchange(&RequestHandle, boost::shared_ptr<void>());
  if (!handle) return;
  // Of several threads only one receives the handle from the exchange. It detaches the callback
  // before its reference ends at the return, so closing the handle does not call back into this
  // object.
  WinHttpSetStatusCallback(handle.get(), nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
}

// Sealed is set under the same lock as the final fields, so whoever takes the lock sees either an
// open response or a finished one. The handle is closed after the lock is released.
void WinRequest::Complete(int status) {
  {
    morva::threads::MutexLock hold(ResponseMutex);
    CompleteLocked(status);
    Sealed = true;
  }
  CloseRequestHandle();
}

void WinRequest::CompleteLocked(int status) {
  // Status 200 stands for "not failed so far", and only then can it be replaced. The first other
  // status wins: after 404 a later call with kHTTPStatus_NoResponse changes nothing and adds no
  // error text.
  std::int32_t open = 200;
  if (Status.compare_exchange_strong(open, status) && status == kHTTPStatus_NoResponse && !Body) {
    LPWSTR text = nullptr;
    // With ALLOCATE_BUFFER the function stores a new buffer's address in text, hence the cast of a
    // pointer to the pointer. The returned length excludes the terminator. A length of 0 leaves
    // the payload unset.
    const DWORD length = FormatMessageW(kFormatMessageFlags, nullptr, static_cast<DWORD>(LibraryError),
                                        kUserDefaultLanguage, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length != 0 && text) {
      const UTF8String message = morva::string::UTF16to8(text, length);
      LocalFree(text);
      auto bytes = std::make_shared<ByteVector>(message.begin(), message.end());
      ResponsePayload = AdoptVectorAsRecycledMemory(bytes);
    } else if (text) {
      LocalFree(text);
    }
  }
  if (Body && !Body->empty()) {
    // Shrinking may replace the vector's storage, so it must happen before the vector is handed on
    // as the payload.
    ShrinkIfLoose(*Body);
    ResponsePayload = AdoptVectorAsRecycledMemory(Body);
  }
}

// Without a callback the response fields stay untouched. Otherwise they are moved out, so they can
// be delivered only once.
void WinRequest::DeliverResponse() {
  if (Callback.empty()) return;
  // The request was sealed before its delivery was posted: no notification writes the
  // response fields any more, so the lock is free. It is taken only to hand the fields
  // over, never across the callback.
  HeaderMap headers;
  PayloadPtr payload;
  {
    morva::threads::MutexLock hold(ResponseMutex);
    headers = std::move(ResponseHeaders);
    payload = std::move(ResponsePayload);
  }
  // The longest 64-bit value, sign included, takes 20 characters, so the conversion always fits.
  // to_chars writes no terminator; the length comes from the returned pointer.
  char duration[24];  // "%lli" of a 64-bit number
  const auto written = std::to_chars(duration, duration + sizeof duration, MillisecondsSince(StartTime));
  headers.emplace(kHEADER_XKELN_REQUEST_DURATION,
                  InternRecurringText(duration, static_cast<std::size_t>(written.ptr - duration)));
  http::ValidateRequestIDHeaderAndFixIfPossible(headers, RequestIDHeaderValue, RequestID);
  const auto response =
      boost::allocate_shared<Response>(Allocator<Response>(), static_cast<StatusCode>(Status.load()),
                                       std::move(headers), std::move(payload), LibraryError);
  Callback(RequestID, response);
  // Releases what the callback captured and makes a repeated delivery return at the check above.
  ClearCallback();
}

}  // namespace keln::win
