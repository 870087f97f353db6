#pragma once

#include <atomic>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <pion/http/request.hpp>
#include <pion/tcp/connection.hpp>

#include "keln/HTTPTypes.h"
#include "keln/server/MutableResponse.h"
#include "keln/server/Service.h"
#include "server/RequestImpl.h"
#include "server/ServerImpl.h"

namespace keln {
namespace http {
namespace server {

// Everything one request needs on its way through the executor and back to pion, in
// one allocation: the tasks, the completion and pion's finished handler each carry
// one shared reference to it, and the service's request and response point into it.
struct Exchange {
  Exchange(const WeakExecutor& executor, const boost::shared_ptr<Service>& service,
           const pion::http::request_ptr& pionRequest, const pion::tcp::connection_ptr& connection,
           const RequestBounds& bounds)
      : Executor(executor),
        ChosenService(service),
        PionRequest(pionRequest),
        Connection(connection),
        Bounds(bounds) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // A request that nobody answered (the service dropped its completion, or building
  // the request failed) still gives its connection back, which then closes.
  ~Exchange() {
    if (Completions.load(std::memory_order_acquire) == 0) Connection->finish();
  }

  // True for the first completion of the request only; the first later one is traced.
  bool ClaimCompletion();

  boost::shared_ptr<Request> ServiceRequest(const boost::shared_ptr<Exchange>& self) {
    return boost::shared_ptr<Request>(self, &*SocketRequest);
  }
  boost::shared_ptr<MutableResponse> ServiceResponse(const boost::shared_ptr<Exchange>& self) {
    return boost::shared_ptr<MutableResponse>(self, &Response);
  }

  const WeakExecutor Executor;
  const boost::shared_ptr<Service> ChosenService;
  const pion::http::request_ptr PionRequest;
  const pion::tcp::connection_ptr Connection;
  const RequestBounds Bounds;                  // the server's when the request came
  boost::optional<RequestImpl> SocketRequest;  // built on the executor
  MutableResponse Response;
  PayloadPtr WrittenPayload;  // what pion writes, kept alive until it has been written
  std::atomic<unsigned> Completions{0};
};

using ExchangePtr = boost::shared_ptr<Exchange>;

}  // namespace server
}  // namespace http
}  // namespace keln
