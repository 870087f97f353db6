// One libcurl transfer: the request, or one hop of its redirects. Lives on the I/O
// thread only; its callbacks hand what arrives to the request and keep the phase that
// the layer's own timeouts are measured against. Transfer objects and their easy handles
// are reused from one request to the next.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "Request.h"
#include "ResponseHead.h"
#include "TimerQueue.h"

namespace winhttp {

class Transfer {
 public:
  using Clock = TimerQueue::Clock;

  // Throws std::bad_alloc when libcurl cannot make an easy handle.
  Transfer(TimerQueue& ioTimers, curl_slist* inProxyHeaders);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the easy handle up for one hop; returns ERROR_SUCCESS or the error the request
  // fails with.
  DWORD Begin(std::shared_ptr<Request> inRequest, std::shared_ptr<const HopPlan> inPlan);
  // Lets go of the request and readies the easy handle for the next use. The handle must
  // no longer be in the multi handle; Easy() may name another handle afterwards.
  void End();

  CURL* Easy() const { return mEasy; }
  // Changes at every Begin and End, so that a timer entry can tell whether it still
  // belongs to the hop it was set for.
  std::uint64_t Generation() const { return mGeneration; }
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

  DWORD Configure();
  void EnterPhase(Phase inPhase);
  void MarkSent();
  void ApplyProxy(const std::string& inHost);
  void ApplyTrust();
  void RenewEasyHandle();

  CURL* mEasy;
  TimerQueue& mTimers;
  curl_slist* const mProxyHeaders;
  std::uint64_t mGeneration = 0;
  // A text option as last given to the easy handle, which keeps a copy of its own: given
  // again only when it changes, so that a reused handle copies nothing. Of a secret only
  // its absence is remembered; a secret itself is given every time and kept nowhere here.
  class TextOption {
   public:
    enum class Kind { kPlain, kSecret };
    explicit TextOption(CURLoption inOption, Kind inKind = Kind::kPlain) : mOption(inOption), mKind(inKind) {}
    // False when libcurl could not take the value.
    bool Apply(CURL* inEasy, const char* inValue);

   private:
    const CURLoption mOption;
    const Kind mKind;
    bool mApplied = false;
    bool mNull = false;
    std::string mValue;
  };
  // How the request body is framed, as last given to the easy handle.
  struct BodyShape {
    enum class Kind { kNone, kHead, kUpload } kind = Kind::kNone;
    std::size_t length = 0;  // of an upload
    bool operator==(const BodyShape& inOther) const {
      return kind == inOther.kind && length == inOther.length;
    }
  };
  void ApplyBodyShape(const BodyShape& inShape);

  TextOption mTrustFile{CURLOPT_CAINFO};
  TextOption mTrustDirectory{CURLOPT_CAPATH};
  // The version of the trust setting last applied; none before the first transfer.
  std::optional<std::uint64_t> mTrustVersion;
  TextOption mProxy{CURLOPT_PROXY};
  TextOption mNoProxy{CURLOPT_NOPROXY};
  TextOption mVerb{CURLOPT_CUSTOMREQUEST};
  TextOption mUser{CURLOPT_USERNAME, TextOption::Kind::kSecret};
  TextOption mPassword{CURLOPT_PASSWORD, TextOption::Kind::kSecret};
  TextOption mProxyUser{CURLOPT_PROXYUSERNAME, TextOption::Kind::kSecret};
  TextOption mProxyPassword{CURLOPT_PROXYPASSWORD, TextOption::Kind::kSecret};
  std::optional<BodyShape> mBodyShape;
  long mReceiveBuffer = 0;  // libcurl's receive buffer as last set; 0 before the first

  // One hop's state, set by Begin.
  std::shared_ptr<Request> mRequest;
  std::shared_ptr<const HopPlan> mPlan;
  // This hop's origin, to decide whether server credentials go with it: the request's for
  // the first hop, parsed from the URL for redirect targets.
  const std::string* mOrigin = nullptr;
  std::string mParsedOrigin;
  Phase mPhase = Phase::kConnecting;
  Clock::time_point mStarted;
  Clock::time_point mPhaseStarted;
  Clock::time_point mLastActivity;
  bool mResolved = false;
  bool mConnected = false;
  bool mSentReported = false;
  bool mPaused = false;
  // Where the next upload read starts; every attempt libcurl makes starts at 0.
  std::size_t mUploadOffset = 0;
  // Connections this hop was sent on: more than one when libcurl sent it again after a
  // reused connection died.
  int mAttempts = 0;
  HeadReader mConnectReader;  // proxy tunnel responses, before the connection is up
  ResponseHeadPtr mConnectHead;
  HeadReader mReader;
  ResponseHeadPtr mHead;   // this hop's response head, interim responses skipped
  bool mRedirect = false;  // mHead is a redirect to follow; its body is dropped
};

}  // namespace winhttp
