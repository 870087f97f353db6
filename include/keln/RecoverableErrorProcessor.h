#pragma once

#include <morva/threads/RecursiveMutex.h>
#include <morva/threads/ThreadSafety.h>

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <cstdint>
#include <map>

#include "keln/Export.h"
#include "keln/RequestProcessor.h"

namespace morva::threads {
class QueueOnlyOnce;
}

namespace keln::http {

// Retries requests that fail with 429, 502, 503, 504 or a connectivity error, after
// their Retry-After, 30 s after a 429 without one, or a back-off that grows as a
// request's ten retries are used up. Tells the host, at most every 500 ms, whether more
// than two consecutive attempts have failed. PATCH passes through untouched.
class KELN_API RecoverableErrorProcessor : public ForwardingProcessor,
                                           public boost::enable_shared_from_this<RecoverableErrorProcessor> {
 public:
  using HealthCallback = boost::function<void(bool)>;
  // One attempt of a request: the next processor's operation with everything but the callback bound.
  using BoundRequest = boost::function<bool(const CompletionCallback&)>;

  static boost::shared_ptr<RecoverableErrorProcessor> Create(const HealthCallback& healthCallback,
                                                             const boost::shared_ptr<RequestProcessor>& next);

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
  bool DEL(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
           const HeaderMap& headers, const Configuration& configuration) override;
  ~RecoverableErrorProcessor() override;
  void Shutdown() override;
  virtual void SetShouldRecoverErrors(bool shouldRecover);

  // The wait before a retry: Retry-After seconds when above 0 (kept within the 32-bit
  // millisecond range), otherwise 1000 + 9 * 2^(11 - remaining).
  static std::uint32_t RetryDelayMs(int remaining, int retryAfterSeconds);

 protected:
  RecoverableErrorProcessor(const HealthCallback& healthCallback,
                            const boost::shared_ptr<RequestProcessor>& next);

  virtual bool IsRecoverableError(const ImmutableString& url, const boost::shared_ptr<Response>& response);
  bool ShouldFailEverything() const;

  bool MakeRequest(const ImmutableString& url, const BoundRequest& request, const HeaderMap& headers,
                   const CompletionCallback& callback, int remaining);
  CompletionCallback MakeCompletionFunction(const ImmutableString& url, const BoundRequest& request,
                                            const HeaderMap& headers, const CompletionCallback& callback,
                                            int remaining);
  bool AsyncMakeRequest(const ImmutableString& url, const BoundRequest& request, const HeaderMap& headers,
                        const CompletionCallback& callback, const Guid& requestID,
                        const boost::shared_ptr<Response>& lastResponse, int remaining,
                        int retryAfterSeconds);
  void CheckedMakeRequest(const ImmutableString& url, const BoundRequest& request, const HeaderMap& headers,
                          const CompletionCallback& callback, const Guid& requestID,
                          const boost::shared_ptr<Response>& lastResponse, int remaining);

  void CompletionFunction(const ImmutableString& url, const BoundRequest& request,
                          const HeaderMap& inRequestHeaders, const CompletionCallback& callback,
                          const Guid& requestID, const boost::shared_ptr<Response>& response, int remaining);
  bool ReportRecoverableError(const ImmutableString& url, const Guid& requestID, int& remaining);
  void ReportPermanentError(const ImmutableString& url, const Guid& requestID);
  void ReportSuccess(const ImmutableString& url, const Guid& requestID, int remaining,
                     const boost::shared_ptr<Response>& response);
  void ReportStatus() const;

 private:
  using WaitingTable = std::map<Guid, CompletionCallback, std::less<Guid>,
                                Allocator<std::pair<const Guid, CompletionCallback>>>;

  struct Attempt;

  // Requests the processor holds in any phase (in flight below, between attempts,
  // waiting), each with whether a cancel has come for it.
  using HeldTable = std::map<Guid, bool, std::less<Guid>, Allocator<std::pair<const Guid, bool>>>;

  bool Issue(const char* traceText, const Guid& requestID, const CompletionCallback& callback,
             const ImmutableString& url, const HeaderMap& headers, BoundRequest request);
  // One attempt; a cancel that reached neither this processor's table nor the processor
  // below while the attempt went down is handed on once the attempt is there.
  bool SendAttempt(const ImmutableString& url, const BoundRequest& request, const HeaderMap& headers,
                   const CompletionCallback& callback, const Guid& requestID, int remaining);
  bool IsCancelled(const Guid& requestID) const;
  void Release(const Guid& requestID);
  // The caller's one answer: the request is no longer held.
  void Answer(const CompletionCallback& callback, const Guid& requestID,
              const boost::shared_ptr<Response>& response);
  void QueueStatusReport();

  mutable morva::threads::RecursiveMutex mMutex;
  HealthCallback mHealthCallback;
  boost::shared_ptr<morva::threads::QueueOnlyOnce> mStatusReporter;
  std::atomic<std::int32_t> mConsecutiveErrors{0};
  std::atomic<std::int32_t> mFailEverything{0};
  WaitingTable mWaiting MORVA_GUARDED_BY(mMutex);
  HeldTable mHeld MORVA_GUARDED_BY(mMutex);
};

}  // namespace keln::http
