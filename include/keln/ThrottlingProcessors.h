#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <cstdint>

#include "keln/DelayingProcessorBase.h"
#include "keln/Export.h"
#include "keln/RequestIDQueue.h"

namespace keln::http {

// True when the last header of that name is "true", or begins with those four letters
// in any case.
KELN_API bool HeaderIsTrue(const HeaderMap& headers, const ImmutableString& name);

// At most a fixed number of the requests its hooks hold back are in flight at the next
// processor; the others wait in arrival order and start as slots come free.
class KELN_API ThrottlingProcessorBase : public DelayingProcessorBase,
                                         public boost::enable_shared_from_this<ThrottlingProcessorBase> {
 public:
  void TryToCancelRequest(const Guid& requestID) override;
  ~ThrottlingProcessorBase() override;

 protected:
  ThrottlingProcessorBase(int maximum, const boost::shared_ptr<RequestProcessor>& next);

  void RequestHasBeenDelayed(const Guid& requestID, const ImmutableString& url) override;
  CompletionCallback MakeCompletionFunction(CompletionCallback callback) override;

  // A started request has finished: its slot goes to the oldest waiting request or is freed.
  void AsyncRequestCompleted();
  void OnThrottledRequestDone(const CompletionCallback& callback, const Guid& requestID,
                              const boost::shared_ptr<Response>& response);

 private:
  // One slot release: to the oldest waiting request still held back, or freed.
  void PassSlotOn();

  RequestIDQueue mWaiting MORVA_GUARDED_BY(mMutex);
  std::int32_t mMaximum;
  std::int32_t mActive MORVA_GUARDED_BY(mMutex) = 0;
};

// Throttles GET and HEAD, except long polls (a last X-LONG-POLL header that is true).
class KELN_API ThrottlingReadProcessor : public ThrottlingProcessorBase {
 public:
  static boost::shared_ptr<ThrottlingReadProcessor> Create(int maximum,
                                                           const boost::shared_ptr<RequestProcessor>& next);
  ~ThrottlingReadProcessor() override;

 protected:
  ThrottlingReadProcessor(int maximum, const boost::shared_ptr<RequestProcessor>& next);

  bool ShouldDelayRequests() const override;
  bool ShouldDelayReadRequests() const override;
  bool ShouldDelayReadRequestsWithHeaders(const HeaderMap& headers) const override;
};

// Throttles PUT, PUTForm, POST, POSTForm, PATCH and DEL.
class KELN_API ThrottlingWriteProcessor : public ThrottlingProcessorBase {
 public:
  static boost::shared_ptr<ThrottlingWriteProcessor> Create(int maximum,
                                                            const boost::shared_ptr<RequestProcessor>& next);
  ~ThrottlingWriteProcessor() override;

 protected:
  ThrottlingWriteProcessor(int maximum, const boost::shared_ptr<RequestProcessor>& next);

  bool ShouldDelayRequests() const override;
  bool ShouldDelayWriteRequests() const override;
};

}  // namespace keln::http
