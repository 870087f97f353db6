#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "keln/Configuration.h"
#include "keln/Export.h"
#include "keln/HTTPTypes.h"
#include "keln/Response.h"

namespace keln::http {

// Every request processor: the transport at the bottom of a chain and the processors
// stacked over it. A request operation that returns true will call its callback at
// most once, with the same GUID; one that returns false never calls it.
class KELN_API RequestProcessor {
 public:
  virtual void TryToCancelRequest(const Guid& requestID) = 0;
  virtual bool GET(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                   const HeaderMap& headers, const Configuration& configuration) = 0;
  virtual bool HEAD(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                    const HeaderMap& headers, const Configuration& configuration) = 0;
  virtual bool PUT(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                   const PayloadPtr& payload, const HeaderMap& headers,
                   const Configuration& configuration) = 0;
  virtual bool PUTForm(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                       const FormParts& parts, const HeaderMap& headers,
                       const Configuration& configuration) = 0;
  virtual bool POST(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                    const PayloadPtr& payload, const HeaderMap& headers,
                    const Configuration& configuration) = 0;
  virtual bool POSTForm(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                        const FormParts& parts, const HeaderMap& headers,
                        const Configuration& configuration) = 0;
  virtual bool PATCH(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                     const PayloadPtr& payload, const HeaderMap& headers,
                     const Configuration& configuration) = 0;
  virtual bool DEL(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                   const HeaderMap& headers, const Configuration& configuration) = 0;
  virtual ~RequestProcessor();
  // Runs the task once after the delay on the executor at the bottom of the chain; false
  // when refused (a refused task never runs).
  virtual bool CallAfterDelay(const boost::function<void()>& task, std::uint32_t delayMs) = 0;
  virtual bool QueryExecutor() = 0;
  virtual void Shutdown();
  virtual const Guid& GetProcessUniqueID() = 0;

  // Delivers a response to a caller: posted through CallAfterDelay, or called at once
  // on this thread when the post is refused.
  void CallCompletion(const CompletionCallback& callback, const Guid& requestID,
                      const boost::shared_ptr<Response>& response);
};

// Base of stacked processors: passes every operation to the next one unchanged.
class KELN_API ForwardingProcessor : public RequestProcessor {
 public:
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
  ~ForwardingProcessor() override;
  bool CallAfterDelay(const boost::function<void()>& task, std::uint32_t delayMs) override;
  bool QueryExecutor() override;
  void Shutdown() override;
  const Guid& GetProcessUniqueID() override;

 protected:
  explicit ForwardingProcessor(const boost::shared_ptr<RequestProcessor>& next);

  boost::shared_ptr<RequestProcessor> mNextProcessor;
};

}  // namespace keln::http
