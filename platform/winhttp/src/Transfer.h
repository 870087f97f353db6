// One libcurl transfer: the request, or one hop of its redirects. Lives on the I/O
// thread only; its callbacks hand what arrives to the request and keep the phase that
// the layer's own timeouts are measured against.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "Request.h"
#include "ResponseHead.h"
#include "TimerQueue.h"

namespace winhttp {

class Transfer {
 public:
  using Clock = TimerQueue::Clock;

  Transfer(std::shared_ptr<Request> inRequest, HopPlan inPlan, CURL* inEasy, TimerQueue& ioTimers);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the easy handle up; returns ERROR_SUCCESS or the error the request fails with.
  DWORD Configure();
  CURL* Easy() const { return mEasy; }
  const Request* Key() const { return mRequest.get(); }

  // When the phase the transfer is in runs out of time; none while there is no limit.
  std::optional<Clock::time_point> Deadline() const;
  void ScheduleDeadline();
  // Continues a transfer paused because the reader fell behind.
  void Resume();
  // Reports the end of the transfer to the request.
  void Finish(CURLcode inResult);
  void Expire();

 private:
  enum class Phase {
    kConnecting,        // name resolution, connection, TLS, proxy tunnel
    kSending,           // the request body goes out
    kAwaitingResponse,  // the request is sent; the response head is awaited
    kReceiving,         // the response head is in; its body is read
  };

  static size_t OnHeaderLine(char* inData, size_t inSize, size_t inCount, void* inTransfer);
  static size_t OnBodyChunk(char* inData, size_t inSize, size_t inCount, void* inTransfer);
  static size_t OnUploadRead(char* outData, size_t inSize, size_t inCount, void* inTransfer);
  static int OnUploadSeek(void* inTransfer, curl_off_t inOffset, int inOrigin);
  static int OnConnected(void* inTransfer, char*, char*, int, int);
  static curl_socket_t OnOpenSocket(void* inTransfer, curlsocktype inPurpose, curl_sockaddr* inAddress);

  void EnterPhase(Phase inPhase);
  void MarkSent();
  void ApplyProxy(const std::string& inHost);
  void ApplyTrust();

  const std::shared_ptr<Request> mRequest;
  const HopPlan mPlan;
  CURL* const mEasy;
  TimerQueue& mTimers;
  curl_slist* mHeaders = nullptr;
  curl_slist* mProxyHeaders = nullptr;
  std::string mOrigin;  // of this hop, to decide whether server credentials go with it

  Phase mPhase = Phase::kConnecting;
  Clock::time_point mStarted;
  Clock::time_point mPhaseStarted;
  Clock::time_point mLastActivity;
  bool mResolved = false;
  bool mConnected = false;
  bool mSentReported = false;
  bool mPaused = false;
  std::size_t mUploadOffset = 0;

  HeadReader mConnectReader;     // proxy tunnel responses, before the connection is up
  ResponseHeadPtr mConnectHead;
  HeadReader mReader;
  ResponseHeadPtr mHead;         // this hop's response head, interim responses skipped
  bool mRedirect = false;        // mHead is a redirect to follow; its body is dropped
};

}  // namespace winhttp
