/*
 * Holds HTTP requests back, in front of another processor, until they are continued or cancelled.
 * Each verb asks a ShouldDelay predicate: a no forwards the call at once, a yes packs the
 * arguments and a bound call into a record kept in mDelayed under the request's id.
 * ContinueDelayedRequest takes the record out and plays it to the next processor;
 * TryToCancelRequest and Shutdown take it out and answer it as cancelled. mMutex guards the map,
 * and the methods here let go of it before they run a callback or call the next processor.
 */
#include "keln/DelayingProcessorBase.h"

#include <utility>

#include "ProcessorOperations.h"
#include "ProcessorSupport.h"

namespace keln::http {
namespace {

using morva::threads::RecursiveMutexLock;

}  // namespace

// next must not be null: the verbs, TryToCancelRequest and Shutdown use mNextProcessor without a
// check.
DelayingProcessorBase::DelayingProcessorBase(const boost::shared_ptr<RequestProcessor>& next)
    : ForwardingProcessor(next) {}

// Runs no completions of its own; it is Shutdown that answers the requests still held.
DelayingProcessorBase::~DelayingProcessorBase() = default;

// The predicates run from narrow to broad and end here: PUT asks ShouldDelayPUTRequests, which
// asks ShouldDelayWriteRequests, which asks this one, so by default every verb is held.
bool DelayingProcessorBase::ShouldDelayRequests() const { return true; }
bool DelayingProcessorBase::ShouldDelayReadRequests() const { return ShouldDelayRequests(); }
bool DelayingProcessorBase::ShouldDelayWriteRequests() const { return ShouldDelayRequests(); }
bool DelayingProcessorBase::ShouldDelayGETRequests() const { return ShouldDelayReadRequests(); }
bool DelayingProcessorBase::ShouldDelayHEADRequests() const { return ShouldDelayReadRequests(); }
bool DelayingProcessorBase::ShouldDelayPUTRequests() const { return ShouldDelayWriteRequests(); }
bool DelayingProcessorBase::ShouldDelayPOSTRequests() const { return ShouldDelayWriteRequests(); }
bool DelayingProcessorBase::ShouldDelayPATCHRequests() const { return ShouldDelayWriteRequests(); }
bool DelayingProcessorBase::ShouldDelayDELRequests() const { return ShouldDelayWriteRequests(); }
// GET and HEAD decide through the header variants: a GET goes from
// ShouldDelayGETRequestsWithHeaders to here, then to ShouldDelayReadRequests and
// ShouldDelayRequests. The default ignores the headers.
bool DelayingProcessorBase::ShouldDelayReadRequestsWithHeaders(const HeaderMap&) const {
  return ShouldDelayReadRequests();
}
bool DelayingProcessorBase::ShouldDelayGETRequestsWithHeaders(const HeaderMap& headers) const {
  return ShouldDelayReadRequestsWithHeaders(headers);
}
bool DelayingProcessorBase::ShouldDelayHEADRequestsWithHeaders(const HeaderMap& headers) const {
  return ShouldDelayReadRequestsWithHeaders(headers);
}
// Called by DelayRequest once the record is in the map and its lock is released, so the id can
// already be continued or cancelled from here; another thread may have done so first.
void DelayingProcessorBase::RequestHasBeenDelayed(const Guid&, const ImmutableString&) {}
// Applied when a request is continued, not when it is held: one cancelled while it waits is
// answered through its original callback.
CompletionCallback DelayingProcessorBase::MakeCompletionFunction(CompletionCallback callback) {
  return callback;
}

namespace {

// The next processor's operation of a verb, as the call a held-back record stores.
DelayingProcessorBase::DelayedCall BindCall(const boost::shared_ptr<RequestProcessor>& next,
                                            BodylessOperation operation) {
  // next is captured by value, so a waiting record keeps alive the processor it will be sent to.
  // The bound calls share one signature; this one drops the payload and form parts, which a
  // bodyless verb cannot take.
  return [next, operation](const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                           const PayloadPtr&, const FormParts&, const HeaderMap& headers,
                           const Configuration& configuration) {
    return ((*next).*operation)(id, callback, url, headers, configuration);
  };
}

// The type of the member pointer picks the overload: PUT, POST and PATCH land here, GET, HEAD and
// DEL in the one above.
DelayingProcessorBase::DelayedCall BindCall(const boost::shared_ptr<RequestProcessor>& next,
                                            PayloadOperation operation) {
  return [next, operation](const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                           const PayloadPtr& payload, const FormParts&, const HeaderMap& headers,
                           const Configuration& configuration) {
    return ((*next).*operation)(id, callback, url, payload, headers, configuration);
  };
}

// Serves PUTForm and POSTForm, which pass Hold an empty payload that this call leaves out.
DelayingProcessorBase::DelayedCall BindCall(const boost::shared_ptr<RequestProcessor>& next,
                                            FormOperation operation) {
  return [next, operation](const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                           const PayloadPtr&, const FormParts& parts, const HeaderMap& headers,
                           const Configuration& configuration) {
    return ((*next).*operation)(id, callback, url, parts, headers, configuration);
  };
}

}  // namespace

// The arguments belong to the caller and may be gone by the time the request is continued, so the
// record keeps its own copies. True means accepted, with an answer owed to the callback; that
// answer can come before this returns, if RequestHasBeenDelayed continues or cancels the id.
bool DelayingProcessorBase::Hold(const Guid& id, DelayedCall call, const CompletionCallback& callback,
                                 const ImmutableString& url, const PayloadPtr& payload,
                                 const FormParts& parts, const HeaderMap& headers,
                                 const Configuration& configuration) {
  DelayedRequest record;
  record.call = std::move(call);
  record.callback = callback;
  record.url = url;
  record.payload = payload;
  record.formParts = parts;
  record.headers = headers;
  record.configuration = configuration;
  DelayRequest(id, std::move(record));
  return true;
}

bool DelayingProcessorBase::GET(const Guid& id, const CompletionCallback& callback,
                                const ImmutableString& url, const HeaderMap& headers,
                                const Configuration& configuration) {
  // Tested before the delay decision, so a record made by the verbs has a callback.
  // TryToCancelRequest relies on that: it takes an empty callback to mean that the id is not held
  // here.
  if (callback.empty()) return false;  // nobody could be answered
  if (!ShouldDelayGETRequestsWithHeaders(headers))
    return mNextProcessor->GET(id, callback, url, headers, configuration);
  // The empty payload and form parts only fill the record's slots.
  return Hold(id, BindCall(mNextProcessor, &RequestProcessor::GET), callback, url, PayloadPtr(), FormParts(),
              headers, configuration);
}

bool DelayingProcessorBase::HEAD(const Guid& id, const CompletionCallback& callback,
                                 const ImmutableString& url, const HeaderMap& headers,
                                 const Configuration& configuration) {
  if (callback.empty()) return false;  // nobody could be answered
  if (!ShouldDelayHEADRequestsWithHeaders(headers)) {
    return mNextProcessor->HEAD(id, callback, url, headers, configuration);
  }
  return Hold(id, BindCall(mNextProcessor, &RequestProcessor::HEAD), callback, url, PayloadPtr(), FormParts(),
              headers, configuration);
}

bool DelayingProcessorBase::DEL(const Guid& id, const CompletionCallback& callback,
                                const ImmutableString& url, const HeaderMap& headers,
                                const Configuration& configuration) {
  if (callback.empty()) return false;  // nobody could be answered
  // DEL has no variant that looks at the headers; its default answer comes from the write chain.
  if (!ShouldDelayDELRequests()) return mNextProcessor->DEL(id, callback, url, headers, configuration);
  return Hold(id, BindCall(mNextProcessor, &RequestProcessor::DEL), callback, url, PayloadPtr(), FormParts(),
              headers, configuration);
}

bool DelayingProcessorBase::PUT(const Guid& id, const CompletionCallback& callback,
                                const ImmutableString& url, const PayloadPtr& payload,
                                const HeaderMap& headers, const Configuration& configuration) {
  if (callback.empty()) return false;  // nobody could be answered
  // Without a delay the caller gets the next processor's own result, a refusal included. A held
  // request has already returned true, so ContinueDelayedRequest has to report a later refusal
  // through the callback.
  if (!ShouldDelayPUTRequests())
    return mNextProcessor->PUT(id, callback, url, payload, headers, configuration);
  return Hold(id, BindCall(mNextProcessor, &RequestProcessor::PUT), callback, url, payload, FormParts(),
              headers, configuration);
}

bool DelayingProcessorBase::POST(const Guid& id, const CompletionCallback& callback,
                                 const ImmutableString& url, const PayloadPtr& payload,
                                 const HeaderMap& headers, const Configuration& configuration) {
  if (callback.empty()) return false;  // nobody could be answered
  if (!ShouldDelayPOSTRequests())
    return mNextProcessor->POST(id, callback, url, payload, headers, configuration);
  return Hold(id, BindCall(mNextProcessor, &RequestProcessor::POST), callback, url, payload, FormParts(),
              headers, configuration);
}

bool DelayingProcessorBase::PATCH(const Guid& id, const CompletionCallback& callback,
                                  const ImmutableString& url, const PayloadPtr& payload,
                                  const HeaderMap& headers, const Configuration& configuration) {
  if (callback.empty()) return false;  // nobody could be answered
  if (!ShouldDelayPATCHRequests())
    return mNextProcessor->PATCH(id, callback, url, payload, headers, configuration);
  return Hold(id, BindCall(mNextProcessor, &RequestProcessor::PATCH), callback, url, payload, FormParts(),
              headers, configuration);
}

bool DelayingProcessorBase::PUTForm(const Guid& id, const CompletionCallback& callback,
                                    const ImmutableString& url, const FormParts& parts,
                                    const HeaderMap& headers, const Configuration& configuration) {
  if (callback.empty()) return false;  // nobody could be answered
  // A form shares the predicate of its plain verb: a yes for PUT holds PUTForm too.
  if (!ShouldDelayPUTRequests())
    return mNextProcessor->PUTForm(id, callback, url, parts, headers, configuration);
  return Hold(id, BindCall(mNextProcessor, &RequestProcessor::PUTForm), callback, url, PayloadPtr(), parts,
              headers, configuration);
}

bool DelayingProcessorBase::POSTForm(const Guid& id, const CompletionCallback& callback,
                                     const ImmutableString& url, const FormParts& parts,
                                     const HeaderMap& headers, const Configuration& configuration) {
  if (callback.empty()) return false;  // nobody could be answered
  if (!ShouldDelayPOSTRequests())
    return mNextProcessor->POSTForm(id, callback, url, parts, headers, configuration);
  return Hold(id, BindCall(mNextProcessor, &RequestProcessor::POSTForm), callback, url, PayloadPtr(), parts,
              headers, configuration);
}

void DelayingProcessorBase::DelayRequest(const Guid& id, DelayedRequest request) {
  // Copied before the record is moved into the map: RequestHasBeenDelayed needs it after the lock,
  // when the record may already be gone.
  const ImmutableString url = request.url;
  DelayedRequest replaced;  // released after the lock
  {
    RecursiveMutexLock hold(mMutex, "keln::http::DelayingProcessorBase::DelayRequest");
    // An id has at most one record. When it is already held, try_emplace leaves the entry as it
    // is, the old record moves to replaced and the new one takes its slot.
    auto [entry, inserted] = mDelayed.try_emplace(id);
    if (!inserted) replaced = std::move(entry->second);
    entry->second = std::move(request);
  }
  // The request it replaces was accepted too: it is answered once, as a cancelled one,
  // with its own callback.
  if (!replaced.callback.empty()) CallCompletion(replaced.callback, id, CancelledResponse());
  RequestHasBeenDelayed(id, url);
}

// Returns whether the id was held, not whether sending worked: it is true even when the next
// processor refuses.
bool DelayingProcessorBase::ContinueDelayedRequest(const Guid& id) {
  DelayedRequest record;
  {
    RecursiveMutexLock hold(mMutex, "keln::http::DelayingProcessorBase::ContinueDelayedRequest");
    const auto entry = mDelayed.find(id);
    if (entry == mDelayed.end()) return false;
    // Taken out before the call, so a second continue for the same id returns false instead of
    // sending twice, and a cancel from now on goes to the next processor.
    record = std::move(entry->second);
    mDelayed.erase(entry);
  }
  const CompletionCallback completion = MakeCompletionFunction(record.callback);
  const bool accepted = record.call(id, completion, record.url, record.payload, record.formParts,
                                    record.headers, record.configuration);
  // The caller was told true when the request was held, so a refusal can now reach it only as a
  // cancelled response.
  if (!accepted && !record.callback.empty()) {
    CallCompletion(MakeCompletionFunction(record.callback), id, CancelledResponse());
  }
  return true;
}

// A held request is answered here without involving the next processor. An id that is not held is
// passed on, since it may have been forwarded at once or continued already.
void DelayingProcessorBase::TryToCancelRequest(const Guid& id) {
  CompletionCallback callback;
  {
    // The scopes set the order of release: first the lock, then the rest of the record with its
    // payload and headers, and only then does the callback run.
    DelayedRequest record;
    {
      RecursiveMutexLock hold(mMutex, "keln::http::DelayingProcessorBase::TryToCancelRequest");
      const auto entry = mDelayed.find(id);
      if (entry != mDelayed.end()) {
        record = std::move(entry->second);
        mDelayed.erase(entry);
      }
    }
    callback = std::move(record.callback);
  }
  if (!callback.empty()) {
    CallCompletion(callback, id, CancelledResponse());
  } else {
    mNextProcessor->TryToCancelRequest(id);
  }
}

void DelayingProcessorBase::Shutdown() {
  GuidSet held;
  {
    RecursiveMutexLock hold(mMutex, "keln::http::DelayingProcessorBase::Shutdown");
    // The ids are copied because TryToCancelRequest erases from mDelayed, which would invalidate a
    // loop over the map itself. An id continued in the meantime is no longer found, and its cancel
    // goes to the next processor.
    held = KeysOf(mDelayed);
  }
  for (const Guid& id : held) TryToCancelRequest(id);
  // Comes last, so that cancels passed on by the loop reach the next processor before it is told
  // to shut down.
  mNextProcessor->Shutdown();
}

}  // namespace keln::http
