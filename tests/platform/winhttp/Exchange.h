// Drives one request through the layer the way keln's transport does: connect and open,
// add the headers with add-and-replace, set the status callback with the transport's
// mask, send the whole body, then receive, query data, read, from inside the callback.
// Records every notification for the tests to look at.
#pragma once

#include <gtest/gtest.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CallbackDownload.h"

namespace winhttp_test {

constexpr auto kEventTimeout = std::chrono::seconds(60);

inline std::u16string Wide(const std::string& inText) { return std::u16string(inText.begin(), inText.end()); }

inline std::string Narrow(const std::u16string& inText) {
  std::string out;
  for (char16_t c : inText) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

inline HINTERNET OpenSession(DWORD inAccessType = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                             const char16_t* inAgent = u"") {
  HINTERNET session =
      WinHttpOpen(inAgent, inAccessType, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  return session;
}

struct Event {
  DWORD status = 0;
  DWORD value = 0;         // data-available count, read-complete length, secure-failure flags
  DWORD api = 0;           // request-error: which call
  DWORD error = 0;         // request-error: the code
  std::string text;        // redirect: the new URL
  DWORD statusCode = 0;    // headers-available and redirect: the response's status
  std::string rawHeaders;  // headers-available and redirect: the raw header block
};

struct ExchangeOptions {
  std::string verb = "GET";
  std::vector<std::string> headerLines;
  std::string body;
  bool secure = false;
  bool followRedirects = true;
  std::string proxy;  // a named proxy with the "<local>" bypass, as the transport sets it
  std::string proxyUser;
  std::string proxyPassword;
  std::string serverUser;
  std::string serverPassword;
  DWORD readChunk = 0;         // at most this many bytes per read; 0 reads what is available
  DWORD receiveTimeoutMs = 0;  // when set, both receive timeouts of the request
  bool keepBody = true;
  // Called at the start of every notification; returning false skips the default
  // handling (for example after the hook closed the request).
  std::function<bool(DWORD inStatus)> hook;
};

class Exchange {
 public:
  Exchange(HINTERNET inSession, const std::string& inUrl, ExchangeOptions inOptions = {})
      : mSession(inSession), mUrl(inUrl), mOptions(std::move(inOptions)) {}

  // A callback that closed its own request may still be running; no other can start
  // once the close has returned.
  ~Exchange() {
    Close();
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, kEventTimeout, [this] { return !mInCallback; });
  }

  // Sets the hook before the send, for hooks that need the exchange itself.
  void SetHook(std::function<bool(DWORD)> inHook) { mOptions.hook = std::move(inHook); }

  // Opens, prepares and sends; false when any step before the send completes failed.
  bool Send() {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    const std::u16string url = Wide(mUrl);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return false;
    const std::u16string host(parts.lpszHostName, parts.dwHostNameLength);
    const std::u16string object(parts.lpszUrlPath);
    HINTERNET connect = WinHttpConnect(mSession, host.c_str(), parts.nPort, 0);
    if (connect == nullptr) return false;
    {
      std::lock_guard<std::mutex> lock(mHandleMutex);
      mConnect = connect;
    }
    const std::u16string verb = Wide(mOptions.verb);
    DWORD flags = WINHTTP_FLAG_REFRESH;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) flags |= WINHTTP_FLAG_SECURE;
    HINTERNET request = WinHttpOpenRequest(connect, verb.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (request == nullptr) return false;
    {
      std::lock_guard<std::mutex> lock(mHandleMutex);
      mRequest = request;
    }
    if (mOptions.receiveTimeoutMs != 0) {
      DWORD limit = mOptions.receiveTimeoutMs;
      WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &limit, sizeof limit);
      WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &limit, sizeof limit);
    }
    DWORD disable = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    if (!mOptions.followRedirects) {
      disable = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    }
    for (const std::string& line : mOptions.headerLines) {
      const std::u16string wide = Wide(line);
      WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<DWORD>(-1),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    if (!mOptions.serverUser.empty()) {
      WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                            Wide(mOptions.serverUser).c_str(), Wide(mOptions.serverPassword).c_str(),
                            nullptr);
    }
    if (WinHttpSetStatusCallback(request, &Exchange::OnStatus, kTransportMask, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return false;
    }
    ApplyProxySettings(request);
    void* body = mOptions.body.empty() ? nullptr : &mOptions.body[0];
    const DWORD length = static_cast<DWORD>(mOptions.body.size());
    return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length,
                              reinterpret_cast<DWORD_PTR>(this)) == TRUE;
  }

