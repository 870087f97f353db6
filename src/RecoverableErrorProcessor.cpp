/*
 * Passes HTTP requests to the next processor and repeats an attempt after a wait. A verb method
 * binds its arguments with Bind and hands the call to Issue, which enters the id in mHeld and
 * sends the first attempt through SendAttempt. The function from MakeCompletionFunction brings the
 * response back to CompletionFunction. AsyncMakeRequest parks the callback in mWaiting and
 * schedules CheckedMakeRequest, which sends the next attempt. mHeld carries a request's cancel
 * mark between issue and answer; mWaiting has an entry during a wait. mMutex guards both maps and
 * is released before the next processor or a callback is called.
 */
#include "keln/RecoverableErrorProcessor.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <limits>
#include <tuple>
#include <utility>

#include "ProcessorOperations.h"
#include "ProcessorSupport.h"
#include "QueueOnlyOnce.h"
#include "Reporting.h"
#include "RetryLimits.h"

// Issuing attempts, waiting for retries, cancellation and shut-down. What happens when
// an attempt completes is in RetryDecision.cpp.
namespace keln::http {
namespace {

constexpr std::uint32_t kStatusReportDelayMs = 500;
// Issue, IsCancelled and Release take the lock under this one label, so the label does not tell
// which of the three holds it.
constexpr const char* kMakeRequestLabel = "keln::http::RecoverableErrorProcessor::MakeRequest";

using morva::threads::RecursiveMutexLock;
}  // namespace

// Builds the processor in two steps, because a weak pointer to it exists only once a shared_ptr
// owns it. The processor owns the reporter and the reporter owns the lambda, so a strong pointer
// in the lambda would form a cycle that keeps both alive for good.
boost::shared_ptr<RecoverableErrorProcessor> RecoverableErrorProcessor::Create(
    const HealthCallback& healthCallback, const boost::shared_ptr<RequestProcessor>& next) {
  boost::shared_ptr<RecoverableErrorProcessor> processor(new RecoverableErrorProcessor(healthCallback, next));
  // The reporter refers to the processor weakly: a report that runs while the last
  // owner lets go keeps the processor alive until it has read the count.
  const boost::weak_ptr<RecoverableErrorProcessor> weak = processor;
  processor->mStatusReporter = boost::make_shared<morva::threads::QueueOnlyOnce>(
      [weak] {
        if (const auto self = weak.lock()) self->ReportStatus();
      },
      morva::threads::CreateCPUBoundExecutor(), kStatusReportDelayMs, kStatusReportDelayMs);
  return processor;
}

// Leaves mStatusReporter unset; Create attaches it afterwards.
RecoverableErrorProcessor::RecoverableErrorProcessor(const HealthCallback& healthCallback,
                                                     const boost::shared_ptr<RequestProcessor>& next)
    : ForwardingProcessor(next), mHealthCallback(healthCallback) {}

RecoverableErrorProcessor::~RecoverableErrorProcessor() = default;

// Gives the wait before a retry in milliseconds. A positive retryAfterSeconds decides alone, so 5
// gives 5000. Otherwise the wait grows as the remaining retries shrink: 10 left gives 1000 + 9 * 2
// = 1018, 9 left gives 1036, and 0 left gives 1000 + 9 * 2048 = 19432.
std::uint32_t RecoverableErrorProcessor::RetryDelayMs(int remaining, int retryAfterSeconds) {
  if (retryAfterSeconds > 0) {
    // The product is formed in 64 bits, since from 4294968 seconds on it no longer fits 32 bits;
    // such values are capped at the maximum instead of wrapping to a short wait.
    const std::uint64_t delay = static_cast<std::uint64_t>(retryAfterSeconds) * 1000u;
    return delay > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(delay);
  }
  // Remaining retries stay within 0..10 here; the clamps only keep other values defined.
  const int shift = remaining > 10 ? 0 : (10 - remaining > 40 ? 40 : 10 - remaining);
  const std::uint64_t delay = 1000u + 9u * (std::uint64_t{2} << shift);
  return delay > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(delay);
}

// Common entry of the verb methods. True means that the next processor accepted the first attempt;
// on false the id is released again and this method has not called the callback.
bool RecoverableErrorProcessor::Issue(const char* traceText, const Guid& id,
                                      const CompletionCallback& callback, const ImmutableString& url,
                                      const HeaderMap& headers, BoundRequest request) {
  // The transport refuses a request that nobody could be answered for; so does this
  // processor, before anything is sent.
  if (callback.empty()) return false;
  KELN_PLAIN_TRACE("RecoverableErrorProcessor.Inform", 10,
                   stream << traceText << url.Text() << " RequestID: " << id);
  {
    // The id is entered before the attempt goes out, because the response or a cancel may arrive
    // on another thread before SendAttempt returns, and a cancel can leave its mark only on an
    // existing entry.
    RecursiveMutexLock hold(mMutex, kMakeRequestLabel);
    mHeld.emplace(id, false);
  }
  if (SendAttempt(url, request, headers, callback, id, kRetriesOfANewRequest)) return true;
  Release(id);
  return false;
}

// Sends one attempt, first or repeated, with a new completion function that carries the retries
// still left. On false the caller has to finish the request: Issue releases the id,
// CheckedMakeRequest answers with the last response.
bool RecoverableErrorProcessor::SendAttempt(const ImmutableString& url, const BoundRequest& request,
                                            const HeaderMap& headers, const CompletionCallback& callback,
                                            const Guid& id, int remaining) {
  if (!request(MakeCompletionFunction(url, request, headers, callback, remaining))) return false;
  // A cancel that came while the attempt was on its way down found it neither here nor
  // below: hand it on now that the processor below holds the attempt.
  if (IsCancelled(id)) mNextProcessor->TryToCancelRequest(id);
  return true;
}

// An id without an entry counts as not cancelled, which covers a request whose completion already
// ran and released it before SendAttempt got here.
bool RecoverableErrorProcessor::IsCancelled(const Guid& id) const {
  RecursiveMutexLock hold(mMutex, kMakeRequestLabel);
  const auto entry = mHeld.find(id);
  return entry != mHeld.end() && entry->second;
}

// Erasing an id that is no longer present does nothing, so a repeated release is harmless.
void RecoverableErrorProcessor::Release(const Guid& id) {
  RecursiveMutexLock hold(mMutex, kMakeRequestLabel);
  mHeld.erase(id);
}

// Ends a request. The id leaves mHeld before the callback is scheduled, so a callback that issues
// a request under the same id does not meet the old entry and its cancel mark.
void RecoverableErrorProcessor::Answer(const CompletionCallback& callback, const Guid& id,
                                       const boost::shared_ptr<Response>& response) {
  Release(id);
  CallCompletion(callback, id, response);
}

namespace {

// One attempt's call of the next processor: everything but the callback bound, held once
// so that copies of the bound call, made for every attempt, share it.
template <class Operation, class... Body>
RecoverableErrorProcessor::BoundRequest Bind(const boost::shared_ptr<RequestProcessor>& next,
                                             Operation operation, const Guid& id, const ImmutableString& url,
                                             const Body&... body, const HeaderMap& headers,
                                             const Configuration& configuration) {
  // Holds copies of the arguments rather than references, because a retry runs long after the verb
  // method has returned to its caller.
  struct Invocation {
    boost::shared_ptr<RequestProcessor> next;
    Operation operation;
    Guid id;
    ImmutableString url;
    std::tuple<Body...> body;
    HeaderMap headers;
    Configuration configuration;
  };
  const auto invocation = boost::allocate_shared<const Invocation>(
      Allocator<Invocation>(),
      Invocation{next, operation, id, url, std::tuple<Body...>(body...), headers, configuration});
  // The lambda captures just the shared pointer, so copying a bound request copies no headers or
  // url. The callback stays a parameter because it differs from attempt to attempt.
  return [invocation](const CompletionCallback& callback) {
    const Invocation& call = *invocation;
    // Unpacks the stored body between url and headers, where the operation expects it. With an
    // empty tuple the call becomes operation(id, callback, url, headers, configuration).
    return std::apply(
        [&](const Body&... parts) {
          return ((*call.next).*call.operation)(call.id, callback, call.url, parts..., call.headers,
                                                call.configuration);
        },
        call.body);
  };
}

}  // namespace

bool RecoverableErrorProcessor::GET(const Guid& id, const CompletionCallback& callback,
                                    const ImmutableString& url, const HeaderMap& headers,
                                    const Configuration& configuration) {
  // The operation is bound to mNextProcessor and not to this object, so a retry goes straight down
  // and does not enter Issue again with a full count of retries.
  return Issue(
      "GET: ", id, callback, url, headers,
      Bind<BodylessOperation>(mNextProcessor, &RequestProcessor::GET, id, url, headers, configuration));
}

bool RecoverableErrorProcessor::HEAD(const Guid& id, const CompletionCallback& callback,
                                     const ImmutableString& url, const HeaderMap& headers,
                                     const Configuration& configuration) {
  return Issue(
      "HEAD: ", id, callback, url, headers,
      Bind<BodylessOperation>(mNextProcessor, &RequestProcessor::HEAD, id, url, headers, configuration));
}

bool RecoverableErrorProcessor::DEL(const Guid& id, const CompletionCallback& callback,
                                    const ImmutableString& url, const HeaderMap& headers,
                                    const Configuration& configuration) {
  return Issue(
      "DEL: ", id, callback, url, headers,
      Bind<BodylessOperation>(mNextProcessor, &RequestProcessor::DEL, id, url, headers, configuration));
}

bool RecoverableErrorProcessor::PUT(const Guid& id, const CompletionCallback& callback,
                                    const ImmutableString& url, const PayloadPtr& payload,
                                    const HeaderMap& headers, const Configuration& configuration) {
  // PayloadPtr is spelled out to fill Bind's body pack. The payload is stored with the bound call,
  // so a retry sends the same one.
  return Issue("PUT: ", id, callback, url, headers,
               Bind<PayloadOperation, PayloadPtr>(mNextProcessor, &RequestProcessor::PUT, id, url, payload,
                                                  headers, configuration));
}

bool RecoverableErrorProcessor::POST(const Guid& id, const CompletionCallback& callback,
                                     const ImmutableString& url, const PayloadPtr& payload,
                                     const HeaderMap& headers, const Configuration& configuration) {
  return Issue("POST: ", id, callback, url, headers,
               Bind<PayloadOperation, PayloadPtr>(mNextProcessor, &RequestProcessor::POST, id, url, payload,
                                                  headers, configuration));
}

bool RecoverableErrorProcessor::PUTForm(const Guid& id, const CompletionCallback& callback,
                                        const ImmutableString& url, const FormParts& parts,
                                        const HeaderMap& headers, const Configuration& configuration) {
  // As for PUT, but the body pack is FormParts; the tuple keeps its own copy of the parts for
  // later attempts.
  return Issue("PUTForm: ", id, callback, url, headers,
               Bind<FormOperation, FormParts>(mNextProcessor, &RequestProcessor::PUTForm, id, url, parts,
                                              headers, configuration));
}

bool RecoverableErrorProcessor::POSTForm(const Guid& id, const CompletionCallback& callback,
                                         const ImmutableString& url, const FormParts& parts,
                                         const HeaderMap& headers, const Configuration& configuration) {
  return Issue("POSTForm: ", id, callback, url, headers,
               Bind<FormOperation, FormParts>(mNextProcessor, &RequestProcessor::POSTForm, id, url, parts,
                                              headers, configuration));
}

// Sends an attempt without looking at mHeld: unlike SendAttempt, it does not pass on a cancel that
// came in meanwhile.
bool RecoverableErrorProcessor::MakeRequest(const ImmutableString& url, const BoundRequest& request,
                                            const HeaderMap& headers, const CompletionCallback& callback,
                                            int remaining) {
  return request(MakeCompletionFunction(url, request, headers, callback, remaining));
}

// What an attempt's completion and a waiting retry carry, held once per attempt.
struct RecoverableErrorProcessor::Attempt {
  // An owning pointer: the processor lives at least as long as a completion function that may
  // still be called, even when its other owners have let go.
  boost::shared_ptr<RecoverableErrorProcessor> processor;
  ImmutableString url;
  BoundRequest request;
  HeaderMap headers;
  CompletionCallback callback;
};

// Wraps the caller's callback for one attempt. The original callback is stored, not the wrapper of
// an earlier attempt, so wrappers do not nest as retries add up. It uses shared_from_this, so the
// processor must be owned by a shared_ptr, as Create arranges.
CompletionCallback RecoverableErrorProcessor::MakeCompletionFunction(const ImmutableString& url,
                                                                     const BoundRequest& request,
                                                                     const HeaderMap& headers,
                                                                     const CompletionCallback& callback,
                                                                     int remaining) {
  const auto attempt = boost::allocate_shared<const Attempt>(
      Allocator<Attempt>(), Attempt{shared_from_this(), url, request, headers, callback});
  return [attempt, remaining](const Guid& id, const boost::shared_ptr<Response>& response) {
    attempt->processor->CompletionFunction(attempt->url, attempt->request, attempt->headers,
                                           attempt->callback, id, response, remaining);
  };
}

// Starts the wait for a retry. True means that the retry is scheduled or that a cancelled request
// has been answered; false means that no retry could be scheduled.
bool RecoverableErrorProcessor::AsyncMakeRequest(const ImmutableString& url, const BoundRequest& request,
                                                 const HeaderMap& headers, const CompletionCallback& callback,
                                                 const Guid& id,
                                                 const boost::shared_ptr<Response>& lastResponse,
                                                 int remaining, int retryAfterSeconds) {
  const char* const label = "keln::http::RecoverableErrorProcessor::AsyncMakeRequest";
  bool cancelled = false;
  {
    // The mark is read and the waiting entry made under one lock. A cancel therefore either came
    // earlier and is seen here, or comes later and finds the entry in mWaiting; it cannot fall
    // between the two.
    RecursiveMutexLock hold(mMutex, label);
    const auto held = mHeld.find(id);
    cancelled = held != mHeld.end() && held->second;
    if (cancelled) {
      mHeld.erase(held);
    } else {
      mWaiting.emplace(id, callback);  // a present entry stays
    }
  }
  if (cancelled) {
    // Cancelled after the processor below let the attempt go: no further attempt.
    CallCompletion(callback, id, CancelledResponse());
    return true;
  }
  // The entry in mWaiting must exist before this is scheduled, since CheckedMakeRequest takes a
  // missing entry to mean that the request was already answered and returns without a word. The
  // bound shared_from_this keeps the processor alive during the wait.
  const boost::function<void()> retry =
      boost::bind(&RecoverableErrorProcessor::CheckedMakeRequest, shared_from_this(), url, request, headers,
                  callback, id, lastResponse, remaining);
  if (CallAfterDelay(retry, RetryDelayMs(remaining, retryAfterSeconds))) return true;
  // No timer will come for this id, so its waiting entry is taken back. The entry in mHeld is left
  // alone.
  RecursiveMutexLock hold(mMutex, label);
  mWaiting.erase(id);
  return false;
}

// Runs when the wait is over. Retry and cancel compete for the entry in mWaiting: whoever removes
// it under the lock goes on with the request, so the callback is not answered from both sides.
void RecoverableErrorProcessor::CheckedMakeRequest(const ImmutableString& url, const BoundRequest& request,
                                                   const HeaderMap& headers,
                                                   const CompletionCallback& callback, const Guid& id,
                                                   const boost::shared_ptr<Response>& lastResponse,
                                                   int remaining) {
  {
    RecursiveMutexLock hold(mMutex, "keln::http::RecoverableErrorProcessor::CheckedMakeRequest");
    const auto entry = mWaiting.find(id);
    if (entry == mWaiting.end()) return;  // cancelled or shut down while it waited: already answered
    mWaiting.erase(entry);
  }
  // The switch is read after the wait, so a retry scheduled before recovery was turned off is not
  // sent. In that case, or when the next processor refuses the attempt, the caller gets the
  // response that led to this retry.
  if (!ShouldFailEverything() && SendAttempt(url, request, headers, callback, id, remaining)) return;
  KELN_PLAIN_TRACE("RecoverableErrorProcessor.Warn", 6,
                   stream << "Failed to retry RequestID: " << id << " URL: " << url.Text());
  Answer(callback, id, lastResponse);
}

// Cancels below first, where an attempt may be in flight, then here. A waiting request is answered
// at once with a cancelled response; one that is not waiting gets its mark set; an unknown id
// changes nothing here.
void RecoverableErrorProcessor::TryToCancelRequest(const Guid& id) {
  mNextProcessor->TryToCancelRequest(id);
  CompletionCallback callback;
  {
    RecursiveMutexLock hold(mMutex, "keln::http::RecoverableErrorProcessor::TryToCancelRequest");
    const auto entry = mWaiting.find(id);
    if (entry != mWaiting.end()) {
      // The callback is moved out so that it can be called after the lock is released. It also
      // serves as the sign that something was waiting, which works because Issue refuses empty
      // callbacks.
      callback = std::move(entry->second);
      mWaiting.erase(entry);
      mHeld.erase(id);
    } else {
      // Between attempts, or in flight below: the next step of the request sees the mark.
      const auto held = mHeld.find(id);
      if (held != mHeld.end()) held->second = true;
    }
  }
  if (!callback.empty()) CallCompletion(callback, id, CancelledResponse());
}

// Answers the waiting requests as cancelled while the processor below has not yet been shut down,
// then shuts that one down.
void RecoverableErrorProcessor::Shutdown() {
  GuidSet waiting;
  {
    RecursiveMutexLock hold(mMutex, "keln::http::RecoverableErrorProcessor::Shutdown");
    // Works on a copy of the keys, because TryToCancelRequest erases from mWaiting and would
    // invalidate an iterator over it.
    waiting = KeysOf(mWaiting);
  }
  for (const Guid& id : waiting) TryToCancelRequest(id);
  mNextProcessor->Shutdown();
}

void RecoverableErrorProcessor::SetShouldRecoverErrors(bool shouldRecover) {
  // The flag is stored inverted: true gives 0, false gives 1. Turning recovery off also clears the
  // count of consecutive errors; turning it on leaves the count as it is.
  mFailEverything.exchange(shouldRecover ? 0 : 1);
  if (!shouldRecover && mConsecutiveErrors.load() != 0) mConsecutiveErrors.store(0);
}

bool RecoverableErrorProcessor::ShouldFailEverything() const { return mFailEverything.load() != 0; }

void RecoverableErrorProcessor::QueueStatusReport() {
  // The reporter is attached after construction, so without it a request for a report is dropped.
  if (mStatusReporter) mStatusReporter->Queue();
}

}  // namespace keln::http
