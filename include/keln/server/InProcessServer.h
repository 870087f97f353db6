#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>
#include <memory>

#include "keln/Configuration.h"
#include "keln/Export.h"
#include "keln/HTTPTypes.h"
#include "keln/server/ServerLimits.h"
#include "keln/server/Service.h"

namespace keln {
namespace http {
namespace server {

// Answers requests in the client's shape through services, without sockets. A request
// whose path a registered pattern matches as a whole runs on the server's executor and
// reaches the callback as if it had come back over HTTP; any other request is answered
// at once, on the caller's thread, with the 404 page.
class KELN_API InProcessServer : public boost::enable_shared_from_this<InProcessServer>, boost::noncopyable {
 public:
  // The executor runs at most `concurrency` requests at once; -1: no limit of its own.
  explicit InProcessServer(int concurrency = -1);
  // Does not stop the executor: requests already dispatched are still answered.
  virtual ~InProcessServer();

  // False, keeping the first service, when an equal pattern is registered already.
  bool RegisterService(const boost::regex& pattern, boost::shared_ptr<Service>& service);
  void UnregisterService(const boost::regex& pattern);
  // Waits for the dispatched requests and forgets every service; the server stays usable.
  void Stop();

  // Of the limits only MaxInflatedBodyBytes applies here, to the requests that come
  // after the call: a payload that would inflate past it is refused as one that cannot
  // be decompressed. The others bound sockets and parsing that this server has not.
  void SetLimits(const ServerLimits& limits);
  ServerLimits GetLimits() const;

  // True when the request was dispatched or answered with the 404 page. A dispatched
  // request's callback is called once: with the service's first answer, or with status
  // 500 when the service raises first; later answers are ignored. False when the request
  // could not be prepared or dispatched: the callback is not called. The configuration
  // is not read.
  bool FulfillResource(const ImmutableString& method, const Guid& requestID,
                       const CompletionCallback& callback, const ImmutableString& url,
                       const PayloadPtr& payload, const FormParts& parameters, const HeaderMap& headers,
                       const Configuration& configuration);

 private:
  struct State;
  std::unique_ptr<State> mState;
};

}  // namespace server
}  // namespace http
}  // namespace keln
