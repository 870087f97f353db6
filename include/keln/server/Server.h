#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>

#include "keln/Export.h"
#include "keln/HTTPTypes.h"
#include "keln/server/ServerLimits.h"
#include "keln/server/Service.h"

namespace keln {
namespace http {
namespace server {

struct ServerImpl;

// An HTTP/1.1 server. Requests go to the service registered for the longest path that
// is the request's path or a parent of it; then to the first pattern that matches the
// whole path; then to the not-found service (404 with a page naming the path unless
// the host registers its own). Services run on the server's executor.
class KELN_API Server : public boost::enable_shared_from_this<Server>, private boost::noncopyable {
 public:
  // Port 0 lets the system choose when the server starts. Loopback only listens on
  // 127.0.0.1, otherwise on every IPv4 interface. The concurrency bounds how many
  // services run at once (0 or less: as many as the process's CPU pool has threads).
  Server(unsigned short port = 0, bool loopbackOnly = false, int concurrency = -1);
  virtual ~Server();

  // True when listening (also when it already was); false when the port cannot be had.
  bool Start();
  // Stops the executor, removes every service, stops listening and closes the open
  // connections within a bounded time. Requests in flight that have not been answered
  // are closed without a response.
  void Stop();
  // The configured port, or after a start with port 0 the port the system chose.
  unsigned short GetPort() const;

  // The bounds on what a peer can make the server hold; they apply to the requests and
  // connections that come after the call.
  void SetLimits(const ServerLimits& limits);
  ServerLimits GetLimits() const;

  // False when a service is already registered for exactly that path, or the service is null.
  bool RegisterService(const ImmutableString& resource, const boost::shared_ptr<Service>& service);
  // Patterns are reached through a dispatcher on the path "/", placed there by the first
  // pattern and again by the next one after "/" was unregistered. False when an equal
  // pattern is already registered, the service is null, or another service holds "/"
  // (nothing could reach the pattern; it is not kept).
  bool RegisterService(const boost::regex& pattern, const boost::shared_ptr<Service>& service);
  // For "/" (or the empty path) this takes the pattern dispatcher off as well.
  void UnregisterService(const ImmutableString& resource);
  void UnregisterService(const boost::regex& pattern);
  // A null service is ignored: the one in place keeps answering.
  void RegisterNotFoundService(const boost::shared_ptr<Service>& service);

 private:
  boost::shared_ptr<ServerImpl> Impl;
};

}  // namespace server
}  // namespace http
}  // namespace keln
