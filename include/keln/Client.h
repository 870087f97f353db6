#pragma once

#include <boost/shared_ptr.hpp>

#include "keln/Configuration.h"
#include "keln/Export.h"
#include "keln/HTTPTypes.h"
#include "keln/RequestProcessor.h"

// The free request functions: each goes to the process's one global request processor,
// a bare transport made on first use. Each returns true when the request was accepted;
// its callback is then called once, later, on the transport's executor.
namespace keln {

KELN_API bool GET(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                  const HeaderMap& headers, const Configuration& configuration);
KELN_API bool HEAD(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                   const HeaderMap& headers, const Configuration& configuration);
KELN_API bool PUT(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                  const PayloadPtr& payload, const HeaderMap& headers, const Configuration& configuration);
KELN_API bool PUTForm(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                      const FormParts& parts, const HeaderMap& headers, const Configuration& configuration);
KELN_API bool POST(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                   const PayloadPtr& payload, const HeaderMap& headers, const Configuration& configuration);
KELN_API bool POSTForm(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                       const FormParts& parts, const HeaderMap& headers, const Configuration& configuration);
KELN_API bool DEL(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                  const HeaderMap& headers, const Configuration& configuration);
KELN_API void TryToCancelRequest(const Guid& requestID);
// Shuts the global processor down when it was ever used; it then refuses every request.
KELN_API void Shutdown();
KELN_API const Guid& GetProcessUniqueID();

namespace http {
KELN_API boost::shared_ptr<RequestProcessor> GetGlobalRequestProcessor();
// The processor it is given, unchanged.
KELN_API boost::shared_ptr<RequestProcessor> CreateProxyProcessor(
    const boost::shared_ptr<RequestProcessor>& processor);
}  // namespace http

}  // namespace keln
