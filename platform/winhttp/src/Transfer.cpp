#include "Transfer.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "BodyBuffer.h"
#include "ErrorMapping.h"
#include "Trust.h"

namespace winhttp {
// Verbs compare as views: their lengths first, without a search for a terminator.
using namespace std::string_view_literals;

namespace {

// The layer measures every timeout itself; libcurl's own connection limit (300 s by
// default) is moved out of the way.
constexpr long kUnlimitedConnectMs = 30L * 24 * 3600 * 1000;

std::optional<TimerQueue::Clock::time_point> After(TimerQueue::Clock::time_point inStart, DWORD inLimitMs) {
  if (inLimitMs == 0) return std::nullopt;
  return inStart + std::chrono::milliseconds(inLimitMs);
}

std::optional<TimerQueue::Clock::time_point> Earlier(std::optional<TimerQueue::Clock::time_point> inLeft,
                                                     std::optional<TimerQueue::Clock::time_point> inRight) {
  if (!inLeft) return inRight;
  if (!inRight) return inLeft;
  return std::min(*inLeft, *inRight);
}

bool IsFollowedRedirect(int inStatus) {
  return inStatus == 301 || inStatus == 302 || inStatus == 303 || inStatus == 307 || inStatus == 308;
}

std::string UrlPart(CURLU* inUrl, CURLUPart inPart, unsigned inFlags) {
  char* text = nullptr;
  if (curl_url_get(inUrl, inPart, &text, inFlags) != CURLUE_OK || text == nullptr) return std::string();
  std::string part(text);
  curl_free(text);
  return part;
}

// Where the system's certificates are when libcurl knows no directory of its own.
constexpr const char* kSystemCertificates = "/etc/ssl/certs";

// libcurl builds this description anew on every call.
const curl_version_info_data& LibcurlBuild() {
  static const curl_version_info_data* const info = curl_version_info(CURLVERSION_NOW);
  return *info;
}

}  // namespace

Transfer::Transfer(TimerQueue& ioTimers, curl_slist* inProxyHeaders)
    : mEasy(curl_easy_init()), mTimers(ioTimers), mProxyHeaders(inProxyHeaders) {
  if (mEasy == nullptr) throw std::bad_alloc();
  // What is the same for every transfer is set once; the easy handle is reused, as
  // libcurl intends, and Configure sets every other option each time.
  curl_easy_setopt(mEasy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(mEasy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(mEasy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(mEasy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(mEasy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(mEasy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(mEasy, CURLOPT_CONNECTTIMEOUT_MS, kUnlimitedConnectMs);
  // A resolver thread that outlives a cancelled transfer is left to finish on its own
  // instead of being waited for on the I/O thread.
  curl_easy_setopt(mEasy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(mEasy, CURLOPT_PROXYHEADER, mProxyHeaders);
  curl_easy_setopt(mEasy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(mEasy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(mEasy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(mEasy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeaderLine);
  curl_easy_setopt(mEasy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(mEasy, CURLOPT_WRITEFUNCTION, &Transfer::OnBodyChunk);
  curl_easy_setopt(mEasy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(mEasy, CURLOPT_READFUNCTION, &Transfer::OnUploadRead);
  curl_easy_setopt(mEasy, CURLOPT_READDATA, this);
  curl_easy_setopt(mEasy, CURLOPT_SEEKFUNCTION, &Transfer::OnUploadSeek);
  curl_easy_setopt(mEasy, CURLOPT_SEEKDATA, this);
  curl_easy_setopt(mEasy, CURLOPT_PREREQFUNCTION, &Transfer::OnConnected);
  curl_easy_setopt(mEasy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(mEasy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(mEasy, CURLOPT_OPENSOCKETDATA, this);
}

Transfer::~Transfer() { curl_easy_cleanup(mEasy); }

DWORD Transfer::Begin(std::shared_ptr<Request> inRequest, std::shared_ptr<const HopPlan> inPlan) {
  mRequest = std::move(inRequest);
  mPlan = std::move(inPlan);
  mPhase = Phase::kConnecting;
  mStarted = mPhaseStarted = mLastActivity = mTimers.Now();
  mResolved = mConnected = mSentReported = mPaused = mRedirect = false;
  mUploadOffset = 0;
  mAttempts = 0;
  mConnectReader = HeadReader();
  mReader = HeadReader();
  mConnectHead = mHead = nullptr;
  ++mGeneration;
  return Configure();
}

void Transfer::End() {
  // The header list belongs to the plan, which goes now.
  curl_easy_setopt(mEasy, CURLOPT_HTTPHEADER, nullptr);
  mConnectHead = mHead = nullptr;
  mPlan = nullptr;
  mRequest = nullptr;
  ++mGeneration;
  if (mAttempts > 1) RenewEasyHandle();
}

void Transfer::RenewEasyHandle() {
  // libcurl counts the requests it sent again after a reused connection died over the
  // whole life of an easy handle, and past five it gives the next such request up. A
  // handle that has used that allowance is replaced by a copy with the same options, so
  // that every transfer gets it whole.
  CURL* const fresh = curl_easy_duphandle(mEasy);
  if (fresh == nullptr) return;
  curl_easy_cleanup(mEasy);
  mEasy = fresh;
}

DWORD Transfer::Configure() {
  const HopPlan& plan = *mPlan;
  std::string host = plan.host;
  if (host.empty()) {
    // A redirect target: its host and origin come from libcurl's own URL parser.
    CURLU* url = curl_url();
    if (url == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, plan.url.c_str(), CURLU_PATH_AS_IS);
    host = UrlPart(url, CURLUPART_HOST, 0);
    mParsedOrigin = AsciiLowered(UrlPart(url, CURLUPART_SCHEME, 0) + "://" + host + ":" +
                                 UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT));
    mOrigin = &mParsedOrigin;
    curl_url_cleanup(url);
    if (parsed != CURLUE_OK || host.empty()) return ERROR_WINHTTP_INVALID_URL;
  } else {
    mOrigin = &mRequest->Origin();
  }

  curl_easy_setopt(mEasy, CURLOPT_URL, plan.url.c_str());
  // libcurl allocates the buffer as the transfer starts and frees it at its end.
  const auto receiveBuffer = static_cast<long>(plan.receiveBuffer);
  if (receiveBuffer != mReceiveBuffer &&
      curl_easy_setopt(mEasy, CURLOPT_BUFFERSIZE, receiveBuffer) == CURLE_OK) {
    mReceiveBuffer = receiveBuffer;
  }
  BodyShape shape;
  if (plan.head) {
    shape.kind = BodyShape::Kind::kHead;
  } else if (plan.upload) {
    shape.kind = BodyShape::Kind::kUpload;
    shape.length = plan.bodyLength;
  }
  ApplyBodyShape(shape);
  const bool verbIsImplied =
      (plan.head && plan.verb == "HEAD"sv) || (plan.upload ? plan.verb == "POST"sv : plan.verb == "GET"sv);
  mVerb.Apply(mEasy, verbIsImplied ? nullptr : plan.verb.c_str());
  curl_easy_setopt(mEasy, CURLOPT_HTTPHEADER, plan.headers.Get());

  ApplyProxy(host);
  // Server credentials go only to the origin they were set for.
  const bool credentials = plan.server.set && *mOrigin == mRequest->Origin();
  mUser.Apply(mEasy, credentials ? plan.server.user.c_str() : nullptr);
  mPassword.Apply(mEasy, credentials ? plan.server.password.c_str() : nullptr);
  ApplyTrust();
  return ERROR_SUCCESS;
}

void Transfer::ApplyBodyShape(const BodyShape& inShape) {
  // The options persist on the handle: a hop framed as the last one needs none of them.
  if (mBodyShape == inShape) return;
  mBodyShape.reset();
  CURLcode result = CURLE_OK;
  switch (inShape.kind) {
    case BodyShape::Kind::kHead:
      result = curl_easy_setopt(mEasy, CURLOPT_NOBODY, 1L);
      break;
    case BodyShape::Kind::kUpload:
      result = curl_easy_setopt(mEasy, CURLOPT_NOBODY, 0L);
      if (result == CURLE_OK) result = curl_easy_setopt(mEasy, CURLOPT_POST, 1L);
      if (result == CURLE_OK) {
        result =
            curl_easy_setopt(mEasy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(inShape.length));
      }
      break;
    case BodyShape::Kind::kNone:
      result = curl_easy_setopt(mEasy, CURLOPT_NOBODY, 0L);
      if (result == CURLE_OK) result = curl_easy_setopt(mEasy, CURLOPT_HTTPGET, 1L);
      break;
  }
  if (result == CURLE_OK) mBodyShape = inShape;
}

void Transfer::ApplyProxy(const std::string& inHost) {
  const HopPlan& plan = *mPlan;
  const char* proxy = nullptr;  // libcurl's default: http_proxy, https_proxy and no_proxy
  const char* noProxy = nullptr;
  switch (DecideProxyRoute(plan.proxy, inHost)) {
    case ProxyRoute::kDirect:
      // An empty bypass list as well, or libcurl would still read no_proxy for each transfer.
      proxy = "";
      noProxy = "";
      break;
    case ProxyRoute::kNamed:
      proxy = plan.proxy.proxyUrl.c_str();
      noProxy = "";
      break;
    case ProxyRoute::kEnvironment:
      break;
  }
  mProxy.Apply(mEasy, proxy);
  mNoProxy.Apply(mEasy, noProxy);
  const Credentials& credentials = plan.proxyCredentials;
  mProxyUser.Apply(mEasy, credentials.set ? credentials.user.c_str() : nullptr);
  mProxyPassword.Apply(mEasy, credentials.set ? credentials.password.c_str() : nullptr);
}

void Transfer::ApplyTrust() {
  // The setting is looked up only when it changed since this handle last took it.
  const std::uint64_t version = TrustSettingVersion();
  if (mTrustVersion == version) return;
  // An extra trust file next to the system's store: the file is libcurl's CA bundle and
  // the system certificates are found through their hashed directory. Without one, the
  // places libcurl was built with.
  const curl_version_info_data& build = LibcurlBuild();
  const std::shared_ptr<const std::string> extraFile = CurrentExtraTrustFile();
  const bool hasExtra = !extraFile->empty();
  const char* file = hasExtra ? extraFile->c_str() : build.cainfo;
  const char* directory = build.capath != nullptr ? build.capath : (hasExtra ? kSystemCertificates : nullptr);
  const bool fileApplied = mTrustFile.Apply(mEasy, file);
  if (mTrustDirectory.Apply(mEasy, directory) && fileApplied) mTrustVersion = version;
}

bool Transfer::TextOption::Apply(CURL* inEasy, const char* inValue) {
  const bool null = inValue == nullptr;
  const bool secret = mKind == Kind::kSecret;
  if (mApplied && null == mNull && (null || (!secret && mValue == inValue))) return true;
  mApplied = curl_easy_setopt(inEasy, mOption, inValue) == CURLE_OK;
  mNull = null;
  mValue.assign(null || secret ? "" : inValue);
  return mApplied;
}

std::optional<Transfer::Clock::time_point> Transfer::Deadline() const {
  const Timeouts& limits = mPlan->timeouts;
  switch (mPhase) {
    case Phase::kConnecting:
      // Name resolution counts inside the connection limit; the resolve limit, when set,
      // bounds the resolution on its own as well.
      return Earlier(After(mStarted, limits.connectMs),
                     mResolved ? std::nullopt : After(mStarted, limits.resolveMs));
    case Phase::kSending:
      return After(mLastActivity, limits.sendMs);
    case Phase::kAwaitingResponse:
      return After(mPhaseStarted, limits.receiveResponseMs);
    case Phase::kReceiving:
      if (mPaused) return std::nullopt;
      return After(mLastActivity, limits.receiveMs);
  }
  return std::nullopt;
}

void Transfer::ScheduleDeadline() {
  if (const auto deadline = Deadline()) mTimers.Schedule(*deadline, Key());
}

void Transfer::EnterPhase(Phase inPhase) {
  mPhase = inPhase;
  mPhaseStarted = mLastActivity = mTimers.Now();
  ScheduleDeadline();
}

void Transfer::MarkSent() {
  if (mPhase == Phase::kConnecting || mPhase == Phase::kSending) EnterPhase(Phase::kAwaitingResponse);
  if (mSentReported) return;
  mSentReported = true;
  mRequest->OnRequestSent();
}

void Transfer::Resume() {
  if (!mPaused) return;
  mPaused = false;
  mLastActivity = mTimers.Now();
  ScheduleDeadline();
  // May hand the held chunk to OnBodyChunk before it returns, and pause again.
  curl_easy_pause(mEasy, CURLPAUSE_CONT);
}

void Transfer::Expire() { mRequest->OnFailed(ERROR_WINHTTP_TIMEOUT, 0); }

void Transfer::Finish(CURLcode inResult) {
  // A chunked body ends only with its last chunk: a connection that closes before it
  // broke the response. A body short of its Content-Length is left to the caller's rule.
  if (inResult == CURLE_PARTIAL_FILE && mHead && !mRedirect && mHead->Chunked()) {
    mRequest->OnFailed(ERROR_WINHTTP_CONNECTION_ERROR, 0);
    return;
  }
  if (inResult == CURLE_OK || inResult == CURLE_PARTIAL_FILE) {
    if (!mHead) {
      mRequest->OnFailed(ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0);
    } else if (mRedirect) {
      char* target = nullptr;
      curl_easy_getinfo(mEasy, CURLINFO_REDIRECT_URL, &target);
      if (target != nullptr) {
        mRequest->OnRedirect(mHead, target);
      } else {
        mRequest->OnFailed(ERROR_WINHTTP_REDIRECT_FAILED, 0);
      }
    } else {
      mRequest->OnBodyEnd();
    }
    return;
  }
  // A proxy that wants credentials for a tunnel answers the caller like a server would.
  if (!mConnected && mConnectHead && mConnectHead->Status() == 407) {
    mRequest->OnFinalHead(mConnectHead);
    mRequest->OnBodyEnd();
    return;
  }
  const DWORD error = MapTransferResult(inResult);
  DWORD secureFlags = 0;
  if (error == ERROR_WINHTTP_SECURE_FAILURE) {
    long verifyResult = 0;
    curl_easy_getinfo(mEasy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    secureFlags = SecureFailureFlags(inResult, verifyResult);
  }
  mRequest->OnFailed(error, secureFlags);
}

size_t Transfer::OnHeaderLine(char* inData, size_t inSize, size_t inCount, void* inTransfer) {
  auto& self = *static_cast<Transfer*>(inTransfer);
  const size_t length = inSize * inCount;
  const std::string_view line(inData, length);
  if (!self.mConnected) {
    if (ResponseHeadPtr head = self.mConnectReader.AddLine(line)) self.mConnectHead = std::move(head);
    return length;
  }
  if (self.mHead) return length;  // trailers
  self.MarkSent();
  ResponseHeadPtr head = self.mReader.AddLine(line);
  if (!head || (head->Status() >= 100 && head->Status() < 200)) return length;
  self.mHead = head;
  self.EnterPhase(Phase::kReceiving);
  // The default redirect policy: from https never on to plain http, where the caller's
  // headers would travel in clear text; the redirect response itself is the answer.
  const bool downgrade = self.mOrigin->rfind("https://", 0) == 0 && head->LocationIsPlainHttp();
  self.mRedirect =
      self.mPlan->followRedirects && IsFollowedRedirect(head->Status()) && head->HasLocation() && !downgrade;
  if (!self.mRedirect) self.mRequest->OnFinalHead(std::move(head));
  return length;
}

size_t Transfer::OnBodyChunk(char* inData, size_t inSize, size_t inCount, void* inTransfer) {
  auto& self = *static_cast<Transfer*>(inTransfer);
  const size_t length = inSize * inCount;
  if (!self.mHead || self.mRedirect) return length;
  self.mLastActivity = self.mTimers.Now();
  if (self.mRequest->OnBody(inData, length) == BodyIntake::kPause) {
    self.mPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return length;
}

size_t Transfer::OnUploadRead(char* outData, size_t inSize, size_t inCount, void* inTransfer) {
  auto& self = *static_cast<Transfer*>(inTransfer);
  const long count = self.mRequest->ReadBody(self.mUploadOffset, outData, inSize * inCount);
  if (count < 0) return CURL_READFUNC_ABORT;
  self.mUploadOffset += static_cast<std::size_t>(count);
  self.mLastActivity = self.mTimers.Now();
  if (self.mUploadOffset >= self.mPlan->bodyLength) self.MarkSent();
  return static_cast<size_t>(count);
}

int Transfer::OnUploadSeek(void* inTransfer, curl_off_t inOffset, int inOrigin) {
  auto& self = *static_cast<Transfer*>(inTransfer);
  if (inOrigin != SEEK_SET || inOffset < 0 || static_cast<std::size_t>(inOffset) > self.mPlan->bodyLength) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  self.mUploadOffset = static_cast<std::size_t>(inOffset);
  return CURL_SEEKFUNC_OK;
}

int Transfer::OnConnected(void* inTransfer, char*, char*, int, int) {
  auto& self = *static_cast<Transfer*>(inTransfer);
  self.mConnected = true;
  // Called as each attempt is about to send the request, also when libcurl sends it again
  // on a new connection by itself: that attempt carries the whole body again, whether or
  // not libcurl asks for the rewind through the seek callback.
  ++self.mAttempts;
  self.mUploadOffset = 0;
  if (self.mPlan->upload && self.mPlan->bodyLength > 0) {
    self.EnterPhase(Phase::kSending);
  } else {
    self.MarkSent();
  }
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::OnOpenSocket(void* inTransfer, curlsocktype, curl_sockaddr* inAddress) {
  auto& self = *static_cast<Transfer*>(inTransfer);
  self.mResolved = true;
  // Close-on-exec, so that processes started meanwhile do not hold connections open.
  return socket(inAddress->family, inAddress->socktype | SOCK_CLOEXEC, inAddress->protocol);
}

}  // namespace winhttp
