#pragma once

#include <morva/threads/AsyncExecutor.h>
#include <morva/threads/RecursiveMutex.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <functional>
#include <map>
#include <pion/http/request.hpp>
#include <pion/http/server.hpp>
#include <pion/tcp/connection.hpp>
#include <utility>

#include "keln/HTTPTypes.h"
#include "keln/server/ServerLimits.h"
#include "keln/server/Service.h"
#include "server/InflationBound.h"

namespace keln {
namespace http {
namespace server {

class RegexService;

using WeakExecutor = boost::weak_ptr<morva::threads::AsyncThreadedExecutor>;

// pion's server with the tables that say which service answers. Resources,
// RegexDispatcher, DispatcherPlaced, NotFoundService and Limits are read and written only under Mutex, which
// is always locked with a null label and taken before pion's own resource lock.
struct ServerImpl : pion::http::server {
  using ResourceMap = std::map<ImmutableString, boost::shared_ptr<Service>, std::less<ImmutableString>,
                               Allocator<std::pair<const ImmutableString, boost::shared_ptr<Service>>>>;

  ServerImpl(const boost::asio::ip::tcp::endpoint& endpoint, int concurrency);
  ~ServerImpl() override;

  bool RegisterService(const ImmutableString& resource, const boost::shared_ptr<Service>& service);
  bool RegisterService(const boost::regex& pattern, const boost::shared_ptr<Service>& service);
  void UnregisterService(const ImmutableString& resource);
  void UnregisterService(const boost::regex& pattern);
  void RegisterNotFoundService(const boost::shared_ptr<Service>& service);
  void Stop();
  // Keeps the limits and hands each to the part of the server that holds it.
  void SetLimits(const ServerLimits& limits);
  ServerLimits GetLimits();

  // pion's handler for one service: every request it is given goes to the executor.
  request_handler_t MakeHandler(const boost::shared_ptr<Service>& service) const;
  // Under Mutex: makes sure that the dispatcher stands on "/" in pion, creating it at
  // first; false when another service holds "/".
  bool PlaceDispatcher();

  morva::threads::RecursiveMutex Mutex;
  const boost::shared_ptr<morva::threads::AsyncThreadedSubExecutor> Executor;
  ResourceMap Resources;
  boost::shared_ptr<RegexService> RegexDispatcher;
  bool DispatcherPlaced = false;  // pion holds RegexDispatcher's handler under "/"
  boost::shared_ptr<Service> NotFoundService;
  ServerLimits Limits;
  // Limits' inflation bound as requests read it, without the mutex. pion's handlers
  // point at it: they run only while the server exists.
  std::atomic<std::size_t> InflateBound{0};  // set from Limits by the constructor
};

// The request path (on a pion I/O thread): hands the request to the executor, or
// finishes the connection without a response when the executor is gone or refuses.
// The bounds say what the request's body may inflate to and what its inflated form may hold.
void HandlePionRequest(const WeakExecutor& executor, const boost::shared_ptr<Service>& service,
                       const pion::http::request_ptr& request, const pion::tcp::connection_ptr& connection,
                       const RequestBounds& bounds);

}  // namespace server
}  // namespace http
}  // namespace keln
