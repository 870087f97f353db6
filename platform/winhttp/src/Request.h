// A request handle: what the caller set, where its asynchronous operations stand, and
// what its transfer has delivered so far. Caller threads, the I/O thread and the
// notification threads all reach it; its state is guarded by one mutex, never held
// while a callback or libcurl runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdaptiveMutex.h"
#include "BodyBuffer.h"
#include "CurlHeaderList.h"
#include "Handles.h"
#include "NotificationPool.h"
#include "RequestHeaders.h"
#include "ResponseHead.h"
#include "Session.h"
#include "Settings.h"

namespace winhttp {

class IoThread;

struct Credentials {
  bool set = false;
  std::string user;
  std::string password;
};

// What one transfer (the request or one redirect hop) needs, made on the thread that
// starts it so that the I/O thread only has to apply it.
struct HopPlan {
  std::string url;
  std::string host;  // the URL's host when known; otherwise the I/O thread parses the URL
  std::string verb;
  bool head = false;
  bool upload = false;  // sends a body of bodyLength bytes, framed by Content-Length
  std::size_t bodyLength = 0;
  CurlHeaderList headers;  // the caller's, and the switches for libcurl's own defaults
  ProxyConfig proxy;
  Credentials server;
  Credentials proxyCredentials;
  Timeouts timeouts;
  bool followRedirects = true;
  std::size_t receiveBuffer = BodyBuffer::kSmallReceiveChunk;  // libcurl's, in bytes
};

// How a received body chunk was taken.
enum class BodyIntake { kTaken, kPause };

class Request : public HandleObject, public std::enable_shared_from_this<Request> {
 public:
  static constexpr HandleKind kKind = HandleKind::kRequest;
  static constexpr int kMaxRedirects = 10;

  // The object name is the path with its query, sent as it is apart from escaping the
  // bytes a request target may not hold.
  Request(std::shared_ptr<Connect> inConnect, std::string inVerb, std::string inObject, bool inSecure,
          RequestDefaults inDefaults, NotificationPool& inPool);
  ~Request() override;

  // Caller threads. Each returns ERROR_SUCCESS or the error for the caller's last error.
  DWORD AddHeaders(std::string_view inLines, DWORD inModifiers);
  DWORD SetCredentials(DWORD inTarget, DWORD inScheme, LPCWSTR inUser, LPCWSTR inPassword);
  DWORD SetOption(DWORD inOption, LPVOID inBuffer, DWORD inLength);
  DWORD SetTimeouts(int inResolve, int inConnect, int inSend, int inReceive);
  WINHTTP_STATUS_CALLBACK SetCallback(WINHTTP_STATUS_CALLBACK inCallback, DWORD inMask);
  DWORD Send(std::string_view inExtraHeaders, const void* inBody, DWORD inLength, DWORD_PTR inContext);
  DWORD ReceiveResponse();
  DWORD QueryHeaders(DWORD inInfoLevel, LPVOID outBuffer, LPDWORD ioLength);
  DWORD QueryDataAvailable();
  DWORD ReadData(LPVOID outBuffer, DWORD inLength);
  void OnClose() override;

  // "scheme://host:port" of the first hop; never changes, so any thread may read it.
  const std::string& Origin() const { return mOrigin; }

  // The I/O thread, for the transfer under way. CurrentHop gives the plan of the transfer
  // to start, or null for a closed request, which then gets no transfer.
  std::shared_ptr<const HopPlan> CurrentHop();
  void OnRequestSent();
  void OnFinalHead(ResponseHeadPtr inHead);
  BodyIntake OnBody(const char* inData, std::size_t inLength);
  void OnBodyEnd();
  void OnRedirect(ResponseHeadPtr inHead, const std::string& inUrl);
  void OnFailed(DWORD inError, DWORD inSecureFlags);
  // Copies request body bytes from inOffset; -1 when the request was closed.
  long ReadBody(std::size_t inOffset, char* outData, std::size_t inLength);

 private:
  enum class Phase {
    kOpen,       // not sent yet
    kSending,    // WinHttpSendRequest called
    kSent,       // send-complete posted; waits for WinHttpReceiveResponse
    kReceiving,  // waits for the final response's headers
    kHeaders,    // headers available; the body is read
    kFailed,     // a request error was posted
  };
  enum class PendingRead { kNone, kQuery, kRead };

  // Moves the caller's operations on as far as the transfer allows, posting their
  // notifications. Called with the lock held.
  void Pump();
  void ServePendingRead();
  void PostStatus(DWORD inStatus);
  void PostFailure(DWORD inApi);
  void PostRedirect();
  void StartNextHop();
  void ResumeIfDrained();
  // Plans the next transfer from the current settings. Called with the lock held.
  void PlanHop();

  const std::shared_ptr<Connect> mConnect;
  const std::shared_ptr<Strand> mStrand;
  const std::string mHost;  // as it appears in the URL
  const std::string mOrigin;

  AdaptiveMutex mMutex;
  // What the caller set.
  std::string mVerb;
  std::string mUrl;
  std::string mAgent;
  HeaderList mHeaders;
  Credentials mServerCredentials;
  Credentials mProxyCredentials;
  ProxyConfig mProxy;
  Timeouts mTimeouts;
  DWORD mDisabledFeatures = 0;
  const char* mRequestBody = nullptr;
  std::size_t mRequestBodyLength = 0;
  // Where the caller's operations stand.
  Phase mPhase = Phase::kOpen;
  PendingRead mPendingRead = PendingRead::kNone;
  char* mReadBuffer = nullptr;
  DWORD mReadLength = 0;
  bool mClosed = false;
  // The transfer under way. Its plan is shared with the transfer that carries it; usually
  // the request lets go of it last, so the I/O thread seldom frees memory another thread
  // allocated.
  std::shared_ptr<const HopPlan> mHop;
  bool mTransferActive = false;
  // The I/O thread that carries all of this request's transfers, chosen as it is sent.
  IoThread* mIo = nullptr;
  // What the transfer has delivered.
  bool mSent = false;
  ResponseHeadPtr mFinalHead;
  ResponseHeadPtr mRedirectHead;  // a redirect response not yet reported
  ResponseHeadPtr mVisibleHead;   // what WinHttpQueryHeaders answers from
  std::string mRedirectUrl;
  int mRedirects = 0;
  BodyBuffer mBody;
  std::size_t mBodyReceived = 0;  // over the whole response, read or not
  bool mBodyEnded = false;
  bool mPausedForReader = false;
  DWORD mFailure = ERROR_SUCCESS;
  DWORD mSecureFailureFlags = 0;
};

}  // namespace winhttp
