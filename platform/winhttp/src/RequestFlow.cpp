// A request's asynchronous operations and the transfer events that complete them. Each
// completion is posted to the request's strand while the lock is held, so notifications
// keep the order in which the state moved.
#include <cstring>
#include <limits>

#include "Engine.h"
#include "IoThread.h"
#include "Request.h"
#include "Utf16.h"

namespace winhttp {
namespace {

bool IsHttpUrl(const std::string& inUrl) {
  auto startsWith = [&inUrl](std::string_view inPrefix) {
    return inUrl.size() >= inPrefix.size() &&
           EqualsIgnoringCase(std::string_view(inUrl).substr(0, inPrefix.size()), inPrefix);
  };
  return startsWith("http://") || startsWith("https://");
}

// Checks the caller's room for a text of inUnits characters and its terminator; when it
// fits, inWrite writes the characters and the terminator follows.
template <class Write>
DWORD WriteUnits(std::size_t inUnits, LPVOID outBuffer, LPDWORD ioLength, Write&& inWrite) {
  DWORD needed = 0;
  if (!TerminatedByteCount(inUnits, &needed)) return ERROR_NOT_ENOUGH_MEMORY;
  // A null buffer is a size query: the caller gets the byte count including the terminator and
  // calls again. ioLength is read unchecked here, so it must not be null; QueryHeaders checks it
  // first.
  if (outBuffer == nullptr || *ioLength < needed) {
    *ioLength = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  inWrite(outBuffer);
  const WCHAR terminator = 0;
  // The length reported on success leaves the terminator out, unlike the one reported for a short
  // buffer. The text "200" needs 8 bytes, and 6 are reported once it is written.
  std::memcpy(static_cast<char*>(outBuffer) + inUnits * sizeof(WCHAR), &terminator, sizeof terminator);
  *ioLength = needed - static_cast<DWORD>(sizeof(WCHAR));
  return ERROR_SUCCESS;
}

DWORD WriteText(const std::u16string& inText, LPVOID outBuffer, LPDWORD ioLength) {
  return WriteUnits(inText.size(), outBuffer, ioLength, [&inText](void* outUnits) {
    std::memcpy(outUnits, inText.data(), inText.size() * sizeof(WCHAR));
  });
}

DWORD WriteHeadText(const ResponseHead& inHead, LPVOID outBuffer, LPDWORD ioLength) {
  // Heads are nearly always ASCII: those widen straight into the caller's buffer.
  const std::string& raw = inHead.Raw();
  if (!IsAscii(raw)) return WriteText(inHead.RawText(), outBuffer, ioLength);
  // In ASCII each byte becomes one character, so the byte count serves as the character count
  // without converting first.
  return WriteUnits(raw.size(), outBuffer, ioLength, [&raw](void* outUnits) { WidenAscii(raw, outUnits); });
}

}  // namespace

// Success means only that the transfer was started; its outcome arrives later as a notification.
// The body is kept as a pointer, not copied, so the caller's buffer must stay valid while the
// request may still send it, which includes a redirect that keeps the body.
DWORD Request::Send(std::string_view inExtraHeaders, const void* inBody, DWORD inLength,
                    DWORD_PTR inContext) {
  IoThread* io = nullptr;
  {
    std::lock_guard<AdaptiveMutex> lock(mMutex);
    if (mClosed) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (mPhase != Phase::kOpen) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    if (!inExtraHeaders.empty()) {
      // Malformed headers return before any state moves, so the request stays open and can be sent
      // again.
      const DWORD error = mHeaders.Apply(inExtraHeaders, WINHTTP_ADDREQ_FLAG_ADD);
      if (error != ERROR_SUCCESS) return error;
    }
    mRequestBody = static_cast<const char*>(inBody);
    mRequestBodyLength = inLength;
    mStrand->SetTarget(Handle(), inContext);
    // The phase moves before the transfer starts, so its first event already finds the request in
    // kSending.
    mPhase = Phase::kSending;
    mTransferActive = true;
    PlanHop();
    // Chosen once and kept: StartNextHop and ResumeIfDrained use the same mIo.
    if (mIo == nullptr) mIo = &PickIo();
    io = mIo;
  }
  // Called after the lock is released, through the local copy, so Start never runs under mMutex
  // here.
  io->Start(shared_from_this());
  return ERROR_SUCCESS;
}

// Needs the send to have completed. The head, a redirect or a failure may have arrived by then;
// Pump posts it at once, otherwise the event that brings it does.
DWORD Request::ReceiveResponse() {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return ERROR_WINHTTP_OPERATION_CANCELLED;
  if (mPhase != Phase::kSent) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
  mPhase = Phase::kReceiving;
  Pump();
  return ERROR_SUCCESS;
}

DWORD Request::QueryHeaders(DWORD inInfoLevel, LPVOID outBuffer, LPDWORD ioLength) {
  if (ioLength == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return ERROR_WINHTTP_OPERATION_CANCELLED;
  // There is no visible head until a redirect or the final head is announced. During a redirect
  // notification, queries read the redirect's own head.
  if (!mVisibleHead) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
  const bool asNumber = (inInfoLevel & WINHTTP_QUERY_FLAG_NUMBER) != 0;
  switch (inInfoLevel & ~DWORD{WINHTTP_QUERY_FLAG_NUMBER}) {
    case WINHTTP_QUERY_STATUS_CODE: {
      const DWORD status = static_cast<DWORD>(mVisibleHead->Status());
      if (!asNumber) return WriteText(FromWireBytes(std::to_string(status)), outBuffer, ioLength);
      if (outBuffer == nullptr || *ioLength < sizeof(DWORD)) {
        *ioLength = sizeof(DWORD);
        return ERROR_INSUFFICIENT_BUFFER;
      }
      std::memcpy(outBuffer, &status, sizeof(DWORD));
      *ioLength = sizeof(DWORD);
      return ERROR_SUCCESS;
    }
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
      if (asNumber) return ERROR_INVALID_PARAMETER;
      return WriteHeadText(*mVisibleHead, outBuffer, ioLength);
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// Shares the single pending slot with ReadData, so a second query or read is refused until the
// first completes.
DWORD Request::QueryDataAvailable() {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return ERROR_WINHTTP_OPERATION_CANCELLED;
  if (mPhase != Phase::kHeaders || mPendingRead != PendingRead::kNone)
    return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
  mPendingRead = PendingRead::kQuery;
  Pump();
  return ERROR_SUCCESS;
}

DWORD Request::ReadData(LPVOID outBuffer, DWORD inLength) {
  if (outBuffer == nullptr && inLength != 0) return ERROR_INVALID_PARAMETER;
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return ERROR_WINHTTP_OPERATION_CANCELLED;
  if (mPhase != Phase::kHeaders || mPendingRead != PendingRead::kNone)
    return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
  // An empty read completes at once, without taking the pending slot or waiting for body bytes.
  if (inLength == 0) {
    Notification done;
    done.status = WINHTTP_CALLBACK_STATUS_READ_COMPLETE;
    done.buffer = outBuffer;
    mStrand->Post(std::move(done));
    return ERROR_SUCCESS;
  }
  mPendingRead = PendingRead::kRead;
  // The buffer is filled when body bytes or the body's end arrive, perhaps long after this
  // returns, so it must stay valid until the completion.
  mReadBuffer = static_cast<char*>(outBuffer);
  mReadLength = inLength;
  Pump();
  return ERROR_SUCCESS;
}

void Request::OnRequestSent() {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mSent) return;
  mSent = true;
  Pump();
}

void Request::OnFinalHead(ResponseHeadPtr inHead) {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  // A final head also proves the request was sent, so a send still waiting for OnRequestSent
  // completes here.
  mSent = true;
  mFinalHead = std::move(inHead);
  Pump();
}

BodyIntake Request::OnBody(const char* inData, std::size_t inLength) {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  if (mClosed) return BodyIntake::kTaken;  // dropped; the transfer's cancellation is on its way
  // The limit is tested before appending, so the buffer can pass it by part of one chunk. A chunk
  // answered with kPause is neither stored nor counted.
  if (mBody.Size() >= BodyBuffer::kPauseLimit) {
    mPausedForReader = true;
    return BodyIntake::kPause;
  }
  mBody.Append(inData, inLength);
  mStrand->NoteBuffered(mBody.Size());
  // True only for the chunk that carries the total across the threshold. With a threshold of L, 30
  // bytes arriving after L - 10 make it true; the next chunk starts at L + 20 and does not.
  const bool provedLarge =
      mBodyReceived < BodyBuffer::kLargeBody && mBodyReceived + inLength >= BodyBuffer::kLargeBody;
  mBodyReceived += inLength;
  if (provedLarge) mConnect->NoteLargeBody();
  Pump();
  return BodyIntake::kTaken;
}

void Request::OnBodyEnd() {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  mTransferActive = false;
  mBodyEnded = true;
  Pump();
}

void Request::OnRedirect(ResponseHeadPtr inHead, const std::string& inUrl) {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  mTransferActive = false;
  // Counted before the test, so exactly kMaxRedirects hops are followed and the next one fails.
  if (++mRedirects > kMaxRedirects || !IsHttpUrl(inUrl)) {
    if (mFailure == ERROR_SUCCESS) mFailure = ERROR_WINHTTP_REDIRECT_FAILED;
  } else {
    mRedirectHead = std::move(inHead);
    mRedirectUrl = inUrl;
  }
  Pump();
}

void Request::OnFailed(DWORD inError, DWORD inSecureFlags) {
  std::lock_guard<AdaptiveMutex> lock(mMutex);
  mTransferActive = false;
  // The first failure wins, which keeps the secure flags paired with the error they belong to.
  if (mFailure == ERROR_SUCCESS) {
    mFailure = inError;
    mSecureFailureFlags = inSecureFlags;
  }
  Pump();
}

// Moves the request as far as the recorded events allow. Callers hold mMutex, and both the
// operations and the transfer events end here, so either may come first.
void Request::Pump() {
  if (mClosed) return;
  for (;;) {
    switch (mPhase) {
      case Phase::kSending:
        // Being sent outranks a failure: if both are recorded, the send completes and the failure
        // waits for ReceiveResponse. In kSent nothing moves until that call, even with a head
        // already here.
        if (mSent) {
          mPhase = Phase::kSent;
          PostStatus(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
        } else if (mFailure != ERROR_SUCCESS) {
          PostFailure(API_SEND_REQUEST);
        }
        return;
      case Phase::kReceiving:
        // The phase stays kReceiving across a redirect, so one ReceiveResponse covers all hops and
        // completes with the final head.
        if (mRedirectHead) {
          PostRedirect();
          return;
        }
        if (mFinalHead) {
          mVisibleHead = std::move(mFinalHead);
          mPhase = Phase::kHeaders;
          PostStatus(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
          continue;
        }
        if (mFailure != ERROR_SUCCESS) PostFailure(API_RECEIVE_RESPONSE);
        return;
      case Phase::kHeaders:
        ServePendingRead();
        return;
      default:
        return;
    }
  }
}

// Completes the pending query or read once there are bytes or the body has ended. With neither, it
// stays pending for a later Pump unless the transfer has failed.
void Request::ServePendingRead() {
  if (mPendingRead == PendingRead::kNone) return;
  const bool isQuery = mPendingRead == PendingRead::kQuery;
  if (mBody.Size() == 0 && !mBodyEnded) {
    // Bytes received before a failure are read first; then the failure is reported.
    if (mFailure != ERROR_SUCCESS) PostFailure(isQuery ? API_QUERY_DATA_AVAILABLE : API_READ_DATA);
    return;
  }
  if (mBody.Size() == 0) mBody.Clear();  // the body has ended: its memory goes now
  Notification done;
  if (isQuery) {
    done.status = WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE;
    // Zero here means the end of the body, since an empty buffer gets this far only after
    // mBodyEnded. Larger sizes are capped to what a DWORD holds.
    done.value = static_cast<DWORD>(std::min<std::size_t>(mBody.Size(), std::numeric_limits<DWORD>::max()));
    done.offerBuffered = done.value > 0;
  } else {
    done.status = WINHTTP_CALLBACK_STATUS_READ_COMPLETE;
    done.buffer = mReadBuffer;
    done.length = static_cast<DWORD>(mBody.Take(mReadBuffer, mReadLength));
    mStrand->NoteBuffered(mBody.Size());
    mReadBuffer = nullptr;
    // Only a read removes bytes, so only a read can make room for a paused transfer.
    ResumeIfDrained();
  }
  // Freed before the post, so a callback that starts the next read finds the slot empty.
  mPendingRead = PendingRead::kNone;
  mStrand->Post(std::move(done));
}

void Request::PostStatus(DWORD inStatus) {
  Notification notification;
  notification.status = inStatus;
  mStrand->Post(std::move(notification));
}

// Posts the certificate flags ahead of the general error. kFailed then refuses further sends,
// receives and reads, and Pump does nothing in it, so a failure is reported once.
void Request::PostFailure(DWORD inApi) {
  if (mFailure == ERROR_WINHTTP_SECURE_FAILURE) {
    Notification secure;
    secure.status = WINHTTP_CALLBACK_STATUS_SECURE_FAILURE;
    secure.value = mSecureFailureFlags;
    mStrand->Post(std::move(secure));
  }
  Notification error;
  error.status = WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
  error.result.dwResult = inApi;
  error.result.dwError = mFailure;
  mPhase = Phase::kFailed;
  mPendingRead = PendingRead::kNone;
  mReadBuffer = nullptr;
  mStrand->Post(std::move(error));
}

void Request::PostRedirect() {
  mVisibleHead = std::move(mRedirectHead);
  mRedirectHead = nullptr;
  Notification redirect;
  redirect.status = WINHTTP_CALLBACK_STATUS_REDIRECT;
  redirect.redirect = std::make_unique<RedirectDetails>();
  redirect.redirect->url = FromWireBytes(mRedirectUrl);
  // The next hop starts once the caller has seen this one, so that what it sets during
  // the notification (a proxy, credentials) applies to the next hop.
  std::weak_ptr<Request> weakSelf = shared_from_this();
  // The weak pointer keeps a queued notification from holding the request alive; if it is gone by
  // then, no hop starts.
  redirect.redirect->then = [weakSelf] {
    if (auto self = weakSelf.lock()) self->StartNextHop();
  };
  mStrand->Post(std::move(redirect));
}

void Request::StartNextHop() {
  IoThread* io = nullptr;
  {
    std::lock_guard<AdaptiveMutex> lock(mMutex);
    if (mClosed) return;
    const int status = mVisibleHead->Status();
    // A POST answered with 301 or 302 becomes a GET without a body, and 303 does this to every
    // verb but HEAD. A PUT answered with 302, or a POST with 307, keeps verb and body.
    const bool becomesGet =
        (status == 303 && mVerb != "HEAD") || ((status == 301 || status == 302) && mVerb == "POST");
    if (becomesGet) {
      mVerb = "GET";
      mRequestBody = nullptr;
      mRequestBodyLength = 0;
    }
    mUrl = mRedirectUrl;
    mTransferActive = true;
    PlanHop();
    io = mIo;
  }
  io->Start(shared_from_this());
}

void Request::ResumeIfDrained() {
  // Clearing the flag gives one Resume per pause. Waiting for kResumeLevel, not merely for the
  // pause test to pass, is what decides when data flows again.
  if (mPausedForReader && mBody.Size() <= BodyBuffer::kResumeLevel) {
    mPausedForReader = false;
    mIo->Resume(shared_from_this());
  }
}

}  // namespace winhttp
