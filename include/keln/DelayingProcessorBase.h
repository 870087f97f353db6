/*
 * Puts a pause point into a chain of request processors. A verb call that the hooks let through
 * goes on to the next processor; one they hold back is packed with copies of its arguments into a
 * table keyed by GUID. Subclasses steer this from the protected part: they override the hooks,
 * learn the GUID of a held request from RequestHasBeenDelayed, and later pass it to
 * ContinueDelayedRequest. The GUID is the only link between those steps, and the table is shared
 * state under mMutex.
 */
#pragma once

#include <morva/threads/RecursiveMutex.h>
#include <morva/threads/ThreadSafety.h>

#include <boost/function.hpp>
#include <map>

#include "keln/Export.h"
#include "keln/RequestProcessor.h"

namespace keln::http {

// A processor that can hold requests back before the next processor: a hook decides
// per request; a held-back request is stored under its GUID, answered true at once, and
// goes on when a subclass continues it. Held-back requests can be cancelled; Shutdown
// cancels them all.
class KELN_API DelayingProcessorBase : public ForwardingProcessor {
 public:
  using DelayedCall =
      boost::function<bool(const Guid&, const CompletionCallback&, const ImmutableString& url,
                           const PayloadPtr&, const FormParts&, const HeaderMap&, const Configuration&)>;

  // Holds values where the verb methods take references, because the request outlives the call
  // that brought it. One layout serves every verb: PUT, POST and PATCH have a payload, the two
  // form verbs have parts, and GET, HEAD and DEL have neither.
  struct DelayedRequest {
    // Takes the arguments of all verbs in one signature, so that the table needs no separate type
    // or verb code for each kind of request.
    DelayedCall call;
    CompletionCallback callback;
    ImmutableString url;
    PayloadPtr payload;
    FormParts formParts;
    HeaderMap headers;
    Configuration configuration;
  };

  void TryToCancelRequest(const Guid& requestID) override;
  bool GET(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
           const HeaderMap& headers, const Configuration& configuration) override;
  bool HEAD(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
            const HeaderMap& headers, const Configuration& configuration) override;
  bool PUT(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
           const PayloadPtr& payload, const HeaderMap& headers, const Configuration& configuration) override;
  bool PUTForm(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
               const FormParts& parts, const HeaderMap& headers, const Configuration& configuration) override;
  bool POST(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
            const PayloadPtr& payload, const HeaderMap& headers, const Configuration& configuration) override;
  bool POSTForm(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                const FormParts& parts, const HeaderMap& headers,
                const Configuration& configuration) override;
  bool PATCH(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
             const PayloadPtr& payload, const HeaderMap& headers,
             const Configuration& configuration) override;
  bool DEL(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
           const HeaderMap& headers, const Configuration& configuration) override;
  ~DelayingProcessorBase() override;
  void Shutdown() override;

 protected:
  explicit DelayingProcessorBase(const boost::shared_ptr<RequestProcessor>& next);

  // None of the hooks is pure, so a subclass overrides just the ones it needs. PUTForm and
  // POSTForm have no hooks of their own.
  virtual bool ShouldDelayRequests() const;
  virtual bool ShouldDelayReadRequests() const;
  virtual bool ShouldDelayWriteRequests() const;
  virtual bool ShouldDelayGETRequests() const;
  virtual bool ShouldDelayHEADRequests() const;
  virtual bool ShouldDelayPUTRequests() const;
  virtual bool ShouldDelayPOSTRequests() const;
  virtual bool ShouldDelayPATCHRequests() const;
  virtual bool ShouldDelayDELRequests() const;
  // These variants exist for reads, GET and HEAD alone, and see the headers but neither the URL
  // nor the GUID.
  virtual bool ShouldDelayReadRequestsWithHeaders(const HeaderMap& headers) const;
  virtual bool ShouldDelayGETRequestsWithHeaders(const HeaderMap& headers) const;
  virtual bool ShouldDelayHEADRequestsWithHeaders(const HeaderMap& headers) const;
  // Gives a subclass the GUID it needs to continue the request later.
  virtual void RequestHasBeenDelayed(const Guid& requestID, const ImmutableString& url);
  // Takes a callback and returns one, so an override can wrap the caller's callback in its own.
  virtual CompletionCallback MakeCompletionFunction(CompletionCallback callback);

  // Takes the request by value, so a caller that is done with its copy can move it in.
  void DelayRequest(const Guid& requestID, DelayedRequest request);
  // False when the GUID is not held back (cancelled, shut down, replaced or continued).
  bool ContinueDelayedRequest(const Guid& requestID);

  // Open to subclasses, which can guard their own state with the same lock. Being recursive, it
  // can be taken again by a thread that already holds it, such as an override that calls back into
  // this class.
  morva::threads::RecursiveMutex mMutex;

 private:
  using DelayedTable =
      std::map<Guid, DelayedRequest, std::less<Guid>, Allocator<std::pair<const Guid, DelayedRequest>>>;

  // Stores the request (the verb wrappers' held-back path); always true.
  bool Hold(const Guid& requestID, DelayedCall call, const CompletionCallback& callback,
            const ImmutableString& url, const PayloadPtr& payload, const FormParts& parts,
            const HeaderMap& headers, const Configuration& configuration);

  // A map has one entry for each GUID, so two held requests cannot share one. Iteration follows
  // GUID order, not the order in which requests arrived.
  DelayedTable mDelayed MORVA_GUARDED_BY(mMutex);
};

}  // namespace keln::http
