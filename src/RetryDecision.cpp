/*
 * Decides, for each completed attempt, whether to answer the caller or send the request again.
 * CompletionFunction drives it: an unrecoverable or successful response is answered first and then
 * counted and logged, while a recoverable one is counted first, because the count can change the
 * remaining budget. All requests of a processor share mConsecutiveErrors, which errors raise and a
 * success resets under mMutex. Status reports are queued after that mutex is released, and
 * ReportStatus turns the count into a healthy or unhealthy signal.
 */
#include <cstdint>
#include <limits>

#include "QueueOnlyOnce.h"
#include "Reporting.h"
#include "RetryAfter.h"
#include "RetryLimits.h"
#include "keln/RecoverableErrorProcessor.h"
#include "keln/Vocabulary.h"

// What happens when an attempt of the retrying processor completes: the retry decision,
// the wait, the consecutive-failure count, health reports and the result logs.
namespace keln::http {
namespace {

// Used for a 429 that carries no Retry-After header.
constexpr int kDefaultTooManyRequestsWaitSeconds = 30;
// Both limits are exceeded, not reached: the 11th consecutive error stops requests from giving up,
// and the 3rd makes the processor unhealthy.
constexpr std::int32_t kNoRequestGivesUpAbove = 10;
constexpr int kRetriesKeptWhileFailing = 5;
constexpr std::int32_t kUnhealthyAbove = 2;

using morva::threads::RecursiveMutexLock;

int StatusOf(const boost::shared_ptr<Response>& response) {
  return response ? response->Status : kHTTPStatus_NotSet;
}

// Redirects count as success, so a 304 resets the error count just as a 200 does.
bool IsSuccess(int status) { return status >= 200 && status <= 399; }

// The record that tells how a request ended without success.
void WriteResultLog(const ImmutableString& url, int remaining, const boost::shared_ptr<Response>& response) {
  const int status = StatusOf(response);
  const auto statusField = static_cast<std::uint64_t>(static_cast<std::int64_t>(status));
  const ImmutableString requestID =
      response ? response->GetHeaderValue(kHEADER_XREQUEST_ID) : ImmutableString();
  // Milliseconds become seconds, so 1500 is logged as 1.5. A null response logs zeros and a fixed
  // payload text instead.
  const double duration = response ? static_cast<double>(response->GetDurationInMS()) / 1000.0 : 0.0;
  const std::int64_t libraryCode = response ? response->UnderlyingLibraryError : 0;
  const UTF8String payload = response ? response->GetShortenedPayloadAsUTF8String()
                                      : morva::ToUTF8String(std::string("NULL http response"));
  const char* const function = "keln::http::RecoverableErrorProcessor::CompletionFunction";
  const report::LogFields fields = {{"url", MakeLogFieldValue(url)},
                                    {"remainingRetries", MakeLogFieldValue(std::int64_t{remaining})},
                                    {"requestID", MakeLogFieldValue(requestID)},
                                    {"duration", MakeLogFieldValue(duration)},
                                    {"httpStatusCode", MakeLogFieldValue(statusField)},
                                    {"httpLibCode", MakeLogFieldValue(libraryCode)},
                                    {"payload", MakeLogFieldValue(payload)}};
  // The three records share their fields and differ in channel, level and message. Recoverable
  // errors that ran out of retries take the last branch.
  if (status == kHTTPStatus_Cancelled) {
    KELN_LOG_RECORD_FIELDS("RecoverableErrorProcessor.Inform", 6, function, "Server request canceled", false,
                           fields);
  } else if (status == kHTTPStatus_Conflict) {
    KELN_LOG_RECORD_FIELDS("RecoverableErrorProcessor.Notify", 5, function, "Conflict for resource", false,
                           fields);
  } else {
    KELN_LOG_RECORD_FIELDS("morva.StructuredLogging", 5, function, "Unrecoverable server error", false,
                           fields);
  }
}

}  // namespace

bool RecoverableErrorProcessor::IsRecoverableError(const ImmutableString&,
                                                   const boost::shared_ptr<Response>& response) {
  // A null response cannot be retried, and ShouldFailEverything turns off retrying for every
  // status. CompletionFunction relies on the null check when it reads headers from the response
  // further on.
  if (!response || ShouldFailEverything()) return false;
  switch (response->Status) {
    case kHTTPStatus_TooManyRequests:
    case kHTTPStatus_BadGateway:
    case kHTTPStatus_ServiceUnavailable:
    case kHTTPStatus_GatewayTimeout:
      return true;
    default:
      // Other statuses sent by the server are final; without a status, the timeout, name
      // resolution and connection errors are retried.
      return Response::IsNetworkConnectivityError(response);
  }
}

void RecoverableErrorProcessor::CompletionFunction(const ImmutableString& url, const BoundRequest& request,
                                                   const HeaderMap& inRequestHeaders,
                                                   const CompletionCallback& callback, const Guid& id,
                                                   const boost::shared_ptr<Response>& response,
                                                   int remaining) {
  const int status = StatusOf(response);
  if (!IsRecoverableError(url, response)) {
    // The caller is answered before the error count and the result log are touched.
    Answer(callback, id, response);
    if (IsSuccess(status)) {
      ReportSuccess(url, id, remaining, response);
      return;
    }
    // A cancelled request says nothing about the server's health, so it is logged but not counted
    // as an error.
    if (status != kHTTPStatus_Cancelled) ReportPermanentError(url, id);
    WriteResultLog(url, remaining, response);
    return;
  }

  int retryAfterSeconds = 0;
  const ImmutableString retryAfter = response->GetHeaderValue(kHEADER_RETRYAFTER);
  // A header that is present wins even when it parses to 0, as a date does. Without one, a 429
  // waits 30 seconds and the other recoverable errors pass on a wait of 0.
  if (retryAfter.Length() != 0) {
    retryAfterSeconds = ParseRetryAfterSeconds(retryAfter);
  } else if (status == kHTTPStatus_TooManyRequests) {
    KELN_PLAIN_TRACE(
        "RecoverableErrorProcessor.Error", 5,
        stream << "We received a 429 response from the server, which likely indicates a problem with "
                  "over-aggressive client requests. RequestID: "
               << id << " URL: " << url.Text());
    retryAfterSeconds = kDefaultTooManyRequestsWaitSeconds;
  }

  // Takes remaining by reference and may raise it, so the decrement must come afterwards. On the
  // 11th consecutive error, a request with 0 left is raised to 5 and goes out again with 4.
  const bool shouldErrorOut = ReportRecoverableError(url, id, remaining);
  if (!shouldErrorOut) {
    --remaining;
    // On true the new attempt has taken over the callback, so answering here as well would
    // complete the request twice. On false nothing else will answer, and control falls through to
    // the answer below.
    if (AsyncMakeRequest(url, request, inRequestHeaders, callback, id, response, remaining,
                         retryAfterSeconds))
      return;
    // The request ends here with the response that caused the retry, and the result log shows the
    // already lowered budget.
    KELN_PLAIN_TRACE("RecoverableErrorProcessor.Warn", 6,
                     stream << "Failed to retry RequestID: " << id << " URL: " << url.Text());
  } else if (inRequestHeaders.find(kHEADER_XLONGPOLL) == inRequestHeaders.end()) {
    // Long-poll requests skip this record; the mere presence of the header decides, whatever its
    // value. They are still answered and still get a result log.
    KELN_LOG_RECORD(
        "RecoverableErrorProcessor.Warn", 4, "keln::http::RecoverableErrorProcessor::CompletionFunction",
        "No more retries", false, {"requestID", MakeLogFieldValue(id)}, {"url", MakeLogFieldValue(url)},
        {"expression", MakeLogFieldValue("shouldErrorOut && (inRequestHeaders.find(keln::kHEADER_XLONGPOLL) "
                                         "== inRequestHeaders.end())")});
  }
  Answer(callback, id, response);
  WriteResultLog(url, remaining, response);
}

// Returns true when the request must give up. The count covers all requests of this processor, so
// errors of one request can extend the budget of another.
bool RecoverableErrorProcessor::ReportRecoverableError(const ImmutableString& url, const Guid& id,
                                                       int& remaining) {
  if (remaining > 0) {
    KELN_PLAIN_TRACE("RecoverableErrorProcessor.Warn", 6,
                     stream << "RecoverableError: " << url.Text() << " RequestID: " << id);
  } else {
    KELN_PLAIN_TRACE("RecoverableErrorProcessor.Error", 5,
                     stream << "Error: " << url.Text() << " RequestID: " << id << " no more retries");
  }
  bool shouldErrorOut = false;
  {
    RecursiveMutexLock hold(mMutex, "keln::http::RecoverableErrorProcessor::ReportRecoverableError");
    const std::int32_t count = ++mConsecutiveErrors;
    // During a long run of failures each request keeps at least 5 retries, so none gives up until
    // a success resets the count. At a count of 10 with 0 remaining the request still ends; at 11
    // it goes on.
    if (count > kNoRequestGivesUpAbove) {
      if (remaining < kRetriesKeptWhileFailing) remaining = kRetriesKeptWhileFailing;
    } else {
      shouldErrorOut = remaining == 0;
    }
  }
  // Called after the scope above has released the mutex, as in the other two report methods.
  QueueStatusReport();
  return shouldErrorOut;
}

void RecoverableErrorProcessor::ReportPermanentError(const ImmutableString& url, const Guid& id) {
  KELN_PLAIN_TRACE("RecoverableErrorProcessor.Error", 5,
                   stream << "Error: " << url.Text() << " RequestID: " << id << " no more retries");
  {
    RecursiveMutexLock hold(mMutex, "keln::http::RecoverableErrorProcessor::ReportPermanentError");
    // Permanent errors extend the same run as recoverable ones, so a 404 also moves the processor
    // towards unhealthy.
    ++mConsecutiveErrors;
  }
  QueueStatusReport();
}

void RecoverableErrorProcessor::ReportSuccess(const ImmutableString& url, const Guid& id, int remaining,
                                              const boost::shared_ptr<Response>& response) {
  // A budget below the initial 10 means that the request was retried. The trace prints the
  // difference, so 7 remaining reads as 3 retries; a budget raised during a run of failures lowers
  // that number.
  if (remaining < kRetriesOfANewRequest) {
    KELN_PLAIN_TRACE("RecoverableErrorProcessor.Warn", 6,
                     stream << "Completed: " << url.Text() << " RequestID: " << id << " StatusCode: "
                            << response->Status << " Duration: " << response->GetDurationInMS() << "ms"
                            << " After " << (kRetriesOfANewRequest - remaining) << " retries.");
  } else {
    KELN_PLAIN_TRACE("RecoverableErrorProcessor.Inform", 10,
                     stream << "Completed: " << url.Text() << " RequestID: " << id << " StatusCode: "
                            << response->Status << " Duration: " << response->GetDurationInMS() << "ms");
  }
  bool wasFailing = false;
  {
    RecursiveMutexLock hold(mMutex, "keln::http::RecoverableErrorProcessor::ReportSuccess");
    // The exchange yields the old count while resetting it, so the first success after errors
    // queues a report and a steady flow of successes queues none.
    wasFailing = mConsecutiveErrors.exchange(0) != 0;
  }
  if (wasFailing) QueueStatusReport();
}

void RecoverableErrorProcessor::ReportStatus() const {
  bool unhealthy = false;
  {
    RecursiveMutexLock hold(mMutex, "keln::http::RecoverableErrorProcessor::ReportStatus");
    // The mutex covers just the read. The callback runs without it, so it can take its time or
    // call back into the processor without holding up completions. Two errors in a row still
    // report healthy, three do not.
    unhealthy = mConsecutiveErrors.load() > kUnhealthyAbove;
  }
  if (!mHealthCallback.empty()) mHealthCallback(unhealthy);
}

}  // namespace keln::http