  // Waits until the request has ended (body read to its end, or a request error).
  bool WaitDone(std::chrono::milliseconds inTimeout = kEventTimeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, inTimeout, [this] { return mDone; });
  }

  // Waits until a notification of this status has arrived.
  bool WaitFor(DWORD inStatus, std::chrono::milliseconds inTimeout = kEventTimeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, inTimeout, [this, inStatus] {
      for (const Event& event : mEvents) {
        if (event.status == inStatus) return true;
      }
      return false;
    });
  }

  // Closes the request, from any thread or from inside its own callback; notifications
  // that start after this returns are counted.
  void Close() {
    HINTERNET request = nullptr;
    HINTERNET connect = nullptr;
    {
      std::lock_guard<std::mutex> lock(mHandleMutex);
      std::swap(request, mRequest);
      std::swap(connect, mConnect);
    }
    if (request != nullptr) {
      WinHttpCloseHandle(request);
      std::lock_guard<std::mutex> lock(mMutex);
      mClosedReturned = true;
      // From here on no notification may start, so the request can no longer end.
      mClosedWithoutEnd = !mDone;
      mChanged.notify_all();
    }
    if (connect != nullptr) WinHttpCloseHandle(connect);
  }

  bool WaitClosed(std::chrono::milliseconds inTimeout = kEventTimeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, inTimeout, [this] { return mClosedReturned; });
  }

  bool WaitDoneOrClosed(std::chrono::milliseconds inTimeout = kEventTimeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, inTimeout, [this] { return mDone || mClosedReturned; });
  }

  // The request ended with its last notification (the read of 0 bytes or an error).
  bool Done() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDone;
  }
  // The request was closed before it ended.
  bool ClosedWithoutEnd() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosedWithoutEnd;
  }

  HINTERNET Handle() const {
    std::lock_guard<std::mutex> lock(mHandleMutex);
    return mRequest;
  }
  HINTERNET ConnectHandle() const {
    std::lock_guard<std::mutex> lock(mHandleMutex);
    return mConnect;
  }

  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }
  std::vector<DWORD> Statuses() const {
    std::vector<DWORD> statuses;
    for (const Event& event : Events()) statuses.push_back(event.status);
    return statuses;
  }
  // The status values with the data-available and read-complete pairs of the body folded
  // into one, for comparing orders.
  std::vector<DWORD> Outline() const {
    std::vector<DWORD> outline;
    for (const Event& event : Events()) {
      if (!outline.empty() && outline.back() == event.status) continue;
      outline.push_back(event.status);
    }
    return outline;
  }
  std::string Body() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBody;
  }
  std::size_t BodyLength() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBodyLength;
  }
  // The final response's status and raw headers (those at headers-available).
  DWORD StatusCode() const { return Last(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE).statusCode; }
  std::string RawHeaders() const { return Last(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE).rawHeaders; }
  Event Last(DWORD inStatus) const {
    const std::vector<Event> events = Events();
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
      if (event->status == inStatus) return *event;
    }
    return Event{};
  }
  int NotificationsAfterClose() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAfterClose;
  }
  bool BodyIsPattern() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPatternIntact;
  }
  // Notifications of this request that began while another was still running.
  int Overlaps() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOverlaps;
  }

  // Reads the response's status code and raw header block as the transport does.
  static void QueryResponse(HINTERNET inRequest, Event& ioEvent) {
    DWORD code = 0;
    DWORD length = sizeof code;
    if (WinHttpQueryHeaders(inRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &code,
                            &length, nullptr)) {
      ioEvent.statusCode = code;
    }
    length = 0;
    if (!WinHttpQueryHeaders(inRequest, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &length, nullptr) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER && length != 0) {
      std::u16string text(length / sizeof(WCHAR), u'\0');
      if (WinHttpQueryHeaders(inRequest, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &text[0], &length,
                              nullptr)) {
        text.resize(length / sizeof(WCHAR));
        ioEvent.rawHeaders = Narrow(text);
      }
    }
  }

 private:
  void ApplyProxySettings(HINTERNET inRequest) {
    if (!mOptions.proxy.empty()) {
      std::u16string proxy = Wide(mOptions.proxy);
      std::u16string bypass = u"<local>";
      WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, &proxy[0], &bypass[0]};
      WinHttpSetOption(inRequest, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }
    if (!mOptions.proxyUser.empty()) {
      WinHttpSetCredentials(inRequest, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                            Wide(mOptions.proxyUser).c_str(), Wide(mOptions.proxyPassword).c_str(), nullptr);
    }
  }

  static void CALLBACK OnStatus(HINTERNET inHandle, DWORD_PTR inContext, DWORD inStatus, LPVOID inInfo,
                                DWORD inInfoLength) {
    reinterpret_cast<Exchange*>(inContext)->Handle(inHandle, inStatus, inInfo, inInfoLength);
  }

  void Handle(HINTERNET inHandle, DWORD inStatus, LPVOID inInfo, DWORD inInfoLength) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mClosedReturned) ++mAfterClose;
      if (mInCallback) ++mOverlaps;
      mInCallback = true;
    }
    Event event;
    event.status = inStatus;
    bool done = false;
    const bool proceed = !mOptions.hook || mOptions.hook(inStatus);
    switch (inStatus) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (proceed) WinHttpReceiveResponse(inHandle, nullptr);
        break;
      case WINHTTP_CALLBACK_STATUS_REDIRECT:
        event.text = Narrow(std::u16string(static_cast<const char16_t*>(inInfo), inInfoLength));
        QueryResponse(inHandle, event);
        if (proceed) ApplyProxySettings(inHandle);
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        QueryResponse(inHandle, event);
        if (proceed) WinHttpQueryDataAvailable(inHandle, nullptr);
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
        event.value = *static_cast<DWORD*>(inInfo);
        EXPECT_EQ(inInfoLength, sizeof(DWORD));
        DWORD want = event.value;
        if (mOptions.readChunk != 0 && want > mOptions.readChunk) want = mOptions.readChunk;
        if (mReadBuffer.size() < want) mReadBuffer.resize(want);
        if (proceed) WinHttpReadData(inHandle, want == 0 ? nullptr : mReadBuffer.data(), want, nullptr);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        event.value = inInfoLength;
        Consume(static_cast<const char*>(inInfo), inInfoLength);
        if (inInfoLength == 0) {
          done = true;
        } else if (proceed) {
          WinHttpQueryDataAvailable(inHandle, nullptr);
        }
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(inInfo);
        event.api = static_cast<DWORD>(result->dwResult);
        event.error = result->dwError;
        done = true;
        break;
      }
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        event.value = *static_cast<DWORD*>(inInfo);
        break;
      default:
        break;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(std::move(event));
    mInCallback = false;
    if (done) mDone = true;
    mChanged.notify_all();
  }

  void Consume(const char* inData, DWORD inLength) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (DWORD i = 0; i < inLength; ++i) {
      if (static_cast<unsigned char>(inData[i]) != (mBodyLength + i) % 251) {
        mPatternIntact = false;
        break;
      }
    }
    if (mOptions.keepBody) mBody.append(inData, inLength);
    mBodyLength += inLength;
  }

  const HINTERNET mSession;
  const std::string mUrl;
  ExchangeOptions mOptions;
  mutable std::mutex mHandleMutex;
  HINTERNET mConnect = nullptr;
  HINTERNET mRequest = nullptr;
  std::vector<char> mReadBuffer;  // used by the callback only

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Event> mEvents;
  std::string mBody;
  std::size_t mBodyLength = 0;
  bool mPatternIntact = true;
  bool mDone = false;
  bool mInCallback = false;
  bool mClosedReturned = false;
  bool mClosedWithoutEnd = false;
  int mAfterClose = 0;
  int mOverlaps = 0;
};

}  // namespace winhttp_test
